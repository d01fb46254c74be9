/*
 * Turns untyped maps into calls on one broker connection and spreads that connection's deliveries
 * to the booked callbacks. create() checks the settings first and builds the module only if all
 * can be used, so a refused set-up opens no connection. invoke() checks the input of a method and
 * passes it to the connection, whose answer goes back unchanged. Deliveries come the other way, on
 * the connection's thread, through deliver(). The bookings are the state both sides share, guarded
 * by a recursive mutex that stays held while callbacks run.
 */
#include "mqrbmodule.h"

#include "answers.h"

#include "common/extension/integervariant.h"

#include <limits>

namespace tesk::mqrb {

namespace {

QVariantMap invalidSetting(const QString& name)
{
    return failure(rc::InvalidSetting, QStringLiteral("Invalid value for setting \"%1\"").arg(name));
}

QVariantMap invalidInput(const QString& name, const QString& reason)
{
    return failure(rc::InvalidInput, QStringLiteral("Invalid input \"%1\": %2").arg(name, reason));
}

// An integer value within [0, most]; signed types below 0 are refused.
bool unsignedOf(const QVariant& value, quint64 most, quint64& number)
{
    // The sign is checked before the conversion because a signed -1 read as unsigned would become
    // 18446744073709551615 and pass as a delivery tag. The number is written before it is compared
    // with the limit, so it means something only when the answer is true.
    if (!tesk::Extension::isIntegerVariant(value))
        return false;
    if (tesk::Extension::isSignedIntegerVariant(value) && value.toLongLong() < 0)
        return false;
    number = value.toULongLong();
    return number <= most;
}

// A whole number from least to most, given as a number or a text.
bool wholeSetting(const QVariant& value, quint64 least, quint64 most, quint64& number)
{
    // Both forms meet in one range check at the end. For a port, the text " 5672 " is trimmed and
    // accepted, while "70000" parses but is refused as above 65535.
    bool ok = false;
    if (value.typeId() == QMetaType::QString)
        number = value.toString().trimmed().toULongLong(&ok);
    else
        ok = unsignedOf(value, most, number);
    return ok && number >= least && number <= most;
}

bool textSetting(const QVariantMap& setup, const QString& name, QByteArray& text)
{
    const QVariant value = setup.value(name);
    // A setting that is absent counts as usable and leaves the text untouched, so the default of
    // BrokerSettings stands.
    if (!value.isValid())
        return true;
    if (value.typeId() != QMetaType::QString && value.typeId() != QMetaType::QByteArray)
        return false;
    text = value.typeId() == QMetaType::QString ? value.toString().toUtf8() : value.toByteArray();
    return true;
}

} // namespace

std::shared_ptr<MqrbModule> MqrbModule::create(const QVariantMap& setup, QVariantMap& result)
{
    BrokerSettings settings;
    QByteArray deploymentId;
    // Pairs each text setting with the place it goes to; the first one of a wrong type ends the
    // set-up and is named in the answer. The deployment id takes a detour through bytes because
    // its field is a QString.
    for (const auto& [name, target] : {std::pair{setting::server(), &settings.server},
                                       std::pair{setting::username(), &settings.username},
                                       std::pair{setting::password(), &settings.password},
                                       std::pair{setting::deploymentId(), &deploymentId}}) {
        if (!textSetting(setup, name, *target)) {
            result = invalidSetting(name);
            return nullptr;
        }
    }
    settings.deploymentId = QString::fromUtf8(deploymentId);
    // A server name of blanks only becomes empty, which BrokerSettings takes as no broker. The
    // user name and password are kept as given, since blanks may belong to them.
    settings.server = settings.server.trimmed();

    const QVariant port = setup.value(setting::port());
    if (port.isValid()) {
        quint64 number = 0;
        if (!wholeSetting(port, 1, std::numeric_limits<quint16>::max(), number)) {
            result = invalidSetting(setting::port());
            return nullptr;
        }
        settings.port = int(number);
    }

    // Besides a boolean, an integer is accepted, with 0 as false and any other value as true.
    const QVariant secure = setup.value(setting::secure());
    if (secure.isValid()) {
        if (secure.typeId() == QMetaType::Bool)
            settings.secure = secure.toBool();
        else if (tesk::Extension::isIntegerVariant(secure))
            settings.secure = secure.toLongLong() != 0;
        else {
            result = invalidSetting(setting::secure());
            return nullptr;
        }
    }

    // The default is also the upper limit here, so a set-up can shorten the longest pause but not
    // go beyond LongestPauseDefault.
    const QVariant pause = setup.value(setting::longestPause());
    if (pause.isValid()) {
        quint64 number = 0;
        if (!wholeSetting(pause, setting::LongestPauseLeast, setting::LongestPauseDefault, number)) {
            result = invalidSetting(setting::longestPause());
            return nullptr;
        }
        settings.longestPauseMs = int(number);
    }

    auto module = std::make_shared<MqrbModule>(std::move(settings));
    result = {{key::rc(), int(rc::Ok)}};
    return module;
}

// The connection's thread calls back through this pointer, so the module must stay at one address;
// create() builds it in place inside the shared pointer.
MqrbModule::MqrbModule(BrokerSettings settings)
    : m_connection(std::move(settings), [this](int event, QVariantMap& message) { deliver(event, message); })
{
}

QVariantMap MqrbModule::invoke(const QVariantMap& message)
{
    const QVariantMap input = message.value(key::input()).toMap();
    const int method = message.value(key::mid()).toInt();
    switch (method) {
    case mid::Send:
    case mid::Broadcast: {
        // Only a text is taken, byte arrays are refused; the broker gets it as UTF-8.
        const QVariant data = input.value(key::data());
        if (data.typeId() != QMetaType::QString)
            return invalidInput(key::data(), QStringLiteral("a text is required"));
        return m_connection.publish(method == mid::Broadcast, data.toString().toUtf8());
    }
    case mid::Ack:
    case mid::Reject: {
        quint64 channel = 0;
        quint64 deliveryTag = 0;
        if (!unsignedOf(input.value(key::channelId()), std::numeric_limits<quint16>::max(), channel))
            return invalidInput(key::channelId(), QStringLiteral("an integer from 0 to 65535 is required"));
        if (!unsignedOf(input.value(key::messageId()), std::numeric_limits<quint64>::max(), deliveryTag))
            return invalidInput(key::messageId(), QStringLiteral("an unsigned 64-bit integer is required"));
        // Stays empty for an ack, which is how settle() tells the two apart. A reject has to say
        // whether to requeue, so a missing or non-boolean value is refused instead of being read
        // as false.
        std::optional<bool> requeue;
        if (method == mid::Reject) {
            const QVariant given = input.value(key::requeue());
            if (given.typeId() != QMetaType::Bool)
                return invalidInput(key::requeue(), QStringLiteral("a boolean is required"));
            requeue = given.toBool();
        }
        // The narrowing loses nothing, since the channel was checked against 65535 above.
        return m_connection.settle(quint16(channel), deliveryTag, requeue);
    }
    case mid::StartConsuming:
        return m_connection.startConsuming();
    case mid::StopConsuming:
        return m_connection.stopConsuming();
    case mid::ConnectionState:
        return m_connection.connectionState();
    default:
        return failure(rc::UnknownMethod, QStringLiteral("Unknown method %1").arg(method));
    }
}

namespace {

// The event a booking names, under "event" or, as some callers send it, "mid".
int eventOf(const QVariantMap& message)
{
    // When both keys are present "event" wins, even if its value names no known event.
    return (message.contains(key::event()) ? message.value(key::event()) : message.value(key::mid())).toInt();
}

bool isEvent(int id)
{
    return id == event::WorkMessage || id == event::BroadcastMessage;
}

} // namespace

QVariantMap MqrbModule::book(const QVariantMap& message, yvo_callback callback, void* context)
{
    const int id = eventOf(message);
    if (!isEvent(id))
        return failure(rc::UnknownEvent, QStringLiteral("Unknown event %1").arg(id));
    if (!callback)
        return failure(rc::InvalidInput, QStringLiteral("A booking needs a callback"));
    std::lock_guard<std::recursive_mutex> lock(m_bookingsMutex);
    // Repeated bookings are not merged: a callback booked twice for an event is called twice for
    // each delivery.
    m_bookings.append({id, callback, context});
    return success();
}

QVariantMap MqrbModule::unbook(const QVariantMap& message, yvo_callback callback, const void* context)
{
    const int id = eventOf(message);
    if (!isEvent(id))
        return failure(rc::UnknownEvent, QStringLiteral("Unknown event %1").arg(id));
    std::lock_guard<std::recursive_mutex> lock(m_bookingsMutex);
    // Removes every match, so one call also undoes repeated bookings. Finding none is still a
    // success.
    m_bookings.removeIf([&](const Booking& booking) {
        return booking.event == id && booking.callback == callback && (!context || booking.context == context);
    });
    return success();
}

void MqrbModule::deliver(int event, QVariantMap& message)
{
    std::lock_guard<std::recursive_mutex> lock(m_bookingsMutex);
    // A copy: a callback may book or unbook.
    const QList<Booking> bookings = m_bookings;
    // Bookings changed by a callback take effect from the next delivery. The callbacks get the
    // same map one after another, so a change made by one is seen by the next.
    for (const Booking& booking : bookings) {
        if (booking.event == event)
            booking.callback(&message, booking.context);
    }
}

void MqrbModule::shutdown()
{
    // The bookings mutex must not be held here: the thread being joined may be waiting for it in
    // deliver().
    m_connection.stop();
}

} // namespace tesk::mqrb
