/*
 * Keeps one AMQP connection on a thread of its own, which does all work on the library's
 * connection state, as that state must not be used by two threads at once. Other threads queue
 * closures, wake it through an eventfd and wait a limited time for the answer. The thread
 * alternates between those closures and incoming deliveries, which it hands to a callback, and
 * connects again with growing pauses when the session is gone. A delivery can be settled once, and
 * only on the connection that brought it. The wish to consume outlives the session, so consuming
 * resumes after a reconnect.
 */
#include "brokerconnection.h"

#include "answers.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tesk::mqrb {

namespace {

// Bounds the socket's opening, the handshake and each later wait for a broker's reply, one by one
// and not as a sum.
constexpr int CONNECT_TIMEOUT_S = 5;
constexpr int HEARTBEAT_S = 30;
constexpr int FRAME_MAX = 131072;
constexpr int FIRST_PAUSE_MS = 1000;
// The longest the thread waits on the socket before it lets the library
// look at its heartbeats.
constexpr int IDLE_LOOK_MS = 1000;
// Deliveries read in one go before queued calls are served.
constexpr int DELIVERIES_PER_ROUND = 64;

// A view, not a copy: the array must outlive the library call it is passed to, so callers keep
// names in local variables. The cast is needed because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t bytesOf(const QByteArray& bytes)
{
    return amqp_bytes_t{size_t(bytes.size()), const_cast<char*>(bytes.constData())};
}

// Copies the text, so the result stays valid after the library frees its buffers or the connection
// is destroyed.
QString textOf(amqp_bytes_t bytes)
{
    return QString::fromUtf8(static_cast<const char*>(bytes.bytes), int(bytes.len));
}

// The reason of a failed reply, as the library or the broker gave it.
QString describe(const amqp_rpc_reply_t& reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return QString();
    case AMQP_RESPONSE_NONE:
        return QStringLiteral("the broker gave no reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return QString::fromUtf8(amqp_error_string2(reply.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        // The close method that was received decides the type behind the decoded pointer, so the
        // id is checked before the cast.
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD)
            return textOf(static_cast<const amqp_connection_close_t*>(reply.reply.decoded)->reply_text);
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD)
            return textOf(static_cast<const amqp_channel_close_t*>(reply.reply.decoded)->reply_text);
        return QStringLiteral("the broker closed the connection");
    }
    return QString();
}

// Random per set-up, so that two instances of one deployment never share a
// consumer tag.
QByteArray consumerTag(const QString& deploymentId, const char* queue)
{
    // Written in hexadecimal: deployment "d1", suffix 255 and queue "scan" give the tag
    // "d1.ff.scan".
    const quint64 suffix = QRandomGenerator::system()->generate64();
    return deploymentId.toUtf8() + '.' + QByteArray::number(suffix, 16) + '.' + queue;
}

// A body that is no JSON object (empty, malformed or an array) gives an empty map; the message is
// still delivered. The raw view spares a copy, as the parsed values own their data.
QVariantMap dataOf(const amqp_bytes_t& body)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(static_cast<const char*>(body.bytes), int(body.len)));
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

} // namespace

// Shared by caller and thread, so an answer set after the caller gave up still has a promise to go
// to.
struct BrokerConnection::Task
{
    std::function<QVariantMap()> operation;
    std::promise<QVariantMap> answer;
    // Set by a caller that stopped waiting: the thread skips the task.
    std::atomic<bool> abandoned{false};
};

// The library's connection state and the broadcast queue the broker named.
struct BrokerConnection::Session
{
    Session()
        : state(amqp_new_connection())
    {
    }
    // Also closes and frees the socket, which belongs to the connection state. The broker then
    // puts back what was delivered on it and not settled.
    ~Session() { amqp_destroy_connection(state); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    amqp_connection_state_t state;
    QByteArray broadcastQueue;
};

BrokerConnection::BrokerConnection(BrokerSettings settings, Deliver deliver)
    : m_settings(std::move(settings))
    , m_deliver(std::move(deliver))
    , m_workTag(consumerTag(m_settings.deploymentId, "scan"))
    , m_broadcastTag(consumerTag(m_settings.deploymentId, "broadcast"))
    , m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_wakeFd < 0)
        throw std::runtime_error("could not make the wake-up descriptor");
    // Started last, in the body: run() uses the settings, the tags and the descriptor from its
    // first round.
    m_thread = std::thread([this] { run(); });
}

