/*
 * Checks which messages AuditLog sends to the "dbpg" module and what it makes of the answers, with
 * a fake module in place of a database. A test scripts an answer for a command, calls AuditLog,
 * then fetches the recorded messages and compares command, arguments and priority, or looks for a
 * log line by its id. Fetching empties the record, so many tests call commands() right after init
 * to drop what init sent. Deletion on the clean-up thread happens in the background, so those
 * tests wait for messages or for silence.
 */
#include "common/extension/auditlog.h"

#include "common/extension/dbpgwire.h"
#include "common/extension/extensionmanager.h"

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>

namespace auditlog_test {

using tesk::Extension::ExtensionManager;
using tesk::audit::AuditLog;
using tesk::audit::AuditLogItem;
using testsupport::linesOf;
using testsupport::spinFor;
using testsupport::spinUntil;

namespace {

namespace rc = tesk::dbpg::rc;

constexpr qint64 HOUR = 3600000;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Builds the answer of a command that succeeded, with one inner list per row. An empty argument
// gives a success without rows, which AuditLog treats differently from a row holding 0.
QVariantMap rowsAnswer(std::initializer_list<QVariantList> rows)
{
    QVariantList results;
    // The QVariant wrapper keeps the row as one element. Appending the list directly would join
    // its values to the outer list.
    for (const QVariantList& row : rows)
        results.append(QVariant(row));
    return {{QStringLiteral("rc"), 0}, {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), results}}}};
}

// Carries no output at all, just a code other than 0 and the text that is expected again in the
// log.
QVariantMap failureAnswer(const QString& error)
{
    return {{QStringLiteral("rc"), rc::DatabaseError}, {QStringLiteral("error"), error}};
}

// An audit log of instance 3 on the fake "dbpg" module, with the clean-up
// thread running.
class AuditLogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The clean-up thread is shared state outside the fixture, so each initCleanup needs its
        // deinitCleanup in TearDown.
        tesk::sql::initCleanup();
        manager.init({{QStringLiteral("dbpg"), QVariantMap{{QStringLiteral("instance_id"), 3}}}});
        control(9005);
        // AuditLog::init asks for this version. The 3 is the schema version here and merely equals
        // the instance id 3 set above.
        script(QStringLiteral("utils.getSchemaVersion"), rowsAnswer({QVariantList{3}}));
    }

    void TearDown() override
    {
        // The clean-up thread sends its commands through the manager, so it has to end before the
        // manager is shut down.
        tesk::sql::deinitCleanup();
        manager.deinit();
    }

    QVariantMap control(int mid, const QVariantMap& input = {})
    {
        QVariantMap answer;
        // Control messages take the same path as real commands and are told apart by their mid.
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                        {QStringLiteral("mid"), mid},
                        {QStringLiteral("input"), input}},
                       answer);
        return answer;
    }

    void script(const QString& command, const QVariantMap& answer)
    {
        // The answer stays in force for every later call of the command, until another one is
        // scripted for the same name.
        control(9000, {{QStringLiteral("command"), command}, {QStringLiteral("answer"), answer}});
    }

    // The command messages received since the last call, as {command, arguments, low_priority}.
    QList<QVariantMap> commands(const QString& name = QString())
    {
        // The fetch takes all messages, whatever the name. With a name given, messages of other
        // commands are dropped and cannot be asked for later.
        const QVariantList messages =
            control(9004).value(QStringLiteral("output")).toMap().value(QStringLiteral("messages")).toList();
        QList<QVariantMap> inputs;
        for (const QVariant& message : messages) {
            const QVariantMap input = message.toMap().value(QStringLiteral("input")).toMap();
            if (name.isEmpty() || input.value(QStringLiteral("command")) == QVariant(name))
                inputs.append(input);
        }
        return inputs;
    }

    ExtensionManager manager{{QStringLiteral("dbpg")}, QStringLiteral(FAKE_MODULE_DIR)};
    testsupport::LogCapture log;
};

QVariantList argumentsOf(const QVariantMap& input)
{
    // Fits commands that send a list. The query and count commands send a map, for which toList
    // gives an empty list.
    return input.value(QStringLiteral("arguments")).toList();
}

