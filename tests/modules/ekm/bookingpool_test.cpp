// The booking pool's teardown: work that ignores its stop is left behind
// after the grace period, answered once, and the pool outlives it. And its
// watch: a request is answered at its own time-out whatever came before it.
// And its hand-over under load: every booking ends exactly once, in every
// way one can end, with as many or as few threads as workers. And a work
// lets go of what it holds before its answer goes out.

#include "modules/ekm/bookingpool.h"

#include "common/extension/ekmwire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using tesk::ekm::BookingPool;

// A gate the work waits at until the test opens it.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool left = false;
};

// The answers handed to the callback.
struct Answers
{
    std::mutex mutex;
    std::condition_variable added;
    QList<QVariantMap> maps;
};

void collect(QVariantMap* map, void* context)
{
    auto* answers = static_cast<Answers*>(context);
    std::lock_guard lock(answers->mutex);
    answers->maps.append(*map);
    answers->added.notify_all();
}

TEST(BookingPoolTest, ShutdownLeavesWorkThatIgnoresItsStopAfterTheGracePeriod)
{
    Gate gate;
    Answers answers;
    {
        BookingPool pool(1);
        ASSERT_TRUE(pool.submit(collect, &answers, QStringLiteral("engine"), 600000,
                                [&gate](const std::atomic<bool>&) {
                                    std::unique_lock lock(gate.mutex);
                                    gate.entered = true;
                                    gate.changed.notify_all();
                                    gate.changed.wait(lock, [&] { return gate.open; });
                                    gate.left = true;
                                    return QVariantMap{{tesk::ekm::key::rc(), 0}};
                                }));
        {
            std::unique_lock lock(gate.mutex);
            gate.changed.wait(lock, [&] { return gate.entered; });
        }
        EXPECT_EQ(pool.shutdown(std::chrono::milliseconds(50)), 1);
        {
            std::lock_guard lock(answers.mutex);
            ASSERT_EQ(answers.maps.size(), 1);
            EXPECT_EQ(answers.maps[0].value("error").toString(), "The engine kernel was shut down");
        }
        // A second shutdown has nothing left to do.
        EXPECT_EQ(pool.shutdown(std::chrono::milliseconds(50)), 0);
        {
            std::lock_guard lock(gate.mutex);
            gate.open = true;
        }
        gate.changed.notify_all();
        // The pool goes only once the work left behind has ended.
    }
    EXPECT_TRUE(gate.left);
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.maps.size(), 1);
}

// What the answer's callback saw of a token only the work held.
struct Release
{
    std::weak_ptr<int> token;
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> releasedBeforeTheAnswer;
};

void noteRelease(QVariantMap*, void* context)
{
    auto* release = static_cast<Release*>(context);
    std::lock_guard lock(release->mutex);
    release->releasedBeforeTheAnswer = release->token.expired();
    release->answered.notify_all();
}

TEST(BookingPoolTest, WhatTheWorkHoldsIsLetGoBeforeItsAnswer)
{
    Release release;
    BookingPool pool(1);
    auto token = std::make_shared<int>(1);
    release.token = token;
    ASSERT_TRUE(pool.submit(noteRelease, &release, QStringLiteral("engine"), 600000,
                            [held = std::move(token)](const std::atomic<bool>&) {
                                return QVariantMap{{tesk::ekm::key::rc(), *held}};
                            }));
    std::unique_lock lock(release.mutex);
    release.answered.wait(lock, [&] { return release.releasedBeforeTheAnswer.has_value(); });
    EXPECT_TRUE(*release.releasedBeforeTheAnswer);
}

TEST(BookingPoolTest, ShutdownWaitsForWorkThatHearsItsStop)
{
    Answers answers;
    BookingPool pool(2);
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.submit(collect, &answers, QStringLiteral("engine"), 600000,
                                [&started](const std::atomic<bool>& stop) {
                                    ++started;
                                    while (!stop)
                                        std::this_thread::yield();
                                    return QVariantMap{{tesk::ekm::key::rc(), 0}};
                                }));
    }
    while (started < 2)
        std::this_thread::yield();
    EXPECT_EQ(pool.shutdown(std::chrono::milliseconds(600000)), 0);
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.maps.size(), 2);
}

