/*
 * Keeps one database connection on a thread of its own, LISTENs there for the booked events and
 * calls the subscribers' callbacks from that thread. book() and unbook() change the subscription
 * list, then queue a request and wait while the thread brings its LISTENs in line with the list.
 * m_mutex guards the subscriptions, the requests and the state flags and is not held during
 * callbacks; m_deliveryMutex is held across a whole delivery. After start(), the connection,
 * m_listening and m_lostPending belong to the listener thread until stop() has joined it. When the
 * connection drops, the thread tells the subscribers, reconnects with growing delays and LISTENs
 * again.
 */
#include "eventlistener.h"

#include "common/extension/dbpgwire.h"

#include <QtCore/QtDebug>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tesk::dbpg {

namespace {

// PostgreSQL cuts longer identifiers, and a cut name would never match the NOTIFY.
constexpr int MaxEventNameBytes = 63;

// Holds the listener and not just a flag, so that a callback of one listener calling another one
// still waits for that other thread in the normal way.
thread_local const EventListener* t_listenerOfThread = nullptr;

QString checkEventName(const QString& event)
{
    if (event.isEmpty())
        return QStringLiteral("the event name is empty");
    if (event.contains(QChar(0)))
        return QStringLiteral("the event name '%1' holds a NUL character").arg(event);
    // The limit counts UTF-8 bytes, not characters: 31 times "é" is 62 bytes and passes, 32 times
    // is 64 and is refused.
    if (event.toUtf8().size() > MaxEventNameBytes)
        return QStringLiteral("the event name '%1' is longer than %2 bytes").arg(event).arg(MaxEventNameBytes);
    return {};
}

QString tornDown()
{
    return QStringLiteral("the dbpg module was torn down");
}

} // namespace

EventListener::EventListener(const ConnectionSettings& settings, const ReconnectPolicy& policy)
    : m_settings(settings)
    , m_policy(policy)
{
}

EventListener::~EventListener()
{
    stop();
}

bool EventListener::start(QString* error)
{
    // Non-blocking, so that drainWake() returns at once when there is nothing to read. If opening
    // the connection fails below, the descriptor stays open until stop() closes it.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        *error = QStringLiteral("cannot create the event listener's wake-up descriptor");
        return false;
    }
    if (!m_connection.open(m_settings, error))
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = true;
    }
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "dbpg-events");
        t_listenerOfThread = this;
        run();
    });
    return true;
}

QVariantMap EventListener::book(const QString& event, yvo_callback callback, void* context)
{
    const QString problem = callback ? checkEventName(event) : QStringLiteral("no callback given");
    if (!problem.isEmpty())
        return failureAnswer(rc::BadEvent, QStringLiteral("book: ") + problem);
    quint64 id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started || m_stopping)
            return failureAnswer(rc::NotRunning, QStringLiteral("book '%1': ").arg(event) + tornDown());
        id = m_nextId++;
        // Appended before the sync request is queued, because syncListens() derives the wanted
        // events from this list.
        m_subscriptions.append({id, event, callback, context});
    }
    // An empty error does not prove that LISTEN has run: while the connection is down the booking
    // is accepted, and reconnect() issues the LISTEN later.
    const QString error = syncAndWait(event);
    if (error.isEmpty())
        return {{key::rc(), int(rc::Ok)}};

    std::lock_guard<std::mutex> lock(m_mutex);
    // Removes by id, since the same event, callback and context may be booked twice and the
    // earlier booking must survive this failure.
    m_subscriptions.removeIf([id](const Subscription& subscription) { return subscription.id == id; });
    if (m_stopping)
        return failureAnswer(rc::NotRunning, QStringLiteral("book '%1': ").arg(event) + tornDown());
    return failureAnswer(rc::DatabaseError, QStringLiteral("LISTEN on event '%1' failed: %2").arg(event, error));
}

