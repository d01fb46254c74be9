#pragma once

#include "pgconnection.h"

#include "common/extension/dbpgwire.h"
#include "common/extension/yvomodule.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tesk::dbpg {

// How the listener reconnects after its connection broke: it tries at once,
// then after firstDelayMs, doubling up to maxDelayMs. After `attempts` failed
// attempts it tells the subscribers of "on_connection_failed_permanently" and
// goes on trying every maxDelayMs, so events resume once the server is back.
struct ReconnectPolicy
{
    int attempts = 8;
    int firstDelayMs = 500;
    int maxDelayMs = 10000;
};

// LISTENs on a connection of its own, served by a thread of its own, and calls
// every subscriber of a notified event on that thread with
// {"event": name, "payload": text}. When that connection drops, every
// subscriber (each callback and context once) gets "on_lost_connection"
// without having booked it: what it heard of the database may be stale.
class EventListener
{
public:
    // The event delivered when the server stays out of reach.
    static QString connectionFailedEvent() { return event::connectionFailedPermanently(); }
    // The event delivered unasked when the connection drops.
    static QString connectionLostEvent() { return event::connectionLost(); }

    EventListener(const ConnectionSettings& settings, const ReconnectPolicy& policy);
    // Stops the listener.
    ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    // Opens the connection and starts the thread; false with the server's message.
    bool start(QString* error);

    // Adds a subscription and LISTENs on the event unless it already does.
    // Answers {"rc": 0} or a failure. Any thread, also from within a callback.
    QVariantMap book(const QString& event, yvo_callback callback, void* context);
    // Removes every subscription of the event with that callback (and that
    // context, when one is given) and UNLISTENs when none is left; a delivery
    // running on another subscription of it has ended when this returns. Any
    // thread, also from within a callback.
    QVariantMap unbook(const QString& event, yvo_callback callback, std::optional<void*> context = {});

    // Stops the thread and closes the connection; once it returns no callback
    // runs. Idempotent. Not from within a callback.
    void stop();

private:
    struct Subscription
    {
        quint64 id = 0;
        QString event;
        yvo_callback callback = nullptr;
        void* context = nullptr;
    };
    struct SyncRequest
    {
        QString event;
        std::promise<QString> done;
    };

    bool onListenerThread() const;
    bool isStopping();
    void wake();
    void drainWake();
    QString syncAndWait(const QString& event);

    // Listener thread only.
    void run();
    void handleRequests();
    QHash<QString, QString> syncListens();
    void drainNotifications();
    void deliver(const QString& event, const QString& payload);
    void deliverLost();
    void connectionLost();
    bool reconnect();
    bool sleepInterruptible(int milliseconds);

    const ConnectionSettings m_settings;
    const ReconnectPolicy m_policy;

    std::mutex m_mutex; // guards the subscriptions, the requests and the two flags
    QList<Subscription> m_subscriptions;
    quint64 m_nextId = 1;
    std::deque<std::shared_ptr<SyncRequest>> m_requests;
    bool m_started = false;
    bool m_stopping = false;

    std::mutex m_deliveryMutex; // held while callbacks run
    std::mutex m_stopMutex;
    int m_wakeFd = -1;
    std::thread m_thread;

    PgConnection m_connection;
    QSet<QString> m_listening;
    // Set where the drop is noticed, which may be inside a callback; the
    // event goes out from the thread's loop, where no delivery is running.
    bool m_lostPending = false;
};

} // namespace tesk::dbpg
