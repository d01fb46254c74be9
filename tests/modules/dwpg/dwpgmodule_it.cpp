/*
 * Tests the dwpg module against a live PostgreSQL cluster: its set-up, the refresh that turns rows
 * of scan.file into hourly aggregates, the cleaning up of old hours, refused calls and teardown.
 * Tests write their source rows or aggregates by direct SQL, call the module through invoke() with
 * a map of mid and input, and compare rc, output and error of the answer with what SQL then finds
 * in the warehouse tables. SetUp empties those tables but keeps the registered instance and the
 * schema version, so tests look the instance id up through ownId().
 */
#include "modules/dwpg/dwpgmodule.h"

#include "common/extension/dwpgwire.h"

#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"

#include <QtCore/QDateTime>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tesk::dwpg {

// Gives the tests the create() call that takes a refresh interval, so that one of them can make
// the timed refresh run every few milliseconds.
class DwpgModuleTestAccess
{
public:
    static std::shared_ptr<DwpgModule> create(const QVariantMap& setup, QVariantMap* answer,
                                              std::chrono::milliseconds interval)
    {
        return DwpgModule::create(setup, answer, interval);
    }
};

} // namespace tesk::dwpg

namespace dwpgmodule_it {

using tesk::dwpg::DwpgModule;
using tesk::dwpg::DwpgModuleTestAccess;

// The suite passes itself to its base as a template argument and keeps its constants public, where
// code outside the class can read them. The setup map used throughout is inherited.
class DwpgModuleIT : public testsupport::DbpgSuite<DwpgModuleIT>
{
public:
    static constexpr const char* database = "dwpgmodule_it";
    static constexpr const char* instance = "dwpgmodule-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // control_refresh has to be emptied together with the files: tests number their files from
        // 1 again, and a last_request_id left by an earlier test would already lie beyond them.
        sql("DELETE FROM scan.file; DELETE FROM scan.result; DELETE FROM warehouse.hourly_file; "
            "DELETE FROM warehouse.hourly_verdict; DELETE FROM warehouse.hourly_class; "
            "DELETE FROM warehouse.hourly_engine; DELETE FROM warehouse.hourly_filetype; DELETE FROM warehouse.hourly_vendor; "
            "DELETE FROM warehouse.control_refresh");
    }

    static QString sql(const char* statement) { return testsupport::runSql(setup, QString::fromUtf8(statement)); }
    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // Gives 0 when the instance is not registered, since the query then has no number to convert.
    static int ownId()
    {
        return sql(QStringLiteral("SELECT instance_id FROM register.instance WHERE instance_name = '%1'")
                       .arg(QLatin1String(instance)))
            .toInt();
    }

    // Finished files with the ids given, of the current hour.
    static void files(qint64 first, qint64 last, const char* duration = "5")
    {
        // One timestamp serves the whole batch, as both the start time and the time of receipt.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // A single INSERT over generate_series makes the whole batch visible at once. The duration
        // is pasted in as SQL, so "NULL" creates an unfinished file, which has no duration yet.
        sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, start_time, "
                           "receive_data_timestamp, duration, verdict, blocked, rule, size) "
                           "SELECT %1, i, 'd' || i, %2, %2, %3, 0, false, 'r', 1 FROM generate_series(%4, %5) i")
                .arg(ownId())
                .arg(now)
                .arg(QLatin1String(duration))
                .arg(first)
                .arg(last));
    }

    // Tests call this right after writing files and expect them in the count, so the call itself
    // has to bring the aggregates up to date first.
    static QVariantMap scanned(DwpgModule& module)
    {
        return module.invoke({{"mid", 5005}, {"input", QVariantMap{{"from", 0}, {"view", "own"}}}});
    }
    // Reads the first cell of the first row. An answer without rows counts as 0, so tests that
    // care about failures check rc as well.
    static qulonglong counted(const QVariantMap& answer)
    {
        return answer.value("output").toList().value(0).toList().value(0).toULongLong();
    }

    // Everything the warehouse schema holds that a set-up could change.
    static QString schemaState()
    {
        // Object ids are part of the text because a dropped and recreated table or function gets a
        // new id even if its definition is the same. The md5 shows a changed function body, and
        // the ordering makes two states comparable as strings. Instance 1 at version 3 appears as
        // v1:3.
        return sql("SELECT string_agg(x, ' | ' ORDER BY x) FROM ("
                   "SELECT c.oid::text || c.relname AS x FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                   "WHERE n.nspname = 'warehouse' UNION ALL "
                   "SELECT p.oid::text || p.proname || md5(p.prosrc) FROM pg_proc p "
                   "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'warehouse' UNION ALL "
                   "SELECT 'v' || instance_id || ':' || version FROM warehouse.control_schema_version UNION ALL "
                   "SELECT 'r' || instance_id || ':' || last_request_id FROM warehouse.control_refresh) s");
    }
};

