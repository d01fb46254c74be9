#include "rest/user.h"

#include "rest/entityerror.h"
#include "rest/entitykeys.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonValue>

namespace tesk::rest {

namespace {

// Name, display name, directory, UI settings and roles: what every kind
// reads the same way.
User userBaseFromJson(const QVariantMap& json, const QString& nameKey, const QString& displayNameKey,
    const QVariantMap& settings, UserDirectoryType directoryType)
{
    return User::createUserBase(json.value(nameKey).toString(), json.value(displayNameKey).toString(),
        json.value(entitykey::ROLES).toStringList(), json.value(entitykey::UI_SETTINGS).toMap(), settings, 0,
        json.value(entitykey::DIRECTORY_ID).toULongLong(), directoryType, EntityState::Normal);
}

void copyTextIfPresent(const QVariantMap& from, QVariantMap& to, const QString& key)
{
    if (from.contains(key))
        to.insert(key, from.value(key).toString());
}

// The history starts from the password being replaced; a record that never
// had a hashed password has nothing to remember.
void seedPasswordHistory(QVariantMap& settings)
{
    if (settings.contains(entitykey::OLD_PASSWORDS) || !settings.contains(entitykey::PASSWORD)
        || !settings.contains(entitykey::SALT))
        return;
    const QVariantMap previous{{entitykey::SALT, settings.value(entitykey::SALT).toString()},
        {entitykey::PASSWORD, settings.value(entitykey::PASSWORD).toString()}};
    settings.insert(entitykey::OLD_PASSWORDS, QVariantList{previous});
}

void setNewPassword(const QVariantMap& modification, QVariantMap& settings)
{
    seedPasswordHistory(settings);
    settings.remove(entitykey::SALT);
    settings.insert(entitykey::PASSWORD, modification.value(entitykey::PASSWORD).toString());
    const quint64 changed = modification.contains(entitykey::LAST_PASSWORD_CHANGE_TIMESTAMP)
                                ? modification.value(entitykey::LAST_PASSWORD_CHANGE_TIMESTAMP).toULongLong()
                                : quint64(QDateTime::currentMSecsSinceEpoch());
    settings.insert(entitykey::LAST_PASSWORD_CHANGE_TIMESTAMP, changed);
    if (modification.contains(entitykey::PASSWORD_EXPIRY_DATE))
        settings.insert(
            entitykey::PASSWORD_EXPIRY_DATE, modification.value(entitykey::PASSWORD_EXPIRY_DATE).toULongLong());
    else
        settings.remove(entitykey::PASSWORD_EXPIRY_DATE);
    settings.remove(entitykey::RESET_PASSWORD_TOKEN);
    settings.remove(entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE);
}

void applyResetToken(const QVariantMap& modification, QVariantMap& settings)
{
    copyTextIfPresent(modification, settings, entitykey::RESET_PASSWORD_TOKEN);
    if (!modification.contains(entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE))
        return;
    const qint64 expiry = modification.value(entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE).toLongLong();
    if (expiry != 0) {
        settings.insert(entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE, expiry);
    } else {
        // An expiry of 0 cancels a pending reset.
        settings.remove(entitykey::RESET_PASSWORD_TOKEN);
        settings.remove(entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE);
    }
}

void applyUiSettingsAndRoles(const QVariantMap& modification, User& user)
{
    if (modification.contains(entitykey::UI_SETTINGS))
        user.uiSettings = modification.value(entitykey::UI_SETTINGS).toMap();
    if (modification.contains(entitykey::ROLES))
        user.roles = modification.value(entitykey::ROLES).toStringList();
}

bool changesFixedKey(const QVariantMap& modification, bool nameFixed)
{
    return modification.contains(entitykey::DIRECTORY_ID) || (nameFixed && modification.contains(entitykey::NAME));
}

} // namespace

User::User()
    : BaseEntity(USER)
{
}

User User::createUserBase(const QString& name, const QString& displayName, const QStringList& roles,
    const QVariantMap& uiSettings, const QVariantMap& settings, quint64 id, quint64 directoryId,
    UserDirectoryType directoryType, EntityState state)
{
    User user;
    user.name = name;
    user.displayName = displayName;
    user.roles = roles;
    user.uiSettings = uiSettings;
    user.settings = settings;
    user.setId(id);
    user.directoryId = directoryId;
    user.directoryType = directoryType;
    user.setState(state);
    return user;
}

QString User::getCombinedUserName(const QString& account, const QString& directoryName)
{
    if (directoryName.isEmpty())
        return account;
    return QStringLiteral("%1/%2").arg(directoryName.toUpper(), account);
}

QString User::getCombinedUserName(const QPair<QString, QString>& accountAndDirectory)
{
    return getCombinedUserName(accountAndDirectory.first, accountAndDirectory.second);
}

QPair<QString, QString> User::splitUserName(const QString& name, QChar separator)
{
    const QStringList parts = name.split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() == 2)
        return {parts.at(1), parts.at(0).toUpper()};
    if (parts.size() == 1)
        return {name, QString()};
    return {};
}

