/*
 * Runs the database module's commands on a live PostgreSQL server and checks what they answer,
 * what they store and which indexes they read. A command definition, written in the test or looked
 * up in the command table, is bound to its arguments, run on one connection or through the pool,
 * and comes back as a map that small helpers take apart. Plain sessions stand beside the module as
 * a second client: they prepare tables, hold locks, read the server's statistics and check the
 * stored rows. The fixtures build on each other, so the database has to exist and be installed
 * before a connection to it is opened. Tests of the shared run database use names of their own,
 * while those that change the scan schema get a fresh database. Where timing matters, tests poll
 * the server or the pool's queue for the state they need before they go on.
 */
#include "common/extension/dbpgwire.h"
#include "modules/dbpg/boundcommand.h"
#include "modules/dbpg/commandtable.h"
#include "modules/dbpg/commandpool.h"
#include "modules/dbpg/databaseinstaller.h"

#include "testdatabase.h"

#include "support/qtprinters.h"


#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QRandomGenerator>
#include <QtCore/QThread>
#include <QtCore/QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <set>
#include <thread>

using namespace tesk::dbpg;

namespace tesk::dbpg {

// Lets a test wait for the moment a command really sits in a lane's queue, instead of hoping that
// a fixed sleep was long enough.
class CommandPoolTestAccess
{
public:
    // Counts the commands still waiting in one lane. One that a connection has already taken is
    // not among them: with a single connection busy and one caller behind it, the tests expect 1,
    // not 2.
    static int queued(CommandPool& pool, bool lowPriority)
    {
        // The pool's threads change the queue while the test looks, so the size is read under the
        // pool's own mutex. It is a snapshot that may be old on return, which is why callers poll
        // it through waitUntil().
        std::lock_guard<std::mutex> lock(pool.m_mutex);
        return int((lowPriority ? pool.m_lowPriority : pool.m_normal).jobs.size());
    }
};

} // namespace tesk::dbpg

namespace {

// An answer is a map of the form {rc, error, output: {results: [[column, ...], ...]}}. A missing
// key yields an invalid QVariant and so an empty list, which means that a failed command and one
// without rows look alike here; codeOf() tells them apart.
QVariantList rowsOf(const QVariantMap& answer)
{
    return answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("results")).toList();
}

// A map without the key reads as 0, the code of success, so an empty map has to be reported where
// it arises, as DbpgFinalizeIT::run() does for an unknown command name.
int codeOf(const QVariantMap& answer)
{
    return answer.value(QStringLiteral("rc")).toInt();
}

QString errorOf(const QVariantMap& answer)
{
    return answer.value(QStringLiteral("error")).toString();
}

// Wraps ad hoc SQL as a command that answers its rows. The name given here reappears in front of
// the server's message, as in "test.sql: division by zero".
CommandDefinition rowsCommand(const QString& sql, const QList<ArgumentSpec>& arguments = {})
{
    return {QStringLiteral("test.sql"), sql, arguments, ResultShape::Rows};
}

// For arguments that are meant to fit their definition. A test that expects a refusal at binding
// goes through DbpgFinalizeIT::run(), which hands the failure map back as the answer.
BoundCommand bound(const CommandDefinition& definition, const QVariantList& arguments = {})
{
    QVariantMap failure;
    const std::optional<BoundCommand> command = BoundCommand::bind(definition, arguments, &failure);
    EXPECT_TRUE(command) << errorOf(failure).toStdString();
    return *command;
}

// Polls the server's activity view from a session of its own until a backend is executing exactly
// this text. The text travels as a parameter, so the polling statement's own entry, whose text
// holds $1, does not match itself.
bool waitForActiveQuery(const QString& text)
{
    PlainSession session(TestDatabase::runDatabase());
    QElapsedTimer waited;
    waited.start();
    // Gives up after ten seconds, so a command that never reaches the server fails the caller's
    // assertion instead of hanging the run.
    while (waited.elapsed() < 10000) {
        const auto rows = session.query(
            QStringLiteral("SELECT 1 FROM pg_stat_activity WHERE state = 'active' AND query = $1"), {text});
        // A failed look counts as "not yet" and is tried again until the time is up.
        if (rows && !rows->isEmpty())
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Polls on the calling thread, so the condition may use the test's own sessions without further
// locking.
bool waitUntil(const std::function<bool()>& condition)
{
    QElapsedTimer waited;
    waited.start();
    // The condition is checked before the clock: one that already holds returns without a pause,
    // and one that turns true during the last pause still counts.
    while (!condition()) {
        if (waited.elapsed() > 10000)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Holds an advisory lock in a session of the test, so that a command taking
// the same lock stays on the server until release().
class ServerLock
{
public:
    // The key is drawn from 1 to 2^30 - 1, so two tests at work in the same database are unlikely
    // to wait for each other's lock. The session is opened first, being the member declared first.
    ServerLock()
        : m_session(TestDatabase::runDatabase())
        , m_key(QString::number(QRandomGenerator::global()->bounded(1, 1 << 30)))
    {
        // This is a session-level lock: it outlasts the statement and stays until the same session
        // unlocks it or ends.
        EXPECT_TRUE(m_session.exec(QStringLiteral("SELECT pg_advisory_lock($1)"), {m_key}))
            << m_session.error().toStdString();
    }

    // Takes and drops the lock, then answers its backend's pid.
    QString blockedSql() const
    {
        // The key is written into the text rather than bound, so the text alone identifies this
        // lock's waiters in pg_stat_activity. Each waiter drops the lock as soon as it has it, so
        // one release() lets any number of them through in turn. The pid stands last because
        // pidOf() reads the last column.
        return QStringLiteral("SELECT pg_advisory_lock(%1) IS NULL, pg_advisory_unlock(%1), pg_backend_pid()")
            .arg(m_key);
    }
    // Sessions running blockedSql() now.
    int blockedCount()
    {
        // A backend waiting for an advisory lock still counts as active. A failed query gives -1,
        // which equals no count a test waits for, so polling goes on.
        const auto rows = m_session.query(
            QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = $1"),
            {blockedSql()});
        return rows && !rows->isEmpty() ? rows->first().first().toInt() : -1;
    }
    // Has to run in the session that took the lock, since a session-level advisory lock can be
    // released by its holder alone.
    void release() { EXPECT_TRUE(m_session.exec(QStringLiteral("SELECT pg_advisory_unlock($1)"), {m_key})); }
    // A connection apart from the pool under test, for queries and for ending backends while the
    // lock is held.
    PlainSession& session() { return m_session; }

private:
    PlainSession m_session;
    QString m_key;
};

// The backend pid a command answered as its last column.
int pidOf(const QVariantMap& answer)
{
    // constLast() needs a non-empty list, so this is for answers that hold a row, such as those of
    // blockedSql() or of a select of pg_backend_pid().
    return rowsOf(answer).value(0).toList().constLast().toInt();
}

// Base of the fixtures here. A derived SetUp() calls this one first and then has to check
// HasFatalFailure(), because a fatal assertion leaves only the function it stands in.
class ServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Missing settings fail the test rather than skip it, so a run without a server cannot
        // pass for a good one.
        const QString missing = TestDatabase::missingEnvironment();
        if (!missing.isEmpty())
            GTEST_FAIL() << missing.toStdString();
        QString error;
        // Runs before each test, hence mostly on a database that is already there;
        // ensureDatabase() has to accept that.
        ASSERT_TRUE(DatabaseInstaller(settings()).ensureDatabase(&error)) << error.toStdString();
    }

    // The run database is shared by many tests, so tables made in it take their names from
    // TestDatabase::uniqueName().
    static ConnectionSettings settings() { return TestDatabase::settings(TestDatabase::runDatabase()); }
};

// Opens a connection for each test, so the session starts without prepared statements and the
// counts of them begin at zero.
class DbpgExecutionIT : public ServerTest
{
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        // Without this check the connection would still be tried after the base had failed, and
        // its error would hide the first one.
        if (HasFatalFailure())
            return;
        QString error;
        ASSERT_TRUE(m_connection.open(settings(), &error)) << error.toStdString();
    }

    QVariantMap run(const CommandDefinition& definition, const QVariantList& arguments = {})
    {
        return bound(definition, arguments).run(m_connection);
    }

    // The session's prepared statements of the text given.
    int preparedCount(const QString& sql)
    {
        // The view lists the statements of the asking session alone, so the count has to run on
        // m_connection itself. Its own text differs from the one it looks for and does not add to
        // the result.
        const QVariantMap answer = run(
            rowsCommand(QStringLiteral("SELECT count(*)::int FROM pg_prepared_statements WHERE statement = $1"),
                        {{QStringLiteral("sql"), ArgType::Text}}),
            {sql});
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that answers one.
        EXPECT_EQ(codeOf(answer), 0) << errorOf(answer).toStdString();
        return rowsOf(answer).value(0).toList().value(0).toInt();
    }

    PgConnection m_connection;
};

// Sends one value per argument type and reads it back, so that both directions of the conversion
// are covered at once. The casts in the select settle the column types; a difference in an answer
// then comes from sending or from reading.
TEST_F(DbpgExecutionIT, ArgumentsRoundTripThroughTheServer)
{
    const CommandDefinition echo = rowsCommand(
        QStringLiteral("SELECT $1::text, $2::smallint, $3::int, $4::bigint, $5::boolean, $6::float8, $7::bytea, "
                       "$8::timestamptz, $9::jsonb, $10::json, $11::text, $12::smallint, $13::timestamp"),
        {{QStringLiteral("text"), ArgType::Text},
         {QStringLiteral("small"), ArgType::SmallInt},
         {QStringLiteral("int"), ArgType::Int},
         {QStringLiteral("big"), ArgType::BigInt},
         {QStringLiteral("flag"), ArgType::Bool},
         {QStringLiteral("real"), ArgType::Double},
         {QStringLiteral("bytes"), ArgType::Bytea},
         {QStringLiteral("when"), ArgType::Timestamp},
         {QStringLiteral("object"), ArgType::Json},
         {QStringLiteral("array"), ArgType::Json},
         {QStringLiteral("nothing"), ArgType::Text, true},
         {QStringLiteral("byte"), ArgType::UInt8},
         {QStringLiteral("local"), ArgType::Timestamp}});
    // Quotes, a backslash, a semicolon, a parameter mark and letters outside ASCII: any of them
    // would come back changed, or break the statement, if the text were pasted into the SQL
    // instead of bound.
    const QString text = QStringLiteral("it's \"q\" \\ ; $1 é 名");
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end; the five bytes are 00, ff, 01, the quote and the backslash.
    const QByteArray bytes("\0\xff\x01'\\", 5);
    // The offset is 5 h 30 min, or 19800 s, so 23:59:59.123 here is 18:29:59.123 UTC on the same
    // day. The half hour shows up a conversion that handles whole hours only.
    const QDateTime when(QDate(2024, 2, 29), QTime(23, 59, 59, 123), QTimeZone(5 * 3600 + 1800));
    const QVariantMap object{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QVariantList{QStringLiteral("x"), true}}};
    const QVariantList array{1, QStringLiteral("two")};

    // The numbers sit at the ends of their types: the lowest smallint, the highest int and bigint,
    // and 255 for a byte. 1.5e-300 is far below what a 4-byte float can hold, so it survives only
    // as a full double.
    const QVariantMap answer = run(echo,
                                   {text, -32768, 2147483647, std::numeric_limits<qint64>::max(), true, 1.5e-300, bytes,
                                    when, object, array, QVariant(), 255, when});

    ASSERT_EQ(codeOf(answer), 0) << errorOf(answer).toStdString();
    const QVariantList rows = rowsOf(answer);
    ASSERT_EQ(rows.size(), 1);
    const QVariantList row = rows.first().toList();
    // Fatal, because the checks below index the row directly and need all 13 columns.
    ASSERT_EQ(row.size(), 13);
    EXPECT_EQ(row[0], QVariant(text));
    // A smallint column is answered as a plain int, while the bigint below keeps its 64-bit type.
    // The types are compared on their own because QVariant treats equal numbers of different types
    // as equal.
    EXPECT_EQ(row[1].typeId(), QMetaType::Int);
    EXPECT_EQ(row[1].toInt(), -32768);
    EXPECT_EQ(row[2].toInt(), 2147483647);
    EXPECT_EQ(row[3].typeId(), QMetaType::LongLong);
    EXPECT_EQ(row[3].toLongLong(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(row[4], QVariant(true));
    EXPECT_EQ(row[5].toDouble(), 1.5e-300);
    EXPECT_EQ(row[6], QVariant(bytes));
    ASSERT_EQ(row[7].typeId(), QMetaType::QDateTime);
    EXPECT_EQ(row[7].toDateTime().timeSpec(), Qt::UTC);
    // QDateTime compares moments, not wall clocks, so this holds although the answer is in UTC and
    // the argument at +05:30. The next check looks at the wall clock itself.
    EXPECT_EQ(row[7].toDateTime(), when);
    EXPECT_EQ(row[7].toDateTime().time(), QTime(18, 29, 59, 123));
    EXPECT_EQ(row[8].toMap(), object);
    EXPECT_EQ(row[9].toList().size(), 2);
    EXPECT_EQ(row[9].toList().value(1).toString(), "two");
    // An SQL null comes back as an invalid QVariant, distinct from an empty text.
    EXPECT_FALSE(row[10].isValid());
    EXPECT_EQ(row[11].toInt(), 255);
    // A zone-less column keeps the UTC wall time.
    EXPECT_EQ(row[12].toDateTime(), when);
}

// The select puts no cast on $1, so pg_typeof() answers the type the module itself gave the
// parameter.
TEST_F(DbpgExecutionIT, UnsignedSixteenBitArgumentsTravelAsIntegers)
{
    // Verdicts above 32767 would not fit a smallint.
    const CommandDefinition echo =
        rowsCommand(QStringLiteral("SELECT $1, pg_typeof($1)::text"), {{QStringLiteral("verdict"), ArgType::UInt16}});
    // 65535 is the largest 16-bit value; a smallint ends at 32767.
    for (const int value : {0, 1003, 65535}) {
        const QVariantMap answer = run(echo, {value});
        ASSERT_EQ(codeOf(answer), 0) << errorOf(answer).toStdString();
        const QVariantList row = rowsOf(answer).value(0).toList();
        EXPECT_EQ(row.value(0), QVariant(value));
        EXPECT_EQ(row.value(1), QVariant(QStringLiteral("integer")));
    }
}

TEST_F(DbpgExecutionIT, ArrayArgumentsBindTheSameFromAListOrFromJoinedText)
{
    // Binds the value as an array of the SQL type named, unpacks it on the server with unnest(),
    // which keeps the order, and answers the elements one by one. What is compared is therefore
    // what the server understood, not the text that was sent.
    const auto elements = [this](ArgType type, const char* element, const QVariant& value) {
        const CommandDefinition unnest = rowsCommand(QStringLiteral("SELECT e FROM unnest($1::%1[]) e").arg(element),
                                                     {{QStringLiteral("items"), type}});
        const QVariantMap answer = run(unnest, {value});
        EXPECT_EQ(codeOf(answer), 0) << errorOf(answer).toStdString();
        QVariantList values;
        for (const QVariant& row : rowsOf(answer))
            values.append(row.toList().value(0));
        return values;
    };
    const QVariantList ids{qlonglong(12), qlonglong(15), qlonglong(40)};
    // Joined text and a list of plain ints have to reach the server as the same array. Both come
    // back as 64-bit integers, the type of a bigint column, hence the qlonglong values in ids.
    EXPECT_EQ(elements(ArgType::BigIntArray, "bigint", QStringLiteral("12,15,40")), ids);
    EXPECT_EQ(elements(ArgType::BigIntArray, "bigint", QVariantList{12, 15, 40}), ids);
    // An empty list is a valid argument and yields no elements, neither an error nor a single
    // empty one.
    EXPECT_EQ(elements(ArgType::BigIntArray, "bigint", QVariantList{}), QVariantList{});

    // Every element stays one text, whatever array syntax or SQL it holds.
    const QStringList texts{QStringLiteral("a,b"), QStringLiteral("{c}"), QStringLiteral("NULL"),
                            QStringLiteral("q\"uo\\te"), QStringLiteral(" blank "), QString(),
                            QStringLiteral("x'); DROP TABLE scan.file; --"), QStringLiteral("é 名")};
    EXPECT_EQ(elements(ArgType::TextArray, "text", texts), QVariant(texts).toList());
    const QVariantList dataIds{QStringLiteral("d1"), QStringLiteral("d2")};
    EXPECT_EQ(elements(ArgType::TextArray, "text", QStringLiteral("d1,d2")), dataIds);
    // Single quotes around the elements of a joined text are taken off, so a list written as for
    // an SQL IN clause gives the same two ids.
    EXPECT_EQ(elements(ArgType::TextArray, "text", QStringLiteral("'d1','d2'")), dataIds);
}

// Each case selects a single literal and checks both the type and the value of the QVariant it
// becomes.
TEST_F(DbpgExecutionIT, ResultColumnsConvertByType)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        QString select;
        QVariant expected;
    };
    // Some values are cut or moved on their way. 23:59:59.123456 keeps only .123, as QDateTime
    // counts in milliseconds, and 01:00 at +02 on 1 March becomes 23:00 UTC on 29 February. An
    // infinite timestamp has no QDateTime and stays text, as does a date. 0.25 and 1.25 have exact
    // binary forms, so comparing them as doubles is exact.
    const Case cases[] = {
        {QStringLiteral("NULL::int"), QVariant()},
        {QStringLiteral("42::smallint"), 42},
        {QStringLiteral("-7::int"), -7},
        {QStringLiteral("7::bigint"), qlonglong(7)},
        {QStringLiteral("true"), true},
        {QStringLiteral("false"), false},
        {QStringLiteral("'NaN'::float8"), nan},
        {QStringLiteral("'-infinity'::float8"), -std::numeric_limits<double>::infinity()},
        {QStringLiteral("0.25::real"), 0.25},
        {QStringLiteral("1.25::numeric"), 1.25},
        {QStringLiteral("'\\x00ff'::bytea"), QByteArray("\0\xff", 2)},
        {QStringLiteral("''::bytea"), QByteArray()},
        {QStringLiteral("'\"s\"'::json"), QStringLiteral("s")},
        {QStringLiteral("'{\"k\": [1, null]}'::jsonb"),
         QVariantMap{{QStringLiteral("k"), QVariantList{1, QVariant::fromValue(nullptr)}}}},
        {QStringLiteral("TIMESTAMP '2024-02-29 23:59:59.123456'"),
         QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 123), Qt::UTC)},
        {QStringLiteral("TIMESTAMPTZ '2024-03-01 01:00:00+02'"), QDateTime(QDate(2024, 2, 29), QTime(23, 0), Qt::UTC)},
        {QStringLiteral("TIMESTAMP '12024-01-01 00:00:00.5'"),
         QDateTime(QDate(12024, 1, 1), QTime(0, 0, 0, 500), Qt::UTC)},
        {QStringLiteral("'infinity'::timestamptz"), QStringLiteral("infinity")},
        {QStringLiteral("'abc'::varchar"), QStringLiteral("abc")},
        {QStringLiteral("DATE '2024-01-02'"), QStringLiteral("2024-01-02")},
    };
    for (const Case& c : cases) {
        const QVariantMap answer = run(rowsCommand(QStringLiteral("SELECT ") + c.select));
        ASSERT_EQ(codeOf(answer), 0) << errorOf(answer).toStdString();
        const QVariant value = rowsOf(answer).value(0).toList().value(0);
        // NaN is unequal to itself, so an ordinary comparison would fail on the right answer.
        if (c.expected.typeId() == QMetaType::Double && std::isnan(c.expected.toDouble())) {
            EXPECT_TRUE(std::isnan(value.toDouble())) << c.select.toStdString();
            continue;
        }
        // Compared before the value, because QVariant would let an int 7 pass for a 64-bit 7.
        EXPECT_EQ(value.typeId(), c.expected.typeId()) << c.select.toStdString() << " gave " << value.typeName();
        // Objects are compared as JSON text, which brings a nested null and nested numbers to one
        // form whatever QVariant types carry them.
        if (c.expected.typeId() == QMetaType::QVariantMap)
            EXPECT_EQ(QJsonDocument::fromVariant(value).toJson(), QJsonDocument::fromVariant(c.expected).toJson());
        else
            EXPECT_EQ(value, c.expected) << c.select.toStdString() << " gave " << value.toString().toStdString();
    }

    const QVariantMap table = run(rowsCommand(QStringLiteral("SELECT g, g::text FROM generate_series(1, 3) g")));
    EXPECT_EQ(rowsOf(table),
              (QVariantList{QVariantList{1, QStringLiteral("1")}, QVariantList{2, QStringLiteral("2")},
                            QVariantList{3, QStringLiteral("3")}}));
    // A select that finds nothing is a success with an empty list, not a failure.
    const QVariantMap noRows = run(rowsCommand(QStringLiteral("SELECT 1 WHERE false")));
    EXPECT_EQ(codeOf(noRows), 0);
    EXPECT_EQ(rowsOf(noRows), QVariantList());
    // With ResultShape::None the row that the server does send is dropped.
    const QVariantMap shapeNone =
        bound({QStringLiteral("test.none"), QStringLiteral("SELECT 1"), {}, ResultShape::None})
            .run(m_connection);
    // The whole map is compared, so a success may carry no further key, such as an error.
    EXPECT_EQ(shapeNone,
              (QVariantMap{{QStringLiteral("rc"), 0},
                           {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), QVariantList()}}}}));
}

