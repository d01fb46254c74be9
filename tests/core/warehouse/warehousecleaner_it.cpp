// The warehouse cleaner over the real retention machinery, the real query
// service and the real statistics-warehouse module.
#include "core/warehouse/warehousecleaner.h"

#include "core/config/coreconfigpaths.h"
#include "core/scandb/coredbprivate.h"
#include "core/warehouse/corewarehouse.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "core/warehouse/warehousemodules.h"
#include "core/warehouse/warehousetestaccess.h"
#include "support/dbprivatetestaccess.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/testeventloopthread.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <limits>

namespace warehousecleaner_it {

using tesk::core::Warehouse;
using tesk::core::WarehouseTestAccess;
using tesk::sql::DbPrivateTestAccess;
using testsupport::LogCapture;

// Runs the warehouse cleaner on its own event-loop thread against a real database and checks which
// aggregate hours survive. The suite starts the modules and the clean-up machinery once; each test
// empties the tables, creates a cleaner with start(), and hands it settings through configure(). A
// setting becomes a range in milliseconds, a change of range or a reminder arms a pass, and the
// pass deletes old hours through the query service. Results are read back from the tables, the
// captured log and the test-access classes. start() must come before configure(), range() and
// armed(), which all dereference the cleaner.
constexpr int OWN = 310;
constexpr qint64 HOUR = 3600000;

class WarehouseCleanerIT : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Must come first: it fills setup, which sql() needs for its connection in all later
        // steps.
        manager = testsupport::startWarehouseModules(QStringLiteral("warehousecleaner_it"),
                                                     QStringLiteral("cleaner-it"), OWN, setup);
        tesk::sql::initCleanup();
    }
    static void TearDownTestSuite()
    {
        // Reverse order of the set-up, so the clean-up machinery ends while the modules are still
        // up.
        tesk::sql::deinitCleanup();
        testsupport::stopWarehouseModules(manager);
    }

    void SetUp() override
    {
        // hoursHeld() reads whole tables without an instance filter, so rows left by an earlier
        // test would break the exact comparisons.
        sql("DELETE FROM scan.file; DELETE FROM warehouse.hourly_file; DELETE FROM warehouse.hourly_verdict; "
            "DELETE FROM warehouse.hourly_class; DELETE FROM warehouse.hourly_engine");
        registry.add(manager);
        service.init(&registry);
        thread.start();
    }
    void TearDown() override
    {
        // The cleaner owns a timer that belongs to this thread, so it has to be destroyed there. A
        // test that never called start() merely resets a null pointer.
        tesk::runOnOwnerThread(&thread, [this] { cleaner.reset(); });
    }

    // Builds and initialises the cleaner on its thread, as the core does.
    Warehouse& start(bool noCleanup = false, int reminderMs = int(HOUR))
    {
        tesk::runOnOwnerThread(&thread, [&] {
            cleaner = std::make_unique<Warehouse>(&registry, &service, noCleanup);
            // Set between construction and init(), before any settings can start the reminder with
            // another interval.
            WarehouseTestAccess::setReminderInterval(*cleaner, reminderMs);
            cleaner->init();
        });
        return *cleaner;
    }

    // Delivers the settings and waits until the queued range is applied.
    void configure(const QVariantMap& settings, qint64 expectedRange)
    {
        cleaner->notify(tesk::core::STAT_SETTING_CONFIG_PATH, settings);
        // If the range already equals expectedRange, the wait ends at once and shows nothing about
        // this notification, so callers should move to a new value. A timeout ends this helper but
        // not the calling test, because a fatal assertion returns from its own function.
        ASSERT_TRUE(testsupport::spinUntil([&] { return range() == expectedRange; }, 15000)) << range();
    }

    qint64 range() const { return DbPrivateTestAccess::cleanupRange(*cleaner); }
    bool armed() const { return DbPrivateTestAccess::cleanupArmed(*cleaner); }
    bool reminding()
    {
        bool active = false;
        // The timer is asked on its own thread; the call blocks until the lambda has run, so the
        // captured local is set before it is returned.
        tesk::runOnOwnerThread(&thread, [&] { active = WarehouseTestAccess::reminding(*cleaner); });
        return active;
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }
    static QString sql(const char* statement) { return sql(QString::fromUtf8(statement)); }

    // Whole hours since the epoch, by integer division: 7,500,000 ms gives hour 2. This is the
    // unit of the hour columns.
    static qint64 currentHour() { return QDateTime::currentMSecsSinceEpoch() / HOUR; }

    // Aggregates of each hour given in every table of the warehouse.
    static void aggregates(const QList<qint64>& hours)
    {
        // One row per table and hour, all for instance OWN with an empty rule name. The first
        // arg() replaces each %1 and the second each %2, so the four statements share both values.
        for (const qint64 hour : hours)
            sql(QStringLiteral("INSERT INTO warehouse.hourly_file (instance_id, hour, rule_name, files) "
                               "VALUES (%1, %2, '', 1); "
                               "INSERT INTO warehouse.hourly_verdict (instance_id, hour, rule_name, verdict, blocked, "
                               "files) VALUES (%1, %2, '', 0, false, 1); "
                               "INSERT INTO warehouse.hourly_class (instance_id, hour, rule_name, kind, name, files) "
                               "VALUES (%1, %2, '', 1, '1', 1); "
                               "INSERT INTO warehouse.hourly_engine (instance_id, hour, rule_name, engine_name, "
                               "results) VALUES (%1, %2, '', 'e', 1)")
                    .arg(OWN)
                    .arg(hour));
    }
    // The hours each table holds, every table's list apart by " | ".
    static QString hoursHeld()
    {
        QStringList lists;
        // The order of the names fixes the order of the lists. string_agg gives NULL for an empty
        // table, which COALESCE turns into an empty list so that its place between the separators
        // remains.
        for (const char* table : {"hourly_file", "hourly_verdict", "hourly_class", "hourly_engine"})
            lists.append(sql(QStringLiteral("SELECT COALESCE(string_agg(hour::text, ',' ORDER BY hour), '') "
                                            "FROM warehouse.%1")
                                 .arg(QLatin1String(table))));
        return lists.join(QStringLiteral(" | "));
    }
    // The 4 has to match the number of tables in hoursHeld(). For "5,7" the result is "5,7 | 5,7 |
    // 5,7 | 5,7".
    static QString everyTable(const QString& hours) { return QStringList(4, hours).join(QStringLiteral(" | ")); }
    // Both ends are included: 8 and 10 give "8,9,10". A first hour after the last gives an empty
    // string.
    static QString hourList(qint64 first, qint64 last)
    {
        QStringList hours;
        for (qint64 hour = first; hour <= last; ++hour)
            hours.append(QString::number(hour));
        return hours.join(QLatin1Char(','));
    }

    // The cut-off points of the lines logged with DEBUG 4839.
    static QList<qint64> startPoints(LogCapture& log)
    {
        QList<qint64> points;
        static const QRegularExpression point(QStringLiteral("in_start_point\\W+(-?\\d+)"));
        // A line without a readable number still adds an entry, with the value 0, so the size of
        // the list is the number of logged lines.
        for (const QString& line : log.linesWithId(4839))
            points.append(point.match(line).captured(1).toLongLong());
        return points;
    }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;

    tesk::ServiceRegistry registry;
    tesk::core::CoreWareHouse service;
    testsupport::TestEventLoopThread thread;
    // Declared last and so destroyed first, before the registry and service whose addresses it was
    // given.
    std::unique_ptr<Warehouse> cleaner;
};

