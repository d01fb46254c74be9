// The configuration import block on the core's own configuration store on
// the test cluster, with packages the export block writes (or that the test
// packs itself) given by "filepath"; the backup is the export block's
// picture of the configuration, as the shipped definitions take it.

#include "core/config/coreconfigcallers.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/hashutils.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigpaths.h"
#include "core/configpackage/configpackage.h"
#include "core/configpackage/exporterblock.h"
#include "core/configpackage/importerblock.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace importerblock_it {

using tesk::core::EMAIL_CONFIG_PATH;
using tesk::core::ImporterBlock;
using tesk::core::PROXY_CONFIG_PATH;
using namespace tesk::core::configpackage;

namespace {

// Checks the import by comparing pictures of the configuration: current() runs the exporter into a
// map, packageOf() packs such a map, and importFrom() imports the package with a fresh picture as
// the backup to fall back on. A good import must make current() equal to the exported map, and a
// refused or failed one must leave it as it was. The runs share one workflow context, which
// current() and importFrom() clear, so a result has to be read before the next run. Further tests
// call the unpacking, the writing of settings and the row ordering directly.
const QString PASSWORD = QStringLiteral("Long-package-passw0rd");

// Runs the exporter with a map of options set directly on the inherited member, so no workflow
// definition is needed. Each go() replaces the options as a whole.
class OptionExporter : public tesk::core::ExporterBlock
{
public:
    using ExporterBlock::ExporterBlock;
    bool go(const QVariantMap& options)
    {
        m_options = options;
        return run();
    }
};

// The importer's counterpart of OptionExporter. It is also created without go(), to call
// importConfig on its own.
class OptionImporter : public ImporterBlock
{
public:
    using ImporterBlock::ImporterBlock;
    bool go(const QVariantMap& options)
    {
        m_options = options;
        return run();
    }
};

// Writes the files (name to content) and packs them, in order, with the
// password; the package's path.
QString pack(const QString& folder, const QList<std::pair<QString, QByteArray>>& files,
             const QString& password = PASSWORD)
{
    QStringList paths;
    const QString sources = QDir(folder).filePath(QStringLiteral("sources"));
    QDir().mkpath(sources);
    for (const auto& [name, content] : files) {
        // The file object ends with the loop's iteration, which flushes and closes it; the
        // archiver would otherwise find content still sitting in the buffer.
        QFile file(QDir(sources).filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        paths.append(file.fileName());
    }
    // Calls with the same folder share this path, so a later package replaces the earlier one, and
    // a test that needs two at once must use two folders. Removing the old file first keeps its
    // entries out of the new archive.
    const QString archive = QDir(folder).filePath(QStringLiteral("package.zip"));
    QFile::remove(archive);
    EXPECT_TRUE(tesk::core::ExporterBlock::addToArchive(paths, archive, password));
    for (const QString& path : paths)
        QFile::remove(path);
    return archive;
}

class ImporterBlockIT : public testsupport::DbpgSuite<ImporterBlockIT>
{
public:
    static constexpr const char* database = "importerblock_it";
    static constexpr const char* instance = "importer-block";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A failed assertion here ends SetUp and keeps the test body from running, so the tests
        // can count on the store, the seeds and the loader being in place.
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(core.start(manager, setup, services), QString());
        // The seeded hashes are the true SHA-256 of their commands. An import computes the hash
        // from the command again, so made-up values here would come back changed and break the
        // comparison of the configuration before and after.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.shared_external_scanner, "
                                                  "setup.shared_external_action RESTART IDENTITY;"
                                                  "INSERT INTO setup.shared_external_scanner (name, command, cmd_hash) "
                                                  "VALUES ('scanner', '/usr/bin/scan', encode(sha256('/usr/bin/scan'), 'hex'));"
                                                  "INSERT INTO setup.shared_external_action (name, command, cmd_hash) "
                                                  "VALUES ('action', '/usr/bin/act', encode(sha256('/usr/bin/act'), 'hex'))"));
        QString error;
        ASSERT_TRUE(core.store().setConfiguration(EMAIL_CONFIG_PATH, {{"server", "mail.quillon.test"}, {"port", 25}},
                                                  QString(), error))
            << error.toStdString();
        // These secrets and the mail server set above are the known state that later checks name
        // literally, as in email-key after a reverted import.
        ASSERT_TRUE(core.store().setSecret(EMAIL_CONFIG_PATH, QStringLiteral("email-key")));
        ASSERT_TRUE(core.store().setSecret(PROXY_CONFIG_PATH, QStringLiteral("proxy-key")));
        // mkdir fails on a folder that exists, but the temporary folder is new for each test. The
        // data directory has to be there before the loader is pointed at it.
        ASSERT_TRUE(QDir().mkdir(dataDirectory()));
        loader = coretest::dataDirectoryLoader(core.iniFiles, dataDirectory());
        // The registry gets a plain pointer and the fixture keeps the ownership. A test that
        // registers another loader has to put this one back before its own goes away.
        services.add(loader.get());
        context.m_services = &services;
    }

    QString dataDirectory() const { return work.filePath(QStringLiteral("data")); }
    // A folder that does not exist lists as empty too, so this also holds for a run that stopped
    // before making one.
    QStringList leftInImex() const
    {
        return QDir(QDir(dataDirectory()).filePath(QStringLiteral("imex")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    // The settings document of the configuration as it is now.
    QVariantMap current()
    {
        // Drops the results of the previous run as well, so error variables must be read before
        // this is called.
        context.m_variables.clear();
        context.insert(QStringLiteral("export.password"), PASSWORD);
        OptionExporter exporter(context);
        // An ampersand makes the option refer to a context variable, here the password inserted
        // above. The plain bk names the variable the exporter writes its map to.
        EXPECT_TRUE(exporter.go({{"is_json", true}, {"bkJSON", "bk"}, {"password", "&export.password"},
                                 {"errorMessage", "export.error"}}));
        return context.m_variables.value(QStringLiteral("bk")).toMap();
    }

    // Both entries get the names the importer looks for. The workflows default to an empty object,
    // so tests that deal with settings need not mention them.
    QString packageOf(const QVariantMap& settings, const QByteArray& workflows = "{}")
    {
        return pack(work.path(), {{GENERAL_SETTING_NAME, tesk::compactJson(settings)}, {WF_SETTING_NAME, workflows}});
    }

    // Imports the file with the current configuration as its backup; the
    // run's context stays in `context`.
    bool importFrom(const QString& path, const QVariant& selection = QVariant(), const QString& password = PASSWORD)
    {
        // The backup has to be taken first: current() clears the shared context, and variables
        // inserted before it would be lost.
        const QVariantMap backup = current();
        context.m_variables.clear();
        context.insert(QStringLiteral("bk"), backup);
        context.insert(QStringLiteral("import.path"), path);
        context.insert(QStringLiteral("import.password"), password);
        // As the installation's own import, which any part may change.
        QVariantMap options{{"filepath", "&import.path"},
                            {"password", "&import.password"},
                            {"bkJSON", "&bk"},
                            {"installation", true},
                            {"errorMessage", "import.error"}};
        // An invalid selection leaves the option out altogether, which is a different case from
        // passing a text that cannot be parsed.
        if (selection.isValid()) {
            context.insert(QStringLiteral("import.setting"), selection);
            options.insert(QStringLiteral("setting"), QStringLiteral("&import.setting"));
        }
        OptionImporter importer(context);
        return importer.go(options);
    }

    // A variable that was not set gives an invalid QVariant, so comparing it with an expected
    // value fails and does not crash.
    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    // The order of these members matters, as they are destroyed from the last to the first: the
    // context goes before the services it points to, the loader before the registry that holds its
    // pointer, and the folder with all the files last.
    QTemporaryDir work;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::workflow::WorkflowContext context;
};

} // namespace

TEST_F(ImporterBlockIT, APackageBringsBackEverythingItHolds)
{
    const QVariantMap exported = current();
    const QString package = packageOf(exported);

    QString error;
    // From here each kind of content is changed: a setting, its secret, the feature key, a scanner
    // row and, by deletion, an action row. The import has to undo all of it.
    ASSERT_TRUE(core.store().setConfiguration(EMAIL_CONFIG_PATH, {{"server", "other.quillon.test"}, {"port", 587}},
                                              QString(), error));
    ASSERT_TRUE(core.store().setSecret(EMAIL_CONFIG_PATH, QStringLiteral("changed")));
    ASSERT_TRUE(core.store().setSecret(CONFIG_FEATURE_SECRET_KEY, QStringLiteral("changed-too")));
    testsupport::runSql(setup, QStringLiteral("UPDATE setup.shared_external_scanner SET command = '/usr/bin/other';"
                                              "DELETE FROM setup.shared_external_action"));
    // Proves that the picture notices the changes; if it did not, the equality after the import
    // would hold without anything being imported.
    ASSERT_NE(current(), exported);

    // Captures from here on, so the counts below take in the backup export and the import inside
    // importFrom() and the comparing export after it.
    testsupport::LogCapture capture;
    ASSERT_TRUE(importFrom(package)) << tesk::mapToJson(variable("import.error").toMap()).toStdString();
    EXPECT_EQ(current(), exported);
    // Read from the store itself as well, since the comparison of two exports would miss an error
    // that the exporter makes both times.
    EXPECT_EQ(core.store().getConfiguration(EMAIL_CONFIG_PATH).value("server"), QVariant("mail.quillon.test"));
    EXPECT_EQ(core.store().getSecret(EMAIL_CONFIG_PATH), QStringLiteral("email-key"));
    EXPECT_EQ(leftInImex(), QStringList());
    EXPECT_EQ(capture.countId(4499), 1);
    EXPECT_EQ(capture.countId(4501), 2);
    EXPECT_EQ(capture.countId(4504), 1);
    // The block's options log masks the backup, which holds the secrets.
    for (const QString& line : capture.sync())
        EXPECT_FALSE(line.contains(QLatin1String("email-key"))) << line.toStdString();
}

// Every user with its directory and exactly its roles, by name: what an
// import must keep whatever ids the rows get.
QString userLinks(const QVariantMap& setup)
{
    // A user with two roles gives a text like gap-user-a@gap-dir-a:gap-role-a,gap-role-b and one
    // without roles ends at the colon. The left joins turn a broken link into a question mark
    // instead of hiding it. The outer coalesce is needed because a NULL would make the user's
    // whole text NULL, and string_agg would skip that user.
    return testsupport::runSql(
        setup, QStringLiteral("SELECT string_agg(u.name || '@' || coalesce(d.name, '?') || ':' || coalesce("
                              "(SELECT string_agg(coalesce(r.name, '?'), ',' ORDER BY r.name) "
                              "FROM setup.shared_user_role ur LEFT JOIN setup.shared_role r USING (role_id) "
                              "WHERE ur.user_id = u.user_id), ''), ' ' ORDER BY u.name) "
                              "FROM setup.shared_user u LEFT JOIN setup.shared_directory d USING (directory_id)"));
}

// The import numbers the rows again from 1, so the export must write the
// links as positions: with deleted directories, roles and users before the
// others, the old ids would hand roles and directories to other accounts.
TEST_F(ImporterBlockIT, UsersKeepTheirRolesAndDirectoryAcrossGapsInTheIds)
{
    // In each table a row that is deleted again comes before one that stays, which leaves holes in
    // the ids. The cleanup goes by name, as the import gives the rows new ids, and removes the
    // users before the directories they refer to.
    const testsupport::ScopedSql gaps(
        setup,
        QStringLiteral(
            "INSERT INTO setup.shared_directory (name, type) VALUES ('gap-dir-gone', 'local'), "
            "('gap-dir-a', 'local'), ('gap-dir-gone2', 'local'), ('gap-dir-b', 'local');"
            "INSERT INTO setup.shared_role (name, display_name, rights) VALUES ('gap-role-gone', 'G', '{}'), "
            "('gap-role-a', 'A', '{}'), ('gap-role-gone2', 'G', '{}'), ('gap-role-b', 'B', '{}');"
            "INSERT INTO setup.shared_user (name, directory_id) SELECT u, directory_id FROM setup.shared_directory, "
            "(VALUES ('gap-user-gone', 'gap-dir-a'), ('gap-user-a', 'gap-dir-a'), ('gap-user-gone2', 'gap-dir-b'), "
            "('gap-user-b', 'gap-dir-b'), ('gap-user-c', 'gap-dir-b')) v(u, d) WHERE name = d;"
            "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, role_id "
            "FROM setup.shared_user, setup.shared_role, (VALUES ('gap-user-gone', 'gap-role-a'), "
            "('gap-user-a', 'gap-role-a'), ('gap-user-a', 'gap-role-b'), ('gap-user-gone2', 'gap-role-b'), "
            "('gap-user-b', 'gap-role-b')) v(u, r) WHERE shared_user.name = u AND shared_role.name = r;"
            "DELETE FROM setup.shared_user WHERE name LIKE 'gap-user-gone%';"
            "DELETE FROM setup.shared_role WHERE name LIKE 'gap-role-gone%';"
            "DELETE FROM setup.shared_directory WHERE name LIKE 'gap-dir-gone%'"),
        QStringLiteral("DELETE FROM setup.shared_user WHERE name LIKE 'gap-%';"
                       "DELETE FROM setup.shared_role WHERE name LIKE 'gap-%';"
                       "DELETE FROM setup.shared_directory WHERE name LIKE 'gap-%'"));
    // The key column comes from the table name: shared_user loses its first seven characters and
    // becomes user_id. A largest id above the row count proves a hole, as with ids 1, 2 and 4,
    // where 4 is more than 3 rows.
    for (const char* table : {"shared_directory", "shared_role", "shared_user"}) {
        const QString key = QString::fromLatin1(table).mid(QStringLiteral("shared_").size()) + QStringLiteral("_id");
        ASSERT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT max(%1) > count(*) FROM setup.%2")
                                                 .arg(key, QString::fromLatin1(table))),
                  QStringLiteral("true"))
            << table << " has no gap";
    }
    const QString before = userLinks(setup);
    // Makes sure the links are as intended before they are compared: one user with two roles, one
    // with one role and one with none, spread over two directories.
    ASSERT_TRUE(before.contains(QLatin1String("gap-user-a@gap-dir-a:gap-role-a,gap-role-b gap-user-b@gap-dir-b:gap-role-b "
                                              "gap-user-c@gap-dir-b:")))
        << before.toStdString();

    const QVariantMap exported = current();
    ASSERT_TRUE(importFrom(packageOf(exported))) << tesk::mapToJson(variable("import.error").toMap()).toStdString();
    EXPECT_EQ(userLinks(setup), before);
    // The ids differ now, yet the exports are equal, because the document holds positions and not
    // ids.
    EXPECT_EQ(current(), exported);
}

