/*
 * Integration tests that drive the database module through its loaded library and check the effect
 * in a live PostgreSQL server. Each test gets a fresh fixture that loads the library; most then
 * call setup to register an instance and use the returned id in commands that write and read a
 * schema's version. Answers come back as maps holding a return code, an error text or result rows.
 * Several tests also open a plain session that bypasses the module, so what it reports can be
 * compared with what the tables really hold. Setup has to succeed before a command can, and
 * teardown follows every test.
 */
#include "moduleloader.h"
#include "testdatabase.h"

#include "support/qtprinters.h"


#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace rc = tesk::dbpg::rc;

// Positional arguments are the instance id and the schema name. The answer holds one row with one
// column when a version is stored, and no rows otherwise.
const QString GetVersion = QStringLiteral("utils.getSchemaVersion");
// Takes the same two arguments followed by the version, and answers with an empty result list on
// success.
const QString SetVersion = QStringLiteral("utils.setSchemaVersion");

// The schemas every core database carries, with the warehouse's older table name.
const QStringList AllSchemas = {
    QStringLiteral("audit"),       QStringLiteral("av"),
    QStringLiteral("cached_scan"), QStringLiteral("cloud"),      QStringLiteral("config"),
    QStringLiteral("db"),          QStringLiteral("dlp"),        QStringLiteral("engine"),
    QStringLiteral("privileges"),  QStringLiteral("quarantine"), QStringLiteral("register"),
    QStringLiteral("sanitized"),   QStringLiteral("scan"),       QStringLiteral("setup"),
    QStringLiteral("warehouse"),   QStringLiteral("webhook"),    QStringLiteral("yara"),
};

class DbpgModuleIT : public testing::Test
{
protected:
    // A missing environment fails the test instead of skipping it, so an unconfigured run cannot
    // pass unnoticed. Either fatal failure here keeps the test body from running.
    void SetUp() override
    {
        const QString missing = TestDatabase::missingEnvironment();
        if (!missing.isEmpty())
            GTEST_FAIL() << missing.toStdString();
        ASSERT_TRUE(m_module.load()) << m_module.errorString().toStdString();
    }

    // Runs even where the test already tore the module down or never set it up, so teardown has to
    // tolerate repeated and early calls.
    void TearDown() override { m_module.teardown(); }

    // Sets the module up on the run's database under a name of its own; its instance id.
    int setUpInstance()
    {
        // A name of its own gives each test a new instance id with no stored versions, which is
        // why tests can expect empty results first although they share one database.
        const QVariantMap answer =
            m_module.setup(TestDatabase::setupMap(TestDatabase::runDatabase(), TestDatabase::uniqueName("core")));
        // Non-fatal because the ASSERT macros need a void function. If the answer carries no id,
        // the return value is 0.
        EXPECT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
        return answer.value(QStringLiteral("instance_id")).toInt();
    }

    // Returns a list of rows, each itself a list: an empty list when nothing is stored, [[38]]
    // when the version is 38.
    QVariantList storedVersion(int instanceId, const QString& schema)
    {
        const QVariantMap answer = m_module.command(GetVersion, QVariantList{instanceId, schema});
        // A failed command would also yield an empty list, so without this check a failure could
        // pass for "no version stored".
        EXPECT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
        return ModuleLoader::results(answer);
    }

    ModuleLoader m_module;
};

