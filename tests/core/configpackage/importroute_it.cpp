// POST "/admin/import" as a client meets it: Debian's nginx on loopback in
// front of the shipped definitions, the core's own configuration store on
// the test database, callers among the test's canned sessions; the package
// is the one POST "/admin/export" gives.

#include "core/configpackage/exportpackagesupport.h"
#include "core/configpackage/packageroutefixture.h"

#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigpaths.h"
#include "core/configpackage/configpackage.h"
#include "core/configpackage/exporterblock.h"
#include "core/configpackage/packagesecrets.h"
#include "support/processmemory.h"
#include "support/rowname.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace importroute_it {

using packageroutetest::ADMIN;
using packageroutetest::compact;
using packageroutetest::EXTERNAL_KEEPER;
using packageroutetest::MAINTAINER;
using packageroutetest::READER;
using packageroutetest::USER_KEEPER;
using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

// One password serves exported(), edited() and upload() alike: edited() opens and packs with it,
// so an archive it returns still opens with the password header that upload() sends by default.
const QString PASSWORD = QStringLiteral("Route-package-passw0rd");
// Sent as the "setting" header to leave the inventory out, for importers without rights over
// scanners and actions whose test is about another part.
const QString NO_INVENTORY = QStringLiteral(R"({"inventory": {"value": false}})");

// Tests chain the helpers: exported() or edited() gives a package, upload() sends it, and state()
// or scannerCommand() reads what the database holds afterwards.
class ImportRouteIT : public packageroutetest::PackageRouteFixture<ImportRouteIT>
{
public:
    static constexpr const char* database = "importroute_it";
    static constexpr const char* instance = "import-route";

protected:
    void SetUp() override
    {
        PackageRouteFixture::SetUp();
        // A fatal failure or a skip in the base only returns from the base's own SetUp, so it has
        // to be asked for here before the setup connection and the core are used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Leaves exactly one scanner and no action. scannerCommand() counts on the single row, and
        // the first action a test adds to a package gets the key "0".
        testsupport::runSql(
            setup,
            QStringLiteral("TRUNCATE setup.shared_external_scanner, setup.shared_external_action RESTART IDENTITY;"
                           "INSERT INTO setup.shared_external_scanner (name, command, cmd_hash) "
                           "VALUES ('scanner', '/usr/bin/scan', 'h1')"));
        QString error;
        // These values are the ones each default export carries; tests change them after
        // exporting, so finding them again shows that an import wrote them.
        ASSERT_TRUE(core.store().setConfiguration(tesk::core::EMAIL_CONFIG_PATH,
                                                  {{"server", "mail.quillon.test"}, {"port", 25}}, QString(), error));
        ASSERT_TRUE(core.store().setSecret(tesk::core::PROXY_CONFIG_PATH, QStringLiteral("proxy-key")));
    }

