/*
 * Decides who a request or a login belongs to, by combining the user store, the directory store,
 * the session and download handlers and the LDAP manager. A login name is split into account and
 * directory, the directory's type then selects the check: local passwords go to the user store,
 * LDAP and Active Directory ones to the directory server. Remote users without a permanent record
 * take their roles from a stored group they belong to and are cached on login. Call init before
 * anything else, since it sets the handler and store pointers that the other methods use without
 * checking. Session and download calls are mostly passed straight on.
 */
#include "users/usermanager.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/hashutils.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "common/foundation/util/textutils.h"
#include "users/logcategory.h"
#include "rest/sessionsettings.h"
#include "rest/sessionvalidator.h"
#include "rest/userdirectorykeys.h"
#include "rest/userdirectoryvalidator.h"
#include "rest/uservalidator.h"
#include "users/basesessionhandler.h"
#include "users/downloadhandler.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "users/usersettingkeys.h"

namespace tesk::rest {

namespace {

const QString DIRECTORY_KEY = QStringLiteral("directory");

// Login refusals pass the store's log category explicitly; the default category serves the
// remaining messages.
void logWithParameter(Log::Level level, int id, const QString& message, const QString& name, const QString& value,
                      const QString& category = logCategory())
{
    TESK_LOG(level, id, category, message, Log::createLogParameter(name, value));
}

// The name as the client typed it reaches the log only cut and escaped.
bool refuseLogin(const QString& loginName)
{
    logWithParameter(Log::WARNING, 1859, QStringLiteral("Validate user request failed"), QStringLiteral("user"),
                     clientTextForLog(loginName, LOGGED_NAME_LENGTH), storeLogCategory());
    return false;
}

// A membership value: the first of a list, a text itself, else empty.
QString firstText(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
        // value(0) yields an empty text for an empty list, where indexing would fail.
        return value.toStringList().value(0);
    case QMetaType::QString:
        return value.toString();
    default:
        return {};
    }
}

} // namespace

UserManager::UserManager(const QString& dataDirectory)
    : downloadHandler(std::make_unique<DownloadHandler>())
    , ldapManager(dataDirectory)
{
}

// The session handler is destroyed before the download handler, while the LDAP manager still
// exists.
UserManager::~UserManager()
{
    // The LDAP manager, a member, goes last.
    sessionHandler.reset();
    downloadHandler.reset();
}

// Takes ownership of handler, even if an exception follows, because it is stored before the
// checks. The feature pointers are borrowed from configDb, which must not be null and must outlive
// their use here. Either feature missing ends the start with an exception, so later methods can
// rely on both.
void UserManager::init(ConfigDb* configDb, BaseSessionHandler* handler)
{
    sessionHandler.reset(handler);
    userFeature = qobject_cast<UserFeature*>(configDb->selectConfigFeature(USER));
    directoryFeature = qobject_cast<UserDirectoryFeature*>(configDb->selectConfigFeature(DIRECTORY));
    if (!userFeature)
        throw Exception(QStringLiteral("Cannot start the user manager: the configuration store has no user feature"), 0);
    if (!directoryFeature)
        throw Exception(
            QStringLiteral("Cannot start the user manager: the configuration store has no user directory feature"), 0);
    configDb->addValidator(sessionsetting::PATH, new SessionValidator);
    // The store receives a plain pointer while ownership stays with this object, so the handler
    // must not be replaced or destroyed while the store may still notify it.
    configDb->addListener(sessionHandler.get());
}

// The text may be an API key or a session id. The key lookup runs first and needs no session; only
// if no user owns the key is the text tried as a session id, with an empty token.
User UserManager::getUserForSession(const QString& keyOrSessionId, const QString& source)
{
    const User owner = userFeature->getUserByApikey(keyOrSessionId);
    if (owner.id() != 0)
        return owner;
    return sessionHandler->getUserForSession(keyOrSessionId, source, QString());
}

User UserManager::getUserForSessionAndToken(const QString& sessionId, const QString& source, const QString& token)
{
    // An empty token would look to the handler just like the call without a token in
    // getUserForSession, so it is turned away here.
    if (token.isEmpty())
        return {};
    return sessionHandler->getUserForSession(sessionId, source, token);
}