QVariantMap EventListener::unbook(const QString& event, yvo_callback callback, std::optional<void*> context)
{
    const QString problem = callback ? checkEventName(event) : QStringLiteral("no callback given");
    if (!problem.isEmpty())
        return failureAnswer(rc::BadEvent, QStringLiteral("unbook: ") + problem);
    qsizetype removed = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started || m_stopping)
            return failureAnswer(rc::NotRunning, QStringLiteral("unbook '%1': ").arg(event) + tornDown());
        removed = m_subscriptions.removeIf([&](const Subscription& subscription) {
            return subscription.event == event && subscription.callback == callback
                && (!context || subscription.context == *context);
        });
    }
    // A LISTEN left behind by a failed UNLISTEN only costs unused notifications.
    if (removed > 0)
        syncAndWait(event);
    // Skipped inside a callback, where this thread already holds m_deliveryMutex through deliver()
    // or deliverLost() and would lock itself out. For other threads it means that the removed
    // callback is no longer running on return, so its context may be freed.
    if (!onListenerThread()) {
        // Waits for a delivery in flight, which may still be calling a removed subscription.
        std::lock_guard<std::mutex> deliveryEnded(m_deliveryMutex);
    }
    return {{key::rc(), int(rc::Ok)}};
}

void EventListener::stop()
{
    // Serialises concurrent callers: the second one waits here, then finds no thread to join and
    // no descriptor to close.
    std::lock_guard<std::mutex> stopping(m_stopMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the wake-up, so that the woken thread sees it. From here on syncAndWait()
        // queues nothing more.
        m_stopping = true;
    }
    if (m_thread.joinable()) {
        wake();
        m_thread.join();
    }
    // Only after the join, as the listener thread uses the connection and the descriptor without a
    // lock.
    m_connection.close();
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
}

bool EventListener::onListenerThread() const
{
    return t_listenerOfThread == this;
}

bool EventListener::isStopping()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

void EventListener::wake()
{
    const quint64 one = 1;
    const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    Q_UNUSED(written); // a full counter already wakes the thread
}

void EventListener::drainWake()
{
    quint64 count = 0;
    // One read resets the whole counter, however many wake-ups have piled up.
    const ssize_t read = ::read(m_wakeFd, &count, sizeof count);
    Q_UNUSED(read);
}

QString EventListener::syncAndWait(const QString& event)
{
    // A callback that books or unbooks runs on the very thread that would answer the request, so
    // waiting would never end; it syncs directly instead.
    if (onListenerThread())
        return syncListens().value(event);
    // Shared, so the promise outlives its set_value call on the listener thread.
    const auto request = std::make_shared<SyncRequest>();
    request->event = event;
    std::future<QString> done = request->done.get_future();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return tornDown();
        m_requests.push_back(request);
        // Under the lock: stop() closes the descriptor only after it set m_stopping.
        wake();
    }
    return done.get();
}

