/*
 * Drives DbPrivate against a scripted "dbpg" module, which lets a test choose the answer to a
 * command and inspect the message that was sent. The fixture sets the module up with instance id
 * 3. A test then scripts the schema version, calls init, which reads it, and goes on to commands
 * or events. Scripting therefore has to come before init. Events are fired through the module and
 * end in RecordingDb, whose fields the test compares.
 */
#include "common/extension/dbprivate.h"

#include "common/extension/dbpgwire.h"
#include "common/extension/extensionmanager.h"
#include "common/extension/pgdbversion.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"
#include "support/scriptedmodule.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using tesk::Extension::ExtensionManager;
using tesk::sql::DbPrivate;
using testsupport::thrownMessage;

namespace {

namespace rc = tesk::dbpg::rc;

const QString fakeFolder = QStringLiteral(FAKE_MODULE_DIR);

// Records the events it gets. The payload "throw" makes the handler fail before anything is
// recorded, so a refused event leaves the counter and the last event as they were.
class RecordingDb : public DbPrivate
{
public:
    using DbPrivate::DbPrivate;

    void handleEvent(const QVariantMap& event) override
    {
        if (event.value(QStringLiteral("payload")) == QVariant(QStringLiteral("throw")))
            throw tesk::Exception(QStringLiteral("handler refused"), 0);
        lastEvent = event;
        onOtherThread = std::this_thread::get_id() != testThread;
        // Raised last, when the other fields are already written. The tests read them right after
        // fire() without waiting, so they count on the event having been handled by the time that
        // call returns.
        ++events;
    }

    std::atomic<int> events{0};
    std::atomic<bool> onOtherThread{false};
    QVariantMap lastEvent;
    // Taken at construction, so the object must be built on the thread that runs the test for the
    // comparison in handleEvent to mean anything.
    const std::thread::id testThread = std::this_thread::get_id();
};

// The fake "dbpg" module, set up with the given configuration.
class DbPrivateTest : public testing::Test
{
protected:
    void SetUp() override { manager.init({{QStringLiteral("dbpg"), QVariantMap{{QStringLiteral("instance_id"), 3}}}}); }

    void script(const QString& command, const QVariantMap& answer)
    {
        testsupport::scriptModuleAnswer(manager, QStringLiteral("dbpg"), command, answer);
    }

    // Replaces the answer to the version query, whichever schema is asked for. An empty list
    // stands for a schema with no stored version.
    void scriptVersion(const QVariantList& rows)
    {
        script(QStringLiteral("utils.getSchemaVersion"),
               {{QStringLiteral("rc"), 0}, {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), rows}}}});
    }

    // The last command message the module received.
    QVariantMap lastMessage()
    {
        // Message id 9001 asks the fake for its own records. The tests rely on "last" being the
        // command sent before this probe, not the probe itself.
        QVariantMap answer;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")}, {QStringLiteral("mid"), 9001}}, answer);
        return answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("last")).toMap();
    }

    // Message id 9002 makes the fake raise an event. Whether a handler ran has to be seen from the
    // receiving object, since the answer is dropped.
    void fire(const QString& event, const QString& payload)
    {
        QVariantMap ignored;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                        {QStringLiteral("mid"), 9002},
                        {QStringLiteral("input"),
                         QVariantMap{{QStringLiteral("event"), event}, {QStringLiteral("payload"), payload}}}},
                       ignored);
    }

    ExtensionManager manager{QList<QString>{QStringLiteral("dbpg")}, fakeFolder};
};

// Builds a result set of a single row: rows({39}) is a list holding one list, [[39]], the shape in
// which the version query answers.
QVariantList rows(std::initializer_list<QVariant> firstRow)
{
    return {QVariantList(firstRow)};
}

} // namespace

