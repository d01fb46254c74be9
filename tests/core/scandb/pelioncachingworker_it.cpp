#include "core/scandb/pelioncachingworker.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "core/ekm/fakeekm.h"
#include "core/scandb/pelioncachingworkertestaccess.h"
#include "support/redistestserver.h"

#include <QtCore/QUuid>

#include <functional>

namespace pelioncachingworker_it {

using tesk::core::PelionCachingWorker;
using tesk::core::PelionCachingWorkerTestAccess;
namespace key = tesk::cshrd::key;
namespace mid = tesk::cshrd::mid;

// Matched word for word inside the 4926 log line, so a change to this wording in the extension
// manager fails the test without a module.
const QString notFound = QStringLiteral("Extension 'cshrd' not found");

// One primitive with fixed arguments, called through the test access.
struct Primitive
{
    const char* name;
    int mid;
    // The input map it must send, as ekmtest::describe() prints it: types count.
    QStringList input;
    // Takes the access as a parameter instead of capturing one, so the same table runs against the
    // fixture's layer and against a local one.
    std::function<bool(PelionCachingWorkerTestAccess&, QVariant&, QString&)> call;
};

// The expected input lines stand in key order, because a QVariantMap sorts its keys: "fields"
// comes before "key", and "key" before "members", whatever order the worker inserts them in.
QList<Primitive> primitives()
{
    return {
        {"get", mid::GetFields, {"fields (QVariantList): ", "key (QString): k"},
         [](PelionCachingWorkerTestAccess& layer, QVariant& out, QString& error) {
             // The list is a named local because get() takes it by non-const reference, to which a
             // temporary cannot bind. The same holds for the lists and maps in the other rows.
             QList<QVariant> fields{"a", 7};
             return layer.get("k", fields, out, error);
         }},
        {"set", mid::SetFields, {"key (QString): k", "value (QVariantMap):", "  a (int): 1", "  b (QString): x"},
         [](PelionCachingWorkerTestAccess& layer, QVariant& out, QString& error) {
             QVariantMap value{{"a", 1}, {"b", "x"}};
             return layer.set("k", value, out, error);
         }},
        {"del", mid::DeleteKeys, {"keys (QStringList): k1|k2"},
         [](PelionCachingWorkerTestAccess& layer, QVariant& out, QString& error) {
             QList<QString> keys{"k1", "k2"};
             return layer.del(keys, out, error);
         }},
        {"getAll", mid::GetAllFields, {"key (QString): k"},
         [](PelionCachingWorkerTestAccess& layer, QVariant& out, QString& error) { return layer.getAll("k", out, error); }},
        {"delFields", mid::DeleteFields, {"fields (QVariantList): ", "key (QString): k"},
         [](PelionCachingWorkerTestAccess& layer, QVariant& out, QString& error) {
             QList<QVariant> fields{"a"};
             return layer.delFields("k", fields, out, error);
         }},
        {"incrBy", mid::IncrementField, {"field (QString): n", "increment (qlonglong): 5000000000", "key (QString): k"},
         [](PelionCachingWorkerTestAccess& layer, QVariant& out, QString& error) {
             // The increment is above the 32-bit maximum of 2147483647, so a narrowing on the way
             // would change the printed number as well as its type.
             return layer.incrBy("k", "n", 5000000000LL, out, error);
         }},
        {"addToSet", mid::AddMembers, {"key (QString): k", "members (QVariantList): "},
         [](PelionCachingWorkerTestAccess& layer, QVariant& out, QString& error) {
             QList<QVariant> members{"m", 2};
             return layer.addToSet("k", members, out, error);
         }},
        {"getAllSetMems", mid::GetMembers, {"key (QString): k"},
         [](PelionCachingWorkerTestAccess& layer, QVariant& out, QString& error) {
             return layer.getAllSetMems("k", out, error);
         }},
        {"delSetMems", mid::RemoveMembers, {"key (QString): k", "members (QStringList): m1|m2"},
         [](PelionCachingWorkerTestAccess& layer, QVariant& out, QString& error) {
             // These members are plain strings, so they go out as a QStringList and describe()
             // prints them. The members of addToSet are variants and need listArgument() for their
             // contents.
             QList<QString> members{"m1", "m2"};
             return layer.delSetMems("k", members, out, error);
         }},
    };
}

// The lists of variants, which describe() prints without elements.
QVariantList listArgument(const char* primitive)
{
    // The values must be kept equal to the locals in the matching rows of primitives(), since the
    // test compares the sent list with what is returned here.
    const QString name = QString::fromLatin1(primitive);
    if (name == "get")
        return {"a", 7};
    if (name == "delFields")
        return {"a"};
    if (name == "addToSet")
        return {"m", 2};
    // An empty list tells the caller that the printed input already says everything, as for "del",
    // whose keys appear there.
    return {};
}

// The primitives against our module and the test server.
class PelionCshrdIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // A missing server fails an ASSERT, which ends SetUp and skips the test body, so no test
        // goes on without a cache behind it.
        testsupport::RedisServers* servers = testsupport::redisServers();
        ASSERT_TRUE(servers && servers->shared);
        manager.init({{tesk::cshrd::moduleName(), servers->shared->setup()}});
    }
    void TearDown() override
    {
        // The record is deleted while the module is still loaded, because the call goes through
        // the manager. The result is ignored: some tests have removed the record themselves or
        // never wrote it.
        QVariant out;
        QString error;
        QList<QString> keys{record};
        layer.del(keys, out, error);
        manager.deinit();
    }

    // The order of these members matters. The worker is given the manager's address and the layer
    // refers to the worker, so each must be built after, and destroyed before, the one it uses.
    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::cshrd::moduleName()}, QStringLiteral(QUILLON_MODULE_DIR)};
    PelionCachingWorker worker{&manager, 7};
    PelionCachingWorkerTestAccess layer{worker};
    // GoogleTest builds a new fixture for each test, so each gets its own random key and leftovers
    // or parallel runs on the shared server do not mix.
    const QString record = QStringLiteral("test:%1").arg(QUuid::createUuid().toString(QUuid::Id128));
};

