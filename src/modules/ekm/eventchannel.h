#pragma once

#include "common/extension/yvomodule.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tesk::ekm {

// Log levels of the module's own lines, as the log channel carries them.
enum class LogLevel { Dump = 0, Debug = 1, Info = 2, Warning = 3, Error = 4 };

// The payload of an engine status change (1221 "update"): the engine runs,
// and its status map under its id.
QVariantMap engineStatusPayload(const QString& engineId, const QVariantMap& statusMap);

// The module's subscriptions (engine events and the log channel) and the
// one thread that delivers to them, in order. Each delivery gets a map that
// lives only during the call. Log lines written before anyone books the log
// channel are kept (the latest few) and go to its first subscriber.
//
// Every method may run on any thread at once; shutdown() not on the
// delivery thread.
class EventChannel
{
public:
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    // Subscribes; the maps are delivered to this subscriber alone first.
    void subscribe(int event, yvo_callback callback, void* context, const QList<QVariantMap>& first = {});
    // Removes the subscriptions of the event with the callback (and the
    // context, when given); a delivery to them has ended when it returns.
    void unsubscribe(int event, yvo_callback callback, std::optional<void*> context);

    // Delivers {"event", "payload"} to the event's subscribers.
    void publish(int event, const QVariantMap& payload);
    // One of the module's own lines, delivered on the log channel.
    void log(LogLevel level, quint64 id, const QString& text, const QVariantMap& parameters = {});

    // Delivers what is queued and nothing more; joins the delivery thread.
    void shutdown();

private:
    struct Subscription
    {
        int event;
        yvo_callback callback;
        void* context;
    };
    struct Delivery
    {
        int event;
        QVariantMap map;
        // Only to this subscriber.
        std::optional<Subscription> target;
    };

    void deliverLoop();
    void enqueue(Delivery delivery);

    std::mutex m_mutex; // guards everything below but the thread
    std::condition_variable m_queued;
    bool m_stopping = false;
    std::deque<Delivery> m_queue;
    QList<Subscription> m_subscriptions;
    QList<QVariantMap> m_logBacklog;
    // Held while a callback runs, so that unsubscribe() can wait it out.
    std::mutex m_deliveryMutex;
    std::thread m_thread;
};

} // namespace tesk::ekm
