/*
 * Tests a Qt event dispatcher built on libev: timers, socket notifiers, posted events, nested
 * loops and exceptions leaving handlers. Most tests install it on a LibEvThread, hand closures to
 * that worker with call() or post(), and follow the outcome through latches, journals and atomics.
 * Others build a dispatcher on the test thread and step it with processEvents(), so that single
 * passes can be checked exactly. Timers and notifiers belong to the thread they were made on, so
 * worker tests create and delete them inside call().
 */
#include "common/foundation/eventdispatcherlibev.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtCore/QEventLoop>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include "support/rowname.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Upper limit for things that are expected to happen; a passing test rarely comes near it. The
// short msleep() calls in the tests are different: they give something unwanted the time to show
// up, and cost that time on each run.
constexpr int WaitMs = 5000;

// A one-shot signal between threads with a bounded wait. Built on the
// standard library so that the thread sanitizer sees the hand-over.
class Latch
{
public:
    // Once open, the latch stays open, so a wait() that starts after open() returns at once and
    // the signal cannot be missed.
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        // Notified with the lock still held: a waiter needs the mutex to return, so it cannot go
        // on to destroy a latch on its stack while notify_all() is running.
        m_cond.notify_all();
    }
    bool wait(int ms = WaitMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers spurious wake-ups and a latch opened earlier. On a timeout its
        // value is returned, which is false if the latch is still closed.
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

// Entries recorded on the worker thread and read by the test.
class Journal
{
public:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
        m_cond.notify_all();
    }
    // Returns a copy, so the test can sort or walk it while the worker keeps adding.
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // Holds for count or more entries. A test that needs an exact number has to look at entries()
    // afterwards, usually after a pause.
    bool waitForCount(std::size_t count, int ms = WaitMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return m_entries.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_entries;
};

// Posted from one thread to an object on another. Receivers take these in
// customEvent() and never read the event itself: Qt hands it over under its
// own lock, which the thread sanitizer cannot see in an uninstrumented Qt.
const QEvent::Type CustomType = QEvent::Type(QEvent::User + 41);

// Lives on the worker thread and runs the functions queued for it, one per
// posted event. The functions travel through a std::mutex rather than inside
// the Qt event, for the same reason.
class Runner : public QObject
{
public:
    void enqueue(std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(fn));
        }
        // Posted after the function is in the queue. The other way round, the worker could take
        // the event, find the queue empty and return, and the function would lie there until some
        // later event. Qt owns the event from here on.
        QCoreApplication::postEvent(this, new QEvent(CustomType));
    }

protected:
    void customEvent(QEvent*) override
    {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty())
                return;
            // Taken out of the queue before it runs, and run without the lock: the function may
            // enqueue more work, run a nested loop that delivers the next event, or throw, and in
            // none of these cases is it run twice.
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        fn();
    }

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
};

// Worker thread running exec() on the libev dispatcher. An exception leaving
// exec() is journalled and exec() is entered again, as a worker that survives
// a failed request does.
class LibEvThread : public QThread
{
public:
    LibEvThread()
    {
        // Has to happen before start(), since Qt does not take a new dispatcher for a running
        // thread. The thread owns the dispatcher from then on.
        setEventDispatcher(new tesk::EventDispatcherLibEv());
        // Events for the runner are delivered on the thread it lives on, so this move is what
        // makes queued functions run on the worker and not on the thread that built this object.
        m_runner.moveToThread(this);
    }
    // A QThread must not be destroyed while running, and run() uses the journal and the latch
    // below, so the thread is stopped before the members go. After an explicit stop() this second
    // one returns quickly, as the latch stays open.
    ~LibEvThread() override { stop(); }

    // Quits and waits, within ms, until run() has returned.
    bool stop(int ms = WaitMs)
    {
        quit();
        // The latch makes the end of run() visible to the thread sanitizer,
        // which cannot see inside QThread::wait().
        return wait(QDeadlineTimer(ms)) && m_runReturned.wait(ms);
    }

    // Lives on this thread; the context of queued calls.
    QObject* context() { return &m_runner; }
    Journal& exceptions() { return m_exceptions; }
    // Starts at 1 when run() begins and grows by one for each exception that left exec(), so a
    // test can tell a loop that survived from one that was entered again.
    int execCount() const { return m_execCount.load(); }

    // Runs fn on this thread and waits for it to return.
    bool call(std::function<void()> fn, int ms = WaitMs)
    {
        // Shared with the queued closure: if the wait below times out, the function may still run
        // later, and the latch it opens must then still exist.
        auto done = std::make_shared<Latch>();
        m_runner.enqueue([fn = std::move(fn), done] {
            // If fn throws, the latch is never opened and call() returns false after ms; functions
            // that throw go through post(). A gtest ASSERT inside fn only leaves fn, so call()
            // still returns true. Calling this from the worker itself would make it wait for its
            // own loop.
            fn();
            done->open();
        });
        return done->wait(ms);
    }

    // Queues fn on this thread without waiting; fn may throw.
    void post(std::function<void()> fn) { m_runner.enqueue(std::move(fn)); }

protected:
    void run() override
    {
        // The destructor opens the latch when run() is left, whether by the return below or by an
        // exception that the handler does not catch.
        struct Returned
        {
            Latch& latch;
            ~Returned() { latch.open(); }
        } returned{m_runReturned};
        for (;;) {
            // Counted before exec(), and after the journal entry of the exception before it. A
            // test that has just seen the entry may still read the old count, so it makes a call()
            // or pauses first.
            ++m_execCount;
            try {
                exec();
                // Reached when exec() ends by quit(); only then is the loop not entered again.
                return;
            } catch (const std::exception& e) {
                m_exceptions.add(e.what());
            }
        }
    }

private:
    Runner m_runner;
    Journal m_exceptions;
    std::atomic<int> m_execCount{0};
    Latch m_runReturned;
};

