// UserFeature: user records, name resolution, rights and the reads.

#include "users/userfeature.h"

#include "common/extension/outage.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "schemaconfig/schemaconfig.h"
#include "users/featuredb.h"
#include "users/logcategory.h"
#include "users/rolefeature.h"
#include "users/userdirectoryfeature.h"

namespace tesk::rest {

namespace {

// In directory/account form: getUserIdByName splits it into the account "management" and the
// directory "SYSTEM".
const QString MANAGEMENT_ACCOUNT = QStringLiteral("SYSTEM/management");
const QString POLICY_PAGE = QStringLiteral("policy");
const QString WRITE = QStringLiteral("write");

// Text that is empty, broken or no JSON object gives an empty map, so one bad column does not keep
// a user from being read.
QVariantMap jsonObject(const QVariant& text)
{
    return QJsonDocument::fromJson(text.toString().toUtf8()).object().toVariantMap();
}

void logReadFailure(Log::Level level, int id, const QString& message, const QString& error)
{
    TESK_LOG(Extension::besideDatabaseOutage(level), id, entityDbLogCategory(), message, Log::createLogParameter(QStringLiteral("error"), error));
}

// The user part and the upper-cased directory part of a combined name.
QPair<QString, QString> nameParts(const QString& name)
{
    return User::splitUserName(name, QLatin1Char('/'));
}

// Of the records of one user part, the one of the (upper-case) directory
// part; without one, the only record. Null when none fits.
const User* pickByDirectory(const QList<User>& users, const QString& directory)
{
    // Without a directory the name must be unambiguous: two directories with a "guest" each give
    // null and not the first match.
    if (directory.isEmpty())
        return users.size() == 1 ? &users.first() : nullptr;
    // The directory is taken from each record's own name, so the records must carry composed
    // names. The loop variable has to stay a reference, because the pointer returned must lead
    // into the caller's list and not to a copy; it is valid as long as that list.
    for (const User& user : users) {
        if (nameParts(user.name).second == directory)
            return &user;
    }
    return nullptr;
}

} // namespace

// Null without a service registry, a ConfigDb or a directory feature of the right class. Looked up
// anew at each call, and callers have to expect null.
UserDirectoryFeature* UserFeature::directoryFeature() const
{
    const ConfigDb* configDb = serviceRegistry ? serviceRegistry->get<ConfigDb>() : nullptr;
    return configDb ? qobject_cast<UserDirectoryFeature*>(configDb->selectConfigFeature(DIRECTORY)) : nullptr;
}

// Returns false with rows untouched when the command fails. True with no rows means that nothing
// was found, so callers can keep the two cases apart. The arguments are used up by the call.
bool UserFeature::readRows(const QString& command, QVariantList&& arguments, QVariantList& rows, QString& error)
{
    QVariant result;
    if (!invoke(command, std::move(arguments), result, error))
        return false;
    rows = result.toList();
    return true;
}

// Fills what needs no JSON and no rights. Settings and rights stay empty, which keeps it cheap and
// lets getRightsForUser reach it by way of getUserIdByName without going round in a circle.
// Columns a short row lacks read as 0 or empty text.
User UserFeature::_fetchUserBase(const QVariantList& row, bool composedName)
{
    User user;
    user.setId(row.value(0).toULongLong());
    user.name = row.value(1).toString();
    user.displayName = row.value(2).toString();
    user.setState(EntityState(row.value(4).toUInt()));
    user.directoryId = row.value(6).toULongLong();
    // An empty column gives a list with one empty entry, not an empty list. validateUserRoles then
    // reports it as the unknown role 0 and not as missing roles.
    user.roles = row.value(8).toString().split(QLatin1Char(','));
    if (UserDirectoryFeature* directories = directoryFeature()) {
        UserDirectory directory;
        directories->getDirectoryById(directory, user.directoryId);
        user.directoryType = directory.type;
        // A single sign-on user is shown by display name: directory "Corp", name "a1" and display
        // name "Ops" give "Corp/Ops", where a local user would be "Corp/a1". Code that writes the
        // record back needs composedName false or must restore the name.
        const bool sso = directory.type == UserDirectoryType::OpenIdConnect || directory.type == UserDirectoryType::Saml;
        if (composedName)
            user.name = QStringLiteral("%1/%2").arg(directory.name, sso ? user.displayName : user.name);
    }
    return user;
}

User UserFeature::_fetchUser(const QVariantList& row, bool composedName)
{
    User user = _fetchUserBase(row, composedName);
    user.uiSettings = jsonObject(row.value(3));
    // Column 5 holds only the digest of the API key, which is never shown.
    user.settings = jsonObject(row.value(7));
    // Comes last because the rights are worked out from the id and the roles set by
    // _fetchUserBase.
    user.rights = getRightsForUser(user);
    return user;
}

// Joins the rights of the user's roles, then takes the write right on the policy page's fields
// from users other than the management account. Without a role feature the result is empty, so no
// right is granted.
Rights UserFeature::getRightsForUser(const User& user)
{
    const ConfigDb* configDb = serviceRegistry ? serviceRegistry->get<ConfigDb>() : nullptr;
    auto* roles = configDb ? qobject_cast<RoleFeature*>(configDb->selectConfigFeature(ROLE)) : nullptr;
    if (!roles)
        return {};

    Rights rights;
    for (const QString& text : user.roles) {
        const Rights granted = roles->getRightsOfRoleById(quint64(text.toInt()));
        for (auto it = granted.cbegin(); it != granted.cend(); ++it) {
            // Roles add up and do not replace each other: "read" from one and "read", "write" from
            // another give "read", "write" for that key.
            QStringList& words = rights[it.key()];
            words.append(it.value());
            words.removeDuplicates();
        }
    }

    // This must stay the id lookup. getUserByName would build full records, which call this method
    // again without end. It also means a name query for each user whose rights are built, which
    // counts when long lists are read.
    const quint64 management = getUserIdByName(MANAGEMENT_ACCOUNT);
    if (management == 0 || management == user.id())
        return rights;
    // The registry needs no test here, since the role feature above was found through it.
    const auto* schema = serviceRegistry->get<schemaconfig::SchemaConfig>();
    if (!schema)
        return rights;
    for (const QVariant& page : schema->getSchema(false).value(QStringLiteral("schema")).toList()) {
        const QVariantMap pageMap = page.toMap();
        if (pageMap.value(QStringLiteral("id")).toString() != POLICY_PAGE)
            continue;
        for (const QVariant& field : pageMap.value(QStringLiteral("fields")).toList()) {
            // Field ids of the schema are the keys of rights. A key the user lacks is skipped and
            // not created, and a field with "read" and "write" keeps "read".
            const auto it = rights.find(field.toMap().value(QStringLiteral("id")).toString());
            if (it != rights.end())
                it->removeAll(WRITE);
        }
        // The first page with the wanted id is the one that counts; the rest of the schema is not
        // looked at.
        break;
    }
    return rights;
}

User UserFeature::getUserById(quint64 id)
{
    return readUserById(id, true);
}

// Gives a User with id 0 when the id does not fit, the command fails or no row is found. Callers
// test for id 0 and cannot tell the cases apart; a failed command is at least logged.
User UserFeature::readUserById(quint64 id, bool composedName)
{
    QVariantList rows;
    QString error;
    // Must stand before the cast below, which would turn 65537 into 1 and return another user's
    // record.
    if (!fitsCommandId(id))
        return {};
    if (!readRows(QStringLiteral("setup.getUserById"), {quint16(id), ROW_DELETED}, rows, error)) {
        logReadFailure(Log::WARNING, 382, QStringLiteral("Query user by id request failed"), error);
        return {};
    }
    return rows.isEmpty() ? User() : _fetchUser(rows.first().toList(), composedName);
}

// Same lookup as getUserByName, but on base records, so no rights are built. getRightsForUser
// depends on that. Returns 0 when the read fails, nothing fits or a name without a directory is
// ambiguous.
quint64 UserFeature::getUserIdByName(const QString& name)
{
    const auto [account, directory] = nameParts(name);
    QVariantList rows;
    QString error;
    if (!readRows(QStringLiteral("setup.getUsersByName"), {account, ROW_DELETED}, rows, error)) {
        logReadFailure(Log::WARNING, 379, QStringLiteral("Query user by name request failed"), error);
        return 0;
    }
    QList<User> users;
    for (const QVariant& row : rows)
        users.append(_fetchUserBase(row.toList()));
    const User* user = pickByDirectory(users, directory);
    return user ? user->id() : 0;
}

// The command is asked for the account part alone and may return users of several directories;
// pickByDirectory then settles which one is meant.
User UserFeature::getUserByName(const QString& name)
{
    const auto [account, directory] = nameParts(name);
    QVariantList rows;
    QString error;
    if (!readRows(QStringLiteral("setup.getUsersByName"), {account, ROW_DELETED}, rows, error)) {
        logReadFailure(Log::WARNING, 2091, QStringLiteral("Query user by name request failed"), error);
        return {};
    }
    QList<User> users;
    for (const QVariant& row : rows)
        users.append(_fetchUser(row.toList()));
    const User* user = pickByDirectory(users, directory);
    // Returns a copy, because the pointer leads into the local list.
    return user ? *user : User();
}

// Takes the bare account name and does not split it, unlike getUserByName, so a directory in front
// would be searched for as part of the name. Returns the matches of all directories; the list is
// empty on a failed read as well.
QList<User> UserFeature::getUsersByName(const QString& name)
{
    QVariantList rows;
    QString error;
    QList<User> users;
    if (readRows(QStringLiteral("setup.getUsersByName"), {name, ROW_DELETED}, rows, error)) {
        for (const QVariant& row : rows)
            users.append(_fetchUser(row.toList()));
    } else {
        TESK_LOG(Log::WARNING, 1862, entityDbLogCategory(), QStringLiteral("Can not query user by name"),
                 Log::createLogParameter(QStringLiteral("name"), name),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    if (users.isEmpty())
        TESK_LOG(Log::DEBUG, 1863, entityDbLogCategory(), QStringLiteral("User name not found"),
                 Log::createLogParameter(QStringLiteral("name"), name));
    return users;
}

// The table holds a digest, so the key is digested before it is looked up. An empty key ends the
// call at once and is not looked up at all.
User UserFeature::getUserByApikey(const QString& key)
{
    if (key.isEmpty())
        return {};
    QVariantList rows;
    QString error;
    if (!readRows(QStringLiteral("setup.getUserByApiKey"), {apiKeyDigest(key), ROW_DELETED}, rows, error)) {
        logReadFailure(Log::WARNING, 1196, QStringLiteral("Query user by apikey request failed"), error);
        return {};
    }
    return rows.isEmpty() ? User() : _fetchUser(rows.first().toList());
}

// An id that does not fit and a failed read both give an empty list, the same as a directory
// without users; the failed read is logged.
QList<User> UserFeature::getUsersByDirectoryId(quint64 directoryId)
{
    QVariantList rows;
    QString error;
    QList<User> users;
    if (!fitsCommandId(directoryId))
        return users;
    if (!readRows(QStringLiteral("setup.getUsersOfDirectoryById"), {quint16(directoryId), ROW_DELETED}, rows,
                  error)) {
        TESK_LOG(Log::WARNING, 2090, entityDbLogCategory(), QStringLiteral("Can not query users by directory "),
                 Log::createLogParameter(QStringLiteral("ID"), directoryId),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return users;
    }
    for (const QVariant& row : rows)
        users.append(_fetchUser(row.toList()));
    return users;
}

// The directory id narrows the query, so there is no choice to make between directories as in
// getUserByName. The name is passed as it stands and must not carry a directory part.
User UserFeature::_getUserByNameUnderDirectory(const QString& name, quint64 directoryId)
{
    QVariantList rows;
    QString error;
    if (!fitsCommandId(directoryId))
        return {};
    if (!readRows(QStringLiteral("setup.getUserByNameUnderDirectory"), {name, quint16(directoryId), ROW_DELETED},
                  rows, error)) {
        logReadFailure(Log::WARNING, 4101, QStringLiteral("Query user by name under directory request failed"),
                       error);
        return {};
    }
    return rows.isEmpty() ? User() : _fetchUser(rows.first().toList());
}

// Returns full records, each with its rights, and leaves out those in state Cached. An empty list
// can also mean a failed read.
QList<User> UserFeature::getUsers()
{
    QVariantList rows;
    QString error;
    QList<User> users;
    if (!readRows(QStringLiteral("setup.getAllUsers"), {ROW_DELETED}, rows, error)) {
        logReadFailure(Log::WARNING, 383, QStringLiteral("Query users request failed"), error);
        return users;
    }
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        // The state is read from the raw row, which spares skipped users the queries that
        // _fetchUser makes for their rights.
        if (EntityState(columns.value(4).toUInt()) != EntityState::Cached)
            users.append(_fetchUser(columns));
    }
    return users;
}

// Same command as getUsers but with base records: no settings or rights, and users in state Cached
// are included.
QList<User> UserFeature::getUsersBase()
{
    QVariantList rows;
    QString error;
    QList<User> users;
    if (!readRows(QStringLiteral("setup.getAllUsers"), {ROW_DELETED}, rows, error)) {
        logReadFailure(Log::WARNING, 2654, QStringLiteral("Query users request failed"), error);
        return users;
    }
    for (const QVariant& row : rows)
        users.append(_fetchUserBase(row.toList()));
    return users;
}

// Appends to list and does not clear it first. Because getUsers supplies the users, cached ones
// are left out.
void UserFeature::getUserListForRoleId(quint64 roleId, QList<User>& list)
{
    const QString role = QString::number(roleId);
    for (const User& user : getUsers()) {
        // Compares whole entries as text, so role 1 matches "1" but not "12".
        if (user.roles.contains(role))
            list.append(user);
    }
}

// An unknown id gives an empty map, as does a failed read, so callers need no separate error for
// either.
QVariantMap UserFeature::getEntity(EntityType type, quint64 id)
{
    checkEntityType(USER, type);
    const User user = getUserById(id);
    return user.id() == 0 ? QVariantMap() : user.toJson();
}

QVariantList UserFeature::getEntities(EntityType type)
{
    checkEntityType(USER, type);
    QVariantList list;
    for (const User& user : getUsers())
        list.append(user.toJson());
    return list;
}

} // namespace tesk::rest