// A missing key is a success, and out becomes a valid empty map, which differs from an invalid
// QVariant.
TEST_F(PelionCshrdIT, AMissingKeyReadsAsAnEmptyMap)
{
    QVariant out;
    QString error;
    ASSERT_TRUE(layer.getAll(record, out, error)) << error.toStdString();
    EXPECT_EQ(out, QVariant(QVariantMap()));
}

// The second set() merges into the record: "b" is overwritten, "c" is added and "a" stays. Values
// come back as text, so 1 reads as "1" and true as "true".
TEST_F(PelionCshrdIT, SetWritesOnlyTheGivenFieldsAndGetReadsThemInOrder)
{
    QVariant out;
    QString error;
    QVariantMap first{{"a", 1}, {"b", "x"}};
    ASSERT_TRUE(layer.set(record, first, out, error)) << error.toStdString();
    QVariantMap second{{"b", "y"}, {"c", true}};
    ASSERT_TRUE(layer.set(record, second, out, error)) << error.toStdString();
    ASSERT_TRUE(layer.getAll(record, out, error)) << error.toStdString();
    EXPECT_EQ(out, QVariant(QVariantMap{{"a", "1"}, {"b", "y"}, {"c", "true"}}));

    // The fields are asked for out of alphabetical order, so the answer must follow the request.
    // An unknown field keeps its place as empty text, which lets a caller match values to fields
    // by position.
    QList<QVariant> fields{"c", "missing", "a"};
    ASSERT_TRUE(layer.get(record, fields, out, error)) << error.toStdString();
    EXPECT_EQ(out, QVariant(QVariantList{"true", "", "1"}));

    QList<QVariant> removed{"a"};
    ASSERT_TRUE(layer.delFields(record, removed, out, error)) << error.toStdString();
    ASSERT_TRUE(layer.getAll(record, out, error)) << error.toStdString();
    EXPECT_EQ(out, QVariant(QVariantMap{{"b", "y"}, {"c", "true"}}));
}

// The first call finds no field and counts from 0, giving 5000000000; adding -3 gives 4999999997.
// Both totals need 64 bits.
TEST_F(PelionCshrdIT, IncrByAddsToTheField)
{
    QVariant out;
    QString error;
    ASSERT_TRUE(layer.incrBy(record, "n", 5000000000LL, out, error)) << error.toStdString();
    ASSERT_TRUE(layer.incrBy(record, "n", -3, out, error)) << error.toStdString();
    QList<QVariant> fields{"n"};
    ASSERT_TRUE(layer.get(record, fields, out, error)) << error.toStdString();
    EXPECT_EQ(out, QVariant(QVariantList{"4999999997"}));
}

