/*
 * Checks the module's setup and utils commands on a PostgreSQL server, from parameters, secrets
 * and external items to table import, password change and vacuum. Tests send commands through ok,
 * or through m_module.command where they judge the answer themselves, and use a plain SQL session
 * to look at or alter the database from outside. Events reach an EventLog through the record
 * callback; a log has to be booked before the change it should see. The password tests have their
 * own fixture, in which the module connects as a role created for the test.
 */
#include "moduleloader.h"
#include "testdatabase.h"

#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

namespace rc = tesk::dbpg::rc;

// The events one subscription received, for the test thread to wait on.
class EventLog
{
public:
    void add(const QVariantMap& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.append(event);
        m_changed.notify_all();
    }

    // True once the log holds at least count events, at once if it already does; false after the
    // timeout. The condition is tested under the mutex that add holds, so an event can't slip in
    // between that test and the wait.
    bool waitFor(int count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_events.size() >= count; });
    }

    QList<QVariantMap> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    // The payload is JSON text inside the event. An index past the end or text that is no JSON
    // object gives an empty map, so a missing event shows up as a failed comparison.
    QVariantMap payloadOf(int index)
    {
        const QString payload = events().value(index).value(QStringLiteral("payload")).toString();
        return QJsonDocument::fromJson(payload.toUtf8()).toVariant().toMap();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<QVariantMap> m_events;
};

// The callback handed to the module. Context is the EventLog pointer given to book, and the event
// is copied into that log.
void record(QVariantMap* event, void* context)
{
    static_cast<EventLog*>(context)->add(*event);
}

// The module set up on a database of its own, so that the item tables start empty.
class DbpgSetupCommandsIT : public testing::Test
{
protected:
    void SetUp() override
    {
        const QString missing = TestDatabase::missingEnvironment();
        if (!missing.isEmpty())
            GTEST_FAIL() << missing.toStdString();
        ASSERT_TRUE(m_module.load()) << m_module.errorString().toStdString();
        // A new name for each test, not one per suite: tests below expect tables without rows and
        // an imported table whose first ids are 1 and 2.
        m_database = TestDatabase::freshName(QStringLiteral("setup"));
        const QVariantMap answer = m_module.setup(TestDatabase::setupMap(m_database, QStringLiteral("setup-core")));
        ASSERT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
        m_instance = answer.value(QStringLiteral("instance_id")).toInt();
        m_session = std::make_unique<PlainSession>(m_database);
        ASSERT_TRUE(m_session->isOpen()) << m_session->error().toStdString();
    }

    void TearDown() override { m_module.teardown(); }

    // Runs a command that must succeed; its results.
    QVariantList ok(const QString& command, const QVariantList& arguments, bool lowPriority = false)
    {
        const QVariantMap answer = m_module.command(command, arguments, lowPriority);
        EXPECT_EQ(ModuleLoader::code(answer), 0) << command.toStdString() << ": "
                                                 << ModuleLoader::error(answer).toStdString();
        return ModuleLoader::results(answer);
    }

    // Has to run before the command whose event is awaited: PostgreSQL delivers a notification
    // just to sessions that are already listening.
    void book(const QString& event, EventLog* log)
    {
        ASSERT_EQ(ModuleLoader::code(m_module.book(event, record, log)), 0);
    }

    // A notification sent after the others of the test: once it is in, they are too.
    void sync(EventLog* sentinel, int count)
    {
        // PostgreSQL delivers notifications in the order in which their transactions commit, and
        // by now the commands have answered. That lets a test claim that no further event came.
        // The sentinel log must be booked on setup_sentinel, and count is the total it should
        // hold, not the number still to come.
        ASSERT_TRUE(m_session->exec(QStringLiteral("SELECT pg_notify('setup_sentinel', '')")));
        ASSERT_TRUE(sentinel->waitFor(count));
    }

    ModuleLoader m_module;
    QString m_database;
    int m_instance = 0;
    std::unique_ptr<PlainSession> m_session;
};

using Row = QVariantList;

