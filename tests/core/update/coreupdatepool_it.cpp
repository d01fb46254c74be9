// The core update pool's frame: the engine kernel's event bookings and
// events, start-up and shutdown, the settings it follows and the daily
// statistics report.

#include "coreupdatepoolfixture.h"

#include "common/foundation/teskevent.h"
#include "core/config/coreconfigpaths.h"
#include "core/coreconstants.h"
#include "core/eventhandler/internaleventhandler.h"
#include "support/eventloopwait.h"
#include "support/eventreceiver.h"
#include "support/qtprinters.h"
#include "workflow/exchangetestsupport.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowfactory.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QDateTime>

#include <thread>

namespace coreupdatepool_it {

using coreupdatetest::CoreUpdatePoolIT;
using tesk::core::CoreUpdatePoolTestAccess;
using Timer = CoreUpdatePoolTestAccess::Timer;
using tesk::update::PackageState;
using updatetest::Row;

// The status events and the production row of the crash test carry this same id, so the counted
// crashes can be looked up for it.
const QString STATUS_ENGINE = QStringLiteral("e_1_linux");

// The events of the engine kernel's bookings the module received, in order.
QList<int> engineEventBookings(const ekmtest::ScriptedEkm& scripted)
{
    // Everything but the two engine events is dropped, so the other traffic between pool and
    // module does not disturb the comparison. A message without an event number reads as 0. The
    // order of arrival is kept because the tests compare the order of the bookings too.
    QList<int> events;
    for (const QVariant& message : scripted.messages()) {
        const int event = message.toMap().value(QStringLiteral("event")).toInt();
        if (event == tesk::ekm::event::EngineStatusChanged || event == tesk::ekm::event::EngineRestartFailed)
            events.append(event);
    }
    return events;
}

// An engine status change as the module reports it.
QVariantMap statusChange(const QString& engineId, const QString& processStatus = QStringLiteral("Running"))
{
    // The engine id appears twice in the payload: as the value of "engine_id" and as the key under
    // which the status map itself sits.
    return {{QStringLiteral("event"), int(tesk::ekm::event::EngineStatusChanged)},
            {QStringLiteral("payload"),
             QVariantMap{{QStringLiteral("operation"), QStringLiteral("update")},
                         {QStringLiteral("engine_id"), engineId},
                         {QStringLiteral("process_status"), processStatus},
                         {engineId, ekmtest::ScriptedEkm::engineStatus(1, QStringLiteral("E"))}}}};
}

// Only the out-parameter counts, the returned status is thrown away. It starts as false, so an
// engine is known only when the manager says so.
bool knows(const tesk::core::CoreStatusManager& statusManager, const QString& engineId)
{
    bool found = false;
    statusManager.getEngineStatus(engineId, &found);
    return found;
}

// The local time of day on a fixed date, in milliseconds since the epoch.
qint64 localAt(int hour, int minute)
{
    // A QDateTime built without a zone takes the local one, so 9:30 stays 9:30 in whatever zone
    // the test runs. The expected intervals are distances between two local times.
    return QDateTime(QDate(2026, 6, 15), QTime(hour, minute)).toMSecsSinceEpoch();
}

TEST_F(CoreUpdatePoolIT, BooksRestartFailedThenStatusChangedAndStartsItsBroadcastTimer)
{
    startPool();
    // The order is part of the check: the restart failure is booked first, and a refusal of it
    // keeps the status booking from being made, as the next test shows.
    EXPECT_EQ(engineEventBookings(*scripted),
              (QList<int>{tesk::ekm::event::EngineRestartFailed, tesk::ekm::event::EngineStatusChanged}));
    EXPECT_EQ(CoreUpdatePoolTestAccess::broadcastTimer(*pool), (Timer{true, 5000}));
    // No statistic settings have arrived yet, so there is no time of day to wait for and the
    // report timer stays off.
    EXPECT_EQ(CoreUpdatePoolTestAccess::reportTimer(*pool).active, false);
}

TEST_F(CoreUpdatePoolIT, ARefusedRestartFailedBookingIsLoggedAndNothingMoreIsBooked)
{
    // The answer has to be scripted before the pool starts, since the bookings are made during
    // start-up.
    scripted->scriptBooking(tesk::ekm::event::EngineRestartFailed,
                            {{QStringLiteral("rc"), -1}, {QStringLiteral("error"), QStringLiteral("no events today")}});
    testsupport::LogCapture log;
    startPool();
    EXPECT_EQ(engineEventBookings(*scripted), QList<int>{tesk::ekm::event::EngineRestartFailed});
    EXPECT_EQ(updatetest::logged(log, 4732),
              QList<QString>{QStringLiteral("[WARNING] (core.update) Failed while booking yvoekm event, "
                                            "error='no events today'")});
    // This event was never booked, so firing it must leave the status manager without an entry for
    // the engine.
    scripted->fire(tesk::ekm::event::EngineStatusChanged, statusChange(STATUS_ENGINE));
    EXPECT_FALSE(pool->isDownloading());
    EXPECT_FALSE(knows(statusManager, STATUS_ENGINE));
}

TEST_F(CoreUpdatePoolIT, AStatusEventReachesTheRunningPoolAndNothingOnceThePoolIsGone)
{
    startPool();
    scripted->fire(tesk::ekm::event::EngineStatusChanged, statusChange(STATUS_ENGINE));
    // The event is not handled within the call to fire, so the test waits for the entry to show
    // up. It also proves that delivery works, without which the silence checked further down would
    // mean nothing.
    ASSERT_TRUE(testsupport::spinUntil([&] { return knows(statusManager, STATUS_ENGINE); }, 20000));

    stopPool();
    pool.reset();
    // Delivered to a pool that is gone this would be a use after free.
    const QString later = QStringLiteral("f_1_linux");
    // A second id is needed here: the first one is already in the status manager and would be
    // found whether or not the late event was delivered.
    scripted->fire(tesk::ekm::event::EngineStatusChanged, statusChange(later));
    scripted->fire(tesk::ekm::event::EngineRestartFailed,
                   {{QStringLiteral("event"), int(tesk::ekm::event::EngineRestartFailed)},
                    {QStringLiteral("payload"), QVariantMap{{QStringLiteral("engine_id"), later}}}});
    EXPECT_FALSE(knows(statusManager, later));
}

TEST_F(CoreUpdatePoolIT, ARemovedEngineLeavesTheRegistryAndACrashCountsForItsProductionVersion)
{
    startPool();
    // Crashes are reported only together with a production version, so without this row the URL at
    // the end would carry no counts.
    insert(QList<Row>{{1, "e_1_linux", "5.1", "e51", PackageState::production, 100}});
    // Three status texts are sent but the URL below expects engine_issues=2. The first two have
    // the full "Process ..." wording, the third is just the word "crashed".
    scripted->fire(tesk::ekm::event::EngineStatusChanged, statusChange(STATUS_ENGINE, QStringLiteral("Process crashed")));
    scripted->fire(tesk::ekm::event::EngineStatusChanged,
                   statusChange(STATUS_ENGINE, QStringLiteral("Process timed out")));
    scripted->fire(tesk::ekm::event::EngineStatusChanged, statusChange(STATUS_ENGINE, QStringLiteral("crashed")));
    // A removal carries only the operation and the id, without a status map under the engine's own
    // key.
    scripted->fire(tesk::ekm::event::EngineStatusChanged,
                   {{QStringLiteral("event"), int(tesk::ekm::event::EngineStatusChanged)},
                    {QStringLiteral("payload"), QVariantMap{{QStringLiteral("operation"), QStringLiteral("remove")},
                                                            {QStringLiteral("engine_id"), STATUS_ENGINE}}}});
    ASSERT_TRUE(testsupport::spinUntil([&] { return !knows(statusManager, STATUS_ENGINE); }, 20000));
    // The counts outlive the engine's entry in the status manager. This URL has no query yet, so
    // the first parameter is joined with "?" and the others with "&".
    EXPECT_EQ(CoreUpdatePoolTestAccess::qualityUrl(*pool, STATUS_ENGINE, QStringLiteral("http://h/db")).second,
              QStringLiteral("http://h/db?engine_version=5.1&engine_issues=2&engine_init_failed=0"));
}

TEST_F(CoreUpdatePoolIT, WaitForInitializedWaitsForTheStartAndAnswersFalseForAThreadThatNeverInitialised)
{
    makePool();
    pool->init(manager(), &kernel);
    // Holds -1 while there is no answer, then 1 for true or 0 for false, so a missing answer
    // cannot be mistaken for a refusal.
    std::atomic<int> answer{-1};
    std::thread waiter([&] { answer = pool->waitForInitialized() ? 1 : 0; });
    // The pool has not been started, so no answer may exist yet. This holds whether or not the
    // waiter has already reached its call.
    EXPECT_EQ(answer.load(), -1);
    pool->start();
    // The join makes the answer final before it is read, and the thread must not outlive the
    // variable it writes to.
    waiter.join();
    EXPECT_EQ(answer.load(), 1);

    // A start-up that fails ends the thread before its timers.
    class FailingPool : public tesk::core::UpdatePool
    {
    public:
        using tesk::core::UpdatePool::UpdatePool;

    protected:
        void init() override { throw tesk::Exception(QStringLiteral("no start today"), 0); }
    };
    QTemporaryDir other;
    // The folder of its own keeps this pool apart from the one above, which is still running on
    // the fixture's folder.
    FailingPool failing(other.filePath(QStringLiteral("updates")), nullptr, nullptr, &statusManager, &kernel, true);
    failing.start();
    // The wait has to end with false here; a wait that only looked for success would block the
    // test forever.
    EXPECT_FALSE(failing.waitForInitialized());
}

TEST_F(CoreUpdatePoolIT, DeinitStopsBothTimersAndLateCallsAnswerAtOnce)
{
    makePool();
    // The clock is fixed before the start. From 9:30 to the report time of 10:00 are 30 minutes,
    // which is the 1800000 ms expected below.
    CoreUpdatePoolTestAccess::installClock(*pool, localAt(9, 30));
    startPool();
    pool->notify(tesk::core::STATISTIC_CONFIG_PATH, {{"reporting", true}, {"time", "10:00"}});
    // Asserted first, because an inactive timer after the stop proves something only if it was
    // running before.
    ASSERT_EQ(CoreUpdatePoolTestAccess::reportTimer(*pool), (Timer{true, 1800000}));
    stopPool();
    EXPECT_EQ(CoreUpdatePoolTestAccess::broadcastTimer(*pool).active, false);
    EXPECT_EQ(CoreUpdatePoolTestAccess::reportTimer(*pool).active, false);
    // With the pool stopped, these calls must come back with false and an empty list instead of
    // waiting for an answer.
    EXPECT_FALSE(pool->activateEngine(QStringLiteral("x_1_linux")));
    EXPECT_TRUE(pool->getAvailableEngines().isEmpty());
}

// One arrival of the statistic settings at a given time of day, and the report timer it should
// leave behind.
struct ScheduleCase
{
    const char* name;
    // The local time of day when the settings arrive.
    int hour;
    int minute;
    QVariantMap settings;
    // Whether the timer runs, and the milliseconds to the next report. A stopped timer is expected
    // as {false, 0}.
    Timer expected;
    // Whether the refusal of the time is logged.
    bool warned = false;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const ScheduleCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolReportScheduleIT : public CoreUpdatePoolIT, public testing::WithParamInterface<ScheduleCase>
{
};

TEST_P(CoreUpdatePoolReportScheduleIT, TheReportTimerFollowsTheStatisticSettings)
{
    const ScheduleCase& c = GetParam();
    makePool();
    CoreUpdatePoolTestAccess::installClock(*pool, localAt(c.hour, c.minute));
    startPool();
    // A running timer first, so that a refusal shows as a stop.
    pool->notify(tesk::core::STATISTIC_CONFIG_PATH, {{"reporting", true}, {"time", "23:59"}});
    // The capture begins after the first settings, so only the refusal of the case's own time can
    // be counted.
    testsupport::LogCapture log;
    pool->notify(tesk::core::STATISTIC_CONFIG_PATH, c.settings);
    EXPECT_EQ(CoreUpdatePoolTestAccess::reportTimer(*pool), c.expected);
    EXPECT_EQ(updatetest::logged(log, 9181).size(), c.warned ? 1 : 0);
}

// From 9:30 to 9:00 the next day are 23.5 hours, or 84600000 ms; to 3:00 they are 17.5 hours, or
// 63000000 ms. Hours of one digit are accepted, while "25:00" and a time with seconds are refused,
// which stops the running timer and logs one line. Switching reporting off stops it as well, but
// without a log line.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolReportScheduleIT,
    testing::Values(
        ScheduleCase{"HalfAnHourBeforeTheTime", 9, 30, {{"reporting", true}, {"time", "10:00"}}, {true, 1800000}},
        ScheduleCase{"ATimeEarlierTodayEndsTomorrow", 9, 30, {{"reporting", true}, {"time", "9:00"}}, {true, 84600000}},
        ScheduleCase{"TheDefaultWithoutALeadingZero", 9, 30, {{"reporting", true}, {"time", "3:00"}}, {true, 63000000}},
        ScheduleCase{"ReportingOffStopsTheTimer", 9, 30, {{"reporting", false}, {"time", "10:00"}}, {false, 0}},
        ScheduleCase{"ATimeThatDoesNotParseStopsTheTimer", 9, 30, {{"reporting", true}, {"time", "25:00"}}, {false, 0}, true},
        ScheduleCase{"ATimeWithSecondsDoesNotParse", 9, 30, {{"reporting", true}, {"time", "10:00:00"}}, {false, 0}, true}),
    testsupport::rowName<ScheduleCase>);

TEST_F(CoreUpdatePoolIT, TheFirstReportSetsADailyIntervalThatLaterReportsKeep)
{
    testsupport::EventReceiver receiver;
    makePool(&receiver);
    CoreUpdatePoolTestAccess::installClock(*pool, localAt(9, 30));
    startPool();
    pool->notify(tesk::core::STATISTIC_CONFIG_PATH, {{"reporting", true}, {"time", "10:00"}});
    // The first report comes after the 1800000 ms left until 10:00. From then on the interval is
    // 24 * 3600 * 1000 = 86400000 ms, so the report stays at its time of day.
    CoreUpdatePoolTestAccess::fireReport(*pool);
    EXPECT_EQ(CoreUpdatePoolTestAccess::reportTimer(*pool), (Timer{true, 86400000}));
    CoreUpdatePoolTestAccess::fireReport(*pool);
    EXPECT_EQ(CoreUpdatePoolTestAccess::reportTimer(*pool), (Timer{true, 86400000}));

    // The receiver gets the events through the event loop, so the test has to spin until both
    // reports have arrived.
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.received.size() == 2; }, 20000));
    for (const tesk::TESKEvent& event : std::as_const(receiver.received)) {
        EXPECT_EQ(event.event, tesk::EVENT_REPORT_STATISTIC_INFO);
        // Request and reply share one event number, and the pool names itself as the receiver of
        // the reply.
        EXPECT_EQ(event.replyEvent, tesk::EVENT_REPORT_STATISTIC_INFO);
        EXPECT_EQ(event.replyTo, pool.get());
        EXPECT_TRUE(event.data.isEmpty());
    }
}

