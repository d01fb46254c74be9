/*
 * Weighs the users part of a configuration package against the rights of whoever imports it, and
 * reports which accounts an import changes. The four user tables are read into a UserTables value
 * whose rows refer to each other by 1-based position, are edited there and then written back with
 * fresh keys. prepareUsers first settles the administrator role, then the importer's own account,
 * then credentials, and only after that compares rights, so that the comparison sees the rows as
 * they would be imported. Rights are compared per operation by missingRights, both for accounts
 * and for the roles that directories hand out. accountChanges and removeCredentials work on the
 * same tables, matching accounts by directory and user name, since positions may differ between
 * two configurations.
 */
#include "core/configpackage/importrights.h"

#include "core/configpackage/configpackage.h"
#include "core/configpackage/importerblock.h"

#include "common/foundation/util/jsonutils.h"
#include "users/ssosettingkeys.h"
#include "users/usersettingkeys.h"

#include <QtCore/QHash>

#include <algorithm>

namespace tesk::core::configpackage {

namespace {

const QString WRITE = QStringLiteral("write");
const QString NAME_COLUMN = QStringLiteral("name");
const QString ACTIVE_COLUMN = QStringLiteral("active");
const QString RIGHTS_COLUMN = QStringLiteral("rights");
const QString SETTINGS_COLUMN = QStringLiteral("settings");
const QString DIRECTORY_COLUMN = QStringLiteral("directory_id");
const QString USER_COLUMN = QStringLiteral("user_id");
const QString ROLE_COLUMN = QStringLiteral("role_id");
// Key under which accountChanges notes that credentials differ; the values stored there are fixed
// words, so no secret reaches the list of changes.
const QString CREDENTIALS_KEY = QStringLiteral("credentials");
// The "active" of the administrator role.
constexpr int ADMINISTRATOR_ROLE = 2;

// This accessor and the three after it rely on the fixed order of userTables(): directories,
// roles, users, then the links between users and roles. Reordering that list without changing
// these indexes would make every check read the wrong table.
const PackageTable& directoryTable()
{
    return userTables().at(0);
}
const PackageTable& roleTable()
{
    return userTables().at(1);
}
const PackageTable& userTable()
{
    return userTables().at(2);
}
const PackageTable& linkTable()
{
    return userTables().at(3);
}

// The rows of the table object in the order the import inserts them, so
// that a row's 1-based position is its id once imported.
QList<QVariantMap> rowsOf(const QVariantMap& users, const PackageTable& table)
{
    QList<QVariantMap> rows;
    internal::reOrderMap(users.value(table.objectKey).toMap().value(VALUES_KEY).toMap(), rows);
    return rows;
}

void setRows(QVariantMap& users, const PackageTable& table, const QList<QVariantMap>& rows)
{
    // Starts from the existing object so that its entries other than the rows survive the rewrite.
    QVariantMap object = users.value(table.objectKey).toMap();
    // A table the package leaves out is replaced by nothing: it stays out
    // unless rows were kept for it.
    if (object.isEmpty() && rows.isEmpty())
        return;
    if (object.isEmpty())
        object = tableObject(table, {});
    // Rows are keyed "0", "1", "2" and so on by list position. The map sorts these keys as text,
    // with "10" before "2", so readers have to go through rowsOf, which restores the numeric
    // order.
    QVariantMap values;
    for (qsizetype i = 0; i < rows.size(); ++i)
        values.insert(QString::number(i), rows.at(i));
    object.insert(VALUES_KEY, values);
    users.insert(table.objectKey, object);
}

qlonglong position(const QVariant& value)
{
    // Anything that is no number becomes 0, which is no valid 1-based position. Callers subtract 1
    // and look up index -1 with QList::value, which yields an empty row instead of failing.
    bool number = false;
    const qlonglong at = value.toLongLong(&number);
    return number ? at : 0;
}

// A settings column: JSON text in the tables, an object when a package
// writes one.
QVariantMap settingsOf(const QVariantMap& row)
{
    const QVariant value = row.value(SETTINGS_COLUMN);
    if (value.typeId() == QMetaType::QVariantMap)
        return value.toMap();
    return jsonToMap(value.toString());
}

QVariantMap credentialsOf(const QVariantMap& row)
{
    // The API key entry is always present, as an empty string when the row has none, so a missing
    // and an empty key compare as equal in accountChanges.
    QVariantMap credentials{{API_KEY_COLUMN, row.value(API_KEY_COLUMN).toString()}};
    const QVariantMap settings = settingsOf(row);
    for (const QString& key : credentialSettings())
        if (settings.contains(key))
            credentials.insert(key, settings.value(key));
    return credentials;
}

// Gives the row the credentials (credentialsOf's form; empty: none).
void setCredentials(QVariantMap& row, const QVariantMap& credentials)
{
    // The old credential settings are removed first, so one that the new set lacks does not
    // linger; the other settings stay. The column is written back as JSON text even if it was an
    // object, and the API key column exists afterwards in every case.
    QVariantMap settings = settingsOf(row);
    for (const QString& key : credentialSettings())
        settings.remove(key);
    for (auto it = credentials.cbegin(); it != credentials.cend(); ++it)
        if (it.key() != API_KEY_COLUMN)
            settings.insert(it.key(), it.value());
    row.insert(SETTINGS_COLUMN, QString::fromUtf8(compactJson(settings)));
    row.insert(API_KEY_COLUMN, credentials.value(API_KEY_COLUMN).toString());
}

// The ids of the roles a directory's settings give its users: the default
// role, or every role of the mapping rules.
QList<qlonglong> directoryRoles(const QVariantMap& row)
{
    namespace key = rest::ssokey;
    // The shape of the details depends on the option: an object with one default role, or a list
    // of rules whose values each carry role ids. With another option the result is empty. Ids may
    // repeat, and an unreadable one is 0.
    const QVariantMap role = settingsOf(row).value(key::ROLE).toMap();
    const QString option = role.value(key::OPTION).toString();
    QList<qlonglong> ids;
    if (option == key::DEFAULT_ROLE)
        ids.append(position(role.value(key::DETAILS).toMap().value(key::DEFAULT)));
    if (option == key::ROLE_MAPPING) {
        for (const QVariant& rule : role.value(key::DETAILS).toList())
            for (const QVariant& value : rule.toMap().value(key::VALUES).toList())
                for (const QVariant& id : value.toMap().value(key::ROLE_IDS).toList())
                    ids.append(position(id));
    }
    return ids;
}

void addRights(rest::Rights& rights, const rest::Rights& more)
{
    for (auto it = more.cbegin(); it != more.cend(); ++it) {
        // The index operator creates the entry for a right not seen before, so rights from several
        // roles merge: "read" from one and "read", "write" from another give "read", "write".
        QStringList& operations = rights[it.key()];
        operations.append(it.value());
        operations.removeDuplicates();
    }
}

// The tables of a users part, read once.
struct UserTables
{
    // Directories, roles and users may be appended to or replaced in place, but not removed or
    // reordered, because the other tables refer to them by position. Links can be erased freely,
    // as nothing refers to them.
    QList<QVariantMap> directories;
    QList<QVariantMap> roles;
    QList<QVariantMap> users;
    QList<QVariantMap> links;