// Goes from failures that leave the session usable to one that ends it. The terminated backend has
// to come last, since nothing can run on m_connection after it.
TEST_F(DbpgExecutionIT, FailuresAnswerTheirCodesWithTheServersMessage)
{
    const QString table = TestDatabase::uniqueName(QStringLiteral("dbpg_unique"));
    PlainSession session(TestDatabase::runDatabase());
    ASSERT_TRUE(session.exec(QStringLiteral("CREATE TABLE %1 (k int PRIMARY KEY)").arg(table)))
        << session.error().toStdString();
    // The name is part of what is checked below: the message begins with "test.insert: ".
    const CommandDefinition insert{QStringLiteral("test.insert"),
                                   QStringLiteral("INSERT INTO %1 (k) VALUES ($1)").arg(table),
                                   {{QStringLiteral("k"), ArgType::Int}},
                                   ResultShape::None};

    EXPECT_EQ(codeOf(run(insert, {1})), 0);
    // The same key a second time. A violated unique constraint has a code of its own, so a caller
    // can tell a duplicate from other database errors without reading the message.
    const QVariantMap duplicate = run(insert, {1});
    EXPECT_EQ(codeOf(duplicate), rc::UniqueViolation);
    EXPECT_TRUE(
        errorOf(duplicate).startsWith(QStringLiteral("test.insert: duplicate key value violates unique constraint")))
        << errorOf(duplicate).toStdString();

    // The zero arrives as a parameter, so the division fails while the statement runs, not while
    // it is prepared.
    const QVariantMap division =
        run(rowsCommand(QStringLiteral("SELECT 1 / $1"), {{QStringLiteral("d"), ArgType::Int}}), {0});
    EXPECT_EQ(codeOf(division), rc::DatabaseError);
    EXPECT_EQ(errorOf(division), "test.sql: division by zero");

    // The backend ends itself in the middle of its own statement, so the client sees the
    // connection drop instead of a result.
    const QVariantMap cut = run(rowsCommand(QStringLiteral("SELECT pg_terminate_backend(pg_backend_pid())")));
    EXPECT_EQ(codeOf(cut), rc::ConnectionFailed) << errorOf(cut).toStdString();
    // A bare connection does not reopen itself: later commands keep failing until reopen() is
    // called. Replacing a lost connection is left to the pool, as its tests show.
    EXPECT_EQ(codeOf(run(insert, {2})), rc::ConnectionFailed);
    EXPECT_FALSE(m_connection.checkAlive());
}

// Counts the session's statements of one text on the server. The text is the same throughout, so a
// higher count means that the text was prepared once more.
TEST_F(DbpgExecutionIT, ACommandIsPreparedOncePerSessionAndPerNullPattern)
{
    const QString sql = QStringLiteral("SELECT $1::int IS NULL, $1::int, $2::int");
    const CommandDefinition echo = rowsCommand(
        sql, {{QStringLiteral("a"), ArgType::Int, true}, {QStringLiteral("b"), ArgType::Int, true}});

    // Three runs without a null, with other values each time, have to share one prepared
    // statement.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(rowsOf(run(echo, {round, -round})), (QVariantList{QVariantList{false, round, -round}}));
    EXPECT_EQ(preparedCount(sql), 1);
    // A null is sent untyped: a statement of its own, which answers as unprepared.
    EXPECT_EQ(rowsOf(run(echo, {QVariant(), 7})), (QVariantList{QVariantList{true, QVariant(), 7}}));
    EXPECT_EQ(rowsOf(run(echo, {8, QVariant()})), (QVariantList{QVariantList{false, 8, QVariant()}}));
    // Three patterns have been seen by now: no null, the first argument null, the second one null.
    // Each has its own statement of the same text.
    EXPECT_EQ(preparedCount(sql), 3);

    // A session that lost its statements prepares them again.
    EXPECT_EQ(codeOf(run({QStringLiteral("test.deallocate"), QStringLiteral("DEALLOCATE ALL"), {}, ResultShape::None})),
              0);
    // The server has forgotten the statement while the connection object went on unaware. The
    // first run has to notice and prepare again, and the second shows that the new statement is
    // then simply reused.
    EXPECT_EQ(rowsOf(run(echo, {4, 5})), (QVariantList{QVariantList{false, 4, 5}}));
    EXPECT_EQ(rowsOf(run(echo, {6, 7})), (QVariantList{QVariantList{false, 6, 7}}));
    // One, not three: the two patterns with a null are prepared again only when they are next
    // used.
    EXPECT_EQ(preparedCount(sql), 1);

    // A new session prepares again.
    QString error;
    ASSERT_TRUE(m_connection.reopen(&error)) << error.toStdString();
    // Prepared statements live and die with their server session, so the reopened connection
    // starts from none.
    EXPECT_EQ(preparedCount(sql), 0);
    EXPECT_EQ(rowsOf(run(echo, {1, 2})), (QVariantList{QVariantList{false, 1, 2}}));
    EXPECT_EQ(preparedCount(sql), 1);
}

