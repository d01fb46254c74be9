/*
 * Checks how worker threads start, stop and report failures to their owner. ProbeThread records
 * from init() and deinit() what it finds on its own thread and can fail in init() or later from a
 * timer, while other workers throw a foreign exception or ignore quit requests. Tests wait on
 * atomic flags or with a deadline, then look at the captured exception, the log lines or the time
 * spent. A captured failure can be rethrown to the owner more than once.
 */
#include "common/foundation/eventdispatcherlibev.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/thread/eventloopthread.h"

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>

#include <pthread.h>
#include <unistd.h>

using namespace tesk;

namespace {

// Records what ran where; each behaviour is switched on by a flag.
class ProbeThread : public EventLoopThread
{
public:
    enum Failure { None, RaiseInInit, ThrowInInit, ThrowInTimer, RaiseInTimer };

    explicit ProbeThread(Failure failure = None)
        : m_failure(failure)
    {
    }
    // Ends the thread while this class's flags and overrides still exist, since init() and
    // deinit() use them on the running thread.
    ~ProbeThread() override { waitForeverForQuit(); }

    std::atomic<bool> initialised{false};
    std::atomic<bool> deinitialised{false};
    std::atomic<bool> signalsBlocked{false};
    std::atomic<bool> ourDispatcher{false};

protected:
    void init() override
    {
        sigset_t mask;
        // With a null new set the call changes nothing and only reads the calling thread's mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        bool blocked = true;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
            blocked = blocked && sigismember(&mask, signal);
        signalsBlocked = blocked;
        ourDispatcher = qobject_cast<EventDispatcherLibEv*>(QThread::currentThread()->eventDispatcher()) != nullptr;
        // Set after signalsBlocked and ourDispatcher, so a test that has seen this flag can rely
        // on both.
        initialised = true;

        switch (m_failure) {
        case RaiseInInit:
            raiseException(new Exception(QStringLiteral("init failed"), 7));
            break;
        case ThrowInInit:
            throw RestException(404, QStringLiteral("not found"));
        case ThrowInTimer:
            // A zero timer fires only from a running event loop, so this failure comes after
            // init() has returned.
            QTimer::singleShot(0, this, [] { throw InvalidValueException(QStringLiteral("bad value")); });
            break;
        case RaiseInTimer:
            QTimer::singleShot(0, this, [this] { raiseException(new Exception(QStringLiteral("raised"), 9)); });
            break;
        case None:
            break;
        }
    }
    void deinit() override { deinitialised = true; }

private:
    Failure m_failure;
};

class ThrowingWorker : public BaseThread
{
protected:
    void runInternal() override { throw std::runtime_error("not ours"); }
};

// Polls every 2 ms. The condition is tested before the deadline, so one that already holds
// succeeds even with a timeout of 0.
bool waitForCondition(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
    return true;
}

// One way to fail, with the message and code the owner must find in the rethrown exception.
struct FailureCase
{
    const char* name;
    ProbeThread::Failure failure;
    const char* message;
    int code;
    bool enteredLoop;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class EventLoopThreadFailureTest : public testing::TestWithParam<FailureCase>
{
};

} // namespace

TEST(EventLoopThreadTest, RunsOnOurDispatcherWithProcessSignalsBlocked)
{
    ProbeThread thread;
    thread.start();
    ASSERT_TRUE(waitForCondition([&] { return thread.initialised.load(); }));
    EXPECT_TRUE(thread.ourDispatcher);
    EXPECT_TRUE(thread.signalsBlocked);
    EXPECT_TRUE(thread.isRunning());
    // Returns only after the thread has ended, which is why deinitialised can be checked straight
    // away.
    thread.waitForeverForQuit();
    EXPECT_TRUE(thread.deinitialised);
    EXPECT_FALSE(thread.checkException());
}

TEST_P(EventLoopThreadFailureTest, FailureIsCapturedAndHandedToOwner)
{
    const FailureCase& c = GetParam();
    ProbeThread thread(c.failure);
    thread.start();
    // Nobody asks the thread to quit here: the failure alone has to end it.
    ASSERT_TRUE(thread.wait(QDeadlineTimer(5000))) << "the failure did not end the thread";
    EXPECT_TRUE(thread.deinitialised);
    ASSERT_TRUE(thread.checkException());

    int calls = 0;
    // Two rounds show that rethrowing does not use up the captured failure. The callback runs
    // before each throw, so two attempts leave calls at 2.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            thread.checkAndRethrowException([&] { ++calls; });
            ADD_FAILURE() << "nothing thrown";
        } catch (const Exception& e) {
            // The exact type is compared, as a derived one would also be caught here. The
            // RestException with 404 thrown in init() has to arrive as a plain Exception with the
            // message "not found" and code 0.
            EXPECT_EQ(typeid(e), typeid(Exception));
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.getExceptionCode(), c.code);
        }
    }
    EXPECT_EQ(calls, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, EventLoopThreadFailureTest,
    testing::Values(FailureCase{"RaiseInInit", ProbeThread::RaiseInInit, "init failed", 7, false},
                    FailureCase{"ThrowInInit", ProbeThread::ThrowInInit, "not found", 0, false},
                    FailureCase{"ThrowInTimer", ProbeThread::ThrowInTimer, "bad value", 0, true},
                    FailureCase{"RaiseInTimer", ProbeThread::RaiseInTimer, "raised", 9, true}),
    testsupport::rowName<FailureCase>);

