/*
 * Exercises the dbpg module's event subscriptions against a live PostgreSQL server. A test books
 * callbacks with a Recorder as context, sends notifications with pg_notify over a separate session
 * or cuts the listener's connection, then checks what the recorders hold. Callbacks run on a
 * module thread while the test thread waits, so a Recorder locks its list and signals arrivals.
 * Where a test must show that something did not arrive, it first waits for a later event or lets a
 * fixed time pass. The module has to be loaded, then set up, before anything can be booked.
 */
#include "moduleloader.h"
#include "testdatabase.h"

#include "support/owncluster.h"
#include "support/qtprinters.h"


#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

namespace rc = tesk::dbpg::rc;

// One delivered event together with the thread that ran the callback, so a test can compare that
// thread with its own.
struct Received
{
    QVariantMap event;
    std::thread::id thread;
};

// Set by a test once teardown has returned; from then on Recorder::add counts each call it gets.
// Both are atomic because callbacks read and write them from another thread.
std::atomic<bool> g_tornDown{false};
std::atomic<int> g_callsAfterTeardown{0};

// Collects the events one subscription context receives.
class Recorder
{
public:
    void add(const QVariantMap& event)
    {
        // A late call is counted and still recorded, so it shows both in the counter and in the
        // size of the list.
        if (g_tornDown)
            ++g_callsAfterTeardown;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stores a copy of the map, so the record does not depend on what becomes of the caller's
        // event.
        m_received.append({event, std::this_thread::get_id()});
        m_changed.notify_all();
    }

    // The count is the total since the recorder was created, not the number of new events: with
    // one event already held, waitFor(2) needs one more and waitFor(1) returns at once. The
    // predicate is checked under the lock, so an event that arrives before the wait begins is not
    // missed. Returns false on timeout.
    bool waitFor(int count, int timeoutMs = 15000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_received.size() >= count; });
    }

    // Hands out a copy, so callers can loop over it without holding the lock while callbacks go on
    // appending.
    QList<Received> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    // The events of that name received so far.
    QList<Received> named(const QString& event)
    {
        // Takes no lock here: received() locks for itself, and the mutex is not recursive, so
        // locking around that call would deadlock.
        QList<Received> found;
        for (const Received& r : received()) {
            if (r.event.value(QStringLiteral("event")).toString() == event)
                found.append(r);
        }
        return found;
    }

    // Counts only events of the given name, which waitFor cannot do. With four events held and too
    // few of that name, it waits up to 50 ms for a fifth and then counts again. An event that
    // slips in between the two reads costs at most one such slice.
    bool waitForNamed(const QString& event, int count, int timeoutMs = 15000)
    {
        QElapsedTimer waited;
        waited.start();
        while (named(event).size() < count) {
            if (waited.elapsed() > timeoutMs)
                return false;
            waitFor(int(received().size()) + 1, 50);
        }
        return true;
    }

    // Lists payloads in arrival order whatever the event's name, so it suits recorders that expect
    // a single event.
    QStringList payloads()
    {
        QStringList list;
        for (const Received& r : received())
            list.append(r.event.value(QStringLiteral("payload")).toString());
        return list;
    }

private:
    // Guards m_received; m_changed is signalled after each append.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<Received> m_received;
};

// Does the same as callbackB; two separate functions are needed because unbook tells subscriptions
// apart by callback.
void callbackA(QVariantMap* event, void* context)
{
    // The cast relies on book having been given a Recorder pointer as context.
    static_cast<Recorder*>(context)->add(*event);
}

void callbackB(QVariantMap* event, void* context)
{
    static_cast<Recorder*>(context)->add(*event);
}