TEST_F(PelionCshrdIT, DelRemovesTheKeysWhole)
{
    QVariant out;
    QString error;
    QVariantMap value{{"a", 1}};
    ASSERT_TRUE(layer.set(record, value, out, error));
    QList<QString> keys{record};
    ASSERT_TRUE(layer.del(keys, out, error)) << error.toStdString();
    ASSERT_TRUE(layer.getAll(record, out, error));
    EXPECT_EQ(out, QVariant(QVariantMap()));
}

// Adding to a field that holds text makes the server refuse, which gives a real failure answer to
// follow from the module to the caller and the log.
TEST_F(PelionCshrdIT, AFailingCallReturnsTheModulesErrorLogsTheAnswerAndLeavesOutAlone)
{
    QVariant out;
    QString error;
    QVariantMap value{{"n", "not a number"}};
    ASSERT_TRUE(layer.set(record, value, out, error));

    // Capturing starts after the preparing set(), so the counts below cover the failing call
    // alone.
    testsupport::LogCapture capture;
    out = QStringLiteral("untouched");
    EXPECT_FALSE(layer.incrBy(record, "n", 1, out, error));
    const QString moduleError = QStringLiteral("Method 1016 of the shared cache failed: ERR hash value is not an integer");
    EXPECT_EQ(error, moduleError);
    EXPECT_EQ(out, QVariant(QStringLiteral("untouched")));
    const QList<QString> lines = capture.linesWithId(4925);
    // An ASSERT, because the checks below index lines[0] and must not run on an empty list.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("[WARNING]")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("(core.caching) invoke failed, out='")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(moduleError)) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("\"rc\"")) << lines[0].toStdString();
    // Id 4925 marks an answer that reports a failure, 4926 a call that reached no module, so one
    // failing call logs one of the two.
    EXPECT_EQ(capture.countId(4926), 0);
}

// The answers our module never gives, from the scripted stand-in built as "cshrd".
class PelionScriptedAnswerTest : public testing::Test
{
protected:
    PelionScriptedAnswerTest()
    {
        manager.init({});
        control.reset();
    }
    ~PelionScriptedAnswerTest() override
    {
        control.reset();
        manager.deinit();
    }

    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::cshrd::moduleName()}, QStringLiteral(FAKE_CSHRD_DIR)};
    ekmtest::EkmControl control{&manager, tesk::cshrd::moduleName()};
    PelionCachingWorker worker{&manager, 7};
    PelionCachingWorkerTestAccess layer{worker};
};

TEST_F(PelionScriptedAnswerTest, EachPrimitiveSendsItsMethodAndExactInput)
{
    for (const Primitive& primitive : primitives()) {
        SCOPED_TRACE(primitive.name);
        QVariant out;
        QString error;
        EXPECT_TRUE(primitive.call(layer, out, error));
        // The count is one on every pass of the loop, so the check relies on messages() handing
        // out just what arrived since the previous read.
        const QVariantList messages = control.messages();
        ASSERT_EQ(messages.size(), 1);
        const QVariantMap message = messages[0].toMap();
        EXPECT_EQ(message.value(key::module()), QVariant(tesk::cshrd::moduleName()));
        EXPECT_EQ(message.value(key::mid()), QVariant(primitive.mid));
        const QVariantMap input = message.value(key::input()).toMap();
        EXPECT_EQ(ekmtest::describe(input), primitive.input);
        const QVariantList list = listArgument(primitive.name);
        if (!list.isEmpty()) {
            // The list travels under "fields" for get and delFields and under "members" for
            // addToSet, so the key is picked from what was sent.
            EXPECT_EQ(input.value(input.contains("fields") ? "fields" : "members"), QVariant(list));
        }
    }
}

// A scripted answer with the result, out, error and rc it must lead to. For a failure, out is the
// value the caller passed in; for a success, error is.
struct AnswerCase
{
    const char* name;
    QVariantMap answer;
    bool succeeds;
    QVariant out;
    QString error;
    int rc;
};