BrokerConnection::~BrokerConnection()
{
    // The thread polls the descriptor, so it must have ended before the descriptor is closed.
    stop();
    ::close(m_wakeFd);
}

void BrokerConnection::stop()
{
    // Set before the wake-up, so the thread finds it when its poll returns. Called on the
    // connection's own thread, for instance from the delivery callback, this does not join, as a
    // thread cannot wait for itself; the loop then ends after the callback returns.
    m_stopping = true;
    wake();
    if (m_thread.joinable() && std::this_thread::get_id() != m_thread.get_id())
        m_thread.join();
}

void BrokerConnection::wake()
{
    // The eventfd adds up writes until it is read: a wake-up sent before the thread polls makes
    // that poll return at once, and several sent together count as one.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

QVariantMap BrokerConnection::call(std::function<QVariantMap()> operation)
{
    // The delivery callback runs on this thread and may publish or settle. Queued, such a call
    // would wait for the thread it is blocking, so it runs in place.
    if (std::this_thread::get_id() == m_threadId)
        return operation();
    auto task = std::make_shared<Task>();
    task->operation = std::move(operation);
    std::future<QVariantMap> answer = task->answer.get_future();
    {
        // The flag is checked under the lock run() takes to empty the queue at its end. A task
        // pushed before that is answered there, and a call that gets the lock later sees
        // m_stopping.
        std::lock_guard<std::mutex> lock(m_tasksMutex);
        if (m_stopping)
            return failure(rc::NotRunning, QStringLiteral("The mqrb module is being torn down"));
        m_tasks.push_back(task);
    }
    wake();
    if (answer.wait_for(std::chrono::milliseconds(CALL_TIMEOUT_MS)) == std::future_status::ready)
        return answer.get();
    // Keeps a task that has not begun from running later. One already under way still finishes, so
    // a time-out does not prove that the message was not published or settled.
    task->abandoned = true;
    return failure(rc::TimedOut, QStringLiteral("The broker connection did not answer in time"));
}

QVariantMap BrokerConnection::notConnected() const
{
    return failure(rc::Failed, QStringLiteral("Not connected to the broker: %1").arg(m_lastFailure));
}

QVariantMap BrokerConnection::publish(bool broadcast, QByteArray body)
{
    return call([this, broadcast, body = std::move(body)] {
        if (!m_session)
            return notConnected();
        amqp_basic_properties_t properties{};
        properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
        properties.content_type = amqp_cstring_bytes("application/json");
        properties.delivery_mode = broadcast ? AMQP_DELIVERY_NONPERSISTENT : AMQP_DELIVERY_PERSISTENT;
        // Work goes through the default exchange, whose empty name makes the routing key the name
        // of the target queue. A broadcast goes to the fanout exchange, which ignores the routing
        // key.
        const QByteArray exchange = broadcast ? broadcastExchangeName().toUtf8() : QByteArray();
        const QByteArray routingKey = broadcast ? QByteArray() : workQueueName().toUtf8();
        // An OK status means the message was written to the connection, not that the broker has
        // taken it: no confirmation is awaited. With both flags 0, the broker drops a message that
        // no queue receives without a notice.
        const int status = amqp_basic_publish(m_session->state, m_channel, bytesOf(exchange), bytesOf(routingKey), 0,
                                              0, &properties, bytesOf(body));
        if (status != AMQP_STATUS_OK) {
            lose(QString::fromUtf8(amqp_error_string2(status)));
            return failure(rc::Failed, QStringLiteral("Could not publish the message: %1").arg(m_lastFailure));
        }
        return success();
    });
}

QVariantMap BrokerConnection::settle(quint16 channel, quint64 deliveryTag, std::optional<bool> requeue)
{
    return call([this, channel, deliveryTag, requeue] {
        // A tag the broker does not hold for this channel would make it close
        // the channel, so only what this connection delivered is settled.
        if (!m_session || channel != m_channel || m_unsettled.erase(deliveryTag) == 0)
            return failure(rc::UnknownDelivery, text::unknownDelivery());
        // No value acknowledges, true rejects and puts the message back, false rejects without
        // putting it back. The tag was erased above, so settling it a second time is answered with
        // UnknownDelivery. Only this tag is acknowledged, not those before it.
        const int status = requeue ? amqp_basic_reject(m_session->state, m_channel, deliveryTag, *requeue ? 1 : 0)
                                   : amqp_basic_ack(m_session->state, m_channel, deliveryTag, 0);
        if (status != AMQP_STATUS_OK) {
            lose(QString::fromUtf8(amqp_error_string2(status)));
            return failure(rc::Failed, QStringLiteral("Could not settle the delivery: %1").arg(m_lastFailure));
        }
        return success();
    });
}

QVariantMap BrokerConnection::startConsuming()
{
    return call([this] {
        // Kept also when it fails now: consuming starts once connected.
        m_consumeWanted = true;
        if (!m_session)
            return notConnected();
        QString reason;
        // A call while already consuming succeeds without asking the broker. After a failure one
        // of the two consumers may be running and the channel may be closed, so the whole session
        // is dropped and set up again by run().
        if (!m_consuming && !consumeBoth(reason)) {
            lose(reason);
            return failure(rc::Failed, QStringLiteral("Could not start consuming: %1").arg(reason));
        }
        return success();
    });
}

QVariantMap BrokerConnection::stopConsuming()
{
    return call([this] {
        // Cleared first, so that a reconnect does not start consuming again, even when the cancel
        // below fails or there is no session now.
        m_consumeWanted = false;
        QString reason;
        if (m_session && m_consuming && !cancelBoth(reason)) {
            lose(reason);
            return failure(rc::Failed, QStringLiteral("Could not stop consuming: %1").arg(reason));
        }
        return success();
    });
}

QVariantMap BrokerConnection::connectionState() const
{
    // Reads the copies noteState() made, so any thread gets an answer at once, even while the
    // connection's thread is busy connecting.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return {{key::rc(), int(rc::Ok)},
            {key::output(), QVariantMap{{key::connected(), m_connected}, {key::error(), m_stateReason}}}};
}