TEST_F(AuditLogTest, InitChecksTheAuditSchemaAndFollowsItsPath)
{
    AuditLog audit(false);
    audit.init(&manager);
    EXPECT_EQ(audit.getInstanceId(), 3);
    const QList<QVariantMap> asked = commands(QStringLiteral("utils.getSchemaVersion"));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(argumentsOf(asked.first()), (QVariantList{3, QStringLiteral("audit")}));
    // The configuration path AuditLog asks to be told about, and the same one the retention tests
    // pass to notify.
    EXPECT_EQ(audit.registerFor(), QList<QString>{QStringLiteral("/admin/config/auditlog")});
}

TEST_F(AuditLogTest, InsertSendsTheEntryStampedNow)
{
    AuditLog audit(false);
    audit.init(&manager);
    // Drops the messages of init, so that the insert alone is counted below.
    commands();
    const qint64 before = now();
    audit.insertAuditLog(QStringLiteral("update"), QStringLiteral("engine"), QStringLiteral("activate"), 1,
                         QStringLiteral("engine 7 active"), QStringLiteral("pool"));
    const qint64 after = now();

    const QList<QVariantMap> sent = commands();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().value(QStringLiteral("command")), QVariant(QStringLiteral("audit.insertLog")));
    // Inserts go out at normal priority, unlike the batches of the retention clean-up.
    EXPECT_EQ(sent.first().value(QStringLiteral("low_priority")), QVariant(false));
    const QVariantList arguments = argumentsOf(sent.first());
    ASSERT_EQ(arguments.size(), 8);
    EXPECT_EQ(arguments.mid(0, 5), (QVariantList{3, QStringLiteral("update"), QStringLiteral("engine"),
                                                 QStringLiteral("activate"), QStringLiteral("engine 7 active")}));
    // AuditLog stamps the time itself, so the value can only be held between the two clock
    // readings. It stands sixth, between the message and the level.
    EXPECT_GE(arguments.at(5).toLongLong(), before);
    EXPECT_LE(arguments.at(5).toLongLong(), after);
    EXPECT_EQ(arguments.mid(6), (QVariantList{1, QStringLiteral("pool")}));
}

TEST_F(AuditLogTest, FailedCommandsAreLoggedWithTheModulesError)
{
    AuditLog audit(false);
    audit.init(&manager);
    struct Case
    {
        QString command;
        quint64 id;
        std::function<void()> call;
    };
    // Each command has a log id of its own. A failure reaches the caller only as an empty list or
    // a 0, so the log line is what tells it from a result without entries.
    const QList<Case> cases = {
        {QStringLiteral("audit.insertLog"), 828,
         [&] { audit.insertAuditLog(QStringLiteral("s"), QStringLiteral("m"), QStringLiteral("u"), 0, {}, {}); }},
        {QStringLiteral("audit.getLogs"), 827,
         [&] { EXPECT_TRUE(audit.queryAuditLog({}, 0, 10, -1, {}, -1, -1, {}, {}, true).isEmpty()); }},
        {QStringLiteral("audit.countLogs"), 829,
         [&] { EXPECT_EQ(audit.auditLogItemCount({}, -1, {}, -1, -1, {}, {}), 0u); }},
        {QStringLiteral("audit.clearRecentLogs"), 4800,
         [&] {
             audit.clearRecentAuditLogs(QStringLiteral("config"), QStringLiteral("config"), QStringLiteral("import"));
         }},
    };
    for (const Case& c : cases) {
        // The error text contains the command name, so a line found below can come only from this
        // case.
        script(c.command, failureAnswer(c.command + QStringLiteral(" refused")));
        c.call();
        EXPECT_EQ(linesOf(log.sync(), c.id, QStringLiteral("error='%1 refused'").arg(c.command)).size(), 1)
            << c.command.toStdString();
    }
}