// The rc is cut to a signed 16-bit number and fails when negative: 40000 becomes 40000 - 65536 =
// -25536, a failure, while 65536 becomes 0, a success. A failure overwrites error, even with empty
// text, and leaves out alone. A success does the reverse and sets out to an invalid value when
// there are no results.
TEST_F(PelionScriptedAnswerTest, TheAnswerIsReadByItsLow16BitsAndItsKeys)
{
    const QVariant before = QStringLiteral("before");
    const QString stale = QStringLiteral("stale");
    const QList<AnswerCase> cases{
        {"no rc is a success", {{key::output(), QVariantMap{{key::results(), "r"}}}}, true, "r", stale, 0},
        {"no results gives an invalid value", {{key::output(), QVariantMap{{"other", 1}}}}, true, QVariant(), stale, 0},
        {"no output gives an invalid value", {}, true, QVariant(), stale, 0},
        {"40000 is negative in 16 bits", {{key::rc(), 40000}, {key::error(), "e"}}, false, before, "e", 40000 - 65536},
        {"65536 is 0 in 16 bits", {{key::rc(), 65536}, {key::output(), QVariantMap{{key::results(), 3}}}}, true, 3,
         stale, 0},
        {"a positive rc succeeds", {{key::rc(), 5}, {key::output(), QVariantMap{{key::results(), "p"}}}}, true, "p",
         stale, 5},
        {"a failure without error", {{key::rc(), -2}}, false, before, QString(), -2},
        {"a failure ignores its output",
         {{key::rc(), -1}, {key::error(), "e"}, {key::output(), QVariantMap{{key::results(), "r"}}}}, false, before,
         "e", -1},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One script serves both calls below, the direct invoke() and getAll(), which use the same
        // method number.
        control.scriptCommand(mid::GetAllFields, c.answer);
        QVariant out = before;
        QString error = stale;
        // No case expects 12345, so a match below proves that invoke() wrote the rc.
        int rc = 12345;
        EXPECT_EQ(layer.invoke({{key::key(), "k"}}, mid::GetAllFields, out, error, &rc), c.succeeds);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(rc, c.rc);

        // Each primitive reads the answer the same way.
        out = before;
        error = stale;
        EXPECT_EQ(layer.getAll("k", out, error), c.succeeds);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(error, c.error);
    }
}

// With no module there is no answer to read, so error keeps the caller's text, unlike a failed
// answer, which replaces it. A caller therefore has to go by the returned bool and not by error.
TEST(PelionWithoutModuleTest, EveryPrimitiveFailsLeavingTheErrorAndLogsAtDebug)
{
    tesk::Extension::ExtensionManager manager(QList<QString>{}, QStringLiteral(FAKE_CSHRD_DIR));
    PelionCachingWorker worker(&manager, 7);
    PelionCachingWorkerTestAccess layer(worker);
    testsupport::LogCapture capture;
    for (const Primitive& primitive : primitives()) {
        SCOPED_TRACE(primitive.name);
        QVariant out = QStringLiteral("kept");
        QString error = QStringLiteral("as given");
        EXPECT_FALSE(primitive.call(layer, out, error));
        EXPECT_EQ(error, "as given");
        EXPECT_EQ(out, QVariant(QStringLiteral("kept")));
    }
    // Starts at 0, which would read as a success, so the -1 below must come from invoke().
    int rc = 0;
    QVariant out;
    QString error;
    EXPECT_FALSE(layer.invoke({{key::key(), "k"}}, mid::GetAllFields, out, error, &rc));
    EXPECT_EQ(rc, -1);

    const QList<QString> lines = capture.linesWithId(4926);
    // Nine primitives and the direct invoke() give ten lines, one for each failed call.
    EXPECT_EQ(lines.size(), primitives().size() + 1);
    for (const QString& line : lines) {
        EXPECT_TRUE(line.startsWith("[DEBUG  ]")) << line.toStdString();
        EXPECT_TRUE(line.contains("(core.caching) Failed to invoke extension, reason='" + notFound + "', input='"))
            << line.toStdString();
    }
    EXPECT_EQ(capture.countId(4925), 0);
}

} // namespace pelioncachingworker_it