// Polls pred until it holds or ms have passed.
template<typename Pred>
bool waitUntil(Pred pred, int ms = WaitMs)
{
    QDeadlineTimer deadline(ms);
    // Tested before the deadline, so pred is tried at least once. It runs on the calling thread,
    // so what it reads from the worker must be atomic or locked.
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

// Meant to be used inside call(): on a thread with another dispatcher, or with none, the result is
// null.
tesk::EventDispatcherLibEv* dispatcherOfCurrentThread()
{
    return qobject_cast<tesk::EventDispatcherLibEv*>(QThread::currentThread()->eventDispatcher());
}

// Records timer events and runs an optional hook inside the handler.
class TimerTarget : public QObject
{
public:
    std::function<void(TimerTarget*, int)> onTimer;
    std::vector<int> fired;

protected:
    void timerEvent(QTimerEvent* event) override
    {
        // Recorded before the hook runs, because the hook may throw or delete this object. For the
        // same reason nothing touches the object after the hook. A hook can therefore count the
        // current delivery through fired.size().
        fired.push_back(event->timerId());
        if (onTimer)
            onTimer(this, event->timerId());
    }
};

// Records on which thread custom events arrive, and how many.
class EventTarget : public QObject
{
public:
    std::atomic<QThread*> receivedOn{nullptr};
    std::atomic<int> count{0};
    Latch received;

protected:
    void customEvent(QEvent*) override
    {
        // Stored before the latch is opened, so a test that has waited for received reads the
        // thread of a real delivery.
        receivedOn = QThread::currentThread();
        received.open();
        // Last: a test that has seen the final count may destroy this object.
        ++count;
    }
};

struct SocketPair
{
    SocketPair()
    {
        // Both ends are non-blocking, so that drain() ends when the socket is empty and does not
        // hold up the worker in read().
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
            ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        } else {
            // Marks the pair as unusable: valid() turns false and the destructor closes nothing.
            fds[0] = fds[1] = -1;
        }
    }
    ~SocketPair()
    {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    bool valid() const { return fds[0] >= 0; }
    // A byte written on one side is read on the other: writeTo(1) makes fds[0] readable.
    bool writeTo(int side) const { return ::write(fds[side], "x", 1) == 1; }
    // Reads until nothing is left and returns the number of bytes. A notifier reports a socket for
    // as long as it is readable, so a handler that left bytes behind would be called again. Two
    // writes before one drain() give 2.
    int drain(int side) const
    {
        char buffer[64];
        int total = 0;
        for (ssize_t n; (n = ::read(fds[side], buffer, sizeof buffer)) > 0;)
            total += int(n);
        return total;
    }

    int fds[2];
};

} // namespace

// --- Installation -------------------------------------------------------------

TEST(EventDispatcherLibEvTest, IsTheDispatcherOfItsThread)
{
    LibEvThread thread;
    // The dispatcher can be looked up before start(), since the constructor has already installed
    // it.
    EXPECT_NE(qobject_cast<tesk::EventDispatcherLibEv*>(thread.eventDispatcher()), nullptr);
    thread.start();

    std::atomic<bool> instanceIsOurs{false};
    std::atomic<bool> castWorks{false};
    std::atomic<QThread*> ranOn{nullptr};
    ASSERT_TRUE(thread.call([&] {
        // instance() answers for the calling thread, so it has to be asked from inside call(). The
        // C++ cast here and the qobject_cast in the helper check the type in two ways, by language
        // type and by Qt's meta-object.
        instanceIsOurs =
            dynamic_cast<tesk::EventDispatcherLibEv*>(QAbstractEventDispatcher::instance()) != nullptr;
        castWorks = dispatcherOfCurrentThread() != nullptr;
        ranOn = QThread::currentThread();
    }));
    EXPECT_TRUE(instanceIsOurs);
    EXPECT_TRUE(castWorks);
    EXPECT_EQ(ranOn.load(), &thread);
    EXPECT_EQ(thread.eventDispatcher()->thread(), &thread);

    EXPECT_TRUE(thread.stop());
}

// --- Timers -------------------------------------------------------------------

struct SingleShotCase
{
    const char* name;
    Qt::TimerType type;
    int interval;
    int earliestMs; // the timeout never comes before this
};

class EventDispatcherLibEvSingleShotTest : public testing::TestWithParam<SingleShotCase>
{
};

TEST_P(EventDispatcherLibEvSingleShotTest, FiresOnceAndNeverEarly)
{
    const SingleShotCase c = GetParam();
    LibEvThread thread;
    thread.start();

    Journal ticks;
    // Starts at -1, so a tick that never came fails the check against earliestMs.
    std::atomic<qint64> elapsedAtTick{-1};
    QTimer* timer = nullptr;
    QElapsedTimer clock;
    ASSERT_TRUE(thread.call([&] {
        timer = new QTimer;
        timer->setSingleShot(true);
        timer->setTimerType(c.type);
        timer->setInterval(c.interval);
        QObject::connect(timer, &QTimer::timeout, [&] {
            elapsedAtTick = clock.elapsed();
            ticks.add("tick");
        });
        // Late in a pass the loop's idea of "now" is stale; the interval
        // still counts from here.
        QThread::msleep(c.interval);
        // Started just before the timer, so the measured time can be a little longer than the
        // timer's own, but not shorter.
        clock.start();
        timer->start();
    }));

    ASSERT_TRUE(ticks.waitForCount(1));
    // A second timeout would come one interval later.
    QThread::msleep(c.earliestMs + 100);
    EXPECT_EQ(ticks.entries().size(), 1u);
    EXPECT_GE(elapsedAtTick.load(), c.earliestMs);

    ASSERT_TRUE(thread.call([&] {
        EXPECT_FALSE(timer->isActive());
        delete timer;
    }));
}

INSTANTIATE_TEST_SUITE_P(Types, EventDispatcherLibEvSingleShotTest,
                         testing::Values(SingleShotCase{"Precise", Qt::PreciseTimer, 30, 30},
                                         SingleShotCase{"Coarse", Qt::CoarseTimer, 30, 30},
                                         // Rounded to whole seconds, and up to one at least.
                                         SingleShotCase{"VeryCoarse", Qt::VeryCoarseTimer, 400, 1000}),
                         testsupport::rowName<SingleShotCase>);

TEST(EventDispatcherLibEvTest, RepeatingTimerStopsWhenKilledFromItsHandler)
{
    LibEvThread thread;
    thread.start();

    Latch done;
    std::atomic<int> count{0};
    TimerTarget* target = nullptr;
    ASSERT_TRUE(thread.call([&] {
        target = new TimerTarget;
        target->onTimer = [&](TimerTarget* self, int id) {
            if (++count == 5) {
                // Killed before the latch is opened, so the timer is already gone when the test
                // starts its pause. The 60 ms there cover about six periods in which a leftover
                // tick would show.
                self->killTimer(id);
                done.open();
            }
        };
        target->startTimer(10, Qt::PreciseTimer);
    }));

    ASSERT_TRUE(done.wait());
    QThread::msleep(60);
    EXPECT_EQ(count.load(), 5);
    ASSERT_TRUE(thread.call([&] {
        EXPECT_TRUE(dispatcherOfCurrentThread()->registeredTimers(target).isEmpty());
        delete target;
    }));
}