TEST_F(ImporterBlockIT, TheSelectionLeavesOutWhatItTurnsOff)
{
    const QVariantMap exported = current();
    // This one file is imported twice below, so a run has to leave the file it was given in place.
    const QString package = packageOf(exported);
    QString error;
    ASSERT_TRUE(core.store().setConfiguration(EMAIL_CONFIG_PATH, {{"server", "other.quillon.test"}, {"port", 587}},
                                              QString(), error));
    testsupport::runSql(setup, QStringLiteral("DELETE FROM setup.shared_external_action"));
    // The switches come as the text false and as the numbers 1 and 0, and all of these forms must
    // be understood. Server settings and actions are off, so the changed mail server stays and the
    // deleted action does not return, while the import as a whole still succeeds.
    ASSERT_TRUE(importFrom(package, R"({"settings": {"values": {"server_setting": {"value": "false"}}},
                                       "inventory": {"values": {"external_scanner_setting": {"value": 1},
                                                                "external_action_setting": {"value": 0}}}})"));
    EXPECT_EQ(core.store().getConfiguration(EMAIL_CONFIG_PATH).value("server"), QVariant("other.quillon.test"));
    EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT count(*) FROM setup.shared_external_action")),
              QStringLiteral("0"));

    // Text that is no JSON selects everything.
    ASSERT_TRUE(importFrom(package, QStringLiteral("not json")));
    // With everything selected the same package brings back both parts that were left out before.
    EXPECT_EQ(current(), exported);
}

