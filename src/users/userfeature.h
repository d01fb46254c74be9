#pragma once

#include "rest/configfeature.h"
#include "rest/user.h"
#include "rest/userdirectory.h"
#include "rest/uservalidator.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>

#include <functional>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::rest {

class UserFeatureTestAccess;

// The failed logins of one user that still count.
struct FailedLoginData
{
    quint64 directoryId = 0;
    // The directory's settings: failed logins allowed before the lock, and
    // how long (ms) the lock and a streak of failures last.
    qint64 lockoutAttempts = 0;
    qint64 lockoutTimeout = 0;
    // Milliseconds since the epoch, oldest first.
    QList<qint64> failureTimes;
};

// The users of the system (entity type USER) on the configuration database:
// their passwords, the password policy, the lockout after failed logins and
// the login-token check. Every operation may run on any thread at once; the
// lockout bookkeeping is the only shared state and lockoutMutex guards it.
//
// Stored passwords are "pbkdf2-sha256$<iterations>$<64 hex digits>" over the
// salt in "salt". A password of 64 hex digits alone is the single SHA-256 of
// salt and password that older installations stored; it still verifies.
class UserFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // The registry is not owned and may be null.
    explicit UserFeature(ServiceRegistry* registry);
    ~UserFeature() override;

    // The account of the first-start wizard; a subclass names its own.
    virtual QString defaultUserName() const;
    // Null: the wizard's account has the empty password.
    virtual QString defaultUserPassword() const;

    // The stored form of the password under the salt, at the current
    // iteration count. Never log what it returns.
    QString _hashPassword(const QString& password, const QString& salt) const;
    // Whether the password under the salt gives the stored form, in either
    // form; compared in constant time.
    static bool verifyPassword(const QString& password, const QString& salt, const QString& stored);

    // Checks the plain "password" of the user's settings against the policy
    // (the object of "/admin/config/password") and the history; on success
    // trims "old_passwords" to leave room for the new password. On failure
    // error holds the message and the user is unchanged.
    bool validatePasswordPolicy(const QVariantMap& policy, User& user, QString& error) const;

    // The three lockout steps expect the caller to hold lockoutMutex for a
    // whole check of a login. __enforceLockoutPolicy books one failure.
    void __enforceLockoutPolicy(const QString& userName, const UserDirectory& directory);
    // Takes the directory's current settings into its users' entries and
    // forgets failures that no longer count.
    void __houseCleanUpLockouts(const UserDirectory& directory);
    bool __isUserLocked(const QString& userName, const UserDirectory& directory);
    // Forgets every failed login. Takes lockoutMutex itself.
    void releaseAllLockouts();

    // Whether the local account may log in with the password: refused
    // without a message while the account is locked, after booking a failed
    // attempt (1833 when it locks the account), when the password has
    // expired (the expiry is still stored through passwordExpiry, which a
    // wrong password leaves untouched) or the clock runs behind the last
    // password change. The hash is computed before lockoutMutex is taken.
    bool validateUser(const User& user, const UserDirectory& directory, const QString& password,
                      const QString& clientAddress, qint64* passwordExpiry = nullptr);
    // Whether every role of the user exists, asking the role feature of the
    // registry's configuration store; error says why not.
    bool validateUserRoles(const User& user, QString& error);

    // Whether the user's pending reset token, stored as the MD5 hex digest of
    // the token, equals tokenDigest (the caller's digest of the token
    // offered) and has not expired.
    bool validateUserByLoginToken(const User& user, const QString& tokenDigest) const;
    // length characters out of "0123456789ABCDEF" from the system's secure
    // random source.
    static QString _generateRandomHexString(int length);

    // Marks the users of the directory deleted; false on failure.
    bool deleteUsersOfDirectory(quint64 directoryId);
    // The active users holding the role; 0 on failure.
    quint64 countUserInRole(quint64 roleId);
    // Records where and when (ms since the epoch) the user was seen; false
    // with error set ("NOTEXISTS" for no such user) otherwise.
    bool modifyLastseen(quint64 userId, const QString& ip, const qint64& time, QString& error);

    // The user records come later: no user is read or written yet. The five
    // throw tesk::Exception "Invalid entity type requested" for a type other
    // than USER.
    QVariantMap getEntity(EntityType type, quint64 id) override;
    bool deleteEntity(EntityType type, quint64 id, QString& error) override;
    QVariantList getEntities(EntityType type) override;
    quint64 createEntity(EntityType type, const QVariantMap& fields, QString& error) override;
    bool modifyEntity(EntityType type, quint64 id, const QVariantMap& fields, QString& error) override;

protected:
    const LdapUserValidator userValidator;
    ServiceRegistry* const serviceRegistry;
    const qint64 failedLoginWindow = 60000;
    QMap<QString, FailedLoginData> failedLogins;
    QMutex lockoutMutex;

private:
    friend class UserFeatureTestAccess;

    // The password under the salt in the form of the stored hash (same kind,
    // same iterations); null when the stored text has no known form.
    static QString hashLikeStored(const QString& password, const QString& salt, const QString& stored);
    // Constant-time; a null candidate matches nothing.
    static bool sameHash(const QString& candidate, const QString& stored);

    qint64 now() const { return clock(); }

    // Milliseconds since the epoch; tests set their own clock.
    std::function<qint64()> clock;
    // Tests lower it to keep hashing fast.
    int hashIterations;
};

} // namespace tesk::rest