TEST(EventDispatcherLibEvTest, ZeroTimerFiresEveryPassWithoutStarvingOthers)
{
    LibEvThread thread;
    thread.start();

    Latch done;
    std::atomic<int> zeroTicks{0};
    std::atomic<int> zeroTicksAtPostedCall{-1};
    std::atomic<int> zeroTicksAtTimer{-1};
    QTimer* zero = nullptr;
    QTimer* slow = nullptr;
    ASSERT_TRUE(thread.call([&] {
        zero = new QTimer;
        slow = new QTimer;
        zero->setInterval(0);
        slow->setInterval(200);
        slow->setSingleShot(true);
        QObject::connect(zero, &QTimer::timeout, [&] {
            // The first tick queues a call that notes the tick count. It must see 1: posted events
            // are sent in the following pass before the zero timer fires again. A zero timer
            // looping within one pass would give a higher number.
            if (++zeroTicks == 1) {
                QMetaObject::invokeMethod(
                    thread.context(), [&] { zeroTicksAtPostedCall = zeroTicks.load(); },
                    Qt::QueuedConnection);
            }
        });
        // Ends the run after 200 ms from inside the loop. That this timer fires at all shows that
        // the zero timer does not hold it off.
        QObject::connect(slow, &QTimer::timeout, [&] {
            zeroTicksAtTimer = zeroTicks.load();
            zero->stop();
            done.open();
        });
        zero->start();
        slow->start();
    }));

    ASSERT_TRUE(done.wait());
    // One zero-timer event per pass; the posted call goes out in the next pass.
    EXPECT_EQ(zeroTicksAtPostedCall.load(), 1);
    // The zero timer fires pass after pass and does not hold off the other;
    // the bound stays low because a loaded machine may run few passes.
    EXPECT_GT(zeroTicksAtTimer.load(), 3);
    const int atStop = zeroTicks.load();
    QThread::msleep(30);
    EXPECT_EQ(zeroTicks.load(), atStop);
    ASSERT_TRUE(thread.call([&] {
        delete zero;
        delete slow;
    }));
}

TEST(EventDispatcherLibEvTest, RemainingTimeAndRegisteredTimers)
{
    LibEvThread thread;
    thread.start();

    // The closure holds the worker for its whole length, so no timer can fire in it and the ids
    // and remaining times can be compared without races.
    ASSERT_TRUE(thread.call([&] {
        tesk::EventDispatcherLibEv* dispatcher = dispatcherOfCurrentThread();
        ASSERT_NE(dispatcher, nullptr);
        QObject owner;
        QObject other;
        QElapsedTimer clock;
        clock.start();
        const int precise = owner.startTimer(500, Qt::PreciseTimer);
        const int zero = owner.startTimer(0, Qt::CoarseTimer);
        const int veryCoarse = other.startTimer(2000, Qt::VeryCoarseTimer);

        const int left = dispatcher->remainingTime(precise);
        // The time already spent is taken off, with 1 ms for rounding: after 3 ms on the clock the
        // answer must be at least 496.
        EXPECT_GE(left, 500 - clock.elapsed() - 1);
        EXPECT_LE(left, 500);
        EXPECT_EQ(dispatcher->remainingTime(zero), 0);
        EXPECT_GT(dispatcher->remainingTime(veryCoarse), 1500);
        // The sum is larger than any of the three ids, so it names none of these timers, and an
        // unknown id gives -1.
        EXPECT_EQ(dispatcher->remainingTime(precise + zero + veryCoarse + 1000), -1);

        QThread::msleep(100);
        const int later = dispatcher->remainingTime(precise);
        // 100 ms of the 500 are gone for certain, which leaves 400, plus 1 for rounding.
        EXPECT_LE(later, 401);
        EXPECT_GE(later, 500 - clock.elapsed() - 1);

        const auto infos = dispatcher->registeredTimers(&owner);
        ASSERT_EQ(infos.size(), 2);
        for (const auto& info : infos) {
            // Matched by id, so the order of the returned list does not matter.
            if (info.timerId == precise) {
                EXPECT_EQ(info.interval, 500);
                EXPECT_EQ(info.timerType, Qt::PreciseTimer);
            } else {
                EXPECT_EQ(info.timerId, zero);
                EXPECT_EQ(info.interval, 0);
                EXPECT_EQ(info.timerType, Qt::CoarseTimer);
            }
        }

        owner.killTimer(precise);
        EXPECT_EQ(dispatcher->remainingTime(precise), -1);
        EXPECT_EQ(dispatcher->registeredTimers(&owner).size(), 1);
        ASSERT_EQ(dispatcher->registeredTimers(&other).size(), 1);
        EXPECT_EQ(dispatcher->registeredTimers(&other).first().timerId, veryCoarse);
        // ~QObject unregisters what is still running.
    }));
}

// Run directly on the test thread: the dispatcher keeps its books and runs
// passes without being installed anywhere.
TEST(EventDispatcherLibEvTest, UnregisterTimersRemovesOnlyThatObjectsTimers)
{
    tesk::EventDispatcherLibEv dispatcher;
    TimerTarget a;
    TimerTarget b;
    const int a1 = dispatcher.registerTimer(0, Qt::PreciseTimer, &a);
    const int a2 = dispatcher.registerTimer(1000, Qt::PreciseTimer, &a);
    const int a3 = dispatcher.registerTimer(0, Qt::CoarseTimer, &a);
    const int b1 = dispatcher.registerTimer(0, Qt::PreciseTimer, &b);

    EXPECT_EQ(dispatcher.registeredTimers(&a).size(), 3);
    EXPECT_TRUE(dispatcher.unregisterTimer(a2));
    // The return value tells whether something was removed, so a second attempt with the same id
    // gives false.
    EXPECT_FALSE(dispatcher.unregisterTimer(a2));
    EXPECT_EQ(dispatcher.registeredTimers(&a).size(), 2);

    EXPECT_TRUE(dispatcher.processEvents(QEventLoop::AllEvents));
    // One pass delivers each zero timer once: a1 and a3 reach this object, while a2 was
    // unregistered before.
    EXPECT_EQ(a.fired.size(), 2u);
    EXPECT_EQ(b.fired, std::vector<int>{b1});

    EXPECT_TRUE(dispatcher.unregisterTimers(&a));
    EXPECT_FALSE(dispatcher.unregisterTimers(&a));
    EXPECT_TRUE(dispatcher.registeredTimers(&a).isEmpty());
    EXPECT_EQ(dispatcher.remainingTime(a1), -1);
    EXPECT_EQ(dispatcher.remainingTime(a3), -1);
    // Still registered, and a zero timer is due at any moment. The pass below shows that it also
    // still fires after the other object's timers are gone.
    EXPECT_EQ(dispatcher.remainingTime(b1), 0);

    a.fired.clear();
    b.fired.clear();
    dispatcher.processEvents(QEventLoop::AllEvents);
    EXPECT_TRUE(a.fired.empty());
    EXPECT_EQ(b.fired, std::vector<int>{b1});
    EXPECT_TRUE(dispatcher.unregisterTimers(&b));
    EXPECT_FALSE(dispatcher.unregisterTimer(b1));
}