TEST_F(DbPrivateTest, InitOnAFreshDatabaseRecordsTheExpectedVersion)
{
    // No stored row makes init write the expected version instead of comparing, so the last
    // message seen below is the write that follows the read.
    scriptVersion({});
    RecordingDb db(QStringLiteral("scan"), 39);
    db.init(&manager);
    EXPECT_EQ(db.getInstanceId(), 3);

    const QVariantMap sent = lastMessage();
    EXPECT_EQ(sent.value(QStringLiteral("module")), QVariant(QStringLiteral("dbpg")));
    EXPECT_EQ(sent.value(QStringLiteral("mid")), QVariant(tesk::dbpg::CommandMid));
    const QVariantMap input = sent.value(QStringLiteral("input")).toMap();
    EXPECT_EQ(input.value(QStringLiteral("command")), QVariant(QStringLiteral("utils.setSchemaVersion")));
    EXPECT_EQ(input.value(QStringLiteral("low_priority")), QVariant(false));
    const QVariantList arguments = input.value(QStringLiteral("arguments")).toList();
    // Fatal, because at() on a shorter list would stop the whole program. The order is instance
    // id, schema name, version.
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_EQ(arguments.at(0).toInt(), 3);
    EXPECT_EQ(arguments.at(1), QVariant(QStringLiteral("scan")));
    EXPECT_EQ(arguments.at(2).toInt(), 39);
}

TEST_F(DbPrivateTest, InitComparesTheStoredVersion)
{
    scriptVersion(rows({39}));
    RecordingDb current(QStringLiteral("scan"), 39);
    EXPECT_EQ(thrownMessage([&] { current.init(&manager); }), QStringLiteral("no exception"));

    // Takes the place of the answer 39 scripted above, so the second object finds 38 and its init
    // throws with both numbers in the text.
    scriptVersion(rows({38}));
    RecordingDb newer(QStringLiteral("scan"), 39);
    EXPECT_EQ(thrownMessage([&] { newer.init(&manager); }, 0),
              QStringLiteral("Schema version doesn't match expected version, expected = 39, actually = 38. Schema = scan"));
}

TEST_F(DbPrivateTest, InitWithoutModuleConfiguration)
{
    // A silent module leaves no configuration, and init throws with the id still 0. An empty
    // configuration is accepted and gives 0. An id is cut to its low 16 bits: 70000 becomes 70000
    // - 65536 = 4464.
    const struct
    {
        QVariantMap setup;
        const char* thrown;
        int instanceId;
    } cases[] = {
        {{{"silent", true}}, "Invalid config result", 0},
        {{}, "no exception", 0},
        {{{"instance_id", 70000}}, "no exception", 70000 & 0xffff},
    };
    for (const auto& c : cases) {
        ExtensionManager own({QStringLiteral("dbpg")}, fakeFolder);
        own.init({{QStringLiteral("dbpg"), c.setup}});
        // Scripted through the fixture's manager although init runs on the other one. This works
        // as long as both managers reach the same loaded copy of the fake module, which keeps the
        // scripts.
        scriptVersion(rows({1}));
        RecordingDb db(QStringLiteral("register"), 1);
        EXPECT_EQ(thrownMessage([&] { db.init(&own); }), QString::fromLatin1(c.thrown));
        EXPECT_EQ(db.getInstanceId(), c.instanceId);
    }
}