// A package chooses neither the tables it empties nor the names that reach
// the database, nor other settings or secrets than the export's.
TEST_F(ImporterBlockIT, APackageOutsideTheExportedPartsChangesNothing)
{
    const QVariantMap exported = current();
    // Nested maps come out of a QVariant as copies, so a change deep inside has to be inserted
    // back level by level. The document is taken by value, which leaves the exported map intact
    // for the other cases.
    const auto withUsers = [](QVariantMap document, const std::function<void(QVariantMap&)>& change) {
        QVariantMap users = document.value(USERS_PART).toMap();
        change(users);
        document.insert(USERS_PART, users);
        return document;
    };
    const auto withScanners = [](QVariantMap document, const std::function<void(QVariantMap&)>& change) {
        QVariantMap inventory = document.value(INVENTORY_PART).toMap();
        QVariantMap table = inventory.value(TBNAME_SHARED_EXT_SCANNER).toMap();
        change(table);
        inventory.insert(TBNAME_SHARED_EXT_SCANNER, table);
        document.insert(INVENTORY_PART, inventory);
        return document;
    };
    // The parent and the key join to /admin/config/ssl. In key order zz_group follows the exported
    // groups, so the bad path comes after valid ones, and still nothing may be changed.
    QVariantMap otherPath = exported;
    {
        QVariantMap settings = otherPath.value(SETTINGS_PART).toMap();
        settings.insert(QStringLiteral("zz_group"),
                        QVariantMap{{"parent_id", "/admin/config"},
                                    {"values", QVariantList{QVariantMap{{"key", "ssl"}, {"value", QVariantMap()},
                                                                        {"sec_key", "stolen"}}}}});
        otherPath.insert(SETTINGS_PART, settings);
    }
    const struct
    {
        const char* name;
        QVariantMap document;
        QString error;
    } cases[] = {
        {"the parameter table",
         withScanners(exported, [](QVariantMap& t) { t.insert(TABLE_KEY, QStringLiteral("shared_parameter")); }),
         "Invalid table in package: setup.shared_parameter"},
        {"another schema", withScanners(exported, [](QVariantMap& t) { t.insert(SCHEMA_KEY, QStringLiteral("public")); }),
         "Invalid table in package: public.shared_external_scanner"},
        {"a column outside the table's",
         withScanners(exported,
                      [](QVariantMap& t) {
                          // The row has two proper columns besides the bad one, so a single
                          // unknown name is enough to refuse the package. The error quotes the
                          // name exactly as it was given.
                          t.insert(VALUES_KEY, QVariantMap{{"0", QVariantMap{{"name", "x"}, {"command", "/bin/x"},
                                                                             {"id) VALUES (1); --", 1}}}});
                      }),
         "Invalid column in package: id) VALUES (1); --"},
        {"a settings path outside the groups", otherPath, "Invalid configuration path in package: /admin/config/ssl"},
        {"the users' secret under another name",
         withUsers(exported,
                   [](QVariantMap& u) {
                       u.insert(SEC_KEY, QVariantMap{{"key", "/admin/config/email"}, {"value", "stolen"}});
                   }),
         "Invalid configuration path in package: /admin/config/email"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(importFrom(packageOf(c.document)));
        // The code and the error have to be checked before current() is called below, which clears
        // them.
        EXPECT_EQ(variable("_errorCode"), QVariant(400));
        EXPECT_EQ(variable("import.error"), QVariant(QVariantMap{{"err", c.error}}));
        EXPECT_EQ(current(), exported);
        // The settings path is tested for a stored secret on its own, since the exported picture
        // does not cover a path outside its groups.
        EXPECT_EQ(core.store().getSecret(QStringLiteral("/admin/config/ssl")), QString());
        EXPECT_EQ(leftInImex(), QStringList());
    }
}

TEST_F(ImporterBlockIT, AnImportedItemKeepsOnlyTheHashOfItsOwnCommand)
{
    QVariantMap document = current();
    QVariantMap inventory = document.value(INVENTORY_PART).toMap();
    QVariantMap table = inventory.value(TBNAME_SHARED_EXT_SCANNER).toMap();
    // Replaces all scanner rows with one whose hash does not belong to its command. The import
    // succeeds, but the stored hash must be the SHA-256 of /bin/evil and not h1.
    table.insert(VALUES_KEY, QVariantMap{{"0", QVariantMap{{"name", "evil"}, {"command", "/bin/evil"}, {"cmd_hash", "h1"}}}});
    inventory.insert(TBNAME_SHARED_EXT_SCANNER, table);
    document.insert(INVENTORY_PART, inventory);
    ASSERT_TRUE(importFrom(packageOf(document)));
    EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT cmd_hash FROM setup.shared_external_scanner "
                                                        "WHERE name = 'evil'")),
              tesk::hashString(QStringLiteral("/bin/evil"), QCryptographicHash::Sha256));
}

