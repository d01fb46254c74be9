#pragma once

#include "common/extension/extensionmanager.h"
#include "common/extension/mqrbwire.h"
#include "support/rabbitmqtestserver.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace mqrbtest {

namespace key = tesk::mqrb::key;
namespace mid = tesk::mqrb::mid;
namespace rc = tesk::mqrb::rc;

// The folders a test loads the module from: the build's own and two copies,
// since a process loads each module file once and one set-up is one
// connection.
inline QString primaryFolder() { return QStringLiteral(QUILLON_MODULE_DIR); }
inline QString copyFolder(char name) { return QStringLiteral(MQRB_COPIES_DIR "/%1").arg(QLatin1Char(name)); }

// Waits deliveries take on a loaded machine; a broker restart far longer.
constexpr int DELIVERY_WAIT_MS = 30000;
// The longest reconnect pause of a case that waits for the module to connect
// again: the module's own grows to 30 s.
constexpr int RECONNECT_PAUSE_MS = 500;

struct Delivery
{
    int mid = 0;
    QVariant channel;
    QVariant tag;
    bool redelivered = false;
    QVariantMap data;
};

// One instance of the module from its folder, set up by a real extension
// manager of its own, with both delivery events booked. It keeps the
// deliveries whose "data" carries the test's token under "test"; any other
// (left by an earlier test) it acknowledges at once. When it goes it
// acknowledges what it holds of the test's, then tears the module down.
class MqrbInstance
{
public:
    MqrbInstance(const QString& folder, const QVariantMap& setup, QString token)
        : m_token(std::move(token))
        , m_manager(std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{tesk::mqrb::moduleName()},
                                                                        folder))
    {
        m_manager->init({{tesk::mqrb::moduleName(), setup}});
        for (const int event : {tesk::mqrb::event::WorkMessage, tesk::mqrb::event::BroadcastMessage}) {
            QVariantMap answer;
            m_manager->book({{key::module(), tesk::mqrb::moduleName()}, {key::event(), event}, {key::input(), {}}},
                            &MqrbInstance::received, this, answer);
            EXPECT_EQ(answer.value(key::rc()).toInt(), 0) << answer.value(key::error()).toString().toStdString();
        }
    }
    ~MqrbInstance() { tearDown(); }
    MqrbInstance(const MqrbInstance&) = delete;
    MqrbInstance& operator=(const MqrbInstance&) = delete;

    QVariantMap call(int method, const QVariantMap& input = {}) const
    {
        QVariantMap answer;
        m_manager->invoke({{key::module(), tesk::mqrb::moduleName()}, {key::mid(), method}, {key::input(), input}},
                          answer);
        return answer;
    }

    // The data with the token, as the module's sender and broadcaster take it.
    QVariantMap send(QVariantMap data) const { return publish(mid::Send, std::move(data)); }
    QVariantMap broadcast(QVariantMap data) const { return publish(mid::Broadcast, std::move(data)); }
    QVariantMap consume() const { return call(mid::StartConsuming); }

    QVariantMap ack(const Delivery& delivery)
    {
        settled(delivery);
        return call(mid::Ack, {{key::channelId(), delivery.channel}, {key::messageId(), delivery.tag}});
    }
    QVariantMap reject(const Delivery& delivery, bool requeue)
    {
        settled(delivery);
        return call(mid::Reject, {{key::channelId(), delivery.channel},
                                  {key::messageId(), delivery.tag},
                                  {key::requeue(), requeue}});
    }

    // Waits until the test's deliveries number at least count; false after
    // the time.
    bool waitForDeliveries(int count, int timeoutMs = DELIVERY_WAIT_MS) const
    {
        return waitUntil([count](const QList<Delivery>& deliveries) { return deliveries.size() >= count; },
                         timeoutMs);
    }
    bool waitUntil(const std::function<bool(const QList<Delivery>&)>& done, int timeoutMs = DELIVERY_WAIT_MS) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(m_deliveries); });
    }
    // From now on the test's deliveries are acknowledged as they come.
    void acknowledgeAsTheyCome()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_acknowledgeAll = true;
    }
    // Deliveries of other tests, or of no test, whose body was no JSON object.
    int foreignWithoutData() const { return m_foreignWithoutData; }
    QList<Delivery> deliveries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }
    // Called on the module's thread with each of the test's deliveries, before
    // it is recorded.
    void onDelivery(std::function<void(const Delivery&)> observe)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observe = std::move(observe);
    }

    // Acknowledges what it holds of the test's and tears the module down;
    // no delivery comes after it.
    void tearDown()
    {
        if (!m_manager)
            return;
        for (const Delivery& delivery : deliveries()) {
            if (!isSettled(delivery))
                ack(delivery);
        }
        m_manager->deinit();
        m_manager.reset();
    }
    // Tears down without settling anything, as an instance that dies does.
    void die()
    {
        m_manager->deinit();
        m_manager.reset();
    }