TEST_F(CoreUpdatePoolIT, TheReportEventStartsTheWorkflowWhoseInternalTriggerNamesIt)
{
    // The probe is shared by the whole process, so notes left by an earlier test would spoil the
    // exact comparison below.
    exchangetest::Probe::instance().reset();
    tesk::workflow::WorkflowBlockRegistry registry;
    // The block has to be registered before the workflow definitions are validated against this
    // registry. Registry, factory, manager and handler each point to the one before, and their
    // order of declaration destroys them in reverse.
    registry.addBlock<exchangetest::NoteBlock>();
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/coreupdatepooltest"), &registry, QStringList());
    factory.validateWorkflows();
    tesk::workflow::WorkflowManager workflows(&factory);
    tesk::core::InternalEventHandler handler(&workflows);
    handler.start();
    testsupport::LogCapture log;
    makePool(&handler);
    startPool();

    CoreUpdatePoolTestAccess::fireReport(*pool);
    EXPECT_TRUE(testsupport::spinUntil(
        [] { return exchangetest::Probe::instance().events() == QStringList{QStringLiteral("reported")}; }, 20000));
    // The run is cleaned up on the handler's thread, which must still run then.
    EXPECT_TRUE(testsupport::spinUntil([&] { return log.countId(480) == log.countId(478); }, 20000));
    // The pool belongs to the fixture and would outlive the local handler it sends its events to,
    // so it goes first.
    pool.reset();
    handler.waitForeverForQuit();
}