TEST(EventDispatcherLibEvTest, ExcludedTimersAreHeldBackAndDeliveredOnce)
{
    tesk::EventDispatcherLibEv dispatcher;
    TimerTarget target;
    const int periodic = dispatcher.registerTimer(50, Qt::PreciseTimer, &target);
    const int zero = dispatcher.registerTimer(0, Qt::PreciseTimer, &target);

    // Twice 60 ms against a period of 50, so the periodic timer misses at least two timeouts while
    // it is excluded. Both passes return false, since nothing was delivered.
    QThread::msleep(60);
    EXPECT_FALSE(dispatcher.processEvents(QEventLoop::X11ExcludeTimers));
    QThread::msleep(60);
    EXPECT_FALSE(dispatcher.processEvents(QEventLoop::X11ExcludeTimers));
    EXPECT_TRUE(target.fired.empty());
    // Held back, so due at once, but each only once for all missed periods.
    EXPECT_EQ(dispatcher.remainingTime(periodic), 0);

    EXPECT_TRUE(dispatcher.processEvents(QEventLoop::AllEvents));
    std::vector<int> fired = target.fired;
    // Sorted because the order of two timers due in the same pass is not part of the check.
    std::sort(fired.begin(), fired.end());
    std::vector<int> expected{periodic, zero};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fired, expected);

    // Then back on the usual period.
    const int left = dispatcher.remainingTime(periodic);
    // A remaining time between 1 and 50 shows that the next timeout lies ahead, so the missed
    // periods are not made up one by one.
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 50);
    dispatcher.unregisterTimers(&target);
}

TEST(EventDispatcherLibEvTest, ExcludedTimersDoNotEndAWaitButWakeUpDoes)
{
    tesk::EventDispatcherLibEv dispatcher;
    TimerTarget target;
    dispatcher.registerTimer(0, Qt::PreciseTimer, &target);
    dispatcher.registerTimer(5, Qt::PreciseTimer, &target);

    // Both timers fall due several times before the wake-up. Whether the wait
    // outlasted them is read from the order of events, not from a clock: the
    // main thread may start waiting late on a loaded machine.
    std::atomic<bool> wakeUpSent{false};
    std::thread waker([&dispatcher, &wakeUpSent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // Set before the wake-up. If wakeUp() ends the wait, the flag is already true; if it is
        // read as false, something else ended the wait, such as one of the excluded timers.
        wakeUpSent = true;
        dispatcher.wakeUp();
    });
    EXPECT_TRUE(dispatcher.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::X11ExcludeTimers));
    // Read before join(). Afterwards the waker has finished and the flag would be true whatever
    // had ended the wait.
    const bool endedByWakeUp = wakeUpSent.load();
    waker.join();

    EXPECT_TRUE(endedByWakeUp);
    EXPECT_TRUE(target.fired.empty());
    dispatcher.unregisterTimers(&target);
}

TEST(EventDispatcherLibEvTest, TimerKilledByAnotherHandlerInTheSamePassNeverFires)
{
    LibEvThread thread;
    thread.start();

    std::atomic<int> deliveries{0};
    TimerTarget* a = nullptr;
    TimerTarget* b = nullptr;
    TimerTarget* survivor = nullptr;
    ASSERT_TRUE(thread.call([&] {
        a = new TimerTarget;
        b = new TimerTarget;
        auto deleteTheOther = [&](TimerTarget* self, int id) {
            ++deliveries;
            // Kills its own timer too, so any further delivery could only come from the object
            // that was deleted.
            self->killTimer(id);
            // A reference to the pointer, so that the line after the delete clears a or b itself.
            // Whichever timer comes first takes out the other, so no order is assumed.
            TimerTarget*& other = (self == a) ? b : a;
            delete other; // takes its due timer with it
            other = nullptr;
            survivor = self;
        };
        a->onTimer = deleteTheOther;
        b->onTimer = deleteTheOther;
        a->startTimer(5, Qt::PreciseTimer);
        b->startTimer(5, Qt::PreciseTimer);
        // Both become due before the loop looks again.
        QThread::msleep(20);
    }));

    ASSERT_TRUE(waitUntil([&] { return deliveries.load() >= 1; }));
    QThread::msleep(40);
    EXPECT_EQ(deliveries.load(), 1);
    ASSERT_TRUE(thread.call([&] {
        ASSERT_NE(survivor, nullptr);
        // One delivery to the survivor and a total of one above leave none for the deleted object.
        EXPECT_EQ(survivor->fired.size(), 1u);
        delete survivor;
    }));
}

class EventDispatcherLibEvSelfDeleteTest : public testing::TestWithParam<int>
{
};

TEST_P(EventDispatcherLibEvSelfDeleteTest, ObjectDeletedInItsOwnTimerHandler)
{
    // Run with 0 and with 5, so that zero timers and timers with a real interval are both covered.
    const int interval = GetParam();
    LibEvThread thread;
    thread.start();

    std::atomic<int> deliveries{0};
    Latch deleted;
    ASSERT_TRUE(thread.call([&] {
        auto* target = new TimerTarget;
        target->onTimer = [&](TimerTarget* self, int) {
            ++deliveries;
            QObject::connect(self, &QObject::destroyed, [&] { deleted.open(); });
            // Last statement of the hook: the closure is a member of the object being deleted, so
            // nothing it captured may be used after this.
            delete self;
        };
        target->startTimer(interval, Qt::PreciseTimer);
        // A second timer on the same object, due along with the first. Deleting the object in the
        // first delivery must drop this one as well, so the count stays at 1.
        target->startTimer(interval, Qt::PreciseTimer);
    }));

    ASSERT_TRUE(deleted.wait());
    QThread::msleep(40);
    EXPECT_EQ(deliveries.load(), 1);
    // The loop is still healthy.
    EXPECT_TRUE(thread.call([] {}));
}