// An id of 0 from the handler means the download id yields no user, and an empty User is returned
// without asking the store.
User UserManager::getUserForDownload(const QString& downloadId, const QString& source)
{
    const quint64 userId = downloadHandler->getUserIdForDownload(downloadId, source);
    return userId == 0 ? User() : userFeature->getUserById(userId);
}

bool UserManager::addDownloadId(quint64 userId, const QString& downloadId, const QString& source)
{
    return downloadHandler->addDownloadId(userId, downloadId, source);
}

void UserManager::addSession(const QString& userName, const QString& sessionId, const QString& source,
                             QString& token, QString& error)
{
    sessionHandler->addSession(userName, sessionId, source, token, error);
}

bool UserManager::removeSession(const QString& sessionId, QString& error)
{
    return sessionHandler->removeSession(sessionId, error);
}

void UserManager::removeAllSessions(const QSet<QString>& keep)
{
    sessionHandler->removeAllSessions(keep);
}

// The session handler works with a User rather than an id, so the record is fetched from the store
// first.
bool UserManager::removeSessionsByUser(quint64 userId, QString& error)
{
    return sessionHandler->removeSessionsByUser(userFeature->getUserById(userId), error);
}

bool UserManager::removeOtherSessionsOfUser(quint64 userId, const QString& keptSessionId, QString& error)
{
    return sessionHandler->removeOtherSessionsOfUser(userFeature->getUserById(userId), keptSessionId, error);
}

// The manager keeps ownership; the pointer is valid only as long as this object lives and must not
// be deleted by the caller.
BaseSessionHandler* UserManager::getSessionHandler() const
{
    return sessionHandler.get();
}

quint64 UserManager::countUserInRole(quint64 roleId, bool* ok)
{
    return userFeature->countUserInRole(roleId, ok);
}

void UserManager::getUserListForRoleId(quint64 roleId, QList<User>& list)
{
    userFeature->getUserListForRoleId(roleId, list);
}

// The account is first in the pair and the directory second. The slash takes precedence: the
// backslash is tried only when splitting at the slash gives no directory part. An empty second
// part in the result means the client named no directory.
QPair<QString, QString> UserManager::getUserNamePair(const QString& loginName)
{
    const QPair<QString, QString> bySlash = User::splitUserName(loginName, QLatin1Char('/'));
    if (!bySlash.second.isEmpty())
        return bySlash;
    return User::splitUserName(loginName, QLatin1Char('\\'));
}

// Without a directory name, the first entry of the configured order is used and later entries are
// not tried. Returns false for an unknown name or an empty order. A disabled directory is still
// returned, so callers must check enabled themselves.
bool UserManager::loginDirectory(const QString& directoryPart, UserDirectory& directory)
{
    if (!directoryPart.isEmpty())
        return directoryFeature->getDirectoryByName(directoryPart, directory);
    const QList<quint64> order = directoryFeature->getUserDirectoryOrder();
    return !order.isEmpty() && directoryFeature->getDirectoryById(directory, order.first());
}

// Looks a user up by login name without checking any password. An empty name and an unknown or
// disabled directory give an empty User, whose id is 0.
User UserManager::validateUsername(const QString& loginName)
{
    if (loginName.isEmpty())
        return {};
    const auto [account, directoryPart] = getUserNamePair(loginName);
    UserDirectory directory;
    if (!loginDirectory(directoryPart, directory) || !directory.enabled)
        return {};
    return userFeature->getUserByName(User::getCombinedUserName(account, directory.name));
}