void EventListener::run()
{
    while (!isStopping()) {
        // Handled before reconnecting, so subscribers learn of the gap before events from the new
        // connection arrive.
        if (m_lostPending) {
            m_lostPending = false;
            deliverLost();
            continue;
        }
        if (!m_connection.isOpen()) {
            if (!reconnect())
                break;
            continue;
        }
        handleRequests();
        // Running LISTEN may already have read notifications into libpq's buffer. The socket would
        // not turn readable for them, and poll() could sleep on with them undelivered.
        drainNotifications();
        // Syncing or a callback may have lost the connection, which would leave no valid socket to
        // poll.
        if (!m_connection.isOpen())
            continue;
        // A request queued after handleRequests() is not missed: its wake-up keeps the descriptor
        // readable, so poll() returns at once.
        pollfd fds[2] = {{PQsocket(m_connection.handle()), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0)
            drainWake();
        // Any event counts, hang-ups and errors included; PQconsumeInput() then reports the broken
        // connection.
        if (fds[0].revents != 0) {
            PGconn* conn = m_connection.handle();
            if (!PQconsumeInput(conn) || PQstatus(conn) == CONNECTION_BAD) {
                connectionLost();
                continue;
            }
            drainNotifications();
        }
    }
    // The loop ends only once m_stopping is set, and syncAndWait() checks that flag under this
    // same lock. No request can arrive after this sweep, and no caller is left waiting on its
    // future.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<SyncRequest>& request : m_requests)
        request->done.set_value(tornDown());
    m_requests.clear();
}

void EventListener::handleRequests()
{
    std::deque<std::shared_ptr<SyncRequest>> requests;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out in one go, so the database round trips run without m_mutex and a single sync
        // serves every request in the batch.
        requests.swap(m_requests);
    }
    if (requests.empty())
        return;
    const QHash<QString, QString> failures = syncListens();
    // An event without an entry yields an empty text, which the waiting caller reads as success.
    // Each request must be answered even if the sync lost the connection.
    for (const std::shared_ptr<SyncRequest>& request : requests)
        request->done.set_value(failures.value(request->event));
}

QHash<QString, QString> EventListener::syncListens()
{
    QHash<QString, QString> failures;
    if (!m_connection.isOpen())
        return failures; // LISTENed on once the connection is back
    QSet<QString> wanted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Subscription& subscription : std::as_const(m_subscriptions))
            wanted.insert(subscription.event);
    }
    const auto execute = [this](const QByteArray& verb, const QString& event, QString* error) {
        const QByteArray channel = m_connection.quoteIdentifier(event);
        if (channel.isEmpty()) {
            *error = m_connection.errorMessage();
            return false;
        }
        return m_connection.exec(verb + ' ' + channel, error);
    };
    for (const QString& event : wanted) {
        if (m_listening.contains(event))
            continue;
        QString error;
        if (execute(QByteArrayLiteral("LISTEN"), event, &error)) {
            // Recorded only on success, so a refused event is tried again at the next sync if a
            // subscription still names it.
            m_listening.insert(event);
        } else if (PQstatus(m_connection.handle()) == CONNECTION_BAD) {
            connectionLost();
            // The events not reached are not reported as failures; they are LISTENed on after the
            // reconnect.
            return failures;
        } else {
            failures.insert(event, error);
        }
    }
    // A copy, because the loop removes entries from m_listening.
    const QSet<QString> listening = m_listening;
    for (const QString& event : listening) {
        if (wanted.contains(event))
            continue;
        QString error;
        // Forgotten even if UNLISTEN fails. A later booking then sends LISTEN again, which
        // PostgreSQL accepts on a channel already listened to.
        m_listening.remove(event);
        if (!execute(QByteArrayLiteral("UNLISTEN"), event, &error) &&
            PQstatus(m_connection.handle()) == CONNECTION_BAD) {
            connectionLost();
            return failures;
        }
    }
    return failures;
}

void EventListener::drainNotifications()
{
    // A callback may book or unbook, which may close the connection: look again every time.
    while (m_connection.isOpen()) {
        PGnotify* notify = PQnotifies(m_connection.handle());
        if (!notify)
            break;
        const QString event = QString::fromUtf8(notify->relname);
        const QString payload = QString::fromUtf8(notify->extra);
        PQfreemem(notify);
        deliver(event, payload);
    }
}

void EventListener::deliver(const QString& event, const QString& payload)
{
    std::lock_guard<std::mutex> delivering(m_deliveryMutex);
    // Callbacks run from this copy without m_mutex, so they may book and unbook. A subscription
    // added by one of them does not receive the current notification.
    QList<Subscription> targets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Subscription& subscription : std::as_const(m_subscriptions)) {
            if (subscription.event == event)
                targets.append(subscription);
        }
    }
    for (const Subscription& target : std::as_const(targets)) {
        {
            // An earlier callback may have unbooked this one, or teardown may have begun.
            std::lock_guard<std::mutex> lock(m_mutex);
            const bool current = std::any_of(m_subscriptions.cbegin(), m_subscriptions.cend(),
                                             [&](const Subscription& s) { return s.id == target.id; });
            if (m_stopping || !current)
                continue;
        }
        QVariantMap message{{QStringLiteral("event"), event}, {QStringLiteral("payload"), payload}};
        target.callback(&message, target.context);
    }
}