void BrokerConnection::noteState()
{
    // m_session and m_lastFailure belong to the connection's thread and have no lock; others see
    // them through these copies. Call this after each change of the session.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_connected = bool(m_session);
    m_stateReason = m_connected ? QString() : m_lastFailure;
}

void BrokerConnection::run()
{
    m_threadId = std::this_thread::get_id();
    // TLS writes with write(): a broker that goes must not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    // With a longest pause of 30000 ms, failed attempts are followed by pauses of 1000, 2000,
    // 4000, 8000, 16000 and then 30000 ms. A longest pause below 1000 shortens the first one as
    // well.
    const int firstPauseMs = std::min(FIRST_PAUSE_MS, m_settings.longestPauseMs);
    int pauseMs = firstPauseMs;
    while (!m_stopping) {
        if (m_settings.server.isEmpty()) {
            m_lastFailure = QStringLiteral("no broker server is configured");
            noteState();
            // Queued calls are served during the wait and answered as not connected, instead of
            // running into their time-out.
            waitWithoutConnection(m_settings.longestPauseMs);
            continue;
        }
        QString reason;
        connectOnce(reason);
        if (!m_session)
            m_lastFailure = reason;
        noteState();
        if (!m_session) {
            waitWithoutConnection(pauseMs);
            pauseMs = std::min(pauseMs * 2, m_settings.longestPauseMs);
            continue;
        }
        // A connection that worked starts the pauses over, and when it is lost the next attempt
        // follows without one.
        pauseMs = firstPauseMs;
        while (m_session && !m_stopping) {
            serveTasks();
            // A task may have lost the session, which pump() dereferences.
            if (m_session && !m_stopping)
                pump(IDLE_LOOK_MS);
        }
    }
    closeSession();
    // Whatever is still queued is answered; callers never wait for nothing.
    std::deque<std::shared_ptr<Task>> left;
    {
        std::lock_guard<std::mutex> lock(m_tasksMutex);
        left.swap(m_tasks);
    }
    for (const std::shared_ptr<Task>& task : left)
        task->answer.set_value(failure(rc::NotRunning, QStringLiteral("The mqrb module is being torn down")));
}

