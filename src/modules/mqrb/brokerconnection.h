#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace tesk::mqrb {

struct BrokerSettings
{
    // Empty: no broker; every call fails until a set-up names one.
    QByteArray server;
    int port = 5672;
    QByteArray username;
    QByteArray password;
    bool secure = false;
    // Names this deployment's consumers to the broker.
    QString deploymentId;
    // The pause between attempts to connect grows up to this.
    int longestPauseMs = 30000;
};

// One connection to the broker, owned by a thread of its own (the library's
// connections are not thread-safe). The thread connects, declares the work
// queue, the broadcast exchange and this connection's broadcast queue (the
// broker removes that one when consuming stops, and a start declares it
// anew), reconnects after a loss with a pause that grows from 1 s to the
// longest pause of the settings (30 s unless set) and
// consumes again when consuming was asked for. A delivery goes to deliver()
// on that thread, with a map that lives only during the call.
//
// The operations may be called from any thread: each is queued to the
// connection's thread and answered {"rc", "error"} once done, within
// CALL_TIMEOUT_MS; called on that thread (from deliver()) they run at once.
// While there is no connection they fail with the last reason. stop() ends
// consuming, closes the connection and joins the thread; nothing is
// delivered after it returns. connectionState() answers at once from any
// thread, with what the thread last left.
class BrokerConnection
{
public:
    using Deliver = std::function<void(int event, QVariantMap& message)>;

    BrokerConnection(BrokerSettings settings, Deliver deliver);
    ~BrokerConnection();
    BrokerConnection(const BrokerConnection&) = delete;
    BrokerConnection& operator=(const BrokerConnection&) = delete;

    QVariantMap publish(bool broadcast, QByteArray body);
    // An ack when requeue is empty, a reject otherwise.
    QVariantMap settle(quint16 channel, quint64 deliveryTag, std::optional<bool> requeue);
    QVariantMap startConsuming();
    QVariantMap stopConsuming();
    // {"rc", "output": {"connected", "error"}}, see mid::ConnectionState.
    QVariantMap connectionState() const;
    void stop();

private:
    struct Task;
    struct Session;

    QVariantMap call(std::function<QVariantMap()> operation);
    void run();
    void connectOnce(QString& reason);
    bool declareTopology(QString& reason);
    bool declareBroadcastQueue(QString& reason);
    bool consumeBoth(QString& reason);
    bool cancelBoth(QString& reason);
    void closeSession();
    // Publishes whether there is a session, and the last reason, to
    // connectionState().
    void noteState();
    // Drops the connection; the thread reconnects.
    void lose(const QString& reason);
    // Runs the queued tasks on this thread.
    void serveTasks();
    // Waits for the socket or a task at most the time; reads what came.
    void pump(int waitMs);
    bool readOne();
    // Answers tasks as they come until the time has passed or stop().
    void waitWithoutConnection(int waitMs);
    void wake();
    QVariantMap notConnected() const;

    const BrokerSettings m_settings;
    const Deliver m_deliver;
    const QByteArray m_workTag;
    const QByteArray m_broadcastTag;

    std::mutex m_tasksMutex; // guards m_tasks
    std::deque<std::shared_ptr<Task>> m_tasks;
    std::atomic<bool> m_stopping{false};
    int m_wakeFd = -1;

    // The thread's own state; no lock.
    std::unique_ptr<Session> m_session;
    quint16 m_channel = 0;
    quint32 m_generation = 0;
    std::unordered_set<quint64> m_unsettled;
    bool m_consumeWanted = false;
    bool m_consuming = false;
    QString m_lastFailure;

    mutable std::mutex m_stateMutex; // guards m_connected and m_stateReason
    bool m_connected = false;
    QString m_stateReason;

    // Set by the thread as it starts: calls from it run at once.
    std::atomic<std::thread::id> m_threadId{};
    std::thread m_thread;
};

} // namespace tesk::mqrb