TEST_F(DbPrivateTest, InvokeOutcomes)
{
    RecordingDb db(QStringLiteral("scan"), 39);
    scriptVersion(rows({39}));
    db.init(&manager);

    const QVariantList someRows{QVariantList{1, QStringLiteral("a")}};
    // The sign of rc decides. Zero, a positive code or no rc at all is success, which sets the
    // result and leaves the error text alone; a failure does the reverse. In the third case rc 2
    // comes without output, so the result is overwritten with an invalid value. An rc of 65535 is
    // read as a signed 16-bit number, 65535 - 65536 = -1, and so counts as a failure.
    const struct
    {
        const char* name;
        QVariantMap answer;
        bool ok;
        int code;
        QVariant result;
        const char* error;
    } cases[] = {
        {"rows", {{"rc", 0}, {"output", QVariantMap{{"results", someRows}}}}, true, 0, someRows, "untouched"},
        {"no rc counts as success", {{"output", QVariantMap{{"results", someRows}}}}, true, 0, someRows, "untouched"},
        {"rc without output", {{"rc", 2}}, true, 2, QVariant(), "untouched"},
        {"failure", {{"rc", rc::UniqueViolation}, {"error", "duplicate key"}}, false, rc::UniqueViolation,
         QStringLiteral("untouched"), "duplicate key"},
        {"rc read as 16 bits", {{"rc", 65535}, {"error", "wrapped"}}, false, -1, QStringLiteral("untouched"), "wrapped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(QStringLiteral("test.command"), c.answer);
        // Starting values that none of the scripted answers contain, so an output that was left
        // alone can be told from one that was set.
        QVariant result = QStringLiteral("untouched");
        QString error = QStringLiteral("untouched");
        int code = 99;
        QVariant arguments = QVariantList{QStringLiteral("x")};
        EXPECT_EQ(db.invoke(QStringLiteral("test.command"), std::move(arguments), result, error, &code), c.ok);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        // The arguments are moved in, and the caller's variable must be invalid afterwards, in the
        // failing cases too.
        EXPECT_FALSE(arguments.isValid());
        // A null code pointer changes nothing but the code.
        EXPECT_EQ(db.invoke(QStringLiteral("test.command"), QVariantList(), result, error), c.ok);
    }

    QVariant result;
    QString error;
    // The last argument asks for low priority; the message must carry it as true, while the calls
    // that leave it out send false.
    db.invoke(QStringLiteral("bulk.delete"), QVariantList{7}, result, error, nullptr, true);
    const QVariantMap input = lastMessage().value(QStringLiteral("input")).toMap();
    EXPECT_EQ(input.value(QStringLiteral("low_priority")), QVariant(true));
    EXPECT_EQ(input.value(QStringLiteral("arguments")), QVariant(QVariantList{7}));
}

// A thread's commands are filled into one message in place while nobody
// else holds it; a module that keeps the messages it got finds each as it
// was sent, whatever the thread sent after it.
TEST_F(DbPrivateTest, MessagesTheModuleKeepsStayAsTheyWereSent)
{
    RecordingDb db(QStringLiteral("scan"), 39);
    scriptVersion(rows({39}));
    db.init(&manager);
    script(QStringLiteral("test.command"), {{QStringLiteral("rc"), 0}});
    script(QStringLiteral("other.command"), {{QStringLiteral("rc"), 0}});
    // Called for its side effect: it drops what the module has kept so far, including the messages
    // from init. Without it the count below would be too high.
    testsupport::receivedModuleMessages(manager, QStringLiteral("dbpg"));

    QVariant result;
    QString error;
    const QStringList commands{QStringLiteral("test.command"), QStringLiteral("other.command"),
                               QStringLiteral("test.command")};
    // The second call alone has low priority, and the third repeats the first command's name with
    // another argument. If a value were carried over from one message to the next, the third would
    // show the flag of the second, or the first would show the argument 2 of the third.
    for (int i = 0; i < commands.size(); ++i)
        ASSERT_TRUE(db.invoke(commands.at(i), QVariantList{i}, result, error, nullptr, i == 1)) << error.toStdString();

    // Read after the last send, so a message changed by a later command would be caught here.
    const QVariantList kept = testsupport::receivedModuleMessages(manager, QStringLiteral("dbpg"));
    ASSERT_EQ(kept.size(), commands.size());
    for (int i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(i);
        const QVariantMap input = kept.at(i).toMap().value(QStringLiteral("input")).toMap();
        EXPECT_EQ(input.value(QStringLiteral("command")), QVariant(commands.at(i)));
        EXPECT_EQ(input.value(QStringLiteral("arguments")), QVariant(QVariantList{i}));
        EXPECT_EQ(input.value(QStringLiteral("low_priority")), QVariant(i == 1));
    }
}

TEST_F(DbPrivateTest, InvokeWithoutTheModuleFailsWithMinusOneAndHidesArguments)
{
    ExtensionManager withoutDbpg({QStringLiteral("alpha")}, fakeFolder);
    // The settings name "dbpg", but the manager loaded only "alpha". Settings for a module that is
    // not loaded yield no configuration, so init below throws.
    withoutDbpg.init({{QStringLiteral("dbpg"), QVariantMap{{QStringLiteral("instance_id"), 1}}}});
    RecordingDb db(QStringLiteral("scan"), 39);
    EXPECT_EQ(thrownMessage([&] { db.init(&withoutDbpg); }), QStringLiteral("Invalid config result"));

    testsupport::LogCapture capture;
    QVariant result = QStringLiteral("kept");
    QString error = QStringLiteral("kept");
    int code = 0;
    QVariant arguments = QVariantList{QStringLiteral("s3cret-value")};
    // The object stays usable after the failed init: a command on it reports false and -1 instead
    // of throwing, and leaves the result and error text as they were.
    EXPECT_FALSE(db.invoke(QStringLiteral("users.setPassword"), std::move(arguments), result, error, &code));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(result, QVariant(QStringLiteral("kept")));
    EXPECT_EQ(error, QStringLiteral("kept"));
    // The arguments are used up although no module took them, so a caller cannot send the same
    // variable again.
    EXPECT_FALSE(arguments.isValid());

    // The failure must be logged once, and the argument's value must appear in none of the
    // captured lines, whatever their message id.
    const QList<QString> lines = capture.sync();
    ASSERT_EQ(capture.countId(4111), 1);
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QStringLiteral("s3cret"))) << line.toStdString();
}