void BrokerConnection::connectOnce(QString& reason)
{
    // Held locally until the channel is open, so each early return below destroys the half-made
    // connection and leaves m_session empty.
    auto session = std::make_unique<Session>();
    if (!session->state) {
        reason = QStringLiteral("could not make a connection");
        return;
    }
    amqp_socket_t* const socket =
        m_settings.secure ? amqp_ssl_socket_new(session->state) : amqp_tcp_socket_new(session->state);
    if (!socket) {
        reason = QStringLiteral("could not make a socket");
        return;
    }
    if (m_settings.secure) {
        // The system's trusted certificates, as OpenSSL finds them.
        auto* const context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
        if (!context || SSL_CTX_set_default_verify_paths(context) != 1) {
            reason = QStringLiteral("could not load the trusted certificates");
            return;
        }
        // These settings apply to the handshake, which happens while the socket is opened, so they
        // must come before that.
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        amqp_ssl_socket_set_ssl_versions(socket, AMQP_TLSv1_2, AMQP_TLSvLATEST);
    }
    timeval timeout{CONNECT_TIMEOUT_S, 0};
    const QString address = QStringLiteral("\"%1:%2\"").arg(QString::fromUtf8(m_settings.server)).arg(m_settings.port);
    const int opened = amqp_socket_open_noblock(socket, m_settings.server.constData(), m_settings.port, &timeout);
    if (opened != AMQP_STATUS_OK) {
        reason = QStringLiteral("could not connect to the broker at %1: %2")
                     .arg(address, QString::fromUtf8(amqp_error_string2(opened)));
        return;
    }
    // Without these, a broker that accepts the connection and then stays silent would hold the
    // thread, and with it all queued calls and stop().
    amqp_set_handshake_timeout(session->state, &timeout);
    amqp_set_rpc_timeout(session->state, &timeout);
    const amqp_rpc_reply_t login =
        amqp_login(session->state, "/", 0, FRAME_MAX, HEARTBEAT_S, AMQP_SASL_METHOD_PLAIN,
                   m_settings.username.constData(), m_settings.password.constData());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
        reason = QStringLiteral("could not log in to the broker at %1: %2").arg(address, describe(login));
        return;
    }
    // Each connection takes the next channel number, so a delivery id kept
    // from an earlier connection never names one of this connection's.
    const int channelMax = amqp_get_channel_max(session->state);
    const quint32 channels = channelMax > 0 ? quint32(channelMax) : 65535u;
    // Channel 0 is the connection's own in AMQP, hence the 1 added. With a maximum of 2047,
    // generation 0 gives channel 1, 2046 gives 2047 and 2047 gives 1 again.
    m_channel = quint16(1 + m_generation++ % channels);
    amqp_channel_open(session->state, m_channel);
    const amqp_rpc_reply_t opened2 = amqp_get_rpc_reply(session->state);
    if (opened2.reply_type != AMQP_RESPONSE_NORMAL) {
        reason = QStringLiteral("could not open a channel: %1").arg(describe(opened2));
        return;
    }
    // Stored before the set-up is complete, because the helpers below work on m_session; it is
    // dropped again when one of them fails. Tags kept from the connection before mean nothing on
    // this one.
    m_session = std::move(session);
    m_unsettled.clear();
    m_consuming = false;
    if (!declareTopology(reason) || (m_consumeWanted && !consumeBoth(reason)))
        m_session.reset();
}

bool BrokerConnection::declareTopology(QString& reason)
{
    amqp_connection_state_t const state = m_session->state;
    const QByteArray work = workQueueName().toUtf8();
    const QByteArray exchange = broadcastExchangeName().toUtf8();
    // The queue is durable, neither exclusive nor auto-delete, and so is there while no instance
    // runs. The broker refuses to declare an existing queue with other flags and closes the
    // channel, so these must match in each program that declares it.
    amqp_queue_declare(state, m_channel, bytesOf(work), 0, 1, 0, 0, amqp_empty_table);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        reason = QStringLiteral("could not declare queue \"%1\": %2").arg(workQueueName(), describe(reply));
        return false;
    }
    amqp_exchange_declare(state, m_channel, bytesOf(exchange), amqp_cstring_bytes("fanout"), 0, 1, 0, 0,
                          amqp_empty_table);
    reply = amqp_get_rpc_reply(state);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        reason = QStringLiteral("could not declare exchange \"%1\": %2").arg(broadcastExchangeName(), describe(reply));
        return false;
    }
    // Comes after the exchange, which must exist before a queue can be bound to it.
    return declareBroadcastQueue(reason);
}

bool BrokerConnection::declareBroadcastQueue(QString& reason)
{
    amqp_connection_state_t const state = m_session->state;
    // With an empty name the broker makes one up. The queue is exclusive and auto-delete, so each
    // connection has its own and gets its own copy of each broadcast.
    const amqp_queue_declare_ok_t* const own =
        amqp_queue_declare(state, m_channel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state);
    if (!own || reply.reply_type != AMQP_RESPONSE_NORMAL) {
        reason = QStringLiteral("could not declare the broadcast queue: %1").arg(describe(reply));
        return false;
    }
    // Copied, because the reply lies in memory the library reuses.
    m_session->broadcastQueue =
        QByteArray(static_cast<const char*>(own->queue.bytes), int(own->queue.len));
    const QByteArray exchange = broadcastExchangeName().toUtf8();
    amqp_queue_bind(state, m_channel, bytesOf(m_session->broadcastQueue), bytesOf(exchange), amqp_empty_bytes,
                    amqp_empty_table);
    reply = amqp_get_rpc_reply(state);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        reason = QStringLiteral("could not bind the broadcast queue: %1").arg(describe(reply));
        return false;
    }
    return true;
}

