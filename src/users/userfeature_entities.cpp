// UserFeature: creating, changing and deleting users.

#include "users/userfeature.h"

#include "common/foundation/log/logger.h"
#include "rest/baseconfig.h"
#include "rest/entityerror.h"
#include "rest/entitykeys.h"
#include "rest/passwordsettings.h"
#include "users/featuredb.h"
#include "users/logcategory.h"
#include "users/userdirectoryfeature.h"
#include "users/usersettingkeys.h"

namespace tesk::rest {

namespace {

// Key read from the settings of a single sign-on login in createOrModifySSOUser. A login without
// it counts as true there, which leaves the stored roles alone.
const QString ROLE_MODIFIABLE = QStringLiteral("role_modifiable");

void logError(Log::Level level, int id, const QString& message, const QString& error)
{
    TESK_LOG(level, id, entityDbLogCategory(), message, Log::createLogParameter(QStringLiteral("error"), error));
}

// Accounts in these directories are made and renewed by createOrModifySSOUser. checkNewUser
// refuses to create one from a request, while modifyUser still accepts changes to it.
bool isSso(UserDirectoryType type)
{
    return type == UserDirectoryType::OpenIdConnect || type == UserDirectoryType::Saml;
}

bool isRemote(UserDirectoryType type)
{
    return type == UserDirectoryType::Ldap || type == UserDirectoryType::ActiveDirectory;
}

// Without the directory store no directory is found.
bool findDirectory(UserDirectoryFeature* directories, quint64 id, UserDirectory& out)
{
    return directories && directories->getDirectoryById(out, id);
}

} // namespace

// Leaves error as it was when there is no configuration store or the policy text is empty, so
// callers must come here with error empty and read it afterwards. Text that is no JSON object
// reaches validatePasswordPolicy as an empty map.
void UserFeature::checkPasswordPolicy(User& user, QString& error)
{
    const QString policy = m_baseConfig ? m_baseConfig->fetch(passwordsetting::PATH) : QString();
    if (policy.isEmpty())
        return;
    validatePasswordPolicy(QJsonDocument::fromJson(policy.toUtf8()).object().toVariantMap(), user, error);
}

// Turns a request into a User ready for _addUser, or returns User() with the reason in error. The
// directory named in the request picks the validator and the factory. Each path assigns error
// before anything reads it, so text left over from the caller cannot decide the outcome, and
// createUser can go by error alone.
User UserFeature::checkNewUser(const QVariantMap& request, QString& error)
{
    // Tested apart from the lookup below because a missing key would convert to 0 and be reported
    // as an invalid directory instead of a missing field.
    if (!request.contains(entitykey::DIRECTORY_ID)) {
        error = entityerror::MISSING;
        logError(Log::INFO, 1864, QStringLiteral("Validating new user data failed"), error);
        return User();
    }
    UserDirectory directory;
    if (!findDirectory(directoryFeature(), request.value(entitykey::DIRECTORY_ID).toULongLong(), directory)) {
        error = entityerror::INVALID;
        logError(Log::INFO, 1865, QStringLiteral("Validating new user data failed. Invalid user directory ID"),
                 error);
        return User();
    }

    User user;
    if (directory.type == UserDirectoryType::Local) {
        error = LocalUserValidator().validateNew(request);
        if (error.isEmpty()) {
            user = User::createLocalUserFromJson(request);
            // The policy needs the built user, so it comes after the field checks. Remote accounts
            // skip it: their branch builds the user without a look at any password rule.
            checkPasswordPolicy(user, error);
        }
    } else if (isRemote(directory.type)) {
        error = userValidator.validateNew(request);
        if (error.isEmpty())
            user = User::createLdapUserFromJson(request);
    } else if (isSso(directory.type)) {
        // A single sign-on account comes into being at its first login, where a subject is at hand
        // to go with it. A request carries none.
        error = entityerror::FORBIDDEN;
    } else {
        error = entityerror::INVALID;
    }

    if (error.isEmpty()) {
        TESK_LOG(Log::DEBUG, 3830, entityDbLogCategory(), QStringLiteral("Validating user roles"));
        // Reached just with a user that was really built. With the default User of a failed
        // branch, the empty role list would replace the true reason in error.
        validateUserRoles(user, error);
        if (error.isEmpty())
            return user;
    }
    logError(Log::INFO, 1195, QStringLiteral("Validating new user data failed"), error);
    return User();
}

// Returns the new user's id, or 0 with error set when the request does not pass checkNewUser.
quint64 UserFeature::createUser(const QVariantMap& request, QString& error)
{
    const User user = checkNewUser(request, error);
    return error.isEmpty() ? _addUser(user, error) : 0;
}

// Loads the record, applies changes to that copy, checks the result and hands it to _modUser.
// Until that last call nothing is written, so a refusal at any step leaves the stored user as it
// was.
bool UserFeature::modifyUser(quint64 id, const QVariantMap& changes, QString& error)
{
    // Asks for the stored name, since this record is written back. The composed form puts the
    // directory in front, and for single sign-on it shows the display name instead of the name.
    User user = readUserById(id, false);
    if (user.id() == 0) {
        error = entityerror::NOTEXISTS;
        logError(Log::INFO, 1866, QStringLiteral("Validation of user modification data failed. User does not exist"),
                 error);
        return false;
    }
    UserDirectory directory;
    // The rules come from the directory the record already belongs to, not from one named in
    // changes, so a request cannot choose a laxer validator for itself.
    if (!findDirectory(directoryFeature(), user.directoryId, directory)) {
        error = entityerror::INVALID;
        TESK_LOG(Log::INFO, 1867, entityDbLogCategory(),
                 QStringLiteral("Validation of user modification data failed. Userdirectory does not exist"),
                 Log::createLogParameter(QStringLiteral("id"), user.directoryId));
        return false;
    }

    // The update functions edit user in place and return an error text, empty on success. The
    // Local and remote branches validate changes first, so that a rejected request does not touch
    // the copy.
    if (directory.type == UserDirectoryType::Local) {
        error = LocalUserValidator().validateModification(changes);
        if (error.isEmpty())
            error = User::updateLocalUserWithModificationFromJson(changes, user);
        // A password with a salt beside it is a hash, as validateUser compares it, and length or
        // character rules say nothing about a hash. The policy therefore applies while the salt is
        // absent.
        if (error.isEmpty() && user.settings.contains(usersetting::PASSWORD)
            && !user.settings.contains(usersetting::SALT))
            checkPasswordPolicy(user, error);
    } else if (isRemote(directory.type)) {
        error = userValidator.validateModification(changes);
        if (error.isEmpty())
            error = User::updateLdapUserWithModificationFromJson(changes, user);
    } else if (isSso(directory.type)) {
        error = User::updateSSOUserWithModificationFromJson(changes, user);
    } else {
        // A directory of no known type changes no field; the roles are
        // still checked before the record is written back.
        error.clear();
    }

    if (error.isEmpty()) {
        TESK_LOG(Log::DEBUG, 3831, entityDbLogCategory(), QStringLiteral("Validating user roles"));
        // Looks at the merged record, so roles that were stored earlier are checked too, even when
        // changes does not mention them. A role removed since then blocks the change until the
        // list is corrected.
        validateUserRoles(user, error);
    }
    if (!error.isEmpty()) {
        logError(Log::INFO, 1868, QStringLiteral("Validation of user modification data failed"), error);
        return false;
    }
    return _modUser(user, error);
}

// Deletes by moving the row from ROW_ACTIVE to ROW_DELETED. The directory must still be known,
// because its type decides whether the API key is dealt with first.
bool UserFeature::deleteUser(quint64 id)
{
    const User user = getUserById(id);
    UserDirectory directory;
    if (!findDirectory(directoryFeature(), user.directoryId, directory)) {
        TESK_LOG(Log::INFO, 4823, entityDbLogCategory(), QStringLiteral("Failed to remove user. Userdirectory does not exist"),
                 Log::createLogParameter(QStringLiteral("user_id"), id),
                 Log::createLogParameter(QStringLiteral("dir_id"), user.directoryId));
        return false;
    }
    if (directory.type == UserDirectoryType::Local) {
        QString keyError;
        // Goes through modifyUser, so the usual validation, roles included, applies here as well.
        // It comes before the state change: if it fails, the user stays active and the deletion
        // can be tried again.
        if (!modifyUser(id, {{entitykey::API_KEY, QString(QLatin1String(""))}}, keyError)) {
            logError(Log::WARNING, 4824, QStringLiteral("Failed to remove user apikey"), keyError);
            return false;
        }
    }
    QVariant result;
    QString error;
    // A user read back has an id that fits.
    if (!invoke(QStringLiteral("setup.changeUserState"), QVariantList{quint16(user.id()), ROW_ACTIVE, ROW_DELETED},
                result, error)) {
        TESK_LOG(Log::WARNING, 4204, entityDbLogCategory(), QStringLiteral("Failed to update user state"),
                 Log::createLogParameter(QStringLiteral("user_id"), id),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // The command can succeed without having changed the user. Just an answer of 1 counts as
    // deleted; an empty answer or another number gives false.
    const QVariant done = firstValue(result);
    return !done.isNull() && done.toInt() == 1;
}

// Returns 0 both when no user holds the subject and when the read fails. Callers tell the two
// apart by error, which therefore has to be empty beforehand.
quint64 UserFeature::ssoUserIdOfSubject(quint64 directoryId, const QString& subject, QString& error)
{
    QVariantList rows;
    // The size check must come before the cast: quint16(65537) is 1, so an unchecked id would ask
    // about another directory.
    if (!fitsCommandId(directoryId)
        || !readRows(QStringLiteral("setup.getUserIdBySsoSubject"), {quint16(directoryId), subject, ROW_DELETED}, rows,
                     error))
        return 0;
    return rows.isEmpty() ? 0 : rows.first().toList().value(0).toULongLong();
}

// False with an empty error means that the command ran but did not retire the account.
// createOrModifySSOUser takes that as an account held by another subject, and false with a text as
// a failed command.
bool UserFeature::retireUnboundSsoUser(quint64 userId, QString& error)
{
    QVariant result;
    return fitsCommandId(userId)
        && invoke(QStringLiteral("setup.retireUnboundSsoUser"), QVariantList{quint16(userId), ROW_DELETED}, result,
                  error)
        && firstValue(result).toInt() == 1;
}

// Runs at a single sign-on login and finds the account by subject first, by name second. An
// account bound to the subject is updated; one found by name alone is retired or the login
// refused; with no account left, a new one is added under the subject.
bool UserFeature::createOrModifySSOUser(const User& sso, const QString& subject, QString& error)
{
    UserDirectory directory;
    if (!findDirectory(directoryFeature(), sso.directoryId, directory)) {
        error = entityerror::INVALID;
        TESK_LOG(Log::INFO, 3935, entityDbLogCategory(),
                 QStringLiteral("Validation of user modification data failed. Userdirectory does not exist"),
                 Log::createLogParameter(QStringLiteral("id"), sso.directoryId));
        return false;
    }
    if (subject.isEmpty()) {
        error = entityerror::INVALID;
        logError(Log::WARNING, 3952, QStringLiteral("Single sign-on user without a subject"), error);
        return false;
    }
    // The account is the subject's; the name shown may change at every login.
    const quint64 bound = ssoUserIdOfSubject(directory.id(), subject, error);
    // Must stop here. A failed read also yields 0, which would look like an unbound subject and
    // send an existing user down the path that retires accounts by name.
    if (!error.isEmpty()) {
        logError(Log::WARNING, 3953, QStringLiteral("Could not read the single sign-on subject's user"), error);
        return false;
    }
    User known = bound != 0 ? readUserById(bound, false)
                            : getUserByName(User::getCombinedUserName(sso.name, directory.name));
    if (known.id() != 0) {
        // Found by the stored name, which the composed one may not show.
        known.name = sso.name;
        if (!isSso(directory.type)) {
            error = entityerror::FORBIDDEN;
            logError(Log::INFO, 3938, QStringLiteral("Validation of user modification data failed"), error);
            return false;
        }
    }
    // Found by the name alone: the account is not this user's, however alike
    // their claims. One that no subject holds goes, so that its roles and
    // what it owns stay with nobody; the login is then a new user's.
    if (known.id() != 0 && bound == 0) {
        // The return value and error together give three outcomes: retired, command failed, or
        // refused because the account has a subject of its own.
        if (!retireUnboundSsoUser(known.id(), error)) {
            if (!error.isEmpty()) {
                logError(Log::WARNING, 3956, QStringLiteral("Could not delete a single sign-on account without a subject"),
                         error);
                return false;
            }
            TESK_LOG(Log::WARNING, 3933, entityDbLogCategory(),
                     QStringLiteral("Single sign-on login refused: the account belongs to another subject"),
                     Log::createLogParameter(QStringLiteral("directory"), directory.name),
                     Log::createLogParameter(QStringLiteral("user_id"), known.id()));
            error = SSO_SUBJECT_MISMATCH;
            return false;
        }
        TESK_LOG(Log::WARNING, 3955, entityDbLogCategory(),
                 QStringLiteral("Single sign-on account without a subject deleted; its name now makes a new account"),
                 Log::createLogParameter(QStringLiteral("directory"), directory.name),
                 Log::createLogParameter(QStringLiteral("user_id"), known.id()));
        // Clearing the record makes the update branch below fall through to the creation of a new
        // user, so none of the old roles or settings are carried over.
        known = User();
    }
    if (known.id() != 0) {
        known.displayName = sso.displayName;
        // Replaces the stored settings as a whole; entries that the login does not bring are gone
        // afterwards.
        known.settings = sso.settings;
        // With role_modifiable false, the roles sent by the login overwrite the stored ones each
        // time. With true or no entry, stored roles such as "3,7" survive a login that brings "2".
        if (!sso.settings.value(ROLE_MODIFIABLE, true).toBool())
            known.roles = sso.roles;
        return _modUser(known, error);
    }
    // One of the two names is enough; a login that brings neither makes no account.
    if (sso.name.isEmpty() && sso.displayName.isEmpty()) {
        error = entityerror::INVALID;
        TESK_LOG(Log::INFO, 3936, entityDbLogCategory(), QStringLiteral("Invalid new user name"));
        return false;
    }
    // The subject goes in with the new record, so that ssoUserIdOfSubject can find the account at
    // the next login, whatever name is shown by then.
    if (_addUser(sso, error, subject) == 0) {
        logError(Log::INFO, 3937, QStringLiteral("Failed to add new user"), error);
        return false;
    }
    return true;
}

// The entity calls check the type and then hand over to the user methods, so requests made either
// way meet the same validation.
quint64 UserFeature::createEntity(EntityType type, const QVariantMap& fields, QString& error)
{
    checkEntityType(USER, type);
    return createUser(fields, error);
}

bool UserFeature::modifyEntity(EntityType type, quint64 id, const QVariantMap& fields, QString& error)
{
    checkEntityType(USER, type);
    return modifyUser(id, fields, error);
}

// The reason for a failure is not passed on through error; callers have the return value, and
// deleteUser writes to the log.
bool UserFeature::deleteEntity(EntityType type, quint64 id, QString& error)
{
    Q_UNUSED(error)
    checkEntityType(USER, type);
    return deleteUser(id);
}

} // namespace tesk::rest