TEST(DbPrivateErrorNameTest, CodesAndTexts)
{
    // A unique violation gives "UNIQUE" with or without a text. For the other codes here the text
    // decides: -5 with "syntax error" becomes "INTERNAL", while -5 or -1 with an empty text
    // becomes "NOTEXISTS".
    const struct
    {
        int code;
        const char* text;
        const char* name;
    } cases[] = {
        {rc::UniqueViolation, "duplicate key value", "UNIQUE"},
        {rc::UniqueViolation, "", "UNIQUE"},
        {-5, "syntax error", "INTERNAL"},
        {-5, "", "NOTEXISTS"},
        {-1, "", "NOTEXISTS"},
    };
    for (const auto& c : cases) {
        QString text = QString::fromLatin1(c.text);
        // The second parameter is both input and output: the database's text goes in and the name
        // replaces it, so the variable is made anew for each case.
        DbPrivate::convertErrorCodeToString(c.code, text);
        EXPECT_EQ(text, QString::fromLatin1(c.name)) << c.code << " " << c.text;
    }
}

TEST_F(DbPrivateTest, SchemaVersionReadAndWrite)
{
    RecordingDb db(QStringLiteral("cloud"), 3);
    scriptVersion(rows({3}));
    db.init(&manager);

    // The schema asked for may differ from the object's own: "yara" is sent with the object's
    // instance id 3, and 7 is returned without being compared with the expected version.
    scriptVersion(rows({7}));
    EXPECT_EQ(db.getDbSchemaVersion(QStringLiteral("yara")), 7);
    const QVariantList asked = lastMessage().value(QStringLiteral("input")).toMap().value(QStringLiteral("arguments")).toList();
    EXPECT_EQ(asked.value(0).toInt(), 3);
    EXPECT_EQ(asked.value(1), QVariant(QStringLiteral("yara")));

    // Three different situations end in the same -1: no row, a row holding null, and a failed
    // command. A caller cannot tell them apart by the return value.
    scriptVersion({});
    EXPECT_EQ(db.getDbSchemaVersion(QStringLiteral("yara")), -1);
    scriptVersion(rows({QVariant()}));
    EXPECT_EQ(db.getDbSchemaVersion(QStringLiteral("yara")), -1);
    script(QStringLiteral("utils.getSchemaVersion"), {{QStringLiteral("rc"), -9}, {QStringLiteral("error"), QStringLiteral("gone")}});
    EXPECT_EQ(db.getDbSchemaVersion(QStringLiteral("yara")), -1);

    // Writing takes no schema name. It goes to "cloud", the name given at construction, and not to
    // "yara", which was asked for last.
    db.setDbSchemaVersion(4);
    const QVariantList stored = lastMessage().value(QStringLiteral("input")).toMap().value(QStringLiteral("arguments")).toList();
    EXPECT_EQ(stored.value(1), QVariant(QStringLiteral("cloud")));
    EXPECT_EQ(stored.value(2).toInt(), 4);
}