TEST_F(WarehouseCleanerIT, TheSettingGivesTheRangeInWholeHoursAndAnHourlyReminderOrSwitchesRetentionOff)
{
    Warehouse& w = start();
    EXPECT_TRUE(DbPrivateTestAccess::cleanupRegistered(w));
    EXPECT_EQ(DbPrivateTestAccess::cleanupInterval(w), 500);
    EXPECT_EQ(w.registerFor(), QList<QString>{QStringLiteral("/admin/config/statsetting")});
    // Expected ranges are in milliseconds, with -1 for retention switched off. A fraction is cut,
    // not rounded: 2.75 hours gives 7,200,000 ms. 4380 hours is 15,768,000,000 ms, beyond 32 bits,
    // which is why HOUR is a qint64. The huge value must end at the conversion of the largest hour
    // count instead of wrapping.
    const struct
    {
        const char* name;
        QVariantMap settings;
        qint64 range;
    } cases[] = {
        {"default", {{"cleanuprange", 4380}}, 4380 * HOUR},
        {"zero", {{"cleanuprange", 0}}, -1},
        {"fraction", {{"cleanuprange", 2.75}}, 2 * HOUR},
        {"missing", {{"other", 5}}, -1},
        {"text", {{"cleanuprange", "many"}}, -1},
        {"huge", {{"cleanuprange", 1e30}}, tesk::core::hoursToMs(std::numeric_limits<qint64>::max())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // From a different range, so that each case is seen to apply.
        configure({{"cleanuprange", 7}}, 7 * HOUR);
        configure(c.settings, c.range);
        // The reminder follows the range in both directions: the 7 hours before each case start
        // it, and a case of -1 must stop it again.
        EXPECT_EQ(reminding(), c.range >= 0);
        if (c.range >= 0) {
            EXPECT_EQ(WarehouseTestAccess::reminderInterval(w), int(HOUR));
        }
    }
}

TEST_F(WarehouseCleanerIT, ANotificationOfAnotherPathChangesNothing)
{
    Warehouse& w = start();
    configure({{"cleanuprange", 5}}, 5 * HOUR);
    w.notify(QStringLiteral("/admin/config/quarantine"), {{"cleanuprange", 0}});
    // A range queued behind the ignored one shows that nothing came of it.
    configure({{"cleanuprange", 6}}, 6 * HOUR);
    w.notify(QStringLiteral("/admin/config/quarantine"), {{"cleanuprange", 0}});
    // An empty call serves as a barrier: work the notification might have queued on the thread has
    // run by the time it returns. Had the zero been heeded, the range would be -1 and the reminder
    // stopped.
    tesk::runOnOwnerThread(&thread, [] {});
    EXPECT_EQ(range(), 6 * HOUR);
    EXPECT_TRUE(reminding());
}

TEST_F(WarehouseCleanerIT, APassDeletesTheOldest24HoursBeforeTheCutOffInOneCallAndTheReminderArmsTheNext)
{
    const qint64 now = currentHour();
    // 30 hours older than the range of 3 hours, and the range's own hours.
    aggregates({now - 40});
    // These are 29 hours, 30 with now - 40. A pass takes 24, leaving the six from now - 11 to now
    // - 6. No rows lie between now - 5 and now - 3, so the hour in which the cut-off falls does
    // not affect the result.
    QList<qint64> hours;
    for (qint64 hour = now - 34; hour <= now - 6; ++hour)
        hours.append(hour);
    aggregates(hours + QList<qint64>{now - 2, now});
    LogCapture log;
    // With an hour between reminders, the first pass can come only from the new range, not from
    // the timer.
    Warehouse& w = start(false, int(HOUR));
    // The times before and after bracket the moment of the pass, whose exact cut-off cannot be
    // known here.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    configure({{"cleanuprange", 3}}, 3 * HOUR);
    ASSERT_TRUE(testsupport::spinUntil([&] { return !armed(); }, 15000));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // The 24 oldest: now − 40 and now − 34 … now − 12.
    EXPECT_EQ(hoursHeld(), everyTable(hourList(now - 11, now - 6) + QStringLiteral(",%1,%2").arg(now - 2).arg(now)));
    const QList<qint64> points = startPoints(log);
    ASSERT_EQ(points.size(), 1);
    EXPECT_GE(points[0], before - 3 * HOUR);
    EXPECT_LE(points[0], after - 3 * HOUR);
    EXPECT_EQ(log.countId(4840), 0);

    // The next reminder takes the rest of the backlog; the range's hours stay.
    tesk::runOnOwnerThread(&thread, [&] { WarehouseTestAccess::restartReminder(w, 50); });
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return hoursHeld() == everyTable(QStringLiteral("%1,%2").arg(now - 2).arg(now)); }, 15000))
        << hoursHeld().toStdString();
    // Not exactly two, since the 50 ms reminder may have fired again before the log is read.
    EXPECT_GE(startPoints(log).size(), 2);
}

