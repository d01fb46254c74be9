#pragma once

#include "rest/configfeature.h"
#include "rest/user.h"
#include "rest/userdirectory.h"
#include "rest/uservalidator.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QPair>

#include <atomic>
#include <functional>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::rest {

class UserDirectoryFeature;
class UserFeatureTestAccess;

// A first start makes the local directory and the administrator role before
// any other, so both have id 1; first-start accounts use them.
inline constexpr quint64 LOCAL_DIRECTORY_ID = 1;
inline const QString ADMINISTRATOR_ROLE_ID = QStringLiteral("1");
// A single-sign-on login whose account name belongs to another subject.
inline const QString SSO_SUBJECT_MISMATCH = QStringLiteral("SUBJECT_MISMATCH");

inline constexpr int PBKDF2_ITERATIONS = 600000;
inline constexpr int PBKDF2_MIN_STORED_ITERATIONS = 1000;
inline constexpr int PBKDF2_MAX_STORED_ITERATIONS = 10000000;

// The failed logins of one account from one client address that still count.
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
// salt and password that older installations stored; it still verifies, and
// the first good login stores the password again in the current form, as it
// does for a PBKDF2 hash of fewer iterations than new hashes get (a failed
// write is logged and the login stands). A stored count outside
// [PBKDF2_MIN_STORED_ITERATIONS, PBKDF2_MAX_STORED_ITERATIONS] is a broken
// hash that verifies nothing, so an imported record cannot make every login
// attempt burn the CPU.
//
// Failed logins are counted per account and client address (an IPv6
// address by its /64, tesk::guessCountingKey), so that nobody can lock a
// user out from another address.
//
// Users are read back with the name "<directory name>/<user>" (the display
// name for single-sign-on directories). An API key is stored only as the
// SHA-256 digest of its text and never shown again: reads leave "api_key"
// out of the settings. Ids above 65535 never reach the database: reads
// find nothing, changes and deletes fail.
class UserFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // The account of the first-start wizard, which the first-start
    // configuration finds by this name to remove it.
    static const QString WELCOME_WIZARD_USER_NAME;

    // The registry is not owned and may be null. The first-start account
    // gets defaultEmail as its e-mail address.
    UserFeature(ServiceRegistry* registry, const QString& defaultEmail);
    ~UserFeature() override;

    // On a first start (no "_/first_setup" yet) stores the default session
    // settings and adds the first-start account. Start-up thread.
    void initFeature(Extension::ExtensionManager* extensionManager, BaseConfig* baseConfig,
                     ConfigDb* configDb) override;

    // The account of the first-start wizard; a subclass names its own.
    virtual QString defaultUserName() const;
    // Null: the wizard's account has the empty password.
    virtual QString defaultUserPassword() const;

    // Reads. A failed command is logged and gives the empty answer (id 0,
    // an empty record or list). Full records carry settings, UI settings and
    // rights; base records (getUserIdByName, getUsersBase) do not.
    User getUserById(quint64 id);
    // The union of the rights of the user's roles; while "SYSTEM/management"
    // exists, other users lose "write" on the rights named like a field of
    // the schema configuration's "policy" page. Missing services: empty.
    Rights getRightsForUser(const User& user);
    // For "user" (only when one directory has it) or "directory/user"
    // (directory compared case-insensitively).
    quint64 getUserIdByName(const QString& name);
    User getUserByName(const QString& name);
    // Every user whose stored name is exactly the text.
    QList<User> getUsersByName(const QString& name);
    // The owner of the key; an empty key finds nobody without asking.
    User getUserByApikey(const QString& key);
    QList<User> getUsersByDirectoryId(quint64 directoryId);
    User _getUserByNameUnderDirectory(const QString& name, quint64 directoryId);
    // Without the cached users of remote directories.
    QList<User> getUsers();
    // Base records, cached users included.
    QList<User> getUsersBase();
    // Appends the users of getUsers() holding the role to list.
    void getUserListForRoleId(quint64 roleId, QList<User>& list);

    // The writes of finished records. A plain "password" of the settings is
    // stored hashed under a fresh salt; a "password" beside a "salt" is an
    // already stored hash and is written as given; a single-sign-on user is
    // added bound to its subject. The new id, or 0 / false with error set.
    quint64 _addUser(const User& user, QString& error, const QString& ssoSubject = QString());
    bool _modUser(const User& user, QString& error);
    // Stores the local copy of a user who logged in through an LDAP or Active
    // Directory directory; user's name is "DIRECTORY/user" on entry and on
    // return. The copy's id, or 0 when an ordinary user holds the name.
    quint64 cacheUser(User& user);
    void _createDefaultUser();

    // The REST operations: validated by the directory's type, the password
    // policy checked for a new local password, the roles checked. error
    // holds the reason of a failure.
    quint64 createUser(const QVariantMap& request, QString& error);
    // The checks of createUser without the write: the user it would store,
    // or an empty one with error set.
    User checkNewUser(const QVariantMap& request, QString& error);
    bool modifyUser(quint64 id, const QVariantMap& changes, QString& error);
    // Clears a local user's API key, then marks the user deleted.
    bool deleteUser(quint64 id);
    // Adds the single-sign-on user bound to the provider's subject (the
    // connector's "sso_subject"), or updates the account of a single-sign-on
    // directory bound to that subject (its roles only when "role_modifiable"
    // is false). An account of the user's name that no subject holds (made
    // before subjects were kept, or imported) proves nothing about who logs
    // in: it is marked deleted (WARNING 3955) and the user added as new, with
    // the roles single sign-on gives a new user, never the old account's. A
    // name whose account is bound to another subject is refused with
    // SSO_SUBJECT_MISMATCH (logged at WARNING with the directory); an empty
    // subject with "INVALID".
    bool createOrModifySSOUser(const User& sso, const QString& subject, QString& error);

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
    // whole check of a login; the entries are those of the account from the
    // client address. __enforceLockoutPolicy books one failure.
    void __enforceLockoutPolicy(const QString& userName, const QString& clientAddress,
                                const UserDirectory& directory);
    // Takes the directory's current settings into its users' entries and
    // forgets failures that no longer count.
    void __houseCleanUpLockouts(const UserDirectory& directory);
    bool __isUserLocked(const QString& userName, const QString& clientAddress, const UserDirectory& directory);
    // Forgets every failed login of every account and address. Takes
    // lockoutMutex itself.
    void releaseAllLockouts();

    // The name under which the failed logins of an account are counted and
    // its lock is checked, under the directory's name. An LDAP or Active
    // Directory account counts under the name as the directory server
    // compares it (caseIgnoreMatch's string preparation: characters mapped to
    // nothing dropped, blanks made spaces, compatibility forms and full case
    // folding applied, spaces around it dropped and runs of them made one),
    // so that every spelling the server admits for one entry shares one
    // count; a local account under its name as typed, the only spelling the
    // local store finds. Pure; any thread.
    static QString lockoutName(const QString& account, const UserDirectory& directory);

    // The lockout of accounts whose password another server proves (LDAP,
    // Active Directory): a directory without lockout settings of its own
    // follows "/admin/config/user" (3 attempts, 5 minutes without it). isLoginLocked asks before the password is tried; bookFailedLogin
    // books a refused one and logs 1833 when it locks. Take lockoutMutex.
    bool isLoginLocked(const QString& userName, const QString& clientAddress, const UserDirectory& directory);
    void bookFailedLogin(const QString& userName, const QString& clientAddress, const UserDirectory& directory);

    // Computes one password hash at the current cost and throws it away: a
    // login of a name or directory that has no stored hash takes as long as
    // one that has, so the answer's time does not tell names apart.
    void spendPasswordHash(const QString& password) const;

    // Whether the local account may log in with the password: refused
    // without a message while the account (by its lockoutName) is locked
    // from the client address, after booking a failed
    // attempt (1833 when it locks the account), when the password has
    // expired (the expiry is still stored through passwordExpiry, which a
    // wrong password leaves untouched) or the clock runs behind the last
    // password change. Exactly one hash is computed, before lockoutMutex is
    // taken, also for a stored form that verifies nothing.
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
    // The active users holding the role; 0 on failure, when ok (if given)
    // is set to false.
    quint64 countUserInRole(quint64 roleId, bool* ok = nullptr);
    // Records where and when (ms since the epoch) the user was seen; false
    // with error set ("NOTEXISTS" for no such user) otherwise.
    bool modifyLastseen(quint64 userId, const QString& ip, const qint64& time, QString& error);

    // The five throw tesk::Exception "Invalid entity type requested" for a
    // type other than USER. getEntity() of a missing user gives {};
    // deleteEntity() leaves error as it was.
    QVariantMap getEntity(EntityType type, quint64 id) override;
    bool deleteEntity(EntityType type, quint64 id, QString& error) override;
    QVariantList getEntities(EntityType type) override;
    quint64 createEntity(EntityType type, const QVariantMap& fields, QString& error) override;
    bool modifyEntity(EntityType type, quint64 id, const QVariantMap& fields, QString& error) override;