    // The key decides whose rights the package is written with: ADMIN by default, MAINTAINER for
    // one without credentials. The status is checked with EXPECT because ASSERT cannot be used in
    // a function that returns a value; after a failure the body is still returned.
    QByteArray exported(const QString& key = ADMIN)
    {
        // The export takes its password and selection in a JSON body, the selection being itself
        // JSON text inside a string. The import needs its body for the archive and so takes both
        // as headers.
        const HttpReply reply =
            curl(CannedCallers::as(key)
                 + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                               QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                               tesk::mapToJson({{"password", PASSWORD}, {"setting", R"({"wf_config": {"value": false}})"}}),
                               served.url(QStringLiteral("/admin/export"))});
        EXPECT_EQ(reply.status, 200);
        return reply.body;
    }

    // Goes through a file because an archive holds arbitrary bytes, NUL included, which a
    // command-line argument cannot carry. Each call writes over the same file, truncated so that a
    // shorter body keeps no tail of a longer one.
    HttpReply upload(const QByteArray& body, const QString& key, const QString& password = PASSWORD,
                     const QString& selection = QString()) const
    {
        const QString path = files.filePath(QStringLiteral("body"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(body);
        // Closing flushes QFile's buffer; curl opens the file by its path and could otherwise send
        // only part of it.
        file.close();
        return uploadFile(path, key, password, selection);
    }

    HttpReply uploadFile(const QString& path, const QString& key, const QString& password = PASSWORD,
                         const QString& selection = QString()) const
    {
        QStringList arguments = CannedCallers::as(key);
        // With an empty selection the header is left out altogether, not sent empty, and the whole
        // package is up for import.
        if (!selection.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("setting: ") + selection;
        // The "@" makes curl read the body from the file, and --data-binary keeps it byte for
        // byte, where plain --data would drop line breaks and spoil an archive.
        return curl(arguments
                    + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                  QStringLiteral("password: ") + password, QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/octet-stream"),
                                  QStringLiteral("--data-binary"), QLatin1Char('@') + path,
                                  served.url(QStringLiteral("/admin/import"))});
    }

    // The package with its settings document changed by edit, packed again
    // with the password as a client would.
    QByteArray edited(const QByteArray& package, const std::function<void(QVariantMap&)>& edit) const
    {
        const exporttest::Package read(package);
        // Only the ZIP layer is opened here: the secrets inside the document are still sealed when
        // edit gets it, and stay so unless edit opens them itself.
        QVariantMap settings = read.document(tesk::core::configpackage::GENERAL_SETTING_NAME, PASSWORD);
        EXPECT_FALSE(settings.isEmpty());
        // An ASSERT that fails inside edit returns from edit alone. The document is then packed as
        // it stands, and the test goes on but is marked as failed.
        edit(settings);
        // A test may call this twice, so the folder is emptied first; otherwise the second archive
        // would be added to the one left by the first call.
        QDir folder(files.filePath(QStringLiteral("edited")));
        folder.removeRecursively();
        QDir().mkpath(folder.path());
        const QString settingsPath = folder.filePath(tesk::core::configpackage::GENERAL_SETTING_NAME);
        const QString workflowsPath = folder.filePath(tesk::core::configpackage::WF_SETTING_NAME);
        // The settings are written anew from the changed map, while the workflows document is
        // carried over as the bytes read from the package, so the edit is the only difference in
        // content.
        const std::pair<QString, QByteArray> documents[] = {
            {settingsPath, tesk::compactJson(settings)},
            {workflowsPath, read.entry(tesk::core::configpackage::WF_SETTING_NAME, PASSWORD).output}};
        // Each QFile is destroyed at the end of its turn, which flushes and closes it before
        // addToArchive reads the paths.
        for (const auto& [path, content] : documents) {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const QString archive = folder.filePath(QStringLiteral("edited.zip"));
        EXPECT_TRUE(tesk::core::ExporterBlock::addToArchive({settingsPath, workflowsPath}, archive, PASSWORD));
        QFile file(archive);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Every user with its roles by name, the external actions and the mail
    // server: what a refused import must leave.
    QString state(const QString& user = QString())
    {
        // Gives "users|actions|server", for example "ann:helper||mail.quillon.test" when there are
        // no actions. An empty argument matches each user, a name only that one. Without the
        // coalesce a user with no roles would turn into NULL and drop out of string_agg instead of
        // showing as "ann:". The ORDER BY clauses make two results comparable as text.
        return testsupport::runSql(
                   setup, QStringLiteral("SELECT string_agg(u.name || ':' || coalesce((SELECT string_agg(r.name, ',' "
                                         "ORDER BY r.name) FROM setup.shared_user_role ur JOIN setup.shared_role r "
                                         "USING (role_id) WHERE ur.user_id = u.user_id), ''), ' ' ORDER BY u.name) "
                                         "FROM setup.shared_user u WHERE '%1' IN ('', u.name)")
                              .arg(user))
               + QLatin1Char('|')
               + testsupport::runSql(setup, QStringLiteral("SELECT string_agg(name || '=' || command, ',' ORDER BY "
                                                           "name) FROM setup.shared_external_action"))
               + QLatin1Char('|') + core.store().getConfiguration(tesk::core::EMAIL_CONFIG_PATH).value("server").toString();
    }

    // Kept apart from state(), which does not cover scanners. The query has no WHERE because SetUp
    // leaves a single row.
    QString scannerCommand() const
    {
        return testsupport::runSql(setup, QStringLiteral("SELECT command FROM setup.shared_external_scanner"));
    }

    // Holds the uploaded bodies, the edited folder and the built archives; QTemporaryDir removes
    // them with the fixture at the end of each test.
    QTemporaryDir files;
};

// Covers three kinds of stored data in one import: a configuration, a secret and a table row. Each
// is changed after the export, so the old value can only come back from the package.
TEST_F(ImportRouteIT, AnExportedPackageImportsBackWhatWasChanged)
{
    const QByteArray package = exported();
    QString error;
    ASSERT_TRUE(core.store().setConfiguration(tesk::core::EMAIL_CONFIG_PATH,
                                              {{"server", "other.quillon.test"}, {"port", 587}}, QString(), error));
    ASSERT_TRUE(core.store().setSecret(tesk::core::PROXY_CONFIG_PATH, QStringLiteral("changed")));
    testsupport::runSql(setup, QStringLiteral("UPDATE setup.shared_external_scanner SET command = '/usr/bin/other'"));

    const HttpReply reply = upload(package, ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), "{}");
    EXPECT_EQ(core.store().getConfiguration(tesk::core::EMAIL_CONFIG_PATH).value("server"),
              QVariant("mail.quillon.test"));
    EXPECT_EQ(core.store().getSecret(tesk::core::PROXY_CONFIG_PATH), QStringLiteral("proxy-key"));
    EXPECT_EQ(scannerCommand(), QStringLiteral("/usr/bin/scan"));
    // Checked after successes and refusals alike, so no way out of an import may leave anything
    // behind.
    EXPECT_EQ(leftInImex(), QStringList());
}

TEST_F(ImportRouteIT, ARefusedImportChangesNothing)
{
    const QByteArray package = exported();
    // Its links would name the stored roles by position.
    const QByteArray withoutRoles = edited(package, [](QVariantMap& document) {
        // QVariantMap::value() returns a copy, so the shortened part has to be inserted again to
        // change the document.
        QVariantMap users = document.value("users").toMap();
        users.remove("shared_role");
        document.insert("users", users);
    });
    // Done after the export, so the package still says '/usr/bin/scan'. A refused import that
    // wrote anything to the scanner would be seen by '/usr/bin/kept' being gone.
    testsupport::runSql(setup, QStringLiteral("UPDATE setup.shared_external_scanner SET command = '/usr/bin/kept'"));
    // The rows run one after another on the same store, each relying on those before it to have
    // changed nothing. The bodies that are no archive differ: an array of JSON gives 400 with a
    // fixed archive name in the message, no bytes at all give 500.
    const struct
    {
        const char* name;
        QByteArray body;
        // An empty key stands for a caller who sends no credential.
        QString key;
        QString password;
        int status;
        // Left empty where only the status is compared, as for the wrong password.
        std::string answer;
    } refused[] = {
        {"no credential", package, QString(), PASSWORD, 401, R"({"err":"Authentication required"})"},
        {"only maintain: read", package, READER, PASSWORD, 403, R"({"err":"Permission denied"})"},
        {"a JSON array", "[1, 2]", ADMIN, PASSWORD, 400,
         R"({"err":"Archive could not be opened; archive_name='settings_export_package.zip'"})"},
        {"a wrong password", package, ADMIN, QStringLiteral("wrong"), 400, {}},
        {"an empty body", QByteArray(), ADMIN, PASSWORD, 500, R"({"err":"Import failed"})"},
        {"users without the roles", withoutRoles, ADMIN, PASSWORD, 400,
         R"({"err":"Invalid package: its part \"users\" cannot be imported: it does not hold every user table"})"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const HttpReply reply = upload(row.body, row.key, row.password);
        EXPECT_EQ(reply.status, row.status);
        if (!row.answer.empty()) {
            EXPECT_EQ(compact(reply.body), row.answer);
        }
        EXPECT_EQ(scannerCommand(), QStringLiteral("/usr/bin/kept"));
        EXPECT_EQ(leftInImex(), QStringList());
    }
}

namespace {

using Rows = QList<QVariantMap>;

// The table's rows in the order the import numbers them.
Rows rowsOf(const QVariantMap& part, const QString& table)
{
    // A part keeps each table as an object whose "values" maps "0", "1", "2" and so on to rows. A
    // missing table yields an empty list.
    const QVariantMap values = part.value(table).toMap().value("values").toMap();
    Rows rows(values.size());
    // QVariantMap sorts its keys as text, with "10" before "2", so each row is placed by its key's
    // number and not by the order of iteration. The keys must run from 0 without gaps, or an index
    // would fall outside the list.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        rows[it.key().toInt()] = it.value().toMap();
    return rows;
}

// The new row takes the current size as its key: after "0", "1" and "2" it becomes "3". That holds
// only while the keys have no gaps; with one, an existing row could be replaced. A part or table
// the document lacks is created.
void appendRow(QVariantMap& document, const QString& partKey, const QString& table, const QVariantMap& row)
{
    QVariantMap part = document.value(partKey).toMap();
    QVariantMap object = part.value(table).toMap();
    QVariantMap values = object.value("values").toMap();
    values.insert(QString::number(values.size()), row);
    // Each level taken out above is a copy, so they are put back from the inside out: rows into
    // table, table into part, part into document.
    object.insert("values", values);
    part.insert(table, object);
    document.insert(partKey, part);
}

// 1-based position of the row whose column holds value.
qlonglong positionOf(const Rows& rows, const QString& column, const QVariant& value)
{
    // Compared as text, so a number matches whichever numeric type the JSON reader gave it. The
    // first match wins, and 0 means none, which cannot be mistaken for a row since the first one
    // is at 1.
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (rows.at(i).value(column).toString() == value.toString())
            return i + 1;
    return 0;
}

// Links the package's user to its role, by name ("active" 2 for the
// administrator role).
std::function<void(QVariantMap&)> linkTo(const QString& user, const QString& roleColumn, const QVariant& role)
{
    // Captures by value because the edit runs long after linkTo has returned: RIGHTS_ROWS stores
    // it and the test calls it later.
    return [=](QVariantMap& document) {
        const QVariantMap users = document.value("users").toMap();
        // Links in a package name users and roles by their position in the package's own tables,
        // not by database ids. A user under key "3" is therefore linked as 4.
        const qlonglong userAt = positionOf(rowsOf(users, "shared_user"), "name", user);
        const qlonglong roleAt = positionOf(rowsOf(users, "shared_role"), roleColumn, role);
        // Stops before the link is added if the package lacks the user or the role, as a link to
        // position 0 would test something else.
        ASSERT_NE(userAt, 0);
        ASSERT_NE(roleAt, 0);
        appendRow(document, "users", "shared_user_role", {{"user_id", userAt}, {"role_id", roleAt}});
    };
}

// A single-sign-on directory whose users all get the administrator role.
void addAdministratorsDirectory(QVariantMap& document)
{
    // Found by its "active" value of 2 and not by its name; the directory below refers to it by
    // position, as the links do.
    const qlonglong administrator =
        positionOf(rowsOf(document.value("users").toMap(), "shared_role"), "active", 2);
    ASSERT_NE(administrator, 0);
    // Goes into the row as JSON text, not as a nested object, because the settings column holds a
    // string.
    const QVariantMap settings{
        {"role", QVariantMap{{"option", "default role"}, {"details", QVariantMap{{"default", administrator}}}}}};
    appendRow(document, "users", "shared_directory",
              {{"name", "planted"}, {"type", "oidc"}, {"active", 1}, {"enabled", 1},
               {"settings", QString::fromUtf8(tesk::compactJson(settings))}});
}

void addAction(QVariantMap& document)
{
    // The inventory of an exported package has no actions here, so this becomes the only one and
    // state() shows it as "planted=/bin/planted".
    appendRow(document, "inventory", "shared_external_action", {{"name", "planted"}, {"command", "/bin/planted"}});
}

} // namespace

// An administrator's package brings back the accounts with their roles and
// credentials, and the roles they hold, after both were removed.
TEST_F(ImportRouteIT, AnAdministratorsRoundTripRestoresUsersRolesAndLinks)
{
    // The last statement joins one user with two role names and so inserts two links. The api_key
    // and password are plain marker texts, which makes it easy to see whether they come back
    // unaltered.
    testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, "
                                              "api_key, settings) VALUES ('ann', 'Ann', 1, 'ann-key-digest', "
                                              "'{\"password\": \"pbkdf2-sha256$ann\", \"salt\": \"s\"}');"
                                              "INSERT INTO setup.shared_role (name, display_name, rights) "
                                              "VALUES ('helper', 'Helper', '{\"users\": [\"read\"]}');"
                                              "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, "
                                              "role_id FROM setup.shared_user, setup.shared_role "
                                              "WHERE shared_user.name = 'ann' AND shared_role.name IN ('helper', 'admin')"));
    const QString ann = QStringLiteral("SELECT api_key || ' ' || (settings::json->>'password') FROM setup.shared_user "
                                       "WHERE name = 'ann'");
    const QString before = state();
    // Guards the comparisons that follow: had the setup linked nothing, equal states before and
    // after would prove little. The roles are sorted by name, hence admin before helper.
    ASSERT_TRUE(before.contains(QLatin1String("ann:admin,helper"))) << before.toStdString();
    const QByteArray package = exported();
    testsupport::runSql(setup, QStringLiteral("DELETE FROM setup.shared_user WHERE name = 'ann';"
                                              "DELETE FROM setup.shared_role WHERE name = 'helper'"));
    // Makes sure the removal took effect, otherwise the import would have nothing to restore.
    ASSERT_NE(state(), before);

    const HttpReply reply = upload(package, ADMIN);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(state(), before);
    // state() shows no credentials, so they are read separately. They must return exactly as
    // stored, not digested a second time.
    EXPECT_EQ(testsupport::runSql(setup, ann), QStringLiteral("ann-key-digest pbkdf2-sha256$ann"));
    // A role appears in state() by name only, so its rights need a check of their own.
    EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT rights FROM setup.shared_role WHERE name = 'helper'")),
              QStringLiteral(R"({"users": ["read"]})"));
    // The account was gone when the import ran, so bringing it back is logged as a creation and
    // not as an edit.
    EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT submodule FROM audit.log WHERE module = 'user' "
                                                        "AND message LIKE '%/ann %'")),
              QStringLiteral("create"));
}

