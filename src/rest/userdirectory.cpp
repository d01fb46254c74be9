#include "rest/userdirectory.h"

#include "common/extension/authwire.h"
#include "rest/entitykeys.h"
#include "rest/enumnames.h"
#include "rest/userdirectorykeys.h"

#include <QtCore/QSet>

namespace tesk::rest {

namespace {

const EnumNames<UserDirectoryType>& directoryTypeNames()
{
    static const EnumNames<UserDirectoryType> names{{CONST_DIR_TYPE_LOCAL, UserDirectoryType::Local},
        {CONST_DIR_TYPE_LDAP, UserDirectoryType::Ldap}, {CONST_DIR_TYPE_AD, UserDirectoryType::ActiveDirectory},
        {CONST_DIR_TYPE_OIDC, UserDirectoryType::OpenIdConnect}, {CONST_DIR_TYPE_SAML, UserDirectoryType::Saml}};
    return names;
}

// A creation reads every key of its type, a change only those the body
// carries.
enum class Conversion { Creation, Modification };

bool reads(const QVariantMap& json, const QString& key, Conversion conversion)
{
    return conversion == Conversion::Creation || json.contains(key);
}

// Name and "enabled" of the local, LDAP and Active Directory conversions; a
// creation starts enabled.
void applyNameAndEnabled(const QVariantMap& json, UserDirectory& directory, Conversion conversion)
{
    if (reads(json, entitykey::NAME, conversion))
        directory.name = json.value(entitykey::NAME).toString().toUpper();
    if (json.contains(directorykey::ENABLED))
        directory.enabled = json.value(directorykey::ENABLED).toBool();
}

// The timeout is stored in milliseconds wider than 32 bits, so that every
// number of minutes the validator accepts comes back unchanged.
void applyLocalJson(const QVariantMap& json, UserDirectory& directory, Conversion conversion)
{
    applyNameAndEnabled(json, directory, conversion);
    if (reads(json, directorykey::LOCKOUT_TIMEOUT, conversion))
        directory.settings.insert(directorykey::LOCKOUT_TIMEOUT,
            quint64(json.value(directorykey::LOCKOUT_TIMEOUT).toUInt()) * directorykey::LOCKOUT_TIMEOUT_MS_PER_MINUTE);
    if (reads(json, directorykey::LOCKOUT_ATTEMPTS, conversion))
        directory.settings.insert(
            directorykey::LOCKOUT_ATTEMPTS, json.value(directorykey::LOCKOUT_ATTEMPTS).toUInt());
}

QVariantList normalisedServers(const QVariant& servers)
{
    QVariantList normalised;
    const QVariantList elements = servers.toList();
    for (const QVariant& element : elements)
        normalised.append(LdapServer::fromJson(element.toMap()).toJson());
    return normalised;
}

QVariantMap normalisedSchema(const QVariant& schema)
{
    const QVariantMap parts = schema.toMap();
    return {{directorykey::USER, LdapSchema::fromJson(parts.value(directorykey::USER).toMap()).toJson()},
        {directorykey::GROUP, LdapSchema::fromJson(parts.value(directorykey::GROUP).toMap()).toJson()}};
}

// An anonymous bind, or one without a password, leaves that setting empty.
void applyBind(const QVariantMap& bind, QVariantMap& settings)
{
    const bool anonymous = bind.value(directorykey::ANONYMOUS).toBool();
    settings.insert(directorykey::USER, anonymous ? QString() : bind.value(directorykey::USER).toString());
    settings.insert(entitykey::PASSWORD, anonymous ? QString() : bind.value(entitykey::PASSWORD).toString());
}

void applyLdapJson(const QVariantMap& json, UserDirectory& directory, Conversion conversion)
{
    applyNameAndEnabled(json, directory, conversion);
    QVariantMap& settings = directory.settings;
    if (reads(json, directorykey::SERVERS, conversion))
        settings.insert(directorykey::SERVERS, normalisedServers(json.value(directorykey::SERVERS)));
    if (reads(json, directorykey::BIND, conversion))
        applyBind(json.value(directorykey::BIND).toMap(), settings);
    for (const QString& key : {directorykey::USER_BASE_DN, directorykey::GROUP_BASE_DN}) {
        if (reads(json, key, conversion))
            settings.insert(key, json.value(key).toString());
    }
    // Active Directory always works with its built-in schema.
    if (directory.type == UserDirectoryType::Ldap && reads(json, directorykey::SCHEMA, conversion))
        settings.insert(directorykey::SCHEMA, normalisedSchema(json.value(directorykey::SCHEMA)));
}

void updateSsoDirectoryFromJson(UserDirectory& directory, const QVariantMap& json)
{
    static const QSet<QString> ssoIgnoredKeys{entitykey::NAME, directorykey::TYPE, directorykey::ENABLED};
    directory.name = json.value(entitykey::NAME).toString();
    directory.enabled = json.value(directorykey::ENABLED).toBool();
    directory.settings.insert(directorykey::ALLOW_LOCAL_USER, false);
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        if (!ssoIgnoredKeys.contains(it.key()))
            directory.settings.insert(it.key(), it.value());
    }
    const auto sp = directory.settings.find(auth::key::sp());
    if (sp != directory.settings.end()) {
        QVariantMap stripped = sp.value().toMap();
        sso::removeUnusedSpKey(stripped);
        sp.value() = stripped;
    }
}

UserDirectory ssoDirectoryFromJson(const QVariantMap& json, UserDirectoryType type)
{
    UserDirectory directory;
    directory.type = type;
    updateSsoDirectoryFromJson(directory, json);
    return directory;
}

QVariantMap ssoDirectoryToJson(const QVariantMap& settings, const QString& secretKey)
{
    QVariantMap json = settings;
    const auto sp = json.find(auth::key::sp());
    if (sp == json.end())
        return json;
    QVariantMap masked = sp.value().toMap();
    const auto secret = masked.find(secretKey);
    if (secret != masked.end()) {
        secret.value() = QString(secret.value().toString().size(), u'*');
        sp.value() = masked;
    }
    return json;
}

QVariantMap bindToJson(const QString& bindName)
{
    if (bindName.isEmpty())
        return {{directorykey::ANONYMOUS, true}};
    return {{directorykey::USER, bindName}};
}

} // namespace

