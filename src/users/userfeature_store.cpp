// UserFeature: storing users, caching directory users and the first-start account.

#include "users/userfeature.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "rest/sessionsettings.h"
#include "users/featuredb.h"
#include "users/logcategory.h"
#include "users/usersettingkeys.h"

namespace tesk::rest {

namespace {

const QString DEFAULT_SESSION_CONFIG = QStringLiteral(
    "{ \"allowCrossIpSessions\": false, \"allowDuplicateSession\": true, \"sessionTimeout\": 300000, "
    "\"absoluteSessionTimeout\": 0 }");
const QString DEFAULT_USER_DISPLAY_NAME = QStringLiteral("Administrator");
// Handed to _generateRandomHexString for the first account's key, and used nowhere else in the
// code below.
constexpr int DEFAULT_API_KEY_LENGTH = 36;
// Sent as the last argument of every update; see the command.
constexpr quint8 UPDATE_ROLE_MODE = 2;

const QString API_KEY_TAKEN =
    QStringLiteral("API keys must be unique; this API key is already assigned to an other user");

// The stored hash can only be checked again together with its own salt, so both go into a history
// entry. Call it after the new salt and hash are in the settings, or the entry would record the
// plain text.
QVariantMap passwordEntry(const QVariantMap& settings)
{
    return {{usersetting::SALT, settings.value(usersetting::SALT)},
            {usersetting::PASSWORD, settings.value(usersetting::PASSWORD)}};
}

// The API key argument of a write: its digest, an empty text to clear the
// stored one, or null to keep it. The key leaves the settings.
QVariant takeApiKey(QVariantMap& settings)
{
    if (!settings.contains(entitykey::API_KEY))
        return QVariant(QMetaType::fromType<QString>());
    const QString key = settings.take(entitykey::API_KEY).toString();
    // An explicitly built empty text is not null, which keeps "clear the key" distinct from the
    // null returned above for "leave it alone".
    return key.isEmpty() ? QString(QLatin1String("")) : apiKeyDigest(key);
}

// Compares the raw setting values, so two users that both lack a DN count as equal.
bool sameDn(const User& a, const User& b)
{
    return a.settings.value(entitykey::DN) == b.settings.value(entitykey::DN);
}

} // namespace

const QString UserFeature::WELCOME_WIZARD_USER_NAME = QStringLiteral("cvwelcomewizard");

// Returns the new id, or 0 with the reason in error. The caller's user stays unchanged, because
// hashing and key removal work on a copy of its settings.
quint64 UserFeature::_addUser(const User& user, QString& error, const QString& ssoSubject)
{
    QVariantMap settings = user.settings;
    if (settings.contains(usersetting::PASSWORD)) {
        const QString salt = createSalt();
        const QString plain = settings.take(usersetting::PASSWORD).toString();
        settings.insert(usersetting::SALT, salt);
        settings.insert(usersetting::PASSWORD, _hashPassword(plain, salt));
        // A history is only started when the caller supplied that setting; whatever it held is
        // replaced by one entry for the password just hashed.
        if (settings.contains(usersetting::OLD_PASSWORDS))
            settings.insert(usersetting::OLD_PASSWORDS, QVariantList{passwordEntry(settings)});
    }
    // The plain key has to be read before takeApiKey removes it, since the uniqueness check below
    // looks it up in plain form while the command receives the digest.
    const QString key = settings.value(entitykey::API_KEY).toString();
    const QVariant keyArgument = takeApiKey(settings);
    if (!key.isEmpty() && getUserByApikey(key).id() != 0) {
        error = API_KEY_TAKEN;
        return 0;
    }

    QVariant result;
    int code = -1;
    // The command takes a 16-bit directory id, and the cast below would wrap: 65537 would become 1
    // and name another directory. The check comes first in the condition, so invoke is not reached
    // when it fails and code stays -1.
    if (fitsCommandId(user.directoryId)
        && invoke(QStringLiteral("setup.addUser"),
                  QVariantList{user.name, user.displayName, mapToJson(user.uiSettings), quint8(user.state()),
                               keyArgument, quint16(user.directoryId), mapToJson(settings),
                               user.roles.join(QLatin1Char(',')),
                               ssoSubject.isEmpty() ? QVariant() : QVariant(ssoSubject)},
                  result, error, &code))
        return firstValue(result).toULongLong();

    convertErrorCodeToString(code, error);
    if (error == QLatin1String("UNIQUE")) {
        const User existing = _getUserByNameUnderDirectory(user.name, user.directoryId);
        const bool remote = user.directoryType == UserDirectoryType::Ldap
            || user.directoryType == UserDirectoryType::ActiveDirectory;
        // A clash on the name is turned into an update only if the row is a cached copy of the
        // same remote entry. A local user, a row in another state or a different DN leaves the
        // clash as an error.
        if (existing.id() != 0 && remote && existing.state() == EntityState::Cached && sameDn(existing, user)) {
            User copy = user;
            copy.setId(existing.id());
            // The stored interface settings win over the incoming ones, so a repeated insert does
            // not reset what the user had.
            copy.uiSettings = existing.uiSettings;
            error.clear();
            if (_modUser(copy, error))
                return existing.id();
        }
    }
    TESK_LOG(Log::WARNING, 1835, entityDbLogCategory(), QStringLiteral("User could not be inserted"),
             Log::createLogParameter(QStringLiteral("out_error"), error));
    return 0;
}

// A password without a salt is taken as plain text and hashed here; one that arrives with a salt
// is written as it stands. Callers that hash for themselves, such as upgradeStoredPassword, must
// therefore set both.
bool UserFeature::_modUser(const User& user, QString& error)
{
    QVariantMap settings = user.settings;
    if (settings.contains(usersetting::PASSWORD) && !settings.contains(usersetting::SALT)) {
        const QString plain = settings.take(usersetting::PASSWORD).toString();
        const QString salt = createSalt();
        settings.insert(usersetting::SALT, salt);
        settings.insert(usersetting::PASSWORD, _hashPassword(plain, salt));
        if (settings.contains(usersetting::OLD_PASSWORDS)) {
            QVariantList history = settings.value(usersetting::OLD_PASSWORDS).toList();
            // The newest entry goes first: with a history of B, A and a new password C, the stored
            // list is C, B, A. Nothing is trimmed at this point.
            history.prepend(passwordEntry(settings));
            settings.insert(usersetting::OLD_PASSWORDS, history);
        }
    }
    const QString key = settings.value(entitykey::API_KEY).toString();
    const QVariant keyArgument = takeApiKey(settings);
    if (!key.isEmpty()) {
        const quint64 owner = getUserByApikey(key).id();
        // Finding the key on the user being changed is no conflict, so saving a user again with
        // its own key works.
        if (owner != 0 && owner != user.id()) {
            error = API_KEY_TAKEN;
            return false;
        }
    }
    // Both ids are narrowed to 16 bits in the command. Without this stop, an update for user 65538
    // would land on user 2.
    if (!fitsCommandId(user.id()) || !fitsCommandId(user.directoryId)) {
        error.clear();
        convertErrorCodeToString(0, error);
        return false;
    }

    QVariant result;
    int code = -1;
    if (!invoke(QStringLiteral("setup.updateUser"),
                QVariantList{quint16(user.id()), user.name, user.displayName, mapToJson(user.uiSettings),
                             quint8(user.state()), keyArgument, quint16(user.directoryId), mapToJson(settings),
                             user.roles.join(QLatin1Char(',')), ROW_DELETED, UPDATE_ROLE_MODE},
                result, error, &code)) {
        convertErrorCodeToString(code, error);
        TESK_LOG(Log::DEBUG, 384, entityDbLogCategory(), QStringLiteral("Modify user failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // A command that ran is not yet a success: only a first value of 1 counts, and anything else
    // is reported through code 0.
    if (firstValue(result).toInt() == 1)
        return true;
    convertErrorCodeToString(0, error);
    return false;
}

// Expects the full name with its directory part. The store is searched and written with the bare
// account name, so each return path puts the full name back into user. A result of 0 means nothing
// was cached, and the error text does not reach the caller.
quint64 UserFeature::cacheUser(User& user)
{
    const QString fullName = user.name;
    user.name = User::splitUserName(fullName, QLatin1Char('/')).first;
    const User existing = _getUserByNameUnderDirectory(user.name, user.directoryId);

    if (existing.id() == 0) {
        user.setState(EntityState::Cached);
        user.pruneLdapSettingsInfo();
        QString error;
        const quint64 id = _addUser(user, error);
        user.name = fullName;
        user.setId(id);
        return id;
    }
    // A row that is not in the cached state is left untouched, so a directory login cannot
    // overwrite an account stored in its own right.
    if (existing.state() != EntityState::Cached) {
        TESK_LOG(Log::ERROR, 2897, entityDbLogCategory(), QStringLiteral("Can't cache user. Already exists in DB"),
                 Log::createLogParameter(QStringLiteral("user"), user.name));
        user.name = fullName;
        return 0;
    }
    // Taken before pruneLdapSettingsInfo gets to work on the settings that hold the DN.
    const bool dnUnchanged = sameDn(existing, user);
    user.setState(EntityState::Cached);
    user.setId(existing.id());
    user.uiSettings = existing.uiSettings;
    // Repeated logins with the same roles and DN cost no write. The role lists are compared in
    // order, so 1,2 against 2,1 counts as a change and is written.
    if (user.roles == existing.roles && dnUnchanged) {
        user.name = fullName;
        return existing.id();
    }
    user.pruneLdapSettingsInfo();
    QString error;
    const bool written = _modUser(user, error);
    user.name = fullName;
    return written ? existing.id() : 0;
}

void UserFeature::initFeature(Extension::ExtensionManager* extensionManager, BaseConfig* baseConfig,
                              ConfigDb* configDb)
{
    ConfigFeature::initFeature(extensionManager, baseConfig, configDb);
    // A stored marker means setup has been done before, and then neither the session settings nor
    // the first account are written again.
    if (!baseConfig || !baseConfig->fetch(FIRST_SETUP_MARKER).isEmpty())
        return;
    baseConfig->insert(sessionsetting::PATH, DEFAULT_SESSION_CONFIG);
    _createDefaultUser();
}

void UserFeature::_createDefaultUser()
{
    // The password and key are given in plain form; _addUser hashes the one and reduces the other
    // to its digest before the insert.
    const QVariantMap settings{{entitykey::EMAIL, defaultEmail},
                               {usersetting::PASSWORD, defaultUserPassword()},
                               {entitykey::API_KEY, _generateRandomHexString(DEFAULT_API_KEY_LENGTH)}};
    const User user = User::createUserBase(defaultUserName(), DEFAULT_USER_DISPLAY_NAME, {ADMINISTRATOR_ROLE_ID}, {},
                                           settings, 0, LOCAL_DIRECTORY_ID, UserDirectoryType::Local,
                                           EntityState::Normal);
    QString error;
    _addUser(user, error);
}

// Supplying the salt along with the hash makes _modUser store the pair unchanged; without the salt
// it would hash the hash. The password history gets no new entry, as the password itself is the
// same. A failed write is only logged.
void UserFeature::upgradeStoredPassword(const User& user, const QString& password)
{
    User upgraded = user;
    upgraded.name = User::splitUserName(user.name, QLatin1Char('/')).first;
    const QString salt = createSalt();
    upgraded.settings.insert(usersetting::SALT, salt);
    upgraded.settings.insert(usersetting::PASSWORD, _hashPassword(password, salt));
    QString error;
    if (!_modUser(upgraded, error))
        TESK_LOG(Log::WARNING, 0, entityDbLogCategory(),
                 QStringLiteral("Could not rewrite the stored password of user \"%1\": %2").arg(upgraded.name, error));
}

} // namespace tesk::rest