TEST_F(CoreUpdatePoolIT, TheSettingsReachThePoolThread)
{
    startPool();
    using Settings = CoreUpdatePoolTestAccess::Settings;
    // Puts the three settings into one text, with the flags as 1 or 0 and the windows as a count,
    // so that one comparison covers them all.
    const auto read = [&] {
        const Settings s = CoreUpdatePoolTestAccess::settings(*pool);
        return QStringLiteral("reporting=%1 manual=%2 windows=%3").arg(s.reporting).arg(s.manualSource).arg(s.windows);
    };
    EXPECT_EQ(read(), QStringLiteral("reporting=1 manual=0 windows=0"));
    // A missing "reporting" entry counts as off, so an empty map is enough to turn 1 into 0.
    pool->notify(tesk::core::DIAGNOSTICS_CONFIG_PATH, {});
    // Each entry of the list becomes one window, which makes windows=2 below.
    const QVariantList windows{QVariantMap{{"days", "1-5"}, {"from", 0}, {"to", 60}},
                               QVariantMap{{"days", "7"}, {"from", 600}, {"to", 700}}};
    pool->notify(QStringLiteral("/admin/config/update"), {{"source", "manual"}, {"disabledupdate", windows}});
    EXPECT_EQ(read(), QStringLiteral("reporting=0 manual=1 windows=2"));
    // Letter case counts; another path changes nothing.
    pool->notify(QStringLiteral("/admin/config/update"), {{"source", "Manual"}, {"disabledupdate", QVariantList()}});
    pool->notify(QStringLiteral("/admin/config/diagnostic"), {{"reporting", true}});
    // The text "true" is accepted like the boolean and turns reporting on again.
    pool->notify(tesk::core::DIAGNOSTICS_CONFIG_PATH, {{"reporting", "true"}});
    EXPECT_EQ(read(), QStringLiteral("reporting=1 manual=0 windows=0"));
    EXPECT_EQ(pool->registerFor(),
              (QList<QString>{QStringLiteral("/admin/config/update"), QStringLiteral("/admin/config/diagnostics"),
                              QStringLiteral("/admin/config/statistic")}));
}