TEST_F(DbpgSetupCommandsIT, SharedParametersRoundTripAndAnnounceTheWritersTime)
{
    EventLog changes, sentinel;
    book(QStringLiteral("on_param_changed"), &changes);
    book(QStringLiteral("setup_sentinel"), &sentinel);
    const QString key = QStringLiteral("/admin/config/session");

    // An unknown key is no error: the command succeeds with an empty list.
    EXPECT_TRUE(ok(QStringLiteral("setup.fetchSharedParameter"), {key}).isEmpty());
    // A time far from the server's clock: the event must carry it unchanged.
    const qulonglong written = 1000000000123ULL;
    ok(QStringLiteral("setup.addSharedParameter"), {key, QStringLiteral("{\"a\":1}"), written});
    EXPECT_EQ(ok(QStringLiteral("setup.fetchSharedParameter"), {key}),
              QVariantList{Row({QStringLiteral("{\"a\":1}")})});

    const qulonglong later = 1000000000999ULL;
    // An update answers one row holding the number of records it changed, 1 here and 0 for the
    // unknown key below.
    EXPECT_EQ(ok(QStringLiteral("setup.updateSharedParameter"), {key, QStringLiteral("{\"a\":2}"), later}),
              QVariantList{Row({qlonglong(1)})});
    EXPECT_EQ(ok(QStringLiteral("setup.fetchSharedParameter"), {key}),
              QVariantList{Row({QStringLiteral("{\"a\":2}")})});
    // Adding a key that exists replaces its value.
    ok(QStringLiteral("setup.addSharedParameter"), {key, QStringLiteral("{\"a\":3}"), qulonglong(7)});
    // The add carried time 7, far older than the stored 1000000000999, and still won: an older
    // time does not keep a write out.
    EXPECT_EQ(ok(QStringLiteral("setup.fetchSharedParameter"), {key}),
              QVariantList{Row({QStringLiteral("{\"a\":3}")})});
    // An update of a key nobody stored changes nothing and says so.
    EXPECT_EQ(ok(QStringLiteral("setup.updateSharedParameter"),
                 {QStringLiteral("/nowhere"), QStringLiteral("{}"), qulonglong(8)}),
              QVariantList{Row({qlonglong(0)})});

    sync(&sentinel, 1);
    // Add, update and the replacing add make three; the update of /nowhere changed no record and
    // sent nothing.
    ASSERT_EQ(changes.events().size(), 3);
    const QList<qulonglong> times = {written, later, 7};
    for (int i = 0; i < 3; ++i) {
        const QVariantMap payload = changes.payloadOf(i);
        EXPECT_EQ(payload.value(QStringLiteral("key")).toString(), key);
        EXPECT_EQ(payload.value(QStringLiteral("last_time")).toULongLong(), times.at(i));
    }
}

TEST_F(DbpgSetupCommandsIT, PrivateParametersBelongToTheirInstanceAndAnnounceNothing)
{
    EventLog changes, sentinel;
    book(QStringLiteral("on_param_changed"), &changes);
    book(QStringLiteral("setup_sentinel"), &sentinel);
    const QString key = QStringLiteral("/admin/config/ssl");
    const int other = m_instance + 1;

    ok(QStringLiteral("setup.addPrivateParameter"), {m_instance, key, QStringLiteral("{\"mine\":true}")});
    ok(QStringLiteral("setup.addPrivateParameter"), {other, key, QStringLiteral("{\"mine\":false}")});
    // Both instances hold the same key. The update must touch one record, which the answer 1 and
    // the unchanged value of the other show.
    EXPECT_EQ(ok(QStringLiteral("setup.updatePrivateParameter"), {m_instance, key, QStringLiteral("{\"v\":2}")}),
              QVariantList{Row({qlonglong(1)})});
    EXPECT_EQ(ok(QStringLiteral("setup.fetchPrivateParameter"), {m_instance, key}),
              QVariantList{Row({QStringLiteral("{\"v\":2}")})});
    EXPECT_EQ(ok(QStringLiteral("setup.fetchPrivateParameter"), {other, key}),
              QVariantList{Row({QStringLiteral("{\"mine\":false}")})});
    EXPECT_EQ(ok(QStringLiteral("setup.updatePrivateParameter"), {other + 1, key, QStringLiteral("{}")}),
              QVariantList{Row({qlonglong(0)})});
    // Not a shared parameter.
    EXPECT_TRUE(ok(QStringLiteral("setup.fetchSharedParameter"), {key}).isEmpty());

    // Without this wait an empty log could also mean that an event was still on its way.
    sync(&sentinel, 1);
    EXPECT_TRUE(changes.events().isEmpty());
}