// Whatever the package says of them, the importer's own account (its row
// and its roles) and the administrator role stay as they are.
TEST_F(ImportRouteIT, TheImportersOwnAccountAndTheAdministratorRoleStayAsTheyAre)
{
    testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, "
                                              "api_key, settings) VALUES ('keeper', 'Keeper', 1, 'keeper-digest', '{}');"
                                              "INSERT INTO setup.shared_role (name, display_name, rights) "
                                              "VALUES ('helper', 'Helper', '{\"users\": [\"read\"]}');"
                                              "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, "
                                              "role_id FROM setup.shared_user, setup.shared_role "
                                              "WHERE shared_user.name = 'keeper' AND shared_role.name = 'helper'"));
    // The caller below is registered as "<directory>/keeper", so the directory's name is read from
    // the row that the account's directory_id of 1 points to.
    const QString directory =
        testsupport::runSql(setup, QStringLiteral("SELECT name FROM setup.shared_directory WHERE directory_id = 1"));
    const QString keeper = QStringLiteral("f6");
    const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
    // Gives write on "maintain" and "users" but nothing for scanners or actions, which is why the
    // upload leaves the inventory out.
    core.callers.add(keeper, directory + QStringLiteral("/keeper"), {{"maintain", readWrite}, {"users", readWrite}});
    const QString administrator =
        QStringLiteral("SELECT name || display_name || rights FROM setup.shared_role WHERE active = 2");
    const QString own = QStringLiteral("SELECT display_name || api_key FROM setup.shared_user WHERE name = 'keeper'");
    // All three snapshots are taken after the setup and before the upload; they are what the
    // import must leave.
    const QString before = state();
    const QString administratorBefore = testsupport::runSql(setup, administrator);
    const QString ownBefore = testsupport::runSql(setup, own);

    // Makes three changes at once: the administrator role loses its rights, the keeper gets
    // another display name, and the keeper's link to its role is dropped.
    const QByteArray package = edited(exported(), [](QVariantMap& document) {
        QVariantMap users = document.value("users").toMap();
        for (const char* table : {"shared_role", "shared_user", "shared_user_role"}) {
            QVariantMap object = users.value(table).toMap();
            // Dropping the link under the highest key keeps the numbering free of gaps: of "0" and
            // "1" only "0" remains. It is the keeper's because the setup inserted that link last.
            QVariantMap rows = object.value("values").toMap();
            for (auto it = rows.begin(); it != rows.end(); ++it) {
                QVariantMap row = it->toMap();
                // The view compares the characters; comparing two const char pointers with ==
                // would compare addresses.
                if (QByteArrayView(table) == "shared_role" && row.value("active").toInt() == 2)
                    row.insert("rights", "{}");
                if (QByteArrayView(table) == "shared_user" && row.value("name") == QVariant("keeper"))
                    row.insert("display_name", "Renamed");
                *it = row;
            }
            // The keeper's link, the last one, goes.
            if (QByteArrayView(table) == "shared_user_role")
                rows.remove(QString::number(rows.size() - 1));
            object.insert("values", rows);
            users.insert(table, object);
        }
        document.insert("users", users);
    });
    // The status is 200: what the package says against the importer's own account and the
    // administrator role is passed over, not a reason to refuse it.
    const HttpReply reply = upload(package, keeper, PASSWORD, NO_INVENTORY);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(state(), before);
    // state() covers the links and names; the role's rights and the account's display name and key
    // are only seen by these two queries.
    EXPECT_EQ(testsupport::runSql(setup, administrator), administratorBefore);
    EXPECT_EQ(testsupport::runSql(setup, own), ownBefore);
}