INSTANTIATE_TEST_SUITE_P(Intervals, EventDispatcherLibEvSelfDeleteTest, testing::Values(0, 5),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Interval" + std::to_string(info.param) + "ms";
                         });

TEST(EventDispatcherLibEvTest, TimerReplacedFromItsOwnHandlerFiresAsTheNewTimer)
{
    LibEvThread thread;
    thread.start();

    Latch done;
    std::atomic<int> deliveries{0};
    std::atomic<bool> wrongId{false};
    TimerTarget* target = nullptr;
    ASSERT_TRUE(thread.call([&] {
        // Holds the id that the next delivery has to carry. Shared, because the hook goes on using
        // it after the closure that set it up has returned.
        target = new TimerTarget;
        auto current = std::make_shared<int>(0);
        // Each delivery swaps the timer for a fresh one, which Qt is likely to
        // give the same id; the old one must not fire again.
        target->onTimer = [&, current](TimerTarget* self, int id) {
            if (id != *current)
                wrongId = true;
            self->killTimer(id);
            // Deliveries 1, 2 and 3 start a new timer with intervals 0, 5 and 0, so the swap goes
            // both ways between zero and timed. The fourth starts none, and the timer list must
            // then be empty.
            if (++deliveries < 4)
                *current = self->startTimer(deliveries % 2 ? 0 : 5, Qt::PreciseTimer);
            else
                done.open();
        };
        *current = target->startTimer(0, Qt::PreciseTimer);
    }));

    ASSERT_TRUE(done.wait());
    QThread::msleep(40);
    EXPECT_EQ(deliveries.load(), 4);
    EXPECT_FALSE(wrongId.load());
    ASSERT_TRUE(thread.call([&] {
        EXPECT_TRUE(dispatcherOfCurrentThread()->registeredTimers(target).isEmpty());
        delete target;
    }));
}

TEST(EventDispatcherLibEvTest, TimerIsNotReenteredFromANestedLoopInItsHandler)
{
    LibEvThread thread;
    thread.start();

    Latch done;
    std::atomic<int> deliveries{0};
    std::atomic<int> depth{0};
    std::atomic<int> maxDepth{0};
    QTimer* timer = nullptr;
    ASSERT_TRUE(thread.call([&] {
        timer = new QTimer;
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, [&] {
            // Counts how many handlers are active at once: a timeout delivered inside the nested
            // loop would make it 2.
            const int now = ++depth;
            if (now > maxDepth)
                maxDepth = now;
            if (++deliveries == 1) {
                // Several periods pass inside the nested loop.
                QEventLoop loop;
                // Another timer must still work inside the nested loop, or quit() would never
                // come. The 40 ms cover about eight periods of the 5 ms timer.
                QTimer::singleShot(40, &loop, &QEventLoop::quit);
                loop.exec();
            } else if (deliveries == 4) {
                // Reaching the fourth delivery shows that the timer goes on firing after the
                // handler with the nested loop has returned.
                timer->stop();
                done.open();
            }
            --depth;
        });
        timer->start();
    }));

    ASSERT_TRUE(done.wait());
    EXPECT_EQ(maxDepth.load(), 1);
    ASSERT_TRUE(thread.call([&] { delete timer; }));
}

// --- Socket notifiers -----------------------------------------------------------

TEST(EventDispatcherLibEvSocketIT, ReadNotifierFiresOnTheThreadAfterAWrite)
{
    SocketPair pair;
    ASSERT_TRUE(pair.valid());
    LibEvThread thread;
    thread.start();

    Journal reads;
    std::atomic<QThread*> firedOn{nullptr};
    QSocketNotifier* notifier = nullptr;
    ASSERT_TRUE(thread.call([&] {
        notifier = new QSocketNotifier(pair.fds[0], QSocketNotifier::Read);
        QObject::connect(notifier, &QSocketNotifier::activated, [&] {
            // Stored before the journal entry that the test waits for, so the thread is known once
            // the entry is there.
            firedOn = QThread::currentThread();
            reads.add(std::to_string(pair.drain(0)));
        });
    }));

    // An empty socket must not fire, so the pause comes before the first write.
    QThread::msleep(30);
    EXPECT_TRUE(reads.entries().empty());
    ASSERT_TRUE(pair.writeTo(1));
    ASSERT_TRUE(reads.waitForCount(1));
    EXPECT_EQ(reads.entries().front(), "1");
    EXPECT_EQ(firedOn.load(), &thread);

    // Drained, so it stays quiet until the next write.
    QThread::msleep(30);
    EXPECT_EQ(reads.entries().size(), 1u);
    ASSERT_TRUE(pair.writeTo(1));
    ASSERT_TRUE(reads.waitForCount(2));

    ASSERT_TRUE(thread.call([&] { delete notifier; }));
    // This byte stays unread in the socket. With the notifier gone there must be no third entry.
    ASSERT_TRUE(pair.writeTo(1));
    QThread::msleep(30);
    EXPECT_EQ(reads.entries().size(), 2u);
}

TEST(EventDispatcherLibEvSocketIT, ReadWriteAndExceptionNotifiersShareOneSocket)
{
    SocketPair pair;
    ASSERT_TRUE(pair.valid());
    LibEvThread thread;
    thread.start();

    std::atomic<int> writes{0};
    std::atomic<int> exceptions{0};
    Journal reads;
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
    QSocketNotifier* exceptional = nullptr;
    ASSERT_TRUE(thread.call([&] {
        // The three share one descriptor, so the dispatcher has to watch it for reading and
        // writing together and keep the rest when one of them is switched off.
        reader = new QSocketNotifier(pair.fds[0], QSocketNotifier::Read);
        writer = new QSocketNotifier(pair.fds[0], QSocketNotifier::Write);
        exceptional = new QSocketNotifier(pair.fds[0], QSocketNotifier::Exception);
        QObject::connect(reader, &QSocketNotifier::activated, [&] { reads.add(std::to_string(pair.drain(0))); });
        QObject::connect(writer, &QSocketNotifier::activated, [&] {
            ++writes;
            writer->setEnabled(false); // writable all the time: once is enough
        });
        QObject::connect(exceptional, &QSocketNotifier::activated, [&] { ++exceptions; });
    }));

    ASSERT_TRUE(waitUntil([&] { return writes.load() >= 1; }));
    QThread::msleep(30);
    EXPECT_EQ(writes.load(), 1);
    EXPECT_TRUE(reads.entries().empty());

    ASSERT_TRUE(pair.writeTo(1));
    ASSERT_TRUE(pair.writeTo(1));
    // The two bytes may be drained in one delivery or in two, so the test waits for the first
    // entry and does not check the number.
    ASSERT_TRUE(reads.waitForCount(1));
    QThread::msleep(30);
    EXPECT_EQ(writes.load(), 1);
    // Exception notifiers are accepted but never fire.
    EXPECT_EQ(exceptions.load(), 0);

    // Enabling the writer again works while the reader stays registered.
    ASSERT_TRUE(thread.call([&] { writer->setEnabled(true); }));
    ASSERT_TRUE(waitUntil([&] { return writes.load() >= 2; }));
    QThread::msleep(30);
    EXPECT_EQ(writes.load(), 2);

    ASSERT_TRUE(thread.call([&] {
        delete reader;
        delete writer;
        delete exceptional;
    }));
}