User User::createLocalUserFromJson(const QVariantMap& json)
{
    QVariantMap settings{{entitykey::PASSWORD, json.value(entitykey::PASSWORD).toString()},
        {entitykey::EMAIL, json.value(entitykey::EMAIL).toString()},
        {entitykey::API_KEY, json.value(entitykey::API_KEY).toString()}};
    copyTextIfPresent(json, settings, entitykey::RESET_PASSWORD_TOKEN);
    if (json.contains(entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE))
        settings.insert(entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE,
            json.value(entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE).toLongLong());
    return userBaseFromJson(json, entitykey::NAME, entitykey::DISPLAY_NAME, settings, UserDirectoryType::Local);
}

User User::createLdapUserFromJson(const QVariantMap& json)
{
    QVariantMap settings{{entitykey::DN, json.value(entitykey::DN).toString()},
        {entitykey::GROUP, json.value(entitykey::GROUP).toBool()}};
    copyTextIfPresent(json, settings, entitykey::EMAIL);
    return userBaseFromJson(json, entitykey::NAME, entitykey::DISPLAY_NAME, settings, UserDirectoryType::Ldap);
}

User User::createSSOUserFromJson(const QVariantMap& claims, UserDirectoryType directoryType)
{
    static const QStringList ignored{
        entitykey::SSO_USER, entitykey::SSO_DISPLAY_NAME, entitykey::ROLES, entitykey::DIRECTORY_ID};
    QVariantMap settings = claims;
    for (const QString& key : ignored)
        settings.remove(key);
    return userBaseFromJson(claims, entitykey::SSO_USER, entitykey::SSO_DISPLAY_NAME, settings, directoryType);
}

QString User::updateLocalUserWithModificationFromJson(const QVariantMap& modification, User& user)
{
    if (changesFixedKey(modification, false))
        return entityerror::INVALID;
    if (modification.contains(entitykey::NAME))
        user.name = modification.value(entitykey::NAME).toString();
    if (modification.contains(entitykey::DISPLAY_NAME))
        user.displayName = modification.value(entitykey::DISPLAY_NAME).toString();
    if (modification.contains(entitykey::PASSWORD))
        setNewPassword(modification, user.settings);
    // After the password: a token sent with a new password is kept.
    applyResetToken(modification, user.settings);
    applyUiSettingsAndRoles(modification, user);
    copyTextIfPresent(modification, user.settings, entitykey::API_KEY);
    copyTextIfPresent(modification, user.settings, entitykey::EMAIL);
    user.updateSettingsWithLastSeenInfo(modification);
    return {};
}