// On success loginName is rewritten to the combined account and directory name, so that later
// steps use one spelling whatever the client typed. An empty name or password is refused at once,
// without a log entry or a counted failure.
bool UserManager::validateUser(QString& loginName, const QString& password, const QString& source,
                               qint64* passwordExpiry)
{
    if (loginName.isEmpty() || password.isEmpty())
        return false;
    const auto [account, directoryPart] = getUserNamePair(loginName);
    UserDirectory directory;
    // No stored password can be compared on this path, so spendPasswordHash is called with the
    // given one before refusing. The unsupported directory types and the unknown local user below
    // do the same.
    if (!loginDirectory(directoryPart, directory) || !directory.enabled) {
        userFeature->spendPasswordHash(password);
        return refuseLogin(loginName);
    }
    const QString fullName = User::getCombinedUserName(account, directory.name);
    const User stored = userFeature->getUserByName(fullName);

    // Only the local type continues below the switch. Single sign-on directories have no password
    // login here, and the two server-based types are handed over completely, including their own
    // counting of failures.
    switch (directory.type) {
    case UserDirectoryType::OpenIdConnect:
    case UserDirectoryType::Saml:
        userFeature->spendPasswordHash(password);
        logWithParameter(Log::WARNING, 3934, QStringLiteral("Directory not supported"), directorykey::TYPE,
                         UserDirectory::userDirectoryTypeToString(directory.type), storeLogCategory());
        return false;
    case UserDirectoryType::Local:
        break;
    case UserDirectoryType::Ldap:
    case UserDirectoryType::ActiveDirectory:
        return validateDirectoryUser(loginName, account, password, source, stored, directory);
    default:
        userFeature->spendPasswordHash(password);
        return refuseLogin(loginName);
    }

    if (stored.id() == 0) {
        // A name the store does not hold is counted too, as a stranger's
        // guesses would be.
        userFeature->spendPasswordHash(password);
        userFeature->bookFailedLogin(UserFeature::lockoutName(account, directory), source, directory);
        return refuseLogin(loginName);
    }
    // Failed guesses against a known local user are not booked here, unlike those for unknown
    // names above; source is passed along with the password.
    if (!userFeature->validateUser(stored, directory, password, source, passwordExpiry))
        return refuseLogin(loginName);
    loginName = fullName;
    // From here on the password is already accepted. The extra write is needed only if a reset
    // token is stored.
    if (!stored.settings.contains(usersetting::RESET_TOKEN))
        return true;
    // A login with the password ends a pending reset.
    QString error;
    // Setting the expiry to 0 is what ends the reset. If that write fails, the login is refused
    // although the password was right, so a session does not start while the token is still
    // pending.
    if (userFeature->modify(USER, stored.id(), {{usersetting::RESET_TOKEN_EXPIRY, qint64(0)}}, error, fullName))
        return true;
    logWithParameter(Log::ERROR, 3503, QStringLiteral("Failed to remove reset password token from database"),
                     QStringLiteral("user"), fullName);
    return false;
}

// Wraps both directory login paths with the lock check before and the failure count after. A
// locked name is refused before the directory server is asked.
bool UserManager::validateDirectoryUser(QString& loginName, const QString& account, const QString& password,
                                        const QString& source, const User& stored, const UserDirectory& directory)
{
    // Directory servers find one entry under every spelling their string
    // preparation folds together, so all of them share its count.
    const QString counted = UserFeature::lockoutName(account, directory);
    if (userFeature->isLoginLocked(counted, source, directory))
        return refuseLogin(loginName);
    // A permanent record is checked by password alone and keeps its stored roles. A cached record
    // takes the same path as an unknown user, so group membership and roles are worked out afresh
    // at each login.
    const bool admitted = stored.id() != 0 && stored.state() != EntityState::Cached
        ? validateKnownDirectoryUser(loginName, account, password, stored, directory)
        : validateNewDirectoryUser(loginName, account, password, directory);
    // Attempts on a stored group account fail in the branch above, but are not counted, as a group
    // is no login account.
    if (!admitted && !stored.settings.value(entitykey::GROUP).toBool())
        userFeature->bookFailedLogin(counted, source, directory);
    return admitted;
}

// Tries the stored record first, which spares a directory search in the usual case. Only if that
// fails is the account searched by name and the password tried against the entry found.
bool UserManager::validateKnownDirectoryUser(QString& loginName, const QString& account, const QString& password,
                                             const User& stored, const UserDirectory& directory)
{
    // Groups are stored as users with this flag set, and nobody may log in as one.
    if (stored.settings.value(entitykey::GROUP).toBool())
        return false;
    const QString fullName = User::getCombinedUserName(account, directory.name);
    if (validateLdapUser(stored, password, directory)) {
        loginName = fullName;
        return true;
    }
    // The account may have moved on the server since it was stored.
    User found;
    QString error;
    // A search that returns true but leaves an error text is treated as failed too.
    if (!ldapManager.findUser(directory, account, false, found, error) || !error.isEmpty())
        return false;
    // The password must fit the found entry before its DN is stored; otherwise a failed login
    // could change the record.
    if (!validateLdapUser(found, password, directory))
        return refuseLogin(loginName);
    // Only the DN is handed to modify, so the next login can succeed on the first try with the
    // stored record.
    const QVariantMap moved{{entitykey::DN, found.settings.value(entitykey::DN)}};
    if (!userFeature->modify(USER, stored.id(), moved, error, loginName)) {
        logWithParameter(Log::ERROR, 4545, QStringLiteral("Failed to update User's DN"), QStringLiteral("user"),
                         clientTextForLog(loginName, LOGGED_NAME_LENGTH));
        return false;
    }
    loginName = fullName;
    return true;
}

