// A scriptable stand-in for the engine-kernel module, loaded through the
// extension manager like the real one. Control messages (invoke):
//   mid 9000: answer input "mid" with input "answer" from now on; an answer
//             with "throw" makes the call throw instead: "std" a
//             std::runtime_error with the answer's "error", else an int
//   mid 9001: answer bookings of input "event" with input "reply"; every
//             accepted request booking is answered once with the next of
//             input "answers" ({"answer": map, "delay_ms": n}; the last one
//             repeats), on a thread of the module after the delay
//   mid 9002: deliver input "map" to the subscribers of input "event" on a
//             thread of the module, and return once it is delivered
//   mid 9003: wait until every accepted request booking has been answered;
//             output "answered" counts them since the last 9005
//   mid 9004: report the other messages received since the last 9004 (a
//             booking's with "context", the address it was booked with) and
//             forget them
//   mid 9005: settle as 9003, then forget every script, message and
//             subscription
// Unscripted commands and bookings succeed with rc 0. The maps handed to
// callbacks live only during the call. Nothing is delivered after
// yvo_teardown; yvo_setup starts afresh.

#include "common/extension/ekmwire.h"
#include "common/extension/yvomodule.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace key = tesk::ekm::key;

struct Subscription
{
    int event;
    yvo_callback callback;
    void* context;
};

struct BookingScript
{
    QVariantMap reply{{key::rc(), 0}};
    QVariantList answers;
    int next = 0;
};

std::mutex g_mutex;
std::condition_variable g_tornDownSignal;
bool g_tornDown = false;
QMap<int, QVariantMap> g_answers;
QMap<int, BookingScript> g_bookings;
QVariantList g_messages;
QList<Subscription> g_subscriptions;
std::vector<std::thread> g_deliveries;
int g_answered = 0;

QVariantMap* answer(QVariantMap map)
{
    return new QVariantMap(std::move(map));
}

bool isSubscription(int event)
{
    return event == tesk::ekm::event::EngineStatusChanged || event == tesk::ekm::event::EngineRestartFailed
        || event == tesk::ekm::event::LogChannel;
}

// Joins every delivery thread started so far.
void settle()
{
    for (;;) {
        std::vector<std::thread> deliveries;
        {
            std::lock_guard locker(g_mutex);
            deliveries.swap(g_deliveries);
        }
        if (deliveries.empty())
            return;
        for (std::thread& delivery : deliveries)
            delivery.join();
    }
}

// Under g_mutex: answers the booking once, after the delay, unless torn down first.
void scheduleAnswer(const QVariantMap& scripted, yvo_callback callback, void* context)
{
    const QVariantMap map = scripted.value(QStringLiteral("answer")).toMap();
    const auto delay = std::chrono::milliseconds(scripted.value(QStringLiteral("delay_ms")).toInt());
    g_deliveries.emplace_back([map, delay, callback, context] {
        {
            std::unique_lock locker(g_mutex);
            if (g_tornDownSignal.wait_for(locker, delay, [] { return g_tornDown; }))
                return;
        }
        // On the heap, so that a receiver keeping the pointer is caught.
        const auto delivered = std::make_unique<QVariantMap>(map);
        callback(delivered.get(), context);
        std::lock_guard locker(g_mutex);
        ++g_answered;
    });
}

void fire(int event, const QVariantMap& map)
{
    QList<Subscription> targets;
    {
        std::lock_guard locker(g_mutex);
        for (const Subscription& subscription : std::as_const(g_subscriptions)) {
            if (subscription.event == event)
                targets.append(subscription);
        }
    }
    for (const Subscription& target : std::as_const(targets)) {
        std::thread delivery([&] {
            const auto delivered = std::make_unique<QVariantMap>(map);
            target.callback(delivered.get(), target.context);
        });
        delivery.join();
    }
}

QVariantMap control(int mid, const QVariantMap& input)
{
    const QVariantMap ok{{key::rc(), 0}};
    if (mid == 9002) {
        fire(input.value(key::event()).toInt(), input.value(QStringLiteral("map")).toMap());
        return ok;
    }
    if (mid == 9003 || mid == 9005)
        settle();
    std::lock_guard locker(g_mutex);
    switch (mid) {
    case 9000:
        g_answers.insert(input.value(key::mid()).toInt(), input.value(QStringLiteral("answer")).toMap());
        return ok;
    case 9001: {
        BookingScript& script = g_bookings[input.value(key::event()).toInt()];
        script.reply = input.value(QStringLiteral("reply")).toMap();
        script.answers = input.value(QStringLiteral("answers")).toList();
        script.next = 0;
        return ok;
    }
    case 9003:
        return {{key::rc(), 0}, {key::output(), QVariantMap{{QStringLiteral("answered"), g_answered}}}};
    case 9004: {
        QVariantMap output{{QStringLiteral("messages"), g_messages}};
        g_messages.clear();
        return {{key::rc(), 0}, {key::output(), output}};
    }
    default:
        g_answers.clear();
        g_bookings.clear();
        g_messages.clear();
        g_subscriptions.clear();
        g_answered = 0;
        return ok;
    }
}

} // namespace

extern "C" {

Q_DECL_EXPORT qint16 yvo_setup(QVariantMap*, QVariantMap** output)
{
    std::lock_guard locker(g_mutex);
    g_tornDown = false;
    *output = answer({{key::rc(), 0}});
    return 0;
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    const int mid = message->value(key::mid()).toInt();
    if (mid >= 9000) {
        *output = answer(control(mid, message->value(key::input()).toMap()));
        return 0;
    }
    QVariantMap scripted;
    {
        std::lock_guard locker(g_mutex);
        g_messages.append(*message);
        scripted = g_answers.value(mid, {{key::rc(), 0}, {key::output(), QVariantMap()}});
    }
    const QVariant thrown = scripted.value(QStringLiteral("throw"));
    if (thrown.toString() == QLatin1String("std"))
        throw std::runtime_error(scripted.value(key::error()).toString().toStdString());
    if (thrown.isValid())
        throw thrown.toInt();
    *output = answer(scripted);
    return qint16(scripted.value(key::rc()).toInt());
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap* message, yvo_callback callback, void* context, QVariantMap** output)
{
    const int event = message->value(key::event()).toInt();
    std::lock_guard locker(g_mutex);
    QVariantMap recorded = *message;
    recorded.insert(QStringLiteral("context"), quint64(reinterpret_cast<quintptr>(context)));
    g_messages.append(recorded);
    BookingScript& script = g_bookings[event];
    const int rc = script.reply.value(key::rc(), 0).toInt();
    if (rc >= 0 && !g_tornDown) {
        if (isSubscription(event)) {
            g_subscriptions.append({event, callback, context});
        } else {
            const int last = int(script.answers.size()) - 1;
            const QVariantMap next = script.answers.value(std::min(script.next++, last)).toMap();
            scheduleAnswer(next, callback, context);
        }
    }
    *output = answer(script.reply);
    return qint16(rc);
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap*, yvo_callback, QVariantMap** output)
{
    *output = answer({{key::rc(), 0}});
    return 0;
}

Q_DECL_EXPORT void yvo_free(QVariantMap** output)
{
    delete *output;
    *output = nullptr;
}

Q_DECL_EXPORT void yvo_teardown()
{
    {
        std::lock_guard locker(g_mutex);
        g_tornDown = true;
    }
    g_tornDownSignal.notify_all();
    settle();
}

} // extern "C"