TEST_F(WarehouseCleanerIT, AFailingWarehouseIsCalledAgainOnEveryTickUntilItAnswers)
{
    const qint64 now = currentHour();
    aggregates({now - 10, now});
    LogCapture log;
    start();
    {
        // Renaming one of the four tables makes the clean-up fail; the end of the block restores
        // the name, even when an assertion leaves early.
        const testsupport::ScopedSql broken(
            setup, QStringLiteral("ALTER TABLE warehouse.hourly_class RENAME TO hourly_class_away"),
            QStringLiteral("ALTER TABLE warehouse.hourly_class_away RENAME TO hourly_class"));
        configure({{"cleanuprange", 2}}, 2 * HOUR);
        // The reminder interval is an hour, so three failures within the wait show that the ticks
        // themselves repeat the call.
        ASSERT_TRUE(testsupport::spinUntil([&] { return log.countId(4840) >= 3; }, 30000));
        EXPECT_TRUE(armed());
        const QList<QString> warnings = log.linesWithId(4840);
        const QList<QString> serviceWarnings = log.linesWithId(4832);
        EXPECT_GE(serviceWarnings.size(), 3);
        for (const QString& line : warnings) {
            EXPECT_TRUE(line.contains(QLatin1String("Could not clean up warehouse database"))) << line.toStdString();
            EXPECT_TRUE(line.contains(QLatin1String("hourly_class"))) << line.toStdString();
        }
        // The failed statement deleted nothing anywhere.
        EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM warehouse.hourly_file WHERE hour = %1").arg(now - 10)),
                  QStringLiteral("1"));
    }
    // No new setting or reminder is given: the pass that stayed armed succeeds on a later tick and
    // then disarms. The tables are compared outside the block because hoursHeld() needs all four
    // names.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !armed(); }, 15000));
    EXPECT_EQ(hoursHeld(), everyTable(QString::number(now)));
}