// PostgreSQL refuses to run a prepared statement whose result columns have changed since it was
// prepared. A caller is not to see that: the command has to answer with the new columns.
TEST_F(DbpgExecutionIT, APreparedCommandFollowsATableThatChangedUnderIt)
{
    const QString table = TestDatabase::uniqueName(QStringLiteral("dbpg_changed"));
    // The table is changed from another session, so the connection under test gets no hint from
    // its own commands.
    PlainSession session(TestDatabase::runDatabase());
    ASSERT_TRUE(session.exec(QStringLiteral("CREATE TABLE %1 (k int)").arg(table))) << session.error().toStdString();
    ASSERT_TRUE(session.exec(QStringLiteral("INSERT INTO %1 VALUES (1)").arg(table))) << session.error().toStdString();
    const CommandDefinition all = rowsCommand(QStringLiteral("SELECT * FROM %1 WHERE k = $1").arg(table),
                                              {{QStringLiteral("k"), ArgType::Int}});
    // The first run prepares the statement while the star still stands for one column.
    EXPECT_EQ(rowsOf(run(all, {1})), (QVariantList{QVariantList{1}}));

    ASSERT_TRUE(session.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN v text DEFAULT 'x'").arg(table)))
        << session.error().toStdString();
    EXPECT_EQ(rowsOf(run(all, {1})), (QVariantList{QVariantList{1, QStringLiteral("x")}}));
    // The run before had to get over the outdated statement; this one shows that the session is
    // left with a working one.
    EXPECT_EQ(rowsOf(run(all, {1})), (QVariantList{QVariantList{1, QStringLiteral("x")}}));

    // A statement the server refuses to prepare fails as it always did.
    const QVariantMap wrong = run(rowsCommand(QStringLiteral("SELECT * FROM %1_missing").arg(table)));
    EXPECT_EQ(codeOf(wrong), rc::DatabaseError);
    EXPECT_TRUE(errorOf(wrong).contains(QStringLiteral("does not exist"))) << errorOf(wrong).toStdString();
    ASSERT_TRUE(session.exec(QStringLiteral("DROP TABLE %1").arg(table))) << session.error().toStdString();
}

// The finalization of a file, alone or with its one engine result, in a
// database of its own: what it answers and writes, and that it reads the
// request by its key once the table has grown, however small the table was
// when the session first ran it.
class DbpgFinalizeIT : public ServerTest
{
protected:
    // The order matters: the database, then its schema and the instance's registration, then the
    // connection, which could not open a database that does not exist yet.
    void SetUp() override
    {
        ServerTest::SetUp();
        if (HasFatalFailure())
            return;
        // A fresh database for each test, because the tests read whole tables, drop indexes and
        // judge the server's counters, all of which other rows or sessions would upset.
        m_target = TestDatabase::settings(TestDatabase::freshName(QStringLiteral("qdbpg_finalize")));
        const DatabaseInstaller installer(m_target);
        QString error;
        ASSERT_TRUE(installer.ensureDatabase(&error)) << error.toStdString();
        m_instance = installer.installAndRegister(QStringLiteral("finalize"), &error);
        ASSERT_GT(m_instance, 0) << error.toStdString();
        ASSERT_TRUE(m_connection.open(m_target, &error)) << error.toStdString();
    }

    // Runs a command of the module's own table by its name. A refusal at binding is returned like
    // any other answer, so a test can check its code.
    QVariantMap run(const char* name, const QVariantList& arguments)
    {
        const CommandDefinition* command = CommandTable::find(QString::fromLatin1(name));
        EXPECT_TRUE(command) << name;
        // EXPECT_TRUE reports the unknown name but goes on, so the null pointer has to be caught
        // here.
        if (!command)
            return {};
        QVariantMap failure;
        const std::optional<BoundCommand> checked = BoundCommand::bind(*command, arguments, &failure);
        return checked ? checked->run(m_connection) : failure;
    }

    // Stores a bare file for a finalization to complete. The random data id keeps the pair of
    // instance and data id unique; the columns not named take their defaults, among them a verdict
    // of 255 and a null duration. Answers -1 if the row was not stored.
    qint64 addRequest(PlainSession& session)
    {
        const auto rows = session.query(
            QStringLiteral("INSERT INTO scan.file (instance_id, data_id) VALUES ($1, md5(random()::text)) "
                           "RETURNING request_id"),
            {QString::number(m_instance)});
        EXPECT_TRUE(rows && rows->size() == 1) << session.error().toStdString();
        return rows && rows->size() == 1 ? rows->first().first().toLongLong() : -1;
    }

    // The finalization's arguments with the verdict and duration given.
    QVariantList finished(qint64 requestId, int verdict, qint64 duration) const
    {
        // The list is positional and has to follow the command's own order, 26 values in all. The
        // verdict goes in twice, at index 7 and index 21, which fill the columns verdict and
        // current_av_verdict.
        const QString none = QStringLiteral("{}");
        return {m_instance, requestId, 100, QStringLiteral("{\"filetype_info\":{}}"), none, none, none, verdict,
                duration, 7, none, none, QStringLiteral("wf"), QString(), QString(), 0, QStringLiteral("[]"), 1, 0,
                QString(), none, verdict, 90, 3, QStringLiteral("[]"), none};
    }

    // The 12 values that scan.finalizeRequestWithResult takes after those of finished(): the two
    // lists are joined with + into one. The request id is given again because the result is a row
    // of another table.
    static QVariantList engineResult(qint64 requestId, const QString& description)
    {
        return {requestId, QStringLiteral("sigav_1_linux"), QStringLiteral("sigav"), QString(),
                QStringLiteral("1.0"), QStringLiteral("27000"), 1000, 4, 0, description, QStringLiteral("local"), 2};
    }

    // Index scans of scan.file's index of that name, as the statistics hold them.
    std::optional<qint64> indexScans(PlainSession& session, const QString& index)
    {
        // Counters reach this view only once a backend has sent them, so flushStatistics() comes
        // first. An index that is missing, or a query that failed, gives nullopt, which is not the
        // same as an index with 0 scans.
        const auto rows = session.query(
            QStringLiteral("SELECT idx_scan FROM pg_stat_user_indexes WHERE schemaname = 'scan' AND indexrelname = $1"),
            {index});
        if (!rows || rows->size() != 1)
            return std::nullopt;
        return rows->first().first().toLongLong();
    }

    // Makes the session's statistics so far visible to the others.
    void flushStatistics()
    {
        // Goes straight to libpq on the connection's own handle: the counters to be sent are those
        // of this very backend, and a run through the module would add statements of its own. Each
        // result is freed with PQclear().
        PGresult* result = PQexec(m_connection.handle(), "SELECT pg_stat_force_next_flush()");
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK);
        PQclear(result);
        // The flush happens once the session is idle; this statement finds it done.
        result = PQexec(m_connection.handle(), "SELECT 1");
        PQclear(result);
    }

    // The same for a test's own session: a backend sends its counters at most
    // once a second, so its last inserts may not show yet in a baseline.
    static void flushStatistics(PlainSession& session)
    {
        EXPECT_TRUE(session.exec(QStringLiteral("SELECT pg_stat_force_next_flush()"))) << session.error().toStdString();
        EXPECT_TRUE(session.exec(QStringLiteral("SELECT 1"))) << session.error().toStdString();
    }

    // Kept for the further sessions and installers a test opens on the same database.
    ConnectionSettings m_target;
    // Zero until the registration has answered; registered ids are above it.
    int m_instance = 0;
    PgConnection m_connection;
};

// The answer of a finalization is one row holding the number of files it wrote. A missing file is
// therefore a success with the count 0, not an error.
TEST_F(DbpgFinalizeIT, TheFinalizationsAnswerTheRowsTheyWroteAndWriteAllOrNothing)
{
    PlainSession session(m_target);
    const qint64 alone = addRequest(session);
    const qint64 withResult = addRequest(session);
    const qint64 refused = addRequest(session);
    // Ids are handed out in rising order, so no stored file has one this far ahead.
    const qint64 missing = refused + 1000;
    const QVariantList one{QVariantList{1}};
    // One row with a zero in it, which is not the same as no rows.
    const QVariantList none{QVariantList{0}};
    struct Case
    {
        const char* what;
        const char* command;
        QVariantList arguments;
        int code;
        QVariantList rows;
    };
    const QList<Case> cases = {
        {"a file alone", "scan.finalizeRequest", finished(alone, 0, 50), 0, one},
        {"a missing file", "scan.finalizeRequest", finished(missing, 0, 50), 0, none},
        {"a file with its result", "scan.finalizeRequestWithResult",
         finished(withResult, 1, 60) + engineResult(withResult, QStringLiteral("Found")), 0, one},
        {"a missing file with a result", "scan.finalizeRequestWithResult",
         finished(missing, 1, 60) + engineResult(missing, QStringLiteral("Lost")), 0, none},
        // A NUL in a text is refused before anything is sent: neither the
        // file nor the result is written.
        {"a refused result", "scan.finalizeRequestWithResult",
         finished(refused, 1, 70) + engineResult(refused, QString::fromUtf8("a\0b", 3)), rc::BadArguments, {}},
    };
    for (const Case& c : cases) {
        const QVariantMap answer = run(c.command, c.arguments);
        EXPECT_EQ(codeOf(answer), c.code) << c.what << ": " << errorOf(answer).toStdString();
        // A refused command has no rows to compare; its code says it all.
        if (c.code == 0) {
            EXPECT_EQ(rowsOf(answer), c.rows) << c.what;
        }
    }

    // The null test is a column of its own because a plain session gives back text, in which a
    // null cannot be told from an empty value by comparing. The refused file has to show its
    // untouched defaults, 255 and null.
    const auto files = session.query(
        QStringLiteral("SELECT request_id, verdict, duration IS NULL, duration FROM scan.file ORDER BY request_id"));
    ASSERT_TRUE(files) << session.error().toStdString();
    EXPECT_EQ(*files, (QList<QStringList>{{QString::number(alone), QStringLiteral("0"), QStringLiteral("f"),
                                           QStringLiteral("50")},
                                          {QString::number(withResult), QStringLiteral("1"), QStringLiteral("f"),
                                           QStringLiteral("60")},
                                          {QString::number(refused), QStringLiteral("255"), QStringLiteral("t"),
                                           QString()}}));
    // The result of a missing file is stored as it always was; the refused one is not.
    const auto results =
        session.query(QStringLiteral("SELECT request_id, scan_description FROM scan.result ORDER BY result_id"));
    ASSERT_TRUE(results) << session.error().toStdString();
    EXPECT_EQ(*results, (QList<QStringList>{{QString::number(withResult), QStringLiteral("Found")},
                                            {QString::number(missing), QStringLiteral("Lost")}}));
}