// A package of the earlier form, its secrets in clear under the ZIP layer
// alone, imports as before; one whose sealed secret was changed is refused
// whole.
TEST_F(ImportRouteIT, APackageOfTheEarlierFormStillImportsAndAChangedSealIsRefused)
{
    const QByteArray package = exported();
    const QByteArray earlier = edited(package, [](QVariantMap& document) {
        // Confirms that the export is sealed at all. Without that, opening the secrets would
        // change nothing and the test would send the ordinary package twice.
        ASSERT_TRUE(document.contains(tesk::core::configpackage::SEALING_KEY));
        ASSERT_TRUE(tesk::core::configpackage::openSecrets(document, PASSWORD));
    });
    const QByteArray changed = edited(package, [](QVariantMap& document) {
        QVariantMap users = document.value("users").toMap();
        QVariantMap secret = users.value("sec_key").toMap();
        QString sealed = secret.value("value").toString();
        ASSERT_TRUE(sealed.startsWith(tesk::core::configpackage::SEALED_PREFIX));
        // Twenty characters past the prefix lies within the sealed text itself, so the value still
        // looks sealed and is refused for its content.
        const qsizetype at = tesk::core::configpackage::SEALED_PREFIX.size() + 20;
        // Picks a letter that surely differs: an 'A' becomes 'B', any other character becomes 'A'.
        // Writing a fixed letter would change nothing where it already stood.
        sealed[at] = sealed.at(at) == u'A' ? u'B' : u'A';
        secret.insert("value", sealed);
        users.insert("sec_key", secret);
        document.insert("users", users);
    });
    const auto change = [&] {
        QString error;
        EXPECT_TRUE(core.store().setConfiguration(tesk::core::EMAIL_CONFIG_PATH,
                                                  {{"server", "other.quillon.test"}, {"port", 587}}, QString(), error));
        EXPECT_TRUE(core.store().setSecret(tesk::core::PROXY_CONFIG_PATH, QStringLiteral("changed")));
    };

    // Called once, before both uploads. The refused package must leave "changed" in place, though
    // the altered seal belongs to a different secret, and that same value then shows that the
    // second upload restored "proxy-key".
    change();
    HttpReply reply = upload(changed, ADMIN);
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_EQ(core.store().getSecret(tesk::core::PROXY_CONFIG_PATH), QStringLiteral("changed"));
    reply = upload(earlier, ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(core.store().getSecret(tesk::core::PROXY_CONFIG_PATH), QStringLiteral("proxy-key"));
    EXPECT_EQ(core.store().getConfiguration(tesk::core::EMAIL_CONFIG_PATH).value("server"),
              QVariant("mail.quillon.test"));
    EXPECT_EQ(leftInImex(), QStringList());
}

// The archive with every size its entry declares for its content (the
// local header's and the central directory's) set to the one given.
QByteArray declaring(QByteArray archive, quint32 size)
{
    // ZIP stores numbers with the lowest byte first: 1000, or 0x3E8, is written as E8 03 00 00.
    const auto patch = [&archive, size](qsizetype at) {
        for (int i = 0; i < 4; ++i)
            archive[at + i] = char((size >> (8 * i)) & 0xff);
    };
    const QByteArray local("PK\x03\x04", 4);
    const QByteArray central("PK\x01\x02", 4);
    // Offset 22 from a local header's signature holds the uncompressed size. The search goes on 4
    // bytes after each match, past the signature just handled. In the central directory the same
    // field is at 24, as its entries have one more 2-byte field before it.
    for (qsizetype at = archive.indexOf(local); at >= 0; at = archive.indexOf(local, at + 4))
        patch(at + 22);
    for (qsizetype at = archive.indexOf(central); at >= 0; at = archive.indexOf(central, at + 4))
        patch(at + 24);
    return archive;
}

// The core here is the test's own process: its peak is read after the
// kernel was told to start counting it again. One archive says how much its
// document holds, the other says a few bytes and gives 400 MiB.
TEST_F(ImportRouteIT, ADocumentThatInflatesPastTheBoundIsRefusedBeforeItIsRead)
{
    const QString sources = files.filePath(QStringLiteral("inflating"));
    ASSERT_TRUE(QDir().mkpath(sources));
    const QString document = QDir(sources).filePath(tesk::core::configpackage::GENERAL_SETTING_NAME);
    {
        // The inner scope closes the file before it is packed, so that the archive gets all of it.
        QFile file(document);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One MiB of spaces written 400 times gives 400 MiB that compress to very little, without
        // holding the whole document in this process.
        const QByteArray piece(1 << 20, ' ');
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(file.write(piece), piece.size());
    }
    const QString archive = files.filePath(QStringLiteral("inflating.zip"));
    ASSERT_TRUE(tesk::core::ExporterBlock::addToArchive({document}, archive, PASSWORD));
    QFile::remove(document);
    // The upload stays under 4 MiB, so receiving the archive cannot by itself explain a large rise
    // in memory.
    ASSERT_LT(QFileInfo(archive).size(), 4 << 20);
    QFile read(archive);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    const QByteArray declared = read.readAll();
    read.close();

    // The two bodies reach different refusals. The true size is turned down as too large from what
    // the entry declares; a declared 1000 bytes passes that check, and the refusal comes when the
    // content does not agree with it.
    for (const auto& [name, body, answer] :
         {std::tuple{"declared", declared, QByteArray("larger than")},
          std::tuple{"understated", declaring(declared, 1000), QByteArray("corruption or wrong password")}}) {
        SCOPED_TRACE(name);
        // Done for each body, since building the archive or handling the first body may already
        // have raised the peak.
        ASSERT_TRUE(testsupport::resetPeakMemory());
        const qint64 start = testsupport::memoryKib("VmRSS");
        ASSERT_GT(start, 0);

        const HttpReply reply = upload(body, ADMIN);
        EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
        EXPECT_TRUE(reply.body.contains(answer)) << reply.body.toStdString();
        // VmHWM is the highest resident size since the reset, while VmRSS above is the size at
        // that moment; their difference is what the request added at its worst.
        const qint64 peak = testsupport::memoryKib("VmHWM");
        // Both figures are in KiB, so the limit is 48 MiB, far below the 400 MiB the document
        // would take if it were held whole.
        EXPECT_LT(peak - start, 48 * 1024) << "from " << start << " kB to " << peak << " kB";
        EXPECT_EQ(leftInImex(), QStringList());
    }
}

// A package written for a caller without "users" write carries no
// credentials: its accounts keep the ones stored, a new one has none.
TEST_F(ImportRouteIT, APackageWithoutCredentialsLeavesTheStoredOnes)
{
    testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, "
                                              "api_key, settings) VALUES ('ann', 'Ann', 1, 'ann-key-digest', "
                                              "'{\"password\": \"pbkdf2-sha256$ann\", \"salt\": \"s\", "
                                              "\"email\": \"ann@quillon.test\"}')"));
    // Exported as MAINTAINER, which leaves the credentials out. The row for bob is added
    // afterwards and names no api_key, so nothing in the package could supply one.
    const QByteArray package = edited(exported(MAINTAINER), [](QVariantMap& document) {
        appendRow(document, "users", "shared_user",
                  {{"name", "bob"}, {"display_name", "Bob"}, {"active", 1}, {"directory_id", 1},
                   {"settings", "{}"}, {"ui_settings", "{}"}});
    });
    const QString secret = core.store().getSecret(tesk::core::configpackage::CONFIG_FEATURE_SECRET_KEY);
    // Changed after the export so that the import has something to write to ann's row. The display
    // name must come back while the key and password stay, which tells keeping the credentials
    // from skipping the row.
    testsupport::runSql(setup, QStringLiteral("UPDATE setup.shared_user SET display_name = 'Changed' WHERE name = 'ann'"));

    const HttpReply reply = upload(package, ADMIN, PASSWORD, NO_INVENTORY);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT display_name || ' ' || api_key || ' ' || "
                                                        "(settings::json->>'password') || ' ' || "
                                                        "(settings::json->>'email') FROM setup.shared_user "
                                                        "WHERE name = 'ann'")),
              QStringLiteral("Ann ann-key-digest pbkdf2-sha256$ann ann@quillon.test"));
    // The key is an empty string and not NULL, as NULL would make the whole concatenation NULL and
    // lose the "|{}".
    EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT api_key || '|' || settings FROM setup.shared_user "
                                                        "WHERE name = 'bob'")),
              QStringLiteral("|{}"));
    EXPECT_EQ(core.store().getSecret(tesk::core::configpackage::CONFIG_FEATURE_SECRET_KEY), secret);
    // Ordered by submodule, the result is one creation, for bob, and one edit, for ann.
    EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT string_agg(submodule, ',' ORDER BY submodule) FROM "
                                                        "audit.log WHERE module = 'user' AND (message LIKE '%/bob %' "
                                                        "OR message LIKE '%/ann %')")),
              QStringLiteral("create,edit"));
}