// Used for users the store does not know and for those it holds only as cached copies. On success
// the user is written to, or refreshed in, the cache under the roles of the matching group.
bool UserManager::validateNewDirectoryUser(QString& loginName, const QString& account, const QString& password,
                                           const UserDirectory& directory)
{
    User found;
    QString error;
    // The order of the three conditions matters: the membership check needs the attributes
    // findUser put into found, and the password is tried last, only for a user who belongs to a
    // stored group.
    User group;
    if (!ldapManager.findUser(directory, account, false, found, error)
        || !isUserMemberOfAnyGroupInDirectory(found, directory, group) || !validateLdapUser(found, password, directory))
        return refuseLogin(loginName);
    loginName = found.name;
    // Interface settings, roles and rights come from the group, not from the directory entry. They
    // must be set before cacheUser, which compares the roles with the stored ones to decide
    // whether to write.
    found.uiSettings = group.uiSettings;
    found.roles = group.roles;
    found.rights = group.rights;
    // Without a stored row there is no id to attach a session to, so a failed write also fails the
    // login, even with a correct password.
    if (userFeature->cacheUser(found) == 0) {
        logWithParameter(Log::DEBUG, 2089, QStringLiteral("Failed to cache remote user"), QStringLiteral("user"),
                         loginName);
        return false;
    }
    return true;
}

bool UserManager::validateLdapUser(const User& user, const QString& password, const UserDirectory& directory,
                                   const QString& unused)
{
    Q_UNUSED(unused)
    return ldapManager.validateUserPassword(directory, user, password);
}

// Checks the data and then tries the connection without storing anything. On success request is
// replaced by the directory's own JSON form; on failure it is not replaced, errorCode holds the
// reason, and details may explain a failed connection.
bool UserManager::testRemoteUserDirectory(QVariantMap& request, QString& errorCode, QVariantMap& details)
{
    const QString failed = QStringLiteral("Validation of test remote directory data has failed");
    if (!request.contains(directorykey::TYPE)) {
        errorCode = entityerror::MISSING;
        logWithParameter(Log::DEBUG, 1880, failed, QStringLiteral("error"), errorCode);
        return false;
    }
    // Each server type has its own validator, whose empty result means valid. Types without a
    // remote connection to test end up as invalid.
    switch (UserDirectory::stringToUserDirectoryType(request.value(directorykey::TYPE).toString())) {
    case UserDirectoryType::Ldap:
        errorCode = LdapUserDirectoryValidator().validateNew(request);
        break;
    case UserDirectoryType::ActiveDirectory:
        errorCode = AdUserDirectoryValidator().validateNew(request);
        break;
    default:
        errorCode = entityerror::INVALID;
    }
    if (!errorCode.isEmpty()) {
        logWithParameter(Log::DEBUG, 1881, failed, QStringLiteral("error"), errorCode);
        return false;
    }
    // The directory is built only after validation, so the conversion works on data the validator
    // has accepted.
    const UserDirectory directory = UserDirectory::ldapDirectoryFromJson(request);
    if (ldapManager.testConnection(directory, details)) {
        request = directory.toJson();
        return true;
    }
    TESK_LOG(Log::DEBUG, 2874, logCategory(), QStringLiteral("Testing of remote directory server connection(s) has failed"));
    errorCode = QStringLiteral("CONNECTION_ERROR_WITH_DETAIL");
    details.insert(QStringLiteral("err"), QStringLiteral("Connection towards remote user directory has failed"));
    return false;
}