TEST_F(ImporterBlockIT, AFailingUsersStepRevertsEveryPart)
{
    const QVariantMap exported = current();
    QVariantMap document = exported;
    QVariantMap settings = document.value(SETTINGS_PART).toMap();
    QVariantMap server = settings.value(QStringLiteral("server_setting")).toMap();
    // The mail record is the first of the group's list. It gets a new server and a new secret, so
    // that the settings part has something to take back when the users part fails.
    QVariantList records = server.value(VALUES_KEY).toList();
    QVariantMap email = records.value(0).toMap();
    email.insert(VALUE_KEY, QVariantMap{{"server", "imported.quillon.test"}, {"port", 25}});
    email.insert(SEC_KEY, QStringLiteral("imported-key"));
    records[0] = email;
    server.insert(VALUES_KEY, records);
    settings.insert(QStringLiteral("server_setting"), server);
    document.insert(SETTINGS_PART, settings);
    QVariantMap users = document.value(USERS_PART).toMap();
    QVariantMap roles = users.value(TBNAME_SHARED_ROLE).toMap();
    QVariantMap rows = roles.value(VALUES_KEY).toMap();
    // Copying an existing role gives the new row all the columns a role needs; its name and active
    // are then set.
    QVariantMap refused = rows.value(QStringLiteral("0")).toMap();
    ASSERT_FALSE(refused.isEmpty());
    refused.insert(QStringLiteral("name"), QStringLiteral("refused"));
    // A role like any other: a second administrator role is refused before the store is asked.
    refused.insert(QStringLiteral("active"), 1);
    // The rows are keyed from 0 without holes, so their number is the next free key: with three
    // rows, 0 to 2, the new one gets 3 and comes last.
    rows.insert(QString::number(rows.size()), refused);
    roles.insert(VALUES_KEY, rows);
    users.insert(TBNAME_SHARED_ROLE, roles);
    document.insert(USERS_PART, users);

    // The trigger refuses this one name alone. It is still in place while the import is reverted,
    // so the original roles must be able to pass it. It is dropped at the end of the scope, before
    // other tests add roles.
    const testsupport::ScopedSql trigger(
        setup,
        QStringLiteral("CREATE FUNCTION setup.refuse_role() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "IF NEW.name = 'refused' THEN RAISE EXCEPTION 'role refused'; END IF; RETURN NEW; END $$;"
                       "CREATE TRIGGER refuse_role BEFORE INSERT ON setup.shared_role "
                       "FOR EACH ROW EXECUTE FUNCTION setup.refuse_role()"),
        QStringLiteral("DROP TRIGGER refuse_role ON setup.shared_role; DROP FUNCTION setup.refuse_role()"));
    testsupport::LogCapture capture;
    EXPECT_FALSE(importFrom(packageOf(document)));
    EXPECT_EQ(variable("_errorCode"), QVariant(400));
    // The database's own message has to reach the caller inside the err entry, so this looks for a
    // part of the text and not for the whole.
    const QString error = variable("import.error").toMap().value("err").toString();
    EXPECT_TRUE(error.contains(QLatin1String("role refused"))) << error.toStdString();
    EXPECT_EQ(current(), exported);
    // The package carried imported-key, so finding email-key here shows that secrets are reverted
    // along with the values.
    EXPECT_EQ(core.store().getSecret(EMAIL_CONFIG_PATH), QStringLiteral("email-key"));
    EXPECT_EQ(capture.countId(4497) + capture.countId(4498) + capture.countId(4900) + capture.countId(4901), 0);
}