TEST_F(WarehouseCleanerIT, RetentionSwitchedOffMakesNoCall)
{
    const qint64 now = currentHour();
    aggregates({now - 10});
    LogCapture log;
    // A reminder left running would fire within 50 ms.
    Warehouse& w = start(false, 50);
    configure({{"cleanuprange", 0}}, -1);
    EXPECT_FALSE(reminding());
    // A reminder from the machinery itself finds retention off.
    w.remindCleanup();
    EXPECT_FALSE(armed());
    EXPECT_EQ(log.countId(4839), 0);
    EXPECT_EQ(hoursHeld(), everyTable(QString::number(now - 10)));
}

TEST_F(WarehouseCleanerIT, BuiltWithoutCleanUpItRegistersNothingAndNeverCalls)
{
    const qint64 now = currentHour();
    aggregates({now - 10});
    LogCapture log;
    Warehouse& w = start(true, 50);
    EXPECT_FALSE(DbPrivateTestAccess::cleanupRegistered(w));
    // The range is stored and the reminder runs even without clean-up; what is missing is the
    // registration with the machinery.
    configure({{"cleanuprange", 1}}, HOUR);
    EXPECT_TRUE(reminding());
    // Setting the range reminded the machinery, but no tick can reach it.
    w.remindCleanup();
    tesk::runOnOwnerThread(&thread, [] {});
    EXPECT_FALSE(DbPrivateTestAccess::cleanupRegistered(w));
    EXPECT_EQ(log.countId(4839), 0);
    EXPECT_EQ(hoursHeld(), everyTable(QString::number(now - 10)));
}

} // namespace warehousecleaner_it