// Loads the module for each test but leaves setting it up to the test, because one of them
// connects to a server of its own.
class DbpgEventsIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // These globals outlive a test, and the teardown test leaves the flag true, so they are
        // reset here.
        g_tornDown = false;
        g_callsAfterTeardown = 0;
        const QString missing = TestDatabase::missingEnvironment();
        // A missing environment is a failure, not a skip. The macro returns from SetUp, so the
        // module is not loaded and the test body does not run.
        if (!missing.isEmpty())
            GTEST_FAIL() << missing.toStdString();
        ASSERT_TRUE(m_module.load()) << m_module.errorString().toStdString();
    }

    // Also runs after tests that tore the module down themselves, so teardown gets called a second
    // time there.
    void TearDown() override { m_module.teardown(); }

    void setUpModule()
    {
        const QVariantMap answer =
            m_module.setup(TestDatabase::setupMap(TestDatabase::runDatabase(), TestDatabase::uniqueName("events")));
        ASSERT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
        // Notifications go through a connection of the test's own, so they reach the module by way
        // of the server.
        m_session = std::make_unique<PlainSession>(TestDatabase::runDatabase());
        ASSERT_TRUE(m_session->isOpen()) << m_session->error().toStdString();
    }

    void book(const QString& event, yvo_callback callback, Recorder* recorder)
    {
        const QVariantMap answer = m_module.book(event, callback, recorder);
        // Compares the whole answer, so an extra key beside a zero rc fails too.
        EXPECT_EQ(answer, (QVariantMap{{QStringLiteral("rc"), 0}})) << ModuleLoader::error(answer).toStdString();
    }

    void notify(const QString& event, const QString& payload)
    {
        // The function form of NOTIFY takes the channel as an ordinary text parameter, so case,
        // quotes and spaces go through without quoting.
        EXPECT_TRUE(m_session->exec(QStringLiteral("SELECT pg_notify($1, $2)"), {event, payload}))
            << m_session->error().toStdString();
    }

    ModuleLoader m_module;
    // Stays null unless setUpModule ran, so notify depends on that call.
    std::unique_ptr<PlainSession> m_session;
};