TEST_F(DbpgSetupCommandsIT, TheSchemaConfigurationIsOneDocumentWithItsHistoryAndEveryChangeIsAnnounced)
{
    EventLog changes, sentinel;
    book(QStringLiteral("on_config_changed"), &changes);
    book(QStringLiteral("setup_sentinel"), &sentinel);

    EXPECT_TRUE(ok(QStringLiteral("setup.getLatestConfig"), {}).isEmpty());
    // Quotes and a JSON look-alike travel as bound text.
    const QString first = QStringLiteral("{\"a\":\"it's\"}'); DROP TABLE setup.shared_config; --");
    // The text is no valid JSON as a whole and yet comes back character for character, so it is
    // kept as text and not parsed.
    ok(QStringLiteral("setup.upsertConfig"), {first});
    EXPECT_EQ(ok(QStringLiteral("setup.getLatestConfig"), {}), QVariantList{Row({1, first})});
    ok(QStringLiteral("setup.upsertConfig"), {QStringLiteral("{\"a\":2}")});
    // The leading number is 1 again: the second write replaced the document instead of adding one.
    EXPECT_EQ(ok(QStringLiteral("setup.getLatestConfig"), {}), QVariantList{Row({1, QStringLiteral("{\"a\":2}")})});

    ok(QStringLiteral("setup.addHistory"), {QStringLiteral("@@ -1 +1 @@\n-a\n+b\n")});
    ok(QStringLiteral("setup.addHistory"), {QStringLiteral("@@ -1 +1 @@\n-b\n+c\n")});
    // Read by SQL in order of id. The session gives values as text, so a true boolean is t; an
    // unset optional means that the query failed, not that it found no rows.
    const std::optional<QList<QStringList>> history =
        m_session->query(QStringLiteral("SELECT patch, time IS NOT NULL FROM setup.schema_config_history ORDER BY id"));
    ASSERT_TRUE(history) << m_session->error().toStdString();
    EXPECT_EQ(*history, (QList<QStringList>{{QStringLiteral("@@ -1 +1 @@\n-a\n+b\n"), QStringLiteral("t")},
                                            {QStringLiteral("@@ -1 +1 @@\n-b\n+c\n"), QStringLiteral("t")}}));
    const std::optional<QList<QStringList>> current =
        m_session->query(QStringLiteral("SELECT count(*), bool_and(update_time IS NOT NULL) FROM setup.shared_config"));
    ASSERT_TRUE(current) << m_session->error().toStdString();
    EXPECT_EQ(*current, (QList<QStringList>{{QStringLiteral("1"), QStringLiteral("t")}}));

    // Only the document's changes are announced, each one.
    sync(&sentinel, 1);
    // The two upserts sent one event each; the two history entries sent none on this channel.
    EXPECT_EQ(changes.events().size(), 2);
}

TEST_F(DbpgSetupCommandsIT, SecretsAreStoredReplacedReadAsAFlatListAndDeleted)
{
    const QString name = QStringLiteral("setup_info_key");
    EXPECT_TRUE(ok(QStringLiteral("setup.getSecret"), {name}).isEmpty());
    ok(QStringLiteral("setup.setSecret"), {name, QStringLiteral("first")});
    ok(QStringLiteral("setup.setSecret"), {name, QStringLiteral("second")});
    // The value sits in the list directly, not in a row of its own as with the parameter fetches,
    // and the second setSecret replaced the first.
    EXPECT_EQ(ok(QStringLiteral("setup.getSecret"), {name}), QVariantList{QStringLiteral("second")});
    ok(QStringLiteral("setup.deleteSecret"), {name});
    EXPECT_TRUE(ok(QStringLiteral("setup.getSecret"), {name}).isEmpty());
    ok(QStringLiteral("setup.testDbConnection"), {}, true);
}