namespace {

// A "value" of false leaves out a whole part, while "values" goes one level down to name single
// groups inside it. This one leaves neither users nor inventory.
const QString ONLY_SETTINGS = QStringLiteral(R"({"users": {"value": false}, "inventory": {"value": false}})");
// The package holds the seeded scanner: the action rows leave it out.
const QString ONLY_ACTIONS = QStringLiteral(
    R"({"users": {"value": false}, "inventory": {"values": {"external_scanner_setting": {"value": false}}}})");
// Keeps the users in but drops the seeded scanner, so that a refusal over the inventory is about
// the added action.
const QString NO_SCANNERS = QStringLiteral(R"({"inventory": {"values": {"external_scanner_setting": {"value": false}}}})");

// A refused row fills refusedPart and a successful one fills users and actions; the other fields
// stay empty and are not compared.
struct RightsRow
{
    const char* name;
    QString key;
    // Empty for a package sent just as it was exported.
    std::function<void(QVariantMap&)> edit;
    QString selection;
    int status;
    // The part a refusal names; the state a success leaves.
    QString refusedPart;
    // What state("ann") is to show before its first "|", for example "ann:helper", or "ann:" when
    // no role was added.
    QString users;
    QString actions;
};

// GoogleTest prints a parameter through this operator when a test fails; without it the output
// would be a dump of the struct's bytes. It sits in the struct's own namespace so that the lookup
// finds it.
std::ostream& operator<<(std::ostream& out, const RightsRow& row)
{
    return out << row.name;
}

// The rows pair the same edits with different callers and selections. An added action is refused
// for MAINTAINER when selected, but passes under ONLY_SETTINGS, where the empty actions text shows
// it was not imported. Users are refused even unchanged if the caller lacks the right to write
// them.
const RightsRow RIGHTS_ROWS[] = {
    {"maintain alone adds the administrator role", MAINTAINER, linkTo("ann", "active", 2), QString(), 403, "users", {}, {}},
    {"maintain alone adds an external action", MAINTAINER, addAction, ONLY_ACTIONS, 403, "shared_external_action", {}, {}},
    {"maintain alone sends the users unchanged", MAINTAINER, {}, NO_INVENTORY, 403, "users", {}, {}},
    {"maintain alone imports the settings", MAINTAINER, addAction, ONLY_SETTINGS, 200, {}, "ann:", ""},
    {"users write adds the administrator role", USER_KEEPER, linkTo("ann", "active", 2), NO_INVENTORY, 403,
     "users", {}, {}},
    {"users write adds a directory granting the administrator role", USER_KEEPER, addAdministratorsDirectory,
     NO_INVENTORY, 403, "users", {}, {}},
    {"users write adds a role within its rights", USER_KEEPER, linkTo("ann", "name", "helper"), NO_INVENTORY, 200,
     {}, "ann:helper", ""},
    {"users write adds an external action", USER_KEEPER, addAction, NO_SCANNERS, 403, "shared_external_action", {}, {}},
    {"external write adds an external action", EXTERNAL_KEEPER, addAction, ONLY_ACTIONS, 200, {}, "ann:",
     "planted=/bin/planted"},
    {"external write sends the users", EXTERNAL_KEEPER, {}, QString(), 403, "users", {}, {}},
    {"an administrator adds both", ADMIN,
     [](QVariantMap& document) {
         // linkTo only builds the edit, so the second pair of parentheses runs it on the document,
         // and the action is then added to the same one.
         linkTo("ann", "active", 2)(document);
         addAction(document);
     },
     QString(), 200, {}, "ann:admin", "planted=/bin/planted"},
};

} // namespace