TEST(BookingPoolTest, QueuedRequestTimesOutAtItsOwnDeadlineWhateverWasBookedBeforeIt)
{
    struct Case
    {
        const char* name;
        // The time-outs of the work that holds the one worker and of the
        // request queued behind it, which never gets to run.
        quint64 holdingMs;
        quint64 queuedMs;
    };
    for (const Case& c : {Case{"an earlier deadline booked after a later one", 600000, 50},
                          Case{"a later deadline booked after an earlier one", 50, 100}}) {
        SCOPED_TRACE(c.name);
        Gate gate;
        Answers answers;
        BookingPool pool(1);
        ASSERT_TRUE(pool.submit(collect, &answers, QStringLiteral("holding"), c.holdingMs,
                                [&gate](const std::atomic<bool>&) {
                                    std::unique_lock lock(gate.mutex);
                                    gate.entered = true;
                                    gate.changed.notify_all();
                                    gate.changed.wait(lock, [&] { return gate.open; });
                                    return QVariantMap{{tesk::ekm::key::rc(), 0}};
                                }));
        {
            std::unique_lock lock(gate.mutex);
            gate.changed.wait(lock, [&] { return gate.entered; });
        }
        ASSERT_TRUE(pool.submit(collect, &answers, QStringLiteral("queued"), c.queuedMs,
                                [](const std::atomic<bool>&) { return QVariantMap{{tesk::ekm::key::rc(), 0}}; }));
        {
            std::unique_lock lock(answers.mutex);
            const bool answered = answers.added.wait_for(lock, std::chrono::seconds(60), [&] {
                return std::any_of(answers.maps.cbegin(), answers.maps.cend(), [](const QVariantMap& map) {
                    return map.value(tesk::ekm::key::engineId()).toString() == QLatin1String("queued");
                });
            });
            ASSERT_TRUE(answered);
            for (const QVariantMap& map : std::as_const(answers.maps)) {
                if (map.value(tesk::ekm::key::engineId()).toString() == QLatin1String("queued")) {
                    EXPECT_EQ(map.value("error").toString(), "timed out");
                }
            }
        }
        {
            std::lock_guard lock(gate.mutex);
            gate.open = true;
        }
        gate.changed.notify_all();
        EXPECT_EQ(pool.shutdown(), 0);
    }
}

// A request's own answers, however many come.
struct Booking
{
    std::mutex* mutex;
    std::condition_variable* added;
    QList<QVariantMap> answers;
};

void record(QVariantMap* map, void* context)
{
    auto* booking = static_cast<Booking*>(context);
    std::lock_guard lock(*booking->mutex);
    booking->answers.append(*map);
    booking->added->notify_all();
}

TEST(BookingPoolTest, ManyThreadsBookingAtOnceGetEachAnswerOnceFromTheirOwnWork)
{
    struct Case
    {
        const char* name;
        int workers;
        int threads;
        int perThread;
    };
    for (const Case& c : {Case{"more booking threads than workers", 4, 16, 150},
                          Case{"fewer booking threads than workers", 8, 2, 300},
                          Case{"one worker", 1, 8, 100}}) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable added;
        std::vector<Booking> bookings(size_t(c.threads * c.perThread), Booking{&mutex, &added, {}});
        std::atomic<int> running{0};
        std::atomic<int> mostRunning{0};
        {
            BookingPool pool(c.workers);
            std::vector<std::thread> threads;
            for (int t = 0; t < c.threads; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < c.perThread; ++i) {
                        const int index = t * c.perThread + i;
                        const bool accepted = pool.submit(
                            record, &bookings[size_t(index)], QString::number(index), 600000,
                            [&, index](const std::atomic<bool>&) {
                                const int now = ++running;
                                int most = mostRunning;
                                while (now > most && !mostRunning.compare_exchange_weak(most, now)) {
                                }
                                --running;
                                return QVariantMap{{tesk::ekm::key::rc(), 0}, {QStringLiteral("index"), index}};
                            });
                        EXPECT_TRUE(accepted);
                    }
                });
            }
            for (std::thread& thread : threads)
                thread.join();
            std::unique_lock lock(mutex);
            const bool all = added.wait_for(lock, std::chrono::seconds(120), [&] {
                return std::all_of(bookings.cbegin(), bookings.cend(),
                                   [](const Booking& booking) { return !booking.answers.isEmpty(); });
            });
            ASSERT_TRUE(all);
        }
        EXPECT_LE(mostRunning.load(), c.workers);
        for (size_t index = 0; index < bookings.size(); ++index) {
            const QList<QVariantMap>& answers = bookings[index].answers;
            ASSERT_EQ(answers.size(), 1) << index;
            EXPECT_EQ(answers[0].value("index").toInt(), int(index));
            EXPECT_EQ(answers[0].value(tesk::ekm::key::engineId()).toString(), QString::number(index));
            EXPECT_EQ(answers[0].value(tesk::ekm::key::rc()).toInt(), 0);
        }
    }
}