TEST_F(DbpgModuleIT, SetupCreatesTheMissingDatabaseAndRegistersTheInstance)
{
    // Upper case, a space and a quote: the name must travel quoted.
    const QString dbname = TestDatabase::freshName(QStringLiteral("Qdbpg New \"db\""));
    // Connects to the maintenance database because the target does not exist yet. The count of 0
    // before setup and 1 after it shows that setup did the creating.
    PlainSession maintenance(QStringLiteral("postgres"));
    ASSERT_TRUE(maintenance.isOpen()) << maintenance.error().toStdString();
    const QString findDatabase = QStringLiteral("SELECT 1 FROM pg_database WHERE datname = $1");
    ASSERT_EQ(maintenance.query(findDatabase, {dbname})->size(), 0);

    const QVariantMap answer = m_module.setup(TestDatabase::setupMap(dbname, QStringLiteral("first-core")));

    ASSERT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
    // A map returns its keys sorted, so the expected list is alphabetical. Comparing the whole
    // list also rejects any additional key in a successful answer.
    EXPECT_EQ(answer.keys(),
              (QStringList{QStringLiteral("instance_id"), QStringLiteral("module"), QStringLiteral("rc")}));
    EXPECT_EQ(answer.value(QStringLiteral("module")).toString(), "dbpg");
    const int instanceId = answer.value(QStringLiteral("instance_id")).toInt();
    // Also catches an id that is absent or not numeric, since toInt() turns both into 0.
    EXPECT_GE(instanceId, 1);
    EXPECT_EQ(maintenance.query(findDatabase, {dbname})->size(), 1);

    PlainSession core(dbname);
    ASSERT_TRUE(core.isOpen()) << core.error().toStdString();
    const auto rows = core.query(QStringLiteral("SELECT instance_name FROM register.instance WHERE instance_id = $1"),
                                 {QString::number(instanceId)});
    ASSERT_TRUE(rows) << core.error().toStdString();
    EXPECT_EQ(*rows, (QList<QStringList>{{QStringLiteral("first-core")}}));
}

TEST_F(DbpgModuleIT, TheSameNameGetsTheSameIdAndNamesAreOnlyData)
{
    // All names share this suffix, which keeps them apart from other rows in the shared database
    // and lets the final count find exactly these.
    const QString suffix = TestDatabase::uniqueName(QString());
    // The names mix quotes, backslashes, statement separators, SQL comments, placeholders and
    // non-ASCII text. Each must come back from the table character for character.
    const QStringList names = {
        QStringLiteral("core-a") + suffix,
        QStringLiteral("it's \"quoted\" \\ back\\slash; DROP TABLE register.instance; --") + suffix,
        QStringLiteral("SELECT * FROM pg_user") + suffix,
        QStringLiteral("x'); DELETE FROM register.instance; --") + suffix,
        QStringLiteral("名前 é $1 %s") + suffix,
    };
    QList<int> ids;
    for (const QString& name : names) {
        QVariantMap settings = TestDatabase::setupMap(TestDatabase::runDatabase(), name);
        const QVariantMap first = m_module.setup(settings);
        ASSERT_EQ(ModuleLoader::code(first), 0) << ModuleLoader::error(first).toStdString();
        // Tearing down between the two setups means the second one has to find the id in the
        // database and cannot rely on state kept from the first.
        m_module.teardown();
        const QVariantMap second = m_module.setup(settings);
        ASSERT_EQ(ModuleLoader::code(second), 0) << ModuleLoader::error(second).toStdString();
        m_module.teardown();

        const int id = first.value(QStringLiteral("instance_id")).toInt();
        EXPECT_EQ(second.value(QStringLiteral("instance_id")).toInt(), id) << name.toStdString();
        // Different names must not share an id. Together with the check above, this ties one name
        // to one id in both directions.
        EXPECT_FALSE(ids.contains(id)) << name.toStdString();
        ids.append(id);
        PlainSession session(TestDatabase::runDatabase());
        ASSERT_TRUE(session.isOpen()) << session.error().toStdString();
        const auto rows =
            session.query(QStringLiteral("SELECT instance_name FROM register.instance WHERE instance_id = $1"),
                          {QString::number(id)});
        ASSERT_TRUE(rows) << session.error().toStdString();
        EXPECT_EQ(*rows, (QList<QStringList>{{name}}));
    }
    // Nothing the names held ran: every row is still there.
    PlainSession session(TestDatabase::runDatabase());
    // right() compares the suffix literally, whereas LIKE would treat % and _ as wildcards. Five
    // names were set up twice each, so a count above 5 would mean the second setup inserted a
    // duplicate row.
    const auto count = session.query(
        QStringLiteral("SELECT count(*) FROM register.instance WHERE right(instance_name, length($1)) = $1"), {suffix});
    ASSERT_TRUE(count) << session.error().toStdString();
    EXPECT_EQ(count->value(0).value(0), QString::number(names.size()));
}