protected:
    const LdapUserValidator userValidator;
    ServiceRegistry* const serviceRegistry;
    const qint64 failedLoginWindow = 60000;
    // Keyed by (user name, tesk::guessCountingKey of the client address).
    QMap<QPair<QString, QString>, FailedLoginData> failedLogins;
    QMutex lockoutMutex;

private:
    friend class UserFeatureTestAccess;

    // composedName false keeps the name as stored: a single-sign-on user's
    // composed name shows its display name, which a write must not store.
    User _fetchUserBase(const QVariantList& row, bool composedName = true);
    User _fetchUser(const QVariantList& row, bool composedName = true);
    User readUserById(quint64 id, bool composedName);
    // Runs a read with no error code; false when the command failed.
    bool readRows(const QString& command, QVariantList&& arguments, QVariantList& rows, QString& error);
    // The id of the directory's user bound to the subject; 0 when none, or
    // on failure with error set.
    quint64 ssoUserIdOfSubject(quint64 directoryId, const QString& subject, QString& error);
    // Marks the user deleted when no subject is bound to it; false when one
    // is, or on failure with error set.
    bool retireUnboundSsoUser(quint64 userId, QString& error);
    // The user store's neighbours in the registry's configuration store; null without.
    UserDirectoryFeature* directoryFeature() const;
    // The "/admin/config/password" policy checked against the user's new
    // password; no policy text, no check.
    void checkPasswordPolicy(User& user, QString& error);
    // Stores the current form of a password that verified against an older
    // one (single SHA-256, or fewer iterations).
    void upgradeStoredPassword(const User& user, const QString& password);
    // Whether a verified stored form is older than new hashes.
    bool isOutdatedHash(const QString& stored) const;
    // The lockout settings that govern the directory's accounts: its own
    // (local directories carry them), else those of "/admin/config/user".
    UserDirectory lockoutSettingsOf(const UserDirectory& directory) const;
    // The password hash of a login, counted for the tests.
    QString loginHash(const QString& password, const QString& salt, const QString& stored) const;

    // The password under the salt in the form of the stored hash (same kind,
    // same iterations); null when the stored text has no known form.
    static QString hashLikeStored(const QString& password, const QString& salt, const QString& stored);
    // Constant-time; a null candidate matches nothing.
    static bool sameHash(const QString& candidate, const QString& stored);

    qint64 now() const { return clock(); }

    const QString defaultEmail;
    // Milliseconds since the epoch; tests set their own clock.
    std::function<qint64()> clock;
    // Tests lower it to keep hashing fast.
    int hashIterations;
    // What hashIterations starts at: PBKDF2_ITERATIONS, which test programs
    // that make and log in many users lower for all their features.
    static std::atomic<int> initialHashIterations;
    // Password hashes computed by logins; read by the tests.
    mutable std::atomic<quint64> loginHashes{0};
};

} // namespace tesk::rest