bool BrokerConnection::consumeBoth(QString& reason)
{
    amqp_connection_state_t const state = m_session->state;
    // Per consumer: the work queue's bound is how many message workflows
    // run at once, and unsettled broadcasts never hold it up.
    amqp_basic_qos(state, m_channel, 0, PREFETCH_COUNT, 0);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        reason = QStringLiteral("could not set the prefetch count: %1").arg(describe(reply));
        return false;
    }
    // The broadcast queue is auto-delete: the broker removed it when its
    // consumer was last cancelled, so consuming again needs a new one.
    if (m_session->broadcastQueue.isEmpty() && !declareBroadcastQueue(reason))
        return false;
    const QByteArray work = workQueueName().toUtf8();
    const std::pair<const QByteArray*, const QByteArray*> queues[] = {{&work, &m_workTag},
                                                                      {&m_session->broadcastQueue, &m_broadcastTag}};
    for (const auto& [queue, tag] : queues) {
        // The first 0 after the tag leaves a consumer's own messages in, the second demands
        // settling, the third lets other instances consume the work queue too.
        amqp_basic_consume(state, m_channel, bytesOf(*queue), bytesOf(*tag), 0, 0, 0, amqp_empty_table);
        reply = amqp_get_rpc_reply(state);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            reason = QStringLiteral("could not consume queue \"%1\": %2").arg(QString::fromUtf8(*queue), describe(reply));
            return false;
        }
    }
    // Reached only with both consumers running. On a failure before this, both callers give up the
    // session, so a single consumer never stays behind.
    m_consuming = true;
    return true;
}

bool BrokerConnection::cancelBoth(QString& reason)
{
    for (const QByteArray* tag : {&m_workTag, &m_broadcastTag}) {
        amqp_basic_cancel(m_session->state, m_channel, bytesOf(*tag));
        const amqp_rpc_reply_t reply = amqp_get_rpc_reply(m_session->state);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            reason = QStringLiteral("could not cancel a consumer: %1").arg(describe(reply));
            return false;
        }
    }
    // An empty name tells consumeBoth() to declare a new queue. m_unsettled is kept: messages
    // delivered before the cancel can still be settled on the open channel.
    m_session->broadcastQueue.clear();
    m_consuming = false;
    return true;
}

void BrokerConnection::closeSession()
{
    if (!m_session)
        return;
    QString reason;
    // A failed cancel does not matter here, as closing the channel ends its consumers anyway and
    // returns the unsettled messages to their queue.
    if (m_consuming)
        cancelBoth(reason);
    amqp_channel_close(m_session->state, m_channel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(m_session->state, AMQP_REPLY_SUCCESS);
    m_session.reset();
    m_unsettled.clear();
    m_consuming = false;
    m_lastFailure = QStringLiteral("the connection was closed");
    noteState();
}

void BrokerConnection::lose(const QString& reason)
{
    // Used when the connection no longer works, so nothing is sent to the broker. It destroys the
    // library's state: a caller must not use a state pointer or decoded frame afterwards. run()
    // sees the empty session and connects again.
    m_lastFailure = reason;
    m_session.reset();
    m_unsettled.clear();
    m_consuming = false;
    noteState();
}

void BrokerConnection::serveTasks()
{
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::lock_guard<std::mutex> lock(m_tasksMutex);
            if (m_tasks.empty())
                return;
            // Taken out under the lock but run after it is released, so other threads can queue
            // calls while the broker is being waited for.
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        if (task->abandoned)
            task->answer.set_value(QVariantMap());
        else
            task->answer.set_value(task->operation());
    }
}

void BrokerConnection::waitWithoutConnection(int waitMs)
{
    // A fixed end, so that wake-ups do not prolong the pause: woken after 1500 of 4000 ms, the
    // thread serves the call and waits about 2500 ms more.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!m_stopping) {
        serveTasks();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd wakeUp{m_wakeFd, POLLIN, 0};
        if (::poll(&wakeUp, 1, int(left.count())) > 0) {
            // Reading sets the counter back to zero; otherwise the next poll would return at once,
            // again and again. The task itself is served at the top of the loop.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(m_wakeFd, &count, sizeof count);
        }
    }
}