TEST(EventDispatcherLibEvSocketIT, NotifierDeletedByAnotherHandlerInTheSamePassNeverFires)
{
    SocketPair first;
    SocketPair second;
    ASSERT_TRUE(first.valid() && second.valid());
    LibEvThread thread;
    thread.start();

    std::atomic<int> deliveries{0};
    QSocketNotifier* a = nullptr;
    QSocketNotifier* b = nullptr;
    ASSERT_TRUE(thread.call([&] {
        a = new QSocketNotifier(first.fds[0], QSocketNotifier::Read);
        b = new QSocketNotifier(second.fds[0], QSocketNotifier::Read);
        // Deletes the notifier whose signal is being handled as well as the other one, which is
        // ready in the same pass. Clearing the pointers lets the test see that the handler ran to
        // its end.
        auto deleteBoth = [&] {
            ++deliveries;
            delete a;
            delete b;
            a = b = nullptr;
        };
        QObject::connect(a, &QSocketNotifier::activated, deleteBoth);
        QObject::connect(b, &QSocketNotifier::activated, deleteBoth);
        // Both readable before the loop polls again.
        first.writeTo(1);
        // Done inside call(), which keeps the worker from polling between the two writes.
        second.writeTo(1);
    }));

    ASSERT_TRUE(waitUntil([&] { return deliveries.load() >= 1; }));
    QThread::msleep(30);
    EXPECT_EQ(deliveries.load(), 1);
    EXPECT_TRUE(thread.call([&] {
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(b, nullptr);
    }));
}

TEST(EventDispatcherLibEvSocketIT, ExcludedNotifiersNeitherFireNorEndAWait)
{
    SocketPair pair;
    ASSERT_TRUE(pair.valid());
    LibEvThread thread;
    thread.start();

    ASSERT_TRUE(thread.call([&] {
        tesk::EventDispatcherLibEv* dispatcher = dispatcherOfCurrentThread();
        int reads = 0;
        bool timedOut = false;
        QSocketNotifier notifier(pair.fds[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            ++reads;
            pair.drain(0);
        });
        ASSERT_TRUE(pair.writeTo(1));

        // The first pass may still consume the wake-up of the call we run in.
        dispatcher->processEvents(QEventLoop::ExcludeSocketNotifiers);
        EXPECT_FALSE(dispatcher->processEvents(QEventLoop::ExcludeSocketNotifiers));
        EXPECT_EQ(reads, 0);

        // The ready socket must not make the wait return early, or spin it.
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&] { timedOut = true; });
        timer.start(30);
        QElapsedTimer clock;
        clock.start();
        // A waiting pass may return for other reasons than the timer, so it is repeated until the
        // timer has fired. The clock keeps a timer that never fires from looping here for good.
        while (!timedOut && clock.elapsed() < WaitMs)
            dispatcher->processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeSocketNotifiers);
        EXPECT_TRUE(timedOut);
        EXPECT_GE(clock.elapsed(), 25);
        EXPECT_EQ(reads, 0);

        // The byte is still unread, so the first pass without the exclusion delivers it, once:
        // excluding a notifier delays the event and does not drop it.
        EXPECT_TRUE(dispatcher->processEvents(QEventLoop::AllEvents));
        EXPECT_EQ(reads, 1);
    }));
}

// --- Posted events, wake-ups and nested loops -------------------------------------------

TEST(EventDispatcherLibEvTest, PostedEventsQueuedSlotsAndDeleteLaterRunOnTheThread)
{
    LibEvThread thread;
    EventTarget target;
    target.moveToThread(&thread);
    QObject sender; // stays on the test thread
    std::atomic<QThread*> slotRanOn{nullptr};
    Latch slotRan;
    // The context object lives on the worker and the signal is emitted on the test thread, so Qt
    // queues the call for the worker.
    QObject::connect(&sender, &QObject::objectNameChanged, thread.context(), [&] {
        slotRanOn = QThread::currentThread();
        slotRan.open();
    });
    thread.start();

    QCoreApplication::postEvent(&target, new QEvent(CustomType));
    ASSERT_TRUE(target.received.wait());
    EXPECT_EQ(target.receivedOn.load(), &thread);

    sender.setObjectName(QStringLiteral("queued"));
    ASSERT_TRUE(slotRan.wait());
    EXPECT_EQ(slotRanOn.load(), &thread);

    // deleteLater from this thread and from the worker itself.
    for (bool fromWorker : {false, true}) {
        // Created anew for each round. The object is made on the worker and so belongs to it, and
        // deleteLater() must destroy it there, whichever thread asks.
        std::atomic<QThread*> destroyedOn{nullptr};
        Latch destroyed;
        QObject* doomed = nullptr;
        ASSERT_TRUE(thread.call([&] {
            doomed = new QObject;
            QObject::connect(doomed, &QObject::destroyed, [&] {
                destroyedOn = QThread::currentThread();
                destroyed.open();
            });
            if (fromWorker)
                doomed->deleteLater();
        }));
        if (!fromWorker)
            doomed->deleteLater();
        ASSERT_TRUE(destroyed.wait()) << "fromWorker " << fromWorker;
        EXPECT_EQ(destroyedOn.load(), &thread);
    }

    // Stopped here because target is destroyed before thread, and the worker must not be
    // delivering to it by then.
    ASSERT_TRUE(thread.stop());
}

