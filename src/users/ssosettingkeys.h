#pragma once

#include <QtCore/QString>

// Keys of the settings of single-sign-on directories that the directory
// validators and the directory store read. The "idp" and "sp" keys that the
// single-sign-on module reads as well are those of common/extension/authwire.h.
namespace tesk::rest::ssokey {

inline const QString VERSION = QStringLiteral("version");
inline const QString USER_IDENTIFIED_BY = QStringLiteral("user_identified_by");
inline const QString IDP = QStringLiteral("idp");
inline const QString SP = QStringLiteral("sp");
inline const QString ROLE = QStringLiteral("role");

// The role settings: the option, and its details (a default-role object or
// the list of mapping rules).
inline const QString OPTION = QStringLiteral("option");
inline const QString DETAILS = QStringLiteral("details");
// The two values of "option", compared exactly.
inline const QString DEFAULT_ROLE = QStringLiteral("default role");
inline const QString ROLE_MAPPING = QStringLiteral("role mapping");
inline const QString DEFAULT = QStringLiteral("default");
// One mapping rule and its match values.
inline const QString KEY = QStringLiteral("key");
inline const QString VALUES = QStringLiteral("values");
inline const QString SCOPE = QStringLiteral("scope");
inline const QString TYPE = QStringLiteral("type");
inline const QString CONDITION = QStringLiteral("condition");
inline const QString ROLE_IDS = QStringLiteral("role_ids");

// OpenID Connect provider metadata beyond the module's endpoints.
inline const QString CLAIMS_SUPPORTED = QStringLiteral("claims_supported");
inline const QString GRANT_TYPES_SUPPORTED = QStringLiteral("grant_types_supported");
inline const QString SCOPES_SUPPORTED = QStringLiteral("scopes_supported");

// Service-provider settings beyond the module's.
inline const QString SUPPORT_LOGOUT_URL = QStringLiteral("support_logout_url");
inline const QString LOGOUT_URL = QStringLiteral("logout_url");
inline const QString SUPPORT_PRIVATE_KEY = QStringLiteral("support_private_key");
inline const QString SUPPORT_ENTITY_ID = QStringLiteral("support_entity_id");
inline const QString ENTITY_ID = QStringLiteral("entity_id");
inline const QString ERROR_URL = QStringLiteral("error_url");

// SAML identity provider and its bindings.
inline const QString VALID_UNTIL = QStringLiteral("valid_until");
inline const QString AUTHN_REQUEST_SIGNED = QStringLiteral("authn_request_signed");
inline const QString LOGIN_METHOD = QStringLiteral("login_method");
inline const QString LOGOUT_METHOD = QStringLiteral("logout_method");
inline const QString REDIRECT = QStringLiteral("redirect");
inline const QString POST = QStringLiteral("post");

} // namespace tesk::rest::ssokey