// The checks run from cheap to costly: request data, stored directory, remote type, and only then
// the search on the server. account is filled in on success only, while a failed search leaves in
// error what the LDAP manager reported.
bool UserManager::findRemoteUser(const QVariantMap& request, QVariantMap& account, QString& error)
{
    const QString failed = QStringLiteral("Validation of find remote user data has failed");
    error = FindRemoteUserDataValidator().validateNew(request);
    if (!error.isEmpty()) {
        logWithParameter(Log::DEBUG, 1991, failed, QStringLiteral("error"), error);
        return false;
    }
    UserDirectory directory;
    if (!directoryFeature->getDirectoryById(directory, request.value(entitykey::DIRECTORY_ID).toULongLong())) {
        error = entityerror::INVALID;
        logWithParameter(Log::DEBUG, 1993, failed, QStringLiteral("error"), QStringLiteral("User directory not found"));
        return false;
    }
    // The id may name a directory that cannot be searched remotely, so this must pass before
    // findUser is called.
    if (!ldapManager.ensureRemoteDirectory(directory)) {
        error = entityerror::INVALID;
        return false;
    }
    User found;
    if (!ldapManager.findUser(directory, request.value(entitykey::NAME).toString(),
                              request.value(entitykey::GROUP).toBool(), found, error))
        return false;
    account = found.toJson();
    return true;
}

// Groups share the user table and differ by a flag in their settings; a record without the flag
// counts as an ordinary user and is dropped.
QList<User> UserManager::getGroupsOfDirectory(quint64 directoryId)
{
    QList<User> groups = userFeature->getUsersByDirectoryId(directoryId);
    groups.removeIf([](const User& user) { return !user.settings.value(entitykey::GROUP).toBool(); });
    return groups;
}

// Replaces the stored group with its entry from the directory server, which carries the membership
// attributes. resolved remembers successful lookups during one membership check: with five
// resolvable groups, the second loop of the caller needs no further search. Failures are not
// remembered and are searched again. On false, group is unchanged.
bool UserManager::resolveRemoteGroupAccount(const UserDirectory& directory, User& group, QList<User>& resolved)
{
    // Read before group is overwritten, as it serves both the lookup in resolved and the
    // comparison with the server's answer.
    const QString storedDn = group.settings.value(entitykey::DN).toString();
    for (const User& known : std::as_const(resolved)) {
        if (known.name == group.name && known.settings.value(entitykey::DN).toString() == storedDn) {
            group = known;
            return true;
        }
    }
    User found;
    QString error;
    // The server is asked for the bare name, with the flag that restricts the search to groups.
    // The full names must then match exactly, or the answer belongs to some other entry.
    if (!ldapManager.findUser(directory, User::splitUserName(group.name, QLatin1Char('/')).first, true, found, error)
        || found.name != group.name)
        return false;
    const QString foundDn = found.settings.value(entitykey::DN).toString();
    // A group that was moved, or replaced by another of the same name, must not pass on the stored
    // roles. The comparison is exact, so a DN that differs only in case is refused as well.
    if (foundDn != storedDn) {
        TESK_LOG(Log::ERROR, 2895, logCategory(),
                 QStringLiteral("The DN of group has changed in remote directory service. Group is considered invalid"),
                 Log::createLogParameter(QStringLiteral("group"), group.name),
                 Log::createLogParameter(QStringLiteral("DN in local DB"), storedDn),
                 Log::createLogParameter(QStringLiteral("DN in remote directory service"), foundDn));
        return false;
    }
    group = found;
    resolved.append(found);
    return true;
}

// The first match wins, and roles of several groups are not merged. group receives the stored
// record rather than the server's copy, because the roles, rights and interface settings that the
// caller takes over are kept locally.
bool UserManager::isUserMemberOfAnyGroupInDirectory(const User& user, const UserDirectory& directory, User& group)
{
    const QList<User> groups = getGroupsOfDirectory(directory.id());
    const LdapFullSchema schema = directory.getSchema();
    QList<User> resolved;

    // The user's side: its member-of values name the groups, in any case.
    for (const QString& attribute : schema.user.memberOfAttributes) {
        if (!user.settings.contains(attribute))
            continue;
        const QStringList values = user.settings.value(attribute).toStringList();
        // Names the attribute on the group whose value should appear in the user's list. If the
        // user lists "CN=Ops,DC=x" and the group's attribute holds "cn=ops,dc=x", they match,
        // since this side ignores case.
        const QString relation = getMemberShipRelationAttribute(attribute);
        for (const User& stored : groups) {
            // Resolving overwrites its argument, so it works on a copy and stored stays intact for
            // the result.
            User copy = stored;
            // An unresolved group ends the look at this attribute.
            if (!resolveRemoteGroupAccount(directory, copy, resolved))
                break;
            if (copy.settings.contains(relation)
                && values.contains(firstText(copy.settings.value(relation)), Qt::CaseInsensitive)) {
                group = stored;
                return true;
            }
        }
    }
    // The groups' side: their member values name the user, in exact case.
    for (const User& stored : groups) {
        User copy = stored;
        // Here an unresolved group is merely skipped and the following ones are still examined,
        // unlike in the loop above.
        if (!resolveRemoteGroupAccount(directory, copy, resolved))
            continue;
        for (const QString& attribute : schema.group.memberAttributes) {
            if (!copy.settings.contains(attribute))
                continue;
            const QStringList members = copy.settings.value(attribute).toStringList();
            // The relation is reversed: the attribute is looked up on the user, and its first
            // value must be among the group's members. The pair that matched above by ignoring
            // case would not match here.
            if (members.contains(firstText(user.settings.value(getMemberShipRelationAttribute(attribute))))) {
                group = stored;
                return true;
            }
        }
    }
    return false;
}

