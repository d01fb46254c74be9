/*
 * Checks that a PooledRun executes on a pool thread with the libev dispatcher, that idle threads
 * are used again, and that stopping, failures and the finished count reach the owner. ProbeRun
 * executes a given function and notes in atomics what it saw on the pool thread. Most tests start
 * a run, hold it with a flag where the order matters, wait with a deadline and then compare those
 * notes.
 */
#include "common/foundation/eventdispatcherlibev.h"
#include "common/foundation/thread/pooledrun.h"

#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

using tesk::PooledRun;

namespace {

// Runs the given work and notes where and as what it ran.
class ProbeRun : public PooledRun
{
public:
    explicit ProbeRun(std::function<void()> work = {})
        : m_work(std::move(work))
    {
    }

    std::atomic<QThread*> thread{nullptr};
    std::atomic<PooledRun*> current{nullptr};
    std::atomic<bool> stopSeen{false};
    std::atomic<bool> ourDispatcher{false};
    std::atomic<bool> deinitialised{false};

protected:
    void runInternal() override
    {
        thread = QThread::currentThread();
        // Asked on the pool thread during the run, where it has to be this very object.
        current = PooledRun::current();
        ourDispatcher = qobject_cast<tesk::EventDispatcherLibEv*>(thread.load()->eventDispatcher()) != nullptr;
        // Calling an empty std::function would throw, and the run would then count as failed.
        if (m_work)
            m_work();
        // Read after the work has returned, so a stop requested meanwhile is seen; work that
        // throws never gets here.
        stopSeen = QThread::currentThread()->isInterruptionRequested();
    }
    void deinit() override { deinitialised = true; }

private:
    std::function<void()> m_work;
};

// Waits (at most 10 s) until the flag is set.
bool waitFor(const std::atomic<bool>& flag)
{
    QDeadlineTimer deadline(10000);
    while (!flag && !deadline.hasExpired())
        QThread::msleep(1);
    // The flag is read once more, so one set just as the time ran out still counts.
    return flag;
}

} // namespace

TEST(PooledRunTest, RunsOnALibevThreadOfItsOwnAndIsCurrentThereOnly)
{
    // Held until looked at: a run with nothing to do can finish before the
    // starter looks.
    std::atomic<bool> release{false};
    ProbeRun run([&] { waitFor(release); });
    // The run is held by release, so the checks below cannot come too late. The flag is declared
    // before the run and therefore outlives it.
    run.start();
    EXPECT_TRUE(run.isRunning());
    EXPECT_FALSE(run.isFinished());
    release = true;
    ASSERT_TRUE(run.wait(QDeadlineTimer(10000)));
    EXPECT_TRUE(run.isFinished());
    EXPECT_FALSE(run.isRunning());
    EXPECT_NE(run.thread.load(), QThread::currentThread());
    EXPECT_EQ(run.current.load(), &run);
    EXPECT_TRUE(run.ourDispatcher);
    EXPECT_TRUE(run.deinitialised);
    EXPECT_EQ(PooledRun::current(), nullptr);
    EXPECT_FALSE(run.checkException());
}

TEST(PooledRunTest, ARunAfterAnotherHasEndedReusesItsThread)
{
    ProbeRun first;
    first.start();
    // Waiting here makes the first thread free before the second run asks for one.
    ASSERT_TRUE(first.wait(QDeadlineTimer(10000)));
    ProbeRun second;
    second.start();
    ASSERT_TRUE(second.wait(QDeadlineTimer(10000)));
    EXPECT_EQ(second.thread.load(), first.thread.load());
}

TEST(PooledRunTest, RunsThatWaitForEachOtherEachGetAThread)
{
    std::atomic<bool> secondRan{false};
    // Needs the other run at the same time. On one shared thread the second could start only after
    // this wait had used up its ten seconds, and the two thread pointers would then be equal.
    ProbeRun first([&] { waitFor(secondRan); });
    ProbeRun second([&] { secondRan = true; });
    first.start();
    second.start();
    ASSERT_TRUE(second.wait(QDeadlineTimer(10000)));
    ASSERT_TRUE(first.wait(QDeadlineTimer(10000)));
    EXPECT_NE(first.thread.load(), second.thread.load());
}