void EventListener::deliverLost()
{
    std::lock_guard<std::mutex> delivering(m_deliveryMutex);
    QList<Subscription> targets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Subscription& subscription : std::as_const(m_subscriptions)) {
            // One message per callback and context: a pair booked for three events hears of the
            // loss once.
            const bool known = std::any_of(targets.cbegin(), targets.cend(), [&](const Subscription& t) {
                return t.callback == subscription.callback && t.context == subscription.context;
            });
            if (!known)
                targets.append(subscription);
        }
    }
    for (const Subscription& target : std::as_const(targets)) {
        {
            // An earlier callback may have unbooked every subscription of this one.
            std::lock_guard<std::mutex> lock(m_mutex);
            const bool current =
                std::any_of(m_subscriptions.cbegin(), m_subscriptions.cend(), [&](const Subscription& s) {
                    return s.callback == target.callback && s.context == target.context;
                });
            if (m_stopping || !current)
                continue;
        }
        QVariantMap message{{QStringLiteral("event"), connectionLostEvent()}, {QStringLiteral("payload"), QString()}};
        target.callback(&message, target.context);
    }
}

void EventListener::connectionLost()
{
    qWarning("dbpg: the event connection to the database was lost, reconnecting");
    m_connection.close();
    // LISTEN registrations end with the database session, so the next sync must issue all of them
    // again.
    m_listening.clear();
    // Only noted here, since this may run inside a callback that books. deliverLost() would then
    // lock m_deliveryMutex a second time on the same thread; run() delivers it later.
    m_lostPending = true;
}

bool EventListener::reconnect()
{
    // Keeps book() and unbook() from blocking during an outage: their requests are answered while
    // connecting. The result turns false once stop() has begun.
    const auto onWake = [this] {
        drainWake();
        handleRequests();
        return !isStopping();
    };
    int failures = 0;
    int delay = m_policy.firstDelayMs;
    bool reported = false;
    for (;;) {
        QString error;
        if (m_connection.openInterruptible(m_settings, m_wakeFd, onWake, &error)) {
            if (failures > 0)
                qWarning("dbpg: the event connection to the database is back");
            syncListens();
            return true;
        }
        if (isStopping())
            return false;
        ++failures;
        if (!reported && failures >= m_policy.attempts) {
            reported = true;
            qWarning("dbpg: the database stays out of reach; telling the subscribers");
            // Reaches only those who booked this event name, unlike deliverLost(), and at most
            // once per outage, with the last connection error as payload.
            deliver(connectionFailedEvent(), error);
        }
        // With 3 attempts, a first delay of 100 and a maximum of 1000, the waits are 100 and 200;
        // the third failure is reported, and from then on each wait is 1000.
        if (!sleepInterruptible(reported ? m_policy.maxDelayMs : delay))
            return false;
        delay = std::min(delay * 2, m_policy.maxDelayMs);
    }
}

bool EventListener::sleepInterruptible(int milliseconds)
{
    using Clock = std::chrono::steady_clock;
    // A fixed deadline, so wake-ups for requests do not lengthen the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (isStopping())
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return true;
        pollfd fd{m_wakeFd, POLLIN, 0};
        if (::poll(&fd, 1, int(left)) > 0) {
            // Drained before the requests are taken: one queued in between leaves the descriptor
            // readable for the next poll().
            drainWake();
            handleRequests();
        }
    }
}

} // namespace tesk::dbpg