TEST(EventDispatcherLibEvTest, PostEventFromManyThreadsReachesTheThread)
{
    LibEvThread thread;
    EventTarget target;
    target.moveToThread(&thread);
    thread.start();

    constexpr int Posters = 4;
    constexpr int PerPoster = 250;
    std::vector<std::thread> posters;
    for (int i = 0; i < Posters; ++i) {
        posters.emplace_back([&target] {
            for (int n = 0; n < PerPoster; ++n)
                QCoreApplication::postEvent(&target, new QEvent(CustomType));
        });
    }
    for (auto& poster : posters)
        poster.join();

    QDeadlineTimer deadline(WaitMs);
    // Four threads with 250 events each make 1000. Several posts may share one wake-up, so the
    // count shows that no event gets lost when that happens.
    while (target.count.load() < Posters * PerPoster && !deadline.hasExpired())
        QThread::msleep(5);
    EXPECT_EQ(target.count.load(), Posters * PerPoster);
    EXPECT_EQ(target.receivedOn.load(), &thread);

    ASSERT_TRUE(thread.stop());
}

TEST(EventDispatcherLibEvTest, IdleLoopBlocksUntilPostEventOrQuitFromAnotherThread)
{
    LibEvThread thread;
    EventTarget target;
    target.moveToThread(&thread);
    std::atomic<int> passes{0};
    std::atomic<int> blocks{0};
    thread.start();

    // No timer and no socket from here on.
    QMetaObject::Connection onAwake;
    QMetaObject::Connection onBlock;
    ASSERT_TRUE(thread.call([&] {
        QAbstractEventDispatcher* dispatcher = dispatcherOfCurrentThread();
        // Connected without a context object, so the lambda runs directly on the worker that emits
        // the signal. That is why the counters are atomic.
        onAwake = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++passes; });
        onBlock = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] { ++blocks; });
    }));

    QThread::msleep(200);
    // Asleep, not spinning: a pass or two at most while settling.
    EXPECT_LE(passes.load(), 3);
    EXPECT_GE(blocks.load(), 1);

    QElapsedTimer clock;
    clock.start();
    QCoreApplication::postEvent(&target, new QEvent(CustomType));
    // With no timer or socket left, only the post itself can wake the loop. If it did not, this
    // wait would run into its limit.
    ASSERT_TRUE(target.received.wait(1000));
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(target.receivedOn.load(), &thread);
    ASSERT_TRUE(thread.call([&] {
        QObject::disconnect(onAwake);
        QObject::disconnect(onBlock);
    }));

    // Gives the loop time to fall asleep again, so that quit() too has to wake it.
    QThread::msleep(50);
    clock.restart();
    EXPECT_TRUE(thread.stop(1000));
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST(EventDispatcherLibEvTest, NestedEventLoopRunsTimersAndPostedEventsAndReturns)
{
    LibEvThread thread;
    thread.start();

    std::atomic<int> exitCode{-1};
    std::atomic<bool> timerFired{false};
    std::atomic<bool> postedRan{false};
    ASSERT_TRUE(thread.call([&] {
        QEventLoop loop;
        // The timer fires in the nested loop and queues a call there, which in turn ends the loop,
        // so both kinds of delivery must work for the code 7 to come out.
        QTimer::singleShot(20, &loop, [&] {
            timerFired = true;
            QMetaObject::invokeMethod(
                &loop,
                [&] {
                    postedRan = true;
                    loop.exit(7);
                },
                Qt::QueuedConnection);
        });
        // A way out if that chain breaks: the loop then ends with 1 and the check for 7 fails,
        // where it would otherwise wait on. Bound to loop, the timer cannot fire once that is
        // gone.
        QTimer::singleShot(WaitMs, &loop, [&] { loop.exit(1); });
        exitCode = loop.exec();
    }));

    EXPECT_EQ(exitCode.load(), 7);
    EXPECT_TRUE(timerFired.load());
    EXPECT_TRUE(postedRan.load());
    // The outer loop goes on.
    Latch later;
    ASSERT_TRUE(thread.call([&] { QTimer::singleShot(10, thread.context(), [&] { later.open(); }); }));
    EXPECT_TRUE(later.wait());
}

// --- Exceptions -------------------------------------------------------------------------

// Run directly on the test thread: the exception comes out of processEvents()
// and the next pass works, the zero timer that threw included.
TEST(EventDispatcherLibEvTest, ExceptionFromTimerHandlerLeavesProcessEvents)
{
    tesk::EventDispatcherLibEv dispatcher;
    TimerTarget target;
    target.onTimer = [](TimerTarget* self, int) {
        // timerEvent() records the delivery before it calls the hook, so the size is 1 during the
        // first one, and only that one throws.
        if (self->fired.size() == 1)
            throw std::runtime_error("first delivery fails");
    };
    dispatcher.registerTimer(0, Qt::PreciseTimer, &target);

    EXPECT_THROW(dispatcher.processEvents(QEventLoop::AllEvents), std::runtime_error);
    EXPECT_TRUE(dispatcher.processEvents(QEventLoop::AllEvents));
    EXPECT_TRUE(dispatcher.processEvents(QEventLoop::AllEvents));
    // The failed delivery and two good ones: the exception has not left the timer blocked or
    // removed.
    EXPECT_EQ(target.fired.size(), 3u);
    dispatcher.unregisterTimers(&target);
}

enum class ThrowFrom { Timer, QueuedSlot, SocketNotifier, TimerInNestedLoop };

namespace {

// Provides the last part of each test's name, for which gtest accepts letters, digits and
// underscores and needs the names to differ.
std::string throwFromName(const testing::TestParamInfo<ThrowFrom>& info)
{
    switch (info.param) {
    case ThrowFrom::Timer:
        return "Timer";
    case ThrowFrom::QueuedSlot:
        return "QueuedSlot";
    case ThrowFrom::SocketNotifier:
        return "SocketNotifier";
    case ThrowFrom::TimerInNestedLoop:
        return "TimerInNestedLoop";
    }
    return "Unknown";
}

} // namespace

class EventDispatcherLibEvExceptionIT : public testing::TestWithParam<ThrowFrom>
{
};

