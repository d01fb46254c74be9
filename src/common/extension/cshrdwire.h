#pragma once

#include "common/extension/messagekeys.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

// What the core and the shared-cache module exchange: message ids, result
// codes and the keys of settings, inputs and answers. Both sides include this
// header; nothing else spells them.
//
// Every value comes back as text: an integer as its decimal text, a boolean
// as "true" or "false"; a missing hash field reads as an empty text.
namespace tesk::cshrd {

// The module's name, as messages address it ("module").
inline QString moduleName() { return QStringLiteral("cshrd"); }

} // namespace tesk::cshrd

// Method ids ("mid"); the inputs each takes are listed beside it.
namespace tesk::cshrd::mid {

// "key", "fields" (list): "results" the list of the fields' values in the
// order asked.
constexpr int GetFields = 1010;
// "key", "value" (map of field to scalar): writes the given fields only;
// the record never expires on its own.
constexpr int SetFields = 1011;
// "keys" (list): "results" the number of keys removed.
constexpr int DeleteKeys = 1012;
// "key", "timeout" (seconds): the key's time to live; 0 deletes the key.
constexpr int ExpireKey = 1013;
// "key": "results" a map of every field, empty for a missing key.
constexpr int GetAllFields = 1014;
// "key", "fields" (list).
constexpr int DeleteFields = 1015;
// "key", "field", "increment" (64-bit): "results" the new value; a missing
// field counts as 0.
constexpr int IncrementField = 1016;
// "key", "members" (list).
constexpr int AddMembers = 1017;
// "key": "results" the list of the set's members.
constexpr int GetMembers = 1018;
// "key", "members" (list).
constexpr int RemoveMembers = 1019;
// "key", "value" (text), "timeout" (seconds): a text with a time to live;
// 0 deletes the key.
constexpr int SetText = 1020;
// "key": "results" the stored text (empty when absent) and "exited" whether
// there was one.
constexpr int GetText = 1021;

} // namespace tesk::cshrd::mid

// Result codes ("rc"). Zero is success; every failure is negative and
// "error" names the method and the reason.
namespace tesk::cshrd::rc {

constexpr qint16 Ok = 0;
// The server refused the command, or could not be reached or authenticated to.
constexpr qint16 Failed = -1;
// An input is missing or of the wrong type; "error" names its key.
constexpr qint16 InvalidInput = -2;
constexpr qint16 UnknownMethod = -3;
// The module is not set up, or its set-up is being torn down.
constexpr qint16 NotRunning = -4;
// A set-up map the module cannot use; "error" names the setting.
constexpr qint16 InvalidSetting = -5;
// yvo_book and yvo_unbook: the module has no events.
constexpr qint16 NoEvents = -6;

} // namespace tesk::cshrd::rc

// Keys of messages, inputs and answers.
namespace tesk::cshrd::key {

using tesk::Extension::key::error;
using tesk::Extension::key::input;
using tesk::Extension::key::mid;
using tesk::Extension::key::module;
using tesk::Extension::key::output;
using tesk::Extension::key::rc;

inline QString key() { return QStringLiteral("key"); }
inline QString keys() { return QStringLiteral("keys"); }
inline QString fields() { return QStringLiteral("fields"); }
inline QString field() { return QStringLiteral("field"); }
inline QString value() { return QStringLiteral("value"); }
inline QString increment() { return QStringLiteral("increment"); }
inline QString members() { return QStringLiteral("members"); }
inline QString timeout() { return QStringLiteral("timeout"); }
// In "output".
inline QString results() { return QStringLiteral("results"); }
// In "output" of GetText: the callers read this spelling, so it stays.
inline QString exited() { return QStringLiteral("exited"); }

} // namespace tesk::cshrd::key

// Keys of the module's set-up map (the core's "cache" settings).
namespace tesk::cshrd::setting {

inline QString host() { return QStringLiteral("host"); }
inline QString port() { return QStringLiteral("port"); }
// Empty: the module does not authenticate.
inline QString password() { return QStringLiteral("password"); }

} // namespace tesk::cshrd::setting