TEST_F(AuditLogTest, FiltersOnlyWhatIsGiven)
{
    AuditLog audit(false);
    audit.init(&manager);
    commands();
    // An invalid QVariant stands for a filter that is not set.
    const QVariant none;
    audit.queryAuditLog(QString(), 20, 10, -1, QString(), -1, -1, QString(), QString(), false);
    audit.queryAuditLog(QStringLiteral("config"), 0, 50, 2, QStringLiteral("ldap"), 1000, 2000,
                        QStringLiteral("admin"), QStringLiteral("instance"), true);
    audit.auditLogItemCount(QStringLiteral("update"), 0, QString(), 5, -1, QString(), QStringLiteral("all"));

    const QList<QVariantMap> sent = commands();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent.at(0).value(QStringLiteral("command")), QVariant(QStringLiteral("audit.getLogs")));
    // An unset level, time, source, search term or view goes out as null, but an empty system
    // stays an empty text. The instance id is sent even when no view asks for it.
    EXPECT_EQ(sent.at(0).value(QStringLiteral("arguments")).toMap(),
              (QVariantMap{{"system", QString()}, {"level", none}, {"source", none}, {"search_term", none},
                           {"start_time", none}, {"end_time", none}, {"view", none}, {"instance_id", 3},
                           {"limit", 10u}, {"offset", 20ull}, {"need_message", false}}));
    EXPECT_EQ(sent.at(1).value(QStringLiteral("arguments")).toMap(),
              (QVariantMap{{"system", QStringLiteral("config")}, {"level", 2}, {"source", QStringLiteral("admin")},
                           {"search_term", QStringLiteral("ldap")}, {"start_time", 1000ll}, {"end_time", 2000ll},
                           {"view", QStringLiteral("instance")}, {"instance_id", 3}, {"limit", 50u},
                           {"offset", 0ull}, {"need_message", true}}));
    EXPECT_EQ(sent.at(2).value(QStringLiteral("command")), QVariant(QStringLiteral("audit.countLogs")));
    // Level 0 is a real level and must be sent; -1 alone means no filter. The count carries no
    // limit, offset or need_message.
    EXPECT_EQ(sent.at(2).value(QStringLiteral("arguments")).toMap(),
              (QVariantMap{{"system", QStringLiteral("update")}, {"level", 0}, {"source", none},
                           {"search_term", none}, {"start_time", 5ll}, {"end_time", none},
                           {"view", QStringLiteral("all")}, {"instance_id", 3}}));
}

TEST_F(AuditLogTest, UnknownViewIsRefusedBeforeTheDatabase)
{
    AuditLog audit(false);
    audit.init(&manager);
    commands();
    // The views used elsewhere are empty, "all" and "instance". Any name the log does not know
    // must end here, with an empty result and no message to the module.
    EXPECT_TRUE(audit.queryAuditLog({}, 0, 10, -1, {}, -1, -1, {}, QStringLiteral("mine"), true).isEmpty());
    EXPECT_EQ(audit.auditLogItemCount({}, -1, {}, -1, -1, {}, QStringLiteral("mine")), 0u);
    EXPECT_TRUE(commands().isEmpty());
    const QList<QString> lines = log.sync();
    // The refusal is logged under the same ids as a failed query and a failed count.
    EXPECT_EQ(linesOf(lines, 827, QStringLiteral("error='unknown audit log view 'mine''")).size(), 1);
    EXPECT_EQ(linesOf(lines, 829, QStringLiteral("error='unknown audit log view 'mine''")).size(), 1);
}

TEST_F(AuditLogTest, RowsBecomeItems)
{
    AuditLog audit(false);
    audit.init(&manager);
    // The columns are system, module, submodule, message, time, level, source and instance name.
    const QVariantList full{QStringLiteral("config"), QStringLiteral("user"),  QStringLiteral("edit"),
                            QStringLiteral("[]"),     1700000000123ll,        0,
                            QStringLiteral("admin"),  QStringLiteral("core-1")};
    // Seven columns: the message is left out, so the time stands at index 3 where the full row has
    // its message.
    const QVariantList withoutMessage{QStringLiteral("update"), QStringLiteral("engine"), QStringLiteral("fail"),
                                      1700000000999ll,          2,                        QStringLiteral("pool"),
                                      QStringLiteral("core-2")};
    // Eight columns with a null message at index 3, the other form an answer without messages may
    // take.
    QVariantList keptColumn = full;
    keptColumn[3] = QVariant();

    script(QStringLiteral("audit.getLogs"), rowsAnswer({full}));
    QList<AuditLogItem> items = audit.queryAuditLog({}, 0, 10, -1, {}, -1, -1, {}, {}, true);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first().system, QStringLiteral("config"));
    EXPECT_EQ(items.first().module, QStringLiteral("user"));
    EXPECT_EQ(items.first().submodule, QStringLiteral("edit"));
    EXPECT_EQ(items.first().message, QStringLiteral("[]"));
    EXPECT_EQ(items.first().timestamp, 1700000000123ull);
    EXPECT_EQ(items.first().level, 0);
    EXPECT_EQ(items.first().source, QStringLiteral("admin"));
    EXPECT_EQ(items.first().instanceName, QStringLiteral("core-1"));

    script(QStringLiteral("audit.getLogs"), rowsAnswer({withoutMessage, keptColumn}));
    // Both forms arrive in one answer to one query, so the layout has to be worked out for each
    // row and cannot follow from the flag alone.
    items = audit.queryAuditLog({}, 0, 10, -1, {}, -1, -1, {}, {}, false);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items.at(0).message, QString());
    EXPECT_EQ(items.at(0).timestamp, 1700000000999ull);
    EXPECT_EQ(items.at(0).level, 2);
    EXPECT_EQ(items.at(0).source, QStringLiteral("pool"));
    EXPECT_EQ(items.at(0).instanceName, QStringLiteral("core-2"));
    EXPECT_EQ(items.at(1).message, QString());
    EXPECT_EQ(items.at(1).timestamp, 1700000000123ull);
    EXPECT_EQ(items.at(1).instanceName, QStringLiteral("core-1"));
}