TEST_F(DbpgModuleIT, SchemaVersionRoundTrip)
{
    const int id = setUpInstance();
    EXPECT_EQ(storedVersion(id, QStringLiteral("scan")), QVariantList());

    // The first pass creates the row and the later ones overwrite it. 255 and 0 are the ends of
    // the accepted range, and ending on 0 shows that a stored zero reads back as [[0]], distinct
    // from the empty list of a missing row.
    for (const int version : {38, 39, 255, 0}) {
        const QVariantMap set = m_module.command(SetVersion, QVariantList{id, QStringLiteral("scan"), version});
        ASSERT_EQ(ModuleLoader::code(set), 0) << ModuleLoader::error(set).toStdString();
        EXPECT_EQ(ModuleLoader::results(set), QVariantList());
        EXPECT_EQ(storedVersion(id, QStringLiteral("scan")), (QVariantList{QVariantList{version}}));
    }

    // Named arguments and the low-priority lane reach the same rows.
    const QVariantMap named = m_module.command(SetVersion,
                                               QVariantMap{{QStringLiteral("instance_id"), id},
                                                           {QStringLiteral("schema"), QStringLiteral("warehouse")},
                                                           {QStringLiteral("version"), 3}},
                                               true);
    ASSERT_EQ(ModuleLoader::code(named), 0) << ModuleLoader::error(named).toStdString();
    const QVariantMap low = m_module.command(GetVersion, QVariantList{id, QStringLiteral("warehouse")}, true);
    EXPECT_EQ(ModuleLoader::results(low), (QVariantList{QVariantList{3}}));

    // The upgrade check reads the warehouse version with plain SQL under this name.
    PlainSession session(TestDatabase::runDatabase());
    const auto rows =
        session.query(QStringLiteral("SELECT version FROM warehouse.control_schema_version WHERE instance_id = $1"),
                      {QString::number(id)});
    ASSERT_TRUE(rows) << session.error().toStdString();
    // The plain session returns columns as text, so the number 3 is compared as a string.
    EXPECT_EQ(*rows, (QList<QStringList>{{QStringLiteral("3")}}));
}

// Walks the whole schema list with one instance. Each schema must start empty, which also shows
// that writing 7 to one schema does not show up in the next.
TEST_F(DbpgModuleIT, EveryKnownSchemaHasItsVersionTable)
{
    const int id = setUpInstance();
    for (const QString& schema : AllSchemas) {
        EXPECT_EQ(storedVersion(id, schema), QVariantList()) << schema.toStdString();
        const QVariantMap set = m_module.command(SetVersion, QVariantList{id, schema, 7});
        EXPECT_EQ(ModuleLoader::code(set), 0) << ModuleLoader::error(set).toStdString();
        EXPECT_EQ(storedVersion(id, schema), (QVariantList{QVariantList{7}})) << schema.toStdString();
    }
}