TEST_F(DbPrivateTest, BookedEventsReachHandleEventOnTheModulesThread)
{
    RecordingDb db(QStringLiteral("config"), 68);
    scriptVersion(rows({68}));
    db.init(&manager);
    ASSERT_TRUE(db.book(QStringLiteral("config_changed")));

    fire(QStringLiteral("config_changed"), QStringLiteral("key=/admin"));
    EXPECT_EQ(db.events, 1);
    EXPECT_TRUE(db.onOtherThread);
    EXPECT_EQ(db.lastEvent.value(QStringLiteral("payload")), QVariant(QStringLiteral("key=/admin")));

    // A failing handler is logged; the module's thread goes on.
    testsupport::LogCapture capture;
    // The exception must end in one log entry and not come out of fire(). The handler threw before
    // counting, so the counter stays at 1.
    fire(QStringLiteral("config_changed"), QStringLiteral("throw"));
    EXPECT_EQ(capture.countId(4455), 1);
    // Nobody booked this event, so it must not reach the handler; the count of 1 below covers both
    // this and the refused event.
    fire(QStringLiteral("other_event"), QStringLiteral("x"));
    EXPECT_EQ(db.events, 1);

    ExtensionManager withoutDbpg({QStringLiteral("alpha")}, fakeFolder);
    RecordingDb detached(QStringLiteral("config"), 68);
    EXPECT_EQ(thrownMessage([&] { detached.init(&withoutDbpg); }), QStringLiteral("Invalid config result"));
    // Booking on an object whose init failed reports false and does not throw.
    EXPECT_FALSE(detached.book(QStringLiteral("config_changed")));
}

// Every object books with the same callback: a withdrawal by callback alone
// would silence the survivor, none at all would call the freed object.
TEST_F(DbPrivateTest, ADestroyedObjectWithdrawsOnlyItsOwnBookings)
{
    scriptVersion(rows({68}));
    RecordingDb survivor(QStringLiteral("config"), 68);
    survivor.init(&manager);
    ASSERT_TRUE(survivor.book(QStringLiteral("config_changed")));
    {
        // Lives in an inner scope so that its destructor runs while the survivor and the module
        // are still in use.
        RecordingDb leaving(QStringLiteral("config"), 68);
        leaving.init(&manager);
        ASSERT_TRUE(leaving.book(QStringLiteral("config_changed")));
        ASSERT_TRUE(leaving.book(QStringLiteral("other_event")));
        // Reaches both objects, so the survivor stands at 1 before the other one goes.
        fire(QStringLiteral("config_changed"), QStringLiteral("both"));
        EXPECT_EQ(leaving.events, 1);
    }
    // Brings the survivor to 2. The other event was booked by the destroyed object alone, so it
    // reaches nobody and the count stays there.
    fire(QStringLiteral("config_changed"), QStringLiteral("after"));
    fire(QStringLiteral("other_event"), QStringLiteral("after"));
    EXPECT_EQ(survivor.events, 2);
    EXPECT_EQ(survivor.lastEvent.value(QStringLiteral("payload")), QVariant(QStringLiteral("after")));
}

TEST(PgDbVersionTest, ExpectedSchemaVersions)
{
    // The whole map is compared, so adding a schema, removing one or changing a version makes this
    // fail until the table is brought in line. An entry of 0, as for "webhook", is a listed
    // version and not the same as a missing one.
    const QMap<QString, int> expected{
        {"scan", 39}, {"audit", 3},    {"cloud", 3},  {"config", 68},      {"dlp", 6},   {"quarantine", 6},
        {"sanitized", 11}, {"av", 10}, {"db", 10},    {"engine", 10},      {"cached_scan", 8},
        {"register", 1}, {"yara", 60}, {"privileges", 1}, {"setup", 68}, {"webhook", 0},
    };
    EXPECT_EQ(tesk::pgdb_version::schemaNameAndVersionNumMap, expected);
}
