#include "eventchannel.h"

#include "common/extension/ekmwire.h"

#include <algorithm>

namespace tesk::ekm {

QVariantMap engineStatusPayload(const QString& engineId, const QVariantMap& statusMap)
{
    return {{key::operation(), status::update()},
            {key::engineId(), engineId},
            {key::processStatus(), QStringLiteral("Process running")},
            {engineId, statusMap}};
}


namespace {

// The category of the module's own lines.
const QString logCategory = QStringLiteral("ekm.kernel");
// Lines kept for the log channel's first subscriber.
constexpr qsizetype logBacklogSize = 64;

} // namespace

EventChannel::EventChannel()
    : m_thread([this] { deliverLoop(); })
{
}

EventChannel::~EventChannel()
{
    shutdown();
}

void EventChannel::enqueue(Delivery delivery)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_queue.push_back(std::move(delivery));
    }
    m_queued.notify_one();
}

void EventChannel::subscribe(int event, yvo_callback callback, void* context, const QList<QVariantMap>& first)
{
    const Subscription subscription{event, callback, context};
    QList<QVariantMap> maps = first;
    {
        std::lock_guard lock(m_mutex);
        m_subscriptions.append(subscription);
        if (event == tesk::ekm::event::LogChannel) {
            maps = m_logBacklog + maps;
            m_logBacklog.clear();
        }
    }
    for (QVariantMap& map : maps)
        enqueue({event, std::move(map), subscription});
}

void EventChannel::unsubscribe(int event, yvo_callback callback, std::optional<void*> context)
{
    {
        std::lock_guard lock(m_mutex);
        m_subscriptions.removeIf([&](const Subscription& s) {
            return s.event == event && s.callback == callback && (!context || s.context == *context);
        });
    }
    // A delivery that started before has ended once this is taken.
    std::lock_guard delivering(m_deliveryMutex);
}

void EventChannel::publish(int event, const QVariantMap& payload)
{
    enqueue({event, {{key::event(), event}, {key::payload(), payload}}, std::nullopt});
}

void EventChannel::log(LogLevel level, quint64 id, const QString& text, const QVariantMap& parameters)
{
    const QVariantMap line{{key::rc(), int(rc::Ok)},
                           {key::logInfo(), QVariantMap{{key::logLevel(), int(level)},
                                                        {key::logId(), id},
                                                        {key::logModule(), logCategory},
                                                        {key::logMessage(), text},
                                                        {key::logParameters(), parameters}}}};
    {
        std::lock_guard lock(m_mutex);
        const bool heard = std::any_of(m_subscriptions.cbegin(), m_subscriptions.cend(), [](const Subscription& s) {
            return s.event == tesk::ekm::event::LogChannel;
        });
        if (!heard) {
            if (m_logBacklog.size() == logBacklogSize)
                m_logBacklog.removeFirst();
            m_logBacklog.append(line);
            return;
        }
    }
    enqueue({tesk::ekm::event::LogChannel, line, std::nullopt});
}

void EventChannel::deliverLoop()
{
    for (;;) {
        Delivery delivery;
        {
            std::unique_lock lock(m_mutex);
            m_queued.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // What was queued before shutdown still goes out.
            if (m_queue.empty())
                return;
            delivery = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Targets are chosen under the delivery lock, so that a subscriber
        // unsubscribe() has removed is never called afterwards.
        std::lock_guard delivering(m_deliveryMutex);
        QList<Subscription> targets;
        {
            std::lock_guard lock(m_mutex);
            for (const Subscription& s : std::as_const(m_subscriptions)) {
                const Subscription& wanted = delivery.target ? *delivery.target : s;
                if (s.event == delivery.event && s.callback == wanted.callback && s.context == wanted.context)
                    targets.append(s);
            }
        }
        if (delivery.target && !targets.isEmpty())
            targets = {targets.first()};
        for (const Subscription& target : std::as_const(targets)) {
            QVariantMap map = delivery.map;
            target.callback(&map, target.context);
        }
    }
}

void EventChannel::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    m_queue.clear();
    m_subscriptions.clear();
}

} // namespace tesk::ekm