TEST(BaseThreadTest, ForeignExceptionBecomesUnknownException)
{
    ThrowingWorker worker;
    worker.start();
    ASSERT_TRUE(worker.wait(QDeadlineTimer(5000)));
    ASSERT_TRUE(worker.checkException());
    // The id depends on this worker object, so the expected text is built at run time with the
    // logging helper.
    const QString expected = QStringLiteral("Unknown exception occurred on thread , id='%1'")
                                 .arg(Log::createLogParameter(QStringLiteral("id"), static_cast<QObject*>(&worker)).value);
    try {
        worker.reThrow();
        FAIL() << "nothing thrown";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), expected);
        EXPECT_EQ(e.getExceptionCode(), 0);
    }
}

TEST(BaseThreadTest, CheckAndRethrowDoesNothingUnlessFinishedWithFailure)
{
    ProbeThread running;
    running.start();
    ASSERT_TRUE(waitForCondition([&] { return running.initialised.load(); }));
    bool called = false;
    // Called once while the thread runs and once after a normal end; neither may invoke the
    // callback or throw.
    running.checkAndRethrowException([&] { called = true; });
    running.waitForeverForQuit();
    running.checkAndRethrowException([&] { called = true; });
    EXPECT_FALSE(called);
}

TEST(BaseThreadTest, EventDispatcherIsDeletedWhetherOrNotTheThreadRan)
{
    for (const bool run : {false, true}) {
        SCOPED_TRACE(run);
        // A QPointer becomes null when its object is deleted, so it can be asked about the
        // dispatcher after the inner block has destroyed the thread.
        QPointer<QAbstractEventDispatcher> dispatcher;
        {
            ProbeThread thread;
            // Read before start(): the dispatcher must exist from construction on, so a thread
            // that never runs has one to delete as well.
            dispatcher = thread.eventDispatcher();
            ASSERT_FALSE(dispatcher.isNull());
            if (run) {
                thread.start();
                ASSERT_TRUE(waitForCondition([&] { return thread.initialised.load(); }));
            }
        }
        EXPECT_TRUE(dispatcher.isNull());
    }
}

TEST(BaseThreadTest, WaitForQuitLogsCapturedFailureOncePerCall)
{
    testsupport::LogCapture capture;
    ProbeThread never;
    // A thread that was never started has no failure, so this adds no line with id 833.
    never.waitForQuit();
    EXPECT_EQ(capture.countId(833), 0);

    ProbeThread failed(ProbeThread::RaiseInInit);
    failed.start();
    ASSERT_TRUE(failed.wait(QDeadlineTimer(5000)));
    failed.waitForQuit();
    failed.waitForQuit();
    const QList<QString> lines = capture.sync();
    // Two calls on the same failed thread give two lines, so logging does not clear the failure
    // either.
    ASSERT_EQ(capture.countId(833), 2);
    EXPECT_TRUE(lines.first().contains(
        QStringLiteral("(common.base) Exception has been caught, message='init failed' [msgid: 833]")));
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[ERROR  ]")));
}

TEST(BaseThreadTest, WaitForQuitGivesUpOnAStuckThreadAfterASecond)
{
    class StuckWorker : public BaseThread
    {
    public:
        std::atomic<bool> release{false};

    protected:
        void runInternal() override
        {
            // Has no event loop and looks at no quit request, so only release can end it.
            while (!release)
                QThread::msleep(5);
        }
    };
    StuckWorker worker;
    worker.start();
    QElapsedTimer timer;
    timer.start();
    worker.waitForQuit();
    // The bounds lie loosely around one second: returning at once fails the lower one, waiting
    // much longer fails the upper one.
    EXPECT_GE(timer.elapsed(), 900);
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_TRUE(worker.isRunning());
    // The worker is a local that its thread still reads, so it has to be released and joined
    // before the scope ends.
    worker.release = true;
    worker.wait();
}

TEST(BaseThreadTest, ProcessSignalReachesOnlyTheMainThread)
{
    // A signal handler is a plain function pointer, so the lambda below can capture nothing and
    // reaches only static objects.
    static std::atomic<pthread_t> handledOn{};
    static std::atomic<bool> handled{false};
    struct sigaction action {};
    action.sa_handler = [](int) {
        // Stored before handled, so whoever sees the flag also finds the thread id.
        handledOn = pthread_self();
        handled = true;
    };
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);

    ProbeThread first;
    ProbeThread second;
    first.start();
    second.start();
    // Both threads must be past their start before the signal is sent, or their masks would not be
    // put to the test.
    ASSERT_TRUE(waitForCondition([&] { return first.initialised && second.initialised; }));
    // The kernel may give a signal sent to the process to any thread that does not block it. As
    // both probes block SIGUSR1, the test's own thread is left to take it, even while it sleeps in
    // the polling below.
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(waitForCondition([] { return handled.load(); }));
    EXPECT_TRUE(pthread_equal(handledOn.load(), pthread_self()));
    // Puts back the earlier handling, so that later tests in this process do not run into this
    // handler.
    sigaction(SIGUSR1, &previous, nullptr);
}