TEST_F(DwpgModuleIT, ASecondSetUpOnOneDatabaseChangesNothing)
{
    QVariantMap answer;
    std::shared_ptr<DwpgModule> first = DwpgModule::create(setup, &answer);
    ASSERT_TRUE(first) << answer.value("error").toString().toStdString();
    EXPECT_EQ(answer.value("rc").toInt(), 0);
    EXPECT_EQ(answer.value("instance_id").toInt(), ownId());
    const QString before = schemaState();
    EXPECT_TRUE(before.contains(QStringLiteral("v%1:3").arg(ownId()))) << before.toStdString();

    // The first module is still alive here, so the second set-up meets a database that is in use
    // and already at its version.
    std::shared_ptr<DwpgModule> second = DwpgModule::create(setup, &answer);
    ASSERT_TRUE(second) << answer.value("error").toString().toStdString();
    EXPECT_EQ(schemaState(), before);
}

TEST_F(DwpgModuleIT, SetUpRefusesAnUnregisteredInstanceAndBadSettings)
{
    // Each case spoils one key of a good setup map. The last field is the text the error must
    // contain: the unknown instance's name in the first case, the name of the bad key in the
    // others.
    const struct
    {
        const char* name;
        const char* key;
        QVariant value;
        const char* named;
    } cases[] = {
        {"unregistered", "instance_name", "nobody-here", "nobody-here"},
        {"no instance", "instance_name", "", "instance_name"},
        {"port text", "port", "none", "port"},
        {"no database", "dbname", "", "dbname"},
    };
    for (const auto& c : cases) {
        // Working on a copy keeps one case's bad value out of the next.
        QVariantMap changed = setup;
        changed.insert(QLatin1String(c.key), c.value);
        QVariantMap answer;
        EXPECT_FALSE(DwpgModule::create(changed, &answer)) << c.name;
        EXPECT_EQ(answer.value("rc").toInt(), tesk::dwpg::rc::BadSetup) << c.name;
        EXPECT_TRUE(answer.value("error").toString().contains(QLatin1String(c.named)))
            << answer.value("error").toString().toStdString();
    }
}

TEST_F(DwpgModuleIT, CallsBesideTheTimedRefreshCountEveryRowOnce)
{
    QVariantMap answer;
    // With 5 ms between timed refreshes, they overlap with the calls of the two threads below, and
    // rows counted twice or skipped would show in the totals.
    std::shared_ptr<DwpgModule> module =
        DwpgModuleTestAccess::create(setup, &answer, std::chrono::milliseconds(5));
    ASSERT_TRUE(module) << answer.value("error").toString().toStdString();
    // The threads just note a failure here, and the test checks it after both have been joined.
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    const auto caller = [&] {
        while (!done) {
            if (scanned(*module).value("rc").toInt() != 0)
                failed = true;
        }
    };
    std::thread one(caller);
    std::thread two(caller);
    // Batch 0 writes ids 1 to 50 and batch 19 writes 951 to 1000, which makes 1000 files in
    // ascending order while refreshes go on.
    for (int batch = 0; batch < 20; ++batch)
        files(batch * 50 + 1, batch * 50 + 50);
    done = true;
    one.join();
    two.join();
    EXPECT_FALSE(failed);
    // This call comes after the last batch and after both threads have ended, so it picks up
    // whatever they left and the total does not depend on timing. The table's sum and the last
    // request id are then checked apart from the module's answer.
    EXPECT_EQ(counted(scanned(*module)), 1000u);
    EXPECT_EQ(sql("SELECT sum(files) FROM warehouse.hourly_file"), QStringLiteral("1000"));
    EXPECT_EQ(sql(QStringLiteral("SELECT last_request_id FROM warehouse.control_refresh WHERE instance_id = %1")
                      .arg(ownId())),
              QStringLiteral("1000"));
}