TEST(BookingPoolTest, ABookingMadeWhileEveryWorkerWaitsRunsEveryTime)
{
    // One booking at a time finds the workers waiting each time: a wake-up
    // lost on the way would leave one unanswered until its time-out.
    std::mutex mutex;
    std::condition_variable added;
    BookingPool pool(3);
    for (int i = 0; i < 3000; ++i) {
        Booking booking{&mutex, &added, {}};
        ASSERT_TRUE(pool.submit(record, &booking, QStringLiteral("engine"), 600000, [](const std::atomic<bool>&) {
            return QVariantMap{{tesk::ekm::key::rc(), 0}};
        }));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(added.wait_for(lock, std::chrono::seconds(60), [&] { return !booking.answers.isEmpty(); })) << i;
        EXPECT_EQ(booking.answers[0].value(tesk::ekm::key::rc()).toInt(), 0);
    }
}

TEST(BookingPoolTest, EveryWayABookingEndsUnderLoadAnswersItOnce)
{
    // Bookings of every kind from several threads at once on two workers:
    // first those that end on their own, then, behind two that hold the
    // workers until told to stop, some that time out in the queue and some
    // still there at a shutdown.
    enum Kind { Answers, Throws, TimesOut, TimesOutQueued, ShutDownQueued, ShutDownRunning };
    std::mutex mutex;
    std::condition_variable added;
    constexpr int perKind = 40;
    std::map<Kind, std::vector<Booking>> bookings;
    for (Kind kind : {Answers, Throws, TimesOut, TimesOutQueued, ShutDownQueued})
        bookings[kind].assign(perKind, Booking{&mutex, &added, {}});
    bookings[ShutDownRunning].assign(2, Booking{&mutex, &added, {}});
    std::atomic<int> startedRunning{0};
    std::atomic<int> stoppedRunning{0};
    std::atomic<int> ranQueued{0};
    BookingPool pool(2);
    const auto work = [&](Kind kind) {
        return [&, kind](const std::atomic<bool>& stop) {
            if (kind == Throws)
                throw std::runtime_error("broken work");
            if (kind == TimesOutQueued || kind == ShutDownQueued)
                ++ranQueued;
            if (kind == TimesOut || kind == ShutDownRunning) {
                ++startedRunning;
                // Runs until told that nobody waits any more.
                while (!stop)
                    std::this_thread::yield();
                ++stoppedRunning;
            }
            return QVariantMap{{tesk::ekm::key::rc(), 0}};
        };
    };
    const auto timeoutOf = [](Kind kind) -> quint64 { return kind == TimesOut || kind == TimesOutQueued ? 30 : 600000; };
    const auto bookFromThreads = [&](std::initializer_list<Kind> kinds) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; i < perKind; i += 4) {
                    for (Kind kind : kinds) {
                        EXPECT_TRUE(pool.submit(record, &bookings[kind][size_t(i)], QString::number(kind), timeoutOf(kind),
                                                work(kind)));
                    }
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    };
    const auto waitFor = [&](std::initializer_list<Kind> kinds) {
        std::unique_lock lock(mutex);
        return added.wait_for(lock, std::chrono::seconds(120), [&] {
            for (Kind kind : kinds) {
                for (const Booking& booking : bookings[kind]) {
                    if (booking.answers.isEmpty())
                        return false;
                }
            }
            return true;
        });
    };
    bookFromThreads({Answers, Throws, TimesOut});
    ASSERT_TRUE(waitFor({Answers, Throws, TimesOut}));
    for (Booking& booking : bookings[ShutDownRunning]) {
        ASSERT_TRUE(pool.submit(record, &booking, QString::number(ShutDownRunning), timeoutOf(ShutDownRunning),
                                work(ShutDownRunning)));
    }
    bookFromThreads({TimesOutQueued, ShutDownQueued});
    ASSERT_TRUE(waitFor({TimesOutQueued}));
    EXPECT_EQ(pool.shutdown(std::chrono::seconds(60)), 0);
    EXPECT_EQ(ranQueued.load(), 0);
    // Every one that ran heard its stop: at its time-out or at the shutdown.
    // How many of those that time out ran before it, rather than timing out
    // in the queue, depends on the machine's load.
    EXPECT_GE(startedRunning.load(), 2);
    EXPECT_EQ(stoppedRunning.load(), startedRunning.load());
    std::lock_guard lock(mutex);
    for (const auto& [kind, list] : bookings) {
        for (const Booking& booking : list) {
            SCOPED_TRACE(kind);
            ASSERT_EQ(booking.answers.size(), 1);
            const QVariantMap& answer = booking.answers[0];
            EXPECT_EQ(answer.value(tesk::ekm::key::engineId()).toString(), QString::number(kind));
            const QString error = answer.value("error").toString();
            EXPECT_EQ(answer.value(tesk::ekm::key::rc()).toInt(), kind == Answers ? 0 : -1);
            if (kind == Throws) {
                EXPECT_EQ(error, "broken work");
            } else if (kind == TimesOut || kind == TimesOutQueued) {
                EXPECT_EQ(error, "timed out");
            } else if (kind == ShutDownQueued || kind == ShutDownRunning) {
                EXPECT_EQ(error, "The engine kernel was shut down");
            }
        }
    }
}

