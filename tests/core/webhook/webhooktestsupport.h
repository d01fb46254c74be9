#pragma once

// A loopback webhook receiver and a recorder of the delivery callables, for
// the tests of both delivery services.

#include "core/webhook/webhookresponser.h"

#include "support/outboundtestsupport.h"
#include "support/testhttpserver.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace tesk::core {

class WebhookResponserTestAccess
{
public:
    // Valid while the responder thread runs.
    static const QThread* statusThread(WebhookResponser& responder) { return responder.statusThread(); }

    // A request of the service's network manager that the service never
    // sent: its reply still finishes through the service.
    static void sendUnrecorded(WebhookResponser& responder, const QUrl& url)
    {
        QMetaObject::invokeMethod(
            &responder, [&responder, url] { responder.manager->post(QNetworkRequest(url), QByteArray()); },
            Qt::BlockingQueuedConnection);
    }
};

} // namespace tesk::core

namespace webhooktest {

// Generous: loaded sanitizer runs stretch every step.
constexpr int waitMs = 60000;

// One call of a delivery's callables.
struct Call
{
    char kind; // 's' status, 'r' retry
    int value;

    bool operator==(const Call& other) const { return kind == other.kind && value == other.value; }
};

inline void PrintTo(const Call& call, std::ostream* os)
{
    *os << call.kind << call.value;
}

// The calls of the callables it hands out, in order, with the threads the
// status calls ran on. Shared with the callables, which may outlive a test
// that failed half-way.
class Calls
{
public:
    std::function<void(int)> status(const std::function<void(int)>& also = {})
    {
        return [self = this->self(), also](int value) {
            self->add({'s', value}, QThread::currentThread());
            if (also)
                also(value);
        };
    }
    std::function<void(int)> retry(const std::function<void(int)>& also = {})
    {
        return [self = this->self(), also](int value) {
            self->add({'r', value}, nullptr);
            if (also)
                also(value);
        };
    }

    QList<Call> calls() const
    {
        std::lock_guard locker(m_state->mutex);
        return m_state->calls;
    }
    QList<const QThread*> statusThreads() const
    {
        std::lock_guard locker(m_state->mutex);
        return m_state->statusThreads;
    }
    // Waits until a status call came and the count of calls is reached.
    bool waitForStatusAnd(int count, int timeoutMs = waitMs) const
    {
        std::unique_lock locker(m_state->mutex);
        return m_state->changed.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&] {
            return !m_state->statusThreads.isEmpty() && m_state->calls.size() >= count;
        });
    }
    bool waitForCount(int count, int timeoutMs = waitMs) const
    {
        std::unique_lock locker(m_state->mutex);
        return m_state->changed.wait_for(locker, std::chrono::milliseconds(timeoutMs),
                                         [&] { return m_state->calls.size() >= count; });
    }