// The start's clean-up of files: of every kind of row, only this instance's
// unfinished files (no duration, or still In Progress) end as a failed scan
// ends, each answered with its batch's data id (that of another instance's
// batch too); finished files and another instance's unfinished ones stay.
TEST_F(DbpgFinalizeIT, FailingFilesLeftInProgressTakesOnlyThisInstancesUnfinishedFiles)
{
    PlainSession session(m_target);
    const QString mine = QString::number(m_instance);
    // An instance that was not registered; its rows merely carry the number.
    const QString other = QString::number(m_instance + 1);
    const QString none; // NULL
    struct Row
    {
        const char* dataId;
        QString instance;
        const char* verdict;
        QString duration;
        const char* startTime;
        const char* uploadTime;
        const char* currentAvVerdict;
        // What the row holds afterwards: verdict, blocked, reasons, duration, engine verdict.
        QStringList after;
    };
    const QString t = QStringLiteral("t");
    const QString f = QStringLiteral("f");
    const QString reasons = QStringLiteral("[3,25]");
    // The clean-up below runs at the time 10000, and the duration counts from the start time, else
    // the upload time, else the receive time, here 1000. So 4000 gives 6000, no start with an
    // upload at 2500 gives 7500, and neither gives 9000. A start at 12000 lies ahead of the clock
    // and gives 0 rather than a negative number. An engine verdict of 255 becomes 3, while one
    // already decided, the 0, is kept.
    const QList<Row> rows = {
        {"accepted", mine, "255", none, "4000", "3000", "255", {"3", t, reasons, "6000", "3"}},
        // Left so by a start that only changed the verdict.
        {"failed-unfinished", mine, "3", none, "0", "0", "255", {"3", t, reasons, "9000", "3"}},
        {"verdict-unfinished", mine, "0", none, "0", "2500", "0", {"3", t, reasons, "7500", "0"}},
        {"started-later", mine, "255", none, "12000", "0", "255", {"3", t, reasons, "0", "3"}},
        {"finished", mine, "0", "50", "4000", "3000", "0", {"0", f, "[]", "50", "0"}},
        {"finished-failed", mine, "3", "70", "4000", "3000", "3", {"3", f, "[]", "70", "3"}},
        {"elsewhere-accepted", other, "255", none, "4000", "3000", "255", {"255", f, "[]", none, "255"}},
        {"elsewhere-unfinished", other, "3", none, "4000", "3000", "255", {"3", f, "[]", none, "255"}},
    };
    // Inserted one by one in the order of the list, so ordering by request id later brings the
    // stored rows back in the same order.
    for (const Row& row : rows) {
        ASSERT_TRUE(session.exec(
            QStringLiteral("INSERT INTO scan.file (instance_id, data_id, verdict, duration, start_time, "
                           "upload_timestamp, receive_data_timestamp, current_av_verdict, blocked) "
                           "VALUES ($1, $2, $3, $4, $5, $6, 1000, $7, false)"),
            {row.instance, QString::fromLatin1(row.dataId), QString::fromLatin1(row.verdict), row.duration,
             QString::fromLatin1(row.startTime), QString::fromLatin1(row.uploadTime),
             QString::fromLatin1(row.currentAvVerdict)}))
            << session.error().toStdString();
    }
    // "accepted" is a file of this instance's batch, "failed-unfinished" one
    // of another instance's (a hub's), "elsewhere-accepted" one of this one's.
    ASSERT_TRUE(session.exec(
        QStringLiteral("INSERT INTO scan.batch (instance_id, data_id) VALUES ($1, 'batch-mine'), ($2, 'batch-hub')"),
        {mine, other}))
        << session.error().toStdString();
    // A link names a file and a batch by instance and request id, neither of which the test knows.
    // The join finds them by data id, and the list of pairs picks the three links wanted.
    ASSERT_TRUE(session.exec(QStringLiteral(
        "INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, batch_request_id) "
        "SELECT f.instance_id, f.request_id, b.instance_id, b.request_id FROM scan.file f JOIN scan.batch b ON "
        "(f.data_id, b.data_id) IN (('accepted', 'batch-mine'), ('failed-unfinished', 'batch-hub'), "
        "('elsewhere-accepted', 'batch-mine'))")))
        << session.error().toStdString();

    // The arguments are the instance, the verdict to set, the verdict that marks a file as
    // unfinished, the reasons to store and the present time.
    const QVariantMap answer =
        run("scan.failFilesLeftInProgress", {m_instance, 3, 255, QStringLiteral("[3,25]"), qint64(10000)});
    ASSERT_EQ(codeOf(answer), 0) << errorOf(answer).toStdString();
    const QVariantList failed = rowsOf(answer);
    ASSERT_EQ(failed.size(), 4) << QJsonDocument::fromVariant(failed).toJson().toStdString();
    // Data id and batch id joined by "="; a file that belongs to no batch has nothing after the
    // sign. The comparison also settles the order of the rows.
    const QStringList expectedFailed{"accepted=batch-mine", "failed-unfinished=batch-hub", "verdict-unfinished=",
                                     "started-later="};
    QStringList answered;
    for (const QVariant& row : failed)
        answered << row.toList().value(0).toString() + u'=' + row.toList().value(1).toString();
    EXPECT_EQ(answered, expectedFailed);

    const auto stored = session.query(QStringLiteral(
        "SELECT data_id, verdict, blocked, blocked_reason, duration, current_av_verdict FROM scan.file "
        "ORDER BY request_id"));
    ASSERT_TRUE(stored && stored->size() == rows.size()) << session.error().toStdString();
    // Every row is compared, also those that had to stay as they were, so a condition that is too
    // wide shows up here.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(stored->at(i), QStringList{QString::fromLatin1(rows[i].dataId)} + rows[i].after)
            << rows[i].dataId;
    }
    // A second start finds nothing left.
    EXPECT_EQ(rowsOf(run("scan.failFilesLeftInProgress", {m_instance, 3, 255, QStringLiteral("[3,25]"), qint64(20000)})),
              QVariantList());
}

// A file's two statements with the arguments the scan database gives them,
// for each kind of record: every column reads back as the text or number sent,
// byte for byte, also texts past the parameters' inline room and outside ASCII.
TEST_F(DbpgFinalizeIT, AFilesTwoStatementsStoreEveryColumnAsSent)
{
    // One kind of file to be stored, with the values that differ between the kinds; the rest is
    // filled in by the loop below.
    struct Record
    {
        const char* what;
        quint16 verdict;
        QString displayName;
        QString details; // the file-type details
        bool withResult;
        QString threat;
        qint64 extracted; // > 0: an archive with that many children
    };
    // About 2,500 characters, to go past the room kept for short parameters. The tail holds
    // letters outside ASCII, so the length in bytes differs from the length in characters and a
    // mix-up of the two would cut the text.
    const QString longDetails =
        QStringLiteral("{\"type\":\"") + QString(2500, QLatin1Char('x')) + QStringLiteral("\",\"é\":\"名\"}");
    const Record records[] = {
        {"clean", 0, QStringLiteral("report.pdf"), QStringLiteral("{\"type\":\"application/pdf\"}"), true, {}, 0},
        {"infected", 1, QStringLiteral("eicar \"ü\".com"), QStringLiteral("{\"type\":\"text/plain\"}"), true,
         QStringLiteral("Eicar-Test-Signature"), 0},
        {"skipped", 7, QStringLiteral("名前.txt"), QStringLiteral("{}"), false, {}, 0},
        {"failed", 1001, QString(), QStringLiteral("{}"), false, {}, 0},
        {"an archive", 0, QStringLiteral("bundle.zip"), longDetails, true, {}, 3},
    };
    PlainSession session(m_target);
    int n = 0;
    for (const Record& record : records) {
        SCOPED_TRACE(record.what);
        ++n;
        const QString dataId = QStringLiteral("data-%1-%2").arg(n).arg(QString::fromLatin1(record.what));
        // n runs from 1 to 5, which gives the letters b to f: valid hex digits, and another hash
        // for each record.
        const QString sha256(64, QLatin1Char('a' + n));
        // The integers have the widths a caller would hand over, from 8 to 64 bits, signed and
        // unsigned, because each QVariant type is a case of its own for the binding.
        const QVariantList insert{
            qint16(m_instance), QStringLiteral("rest"), QStringLiteral("curl/8.0 ✓"), dataId,
            quint64(1700000000000 + n), quint16(255), QStringLiteral("10.0.0.%1").arg(n), quint32(4),
            QStringLiteral("Default rule"), quint32(1), QString(32, QLatin1Char('0' + n)),
            QString(40, QLatin1Char('b')), sha256, record.displayName, quint64(1024 * n),
            QStringLiteral("{\"k\":\"v\"}"), QString(), QStringLiteral("https://example.test/cb?a=1&b=é"), QString(),
            0, quint8(n % 2), quint16(255), qint64(1700000000000 + n), qint64(-1)};
        const QVariantMap inserted = run("scan.insertRequest", insert);
        ASSERT_EQ(codeOf(inserted), 0) << errorOf(inserted).toStdString();
        const qint64 requestId = rowsOf(inserted).value(0).toList().value(0).toLongLong();
        ASSERT_GT(requestId, 0);

        // The upload time at index 22 repeats the value of the insert, so the check below can take
        // it from either list.
        const QVariantList finalize{
            qint16(m_instance), quint64(requestId), quint64(1700000000100 + n), record.details,
            QStringLiteral("{}"), QStringLiteral("{}"), QStringLiteral("{\"matches\":[\"é\"]}"), record.verdict,
            qint64(40 + n), qint64(30 + n), QStringLiteral("{}"), QStringLiteral("{}"), QStringLiteral("File process"),
            QStringLiteral("copy | move"), QString(), quint8(record.verdict == 1 ? 1 : 0), QStringLiteral("[1]"),
            quint32(record.withResult ? 1 : 0), 0, QString(), QStringLiteral("{}"), record.verdict,
            quint64(1700000000000 + n), qint64(5), QStringLiteral("[]"), QStringLiteral("{\"sigav\":{\"ms\":3}}")};
        const QVariantList result{quint64(requestId), QStringLiteral("sigav_1_linux"), QStringLiteral("sigav"),
                                  QStringLiteral("--all"), QStringLiteral("1.0.1"), QStringLiteral("27000"),
                                  quint64(1699999999000), quint32(3), quint16(record.verdict), record.threat,
                                  QStringLiteral("local"), qint64(2)};
        // One statement writes the file and its result together; without a result the shorter one
        // is used with the same first arguments.
        const QVariantMap finalized = record.withResult
                                          ? run("scan.finalizeRequestWithResult", finalize + result)
                                          : run("scan.finalizeRequest", finalize);
        ASSERT_EQ(codeOf(finalized), 0) << errorOf(finalized).toStdString();
        EXPECT_EQ(rowsOf(finalized), (QVariantList{QVariantList{1}}));
        // Only an archive gets this third statement. The id of the worst child is made up as the
        // request id plus 100, so it can be recognised when it is read back.
        if (record.extracted > 0) {
            const QVariantMap extracted =
                run("scan.finalizeExtracted", {qint16(m_instance), quint64(requestId), quint64(requestId + 100),
                                               quint64(record.extracted), record.extracted});
            ASSERT_EQ(codeOf(extracted), 0) << errorOf(extracted).toStdString();
        }

        // QVariant would give an 8-bit integer as a character.
        const auto text = [](const QVariant& value) {
            return isInteger(value) ? QString::number(value.toLongLong()) : value.toString();
        };
        // The order of the columns has to match the values put together below: first those of the
        // insert, then those of the finalization, then the three about the children. A column
        // added here needs its index there.
        const auto file = session.query(
            QStringLiteral("SELECT request_type, user_agent, data_id, upload_timestamp, source, rule_id, rule, user_id, "
                           "md5, sha1, sha256, display_name, size, metadata, callback_url, sanitized_callback_url, "
                           "download_url, is_skip_hash::int, receive_data_timestamp, "
                           "start_time, filetype_details, vulnerability_details, dlp_details, yara_details, verdict, "
                           "duration, scan_duration, sanitized_details, extraction_details, workflow, action_ran, "
                           "action_failed, blocked::int, blocked_reason, av_engine_count, download_status, "
                           "download_error, cloud_details, current_av_verdict, hash_time, signer_infos, engine_stat, "
                           "worst_request_id, total_extracted_num, extracted_num "
                           "FROM scan.file WHERE instance_id = $1 AND request_id = $2"),
            {QString::number(m_instance), QString::number(requestId)});
        ASSERT_TRUE(file && file->size() == 1) << session.error().toStdString();
        QStringList expected;
        // Left out are 0, which is in the WHERE clause, 19, which is not read back, and 5, 21 and
        // 23, whose columns the finalization writes again, so their last values come from its
        // list.
        for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22})
            expected.append(text(insert.at(i)));
        // 0 and 1 are the key, and 22 is the upload time already expected through index 4 of the
        // insert.
        for (int i : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 24, 25})
            expected.append(text(finalize.at(i)));
        // Three children read back as the worst id and twice the number 3. A file that is no
        // archive keeps 0, 0 and -1.
        if (record.extracted > 0)
            expected << QString::number(requestId + 100) << QString::number(record.extracted)
                     << QString::number(record.extracted);
        else
            expected << QStringLiteral("0") << QStringLiteral("0") << QStringLiteral("-1");
        EXPECT_EQ(file->first(), expected);

        const auto stored = session.query(
            QStringLiteral("SELECT engine_id, engine_name, engine_parameters, engine_version, engine_db_version, "
                           "engine_db_timestamp, scan_duration, verdict, scan_description, location, wait_time "
                           "FROM scan.result WHERE instance_id = $1 AND request_id = $2"),
            {QString::number(m_instance), QString::number(requestId)});
        ASSERT_TRUE(stored) << session.error().toStdString();
        // A file finalized without a result must leave no row behind in scan.result.
        if (!record.withResult) {
            EXPECT_TRUE(stored->isEmpty());
            continue;
        }
        ASSERT_EQ(stored->size(), 1);
        QStringList expectedResult;
        // Starts at 1 because the request id is already in the WHERE clause.
        for (qsizetype i = 1; i < result.size(); ++i)
            expectedResult.append(text(result.at(i)));
        EXPECT_EQ(stored->first(), expectedResult);
    }
}

// How scan.file's statistics stood when the session first ran the
// finalizations: never analysed (a fresh database, also once it held a few
// hundred rows), analysed while empty, or analysed with a few rows.
struct FinalizeStatistics
{
    // Also serves as the end of the test's name, so it may hold letters and digits only.
    const char* name;
    // Rows of both tables before the first run of the statements.
    int rowsBefore;
    // Whether ANALYZE ran on those rows. If not, the planner works without statistics of them.
    bool analysed;
};