TEST_F(DbpgModuleIT, UnknownSchemaNamesAreRefused)
{
    const int id = setUpInstance();
    // "Scan" shows that matching is case-sensitive, and the qualified table name shows that only
    // the bare schema name is accepted. The null string covers an empty name.
    for (const QString& schema : {QStringLiteral("nosuch"), QStringLiteral("Scan"),
                                  QStringLiteral("scan.schema_version; DROP SCHEMA scan CASCADE; --"),
                                  QStringLiteral("warehouse.control_schema_version"), QString()}) {
        for (const QString& command : {GetVersion, SetVersion}) {
            // The argument count has to fit each command, and 1 is a valid version. Otherwise the
            // call could be refused for its arguments and the schema check would not be what is
            // tested.
            const QVariantList arguments =
                command == GetVersion ? QVariantList{id, schema} : QVariantList{id, schema, 1};
            const QVariantMap answer = m_module.command(command, arguments);
            EXPECT_EQ(ModuleLoader::code(answer), rc::UnknownSchema) << schema.toStdString();
            // The error must repeat the refused name in single quotes, so for the null string it
            // must contain two adjacent quotes.
            EXPECT_TRUE(ModuleLoader::error(answer).contains(QLatin1Char('\'') + schema + QLatin1Char('\'')))
                << ModuleLoader::error(answer).toStdString();
        }
    }
    // This read succeeds only if the scan schema survived the DROP text, and it is empty only if
    // "Scan" was not folded to "scan" and written with version 1.
    EXPECT_EQ(storedVersion(id, QStringLiteral("scan")), QVariantList());
}

TEST_F(DbpgModuleIT, BadCommandsAreRefusedBeforeAnythingRuns)
{
    const int id = setUpInstance();
    const QString scan = QStringLiteral("scan");
    // One refused call: what is sent, the code expected back, and a text the error must contain
    // besides the command name, usually the argument at fault.
    struct Case
    {
        QString command;
        QVariant arguments;
        int code;
        QString mentions;
    };
    // Apart from the unknown command, the cases break the argument list in one way at a time: too
    // few or too many values, no list at all, a wrong type, a value out of range, or a missing or
    // surplus name. Text is not converted, so "5" is refused as a version even though it reads as
    // a number. 256 and -1 lie just outside the range that the round-trip test accepts.
    const Case cases[] = {
        {QStringLiteral("utils.noSuchCommand"), QVariantList{id, scan, 5}, rc::UnknownCommand, QStringLiteral("utils.noSuchCommand")},
        {SetVersion, QVariantList{id, scan}, rc::BadArguments, QStringLiteral("instance_id, schema, version")},
        {SetVersion, QVariantList{id, scan, 5, 6}, rc::BadArguments, SetVersion},
        {SetVersion, QVariant(), rc::BadArguments, SetVersion},
        {SetVersion, QStringLiteral("5"), rc::BadArguments, SetVersion},
        {SetVersion, QVariantList{id, scan, QStringLiteral("5")}, rc::BadArguments, QStringLiteral("version")},
        {SetVersion, QVariantList{id, scan, 256}, rc::BadArguments, QStringLiteral("version")},
        {SetVersion, QVariantList{id, scan, -1}, rc::BadArguments, QStringLiteral("version")},
        {SetVersion, QVariantList{id, scan, QVariant()}, rc::BadArguments, QStringLiteral("version")},
        {SetVersion, QVariantList{QString::number(id), scan, 5}, rc::BadArguments, QStringLiteral("instance_id")},
        {SetVersion, QVariantList{40000, scan, 5}, rc::BadArguments, QStringLiteral("instance_id")},
        {SetVersion, QVariantList{id, 5, 5}, rc::BadArguments, QStringLiteral("schema")},
        {SetVersion, QVariantMap{{QStringLiteral("instance_id"), id}, {QStringLiteral("schema"), scan}}, rc::BadArguments,
         QStringLiteral("version")},
        {SetVersion,
         QVariantMap{{QStringLiteral("instance_id"), id},
                     {QStringLiteral("schema"), scan},
                     {QStringLiteral("version"), 5},
                     {QStringLiteral("extra"), 1}},
         rc::BadArguments, QStringLiteral("extra")},
    };
    for (const Case& c : cases) {
        const QVariantMap answer = m_module.command(c.command, c.arguments);
        EXPECT_EQ(ModuleLoader::code(answer), c.code) << c.mentions.toStdString();
        EXPECT_TRUE(ModuleLoader::error(answer).contains(c.command)) << ModuleLoader::error(answer).toStdString();
        EXPECT_TRUE(ModuleLoader::error(answer).contains(c.mentions)) << ModuleLoader::error(answer).toStdString();
    }
    // Many of the refused calls carried version 5 for this very instance and schema, so an empty
    // result shows that none of them wrote a row.
    EXPECT_EQ(storedVersion(id, scan), QVariantList());
}