TEST_F(DwpgModuleIT, AnUnfinishedFileHoldsTheRefreshUntilItIsFinished)
{
    QVariantMap answer;
    std::shared_ptr<DwpgModule> module = DwpgModule::create(setup, &answer);
    ASSERT_TRUE(module);
    files(1, 2);
    files(3, 3, "NULL");
    files(4, 5);
    // Files 4 and 5 are finished but come after the unfinished file 3, so the refresh stops before
    // it and counts 1 and 2.
    EXPECT_EQ(counted(scanned(*module)), 2u);
    // Finishing file 3 frees the ones behind it, and the count goes from 2 to 5. It also gets
    // verdict 1 while the others have 0, so the filtered call below finds one file.
    sql("UPDATE scan.file SET duration = 7, verdict = 1 WHERE request_id = 3");
    EXPECT_EQ(counted(scanned(*module)), 5u);
    const QVariantMap infected =
        module->invoke({{"mid", 5005}, {"input", QVariantMap{{"from", 0}, {"view", "own"}, {"verdict", 1}}}});
    EXPECT_EQ(counted(infected), 1u);
}

TEST_F(DwpgModuleIT, AfterTeardownCallsAnswerAFailure)
{
    QVariantMap answer;
    std::shared_ptr<DwpgModule> module = DwpgModule::create(setup, &answer);
    ASSERT_TRUE(module);
    // The object itself stays alive through the shared pointer, so a late call is still valid and
    // has to answer with an error.
    module->shutdown();
    const QVariantMap late = scanned(*module);
    EXPECT_EQ(late.value("rc").toInt(), tesk::dwpg::rc::NotRunning);
    EXPECT_TRUE(late.value("output").toList().isEmpty());
    EXPECT_FALSE(late.value("error").toString().isEmpty());
}

TEST_F(DwpgModuleIT, ACallInFlightDuringTeardownAnswersAFailure)
{
    QVariantMap answer;
    std::shared_ptr<DwpgModule> module = DwpgModule::create(setup, &answer);
    ASSERT_TRUE(module);
    files(1, 3);
    // Written by the calling thread and read only after join(), so it needs no lock.
    QVariantMap late;
    {
        // Another session holds the aggregates, so the call waits inside the refresh.
        QSqlDatabase holder = testsupport::openSqlConnection(setup, QStringLiteral("dwpg-lock-holder"));
        QSqlQuery lock(holder);
        // A table lock lasts until its transaction ends, so without BEGIN it would be gone before
        // the call starts.
        ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN")));
        ASSERT_TRUE(lock.exec(QStringLiteral("LOCK TABLE warehouse.hourly_file IN ACCESS EXCLUSIVE MODE")));
        std::thread call([&] { late = scanned(*module); });
        // Waits until the server reports one module session blocked on a lock. Shutting down
        // earlier could hit the call before it reached the refresh. The result is kept and checked
        // after the join, because an ASSERT leaving the test here would destroy a running thread
        // and terminate the process.
        const bool waiting = testsupport::spinUntil(
            [] {
                return sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quillon-dwpg' "
                           "AND wait_event_type = 'Lock'")
                    == QStringLiteral("1");
            },
            30000);
        // The lock is still held during both shutdown and join, so the call has to end because of
        // the shutdown and not because the table became free.
        module->shutdown();
        call.join();
        EXPECT_TRUE(waiting);
        lock.exec(QStringLiteral("ROLLBACK"));
        holder.close();
    }
    // The block above has closed the connection and destroyed its query and database objects. Qt
    // expects that before a connection is removed.
    QSqlDatabase::removeDatabase(QStringLiteral("dwpg-lock-holder"));
    EXPECT_EQ(late.value("rc").toInt(), tesk::dwpg::rc::NotRunning);
    EXPECT_TRUE(late.value("output").toList().isEmpty());
    // The interrupted refresh must leave no rows behind.
    EXPECT_EQ(sql("SELECT count(*) FROM warehouse.hourly_file"), QStringLiteral("0"));
}