// GoogleTest finds this by the type's namespace and prints the name in its messages; otherwise it
// would show the raw bytes of the struct.
void PrintTo(const FinalizeStatistics& statistics, std::ostream* out)
{
    *out << statistics.name;
}

// Judges the plans from outside, by how the server's counters move between two moments. That
// covers the plan the session really uses, which may be one it has kept and not the one a fresh
// EXPLAIN would show.
class DbpgFinalizePlanIT : public DbpgFinalizeIT, public ::testing::WithParamInterface<FinalizeStatistics>
{
protected:
    // Reads of the table other than through its key index: sequential scans
    // and scans of its other indexes, as the statistics hold them.
    std::optional<qint64> readsBesideTheKey(PlainSession& session, const QString& table, const QString& key)
    {
        // Any growth of this sum means that a statement read the table by a way other than the
        // key. A result of nullopt means that the counters could not be read.
        const auto rows = session.query(
            QStringLiteral("SELECT (SELECT coalesce(seq_scan, 0) FROM pg_stat_user_tables "
                           "        WHERE schemaname = 'scan' AND relname = $1) + "
                           "       (SELECT coalesce(sum(idx_scan), 0) FROM pg_stat_user_indexes "
                           "        WHERE schemaname = 'scan' AND relname = $1 AND indexrelname <> $2)"),
            {table, key});
        if (!rows || rows->size() != 1)
            return std::nullopt;
        return rows->first().first().toLongLong();
    }

    // Waits until the key indexes show the reads so far.
    void waitForKeyScans(PlainSession& session, int files, int results)
    {
        // First makes the backend send its counters, then polls. The numbers are lower bounds, as
        // a statement may scan an index more than once. A failure here ends this helper only, so
        // the callers check HasFatalFailure() after it.
        flushStatistics();
        ASSERT_TRUE(waitUntil([&] {
            return indexScans(session, QStringLiteral("file_pkey")).value_or(0) >= files
                && indexScans(session, QStringLiteral("result_request")).value_or(0) >= results;
        })) << indexScans(session, QStringLiteral("file_pkey")).value_or(-1) << " "
            << indexScans(session, QStringLiteral("result_request")).value_or(-1);
    }

    // Rows of scan.file and scan.result of this instance.
    void addRows(PlainSession& session, const QString& prefix, int count)
    {
        // The prefix keeps the data ids of separate calls apart: "early-1" and "grown-1" can both
        // be stored. A count of 0 adds nothing.
        ASSERT_TRUE(session.exec(QStringLiteral("INSERT INTO scan.file (instance_id, data_id) "
                                                "SELECT $1, $2 || n FROM generate_series(1, $3::integer) n"),
                                 {QString::number(m_instance), prefix, QString::number(count)}))
            << session.error().toStdString();
        // The results belong to the request ids 1 to count, whichever files this call made. A file
        // added after the rows has a higher id and so starts without results.
        ASSERT_TRUE(session.exec(QStringLiteral("INSERT INTO scan.result (instance_id, request_id) "
                                                "SELECT $1, n FROM generate_series(1, $2::integer) n"),
                                 {QString::number(m_instance), QString::number(count)}))
            << session.error().toStdString();
    }

    // Index entries the index's scans have read, as the statistics hold them.
    std::optional<qint64> entriesRead(PlainSession& session, const QString& index)
    {
        // Finer than the number of scans: a scan that uses only the leading column of a key is one
        // scan too, but reads an entry for each row that shares that value.
        const auto rows = session.query(
            QStringLiteral(
                "SELECT idx_tup_read FROM pg_stat_user_indexes WHERE schemaname = 'scan' AND indexrelname = $1"),
            {index});
        if (!rows || rows->size() != 1)
            return std::nullopt;
        return rows->first().first().toLongLong();
    }

    // Blocks of the index that its scans and inserts touched, -1 if unknown.
    qint64 blocksTouched(PlainSession& session, const QString& index)
    {
        // Blocks found in the cache and blocks read from disk are added up, so the number does not
        // depend on what happened to be cached.
        const auto rows = session.query(QStringLiteral("SELECT idx_blks_hit + idx_blks_read FROM pg_statio_user_indexes "
                                                       "WHERE schemaname = 'scan' AND indexrelname = $1"),
                                        {index});
        return rows && rows->size() == 1 ? rows->first().first().toLongLong() : -1;
    }

    // Runs through the module on m_connection, so this read is prepared and its plan kept like
    // those of the finalizations.
    qsizetype resultsOf(qint64 requestId)
    {
        return rowsOf(run("scan.getResults", {QVariantList{requestId}, m_instance})).size();
    }
};

// A session keeps one plan of each statement once it has run it a few times;
// made for tables of a few rows, it must still read by the key once they grew.
TEST_P(DbpgFinalizePlanIT, TheFinalizationsAndTheResultsReadGoByTheKeyAfterTheTablesGrew)
{
    PlainSession session(m_target);
    addRows(session, QStringLiteral("early-"), GetParam().rowsBefore);
    // Takes the statistics now, so that whatever the tables hold later is unknown to the planner
    // unless they are analysed again.
    if (GetParam().analysed) {
        ASSERT_TRUE(session.exec(QStringLiteral("ANALYZE scan.file"))) << session.error().toStdString();
        ASSERT_TRUE(session.exec(QStringLiteral("ANALYZE scan.result"))) << session.error().toStdString();
    }
    const qint64 first = addRequest(session);
    int files = 0;
    int results = 0;
    // PostgreSQL plans the first five runs of a prepared statement for their values and may then
    // keep one general plan. Eight rounds go past that point.
    for (int round = 0; round < 8; ++round) {
        EXPECT_EQ(rowsOf(run("scan.finalizeRequest", finished(first, 0, round))), (QVariantList{QVariantList{1}}));
        EXPECT_EQ(rowsOf(run("scan.finalizeRequestWithResult",
                             finished(first, 0, round) + engineResult(first, QStringLiteral("")))),
                  (QVariantList{QVariantList{1}}));
        // Each round adds one result to those there, so the count is 1 after the first round and 8
        // after the last.
        EXPECT_EQ(resultsOf(first), round + 1);
        // Both finalizations look the file up by its key, and the one read looks up the results:
        // after eight rounds that makes 16 and 8.
        files += 2;
        results += 1;
    }
    // The baselines below are good only once all earlier reads are in. A counter that arrived late
    // would look like a read made after the tables grew.
    waitForKeyScans(session, files, results);
    if (HasFatalFailure())
        return;
    const std::optional<qint64> besideFiles =
        readsBesideTheKey(session, QStringLiteral("file"), QStringLiteral("file_pkey"));
    const std::optional<qint64> besideResults =
        readsBesideTheKey(session, QStringLiteral("result"), QStringLiteral("result_request"));
    // Two values that could not be read would compare equal further down and let the test pass
    // without having checked anything.
    ASSERT_TRUE(besideFiles && besideResults);
    const qint64 fileEntries = entriesRead(session, QStringLiteral("file_pkey")).value_or(-1);
    const qint64 resultEntries = entriesRead(session, QStringLiteral("result_request")).value_or(-1);

    // Thousands of rows are added without another ANALYZE: the session goes on with plans made for
    // the small tables.
    addRows(session, QStringLiteral("grown-"), 3000);
    const qint64 last = addRequest(session);
    EXPECT_EQ(rowsOf(run("scan.finalizeRequest", finished(last, 0, 1))), (QVariantList{QVariantList{1}}));
    EXPECT_EQ(rowsOf(run("scan.finalizeRequestWithResult",
                         finished(last, 0, 2) + engineResult(last, QStringLiteral("")))),
              (QVariantList{QVariantList{1}}));
    // The rows added as "grown-" have results for the ids 1 to 3000. This file's id is above that
    // range, so its own result is the only one.
    EXPECT_EQ(resultsOf(last), 1);
    // Two more finalizations and one more read since the first wait: 18 and 9.
    waitForKeyScans(session, files + 2, results + 1);
    if (HasFatalFailure())
        return;
    // Equal, not merely close: a single sequential scan or a single use of another index is a
    // failure.
    EXPECT_EQ(readsBesideTheKey(session, QStringLiteral("file"), QStringLiteral("file_pkey")), besideFiles);
    EXPECT_EQ(readsBesideTheKey(session, QStringLiteral("result"), QStringLiteral("result_request")), besideResults);
    // By the whole key: a few entries, not the instance's thousands.
    EXPECT_LE(entriesRead(session, QStringLiteral("file_pkey")).value_or(-1) - fileEntries, 4);
    // One result was read and one written, so a handful of entries is enough. A scan by the
    // instance alone would have read more than 3,000.
    EXPECT_LE(entriesRead(session, QStringLiteral("result_request")).value_or(-1) - resultEntries, 4);
}

// Each entry holds the name, the rows stored before the first run and whether they were analysed.
// Together they run from an empty table without statistics to a few dozen rows that the planner
// knows about.
INSTANTIATE_TEST_SUITE_P(Statistics, DbpgFinalizePlanIT,
                         ::testing::Values(FinalizeStatistics{"NeverAnalysed", 0, false},
                                           FinalizeStatistics{"NeverAnalysedWithHundredsOfRows", 300, false},
                                           FinalizeStatistics{"NeverAnalysedWithAThousandRows", 1000, false},
                                           FinalizeStatistics{"AnalysedEmpty", 0, true},
                                           FinalizeStatistics{"AnalysedWithAFewRows", 5, true},
                                           FinalizeStatistics{"AnalysedWithTensOfRows", 80, true}),
                         [](const ::testing::TestParamInfo<FinalizeStatistics>& info) {
                             // Replaces the running number in the test's name, so a failure names
                             // the state of the statistics.
                             return std::string(info.param.name);
                         });

// Reads and writes of scan.file by data id, with or without the instance, run
// through the module's prepared statements on a table that grew after its
// statistics were taken: every one goes by the data id's index, none by a
// sequential scan or by another index led by the instance.
TEST_P(DbpgFinalizePlanIT, TheReadsByDataIdGoByItsIndexAfterTheTableGrew)
{
    PlainSession session(m_target);
    addRows(session, QStringLiteral("early-"), GetParam().rowsBefore);
    if (GetParam().analysed) {
        ASSERT_TRUE(session.exec(QStringLiteral("ANALYZE scan.file"))) << session.error().toStdString();
    }
    const QString probe = QStringLiteral("probe");
    ASSERT_TRUE(session.exec(QStringLiteral("INSERT INTO scan.file (instance_id, data_id) VALUES ($1, $2)"),
                             {QString::number(m_instance), probe}))
        << session.error().toStdString();
    // Ten commands with their arguments, in the order of each command. The history export takes
    // one argument that is itself a list, hence the inner QVariant; without it the ids would be
    // taken for separate arguments. "absent" is an id that no file has.
    const QList<std::pair<const char*, QVariantList>> reads = {
        {"scan.getRequestIdByDataId", {probe}},
        {"scan.getOrigin", {probe}},
        {"scan.getExtracted", {probe, 0, 10}},
        {"scan.getExtractedNumber", {probe}},
        {"scan.getBatchParentDataIdAndDisplayName", {probe}},
        {"scan.getArchiveParentDataIdAndDisplayName", {probe}},
        {"scan.getScanResultsForHistoryExport", {QVariant(QVariantList{probe, QStringLiteral("absent")})}},
        {"webhook.getCallbackRetry", {m_instance, probe}},
        {"webhook.updateCallbackStatus", {m_instance, 1, probe}},
        {"webhook.updateCallbackRetry", {m_instance, 2, probe}},
    };
    // Only the code is checked: most of these find nothing for the probe, and what counts is the
    // way they read.
    const auto runAll = [&](int times) {
        for (int i = 0; i < times; ++i)
            for (const auto& [name, arguments] : reads)
                EXPECT_EQ(codeOf(run(name, arguments)), 0) << name;
    };
    // Tuples read from scan.file other than through the data id's index.
    const auto readsBeside = [&]() -> std::optional<qint64> {
        // Counts rows and entries read, not scans. All indexes but the data id's are summed up, so
        // a use of any of them shows.
        const auto rows = session.query(QStringLiteral(
            "SELECT (SELECT coalesce(seq_tup_read, 0) FROM pg_stat_user_tables "
            "        WHERE schemaname = 'scan' AND relname = 'file') + "
            "       (SELECT coalesce(sum(idx_tup_read), 0) FROM pg_stat_user_indexes "
            "        WHERE schemaname = 'scan' AND relname = 'file' AND indexrelname <> 'file_data_id_instance')"));
        if (!rows || rows->size() != 1)
            return std::nullopt;
        return rows->first().first().toLongLong();
    };
    // Scans of scan.file of any kind, once the statistics show them.
    const auto scansOfFile = [&]() -> qint64 {
        // Serves only to tell when the statistics have arrived. A failed query gives -1, which is
        // below the number waited for.
        const auto rows = session.query(QStringLiteral(
            "SELECT (SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) FROM pg_stat_user_tables "
            "        WHERE schemaname = 'scan' AND relname = 'file')"));
        return rows && rows->size() == 1 ? rows->first().first().toLongLong() : -1;
    };
    // The reads of scan.file alone, which every run of them scans.
    const qint64 alone = 6;
    // The table grows before the baselines are taken and is not analysed again, so the commands
    // meet statistics older than its rows.
    addRows(session, QStringLiteral("grown-"), 3000);
    // The inserts touched the index too: their blocks belong to the baseline.
    flushStatistics(session);
    const std::optional<qint64> beside = readsBeside();
    const qint64 scanned = scansOfFile();
    const qint64 blocks = blocksTouched(session, QStringLiteral("file_data_id_instance"));
    // As two unreadable values would be equal, the comparison below makes sense only if this one
    // was read.
    ASSERT_TRUE(beside && blocks >= 0);
    // Eight runs of each, so the later ones may already use a plan that the session keeps.
    runAll(8);
    flushStatistics();
    // At least 8 times 6, or 48, scans more than before have to show; until then unchanged
    // counters would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return scansOfFile() >= scanned + 8 * alone; })) << scansOfFile() << " " << scanned;
    EXPECT_EQ(readsBeside(), beside);
    // By the data id: a descent to the probe's entry per value looked up, not a
    // walk over every leaf (a scan of an index that the data id does not lead).
    const qint64 calls = 8 * qint64(reads.size());
    // Ten commands run eight times make 80 calls, so the limit is 320 blocks, four for each call.
    EXPECT_LE(blocksTouched(session, QStringLiteral("file_data_id_instance")) - blocks, 4 * calls);
}