TEST_F(ImporterBlockIT, APackageThatCannotBeReadIsRefused)
{
    // Taken while the mail server is still mail.quillon.test. The last step below relies on this
    // differing from the server then in the store.
    const QByteArray settings = tesk::compactJson(current());
    const QString missing = work.filePath(QStringLiteral("missing.zip"));
    EXPECT_FALSE(importFrom(missing));
    // Here the error is plain text and no error code is set, unlike a package refused for its
    // content, which gives a map with err and the code 400.
    EXPECT_EQ(variable("import.error"), QVariant(QStringLiteral("Archive could not be opened")));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("_errorCode")));
    EXPECT_EQ(leftInImex(), QStringList());

    EXPECT_FALSE(importFrom(packageOf(current()), QVariant(), QStringLiteral("wrong password")));
    EXPECT_EQ(variable("import.error"), QVariant(QStringLiteral("Archive could not be opened")));

    // An entry whose name differs in case only passes, but is not the
    // settings document: nothing is taken from it.
    QString error;
    ASSERT_TRUE(core.store().setConfiguration(EMAIL_CONFIG_PATH, {{"server", "kept.quillon.test"}, {"port", 25}},
                                              QString(), error));
    // The import reports success although it takes nothing. Had the entry been read, the server
    // would be mail.quillon.test again and not the kept one.
    EXPECT_TRUE(importFrom(pack(work.path(), {{QStringLiteral("SETTINGS_EXPORT.JSON"), settings}})));
    EXPECT_EQ(core.store().getConfiguration(EMAIL_CONFIG_PATH).value("server"), QVariant("kept.quillon.test"));
}