// Each caller imports an administrator's package, changed as an attacker
// would, with the mail server changed since the export: a refused part
// refuses the whole package, naming the part, and nothing changes.
class ImportRightsIT : public ImportRouteIT, public ::testing::WithParamInterface<RightsRow>
{
protected:
    void SetUp() override
    {
        ImportRouteIT::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Must be in the database before the test exports, as linkTo looks up ann and helper in
        // the package by name. Ann starts without roles, and helper grants only "users" read,
        // which keeps it within the rights of USER_KEEPER.
        testsupport::runSql(setup,
                            QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, "
                                           "settings) VALUES ('ann', 'Ann', 1, '', '{}');"
                                           "INSERT INTO setup.shared_role (name, display_name, rights) "
                                           "VALUES ('helper', 'Helper', '{\"users\": [\"read\"]}')"));
    }
};

TEST_P(ImportRightsIT, APartBeyondTheImportersRightsRefusesTheWholePackage)
{
    const RightsRow& row = GetParam();
    const QByteArray package = exported();
    ASSERT_FALSE(package.isEmpty());
    // An empty std::function counts as false here; calling it would throw.
    const QByteArray changed = row.edit ? edited(package, row.edit) : package;
    QString error;
    // The mail server belongs to the settings and needs no right over users or inventory. It shows
    // whether anything was written: a refusal must leave "other.quillon.test", a success must
    // bring back "mail.quillon.test".
    ASSERT_TRUE(core.store().setConfiguration(tesk::core::EMAIL_CONFIG_PATH,
                                              {{"server", "other.quillon.test"}, {"port", 587}}, QString(), error));
    // Taken after the mail server was changed, so the comparison for a refused row includes that
    // change.
    const QString before = state();

    const HttpReply reply = upload(changed, row.key, PASSWORD, row.selection);
    ASSERT_EQ(reply.status, row.status) << reply.body.toStdString();
    if (row.status == 403) {
        const QString text = tesk::jsonToMap(QString::fromUtf8(reply.body)).value("err").toString();
        EXPECT_TRUE(text.startsWith(QStringLiteral("Permission denied: the package's part \"%1\"").arg(row.refusedPart)))
            << text.toStdString();
        EXPECT_EQ(state(), before);
    } else {
        // Narrowed to ann so that the other accounts in the database need not be listed. The
        // adding of a role within the importer's rights gives "ann:helper||mail.quillon.test".
        EXPECT_EQ(state(QStringLiteral("ann")),
                  row.users + QLatin1Char('|') + row.actions + QStringLiteral("|mail.quillon.test"));
    }
    // The account whose roles an import changed is in the audit log, as the importer's change.
    const QString audited = testsupport::runSql(
        setup, QStringLiteral("SELECT string_agg(submodule || ' ' || source, ',') FROM audit.log WHERE system = "
                              "'config' AND module = 'user' AND message LIKE '%/ann roles%'"));
    // Both sides are truth values: the log must be empty exactly when the import was refused or
    // left ann without roles. "ann:helper" with 200 needs an entry; "ann:" with 200 must have
    // none.
    EXPECT_EQ(audited.isEmpty(), row.status != 200 || row.users == QStringLiteral("ann:")) << audited.toStdString();
    EXPECT_EQ(leftInImex(), QStringList());
}

// Each row becomes a test of its own with its own SetUp, so a failing row does not keep the others
// from running.
INSTANTIATE_TEST_SUITE_P(Rows, ImportRightsIT, ::testing::ValuesIn(RIGHTS_ROWS), testsupport::rowName<RightsRow>);

} // namespace importroute_it