void BrokerConnection::pump(int waitMs)
{
    amqp_connection_state_t const state = m_session->state;
    // Frames the library has already read, for instance while it waited for another reply, do not
    // make the socket readable. Polling then could leave them lying for the whole wait.
    if (!amqp_frames_enqueued(state) && !amqp_data_in_buffer(state)) {
        pollfd watched[] = {{amqp_get_sockfd(state), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(watched, 2, waitMs) < 0)
            return;
        if (watched[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(m_wakeFd, &count, sizeof count);
        }
    }
    // Also after a quiet wait: the library sends and checks heartbeats only
    // when it is called.
    for (int i = 0; i < DELIVERIES_PER_ROUND && m_session && readOne(); ++i) {
    }
}

// Returns true when another read may bring more, false when nothing is waiting or the session was
// lost. The caller must check m_session to tell these two apart.
bool BrokerConnection::readOne()
{
    amqp_connection_state_t const state = m_session->state;
    amqp_envelope_t envelope{};
    timeval noWait{0, 0};
    // Lets the library reuse the memory of frames already handled, which would otherwise pile up
    // on a long-lived connection.
    amqp_maybe_release_buffers(state);
    const amqp_rpc_reply_t reply = amqp_consume_message(state, &envelope, &noWait, 0);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
        // Both consumers share the channel, so the tag tells their messages apart; whatever does
        // not carry the work tag counts as a broadcast.
        const int event = envelope.consumer_tag.len == size_t(m_workTag.size())
                && std::equal(m_workTag.begin(), m_workTag.end(), static_cast<const char*>(envelope.consumer_tag.bytes))
            ? event::WorkMessage
            : event::BroadcastMessage;
        const quint64 tag = envelope.delivery_tag;
        const quint16 channel = quint16(envelope.channel);
        const bool redelivered = envelope.redelivered != 0;
        // Holds copies of all that is needed, as the envelope and its body are freed next.
        QVariantMap message{{key::mid(), event},
                            {key::channelId(), uint(channel)},
                            {key::messageId(), qulonglong(tag)},
                            {key::redelivered(), redelivered},
                            {key::data(), dataOf(envelope.message.body)}};
        amqp_destroy_envelope(&envelope);
        if (channel != m_channel)
            return true;
        // Recorded before the callback runs, so that a handler that settles the message at once
        // finds its tag.
        m_unsettled.insert(tag);
        if (!m_consuming) {
            // Came before the cancel took effect: back to the queue at once.
            m_unsettled.erase(tag);
            amqp_basic_reject(state, m_channel, tag, 1);
            return true;
        }
        // Runs on the connection's thread: while it lasts, no queued call is served and no
        // heartbeat sent. It may publish or settle and thereby lose the session, so the state
        // pointer is not used after it.
        m_deliver(event, message);
        return true;
    }
    // Nothing has arrived, the usual end of a round; the session stays.
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT)
        return false;
    // The next frame is not a delivery. The library leaves it to be read separately, and until
    // that is done no further message can be consumed.
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        amqp_frame_t frame{};
        if (amqp_simple_wait_frame_noblock(state, &frame, &noWait) != AMQP_STATUS_OK) {
            lose(QStringLiteral("the connection to the broker was lost"));
            return false;
        }
        if (frame.frame_type != AMQP_FRAME_METHOD)
            return true;
        switch (frame.payload.method.id) {
        case AMQP_CONNECTION_CLOSE_METHOD: {
            // Copied before lose() frees the frame's memory. The close is confirmed on channel 0,
            // as AMQP asks.
            const QString text =
                textOf(static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded)->reply_text);
            amqp_connection_close_ok_t closeOk{};
            amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &closeOk);
            lose(QStringLiteral("the broker closed the connection: %1").arg(text));
            return false;
        }
        case AMQP_CHANNEL_CLOSE_METHOD:
            lose(QStringLiteral("the broker closed the channel: %1")
                     .arg(textOf(static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded)->reply_text)));
            return false;
        case AMQP_BASIC_CANCEL_METHOD:
            // A queue went away under a consumer: connecting again declares it anew.
            lose(QStringLiteral("the broker cancelled a consumer"));
            return false;
        default:
            return true;
        }
    }
    // What is left is a failure of the library or the connection, such as a closed socket or
    // missed heartbeats.
    lose(describe(reply));
    return false;
}

} // namespace tesk::mqrb