TEST(PooledRunTest, StopReachesTheRunAndItsThreadServesNoOtherRun)
{
    std::atomic<bool> started{false};
    ProbeRun stopped([&] {
        started = true;
        // Keeps a lost stop request from hanging the test; stopSeen would then stay false.
        QDeadlineTimer deadline(10000);
        while (!QThread::currentThread()->isInterruptionRequested() && !deadline.hasExpired())
            QThread::msleep(1);
    });
    stopped.start();
    // The request must hit work that is under way, not a run still about to start.
    ASSERT_TRUE(waitFor(started));
    stopped.requestInterruption();
    EXPECT_TRUE(stopped.isInterruptionRequested());
    ASSERT_TRUE(stopped.wait(QDeadlineTimer(10000)));
    EXPECT_TRUE(stopped.stopSeen);
    // Deleted (on this thread, by a later start) once it has ended.
    const QPointer<QThread> stoppedThread(stopped.thread.load());

    ProbeRun next;
    next.start();
    ASSERT_TRUE(next.wait(QDeadlineTimer(10000)));
    // The earlier stop request must not leak into a run started afterwards.
    EXPECT_FALSE(next.stopSeen);
    QDeadlineTimer deadline(10000);
    // The thread may be ending or already deleted. The pointer turns null on deletion, so it is
    // tested before each use.
    while (!stoppedThread.isNull() && !stoppedThread->isFinished() && !deadline.hasExpired())
        QThread::msleep(1);
    EXPECT_TRUE(stoppedThread.isNull() || stoppedThread->isFinished());
    // A finished run has nothing left to stop.
    next.requestInterruption();
    EXPECT_FALSE(next.isInterruptionRequested());
}

TEST(PooledRunTest, FailuresAreKeptForTheOwner)
{
    const struct
    {
        const char* name;
        std::function<void()> work;
        const char* message;
    } cases[] = {
        {"ours", [] { throw tesk::RestException(404, QStringLiteral("not found")); }, "not found"},
        {"foreign", [] { throw std::runtime_error("foreign"); }, "Unknown exception occurred on thread"},
    };
    for (const auto& c : cases) {
        ProbeRun run(c.work);
        run.start();
        ASSERT_TRUE(run.wait(QDeadlineTimer(10000))) << c.name;
        EXPECT_TRUE(run.checkException()) << c.name;
        // deinit() has to run after failed work as well.
        EXPECT_TRUE(run.deinitialised) << c.name;
        // Only the beginning is compared, because the text for a foreign exception goes on with
        // details of the thread.
        EXPECT_TRUE(testsupport::thrownMessage([&] { run.reThrow(); }).startsWith(QLatin1String(c.message)))
            << c.name;
    }
}

TEST(PooledRunTest, FinishedSignalReachesTheOwnersThreadAndTheWaitHonoursItsDeadline)
{
    std::atomic<bool> release{false};
    ProbeRun run([&] { waitFor(release); });
    QThread* signalledOn = nullptr;
    // The run is also the context object and lives on this thread, so the slot is queued to it.
    // That is why signalledOn can be a plain pointer: it is written and read on one thread.
    QObject::connect(&run, &PooledRun::finished_signal, &run, [&] { signalledOn = QThread::currentThread(); });
    run.start();
    // The run is still held, so the wait must give up after 20 ms and report false.
    EXPECT_FALSE(run.wait(QDeadlineTimer(20)));
    release = true;
    // Events have to be processed for the queued slot to arrive.
    ASSERT_TRUE(testsupport::spinUntil([&] { return signalledOn != nullptr; }));
    EXPECT_EQ(signalledOn, QThread::currentThread());
    EXPECT_TRUE(run.wait(QDeadlineTimer(10000)));
}

TEST(PooledRunTest, TheFinishedCountMovesOnlyOnceARunShowsFinished)
{
    // With no run ending, a wait lasts its deadline.
    EXPECT_FALSE(PooledRun::waitForFinishedRuns(PooledRun::finishedRuns(), QDeadlineTimer(50)));

    // Read before the start, so a run that ends before the wait begins still counts: the wait
    // compares with this number and not with the count at the time of the call.
    const quint64 seen = PooledRun::finishedRuns();
    ProbeRun run;
    run.start();
    ASSERT_TRUE(PooledRun::waitForFinishedRuns(seen, QDeadlineTimer(10000)));
    // Whoever the count wakes finds the run finished.
    EXPECT_TRUE(run.isFinished());
    EXPECT_GT(PooledRun::finishedRuns(), seen);
    // A wait begun after the run ended, from the count read before it, ends at once.
    EXPECT_TRUE(PooledRun::waitForFinishedRuns(seen, QDeadlineTimer(0)));
}