TEST_F(DwpgModuleIT, UnknownMethodsAndMessagesAnswerAFailure)
{
    QVariantMap answer;
    std::shared_ptr<DwpgModule> module = DwpgModule::create(setup, &answer);
    ASSERT_TRUE(module);
    // The cases cover an unknown mid, a clean-up without its limit, a mid given as text, and lists
    // where a map might be expected. The codes may differ, so the test asks for a negative rc, an
    // output key and an error text.
    for (const QVariantMap& message : {QVariantMap{{"mid", 0}, {"input", QVariantMap{{"from", 0}}}},
                                       QVariantMap{{"mid", 20001}, {"input", QVariantMap{{"start_msec", 0}}}},
                                       QVariantMap{{"mid", "5005"}, {"input", QVariantMap{{"from", 0}}}},
                                       QVariantMap{{"mid", 101}, {"input", QVariantList{"rule_name", "x"}}},
                                       QVariantMap{{"mid", 5005}, {"input", QVariantList{}}}}) {
        const QVariantMap refused = module->invoke(message);
        EXPECT_LT(refused.value("rc").toInt(), 0) << message.value("mid").toString().toStdString();
        EXPECT_TRUE(refused.contains("output"));
        EXPECT_FALSE(refused.value("error").toString().isEmpty());
    }
}

namespace {

// Aggregates of each hour in every table of the warehouse.
QString aggregatesOf(int instance, const QList<qint64>& hours)
{
    // Each hour gets one row in each of the six tables. Hours -3 and 5, for example, give twelve
    // INSERT statements joined into one string.
    QStringList statements;
    for (const qint64 hour : hours)
        statements.append(
            QStringLiteral("INSERT INTO warehouse.hourly_file (instance_id, hour, rule_name, files) VALUES (%1, %2, '', 1); "
                           "INSERT INTO warehouse.hourly_verdict (instance_id, hour, rule_name, verdict, blocked, files) "
                           "VALUES (%1, %2, '', 0, false, 1); "
                           "INSERT INTO warehouse.hourly_class (instance_id, hour, rule_name, kind, name, files) "
                           "VALUES (%1, %2, '', 2, '0', 1); "
                           "INSERT INTO warehouse.hourly_engine (instance_id, hour, rule_name, engine_name, results) "
                           "VALUES (%1, %2, '', 'e', 1); "
                           "INSERT INTO warehouse.hourly_filetype (instance_id, hour, rule_name, description, verdict, "
                           "blocked, files) VALUES (%1, %2, '', 'PDF', 0, false, 1); "
                           "INSERT INTO warehouse.hourly_vendor (instance_id, hour, rule_name, vendor_name, files) "
                           "VALUES (%1, %2, '', 'Acme', 1)")
                .arg(instance)
                .arg(hour));
    return statements.join(QStringLiteral("; "));
}

} // namespace