TEST_F(AuditLogTest, CountIsTheFirstValueOrZero)
{
    AuditLog audit(false);
    audit.init(&manager);
    script(QStringLiteral("audit.countLogs"), rowsAnswer({QVariantList{42ll}}));
    EXPECT_EQ(audit.auditLogItemCount({}, -1, {}, -1, -1, {}, {}), 42u);
    // A success without rows has no first value to read and must count as 0.
    script(QStringLiteral("audit.countLogs"), rowsAnswer({}));
    EXPECT_EQ(audit.auditLogItemCount({}, -1, {}, -1, -1, {}, {}), 0u);
}

TEST_F(AuditLogTest, ClearRecentSendsTheInstanceAndTheTexts)
{
    AuditLog audit(false);
    audit.init(&manager);
    commands();
    audit.clearRecentAuditLogs(QStringLiteral("config"), QStringLiteral("config"), QStringLiteral("import"));
    const QList<QVariantMap> sent = commands(QStringLiteral("audit.clearRecentLogs"));
    ASSERT_EQ(sent.size(), 1);
    // No time is sent: the caller of this command does not choose how far back "recent" reaches.
    EXPECT_EQ(argumentsOf(sent.first()), (QVariantList{3, QStringLiteral("config"), QStringLiteral("config"),
                                                       QStringLiteral("import")}));
}

TEST_F(AuditLogTest, RetentionBatch)
{
    // The member more is what doCleanup returns: true asks for another call with the same point,
    // false ends the clean-up.
    struct Case
    {
        const char* name;
        qint64 point;
        QString command;
        QVariantMap answer;
        bool more;
        quint64 loggedId; // 0: no warning
    };
    const qint64 point = now() - HOUR;
    // Only an answer of 0 deleted entries ends a sweep. A partial batch of 7 out of 100 still asks
    // for another, and so do a failure and an answer without a row. Clearing everything is never
    // repeated, not even when it fails.
    const QList<Case> cases = {
        {"clear all", 0, QStringLiteral("audit.clearall"), rowsAnswer({}), false, 0},
        {"clear all fails", 0, QStringLiteral("audit.clearall"), failureAnswer(QStringLiteral("gone")), false, 4375},
        {"batch full", point, QStringLiteral("audit.clear"), rowsAnswer({QVariantList{100ll}}), true, 0},
        {"batch partial", point, QStringLiteral("audit.clear"), rowsAnswer({QVariantList{7ll}}), true, 0},
        {"nothing left", point, QStringLiteral("audit.clear"), rowsAnswer({QVariantList{0ll}}), false, 4063},
        {"no row", point, QStringLiteral("audit.clear"), rowsAnswer({}), true, 4062},
        {"batch fails", point, QStringLiteral("audit.clear"), failureAnswer(QStringLiteral("gone")), true, 4062},
    };
    AuditLog audit(false);
    audit.init(&manager);
    for (const Case& c : cases) {
        script(c.command, c.answer);
        commands();
        // The capture keeps every line: each case counts what it added.
        const QList<QString> earlier = log.sync();
        EXPECT_EQ(audit.doCleanup(c.point), c.more) << c.name;

        const QList<QVariantMap> sent = commands();
        ASSERT_EQ(sent.size(), 1) << c.name;
        EXPECT_EQ(sent.first().value(QStringLiteral("command")), QVariant(c.command)) << c.name;
        // Point 0 selects audit.clearall, with the instance id alone and at normal priority. Any
        // other point selects audit.clear, with the point and a limit of 100 entries, at low
        // priority.
        if (c.point == 0) {
            EXPECT_EQ(argumentsOf(sent.first()), QVariantList{3}) << c.name;
            EXPECT_EQ(sent.first().value(QStringLiteral("low_priority")), QVariant(false)) << c.name;
        } else {
            EXPECT_EQ(argumentsOf(sent.first()), (QVariantList{3, c.point, 100})) << c.name;
            EXPECT_EQ(sent.first().value(QStringLiteral("low_priority")), QVariant(true)) << c.name;
        }
        const QList<QString> lines = log.sync().mid(earlier.size());
        EXPECT_EQ(linesOf(lines, 4061, QStringLiteral("in_start_point='%1'").arg(c.point)).size(), 1) << c.name;
        // A case may log only its own id out of these three; the others must not appear at all.
        for (quint64 id : {4062, 4063, 4375}) {
            const int expected = id == c.loggedId ? 1 : 0;
            EXPECT_EQ(linesOf(lines, id).size(), expected) << c.name << " " << id;
        }
        if (c.loggedId == 4062 || c.loggedId == 4375) {
            // A missing row is no error of the module, so the warning is logged with an empty
            // reason.
            const QString reason = c.answer.contains(QStringLiteral("error")) ? QStringLiteral("reason='gone'")
                                                                              : QStringLiteral("reason=''");
            EXPECT_EQ(linesOf(lines, c.loggedId, reason).size(), 1) << c.name;
        }
    }
}