struct DownloadingCase
{
    const char* name;
    QList<Row> rows;
    bool downloading;
};

void PrintTo(const DownloadingCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolDownloadingIT : public CoreUpdatePoolIT, public testing::WithParamInterface<DownloadingCase>
{
};

// The pool counts as downloading as soon as one package of either store is in that state. A
// package already downloaded does not count.
TEST_P(CoreUpdatePoolDownloadingIT, IsDownloadingAsksBothStores)
{
    // Records of packages being downloaded do not survive the start-up
    // reconciliation: they arrive after it.
    startPool();
    insert(GetParam().rows);
    EXPECT_EQ(pool->isDownloading(), GetParam().downloading);
}

// In the second case the engine of store 1 is finished, so the answer true can come only from the
// database in store 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolDownloadingIT,
    testing::Values(DownloadingCase{"NoPackages", {}, false},
                    DownloadingCase{"OnlyADatabaseDownloading",
                                    {{1, "x_1_linux", "1", "x1", PackageState::downloaded, 100},
                                     {2, "x_1_linux", "1", "xdb1", PackageState::downloading, 100}},
                                    true},
                    DownloadingCase{"AnEngineDownloading", {{1, "x_1_linux", "1", "x1", PackageState::downloading, 100}},
                                    true}),
    testsupport::rowName<DownloadingCase>);

} // namespace coreupdatepool_it