TEST(BookingPoolTest, ARunningRequestTimesOutWhateverWasAnsweredBeforeIt)
{
    // The pool may run empty between bookings; a time-out booked then, earlier
    // or later than the one answered before, must still be kept.
    struct Case
    {
        const char* name;
        quint64 answeredMs;
        quint64 runningMs;
    };
    for (const Case& c : {Case{"an earlier deadline after a later one", 600000, 50},
                          Case{"a later deadline after an earlier one", 20, 150},
                          Case{"the same time-out", 100, 100}}) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable added;
        BookingPool pool(1);
        Booking first{&mutex, &added, {}};
        ASSERT_TRUE(pool.submit(record, &first, QStringLiteral("first"), c.answeredMs,
                                [](const std::atomic<bool>&) { return QVariantMap{{tesk::ekm::key::rc(), 0}}; }));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(added.wait_for(lock, std::chrono::seconds(60), [&] { return !first.answers.isEmpty(); }));
        }
        Booking running{&mutex, &added, {}};
        std::atomic<bool> stopped{false};
        ASSERT_TRUE(pool.submit(record, &running, QStringLiteral("running"), c.runningMs,
                                [&stopped](const std::atomic<bool>& stop) {
                                    while (!stop)
                                        std::this_thread::yield();
                                    stopped = true;
                                    return QVariantMap{{tesk::ekm::key::rc(), 0}};
                                }));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(added.wait_for(lock, std::chrono::seconds(60), [&] { return !running.answers.isEmpty(); }));
            EXPECT_EQ(running.answers[0].value("error").toString(), "timed out");
        }
        EXPECT_EQ(pool.shutdown(std::chrono::seconds(60)), 0);
        EXPECT_TRUE(stopped);
        std::lock_guard lock(mutex);
        EXPECT_EQ(running.answers.size(), 1);
    }
}

} // namespace