// A database of a build that kept two indexes of the data id, one of them the
// unique one with the instance first: the next start replaces both with the
// one led by the data id, and its rows read and refuse as before.
TEST_F(DbpgFinalizeIT, AStartBringsTheOldDataIdIndexesToTheOneIndexAndKeepsTheirRows)
{
    PlainSession session(m_target);
    // Turns the fresh schema back into the earlier one: the present index goes and the two it
    // replaced are made again.
    ASSERT_TRUE(session.exec(QStringLiteral("DROP INDEX scan.file_data_id_instance"))) << session.error().toStdString();
    ASSERT_TRUE(session.exec(QStringLiteral("CREATE INDEX file_data_id ON scan.file (data_id)")));
    ASSERT_TRUE(session.exec(QStringLiteral("CREATE UNIQUE INDEX file_instance_data_id ON scan.file (instance_id, data_id)")));
    ASSERT_TRUE(session.exec(QStringLiteral("INSERT INTO scan.file (instance_id, data_id) "
                                            "SELECT $1, 'old-' || n FROM generate_series(1, 50) n"),
                             {QString::number(m_instance)}))
        << session.error().toStdString();
    // The id is noted before the start, so the look-up afterwards can be held against the very
    // same row.
    const auto stored = session.query(QStringLiteral("SELECT request_id FROM scan.file WHERE data_id = 'old-7'"));
    ASSERT_TRUE(stored && stored->size() == 1) << session.error().toStdString();

    const DatabaseInstaller installer(m_target);
    QString error;
    // Registering a name a second time has to answer the id it already has; a new id would cut the
    // instance off from its files.
    ASSERT_EQ(installer.installAndRegister(QStringLiteral("finalize"), &error), m_instance) << error.toStdString();
    // Started once more, nothing changes.
    ASSERT_EQ(installer.installAndRegister(QStringLiteral("finalize"), &error), m_instance) << error.toStdString();
    // Lists the indexes that mention data_id and tells for each whether it is unique and led by
    // that column. A single row with "t" shows both that the new index is there and that the two
    // old ones are gone.
    const auto indexes = session.query(QStringLiteral(
        "SELECT indexname, indexdef LIKE 'CREATE UNIQUE INDEX %(data_id, instance_id)' FROM pg_indexes "
        "WHERE schemaname = 'scan' AND tablename = 'file' AND indexdef LIKE '%data_id%' ORDER BY indexname"));
    ASSERT_TRUE(indexes) << session.error().toStdString();
    EXPECT_EQ(*indexes, (QList<QStringList>{{QStringLiteral("file_data_id_instance"), QStringLiteral("t")}}));

    EXPECT_EQ(rowsOf(run("scan.getRequestIdByDataId", {QStringLiteral("old-7")})),
              (QVariantList{QVariantList{stored->first().first().toLongLong(), QString(), m_instance}}));
    // Goes through the module's own insert; only the instance and the data id differ from call to
    // call, the rest is filler in the command's order.
    const auto insert = [&](int instance, const QString& dataId) {
        const QString e = QStringLiteral("");
        return run("scan.insertRequest",
                   {instance, QStringLiteral("file"), QStringLiteral("agent"), dataId, 0, 255, e, 0, e,
                    0, e, e, e, QStringLiteral("name"), 0, QStringLiteral("{}"), e,
                    e, e, 0, 0, 255, 0, -1});
    };
    // The uniqueness has to survive the exchange of the indexes. It covers the pair: the same data
    // id is refused for this instance but accepted for another one, as shown below.
    EXPECT_EQ(codeOf(insert(m_instance, QStringLiteral("old-7"))), rc::UniqueViolation);
    const int other = installer.installAndRegister(QStringLiteral("another"), &error);
    ASSERT_GT(other, 0) << error.toStdString();
    EXPECT_EQ(codeOf(insert(other, QStringLiteral("old-7"))), 0);
    EXPECT_EQ(codeOf(insert(m_instance, QStringLiteral("new-1"))), 0);
    const auto counted = session.query(
        QStringLiteral("SELECT count(*), count(DISTINCT (instance_id, data_id)) FROM scan.file"));
    ASSERT_TRUE(counted) << session.error().toStdString();
    // The 50 old rows plus the two inserts that were accepted; the refused one left nothing.
    EXPECT_EQ(*counted, (QList<QStringList>{{QStringLiteral("52"), QStringLiteral("52")}}));
}

// A database of a build whose age index was led by the instance, and which
// also indexed the receive time: the next start replaces the first with the
// one led by the age, drops the second and leaves the other indexes; the
// stored rows read as they did, and the retention still takes the instance's
// oldest first.
TEST_F(DbpgFinalizeIT, AStartBringsAnEarlierDatabasesIndexesOfFilesUpToDateAndKeepsTheRows)
{
    PlainSession session(m_target);
    // Goes back to the earlier indexes before the rows are stored, as a database of that kind
    // would have them.
    ASSERT_TRUE(session.exec(QStringLiteral("DROP INDEX scan.file_age_instance"))) << session.error().toStdString();
    ASSERT_TRUE(session.exec(QStringLiteral(
        "CREATE INDEX file_age ON scan.file "
        "(instance_id, (CASE WHEN upload_timestamp <> 0 THEN upload_timestamp ELSE receive_data_timestamp END))")))
        << session.error().toStdString();
    ASSERT_TRUE(session.exec(QStringLiteral("CREATE INDEX file_received ON scan.file (instance_id, receive_data_timestamp)")))
        << session.error().toStdString();
    // Odd rows carry an upload time, even ones only a receive time, which is later.
    ASSERT_TRUE(session.exec(QStringLiteral("INSERT INTO scan.file (instance_id, data_id, receive_data_timestamp, "
                                            "upload_timestamp) "
                                            "SELECT $1, 'old-' || n, 1000 + n, n % 2 * n FROM generate_series(1, 50) n"),
                             {QString::number(m_instance)}))
        << session.error().toStdString();
    // The whole row as one text, so that a change in any column shows without naming the columns.
    const QString everyRow = QStringLiteral("SELECT f::text FROM scan.file f ORDER BY request_id");
    const auto before = session.query(everyRow);
    ASSERT_TRUE(before && before->size() == 50) << session.error().toStdString();

    const DatabaseInstaller installer(m_target);
    QString error;
    ASSERT_EQ(installer.installAndRegister(QStringLiteral("finalize"), &error), m_instance) << error.toStdString();
    // The pattern matches an index whose age expression comes first and the instance last. The
    // full list is compared, so an index left over or lost fails as well.
    const auto indexes = session.query(QStringLiteral(
        "SELECT indexname, indexdef LIKE '%END), instance_id)' FROM pg_indexes "
        "WHERE schemaname = 'scan' AND tablename = 'file' ORDER BY indexname"));
    ASSERT_TRUE(indexes) << session.error().toStdString();
    const QString no = QStringLiteral("f");
    EXPECT_EQ(*indexes, (QList<QStringList>{{QStringLiteral("file_age_instance"), QStringLiteral("t")},
                                            {QStringLiteral("file_data_id_instance"), no},
                                            {QStringLiteral("file_md5_key"), no},
                                            {QStringLiteral("file_pkey"), no},
                                            {QStringLiteral("file_sha1_key"), no},
                                            {QStringLiteral("file_sha256_key"), no}}));
    // The earlier result is known to hold rows, so a query that fails here cannot pass as equal.
    EXPECT_EQ(session.query(everyRow), before);

    // Older than 1010: the 25 odd rows and old-2 .. old-8; the oldest three go first.
    EXPECT_EQ(rowsOf(run("scan.deleteRequestsAfterTime", {m_instance, 1010, 3})), (QVariantList{QVariantList{3}}));
    // An odd row's age is its upload time, an even row's its receive time. old-1, old-3 and old-5,
    // aged 1, 3 and 5, are the oldest three. old-7 is older than the limit but comes fourth among
    // the uploads, and old-2 with 1002 comes later still, so these two stay.
    const auto left = session.query(QStringLiteral("SELECT data_id FROM scan.file WHERE data_id IN "
                                                   "('old-1', 'old-2', 'old-3', 'old-5', 'old-7') ORDER BY data_id"));
    ASSERT_TRUE(left) << session.error().toStdString();
    EXPECT_EQ(*left, (QList<QStringList>{{QStringLiteral("old-2")}, {QStringLiteral("old-7")}}));
}