TEST_F(DbpgModuleIT, MalformedMessagesAreRefused)
{
    // The module must be running here; otherwise the refusals could come from the missing setup
    // and say nothing about the message.
    setUpInstance();
    // This part is well formed, so in the messages that carry it the fault lies in the envelope
    // around it.
    const QVariantMap input{{QStringLiteral("command"), GetVersion},
                            {QStringLiteral("arguments"), QVariantList{1, QStringLiteral("scan")}}};
    // In order: an event id on a command, no id, no input, input that is not a map, and an input
    // map without a command.
    const QVariantMap messages[] = {
        {{QStringLiteral("module"), QStringLiteral("dbpg")},
         {QStringLiteral("mid"), tesk::dbpg::EventMid},
         {QStringLiteral("input"), input}},
        {{QStringLiteral("module"), QStringLiteral("dbpg")}, {QStringLiteral("input"), input}},
        {{QStringLiteral("module"), QStringLiteral("dbpg")}, {QStringLiteral("mid"), tesk::dbpg::CommandMid}},
        {{QStringLiteral("module"), QStringLiteral("dbpg")},
         {QStringLiteral("mid"), tesk::dbpg::CommandMid},
         {QStringLiteral("input"), QStringLiteral("x")}},
        {{QStringLiteral("module"), QStringLiteral("dbpg")},
         {QStringLiteral("mid"), tesk::dbpg::CommandMid},
         {QStringLiteral("input"), QVariantMap()}},
    };
    for (const QVariantMap& message : messages) {
        const QVariantMap answer = m_module.invoke(message);
        EXPECT_EQ(ModuleLoader::code(answer), rc::BadRequest) << ModuleLoader::error(answer).toStdString();
        EXPECT_FALSE(ModuleLoader::error(answer).isEmpty());
    }
}

TEST_F(DbpgModuleIT, NothingRunsWithoutSetupOrWithABadSetupMap)
{
    EXPECT_EQ(ModuleLoader::code(m_module.command(GetVersion, QVariantList{1, QStringLiteral("scan")})), rc::NotRunning);

    QVariantMap noName = TestDatabase::setupMap(TestDatabase::runDatabase(), QString());
    EXPECT_EQ(ModuleLoader::code(m_module.setup(noName)), rc::BadSetup);
    // Everything but the port comes from the usual settings, so the refusal can be put down to the
    // port text alone.
    QVariantMap badPort = TestDatabase::setupMap(TestDatabase::runDatabase(), QStringLiteral("x"));
    badPort.insert(QStringLiteral("port"), QStringLiteral("fivefourthreetwo"));
    EXPECT_EQ(ModuleLoader::code(m_module.setup(badPort)), rc::BadSetup);

    QVariantMap wrongPassword = TestDatabase::setupMap(TestDatabase::runDatabase(), QStringLiteral("x"));
    wrongPassword.insert(QStringLiteral("password"), QStringLiteral("not-the-password"));
    const QVariantMap refused = m_module.setup(wrongPassword);
    // Only the sign is checked, because this failure comes from the server during login and not
    // from the module's own check of the map. The server must demand a password for this case to
    // work.
    EXPECT_LT(ModuleLoader::code(refused), 0);
    EXPECT_TRUE(ModuleLoader::error(refused).contains(QStringLiteral("password authentication failed")))
        << ModuleLoader::error(refused).toStdString();
    // The error text may end up in logs, so it must not repeat the password that was tried.
    EXPECT_FALSE(ModuleLoader::error(refused).contains(QStringLiteral("not-the-password")));

    // Repeats the first check after three failed setups: none of them may leave the module partly
    // running.
    EXPECT_EQ(ModuleLoader::code(m_module.command(GetVersion, QVariantList{1, QStringLiteral("scan")})), rc::NotRunning);
}

