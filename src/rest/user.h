#pragma once

#include "rest/baseentity.h"
#include "rest/right.h"
#include "rest/userdirectorytype.h"

#include <QtCore/QJsonObject>
#include <QtCore/QPair>
#include <QtCore/QStringList>

namespace tesk::rest {

// One person who may use the server: a local user, a user of an LDAP or
// Active Directory server, or a single-sign-on user. A plain value: it never
// stores, hashes or logs anything; any thread may use its own copy.
//
// A user of a directory other than the local one is named
// "DIRECTORY/account". The settings hold the per-kind data ("password",
// "salt", "old_passwords", "email", "api_key", "dn", "group", ...); the
// REST form shows only the keys meant to leave the server.
class User : public BaseEntity
{
public:
    User();

    // The REST form; never the password, its salt and history, the reset
    // token and its expiry, the password expiry or single-sign-on claims.
    QVariantMap toJson() const override;

    // A record holding exactly these values, rights empty.
    static User createUserBase(const QString& name, const QString& displayName, const QStringList& roles,
        const QVariantMap& uiSettings, const QVariantMap& settings, quint64 id, quint64 directoryId,
        UserDirectoryType directoryType, EntityState state);

    // "DIRECTORY/account" with the directory name upper-cased; the account
    // alone when the directory name is empty.
    static QString getCombinedUserName(const QString& account, const QString& directoryName);
    // The same for (account, directory name).
    static QString getCombinedUserName(const QPair<QString, QString>& accountAndDirectory);
    // (account, DIRECTORY) of "directory<separator>account"; (name, "") for a
    // name without the separator; two empty texts for more than one.
    static QPair<QString, QString> splitUserName(const QString& name, QChar separator);

    // Records of state Normal and id 0 from validated REST bodies. An LDAP
    // or Active Directory user gets directory type Ldap; the caller gives a
    // single-sign-on user's type.
    static User createLocalUserFromJson(const QVariantMap& json);
    static User createLdapUserFromJson(const QVariantMap& json);
    static User createSSOUserFromJson(const QVariantMap& claims, UserDirectoryType directoryType);

    // Apply a REST modification to the user. They answer "INVALID" for a
    // key the kind never lets change and the single-sign-on one "FORBIDDEN"
    // for new roles its settings lock, both leaving the user as it was;
    // empty on success. A new local password stays in clear text for the
    // user store to hash.
    static QString updateLocalUserWithModificationFromJson(const QVariantMap& modification, User& user);
    static QString updateLdapUserWithModificationFromJson(const QVariantMap& modification, User& user);
    static QString updateSSOUserWithModificationFromJson(const QVariantMap& modification, User& user);

    // Copies "last_seen_ip" and "last_seen_timestamp" of the map, when
    // present, into the settings.
    void updateSettingsWithLastSeenInfo(const QVariantMap& json);
    // For LDAP and Active Directory users, drops every setting but "dn",
    // "group" and "email"; other users are left alone.
    void pruneLdapSettingsInfo();
    // Copies the setting, when it holds a value, into the object.
    void insertFromSettingsIfExists(QJsonObject& object, const QString& key) const;

    QString name;
    QString displayName;
    QVariantMap uiSettings;
    // Role ids as decimal texts.
    QStringList roles;
    // Filled by the user store from the user's roles; empty here.
    Rights rights;
    quint64 directoryId = 0;
    UserDirectoryType directoryType = UserDirectoryType(0);
    QVariantMap settings;
};

} // namespace tesk::rest