TEST_F(DbpgEventsIT, EveryNotifyReachesEachSubscriptionOnceOnAModuleThread)
{
    setUpModule();
    // Case, quotes and a space: the channel name must travel quoted.
    const QString event = TestDatabase::uniqueName(QStringLiteral("Evt \"q\" x"));
    const QString other = TestDatabase::uniqueName(QStringLiteral("other"));
    const QString sentinel = TestDatabase::uniqueName(QStringLiteral("sentinel"));
    // The recorder named twice is booked two times with the same callback and context, which
    // counts as two subscriptions. The sentinel has its own recorder, so waiting on it is not
    // satisfied by other events.
    Recorder first, second, viaB, twice, otherEvent, end;
    book(event, callbackA, &first);
    book(event, callbackA, &second);
    book(event, callbackB, &viaB);
    book(event, callbackA, &twice);
    book(event, callbackA, &twice);
    book(other, callbackA, &otherEvent);
    book(sentinel, callbackB, &end);

    notify(event, QStringLiteral("p1"));
    notify(event, QStringLiteral("p2"));
    // Notifications of one session arrive in commit order: after this one, the others are in.
    notify(sentinel, QStringLiteral("end"));
    ASSERT_TRUE(end.waitFor(1));

    const QStringList both = {QStringLiteral("p1"), QStringLiteral("p2")};
    EXPECT_EQ(first.payloads(), both);
    EXPECT_EQ(second.payloads(), both);
    EXPECT_EQ(viaB.payloads(), both);
    // Both deliveries of p1 come before those of p2: one notification goes to all its
    // subscriptions before the next is handled.
    EXPECT_EQ(twice.payloads(),
              (QStringList{QStringLiteral("p1"), QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p2")}));
    EXPECT_TRUE(otherEvent.received().isEmpty());

    const QList<Received> received = first.received();
    // Fatal, because first() below needs a list that is not empty.
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received.first().event,
              (QVariantMap{{QStringLiteral("event"), event}, {QStringLiteral("payload"), QStringLiteral("p1")}}));
    EXPECT_NE(received.first().thread, std::this_thread::get_id());
}

TEST_F(DbpgEventsIT, UnbookStopsDeliveryForThatCallbackOnly)
{
    setUpModule();
    const QString event = TestDatabase::uniqueName(QStringLiteral("unbooked"));
    const QString sentinel = TestDatabase::uniqueName(QStringLiteral("sentinel"));
    Recorder first, second, viaB, end;
    book(event, callbackA, &first);
    book(event, callbackA, &second);
    book(event, callbackB, &viaB);
    book(sentinel, callbackB, &end);

    // Unbooking names the event and the callback but no context, so this one call ends the
    // subscriptions of both first and second.
    EXPECT_EQ(m_module.unbook(event, callbackA), (QVariantMap{{QStringLiteral("rc"), 0}}));
    notify(event, QStringLiteral("after"));
    notify(sentinel, QStringLiteral("1"));
    ASSERT_TRUE(end.waitFor(1));
    EXPECT_TRUE(first.received().isEmpty());
    EXPECT_TRUE(second.received().isEmpty());
    EXPECT_EQ(viaB.payloads(), QStringList{QStringLiteral("after")});

    // The last subscription gone, nothing arrives any more; unbooking again is harmless.
    EXPECT_EQ(m_module.unbook(event, callbackB), (QVariantMap{{QStringLiteral("rc"), 0}}));
    EXPECT_EQ(m_module.unbook(event, callbackB), (QVariantMap{{QStringLiteral("rc"), 0}}));
    notify(event, QStringLiteral("later"));
    notify(sentinel, QStringLiteral("2"));
    // Two, because the first sentinel is still in the recorder.
    ASSERT_TRUE(end.waitFor(2));
    EXPECT_EQ(viaB.payloads(), QStringList{QStringLiteral("after")});

    // Booking again after the UNLISTEN works.
    book(event, callbackA, &first);
    notify(event, QStringLiteral("again"));
    // Nothing had reached this recorder before, so the first event to arrive must be the new one.
    ASSERT_TRUE(first.waitFor(1));
    EXPECT_EQ(first.payloads(), QStringList{QStringLiteral("again")});
}

TEST_F(DbpgEventsIT, BadSubscriptionsAreRefused)
{
    setUpModule();
    Recorder recorder;
    // A message and callback to refuse, with the code that both book and unbook must answer.
    struct Case
    {
        QVariantMap message;
        yvo_callback callback;
        int code;
    };
    // The event name is valid here, so the missing mid alone causes the refusal, and the code
    // differs from that of a bad event.
    const QVariantMap noMid{{QStringLiteral("module"), QStringLiteral("dbpg")},
                            {QStringLiteral("input"), QVariantMap{{QStringLiteral("event"), QStringLiteral("e")}}}};
    // A QVariant holding 5 would convert to the text "5", so this case shows that the type itself
    // is checked.
    const QVariantMap numberEvent{{QStringLiteral("module"), QStringLiteral("dbpg")},
                                  {QStringLiteral("mid"), tesk::dbpg::EventMid},
                                  {QStringLiteral("input"), QVariantMap{{QStringLiteral("event"), 5}}}};
    // PostgreSQL keeps 63 bytes of an identifier by default, so 64 letters are one too many, while
    // 63 are accepted at the end of the test.
    const Case cases[] = {
        {ModuleLoader::eventMessage(QString()), callbackA, rc::BadEvent},
        {ModuleLoader::eventMessage(QString(64, QLatin1Char('e'))), callbackA, rc::BadEvent},
        {ModuleLoader::eventMessage(QStringLiteral("e")), nullptr, rc::BadEvent},
        {numberEvent, callbackA, rc::BadEvent},
        {noMid, callbackA, rc::BadRequest},
    };
    for (const Case& c : cases) {
        const QVariantMap booked = m_module.book(c.message, c.callback, &recorder);
        EXPECT_EQ(ModuleLoader::code(booked), c.code) << ModuleLoader::error(booked).toStdString();
        EXPECT_FALSE(ModuleLoader::error(booked).isEmpty());
        EXPECT_EQ(ModuleLoader::code(m_module.unbook(c.message, c.callback)), c.code);
    }
    // The longest name PostgreSQL keeps whole is fine.
    book(QString(63, QLatin1Char('e')), callbackA, &recorder);
}

TEST_F(DbpgEventsIT, TheListenerReconnectsAndListensAgain)
{
    setUpModule();
    const QString event = TestDatabase::uniqueName(QStringLiteral("survivor"));
    Recorder recorder, failed;
    book(event, callbackA, &recorder);
    book(QStringLiteral("on_connection_failed_permanently"), callbackA, &failed);

    // Shared tail of two queries: one counts the listener's backends, the other terminates them.
    // The application name keeps the test's own session out of it.
    const QString listener =
        QStringLiteral(" FROM pg_stat_activity WHERE datname = $1 AND application_name = 'quillon-dbpg-events'");
    const auto pids = m_session->query(QStringLiteral("SELECT pid") + listener, {TestDatabase::runDatabase()});
    ASSERT_TRUE(pids) << m_session->error().toStdString();
    // Makes sure there is exactly one connection to cut; with none, the rest would pass without a
    // reconnect.
    ASSERT_EQ(pids->size(), 1);
    ASSERT_TRUE(
        m_session->exec(QStringLiteral("SELECT pg_terminate_backend(pid)") + listener, {TestDatabase::runDatabase()}));

    // Notifications sent while it reconnects are lost; keep sending until one arrives.
    QElapsedTimer waited;
    waited.start();
    // Looks for the event by name, since the recorder is also told of the lost connection and a
    // plain count would end the loop too early.
    while (recorder.named(event).isEmpty()) {
        ASSERT_LT(waited.elapsed(), 15000) << "no event after the listener's connection was cut";
        notify(event, QStringLiteral("ping"));
        // Paces the loop: it returns on the next event or after 100 ms, then another ping is sent
        // if needed.
        recorder.waitFor(int(recorder.received().size()) + 1, 100);
    }
    // A drop that the listener recovers from must not be reported as permanent.
    EXPECT_TRUE(failed.named(QStringLiteral("on_connection_failed_permanently")).isEmpty());
}

// A subscriber here is a callback with its context, and none of them books on_lost_connection.
TEST_F(DbpgEventsIT, ADroppedConnectionIsAnnouncedOnceToEverySubscriberUnasked)
{
    setUpModule();
    const QString event = TestDatabase::uniqueName(QStringLiteral("dropped"));
    const QString other = TestDatabase::uniqueName(QStringLiteral("dropped_other"));
    Recorder first, second, viaB;
    // Two events of one subscriber: it still hears of the drop once.
    book(event, callbackA, &first);
    book(other, callbackA, &first);
    book(event, callbackA, &second);
    book(other, callbackB, &viaB);

    const QString listener =
        QStringLiteral(" FROM pg_stat_activity WHERE datname = $1 AND application_name = 'quillon-dbpg-events'");
    ASSERT_TRUE(
        m_session->exec(QStringLiteral("SELECT pg_terminate_backend(pid)") + listener, {TestDatabase::runDatabase()}))
        << m_session->error().toStdString();

    const QString lost = QStringLiteral("on_lost_connection");
    for (Recorder* recorder : {&first, &second, &viaB})
        ASSERT_TRUE(recorder->waitForNamed(lost, 1)) << "the dropped connection was not announced";
    // Once the listener is back, events flow again; the drop was told only once.
    QElapsedTimer waited;
    waited.start();
    // Counting waits until events flow again, which gives a repeated announcement during the
    // reconnect the chance to show up.
    while (second.named(event).isEmpty()) {
        ASSERT_LT(waited.elapsed(), 15000) << "no event after the listener came back";
        notify(event, QStringLiteral("ping"));
        second.waitFor(int(second.received().size()) + 1, 100);
    }
    for (Recorder* recorder : {&first, &second, &viaB}) {
        const QList<Received> announced = recorder->named(lost);
        ASSERT_EQ(announced.size(), 1);
        EXPECT_EQ(announced.first().event,
                  (QVariantMap{{QStringLiteral("event"), lost}, {QStringLiteral("payload"), QString()}}));
        EXPECT_NE(announced.first().thread, std::this_thread::get_id());
    }

    // A subscriber that unbooked everything hears of no later drop.
    EXPECT_EQ(m_module.unbook(other, callbackB), (QVariantMap{{QStringLiteral("rc"), 0}}));
    ASSERT_TRUE(
        m_session->exec(QStringLiteral("SELECT pg_terminate_backend(pid)") + listener, {TestDatabase::runDatabase()}))
        << m_session->error().toStdString();
    // Counts are cumulative, so two means the second drop was announced. Once both remaining
    // subscribers have it, viaB's unchanged count is meaningful.
    ASSERT_TRUE(second.waitForNamed(lost, 2));
    ASSERT_TRUE(first.waitForNamed(lost, 2));
    EXPECT_EQ(viaB.named(lost).size(), 1);
}

TEST_F(DbpgEventsIT, NothingIsDeliveredAfterTeardown)
{
    setUpModule();
    const QString event = TestDatabase::uniqueName(QStringLiteral("flood"));
    Recorder recorder;
    book(event, callbackA, &recorder);

    std::atomic<bool> sending{true};
    // The lambda captures locals by reference, so the thread must be joined before the test
    // returns. It uses a session of its own and also stops if a send fails.
    std::thread sender([&] {
        PlainSession session(TestDatabase::runDatabase());
        while (sending && session.exec(QStringLiteral("SELECT pg_notify($1, 'x')"), {event}))
            QThread::usleep(500);
    });
    // Not fatal on purpose: returning here would destroy a thread that is still joinable, which
    // terminates the process.
    EXPECT_TRUE(recorder.waitFor(5));
    m_module.teardown();
    g_tornDown = true;
    // Taken after teardown while the sender is still running; at one send per 500 microseconds or
    // slower, the pause below leaves room for up to about 600 more notifications.
    const qsizetype delivered = recorder.received().size();
    QThread::msleep(300);
    sending = false;
    sender.join();

    EXPECT_EQ(g_callsAfterTeardown.load(), 0);
    EXPECT_EQ(recorder.received().size(), delivered);
    // After teardown, bookings and commands alike are refused as not running.
    EXPECT_EQ(ModuleLoader::code(m_module.book(event, callbackA, &recorder)), rc::NotRunning);
    EXPECT_EQ(ModuleLoader::code(
                  m_module.command(QStringLiteral("utils.getSchemaVersion"), QVariantList{1, QStringLiteral("scan")})),
              rc::NotRunning);
}

TEST_F(DbpgEventsIT, AServerGoneForGoodIsReportedToItsSubscribers)
{
    // This test stops the server, so it starts one of its own instead of using the shared one.
    testsupport::OwnCluster cluster;
    QString error;
    ASSERT_TRUE(cluster.start(&error)) << error.toStdString();
    tesk::dbpg::ConnectionSettings settings;
    settings.host = cluster.host();
    settings.port = cluster.port();
    settings.user = cluster.user();
    settings.password = cluster.password();
    settings.dbname = QStringLiteral("quillon_gone");
    const QVariantMap answer = m_module.setup(TestDatabase::setupMap(settings, QStringLiteral("lonely-core")));
    ASSERT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
    Recorder failed, ordinary;
    // Only failed books the permanent-failure event; ordinary shows what a subscriber without it
    // gets to hear.
    book(QStringLiteral("on_connection_failed_permanently"), callbackA, &failed);
    book(QStringLiteral("ordinary"), callbackA, &ordinary);

    // Setup and booking had to succeed first, so that the listener loses a connection it really
    // had.
    cluster.stop();

    // Three attempts 100 and 200 ms apart: well within the wait.
    const QString failedEvent = QStringLiteral("on_connection_failed_permanently");
    ASSERT_TRUE(failed.waitForNamed(failedEvent, 1, 30000)) << "the lost server was not reported";
    const QList<Received> received = failed.named(failedEvent);
    EXPECT_NE(received.first().thread, std::this_thread::get_id());
    // The drop itself came first, to every subscriber; nothing else reached them.
    EXPECT_EQ(failed.received().first().event.value(QStringLiteral("event")).toString(), "on_lost_connection");
    // By now the failure has been reported to its subscriber, yet ordinary holds the drop alone.
    ASSERT_EQ(ordinary.received().size(), 1);
    EXPECT_EQ(ordinary.received().first().event.value(QStringLiteral("event")).toString(), "on_lost_connection");
    // Reported once per outage, not once per later attempt.
    QThread::msleep(500);
    EXPECT_EQ(failed.named(failedEvent).size(), 1);
    // Exactly two: the drop, then the permanent failure.
    EXPECT_EQ(failed.received().size(), 2);

    const QVariantMap command =
        m_module.command(QStringLiteral("utils.getSchemaVersion"), QVariantList{1, QStringLiteral("scan")});
    // The module still runs without its server, so the command fails on the connection and not
    // with NotRunning.
    EXPECT_EQ(ModuleLoader::code(command), rc::ConnectionFailed) << ModuleLoader::error(command).toStdString();

    // Teardown must not hang on a server that no longer answers.
    QElapsedTimer teardown;
    teardown.start();
    m_module.teardown();
    EXPECT_LT(teardown.elapsed(), 5000);
}

} // namespace