UserDirectory::UserDirectory()
    : BaseEntity(DIRECTORY)
{
}

QString UserDirectory::userDirectoryTypeToString(UserDirectoryType type)
{
    return directoryTypeNames().name(type);
}

UserDirectoryType UserDirectory::stringToUserDirectoryType(const QString& name)
{
    return directoryTypeNames().fromName(name);
}

UserDirectory UserDirectory::localDirectoryFromJson(const QVariantMap& json)
{
    UserDirectory directory;
    directory.type = stringToUserDirectoryType(json.value(directorykey::TYPE).toString());
    directory.enabled = true;
    applyLocalJson(json, directory, Conversion::Creation);
    return directory;
}

UserDirectory UserDirectory::ldapDirectoryFromJson(const QVariantMap& json)
{
    UserDirectory directory;
    directory.type = stringToUserDirectoryType(json.value(directorykey::TYPE).toString());
    directory.enabled = true;
    applyLdapJson(json, directory, Conversion::Creation);
    return directory;
}

UserDirectory UserDirectory::oidcDirectoryFromJson(const QVariantMap& json)
{
    return ssoDirectoryFromJson(json, UserDirectoryType::OpenIdConnect);
}

UserDirectory UserDirectory::samlDirectoryFromJson(const QVariantMap& json)
{
    return ssoDirectoryFromJson(json, UserDirectoryType::Saml);
}

void UserDirectory::localDirectoryFromModificationJson(const QVariantMap& json, UserDirectory& directory)
{
    applyLocalJson(json, directory, Conversion::Modification);
}

void UserDirectory::ldapDirectoryFromModificationJson(const QVariantMap& json, UserDirectory& directory)
{
    applyLdapJson(json, directory, Conversion::Modification);
}

void UserDirectory::oidcDirectoryFromModificationJson(const QVariantMap& json, UserDirectory& directory)
{
    updateSsoDirectoryFromJson(directory, json);
}

void UserDirectory::samlDirectoryFromModificationJson(const QVariantMap& json, UserDirectory& directory)
{
    updateSsoDirectoryFromJson(directory, json);
}

QVariantMap UserDirectory::toJson() const
{
    QVariantMap json{{entitykey::ID, id()}, {entitykey::NAME, name},
        {directorykey::TYPE, userDirectoryTypeToString(type)}, {directorykey::ENABLED, enabled}};
    switch (type) {
    case UserDirectoryType::Local:
        json.insert(directorykey::LOCKOUT_TIMEOUT,
            settings.value(directorykey::LOCKOUT_TIMEOUT).toULongLong() / directorykey::LOCKOUT_TIMEOUT_MS_PER_MINUTE);
        json.insert(directorykey::LOCKOUT_ATTEMPTS, settings.value(directorykey::LOCKOUT_ATTEMPTS).toUInt());
        break;
    case UserDirectoryType::Ldap:
    case UserDirectoryType::ActiveDirectory:
        json.insert(directorykey::BIND, bindToJson(settings.value(directorykey::USER).toString()));
        json.insert(directorykey::SERVERS, settings.value(directorykey::SERVERS).toList());
        json.insert(directorykey::USER_BASE_DN, settings.value(directorykey::USER_BASE_DN).toString());
        json.insert(directorykey::GROUP_BASE_DN, settings.value(directorykey::GROUP_BASE_DN).toString());
        if (settings.contains(directorykey::SCHEMA))
            json.insert(directorykey::SCHEMA, settings.value(directorykey::SCHEMA).toMap());
        break;
    case UserDirectoryType::OpenIdConnect:
        json.insert(ssoDirectoryToJson(settings, auth::setting::clientSecret()));
        break;
    case UserDirectoryType::Saml:
        json.insert(ssoDirectoryToJson(settings, auth::setting::privateKey()));
        break;
    }
    return json;
}

QList<LdapServer> UserDirectory::getServers() const
{
    QList<LdapServer> servers;
    if (type != UserDirectoryType::Ldap && type != UserDirectoryType::ActiveDirectory)
        return servers;
    const QVariantList stored = settings.value(directorykey::SERVERS).toList();
    for (const QVariant& server : stored)
        servers.append(LdapServer::fromJson(server.toMap()));
    return servers;
}

LdapFullSchema UserDirectory::getSchema() const
{
    LdapFullSchema schema = getDefaultSchema(type);
    LdapFullSchema::UpdateTargetFullSchema(LdapFullSchema::fromSettingsJson(settings), schema);
    return schema;
}

} // namespace tesk::rest
