#pragma once

#include "common/extension/messagekeys.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

// What the core and the message-broker module exchange: method and event
// ids, result codes and the keys of settings, inputs, answers and delivered
// messages. Both sides include this header; nothing else spells them.
namespace tesk::mqrb {

// The module's name, as messages address it ("module").
inline QString moduleName() { return QStringLiteral("mqrb"); }

// How long the module lets a caller wait for its connection's thread.
constexpr int CALL_TIMEOUT_MS = 10000;
// What one instance holds of the work queue without settling it.
constexpr int PREFETCH_COUNT = 32;

// The broker objects every instance declares when it connects.
inline QString workQueueName() { return QStringLiteral("quillon.scan"); }
inline QString broadcastExchangeName() { return QStringLiteral("quillon.broadcast"); }

} // namespace tesk::mqrb

// Method ids ("mid"); the inputs each takes are listed beside it.
namespace tesk::mqrb::mid {

// "channel_id" (0 to 65535), "message_id" (unsigned 64-bit): settles a
// delivery.
constexpr int Ack = 1;
// "channel_id", "message_id" and "requeue" (bool).
constexpr int Reject = 2;
// No input: delivers both queues to this instance, also after a reconnect.
constexpr int StartConsuming = 11;
// No input: delivers nothing more.
constexpr int StopConsuming = 12;
// No input: "connected" (bool) whether the connection is logged in and,
// when consuming was asked for, consumes; else "error" the last reason. The
// state the connection's thread last left, answered without waiting for it,
// with rc 0 either way; false without a reason before the first attempt.
constexpr int ConnectionState = 13;
// "mid", "data" (text): a persistent message on the work queue, which one
// instance takes.
constexpr int Send = 3101;
// "mid", "data" (text): a message for every instance.
constexpr int Broadcast = 3102;

} // namespace tesk::mqrb::mid

// Event ids ("event") of yvo_book and yvo_unbook, and the "mid" of the
// message delivered to their callbacks.
namespace tesk::mqrb::event {

// A delivery from the work queue.
constexpr int WorkMessage = 3101;
// A delivery from this instance's broadcast queue.
constexpr int BroadcastMessage = 3102;

} // namespace tesk::mqrb::event

// Result codes ("rc"). Zero is success; every failure is negative and
// "error" gives the reason, never the password.
namespace tesk::mqrb::rc {

constexpr qint16 Ok = 0;
// The broker refused, or could not be reached or logged in to.
constexpr qint16 Failed = -1;
// An input is missing or of the wrong type or range; "error" names its key.
constexpr qint16 InvalidInput = -2;
constexpr qint16 UnknownMethod = -3;
// The module is not set up, or its set-up is being torn down.
constexpr qint16 NotRunning = -4;
// A set-up map the module cannot use; "error" names the setting.
constexpr qint16 InvalidSetting = -5;
// An ack or reject of a delivery this connection does not hold unsettled.
constexpr qint16 UnknownDelivery = -6;
// The connection's thread did not answer within CALL_TIMEOUT_MS.
constexpr qint16 TimedOut = -7;
// yvo_book or yvo_unbook of an event the module does not have.
constexpr qint16 UnknownEvent = -8;

} // namespace tesk::mqrb::rc

// Keys of messages, inputs, answers and delivered messages.
namespace tesk::mqrb::key {

using tesk::Extension::key::error;
using tesk::Extension::key::input;
using tesk::Extension::key::mid;
using tesk::Extension::key::module;
using tesk::Extension::key::output;
using tesk::Extension::key::rc;

inline QString event() { return QStringLiteral("event"); }
inline QString data() { return QStringLiteral("data"); }
inline QString channelId() { return QStringLiteral("channel_id"); }
inline QString messageId() { return QStringLiteral("message_id"); }
inline QString requeue() { return QStringLiteral("requeue"); }
// In a delivered message.
inline QString redelivered() { return QStringLiteral("redelivered"); }
// In "output" of ConnectionState.
inline QString connected() { return QStringLiteral("connected"); }

} // namespace tesk::mqrb::key

// Keys of the module's set-up map (the core's "broker" settings and the
// deployment's identifier).
namespace tesk::mqrb::setting {

inline QString server() { return QStringLiteral("server"); }
inline QString port() { return QStringLiteral("port"); }
inline QString username() { return QStringLiteral("username"); }
inline QString password() { return QStringLiteral("password"); }
inline QString secure() { return QStringLiteral("secure"); }
inline QString deploymentId() { return QStringLiteral("deployment_id"); }
// The longest pause between two attempts to connect, in milliseconds
// (LongestPauseRange); LongestPauseDefault when absent.
inline QString longestPause() { return QStringLiteral("longest_reconnect_pause_ms"); }
constexpr int LongestPauseDefault = 30000;
constexpr int LongestPauseLeast = 100;

} // namespace tesk::mqrb::setting

// The texts callers tell apart.
namespace tesk::mqrb::text {

inline QString unknownDelivery() { return QStringLiteral("unknown delivery"); }

} // namespace tesk::mqrb::text