TEST_F(AuditLogTest, TotalClearIsSentOnceOnTheCleanupThread)
{
    AuditLog audit(false);
    audit.init(&manager);
    // The failure is scripted on purpose: it is the case in which a second attempt would be
    // tempting.
    script(QStringLiteral("audit.clearall"), failureAnswer(QStringLiteral("gone")));
    commands();
    audit.cleanupOnDemand(0);
    // Leaves time for a repeated command to show up. Stopping at the first message would prove
    // only that one was sent.
    spinFor(1700);
    EXPECT_EQ(commands(QStringLiteral("audit.clearall")).size(), 1);
}

TEST_F(AuditLogTest, BatchWithoutRowsIsTriedAgainAtTheNextTick)
{
    AuditLog audit(false);
    audit.init(&manager);
    script(QStringLiteral("audit.clear"), rowsAnswer({}));
    commands();
    audit.cleanupOnDemand(HOUR);

    QList<QVariantMap> sent;
    ASSERT_TRUE(spinUntil(
        [&] {
            // Each fetch empties the record, so the messages are gathered over the rounds of the
            // wait.
            sent += commands(QStringLiteral("audit.clear"));
            return sent.size() >= 3;
        },
        5000));
    // The first and the third attempt carry the same arguments, so the point is fixed when the
    // sweep starts and does not move with the clock.
    EXPECT_EQ(argumentsOf(sent.at(0)), argumentsOf(sent.at(2)));
    EXPECT_GE(linesOf(log.sync(), 4062).size(), 3);

    // An answer of 0 ends the sweep. Its log line is awaited before the record is emptied, so that
    // anything sent afterwards would be a new attempt.
    script(QStringLiteral("audit.clear"), rowsAnswer({QVariantList{0ll}}));
    ASSERT_TRUE(spinUntil([&] { return !linesOf(log.sync(), 4063).isEmpty(); }, 5000));
    commands();
    spinFor(1100);
    EXPECT_TRUE(commands(QStringLiteral("audit.clear")).isEmpty());
}

