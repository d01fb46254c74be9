#pragma once

#include "brokerconnection.h"

#include "common/extension/yvomodule.h"

#include <QtCore/QList>
#include <QtCore/QVariantMap>

#include <memory>
#include <mutex>

namespace tesk::mqrb {

// One set-up of the broker module: one connection to the broker (see
// BrokerConnection) and the bookings of its two events. The set-up does not
// wait for the broker: a server that is missing or unreachable fails only
// the calls made meanwhile.
//
// invoke(), book() and unbook() may run on any threads at once and never
// throw for an input; they answer {"rc", "output", "error"}. Callbacks run
// on the connection's thread; once unbook() returns, that callback is not
// called again, unless unbook() runs inside it. shutdown() returns once the
// connection's thread has ended; nothing is delivered after it. A callback
// may call, book and unbook, but must not set the module up or tear it down.
class MqrbModule
{
public:
    // The module for the set-up map (mqrbwire.h's settings), or null with a
    // failure answer in result when a setting cannot be used.
    static std::shared_ptr<MqrbModule> create(const QVariantMap& setup, QVariantMap& result);

    explicit MqrbModule(BrokerSettings settings);

    QVariantMap invoke(const QVariantMap& message);
    QVariantMap book(const QVariantMap& message, yvo_callback callback, void* context);
    // Cancels the callback's bookings of the event; of that context only
    // when one is given.
    QVariantMap unbook(const QVariantMap& message, yvo_callback callback, const void* context);
    void shutdown();

private:
    struct Booking
    {
        int event;
        yvo_callback callback;
        void* context;
    };

    void deliver(int event, QVariantMap& message);

    // Held while callbacks run, so unbook() waits for the one in progress;
    // recursive, since a callback may book or unbook.
    std::recursive_mutex m_bookingsMutex;
    QList<Booking> m_bookings;
    // Last: its thread, which calls deliver(), ends before the bookings go.
    BrokerConnection m_connection;
};

} // namespace tesk::mqrb