    explicit UserTables(const QVariantMap& part)
        : directories(rowsOf(part, directoryTable()))
        , roles(rowsOf(part, roleTable()))
        , users(rowsOf(part, userTable()))
        , links(rowsOf(part, linkTable()))
    {
    }

    void write(QVariantMap& part) const
    {
        setRows(part, directoryTable(), directories);
        setRows(part, roleTable(), roles);
        setRows(part, userTable(), users);
        setRows(part, linkTable(), links);
    }

    QString fullName(const QVariantMap& user) const
    {
        // A directory reference that leads nowhere leaves the part before the slash empty, so the
        // name becomes "/user".
        const QString directory = directories.value(position(user.value(DIRECTORY_COLUMN)) - 1)
                                      .value(NAME_COLUMN)
                                      .toString();
        return QStringLiteral("%1/%2").arg(directory, user.value(NAME_COLUMN).toString());
    }

    // 0-based index of the user of the full name; -1 for none.
    qsizetype userIndex(const QString& name) const
    {
        for (qsizetype i = 0; i < users.size(); ++i)
            if (fullName(users.at(i)) == name)
                return i;
        return -1;
    }

    // 1-based positions of the user's roles, in link order.
    QList<qlonglong> rolesOf(qsizetype user) const
    {
        QList<qlonglong> found;
        for (const QVariantMap& link : links)
            if (position(link.value(USER_COLUMN)) == user + 1)
                found.append(position(link.value(ROLE_COLUMN)));
        return found;
    }