TEST_F(DbpgSetupCommandsIT, ExternalItemsKeepTheirRowsAndAnnounceEveryChange)
{
    struct Kind
    {
        QString suffix;
        QString event;
    };
    for (const Kind& kind : {Kind{QStringLiteral("Scanner"), QStringLiteral("on_external_scanner_changed")},
                             Kind{QStringLiteral("Action"), QStringLiteral("on_external_action_changed")}}) {
        SCOPED_TRACE(kind.suffix.toStdString());
        EventLog changes, otherKind;
        book(kind.event, &changes);
        // arg replaces %1 and leaves the s: Scanner gives setup.fetchExternalScanners.
        const QString fetch = QStringLiteral("setup.fetchExternal%1s").arg(kind.suffix);
        EXPECT_TRUE(ok(fetch, {}).isEmpty());

        ok(QStringLiteral("setup.addExternal%1").arg(kind.suffix),
           {QStringLiteral("one"), QStringLiteral("/bin/one"), QStringLiteral("h1")});
        // An item without name or command is kept with empty texts.
        ok(QStringLiteral("setup.addExternal%1").arg(kind.suffix), {QVariant(), QVariant(), QStringLiteral("h0")});
        QVariantList rows = ok(fetch, {});
        ASSERT_EQ(rows.size(), 2);
        // The id is not among the arguments of the add, so it is read back here for the update and
        // the removal.
        const int id = rows.at(0).toList().at(0).toInt();
        EXPECT_EQ(rows.at(0), Row({id, QStringLiteral("one"), QStringLiteral("/bin/one"), QStringLiteral("h1")}));
        // mid(1) drops the id, and the null arguments have come back as empty strings.
        EXPECT_EQ(rows.at(1).toList().mid(1), Row({QString(), QString(), QStringLiteral("h0")}));

        EXPECT_EQ(ok(QStringLiteral("setup.updateExternal%1").arg(kind.suffix),
                     {id, QStringLiteral("uno"), QStringLiteral("/bin/uno"), QStringLiteral("h2")}),
                  QVariantList{Row({qlonglong(1)})});
        // No item has id 0. The answer is 0 changed rows, yet the statement is announced, unlike
        // the update of an unknown shared parameter.
        EXPECT_EQ(ok(QStringLiteral("setup.updateExternal%1").arg(kind.suffix),
                     {0, QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")}),
                  QVariantList{Row({qlonglong(0)})});
        EXPECT_EQ(ok(fetch, {}).at(0),
                  Row({id, QStringLiteral("uno"), QStringLiteral("/bin/uno"), QStringLiteral("h2")}));
        ok(QStringLiteral("setup.removeExternal%1").arg(kind.suffix), {id});
        EXPECT_EQ(ok(fetch, {}).size(), 1);

        // Add, add, update, update (of no row), remove: one event per statement.
        ASSERT_TRUE(changes.waitFor(5));
        EXPECT_EQ(changes.events().first().value(QStringLiteral("event")).toString(), kind.event);
    }
}

TEST_F(DbpgSetupCommandsIT, TablesAreExportedImportedAndClearedByTheirFixedNamesOnly)
{
    const QString table = QStringLiteral("setup.shared_external_action");
    // Values pair with columns by position. The second import lists the columns in another order,
    // and the export still puts each value under its own column.
    const QStringList columns = {QStringLiteral("cmd_hash"), QStringLiteral("name"), QStringLiteral("command")};
    ok(QStringLiteral("setup.importConfig"), {table, columns, QVariantList{QStringLiteral("h1"), QStringLiteral("a"),
                                                                           QStringLiteral("/bin/a")}});
    ok(QStringLiteral("setup.importConfig"), {table, QStringList{QStringLiteral("name"), QStringLiteral("command"),
                                                                 QStringLiteral("cmd_hash")},
                                              QVariantList{QStringLiteral("b'; DROP TABLE x; --"),
                                                           QStringLiteral("/bin/b"), QStringLiteral("h2")}});
    // The last argument names the column that orders the rows; by id they come out in the order of
    // import. The quoted DROP TABLE is plain data and returns unchanged.
    EXPECT_EQ(ok(QStringLiteral("setup.exportConfig"), {table, columns, QStringLiteral("id")}),
              (QVariantList{Row({QStringLiteral("h1"), QStringLiteral("a"), QStringLiteral("/bin/a")}),
                            Row({QStringLiteral("h2"), QStringLiteral("b'; DROP TABLE x; --"),
                                 QStringLiteral("/bin/b")})}));
    // The export reads the key column beside the others; the import never writes it.
    EXPECT_EQ(ok(QStringLiteral("setup.exportConfig"),
                 {table, QStringList{QStringLiteral("name"), QStringLiteral("id")}, QStringLiteral("id")}),
              (QVariantList{Row({QStringLiteral("a"), qlonglong(1)}), Row({QStringLiteral("b'; DROP TABLE x; --"), qlonglong(2)})}));

    struct Case
    {
        const char* what;
        QString command;
        QVariantList arguments;
    };
    // Each entry breaks one of the rules: the table is on the fixed list, a column belongs to it
    // and appears once, the key column is not imported, there is at least one column and a value
    // for each, and an export is ordered by the key. Identifiers can't be bound like values, so
    // other names have to be turned down.
    const QList<Case> refused = {
        {"a table off the list", QStringLiteral("setup.importConfig"),
         {QStringLiteral("setup.shared_parameter"), QStringList{QStringLiteral("key")}, QVariantList{1}}},
        {"a column of another table", QStringLiteral("setup.importConfig"),
         {table, QStringList{QStringLiteral("role_id")}, QVariantList{1}}},
        {"the key column", QStringLiteral("setup.importConfig"),
         {table, QStringList{QStringLiteral("id")}, QVariantList{1}}},
        {"a column given twice", QStringLiteral("setup.importConfig"),
         {table, QStringList{QStringLiteral("name"), QStringLiteral("name")}, QVariantList{1, 2}}},
        {"SQL in a column name", QStringLiteral("setup.importConfig"),
         {table, QStringList{QStringLiteral("name) VALUES ('x'); DROP TABLE setup.shared_secret; --")},
          QVariantList{1}}},
        {"fewer values than columns", QStringLiteral("setup.importConfig"),
         {table, QStringList{QStringLiteral("name"), QStringLiteral("command")}, QVariantList{QStringLiteral("n")}}},
        {"no columns", QStringLiteral("setup.importConfig"), {table, QStringList{}, QVariantList{}}},
        {"an export of a table off the list", QStringLiteral("setup.exportConfig"),
         {QStringLiteral("setup.shared_secret"), QStringList{QStringLiteral("name")}, QStringLiteral("name")}},
        {"an export of another table's key column", QStringLiteral("setup.exportConfig"),
         {table, QStringList{QStringLiteral("user_id")}, QStringLiteral("id")}},
        {"an export ordered by another column", QStringLiteral("setup.exportConfig"),
         {table, QStringList{QStringLiteral("name")}, QStringLiteral("name; DROP TABLE x")}},
        {"clearing a table off the list", QStringLiteral("utils.deleteAllRecords"),
         {QStringLiteral("setup"), QStringLiteral("shared_secret")}},
    };
    for (const Case& c : refused) {
        const QVariantMap answer = m_module.command(c.command, c.arguments);
        EXPECT_EQ(ModuleLoader::code(answer), rc::BadArguments) << c.what;
        EXPECT_TRUE(ModuleLoader::error(answer).startsWith(c.command)) << c.what;
    }
    // Nothing of the refused imports got in.
    EXPECT_EQ(ok(QStringLiteral("setup.exportConfig"), {table, columns, QStringLiteral("id")}).size(), 2);

    // Schema and table are two arguments here, while import and export take them joined by a dot.
    ok(QStringLiteral("utils.deleteAllRecords"), {QStringLiteral("setup"), QStringLiteral("shared_external_action")});
    EXPECT_TRUE(ok(QStringLiteral("setup.exportConfig"), {table, columns, QStringLiteral("id")}).isEmpty());
}

// The module connected as a role of its own, whose password the test may change.
class DbpgPasswordIT : public testing::Test
{
protected:
    void SetUp() override
    {
        const QString missing = TestDatabase::missingEnvironment();
        if (!missing.isEmpty())
            GTEST_FAIL() << missing.toStdString();
        ASSERT_TRUE(m_module.load()) << m_module.errorString().toStdString();
        // Roles are cluster-wide: the maintenance database serves, also when this test runs alone.
        m_admin = std::make_unique<PlainSession>(QStringLiteral("postgres"));
        ASSERT_TRUE(m_admin->isOpen()) << m_admin->error().toStdString();
        // Quotes and a space: the role must travel as a quoted identifier.
        m_role = TestDatabase::uniqueName(QStringLiteral("pw \"o'k\""));
        m_other = TestDatabase::uniqueName(QStringLiteral("pw_other"));
        for (const QString& role : {m_role, m_other}) {
            // CREATE ROLE takes no bound parameters, so the name is quoted as an identifier.
            // CREATEDB is needed because set-up runs as this role on a database name that is still
            // new.
            ASSERT_TRUE(m_admin->exec(QStringLiteral("CREATE ROLE %1 LOGIN CREATEDB PASSWORD 'old-secret'")
                                          .arg(m_admin->quoteIdentifier(role))))
                << m_admin->error().toStdString();
        }
        m_settings = TestDatabase::settings(TestDatabase::freshName(QStringLiteral("pw")));
        m_settings.user = m_role;
        m_settings.password = QStringLiteral("old-secret");
        const QVariantMap answer = m_module.setup(TestDatabase::setupMap(m_settings, QStringLiteral("pw-core")));
        ASSERT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
    }

    // The roles stay in the throw-away cluster: one owns a database of the run.
    void TearDown() override { m_module.teardown(); }

    // Tries a real connection to the same database, which closes again with the temporary session.
    // It works on a copy, so m_settings keeps the credentials used for set-up.
    bool canLogIn(const QString& role, const QString& password)
    {
        tesk::dbpg::ConnectionSettings settings = m_settings;
        settings.user = role;
        settings.password = password;
        return PlainSession(settings).isOpen();
    }

    // pg_authid holds the password verifiers and is readable by superusers alone, hence the admin
    // session. A failed query and an unknown role both give an empty string.
    QString storedVerifier(const QString& role)
    {
        const auto rows =
            m_admin->query(QStringLiteral("SELECT rolpassword FROM pg_authid WHERE rolname = $1"), {role});
        return rows && !rows->isEmpty() ? rows->first().value(0) : QString();
    }

    ModuleLoader m_module;
    std::unique_ptr<PlainSession> m_admin;
    QString m_role;
    QString m_other;
    tesk::dbpg::ConnectionSettings m_settings;
};

TEST_F(DbpgPasswordIT, TheOwnPasswordChangesThroughAVerifierOnly)
{
    // Quotes, dollar signs, a backslash and spaces check that the password is taken literally; the
    // log-in below would fail if one were altered.
    const QString password = QStringLiteral("n3w 'pa$$' \\ word");
    const QVariantMap answer =
        m_module.command(QStringLiteral("setup.changePasswdPgUser"), QVariantList{m_role, password}, true);
    ASSERT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();

    EXPECT_TRUE(canLogIn(m_role, password));
    // That the old password is refused also shows that the server asks this role for a password;
    // otherwise the log-in above would prove nothing.
    EXPECT_FALSE(canLogIn(m_role, QStringLiteral("old-secret")));
    EXPECT_TRUE(storedVerifier(m_role).startsWith(QLatin1String("SCRAM-SHA-256$")));
    // The statement the server saw (and would log) holds the verifier, not the password.
    const auto statements = m_admin->query(
        QStringLiteral("SELECT query FROM pg_stat_activity WHERE usename = $1 AND query LIKE 'ALTER ROLE%'"), {m_role});
    // pg_stat_activity keeps the latest statement of each open session, so the module's connection
    // still shows its ALTER ROLE. The admin session belongs to another user and stays out of the
    // result.
    ASSERT_TRUE(statements) << m_admin->error().toStdString();
    ASSERT_EQ(statements->size(), 1);
    const QString statement = statements->first().value(0);
    EXPECT_TRUE(statement.contains(QLatin1String("SCRAM-SHA-256$"))) << statement.toStdString();
    // n3w is the start of the new password and has no characters that quoting could change, so it
    // would be found in an escaped form too.
    EXPECT_FALSE(statement.contains(QLatin1String("n3w"))) << statement.toStdString();
}

TEST_F(DbpgPasswordIT, OtherUsersAndEmptyPasswordsAreRefused)
{
    // A verifier contains a random salt, so even setting the same password again would change this
    // text; equality at the end shows that the role was left alone.
    const QString before = storedVerifier(m_other);
    struct Case
    {
        const char* what;
        QVariantList arguments;
    };
    // Just the role the module is connected as may be named, and its password may not be empty.
    // The superuser's name comes from the environment of the run.
    const QList<Case> refused = {
        {"another role", {m_other, QStringLiteral("taken-over")}},
        {"the superuser", {qEnvironmentVariable("QUILLON_TEST_PGUSER"), QStringLiteral("taken-over")}},
        {"no role", {QString(), QStringLiteral("taken-over")}},
        {"an empty password", {m_role, QString()}},
    };
    for (const Case& c : refused) {
        const QVariantMap answer = m_module.command(QStringLiteral("setup.changePasswdPgUser"), c.arguments, true);
        EXPECT_EQ(ModuleLoader::code(answer), rc::BadArguments) << c.what;
        // The refusal must not repeat the password, as error messages may end up in logs.
        EXPECT_FALSE(ModuleLoader::error(answer).contains(QLatin1String("taken-over"))) << c.what;
    }
    EXPECT_EQ(storedVerifier(m_other), before);
    EXPECT_TRUE(canLogIn(m_role, QStringLiteral("old-secret")));
    EXPECT_TRUE(canLogIn(m_other, QStringLiteral("old-secret")));
}

// The table list is fixed in the module: a table that set-up creates but the
// list forgets would go unvacuumed, so every table of the database must show
// a vacuum and an analysis made after the command started.
TEST_F(DbpgSetupCommandsIT, TheVacuumVacuumsAndAnalysesEveryTableTheModuleCreated)
{
    // Taken from the server's clock, so that it compares with the server's own vacuum times
    // without any difference between machines.
    const auto started = m_session->query(QStringLiteral("SELECT clock_timestamp()::text"));
    ASSERT_TRUE(started) << m_session->error().toStdString();
    EXPECT_TRUE(ok(QStringLiteral("utils.vacuumDatabase"), {}, true).isEmpty());

    // last_vacuum and last_analyze record manual runs; autovacuum has columns of its own and can't
    // make a forgotten table look done. A table not yet vacuumed has NULL there, which needs its
    // own test because a comparison with NULL is not true.
    const auto stale = m_session->query(
        QStringLiteral("SELECT schemaname || '.' || relname FROM pg_stat_user_tables "
                       "WHERE last_vacuum IS NULL OR last_vacuum < $1::timestamptz "
                       "OR last_analyze IS NULL OR last_analyze < $1::timestamptz ORDER BY 1"),
        {started->first().first()});
    ASSERT_TRUE(stale) << m_session->error().toStdString();
    EXPECT_EQ(*stale, QList<QStringList>());
    const auto tables = m_session->query(QStringLiteral("SELECT count(*) FROM pg_stat_user_tables"));
    ASSERT_TRUE(tables);
    // An empty database would have no stale tables either; the count makes sure that the check
    // above had a filled schema to look at.
    EXPECT_GT(tables->first().first().toInt(), 40);
}

TEST_F(DbpgSetupCommandsIT, AVacuumWhoseTableIsGoneFailsWithTheServersMessage)
{
    // Renaming from outside leaves the command with a table on its list that the server no longer
    // finds.
    ASSERT_TRUE(m_session->exec(QStringLiteral("ALTER TABLE scan.batch_link RENAME TO batch_link_away")));
    const QVariantMap answer = m_module.command(QStringLiteral("utils.vacuumDatabase"), {}, true);
    // Renamed back before the answer is judged, so a failed check below does not leave the table
    // under the other name.
    ASSERT_TRUE(m_session->exec(QStringLiteral("ALTER TABLE scan.batch_link_away RENAME TO batch_link")));
    EXPECT_LT(ModuleLoader::code(answer), 0);
    const QString error = ModuleLoader::error(answer);
    EXPECT_TRUE(error.startsWith(QLatin1String("utils.vacuumDatabase"))) << error.toStdString();
    // The quoted name with its ending is PostgreSQL's own wording, so this shows that the server's
    // text is passed on and not replaced by a general one.
    EXPECT_TRUE(error.contains(QLatin1String("\"scan.batch_link\" does not exist"))) << error.toStdString();
}

} // namespace