TEST_F(AuditLogTest, RetentionSettingSetsTheRange)
{
    struct Case
    {
        const char* name;
        QVariantMap configuration;
        qint64 age; // -1: retention off
    };
    // The value may come as a whole number, as the double a JSON number turns into, or as text.
    // Text that is no number, a missing key, 0 and negative values all switch retention off.
    const QList<Case> cases = {
        {"one hour", {{QStringLiteral("cleanuprange"), 1}}, HOUR},
        {"a day, as JSON gives it", {{QStringLiteral("cleanuprange"), 24.0}}, 24 * HOUR},
        {"as text", {{QStringLiteral("cleanuprange"), QStringLiteral("2")}}, 2 * HOUR},
        {"missing", {}, -1},
        {"zero", {{QStringLiteral("cleanuprange"), 0}}, -1},
        {"negative", {{QStringLiteral("cleanuprange"), -3}}, -1},
        {"not a number", {{QStringLiteral("cleanuprange"), QStringLiteral("soon")}}, -1},
    };
    // With 0 deleted entries the first batch ends the sweep, so a case leaves no retries behind
    // for the next.
    script(QStringLiteral("audit.clear"), rowsAnswer({QVariantList{0ll}}));
    for (const Case& c : cases) {
        AuditLog audit(false);
        audit.init(&manager);
        commands();
        // The capture keeps the lines of earlier cases, so the count is taken before notify and
        // must grow by exactly one.
        const int retentionOff = linesOf(log.sync(), 4116, QStringLiteral("schema='audit'")).size();
        const qint64 before = now();
        audit.notify(QStringLiteral("/admin/config/auditlog"), c.configuration);
        if (c.age < 0) {
            spinFor(700);
            EXPECT_TRUE(commands(QStringLiteral("audit.clear")).isEmpty()) << c.name;
            EXPECT_EQ(linesOf(log.sync(), 4116, QStringLiteral("schema='audit'")).size(), retentionOff + 1) << c.name;
            continue;
        }
        QList<QVariantMap> sent;
        // The batch is sent from the clean-up thread, so the test has to wait for it.
        ASSERT_TRUE(spinUntil([&] {
            sent += commands(QStringLiteral("audit.clear"));
            return !sent.isEmpty();
        })) << c.name;
        // The point is the time of the sweep minus the range: with 24 hours it lies 86400000 ms
        // back. The sweep ran somewhere between the two clock readings, which gives the bounds.
        const qint64 sentPoint = argumentsOf(sent.first()).at(1).toLongLong();
        EXPECT_GE(sentPoint, before - c.age) << c.name;
        EXPECT_LE(sentPoint, now() - c.age) << c.name;
    }
}

TEST_F(AuditLogTest, RangeBeyondTheEpochDeletesNothing)
{
    script(QStringLiteral("audit.clear"), rowsAnswer({QVariantList{0ll}}));
    // The largest value overflows 64 bits once turned into milliseconds. 2^40 hours, about 4.0e18
    // ms, still fit, but reach far behind 1970. A million hours are 3.6e12 ms, about 114 years,
    // and do so too.
    for (const qint64 hours : {std::numeric_limits<qint64>::max(), qint64(1) << 40, qint64(1000000)}) {
        AuditLog audit(false);
        audit.init(&manager);
        commands();
        audit.notify(QStringLiteral("/admin/config/auditlog"), {{QStringLiteral("cleanuprange"), hours}});
        QList<QVariantMap> sent;
        ASSERT_TRUE(spinUntil([&] {
            sent += commands(QStringLiteral("audit.clear"));
            return !sent.isEmpty();
        })) << hours;
        // The point is held at 2 instead of going negative. It must not become 0 either, since 0
        // means clear everything.
        EXPECT_EQ(argumentsOf(sent.first()).at(1).toLongLong(), 2) << hours;
    }
}

TEST_F(AuditLogTest, WithoutCleanupNothingIsEverDeleted)
{
    // True switches deletion off in this object: neither the retention setting nor a direct
    // request for a total clear may send a command.
    AuditLog audit(true);
    audit.init(&manager);
    commands();
    audit.notify(QStringLiteral("/admin/config/auditlog"), {{QStringLiteral("cleanuprange"), 1}});
    audit.cleanupOnDemand(0);
    spinFor(1100);
    const QList<QVariantMap> sent = commands();
    EXPECT_TRUE(sent.isEmpty()) << sent.size();
}