// Eight threads share one module and one instance, but each has its own schema. No thread
// overwrites another's row, so every read can expect exactly the version that thread just wrote.
TEST_F(DbpgModuleIT, ConcurrentInvokesFromSeveralThreads)
{
    const int id = setUpInstance();
    constexpr int Rounds = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are still running.
        threads.emplace_back([this, id, t] {
            const QString schema = AllSchemas.at(t);
            for (int round = 0; round < Rounds; ++round) {
                // Gives each thread its own band of values: thread 3 in round 4 writes 94, and the
                // largest is 7 * 30 + 29 = 239. An answer delivered to the wrong thread would
                // therefore show a foreign number.
                const int version = (t * Rounds + round) % 256;
                const bool low = round % 3 == 0;
                const QVariantMap set = m_module.command(SetVersion, QVariantList{id, schema, version}, low);
                EXPECT_EQ(ModuleLoader::code(set), 0) << ModuleLoader::error(set).toStdString();
                // Reads with the opposite priority to the write. The write must already be visible
                // to the other lane when its call returns, which would fail if it were left
                // uncommitted.
                const QVariantMap get = m_module.command(GetVersion, QVariantList{id, schema}, !low);
                EXPECT_EQ(ModuleLoader::results(get), (QVariantList{QVariantList{version}})) << schema.toStdString();
            }
        });
    }
    // Joining is required before the test ends: the threads use the fixture's module, and
    // destroying a joinable std::thread terminates the process.
    for (std::thread& thread : threads)
        thread.join();
}

TEST_F(DbpgModuleIT, ConnectionsTheServerClosedAreReplaced)
{
    const int id = setUpInstance();
    PlainSession session(TestDatabase::runDatabase());
    ASSERT_TRUE(session.isOpen()) << session.error().toStdString();
    // Shared by the listing and the terminating query so that both select by the same conditions.
    const QString lanes =
        QStringLiteral(" FROM pg_stat_activity WHERE datname = $1 AND application_name = 'quillon-dbpg'");
    // The process ids are noted before the termination, because replacement connections may carry
    // the same application name and could not be told apart by it.
    const auto pids = session.query(QStringLiteral("SELECT pid") + lanes, {TestDatabase::runDatabase()});
    ASSERT_TRUE(pids) << session.error().toStdString();
    ASSERT_GE(pids->size(), 3); // two lanes and the low-priority lane, maybe the closing set-up connection
    ASSERT_TRUE(session.exec(QStringLiteral("SELECT pg_terminate_backend(pid)") + lanes, {TestDatabase::runDatabase()}))
        << session.error().toStdString();
    QStringList pidList;
    for (const QStringList& row : *pids)
        pidList.append(row.first());
    QElapsedTimer waited;
    waited.start();
    // pg_terminate_backend only sends a signal, so the backends may live on for a moment. Without
    // this wait, the commands below could still reach an old connection and prove nothing. The ids
    // travel as one text parameter, such as "101,102,103", which the server splits into an integer
    // array.
    while (
        !session
             .query(QStringLiteral("SELECT 1 FROM pg_stat_activity WHERE pid = ANY(string_to_array($1, ',')::int[])"),
                    {pidList.join(QLatin1Char(','))})
             ->isEmpty()) {
        ASSERT_LT(waited.elapsed(), 10000) << "the terminated backends did not go away";
        QThread::msleep(20);
    }

    // Alternates three normal and three low-priority calls, so the normal ones outnumber the two
    // ordinary lanes. Even the first call on a lost connection must succeed; the caller is not
    // expected to retry.
    for (int i = 0; i < 6; ++i) {
        const QVariantMap answer = m_module.command(GetVersion, QVariantList{id, QStringLiteral("scan")}, i % 2 == 1);
        EXPECT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
    }
}

} // namespace