private:
    QVariantMap publish(int method, QVariantMap data) const
    {
        data.insert(QStringLiteral("test"), m_token);
        return call(method, {{key::mid(), method},
                             {key::data(), QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(data))
                                                                 .toJson(QJsonDocument::Compact))}});
    }

    void settled(const Delivery& delivery)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settled.insert(delivery.tag.toULongLong());
    }
    bool isSettled(const Delivery& delivery) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_settled.count(delivery.tag.toULongLong()) != 0;
    }

    static void received(QVariantMap* message, void* context)
    {
        auto* const self = static_cast<MqrbInstance*>(context);
        Delivery delivery;
        delivery.mid = message->value(key::mid()).toInt();
        delivery.channel = message->value(key::channelId());
        delivery.tag = message->value(key::messageId());
        delivery.redelivered = message->value(key::redelivered()).toBool();
        delivery.data = message->value(key::data()).toMap();
        // Runs on the module's thread, where a call is made at once.
        const QVariantMap settle{{key::channelId(), delivery.channel}, {key::messageId(), delivery.tag}};
        if (delivery.data.value(QStringLiteral("test")).toString() != self->m_token) {
            if (delivery.data.isEmpty())
                ++self->m_foreignWithoutData;
            self->call(mid::Ack, settle);
            return;
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (self->m_observe)
            self->m_observe(delivery);
        if (self->m_acknowledgeAll) {
            self->call(mid::Ack, settle);
            self->m_settled.insert(delivery.tag.toULongLong());
        }
        self->m_deliveries.append(delivery);
        self->m_changed.notify_all();
    }

    const QString m_token;
    std::unique_ptr<tesk::Extension::ExtensionManager> m_manager;
    mutable std::mutex m_mutex; // guards the four below
    mutable std::condition_variable m_changed;
    QList<Delivery> m_deliveries;
    std::function<void(const Delivery&)> m_observe;
    std::set<qulonglong> m_settled;
    bool m_acknowledgeAll = false;
    std::atomic<int> m_foreignWithoutData{0};
};

inline QString newToken()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// The node every suite shares; null when it could not start (the
// environment reported why).
inline testsupport::RabbitTestServer* sharedNode()
{
    testsupport::RabbitServers* servers = testsupport::rabbitServers();
    return servers ? servers->shared.get() : nullptr;
}

// Waits until the condition over the instances holds, looking again each
// time one of them records a delivery; false after the time.
inline bool waitAcross(const QList<const MqrbInstance*>& instances, const std::function<bool()>& done,
                       int timeoutMs = DELIVERY_WAIT_MS)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() >= timeoutMs)
            return false;
        for (const MqrbInstance* instance : instances) {
            const int count = int(instance->deliveries().size());
            instance->waitForDeliveries(count + 1, 20);
        }
    }
    return true;
}

inline int rcOf(const QVariantMap& answer)
{
    return answer.value(key::rc()).toInt();
}

} // namespace mqrbtest