TEST_F(AuditLogTest, ChangeRowsMaskSecrets)
{
    // Stands for a value that did not exist before the change.
    const QVariant absent;
    const QVariantMap directory{
        {QStringLiteral("client_secret"), QStringLiteral("s3cret")},
        {QStringLiteral("client_id"), QStringLiteral("app")},
        {QStringLiteral("host"), QStringLiteral("ldap.example")},
        {QStringLiteral("bind"), QVariantMap{{QStringLiteral("password"), QStringLiteral("p")}}},
    };
    // The stored values go into the row for the database, the logged ones into the log line. There
    // a map or list is written as JSON and an absent value as an empty text.
    struct Case
    {
        QString type;
        QString key;
        QVariant oldValue;
        QVariant newValue;
        QVariant storedOld;
        QVariant storedNew;
        QString loggedOld;
        QString loggedNew;
    };
    // A secret key is found in any letter case and at any depth of maps and lists, and its whole
    // value becomes "***", numbers included. Under such a key even an absent old value is masked.
    // client_id is masked under the type "LDAP" but kept under "ldap" and "user". In a dotted key
    // the last part decides: "a.api_key" is masked, "a.api_key.hint" is not.
    const QList<Case> cases = {
        {"user", "password", "a", "b", "***", "***", "***", "***"},
        {"user", "api_key", absent, "k", "***", "***", "***", "***"},
        {"user", "Password", "a", "b", "***", "***", "***", "***"},
        {"User", "API_KEY", "a", "b", "***", "***", "***", "***"},
        {"user", "email", "a@x", "b@x", "a@x", "b@x", "a@x", "b@x"},
        {"user", "client_id", "a", "b", "a", "b", "a", "b"},
        {"LDAP", "settings", absent, directory, absent,
         QVariantMap{{"client_secret", "***"}, {"client_id", "***"}, {"host", "ldap.example"},
                     {"bind", QVariantMap{{"password", "***"}}}},
         "", R"({"bind":{"password":"***"},"client_id":"***","client_secret":"***","host":"ldap.example"})"},
        {"ldap", "settings", absent, directory, absent,
         QVariantMap{{"client_secret", "***"}, {"client_id", "app"}, {"host", "ldap.example"},
                     {"bind", QVariantMap{{"password", "***"}}}},
         "", R"({"bind":{"password":"***"},"client_id":"app","client_secret":"***","host":"ldap.example"})"},
        {"directory", "redirect_url", "http://a", "http://b", "http://a", "http://b", "http://a", "http://b"},
        {"smtp", "server", QVariantMap{{"host", "a"}, {"Password", "x"}}, QVariantMap{{"host", "b"}, {"Password", "y"}},
         QVariantMap{{"host", "a"}, {"Password", "***"}}, QVariantMap{{"host", "b"}, {"Password", "***"}},
         R"({"Password":"***","host":"a"})", R"({"Password":"***","host":"b"})"},
        {"keys", "list", absent, QVariantList{QVariantMap{{"PRIVATE_KEY", "k"}}, "plain"}, absent,
         QVariantList{QVariantMap{{"PRIVATE_KEY", "***"}}, "plain"}, "", R"([{"PRIVATE_KEY":"***"},"plain"])"},
        {"scan", "client_secret", 1, 2, "***", "***", "***", "***"},
        // Workflow options are keyed by dotted paths; the last part names a secret.
        {"rule", "option_values", absent, QVariantMap{{"a.api_key", "k"}, {"a.api_key.hint", "h"}}, absent,
         QVariantMap{{"a.api_key", "***"}, {"a.api_key.hint", "h"}}, "", R"({"a.api_key":"***","a.api_key.hint":"h"})"},
        {"rule", "option_values.a.Password", "a", "b", "***", "***", "***", "***"},
        {"scan", "timeout", 1, 2, 1, 2, "1", "2"},
    };
    AuditLog audit(false);
    for (const Case& c : cases) {
        QVariantMap oldValues;
        // An absent old value is left out of the map, not stored as a null entry.
        if (c.oldValue.isValid())
            oldValues.insert(c.key, c.oldValue);
        const QList<QList<QVariant>> rows = audit.prepareConfigChangeAuditLog(
            c.type, 12, {{c.key, c.newValue}}, QStringLiteral("item"), QStringLiteral("admin"), oldValues,
            QStringLiteral("edit"));
        const std::string name = QString(c.type + QLatin1Char('/') + c.key).toStdString();
        ASSERT_EQ(rows.size(), 1) << name;
        const QString label = QStringLiteral("item ") + c.key;
        EXPECT_EQ(rows.first(), (QList<QVariant>{label, c.storedOld, c.storedNew})) << name;
        // Several cases use the same key and the capture keeps all lines, so the last match is the
        // one of this case.
        const QList<QString> lines = linesOf(log.sync(), 1810, QStringLiteral("parameter='%1'").arg(c.key));
        ASSERT_FALSE(lines.isEmpty()) << name;
        // One arg call with all the texts fills the places in a single pass, so a percent sign
        // inside a value is not taken for a place.
        const QString expected = QStringLiteral("type='%1', action='edit', id='12', item='item', parameter='%2', "
                                                "old='%3', new='%4', user='admin'")
                                     .arg(c.type, c.key, c.loggedOld, c.loggedNew);
        EXPECT_TRUE(lines.last().contains(expected)) << lines.last().toStdString();
    }
}