TEST_F(DwpgModuleIT, CleaningUpDeletesTheOldestHoursBeforeTheHourOfTheStartUpToTheLimit)
{
    QVariantMap answer;
    std::shared_ptr<DwpgModule> module = DwpgModule::create(setup, &answer);
    ASSERT_TRUE(module);
    sql(aggregatesOf(ownId(), {-3, 5, 7, 9, 10}));
    // An hour only one table holds counts as well.
    sql("INSERT INTO warehouse.hourly_engine (instance_id, hour, rule_name, engine_name, results) "
        "VALUES (1, 6, '', 'e', 1)");
    // Lists the hours left in each table, tables in the order of the array. COALESCE turns an
    // empty table into an empty text, so its place between the bars is kept.
    const auto held = [] {
        QStringList lists;
        for (const char* table :
             {"hourly_file", "hourly_verdict", "hourly_class", "hourly_engine", "hourly_filetype", "hourly_vendor"})
            lists.append(sql(QStringLiteral("SELECT COALESCE(string_agg(hour::text, ',' ORDER BY hour), '') "
                                            "FROM warehouse.%1")
                                 .arg(QLatin1String(table))));
        return lists.join(QStringLiteral(" | ")).toStdString();
    };
    const auto cleanup = [&](const QVariant& start, const QVariant& limit) {
        return module->invoke({{"mid", 20001}, {"input", QVariantMap{{"start_msec", start}, {"limit", limit}}}});
    };
    // Within hour 10: everything before hour 10 goes, two hours per call, oldest first.
    const qint64 inTen = 10 * 3600000 + 1234;
    // The hours before 10 across the tables are -3, 5, 6, 7 and 9. A limit of 2 takes -3 and 5.
    QVariantMap done = cleanup(inTen, 2);
    EXPECT_EQ(done.value("rc").toInt(), 0) << done.value("error").toString().toStdString();
    EXPECT_EQ(held(), "7,9,10 | 7,9,10 | 7,9,10 | 6,7,9,10 | 7,9,10 | 7,9,10");
    // Hour 6 stands in hourly_engine alone but uses up one of the two places. This call therefore
    // removes 6 and 7, and 9 stays in each table.
    done = cleanup(inTen, 2);
    EXPECT_EQ(done.value("rc").toInt(), 0);
    EXPECT_EQ(held(), "9,10 | 9,10 | 9,10 | 9,10 | 9,10 | 9,10");
    // The limit now exceeds what is left. Hour 9 goes, and hour 10 stays because the start lies
    // within it.
    done = cleanup(inTen, 24);
    EXPECT_EQ(held(), "10 | 10 | 10 | 10 | 10 | 10");
    // Nothing left to delete is no failure.
    done = cleanup(inTen, 24);
    EXPECT_EQ(done.value("rc").toInt(), 0);
    EXPECT_TRUE(done.value("output").toList().isEmpty());
    // Before the epoch, the hour of -1 ms is hour -1.
    sql(aggregatesOf(ownId(), {-2, -1}));
    // The start has to be rounded down, not toward zero: -1 ms belongs to hour -1, so -2 is
    // deleted and -1 kept. Rounding toward zero would give hour 0 and delete -1 as well.
    EXPECT_EQ(cleanup(qint64(-1), 24).value("rc").toInt(), 0);
    EXPECT_EQ(held(), "-1,10 | -1,10 | -1,10 | -1,10 | -1,10 | -1,10");
}

TEST_F(DwpgModuleIT, CleaningUpRefusesAStartOrLimitOfTheWrongType)
{
    QVariantMap answer;
    std::shared_ptr<DwpgModule> module = DwpgModule::create(setup, &answer);
    ASSERT_TRUE(module);
    sql(aggregatesOf(ownId(), {1}));
    // Each input has one thing wrong, and the error must name it. In the first case the start of 1
    // << 40 ms lies in hour 305419, far after the stored hour 1, so only the refusal for the
    // missing limit keeps that row.
    const struct
    {
        const char* name;
        QVariant input;
        const char* named;
    } cases[] = {
        {"no limit", QVariantMap{{"start_msec", qint64(1) << 40}}, "limit"},
        {"limit zero", QVariantMap{{"start_msec", 0}, {"limit", 0}}, "limit"},
        {"limit text", QVariantMap{{"start_msec", 0}, {"limit", "24"}}, "limit"},
        {"limit too big", QVariantMap{{"start_msec", 0}, {"limit", qint64(1) << 40}}, "limit"},
        {"start text", QVariantMap{{"start_msec", "now"}, {"limit", 24}}, "start_msec"},
        {"start missing", QVariantMap{{"limit", 24}}, "start_msec"},
        {"no map", QVariantList{}, "input"},
    };
    for (const auto& c : cases) {
        const QVariantMap refused = module->invoke({{"mid", 20001}, {"input", c.input}});
        EXPECT_EQ(refused.value("rc").toInt(), tesk::dwpg::rc::BadInput) << c.name;
        EXPECT_TRUE(refused.value("error").toString().contains(QLatin1String(c.named)))
            << c.name << ": " << refused.value("error").toString().toStdString();
    }
    // The row of hour 1 has to survive the refused calls.
    EXPECT_EQ(sql("SELECT count(*) FROM warehouse.hourly_file"), QStringLiteral("1"));
}

} // namespace dwpgmodule_it