TEST_P(EventDispatcherLibEvExceptionIT, LeavesExecOfTheThreadAndTheLoopRunsAgain)
{
    SocketPair pair;
    ASSERT_TRUE(pair.valid());
    LibEvThread thread;
    thread.start();

    // These stay null in the cases that do not create them, so the deletes at the end do nothing
    // there.
    QTimer* timer = nullptr;
    QSocketNotifier* notifier = nullptr;
    switch (GetParam()) {
    case ThrowFrom::Timer:
        // The closure only sets the timer up and returns normally. The exception comes from a
        // later pass, so call() can be used here.
        ASSERT_TRUE(thread.call([&] {
            timer = new QTimer;
            timer->setSingleShot(true);
            QObject::connect(timer, &QTimer::timeout, [] { throw std::runtime_error("from timer"); });
            timer->start(10);
        }));
        break;
    case ThrowFrom::QueuedSlot:
        // The queued function itself throws, so call() would wait in vain for it to finish.
        thread.post([] { throw std::runtime_error("from queued slot"); });
        break;
    case ThrowFrom::SocketNotifier:
        ASSERT_TRUE(thread.call([&] {
            notifier = new QSocketNotifier(pair.fds[0], QSocketNotifier::Read);
            QObject::connect(notifier, &QSocketNotifier::activated, [&] {
                // Drained before the throw: a socket still readable would fire again once exec()
                // is entered, and more than one exception would be journalled.
                pair.drain(0);
                throw std::runtime_error("from socket notifier");
            });
        }));
        ASSERT_TRUE(pair.writeTo(1));
        break;
    case ThrowFrom::TimerInNestedLoop:
        thread.post([] {
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, [] { throw std::runtime_error("from nested loop"); });
            timer.start(10);
            // The exception leaves this inner loop first, then the runner's handler, then exec()
            // of the thread. The local timer and loop are destroyed on the way.
            loop.exec();
        });
        break;
    }

    ASSERT_TRUE(thread.exceptions().waitForCount(1));
    const std::string message = thread.exceptions().entries().front();
    // rfind() with position 0 only looks at the start of the text, so this is a test for the
    // prefix "from ".
    EXPECT_EQ(message.rfind("from ", 0), 0u) << message;

    // exec() was entered again and serves queued calls, timers and sockets.
    std::atomic<QThread*> ranOn{nullptr};
    ASSERT_TRUE(thread.call([&] { ranOn = QThread::currentThread(); }));
    EXPECT_EQ(ranOn.load(), &thread);
    // Once for the start and once after the exception. The call() above has already run in the
    // second round, so the count is up to date.
    EXPECT_EQ(thread.execCount(), 2);

    Latch timerAfter;
    Latch socketAfter;
    SocketPair other;
    ASSERT_TRUE(other.valid());
    QSocketNotifier* otherNotifier = nullptr;
    ASSERT_TRUE(thread.call([&] {
        QTimer::singleShot(10, thread.context(), [&] { timerAfter.open(); });
        otherNotifier = new QSocketNotifier(other.fds[0], QSocketNotifier::Read);
        QObject::connect(otherNotifier, &QSocketNotifier::activated, [&] {
            other.drain(0);
            socketAfter.open();
        });
    }));
    ASSERT_TRUE(other.writeTo(1));
    EXPECT_TRUE(timerAfter.wait());
    EXPECT_TRUE(socketAfter.wait());
    // Still the one entry from before: the calls, the timer and the socket after it caused no
    // further exception.
    EXPECT_EQ(thread.exceptions().entries().size(), 1u);

    ASSERT_TRUE(thread.call([&] {
        delete timer;
        delete notifier;
        delete otherNotifier;
    }));
    EXPECT_TRUE(thread.stop());
}

INSTANTIATE_TEST_SUITE_P(Sources, EventDispatcherLibEvExceptionIT,
                         testing::Values(ThrowFrom::Timer, ThrowFrom::QueuedSlot, ThrowFrom::SocketNotifier,
                                         ThrowFrom::TimerInNestedLoop),
                         throwFromName);

TEST(EventDispatcherLibEvSocketIT, EventsReadyInAThrowingPassAreDeliveredAfterwards)
{
    SocketPair first;
    SocketPair second;
    ASSERT_TRUE(first.valid() && second.valid());
    LibEvThread thread;
    thread.start();

    std::vector<std::unique_ptr<TimerTarget>> targets;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    ASSERT_TRUE(thread.call([&] {
        // Two timers and two sockets become ready in one pass and every
        // handler throws: each exception must reach exec()'s caller, none
        // may be lost or swallowed, and each handler runs once.
        for (int i = 0; i < 2; ++i) {
            targets.push_back(std::make_unique<TimerTarget>());
            targets.back()->onTimer = [](TimerTarget* self, int id) {
                // Killed before the throw, as a repeating timer would otherwise throw again in a
                // later round. The socket handler drains and disables its notifier first for the
                // same reason.
                self->killTimer(id);
                throw std::runtime_error("timer");
            };
            targets.back()->startTimer(5, Qt::PreciseTimer);
        }
        for (const SocketPair* pair : {&first, &second}) {
            notifiers.push_back(std::make_unique<QSocketNotifier>(pair->fds[0], QSocketNotifier::Read));
            QSocketNotifier* n = notifiers.back().get();
            QObject::connect(n, &QSocketNotifier::activated, [pair, n] {
                pair->drain(0);
                n->setEnabled(false);
                throw std::runtime_error("socket");
            });
            pair->writeTo(1);
        }
        // Keeps the worker busy past the 5 ms, so the timers are due and the sockets readable when
        // the loop next looks.
        QThread::msleep(20);
    }));

    ASSERT_TRUE(thread.exceptions().waitForCount(4));
    QThread::msleep(30);
    std::vector<std::string> entries = thread.exceptions().entries();
    // Sorted because the order in which timers and sockets are served is not checked.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"socket", "socket", "timer", "timer"}));
    // One start and four exceptions, each of which ended one round of exec().
    EXPECT_EQ(thread.execCount(), 5);
    ASSERT_TRUE(thread.call([&] {
        // Cleared on the worker, because timers and notifiers have to be unregistered on the
        // thread they belong to.
        targets.clear();
        notifiers.clear();
    }));
}

TEST(EventDispatcherLibEvTest, ExceptionInNestedLoopCanBeCaughtByTheHandlerThatRanIt)
{
    LibEvThread thread;
    thread.start();

    // A plain string is enough: it is written before call() opens its latch and read after the
    // wait on it, and the latch's mutex orders the two.
    std::string caught;
    std::atomic<int> exitCode{-1};
    ASSERT_TRUE(thread.call([&] {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [] { throw std::runtime_error("nested"); });
        timer.start(5);
        try {
            // The exception comes out of this exec() and is caught in the same queued function, so
            // the outer loop never sees it. The empty journal and the count of 1 below confirm
            // that.
            loop.exec();
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        // The same loop object can run again after the exception.
        QTimer::singleShot(5, &loop, [&] { loop.exit(3); });
        exitCode = loop.exec();
    }));

    EXPECT_EQ(caught, "nested");
    EXPECT_EQ(exitCode.load(), 3);
    EXPECT_TRUE(thread.exceptions().entries().empty());
    EXPECT_EQ(thread.execCount(), 1);
}
