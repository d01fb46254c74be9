#pragma once

#include "rest/baseentity.h"
#include "rest/entityerror.h"
#include "rest/ldapencryption.h"
#include "rest/ldapschema.h"
#include "rest/ldapserver.h"
#include "rest/ssocommon.h"
#include "rest/userdirectorytype.h"

#include <QtCore/QList>

namespace tesk::rest {

// The display names of the directory types, also the REST "type".
inline const QString CONST_DIR_TYPE_LOCAL = QStringLiteral("Local");
inline const QString CONST_DIR_TYPE_LDAP = QStringLiteral("LDAP");
inline const QString CONST_DIR_TYPE_AD = QStringLiteral("Active Directory");
inline const QString CONST_DIR_TYPE_OIDC = QStringLiteral("OpenID Connect (OIDC)");
inline const QString CONST_DIR_TYPE_SAML = QStringLiteral("Security Assertion Markup Language (SAML)");

// A source of accounts: the local directory, an LDAP or Active Directory
// service, or a single-sign-on provider. A plain value that never fails,
// logs or encrypts: the store encrypts its secrets on the way to the
// database. Any thread may use its own copy.
//
// The settings hold by type:
// - Local: "lockout_timeout" (milliseconds; minutes in the REST form) and
//   "lockout_attempts". Logins are locked by these of their own directory;
//   the global "/admin/config/user" is never copied into a directory.
// - LDAP and Active Directory: "servers" (as LdapServer::toJson writes
//   them), the bind name "user" and "password" (both empty for an anonymous
//   bind), "user_base_dn", "group_base_dn", and for LDAP only "schema"
//   with its "user" and "group" parts (as LdapSchema::toJson writes them).
// - OpenID Connect and SAML: "allow_local_user" and every other key of the
//   REST form but "name", "type" and "enabled", as given.
//
// The conversions from JSON expect a body their type's validator accepted;
// they read missing or mistyped keys with Qt's conversions.
class UserDirectory : public BaseEntity
{
public:
    UserDirectory();

    // The display name; "content_invalid" for a value without one.
    static QString userDirectoryTypeToString(UserDirectoryType type);
    // The type of a display name, compared exactly; 0 for any other text.
    static UserDirectoryType stringToUserDirectoryType(const QString& name);

    // New records (id 0) from creation bodies. The local, LDAP and Active
    // Directory ones upper-case the name and are enabled unless "enabled"
    // says otherwise; the LDAP one gives an LDAP or Active Directory record
    // as "type" says. The single-sign-on ones keep the name as given and are
    // disabled unless "enabled" says otherwise.
    static UserDirectory localDirectoryFromJson(const QVariantMap& json);
    static UserDirectory ldapDirectoryFromJson(const QVariantMap& json);
    static UserDirectory oidcDirectoryFromJson(const QVariantMap& json);
    static UserDirectory samlDirectoryFromJson(const QVariantMap& json);

    // Apply a change. The local and LDAP ones change only what the body
    // carries, never the type; a "bind" replaces both the bind name and the
    // password, and "schema" counts for LDAP records only. The
    // single-sign-on ones take a body already merged with the stored
    // directory: a missing "enabled" or "allow_local_user" means false.
    static void localDirectoryFromModificationJson(const QVariantMap& json, UserDirectory& directory);
    static void ldapDirectoryFromModificationJson(const QVariantMap& json, UserDirectory& directory);
    static void oidcDirectoryFromModificationJson(const QVariantMap& json, UserDirectory& directory);
    static void samlDirectoryFromModificationJson(const QVariantMap& json, UserDirectory& directory);

    // The REST form: never the bind password, and the single-sign-on
    // secret inside "sp" as one "*" per character.
    QVariantMap toJson() const override;

    // The servers of an LDAP or Active Directory record in their order;
    // empty for other types.
    QList<LdapServer> getServers() const;
    // The built-in schema of the type overlaid with what the settings store.
    LdapFullSchema getSchema() const;

    QString name;
    UserDirectoryType type = UserDirectoryType(0);
    bool enabled = false;
    QVariantMap settings;
};

} // namespace tesk::rest