TEST_F(ImporterBlockIT, UnpackingChecksNamesPasswordAndFormat)
{
    const QString target = work.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkdir(target));
    const QString notZip = work.filePath(QStringLiteral("plain.zip"));
    {
        // The braces close the file, so its content is on disk before it is offered as an archive.
        QFile file(notZip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[1, 2]");
    }
    const struct
    {
        const char* name;
        QList<std::pair<QString, QByteArray>> files;
        QString password;
        bool unpacked;
        QString error;
        // What the target folder holds afterwards. When a third name stops the unpacking, the
        // entry before it has already been written and stays there.
        QStringList left;
    } cases[] = {
        {"both documents", {{"settings_export.json", "{}"}, {"wf_config_export.json", "{\"a\":1}"}}, PASSWORD, true,
         {}, {"settings_export.json", "wf_config_export.json"}},
        {"a third name",
         {{"settings_export.json", "{}"}, {"evil.sh", "x"}},
         PASSWORD,
         false,
         "Invalid format, the archive file contain a non-valid file name='evil.sh'",
         {"settings_export.json"}},
        {"another letter case", {{"SETTINGS_EXPORT.JSON", "{}"}}, PASSWORD, true, {}, {"SETTINGS_EXPORT.JSON"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty folder, or files from the one before would show up in its
        // listing.
        QDir(target).removeRecursively();
        QDir().mkdir(target);
        // Packed anew for each case, because a successful extraction removes the archive; after a
        // refusal it is still there.
        const QString archive = pack(work.path(), c.files);
        QString error;
        EXPECT_EQ(ImporterBlock::extractArchive(archive, target, c.password, error), c.unpacked);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(QFileInfo::exists(archive), !c.unpacked);
        const QStringList left = QDir(target).entryList(QDir::Files, QDir::Name);
        EXPECT_EQ(left, c.left);
        // Unpacked files may be read and written by their owner and by nobody else. On Unix Qt
        // reports the owner's rights a second time as those of the current user, hence the four
        // flags.
        for (const QString& name : left)
            EXPECT_EQ(QFileInfo(QDir(target).filePath(name)).permissions(),
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }

    QString error;
    const QString archive = pack(work.path(), {{"settings_export.json", QByteArray(4096, 'x')}});
    EXPECT_FALSE(ImporterBlock::extractArchive(archive, target, QStringLiteral("wrong"), error));
    EXPECT_FALSE(error.isEmpty());
    // Cleared so that the comparison below sees the text of the next call alone. That text names
    // the file without its folder.
    error.clear();
    EXPECT_FALSE(ImporterBlock::extractArchive(notZip, target, PASSWORD, error));
    EXPECT_EQ(error, QStringLiteral("Archive could not be opened; archive_name='plain.zip'"));
}

TEST_F(ImporterBlockIT, SettingsItemsAreWrittenInOrderUntilTheFirstRefusal)
{
    const QVariantMap exported = current();
    // Collects the present value of each exported setting by its key. The cases write these same
    // values back, so the successful ones leave the configuration unchanged and the final
    // comparison can cover all of them.
    QVariantMap stored;
    for (const QVariant& group : exported.value(SETTINGS_PART).toMap())
        for (const QVariant& item : group.toMap().value(VALUES_KEY).toList())
            stored.insert(item.toMap().value(KEY_KEY).toString(), item.toMap().value(VALUE_KEY));
    const auto item = [&](const char* key) { return QVariantMap{{"key", key}, {"value", stored.value(key)}}; };
    const auto group = [](const QVariantList& items) {
        return QVariantMap{{"parent_id", "/admin/config"}, {"values", items}};
    };
    // The port is not a number, so the store refuses the value. The secret that comes with it must
    // not be written either.
    QVariantMap refusedEmail = item("email");
    refusedEmail.insert(VALUE_KEY, QVariantMap{{"port", "not a port"}});
    refusedEmail.insert(SEC_KEY, QStringLiteral("replaced-key"));
    QVariantMap emailWithoutSecret = item("email");
    emailWithoutSecret.insert(SEC_KEY, QString());
    // An item with values of its own stands for its sub-items, and its own key does not appear in
    // the paths. The indexes are taken as text, so 10 comes before 2: scanhistory, quarantine,
    // sanitize, auditlog.
    const QVariantMap nested{
        {"key", "ignored"},
        {"values", QVariantMap{{"0", item("scanhistory")}, {"1", item("quarantine")}, {"2", item("auditlog")},
                               {"10", item("sanitize")}}}};
    const struct
    {
        const char* name;
        tesk::core::DbModeType mode;
        QVariantMap settings;
        bool written;
        QString error;
        // The paths reached, in order. A path whose value is refused is listed, as with update in
        // the shared mode, but an item without a value stops the run before its path is added.
        QStringList paths;
    } cases[] = {
        {"nothing", tesk::core::DbModeType::Standalone, {}, true, {}, {}},
        {"a group without items", tesk::core::DbModeType::Standalone, {{"a", QVariantMap{{"parent_id", "/admin/config"}}}},
         true, {}, {}},
        {"groups in key order, sub-items in the text order of their indexes", tesk::core::DbModeType::Standalone,
         {{"b", group({item("skip")})}, {"a", group({nested})}}, true, {},
         {"/admin/config/scanhistory", "/admin/config/quarantine", "/admin/config/sanitize", "/admin/config/auditlog",
          "/admin/config/skip"}},
        {"an item without value", tesk::core::DbModeType::Standalone,
         {{"a", group({item("skip"), QVariantMap{{"key", "update"}}})}}, false, "Missing value of key: update",
         {"/admin/config/skip"}},
        {"delete after import in a shared database", tesk::core::DbModeType::Shared, {{"a", group({item("update")})}}, false,
         "Invalid value: deleteafterimport. You cannot 'delete file after import' when using shared database mode",
         {"/admin/config/update"}},
        {"delete after import alone", tesk::core::DbModeType::Standalone, {{"a", group({item("update")})}}, true, {},
         {"/admin/config/update"}},
        {"a refused value keeps its secret", tesk::core::DbModeType::Standalone, {{"a", group({refusedEmail})}}, false,
         {}, {"/admin/config/email"}},
        {"an empty secret writes the value alone", tesk::core::DbModeType::Standalone,
         {{"a", group({emailWithoutSecret})}}, true, {}, {"/admin/config/email"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode comes from the registered loader, so each case registers its own. It lives
        // until the end of the iteration, and the fixture's loader has to be registered again
        // before that, or the registry would keep a pointer to a destroyed object.
        const auto modeLoader = coretest::coreConfigLoader(core.iniFiles, c.mode);
        services.add(modeLoader.get());
        OptionImporter importer(context);
        QStringList paths;
        QString error;
        EXPECT_EQ(importer.importConfig(&core.store(), c.settings, paths, error), c.written);
        // A refusal for which the case gives no text passes with whatever message it has; a
        // success must leave the error empty.
        if (!c.error.isEmpty() || c.written) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(paths, c.paths);
        // Holds for each case: neither a refused value nor an empty secret may replace the stored
        // one.
        EXPECT_EQ(core.store().getSecret(EMAIL_CONFIG_PATH), QStringLiteral("email-key"));
        services.add(loader.get());
    }
    EXPECT_EQ(current(), exported);
}

// Text order would put 10 before 2. The rows must be sorted as numbers, 0, 1, 2, 10, and appended,
// so the row already in the list stays in front.
TEST(ImporterReOrderMapTest, RowsComeInNumericOrderAfterThoseAlreadyThere)
{
    QList<QVariantMap> ordered{{{"row", "before"}}};
    tesk::core::internal::reOrderMap(
        {{"10", QVariantMap{{"row", 10}}}, {"2", QVariantMap{{"row", 2}}}, {"0", QVariantMap{{"row", 0}}},
         {"1", QVariantMap{{"row", 1}}}},
        ordered);
    QVariantList rows;
    for (const QVariantMap& row : ordered)
        rows.append(row.value("row"));
    EXPECT_EQ(rows, (QVariantList{"before", 0, 1, 2, 10}));
}

} // namespace importerblock_it