// A database whose hashes were indexed as text: the next start indexes their
// digests instead, and on a table of many rows every look-up by md5, sha1 or
// sha256 answers what comparing the texts answers (the newest of several
// files with one hash, the time limit, the rule, another instance's files,
// files stored without hashes), through the new indexes.
TEST_F(DbpgFinalizeIT, AStartIndexesTheHashesDigestsAndEveryLookUpByHashAnswersAsBefore)
{
    PlainSession session(m_target);
    const QStringList kinds{QStringLiteral("md5"), QStringLiteral("sha1"), QStringLiteral("sha256")};
    // The digests' indexes are taken away and the plain ones on the text columns put in their
    // place.
    for (const QString& kind : kinds) {
        ASSERT_TRUE(session.exec(QStringLiteral("DROP INDEX scan.file_%1_key").arg(kind))) << session.error().toStdString();
        ASSERT_TRUE(session.exec(QStringLiteral("CREATE INDEX file_%1 ON scan.file (%1)").arg(kind)))
            << session.error().toStdString();
    }
    DatabaseInstaller installer(m_target);
    QString error;
    const int other = installer.installAndRegister(QStringLiteral("another"), &error);
    ASSERT_GT(other, 0) << error.toStdString();
    // 300 distinct hashes over 3,000 files of each instance; every tenth file
    // was stored without hashes.
    const QString hashOf = QStringLiteral("CASE WHEN n %% 10 = 0 THEN '' ELSE %1 END");
    // The files 1, 301, 601 and so on up to 2701 share one seed, so ten files of an instance carry
    // the same hash and a look-up has to choose among them. The doubled percent sign means nothing
    // to QString::arg(); the replace() below makes it the SQL modulo sign.
    const QString seed = QStringLiteral("('h' || n %% 300)");
    const QString md5 = hashOf.arg(QStringLiteral("md5(%1)").arg(seed));
    // Two md5 texts of 32 digits joined and cut to the 40 digits of a sha1; the next line keeps
    // all 64 for a sha256.
    const QString sha1 = hashOf.arg(QStringLiteral("substr(md5(%1) || md5(%1 || 'x'), 1, 40)").arg(seed));
    const QString sha256 = hashOf.arg(QStringLiteral("md5(%1) || md5(%1 || 'y')").arg(seed));
    // Both instances get the same hashes, so a look-up that forgot the instance would find the
    // other one's files.
    for (const int instance : {m_instance, other}) {
        // The multiplier scatters the upload times over 1000 to 2999, so the newest file of a hash
        // is not simply the last one stored. The three expressions are put in by a single arg()
        // call, which does not search the inserted text for further marks.
        ASSERT_TRUE(session.exec(
            QStringLiteral("INSERT INTO scan.file (instance_id, data_id, md5, sha1, sha256, upload_timestamp, rule_id) "
                           "SELECT $1::smallint, $1::text || '-' || n, %1, %2, %3, 1000 + (n * 7919) %% 2000, n %% 3 "
                           "FROM generate_series(1, 3000) n")
                .arg(md5, sha1, sha256)
                .replace(QStringLiteral("%%"), QStringLiteral("%")),
            {QString::number(instance)}))
            << session.error().toStdString();
    }
    ASSERT_TRUE(session.exec(QStringLiteral("ANALYZE scan.file"))) << session.error().toStdString();

    ASSERT_EQ(installer.installAndRegister(QStringLiteral("finalize"), &error), m_instance) << error.toStdString();
    // The expected column name is cut out of the index name: "file_md5_key" has 12 characters, so
    // 12 - 9 = 3 of them from the sixth on give "md5"; for "file_sha256_key" it is 6, "sha256".
    const auto indexes = session.query(QStringLiteral(
        "SELECT indexname, indexdef LIKE '%(hashtextextended(' || substr(indexname, 6, length(indexname) - 9) || "
        "', (0)::bigint))' FROM pg_indexes WHERE schemaname = 'scan' AND tablename = 'file' "
        "AND (indexdef LIKE '%md5%' OR indexdef LIKE '%sha%') ORDER BY indexname"));
    ASSERT_TRUE(indexes) << session.error().toStdString();
    const QString yes = QStringLiteral("t");
    EXPECT_EQ(*indexes, (QList<QStringList>{{QStringLiteral("file_md5_key"), yes},
                                            {QStringLiteral("file_sha1_key"), yes},
                                            {QStringLiteral("file_sha256_key"), yes}}));

    // The look-up by hash takes no instance among its arguments, so the connection has to carry
    // it; m_connection was opened without one.
    ConnectionSettings own = m_target;
    own.instanceId = m_instance;
    PgConnection connection;
    ASSERT_TRUE(connection.open(own, &error)) << error.toStdString();
    const auto lookUp = [&](const QVariantList& arguments) {
        const CommandDefinition* command = CommandTable::find(QStringLiteral("scan.getRequestIdByHash"));
        QVariantMap failure;
        const std::optional<BoundCommand> bound = BoundCommand::bind(*command, arguments, &failure);
        return bound ? bound->run(connection) : failure;
    };
    // Three stored sets of hashes and one that no file has, four rows in all. The last one checks
    // that a look-up without a match answers no rows.
    const QList<QStringList> hashes = *session.query(QStringLiteral(
        "SELECT DISTINCT md5, sha1, sha256 FROM scan.file WHERE md5 <> '' AND data_id IN ($1 || '-1', $1 || '-7', "
        "$1 || '-299') UNION ALL SELECT md5('none'), repeat('a', 40), repeat('b', 64)"),
        {QString::number(m_instance)});
    ASSERT_EQ(hashes.size(), 4);
    // Counts the look-ups that had a match, so that the test cannot pass on empty answers alone.
    // Three stored sets, three kinds and four limits make 36 tries, and at least 24 have to find a
    // file.
    int found = 0;
    for (const QStringList& row : hashes) {
        for (int kind = 0; kind < 3; ++kind) {
            // 0 means no limit. 2500 lies within the stored upload times, so it leaves out some of
            // the files that share a hash.
            for (const qint64 since : {qint64(0), qint64(2500)}) {
                // -1 stands for any rule. The files with the seeds h1 and h7 have rule 1, those
                // with h299 rule 2 (299 % 3), so asking for rule 1 has to find nothing for the
                // last.
                for (const int rule : {-1, 1}) {
                    const QString hash = row.at(kind);
                    SCOPED_TRACE(testing::Message() << kinds.at(kind).toStdString() << " " << hash.toStdString()
                                                    << " " << since << " " << rule);
                    // States the look-up's meaning in plain SQL: compare the texts, apply the
                    // limits, take the newest. The module's answer is measured against this one.
                    const auto expected = session.query(
                        QStringLiteral("SELECT request_id, request_type, instance_id FROM scan.file "
                                       "WHERE instance_id = $1 AND %1 = $2 AND ($3 = 0 OR upload_timestamp >= $3) "
                                       "AND ($4 = -1 OR rule_id = $4) "
                                       "ORDER BY upload_timestamp DESC, request_id DESC LIMIT 1")
                            .arg(kinds.at(kind)),
                        {QString::number(m_instance), hash, QString::number(since), QString::number(rule)});
                    ASSERT_TRUE(expected) << session.error().toStdString();
                    // Holds one row or none, in the shape of the command's answer; the session's
                    // texts are turned into the types the module gives those columns.
                    QVariantList want;
                    for (const QStringList& columns : *expected)
                        want.append(QVariant(QVariantList{columns.at(0).toLongLong(), columns.at(1), columns.at(2).toInt()}));
                    found += int(want.size());
                    EXPECT_EQ(rowsOf(lookUp({kinds.at(kind), hash, since, rule})), want);
                }
            }
        }
    }
    // Most look-ups of the stored hashes found a file.
    EXPECT_GE(found, 24);

    // Whether the session plans each look-up afresh or keeps one plan, each
    // kind reads its digests' index, not the whole table.
    const auto flush = [&] {
        // Has to run on this connection, as its backend holds the counters of the look-ups; the
        // second statement lets the flush of the first take place.
        for (const char* sql : {"SELECT pg_stat_force_next_flush()", "SELECT 1"})
            PQclear(PQexec(connection.handle(), sql));
    };
    for (int kind = 0; kind < 3; ++kind) {
        const QString index = QStringLiteral("file_%1_key").arg(kinds.at(kind));
        flush();
        const qint64 before = indexScans(session, index).value_or(-1);
        // Eight runs again, to go past the point where the session may keep one plan.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(rowsOf(lookUp({kinds.at(kind), hashes.first().at(kind), 0, -1})).size(), 1);
        flush();
        // At least one scan of the right index for each of the eight look-ups.
        EXPECT_GE(indexScans(session, index).value_or(0), before + 8) << index.toStdString();
    }
}

// Each setting of a function is set and reset on every call: a start leaves
// the finalization with the one that keeps its plan on the key, whatever an
// earlier database's function carried.
TEST_F(DbpgFinalizeIT, AStartLeavesTheFinalizationWithOnlyTheSettingItsPlanNeeds)
{
    PlainSession session(m_target);
    // proconfig holds the settings that a function applies while it runs; they are joined here
    // into one text.
    const QString settings = QStringLiteral("SELECT array_to_string(proconfig, ',') FROM pg_proc "
                                            "WHERE oid = 'scan.finalize_file'::regproc");
    EXPECT_EQ(session.query(settings), (QList<QStringList>{{QStringLiteral("enable_seqscan=off")}}));
    // Plays the part of an earlier database whose function carries one more setting.
    ASSERT_TRUE(session.exec(QStringLiteral("ALTER FUNCTION scan.finalize_file SET enable_bitmapscan = off")))
        << session.error().toStdString();
    ASSERT_EQ(session.query(settings),
              (QList<QStringList>{{QStringLiteral("enable_seqscan=off,enable_bitmapscan=off")}}));

    const DatabaseInstaller installer(m_target);
    QString error;
    ASSERT_EQ(installer.installAndRegister(QStringLiteral("finalize"), &error), m_instance) << error.toStdString();
    // The extra setting has to be gone and the needed one still there: a start that only added its
    // own would leave both.
    EXPECT_EQ(session.query(settings), (QList<QStringList>{{QStringLiteral("enable_seqscan=off")}}));
    const qint64 requestId = addRequest(session);
    // The function is still usable after its settings were changed.
    EXPECT_EQ(rowsOf(run("scan.finalizeRequest", finished(requestId, 0, 1))), (QVariantList{QVariantList{1}}));
}

// Files stored one after another fill a page. While another session reads
// that page (as concurrent scans of the table do), its dead versions cannot
// be cleared away, yet the finalization of its files writes each new version
// beside the old one, with no index entry: the table keeps room on each page,
// also in an earlier database that kept none once a start gave it the room;
// the rows read as before.
TEST_F(DbpgFinalizeIT, AFinalizationWritesTheFileOnItsOwnPageWhileAnotherSessionReadsIt)
{
    PlainSession session(m_target);
    // Without the option, inserts fill a page completely, as in a database that kept no room.
    ASSERT_TRUE(session.exec(QStringLiteral("ALTER TABLE scan.file RESET (fillfactor)"))) << session.error().toStdString();
    const QString e;
    // Stores a file through the module. Its upload time 90 and the last value 3 equal those that
    // finished() writes again, so the finalization does not change them; a changed value in an
    // indexed column would need a new index entry. Answers -1 if nothing was stored.
    const auto store = [&](const QString& dataId) {
        const QVariantList rows = rowsOf(run("scan.insertRequest",
                                             {m_instance, QStringLiteral("file"), QStringLiteral("agent"), dataId,
                                              90, 255, e, 0, e, 0, QString(32, QLatin1Char('a')), e, e,
                                              QStringLiteral("name"), 1024, QStringLiteral("{}"), e, e, e, 0, 0, 255,
                                              0, 3}));
        return rows.size() == 1 ? rows.first().toList().first().toLongLong() : qint64(-1);
    };
    ASSERT_GT(store(QStringLiteral("before")), 0);
    const QString everyRow = QStringLiteral("SELECT f::text FROM scan.file f ORDER BY request_id");
    const auto before = session.query(everyRow);
    ASSERT_TRUE(before && before->size() == 1) << session.error().toStdString();

    const DatabaseInstaller installer(m_target);
    QString error;
    ASSERT_EQ(installer.installAndRegister(QStringLiteral("finalize"), &error), m_instance) << error.toStdString();
    // 90 means that inserts leave a tenth of each page free for the new versions of its rows.
    EXPECT_EQ(session.query(QStringLiteral("SELECT array_to_string(reloptions, ',') FROM pg_class "
                                           "WHERE oid = 'scan.file'::regclass")),
              (QList<QStringList>{{QStringLiteral("fillfactor=90")}}));
    EXPECT_EQ(session.query(everyRow), before);

    // Stored with the upload and hash times the finalization writes again,
    // until the first page is as full as the table lets inserts make it.
    QList<qint64> firstPage;
    // A row's ctid is the pair of its page and its place on it; read as a point, the first part is
    // the page number.
    const QString pageOf = QStringLiteral("SELECT (ctid::text::point)[0] FROM scan.file WHERE request_id = $1");
    // Stores until a file lands beyond page 0; that file is not kept in the list. The limit of 200
    // only keeps the loop from running on.
    for (int n = 0; n < 200; ++n) {
        const qint64 requestId = store(QStringLiteral("file-%1").arg(n));
        ASSERT_GT(requestId, 0);
        const auto page = session.query(pageOf, {QString::number(requestId)});
        ASSERT_TRUE(page && page->size() == 1) << session.error().toStdString();
        if (page->first().first() != QLatin1String("0"))
            break;
        firstPage.append(requestId);
    }
    // The two files finalized below are the second and third of the list, so three are needed.
    ASSERT_GE(firstPage.size(), 3);
    // A cursor left open after one row keeps its page in use, and PostgreSQL clears dead versions
    // off a page only while nobody else uses it. The cursor lives within a transaction, hence the
    // BEGIN; the COMMIT further down ends both.
    PlainSession reader(m_target);
    ASSERT_TRUE(reader.exec(QStringLiteral("BEGIN"))) << reader.error().toStdString();
    ASSERT_TRUE(reader.exec(QStringLiteral("DECLARE pinned NO SCROLL CURSOR FOR SELECT request_id FROM scan.file")))
        << reader.error().toStdString();
    ASSERT_TRUE(reader.query(QStringLiteral("FETCH 1 FROM pinned"))) << reader.error().toStdString();
    // Two files, not one: the room has to be enough for a second new version while the first one's
    // old version is still in the way.
    for (const qint64 requestId : firstPage.mid(1, 2)) {
        ASSERT_EQ(rowsOf(run("scan.finalizeRequestWithResult",
                             finished(requestId, 0, 5) + engineResult(requestId, QStringLiteral("")))),
                  (QVariantList{QVariantList{1}}));
        // Still page 0, so the new version was written beside the old one.
        EXPECT_EQ(session.query(pageOf, {QString::number(requestId)}), (QList<QStringList>{{QStringLiteral("0")}}))
            << requestId;
    }
    ASSERT_TRUE(reader.exec(QStringLiteral("COMMIT"))) << reader.error().toStdString();
    // Exactly the two finalized files carry these values; the other files are as they were stored.
    EXPECT_EQ(session.query(QStringLiteral("SELECT count(*) FROM scan.file WHERE duration = 5 AND workflow = 'wf'")),
              (QList<QStringList>{{QStringLiteral("2")}}));
}

// Each test starts a pool of its own, with as few connections as it needs to make commands wait.
class DbpgPoolIT : public ServerTest
{
};