TEST_F(AuditLogTest, ChangeRowsCoverChangedKeysInOrder)
{
    AuditLog audit(false);
    // Rows follow the order of the keys, not the order of writing: "a" comes before "b". "same"
    // did not change and gives no row, and neither does "gone", which exists only among the old
    // values. "a" had no old value, so its row holds an invalid one.
    const QList<QList<QVariant>> rows = audit.prepareConfigChangeAuditLog(
        QStringLiteral("scan"), 1, {{"b", 1}, {"a", 2}, {"same", 5}}, QStringLiteral("opts"), QStringLiteral("u"),
        {{"same", 5}, {"gone", 1}, {"b", 0}}, QStringLiteral("edit"));
    EXPECT_EQ(rows, (QList<QList<QVariant>>{{QStringLiteral("opts a"), QVariant(), 2},
                                            {QStringLiteral("opts b"), 0, 1}}));
    // Without a changed value there is no row at all.
    EXPECT_TRUE(
        audit.prepareConfigChangeAuditLog(QStringLiteral("scan"), 1, {{"x", 1}}, {}, {}, {{"x", 1}}, {}).isEmpty());
}

TEST_F(AuditLogTest, ConfigEntryStoresTheRowsAsJsonWithSecretsMasked)
{
    AuditLog audit(false);
    audit.init(&manager);
    commands();
    // An entry without rows is logged but not sent to the database.
    audit.insertConfigAuditLog(QStringLiteral("ldap"), QStringLiteral("edit"), QStringLiteral("admin"), {});
    EXPECT_TRUE(commands().isEmpty());
    EXPECT_EQ(linesOf(log.sync(), 1811, QStringLiteral("type='ldap', action='edit', user='admin'")).size(), 1);

    // These rows do not come from prepareConfigChangeAuditLog, so insertConfigAuditLog has to mask
    // them itself. It finds the key in the label: "Password" after the blank in "smtp Password",
    // "api_key" after the last dot in the longer ones.
    audit.insertConfigAuditLog(
        QStringLiteral("ldap"), QStringLiteral("edit"), QStringLiteral("admin"),
        {{QStringLiteral("smtp Password"), QStringLiteral("x"), QStringLiteral("y")},
         {QStringLiteral("smtp server"), QVariantMap{{"auth", QVariantMap{{"api_key", "k"}}}}, QVariant()},
         {QStringLiteral("smtp port"), 25, 587},
         {QStringLiteral("x option_values.a.api_key"), QStringLiteral("k1"), QStringLiteral("k2")},
         {QStringLiteral("x option_values.b.api_key"), QStringLiteral("k1"), QVariant()}});
    const QList<QVariantMap> sent = commands(QStringLiteral("audit.insertLog"));
    ASSERT_EQ(sent.size(), 1);
    const QVariantList arguments = argumentsOf(sent.first());
    ASSERT_EQ(arguments.size(), 8);
    // The rows are stored as one compact JSON text in the message argument. A missing value stays
    // null even under a secret key, so a removed secret can be told from a changed one.
    EXPECT_EQ(arguments.mid(0, 5),
              (QVariantList{3, QStringLiteral("config"), QStringLiteral("ldap"), QStringLiteral("edit"),
                            QStringLiteral(R"([["smtp Password","***","***"],)"
                                           R"(["smtp server",{"auth":{"api_key":"***"}},null],)"
                                           R"(["smtp port",25,587],)"
                                           R"(["x option_values.a.api_key","***","***"],)"
                                           R"(["x option_values.b.api_key","***",null]])")}));
    // Configuration entries are stored with level 0, and the user becomes the source.
    EXPECT_EQ(arguments.mid(6), (QVariantList{0, QStringLiteral("admin")}));
}

} // namespace

}  // namespace auditlog_test
