#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Where the session cookie's settings are stored, and the key of its
// SameSite attribute.
inline const QString SESSION_COOKIE_CONFIG_PATH = QStringLiteral("/admin/config/sessioncookie");
inline const QString SESSION_COOKIE_SAMESITE_KEY = QStringLiteral("samesite");
// true: the cookie is Secure although the core serves plain HTTP, for a
// core behind a proxy that ends TLS.
inline const QString SESSION_COOKIE_SECURE_KEY = QStringLiteral("secure");

// Checks "/admin/config/sessioncookie": "samesite" exactly "Strict", "Lax"
// or "None", and "secure", when present, a boolean; else
// "INVALID_PARAMETERS". Any thread.
class SessionCookieValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