// A single normal connection is kept busy for three seconds; a command of low priority has to get
// through meanwhile on the lane of its own.
TEST_F(DbpgPoolIT, TheLowPriorityLaneRunsWhileTheNormalLanesAreBusy)
{
    CommandPool pool;
    QString error;
    ASSERT_TRUE(pool.start(settings(), 1, &error)) << error.toStdString();
    const QString sleepSql = QStringLiteral("SELECT pg_sleep(3)");
    const BoundCommand sleep = bound(rowsCommand(sleepSql));
    const BoundCommand quick = bound(rowsCommand(QStringLiteral("SELECT 1")));

    // run() blocks its caller until the answer is there, so the long command needs a thread of its
    // own; launch::async makes sure that it gets one at once.
    std::future<QVariantMap> busy = std::async(std::launch::async, [&] { return pool.run(sleep, false); });
    // Only when the server is really executing the sleep is the normal lane known to be taken.
    ASSERT_TRUE(waitForActiveQuery(sleepSql));
    QElapsedTimer timer;
    timer.start();
    const QVariantMap low = pool.run(quick, true);
    EXPECT_EQ(rowsOf(low), (QVariantList{QVariantList{1}}));
    // Half of the sleep's three seconds: a command that had waited for it would be well above
    // this.
    EXPECT_LT(timer.elapsed(), 1500);
    // A wait of zero only asks whether the answer is there. It is not, so the two commands did
    // overlap.
    EXPECT_EQ(busy.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The normal lane queues behind the sleep.
    const QVariantMap normal = pool.run(quick, false);
    EXPECT_EQ(codeOf(normal), 0);
    EXPECT_EQ(codeOf(busy.get()), 0);
}

// Nobody may be left waiting by a stop: the command on the server, the one in the queue and one
// that comes afterwards all get the code for a pool that is not running.
TEST_F(DbpgPoolIT, StopAnswersRunningAndQueuedCommands)
{
    CommandPool pool;
    QString error;
    ASSERT_TRUE(pool.start(settings(), 1, &error)) << error.toStdString();
    const QString sleepSql = QStringLiteral("SELECT pg_sleep(60)");
    const BoundCommand sleep = bound(rowsCommand(sleepSql));
    const BoundCommand quick = bound(rowsCommand(QStringLiteral("SELECT 1")));

    std::future<QVariantMap> running = std::async(std::launch::async, [&] { return pool.run(sleep, false); });
    ASSERT_TRUE(waitForActiveQuery(sleepSql));
    std::future<QVariantMap> queued = std::async(std::launch::async, [&] { return pool.run(quick, false); });
    // Gives the second caller time to enter the queue. The expected answer is the same if it comes
    // too late, since a stopped pool refuses it with the same code.
    QThread::msleep(100);

    QElapsedTimer timer;
    timer.start();
    pool.stop();
    // Far below the sleep's 60 seconds, so stop() cannot have waited for the statement to end by
    // itself.
    EXPECT_LT(timer.elapsed(), 5000);
    // Waits with a limit before get(), which would block for good if the answer never came.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(codeOf(running.get()), rc::NotRunning);
    EXPECT_EQ(codeOf(queued.get()), rc::NotRunning);
    EXPECT_EQ(codeOf(pool.run(quick, true)), rc::NotRunning);
}

TEST_F(DbpgPoolIT, ACallerFindingEveryConnectionBusyWaitsAndThenRunsOnOneOfThem)
{
    CommandPool pool;
    QString error;
    ASSERT_TRUE(pool.start(settings(), 2, &error)) << error.toStdString();
    ServerLock lock;
    const BoundCommand blocked = bound(rowsCommand(lock.blockedSql()));
    const BoundCommand pid = bound(rowsCommand(QStringLiteral("SELECT pg_backend_pid()")));

    std::future<QVariantMap> first = std::async(std::launch::async, [&] { return pool.run(blocked, false); });
    std::future<QVariantMap> second = std::async(std::launch::async, [&] { return pool.run(blocked, false); });
    // Both connections are now held on the server by the lock, so the next caller cannot find a
    // free one.
    ASSERT_TRUE(waitUntil([&] { return lock.blockedCount() == 2; }));
    std::future<QVariantMap> waiting = std::async(std::launch::async, [&] { return pool.run(pid, false); });
    // The third caller is known to be waiting in the queue, not merely on its way there.
    ASSERT_TRUE(waitUntil([&] { return CommandPoolTestAccess::queued(pool, false) == 1; }));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    lock.release();
    const QVariantMap answer = waiting.get();
    ASSERT_EQ(codeOf(answer), 0) << errorOf(answer).toStdString();
    // Two different pids show that the two commands ran side by side on separate connections.
    const std::set<int> busyPids{pidOf(first.get()), pidOf(second.get())};
    EXPECT_EQ(busyPids.size(), 2u);
    // The waiting command has to report one of these two: the pool neither opened a third
    // connection for it nor ran it elsewhere.
    EXPECT_EQ(busyPids.count(pidOf(answer)), 1u) << "the waiting command ran outside the pool's connections";
}

// The lost connection costs only the command that was on it. The one behind it in the queue has
// not been sent yet, so it can run on a new session.
TEST_F(DbpgPoolIT, ACommandQueuedBehindALostConnectionRunsOnAFreshOne)
{
    CommandPool pool;
    QString error;
    ASSERT_TRUE(pool.start(settings(), 1, &error)) << error.toStdString();
    ServerLock lock;
    const BoundCommand blocked = bound(rowsCommand(lock.blockedSql()));
    const BoundCommand pid = bound(rowsCommand(QStringLiteral("SELECT pg_backend_pid()")));

    std::future<QVariantMap> cut = std::async(std::launch::async, [&] { return pool.run(blocked, false); });
    ASSERT_TRUE(waitUntil([&] { return lock.blockedCount() == 1; }));
    std::future<QVariantMap> queued = std::async(std::launch::async, [&] { return pool.run(pid, false); });
    ASSERT_TRUE(waitUntil([&] { return CommandPoolTestAccess::queued(pool, false) == 1; }));
    // Finds the blocked backend by its text and ends it. The pid stays in the first column for the
    // comparison below.
    const auto lost = lock.session().query(
        QStringLiteral("SELECT pid, pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = $1"),
        {lock.blockedSql()});
    ASSERT_TRUE(lost && lost->size() == 1) << lock.session().error().toStdString();

    EXPECT_EQ(codeOf(cut.get()), rc::ConnectionFailed);
    const QVariantMap answer = queued.get();
    ASSERT_EQ(codeOf(answer), 0) << errorOf(answer).toStdString();
    // A different pid proves that the queued command ran in a new session.
    EXPECT_NE(pidOf(answer), lost->first().first().toInt());
    // The pool goes on working after that, not just for the one command that was waiting.
    EXPECT_EQ(codeOf(pool.run(pid, false)), 0);
}

TEST_F(DbpgPoolIT, LowPriorityWorkAndOrdinaryLoadNeverHoldEachOtherUp)
{
    CommandPool pool;
    QString error;
    ASSERT_TRUE(pool.start(settings(), 2, &error)) << error.toStdString();
    ServerLock lock;
    const BoundCommand blocked = bound(rowsCommand(lock.blockedSql()));
    const CommandDefinition echo = rowsCommand(QStringLiteral("SELECT $1::int"), {{QStringLiteral("n"), ArgType::Int}});
    // Eight threads send 40 commands each, 320 in all, over two normal connections. Every number
    // is different, such as 3012 for thread 3 in round 12, so an answer that went to the wrong
    // caller is counted. With the flag set, thread 0 uses the low-priority lane.
    const auto ordinaryLoad = [&](bool withLowPriority) {
        // Counted by several threads at once, hence atomic. It is read after all of them have been
        // joined.
        std::atomic<int> wrong{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 8; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    const int n = t * 1000 + i;
                    const bool low = withLowPriority && t == 0;
                    if (rowsOf(pool.run(bound(echo, {n}), low)) != QVariantList{QVariantList{n}})
                        ++wrong;
                }
            });
        }
        for (std::thread& caller : callers)
            caller.join();
        return wrong.load();
    };

    // Holds the low-priority lane on the server for the whole first load.
    std::future<QVariantMap> low = std::async(std::launch::async, [&] { return pool.run(blocked, true); });
    ASSERT_TRUE(waitUntil([&] { return lock.blockedCount() == 1; }));
    EXPECT_EQ(ordinaryLoad(false), 0);
    std::future<QVariantMap> lowQueued =
        std::async(std::launch::async, [&] { return pool.run(bound(echo, {7}), true); });
    // The second command of low priority has to queue behind the first: the lane runs one at a
    // time and does not borrow a normal connection.
    ASSERT_TRUE(waitUntil([&] { return CommandPoolTestAccess::queued(pool, true) == 1; }));
    EXPECT_EQ(low.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    lock.release();
    EXPECT_EQ(codeOf(low.get()), 0);
    EXPECT_EQ(rowsOf(lowQueued.get()), (QVariantList{QVariantList{7}}));
    // Both lanes at work together once the lock is gone, to show that neither was left stuck by
    // the wait.
    EXPECT_EQ(ordinaryLoad(true), 0);
}

TEST_F(DbpgPoolIT, TeardownAnswersEveryWaitingCallerCancelsTheRunningOnesAndClosesItsConnections)
{
    ConnectionSettings named = settings();
    // A name found nowhere else, so the pool's own connections can be picked out among all
    // sessions on the server.
    named.applicationName = TestDatabase::uniqueName(QStringLiteral("pool"));
    CommandPool pool;
    QString error;
    ASSERT_TRUE(pool.start(named, 1, &error)) << error.toStdString();
    ServerLock lock;
    const BoundCommand blocked = bound(rowsCommand(lock.blockedSql()));
    const BoundCommand quick = bound(rowsCommand(QStringLiteral("SELECT 1")));

    std::vector<std::future<QVariantMap>> answers;
    // One blocked command for each lane, so both connections of the pool are busy. The flag is
    // captured by value, since the loop's variable is gone before the thread may read it.
    for (const bool lowPriority : {false, true})
        answers.push_back(std::async(std::launch::async, [&, lowPriority] { return pool.run(blocked, lowPriority); }));
    ASSERT_TRUE(waitUntil([&] { return lock.blockedCount() == 2; }));
    // Three callers for the normal lane and two for the other, the counts waited for next. Both
    // queues are thus filled before the stop.
    for (const bool lowPriority : {false, false, false, true, true})
        answers.push_back(std::async(std::launch::async, [&, lowPriority] { return pool.run(quick, lowPriority); }));
    ASSERT_TRUE(waitUntil([&] {
        return CommandPoolTestAccess::queued(pool, false) == 3 && CommandPoolTestAccess::queued(pool, true) == 2;
    }));

    // The lock is still held at this moment, so the two running commands can only end by being
    // cancelled.
    pool.stop();
    for (std::future<QVariantMap>& answer : answers) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(codeOf(answer.get()), rc::NotRunning);
    }
    EXPECT_EQ(codeOf(pool.run(quick, false)), rc::NotRunning);
    // A backend leaves the view shortly after its client has gone, not at the same instant, hence
    // the polling.
    EXPECT_TRUE(waitUntil([&] {
        const auto rows = lock.session().query(
            QStringLiteral("SELECT 1 FROM pg_stat_activity WHERE application_name = $1"), {named.applicationName});
        return rows && rows->isEmpty();
    })) << "the pool left connections open";
}

class DbpgInstallerIT : public ServerTest
{
};

// Four starts race on a database that does not exist yet. Creating it, installing the schemas and
// handing out the ids all have to bear others doing the same at that moment.
TEST_F(DbpgInstallerIT, CoresStartingAtOnceAgreeOnDatabaseSchemasAndIds)
{
    const ConnectionSettings target = TestDatabase::settings(TestDatabase::freshName(QStringLiteral("qdbpg_race")));
    // Each name comes twice, so the race covers both two different instances and two starts of the
    // same one.
    const QStringList names = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("b")};
    std::vector<std::future<std::pair<int, QString>>> results;
    for (const QString& name : names) {
        // The settings and the name are copied into the thread, as the loop's reference moves on;
        // the installer is made inside, one for each start.
        results.push_back(std::async(std::launch::async, [target, name] {
            const DatabaseInstaller installer(target);
            QString error;
            // -1 stands for a failure, with the text beside it, so the check below can tell why an
            // id is missing.
            if (!installer.ensureDatabase(&error))
                return std::make_pair(-1, error);
            const int id = installer.installAndRegister(name, &error);
            return std::make_pair(id, error);
        }));
    }
    QList<int> ids;
    // Collected in the order of the names, whichever start finished first, so the indexes below
    // match the list.
    for (auto& result : results) {
        const auto [id, error] = result.get();
        EXPECT_GT(id, 0) << error.toStdString();
        ids.append(id);
    }
    // Starts under the same name have to agree on one id, and different names must not share one.
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_EQ(ids[1], ids[3]);
    EXPECT_NE(ids[0], ids[1]);

    PlainSession session(target);
    const auto rows = session.query(QStringLiteral("SELECT instance_name FROM register.instance ORDER BY instance_id"));
    ASSERT_TRUE(rows) << session.error().toStdString();
    // Two names, two rows: a start that lost the race did not leave a second registration behind.
    EXPECT_EQ(rows->size(), 2);
}

} // namespace