// Logs a user in by reset token instead of password. The account must exist, its directory must be
// found and enabled, and it must be local, since remote passwords are not kept here. fullName is
// written only when everything has passed.
bool UserManager::validateUserByLoginToken(quint64 userId, const QString& token, QString& fullName)
{
    const QString failed = QStringLiteral("Validation of finding user data has failed");
    const User user = userFeature->getUserById(userId);
    if (user.id() == 0) {
        logWithParameter(Log::DEBUG, 3504, failed, QStringLiteral("error"), QStringLiteral("User not found"));
        return false;
    }
    UserDirectory directory;
    if (!directoryFeature->getDirectoryById(directory, user.directoryId)) {
        logWithParameter(Log::DEBUG, 3505, failed, QStringLiteral("error"),
                             QStringLiteral("User directory not found"));
        return false;
    }
    // The stored name is split again and joined with the directory's present name, so the result
    // has the same form as after a password login.
    const QString name = User::getCombinedUserName(getUserNamePair(user.name).first, directory.name);
    if (!directory.enabled) {
        TESK_LOG(Log::WARNING, 3506, logCategory(), QStringLiteral("Cannot validate user"),
                 Log::createLogParameter(QStringLiteral("user"), name),
                 Log::createLogParameter(QStringLiteral("dir_id"), QString::number(directory.id())));
        return false;
    }
    if (user.directoryType != UserDirectoryType::Local) {
        logWithParameter(Log::WARNING, 3507, QStringLiteral("Non-local users are not allowed to login by token"),
                             QStringLiteral("user"), name);
        return false;
    }
    // The user store keeps only the digest of a reset token.
    if (!userFeature->validateUserByLoginToken(user, hashString(token, QCryptographicHash::Md5))) {
        logWithParameter(Log::WARNING, 3508, QStringLiteral("Validate user request failed"),
                             QStringLiteral("user name"), name);
        return false;
    }
    fullName = name;
    return true;
}

// Accepts an API key or a session id, as getUserForSession does, and returns an empty map if
// neither finds a user.
QVariantMap UserManager::getCurrentUserDataForRestApi(const QString& keyOrSessionId, const QString& source)
{
    const User user = getUserForSession(keyOrSessionId, source);
    if (user.id() == 0)
        return {};
    QVariantMap reply = user.toJson();
    // The bare directory id gives way to a nested object with id, name and type. If the directory
    // cannot be loaded, the reply contains neither.
    reply.remove(entitykey::DIRECTORY_ID);
    reply.insert(entitykey::NAME, user.name);
    UserDirectory directory;
    if (directoryFeature->getDirectoryById(directory, user.directoryId)) {
        reply.insert(DIRECTORY_KEY, QVariantMap{{entitykey::ID, directory.id()},
                                                {entitykey::NAME, directory.name},
                                                {directorykey::TYPE, UserDirectory::userDirectoryTypeToString(directory.type)}});
    }
    // The token belongs to a session, so the entry is left out when the handler has none for the
    // given text.
    const QString token = sessionHandler->getTokenForSession(keyOrSessionId);
    if (!token.isEmpty())
        reply.insert(CSRF_TOKEN_KEY, token);
    return reply;
}

} // namespace tesk::rest