    qsizetype indexByName(const QList<QVariantMap>& rows, const QString& name, Qt::CaseSensitivity cs) const
    {
        // The first match wins. keepAccount ignores case for directory names but not for role
        // names.
        for (qsizetype i = 0; i < rows.size(); ++i)
            if (rows.at(i).value(NAME_COLUMN).toString().compare(name, cs) == 0)
                return i;
        return -1;
    }

    QList<qsizetype> administratorRoles() const
    {
        // These are 0-based indexes, unlike the 1-based positions that rolesOf returns.
        QList<qsizetype> found;
        for (qsizetype i = 0; i < roles.size(); ++i)
            if (roles.at(i).value(ACTIVE_COLUMN).toInt() == ADMINISTRATOR_ROLE)
                found.append(i);
        return found;
    }

    // Every user with its roles; a role that is not active gives nothing
    // when activeOnly.
    QList<Account> accounts(bool activeOnly) const
    {
        // Yields exactly one account per user row, in row order; prepareUsers depends on this when
        // it pairs after.at(i) with package.users[i].
        QList<Account> all;
        for (qsizetype i = 0; i < users.size(); ++i) {
            Account account{fullName(users.at(i)), users.at(i), {}, {}};
            for (const qlonglong role : rolesOf(i)) {
                // A link to position 0 or past the end gives an empty row and is skipped.
                const QVariantMap row = roles.value(role - 1);
                if (row.isEmpty() || (activeOnly && row.value(ACTIVE_COLUMN).toInt() == 0))
                    continue;
                account.roles.append(row);
                addRights(account.rights, rest::stringToRights(row.value(RIGHTS_COLUMN).toString()));
            }
            all.append(account);
        }
        return all;
    }
};

QString rightText(const rest::Rights& rights)
{
    // A right "a" with the operations read and write is shown as "a" read/write, and several
    // rights are separated by commas.
    QStringList parts;
    for (auto it = rights.cbegin(); it != rights.cend(); ++it)
        parts.append(QStringLiteral("\"%1\" %2").arg(it.key(), it.value().join(QLatin1Char('/'))));
    return parts.join(QStringLiteral(", "));
}

// Keeps the importer's account as current has it: its row (its directory
// taken along by name) and its roles (by name, the administrator role as
// the package's).
void keepAccount(UserTables& package, const UserTables& current, const QString& account)
{
    // Without a stored account of this name there is nothing to keep, and the package stays as it
    // is.
    const qsizetype own = current.userIndex(account);
    if (own < 0)
        return;
    QVariantMap row = current.users.at(own);
    const QVariantMap directory = current.directories.value(position(row.value(DIRECTORY_COLUMN)) - 1);
    qsizetype directoryAt = package.indexByName(package.directories, directory.value(NAME_COLUMN).toString(),
                                                Qt::CaseInsensitive);
    if (directoryAt < 0) {
        package.directories.append(directory);
        directoryAt = package.directories.size() - 1;
    }
    // The stored row's directory number belongs to the current tables, so it is replaced by the
    // position in the package: a directory found at index 2 is written as 3.
    row.insert(DIRECTORY_COLUMN, directoryAt + 1);
    qsizetype userAt = package.userIndex(account);
    if (userAt < 0) {
        package.users.append(row);
        userAt = package.users.size() - 1;
    } else {
        package.users[userAt] = row;
    }
    package.links.erase(std::remove_if(package.links.begin(), package.links.end(),
                                       [userAt](const QVariantMap& link) {
                                           return position(link.value(USER_COLUMN)) == userAt + 1;
                                       }),
                        package.links.end());
    // Taken once before the loop, which may append roles; appending does not shift the indexes
    // found here.
    const QList<qsizetype> administrators = package.administratorRoles();
    for (const qlonglong role : current.rolesOf(own)) {
        const QVariantMap held = current.roles.value(role - 1);
        if (held.isEmpty())
            continue;
        // A role found by name is the package's version and may carry other rights than the
        // current one. prepareUsers works out the accounts' rights after this step, so such a
        // difference is still weighed.
        qsizetype roleAt = held.value(ACTIVE_COLUMN).toInt() == ADMINISTRATOR_ROLE && !administrators.isEmpty()
                               ? administrators.first()
                               : package.indexByName(package.roles, held.value(NAME_COLUMN).toString(),
                                                     Qt::CaseSensitive);
        if (roleAt < 0) {
            package.roles.append(held);
            roleAt = package.roles.size() - 1;
        }
        package.links.append({{USER_COLUMN, userAt + 1}, {ROLE_COLUMN, roleAt + 1}});
    }
}

} // namespace

const QStringList& credentialSettings()
{
    static const QStringList keys{rest::usersetting::PASSWORD,       rest::usersetting::SALT,
                                  rest::usersetting::OLD_PASSWORDS,  rest::usersetting::RESET_TOKEN,
                                  rest::usersetting::RESET_TOKEN_EXPIRY, rest::usersetting::PASSWORD_EXPIRY,
                                  rest::usersetting::PASSWORD_CHANGED};
    return keys;
}

bool Importer::holds(const QString& right) const
{
    // The installation's own import passes without its rights being consulted.
    return installation || rest::allRightsSatisified({{right, {WRITE}}}, rights);
}

QList<Account> accountsOf(const QVariantMap& users)
{
    return UserTables(users).accounts(true);
}

rest::Rights missingRights(const rest::Rights& granted, const rest::Rights& held)
{
    // An entry is created only when an operation is really missing, because the index operator is
    // reached after the first test has succeeded. Callers rely on this when they take isEmpty() to
    // mean that nothing is lacking. Granted read and write against held read leaves write.
    rest::Rights missing;
    for (auto it = granted.cbegin(); it != granted.cend(); ++it) {
        const QStringList have = held.value(it.key());
        for (const QString& operation : it.value())
            if (!have.contains(operation) && !missing[it.key()].contains(operation))
                missing[it.key()].append(operation);
    }
    return missing;
}

Refusal prepareUsers(QVariantMap& users, const QVariantMap& current, const Importer& importer)
{
    // Working copy of the package; the caller's map stays untouched until write() is called, so
    // the refusals with 400 leave it unchanged.
    UserTables package(users);
    const UserTables now(current);

    // A table the package leaves out is left as it is, and so is everything
    // whose rows would have to be added to it.
    const auto carries = [&users](const PackageTable& table) { return users.contains(table.objectKey); };
    const bool everyTable = std::all_of(userTables().cbegin(), userTables().cend(), carries);
    // The links name rows by position, so a part without one of the tables
    // would link into the stored one: only the installation may send such.
    if (!everyTable && !importer.installation)
        return {USERS_PART, QStringLiteral("it does not hold every user table"), 400};
    const QList<qsizetype> administrators = package.administratorRoles();
    if (administrators.size() > 1)
        return {USERS_PART, QStringLiteral("the package holds more than one administrator role"), 400};
    // The stored administrator role takes the place of the package's at the same index, so
    // existing links keep pointing to it. If the package has none, it is appended at the end,
    // where it shifts no position. This has to precede keepAccount, which looks for that role in
    // the package.
    const QList<qsizetype> currentAdministrators = now.administratorRoles();
    if (!currentAdministrators.isEmpty()) {
        const QVariantMap kept = now.roles.at(currentAdministrators.first());
        if (!administrators.isEmpty())
            package.roles[administrators.first()] = kept;
        else if (everyTable)
            package.roles.append(kept);
    }
    if (!importer.installation && !importer.account.isEmpty())
        keepAccount(package, now, importer.account);

    // The two sides count roles differently: an inactive role gives nothing before the import but
    // counts in full afterwards. Rights that an account has solely through an inactive role
    // therefore count as gained, even if the package changes nothing about it.
    QHash<QString, Account> before;
    for (const Account& account : now.accounts(true))
        before.insert(account.fullName, account);
    const QList<Account> after = package.accounts(false);
    for (qsizetype i = 0; i < package.users.size(); ++i) {
        QVariantMap& row = package.users[i];
        const auto was = before.constFind(after.at(i).fullName);
        // The account would hold some operation that the importer lacks.
        const bool exceeds = !importer.installation && !missingRights(after.at(i).rights, importer.rights).isEmpty();
        // A row without the API key column, as removeCredentials leaves it, takes the stored
        // account's credentials, or none if the account is new. An existing account with more
        // rights than the importer also keeps its stored credentials, whatever the package says. A
        // new account of that kind keeps the package's, but the rights check further down refuses
        // it.
        if (!row.contains(API_KEY_COLUMN) || (exceeds && was != before.cend()))
            setCredentials(row, was != before.cend() ? credentialsOf(was->row) : QVariantMap());
    }
    package.write(users);
    // The prepared tables are already in the caller's map at this point, so a refusal from the
    // checks below returns with that map changed.
    if (importer.installation)
        return {};

    // A directory hands its roles to every user who signs in through it.
    for (const QVariantMap& directory : package.directories) {
        // The full rights of each role are weighed, active or not, and without regard to what the
        // directory gives today; an unchanged directory can thus be refused.
        for (const qlonglong role : directoryRoles(directory)) {
            const rest::Rights lacking = missingRights(
                rest::stringToRights(package.roles.value(role - 1).value(RIGHTS_COLUMN).toString()), importer.rights);
            if (!lacking.isEmpty())
                return {USERS_PART, QStringLiteral("the directory \"%1\" gives its users %2, which the importing "
                                                   "user does not hold")
                                        .arg(directory.value(NAME_COLUMN).toString(), rightText(lacking))};
        }
    }
    for (const Account& account : after) {
        const auto was = before.constFind(account.fullName);
        // Only what an account gains is weighed; for a new account that is everything. With read
        // before, read and write after, and an importer holding read, the gain is write and the
        // import is refused. An account that already had write passes, even though the importer
        // lacks it.
        const rest::Rights gained = was == before.cend() ? account.rights : missingRights(account.rights, was->rights);
        const rest::Rights lacking = missingRights(gained, importer.rights);
        if (!lacking.isEmpty())
            return {USERS_PART,
                    QStringLiteral("the package gives the account \"%1\" %2, which the importing user does not hold")
                        .arg(account.fullName, rightText(lacking))};
    }
    return {};
}

QList<AccountChange> accountChanges(const QVariantMap& before, const QVariantMap& after)
{
    const auto values = [](const Account& account) {
        QStringList roles;
        for (const QVariantMap& role : account.roles)
            roles.append(role.value(NAME_COLUMN).toString());
        // Sorted so that a different order of links does not show up as a change of roles.
        roles.sort();
        return QVariantMap{{QStringLiteral("display_name"), account.row.value(QStringLiteral("display_name"))},
                           {ACTIVE_COLUMN, account.row.value(ACTIVE_COLUMN).toInt()},
                           {QStringLiteral("roles"), roles.join(QLatin1Char(','))}};
    };
    const UserTables old(before);
    const UserTables now(after);
    // Holds the old accounts not yet matched; each match is taken out, so what is left after the
    // loop has been removed by the import.
    QHash<QString, Account> previous;
    for (const Account& account : old.accounts(false))
        previous.insert(account.fullName, account);
    QList<AccountChange> changes;
    for (const Account& account : now.accounts(false)) {
        const auto was = previous.constFind(account.fullName);
        AccountChange change{account.fullName, {}, values(account), was == previous.cend(), false};
        if (!change.added) {
            change.oldValues = values(*was);
            if (credentialsOf(was->row) != credentialsOf(account.row)) {
                // The two words stand in for the secrets, and because they differ, an account
                // whose credentials alone changed is not dropped by the equality test below.
                change.oldValues.insert(CREDENTIALS_KEY, QStringLiteral("previous"));
                change.newValues.insert(CREDENTIALS_KEY, QStringLiteral("replaced"));
            }
            // Removing the entry invalidates the iterator was, so everything needed from it has to
            // be copied before this point.
            previous.remove(account.fullName);
            if (change.oldValues == change.newValues)
                continue;
        }
        changes.append(change);
    }
    // Removed accounts follow the added and changed ones, in no fixed order because they come from
    // a hash. Their new values carry the same keys with null values.
    for (const Account& gone : std::as_const(previous)) {
        QVariantMap oldValues = values(gone);
        QVariantMap newValues;
        for (auto it = oldValues.cbegin(); it != oldValues.cend(); ++it)
            newValues.insert(it.key(), QVariant());
        changes.append({gone.fullName, oldValues, newValues, false, true});
    }
    return changes;
}

void removeCredentials(QVariantMap& users)
{
    UserTables tables(users);
    for (QVariantMap& row : tables.users) {
        // The order matters: setCredentials writes an empty API key column, which the next line
        // takes out again. The absent column is what tells prepareUsers to fill in the stored
        // credentials; an empty one would count as a value from the package.
        setCredentials(row, {});
        row.remove(API_KEY_COLUMN);
    }
    tables.write(users);
    // The users' shared secret lies beside the tables in the part, so it has to be removed
    // separately.
    users.remove(SEC_KEY);
}

} // namespace tesk::core::configpackage