QString User::updateLdapUserWithModificationFromJson(const QVariantMap& modification, User& user)
{
    if (changesFixedKey(modification, true))
        return entityerror::INVALID;
    if (modification.contains(entitykey::DISPLAY_NAME))
        user.displayName = modification.value(entitykey::DISPLAY_NAME).toString();
    applyUiSettingsAndRoles(modification, user);
    copyTextIfPresent(modification, user.settings, entitykey::DN);
    if (modification.contains(entitykey::GROUP))
        user.settings.insert(entitykey::GROUP, modification.value(entitykey::GROUP).toBool());
    copyTextIfPresent(modification, user.settings, entitykey::EMAIL);
    user.updateSettingsWithLastSeenInfo(modification);
    return {};
}

QString User::updateSSOUserWithModificationFromJson(const QVariantMap& modification, User& user)
{
    if (changesFixedKey(modification, true))
        return entityerror::INVALID;
    // The directory's role mapping may own the roles; the display name and
    // claims are refreshed from each login instead of from here.
    if (modification.contains(entitykey::ROLES)
        && !user.settings.value(entitykey::ROLE_MODIFIABLE, true).toBool())
        return entityerror::FORBIDDEN;
    applyUiSettingsAndRoles(modification, user);
    user.updateSettingsWithLastSeenInfo(modification);
    return {};
}

void User::updateSettingsWithLastSeenInfo(const QVariantMap& json)
{
    copyTextIfPresent(json, settings, entitykey::LAST_SEEN_IP);
    if (json.contains(entitykey::LAST_SEEN_TIMESTAMP))
        settings.insert(entitykey::LAST_SEEN_TIMESTAMP, json.value(entitykey::LAST_SEEN_TIMESTAMP).toLongLong());
}

void User::pruneLdapSettingsInfo()
{
    if (directoryType != UserDirectoryType::Ldap && directoryType != UserDirectoryType::ActiveDirectory)
        return;
    for (auto it = settings.begin(); it != settings.end();) {
        if (it.key() == entitykey::DN || it.key() == entitykey::GROUP || it.key() == entitykey::EMAIL)
            ++it;
        else
            it = settings.erase(it);
    }
}

void User::insertFromSettingsIfExists(QJsonObject& object, const QString& key) const
{
    const QVariant value = settings.value(key);
    if (value.isValid())
        object.insert(key, QJsonValue::fromVariant(value));
}

QVariantMap User::toJson() const
{
    QJsonObject json{
        {entitykey::ID, qint64(id())},
        {entitykey::NAME, splitUserName(name, u'/').first},
        {entitykey::DISPLAY_NAME, displayName},
        {entitykey::UI_SETTINGS, QJsonObject::fromVariantMap(uiSettings)},
        {entitykey::ROLES, QJsonArray::fromStringList(roles)},
        {entitykey::RIGHTS, QJsonObject::fromVariantMap(rightsToQVariant(rights))},
        {entitykey::DIRECTORY_ID, qint64(directoryId)},
    };
    insertFromSettingsIfExists(json, entitykey::LAST_SEEN_IP);
    insertFromSettingsIfExists(json, entitykey::LAST_SEEN_TIMESTAMP);
    insertFromSettingsIfExists(json, entitykey::LAST_PASSWORD_CHANGE_TIMESTAMP);
    switch (directoryType) {
    case UserDirectoryType::Local:
        json.insert(entitykey::EMAIL, settings.value(entitykey::EMAIL).toString());
        insertFromSettingsIfExists(json, entitykey::API_KEY);
        break;
    case UserDirectoryType::Ldap:
    case UserDirectoryType::ActiveDirectory:
        json.insert(entitykey::CACHED, state() == EntityState::Cached);
        json.insert(entitykey::DN, settings.value(entitykey::DN).toString());
        json.insert(entitykey::GROUP, settings.value(entitykey::GROUP).toBool());
        insertFromSettingsIfExists(json, entitykey::EMAIL);
        break;
    case UserDirectoryType::OpenIdConnect:
    case UserDirectoryType::Saml:
        json.insert(entitykey::NAME, displayName);
        json.insert(entitykey::ROLE_MODIFIABLE, settings.value(entitykey::ROLE_MODIFIABLE, true).toBool());
        break;
    }
    return json.toVariantMap();
}

} // namespace tesk::rest