private:
    struct State
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        QList<Call> calls;
        QList<const QThread*> statusThreads;

        void add(const Call& call, const QThread* thread)
        {
            std::lock_guard locker(mutex);
            calls.append(call);
            if (call.kind == 's')
                statusThreads.append(thread);
            changed.notify_all();
        }
    };
    std::shared_ptr<State> self() const { return m_state; }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A receiver on loopback that answers the statuses in turn (the last one
// again and again), or holds the reply open for a 0, and notes when each
// request arrived. Its URLs lie under a path of its own and it counts only
// requests there: a delivery another test's core left on its way to a port
// since reused here is answered 404 and not counted.
class Receiver
{
public:
    explicit Receiver(QList<int> statuses, const std::optional<testsupport::TestCredential>& tls = std::nullopt,
                      std::function<testsupport::TestResponse(int)> answer = {})
        : m_statuses(std::move(statuses))
        , m_answer(std::move(answer))
        , m_server([this](const testsupport::TestRequest& request) { return next(request); }, tls)
    {
    }

    QString url(const QString& path = QStringLiteral("/hook")) const
    {
        return m_server.url(QString::fromLatin1(m_prefix) + path).toString();
    }
    // The requests to this receiver's URLs, each path as url() was given it.
    QList<testsupport::TestRequest> requests() const
    {
        QList<testsupport::TestRequest> own = m_server.requests();
        own.removeIf([this](const testsupport::TestRequest& request) { return !ownPath(request.path); });
        for (testsupport::TestRequest& request : own)
            request.path.remove(0, m_prefix.size());
        return own;
    }
    qsizetype requestCount() const { return requests().size(); }
    // Milliseconds since the receiver was made.
    QList<qint64> arrivals() const
    {
        std::lock_guard locker(m_mutex);
        return m_arrivals;
    }

private:
    bool ownPath(const QByteArray& path) const
    {
        return path.startsWith(m_prefix) && (path.size() == m_prefix.size() || path.at(m_prefix.size()) == '/' || path.at(m_prefix.size()) == '?');
    }

    testsupport::TestResponse next(const testsupport::TestRequest& request)
    {
        if (!ownPath(request.path))
            return testsupport::httpResponse(404, QByteArrayLiteral("{}"));
        int status = 0;
        {
            std::lock_guard locker(m_mutex);
            m_arrivals.append(m_clock.elapsed());
            status = m_statuses.value(m_arrivals.size() - 1, m_statuses.last());
        }
        if (m_answer)
            return m_answer(status);
        if (status == 0)
            return testsupport::TestResponse(QByteArray(), false);
        return testsupport::httpResponse(status, QByteArrayLiteral("{}"));
    }

    const QByteArray m_prefix = "/" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    const QList<int> m_statuses;
    const std::function<testsupport::TestResponse(int)> m_answer;
    mutable std::mutex m_mutex;
    QList<qint64> m_arrivals;
    QElapsedTimer m_clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    // Last: its thread stops before the members it uses go.
    testsupport::TestHttpServer m_server;
};

// The receiver's requests once a marker POSTed through the responder behind
// them has been delivered, the marker left out: the responder delivers in
// turn, so whatever it queued before has arrived by then.
inline QList<testsupport::TestRequest> settledRequests(tesk::core::WebhookResponser& responder,
                                                       const Receiver& receiver)
{
    Calls calls;
    EXPECT_TRUE(responder.response(receiver.url(QStringLiteral("/marker")), QByteArrayLiteral("{}"), calls.status(),
                                   calls.retry(), 0, {}));
    EXPECT_TRUE(calls.waitForStatusAnd(1));
    QList<testsupport::TestRequest> requests = receiver.requests();
    requests.removeIf([](const testsupport::TestRequest& request) { return request.path == "/marker"; });
    return requests;
}

// A loopback URL that nothing listens on.
inline QString refusingUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/hook").arg(port);
}

inline QVariantMap settings(int maxRetries, int firstDelay, int delayStep, int transferTimeout = 30000)
{
    return {{"maxretrytime", maxRetries},
            {"delayduration", firstDelay},
            {"delayprogression", delayStep},
            {"transfertimeout", transferTimeout}};
}

// The responder under test, set and started, with the tests' loopback
// receivers on its allow list; stopped and gone at the end.
template<typename Responder>
class Running
{
public:
    explicit Running(const QVariantMap& values)
        : Running(values, nullptr)
    {
    }
    // With the given policy (which must outlive it) instead of its own.
    Running(const QVariantMap& values, const tesk::OutboundPolicy* policy)
    {
        outbound.setAllowList(tesk::OutboundUse::Webhook, testsupport::loopbackNetworks());
        responder->setOutboundPolicy(policy ? policy : &outbound);
        responder->notify(tesk::core::WEBHOOK_CONFIG_PATH, values);
        responder->start();
    }
    ~Running() { destroy(); }

    void stop()
    {
        if (responder)
            responder->waitForeverForQuit();
    }
    void destroy()
    {
        stop();
        responder.reset();
    }

    Responder* operator->() const { return responder.get(); }
    Responder& operator*() const { return *responder; }

    // Outlives the responder.
    tesk::OutboundPolicy outbound;
    std::unique_ptr<Responder> responder = std::make_unique<Responder>();
};

} // namespace webhooktest
