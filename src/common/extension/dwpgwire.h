#pragma once

#include <QtCore/QString>

// What the core and the statistics-warehouse module exchange: method ids,
// input and answer keys and result codes. Both sides include this header;
// nothing else spells them.
namespace tesk::dwpg {

// The module's name, as messages address it ("module").
inline QString moduleName() { return QStringLiteral("dwpg"); }

} // namespace tesk::dwpg

// Method ids ("mid"), each answered with rows of values.
namespace tesk::dwpg::method {

constexpr int RuleNames = 101;
constexpr int RangedDlpHit = 1001;
constexpr int RangedConverted = 1002;
constexpr int RangedVerdict = 1003;
constexpr int RangedAllowedConverted = 1004;
constexpr int RangedVulnerability = 1005;
constexpr int RangedBatch = 1006;
constexpr int RangedSubmitted = 1007;
constexpr int RangedDlp = 1008;
constexpr int TotalDlpHit = 5001;
constexpr int TotalVulnerability = 5002;
constexpr int TotalCdrAction = 5003;
constexpr int TotalBlocked = 5004;
constexpr int TotalScanned = 5005;
constexpr int TotalFileBlocked = 5006;
constexpr int TotalVerdict = 5007;
constexpr int TotalVulnerabilityAssessment = 5008;
constexpr int ActivePerformance = 5009;
constexpr int EngineProcessingTime = 5010;
constexpr int TotalDlpVerdict = 5011;
constexpr int TopFileType = 10001;
constexpr int TopFileTypeByVerdict = 10002;
constexpr int TopVendor = 10003;
constexpr int Cleanup = 20001;

} // namespace tesk::dwpg::method

// Keys of the messages, their inputs and the answers.
namespace tesk::dwpg::key {

inline QString module() { return QStringLiteral("module"); }
inline QString mid() { return QStringLiteral("mid"); }
inline QString input() { return QStringLiteral("input"); }
inline QString rc() { return QStringLiteral("rc"); }
inline QString output() { return QStringLiteral("output"); }
inline QString error() { return QStringLiteral("error"); }

inline QString from() { return QStringLiteral("from"); }
inline QString view() { return QStringLiteral("view"); }
inline QString ruleName() { return QStringLiteral("rule_name"); }
inline QString top() { return QStringLiteral("top"); }
inline QString isBlocked() { return QStringLiteral("is_blocked"); }
inline QString verdict() { return QStringLiteral("verdict"); }
inline QString startMsec() { return QStringLiteral("start_msec"); }
inline QString limit() { return QStringLiteral("limit"); }

} // namespace tesk::dwpg::key

// The texts "view" takes: every instance ("" or "all") or this one ("own").
namespace tesk::dwpg::view {

inline QString all() { return QStringLiteral("all"); }
inline QString own() { return QStringLiteral("own"); }

} // namespace tesk::dwpg::view

// Result codes ("rc") of the module's answers; zero is success.
namespace tesk::dwpg::rc {

constexpr qint16 Ok = 0;
// An input of the wrong type or range, or a message that is no method call.
constexpr qint16 BadInput = -401;
// No method of that id.
constexpr qint16 UnknownMethod = -402;
// The server refused a statement or the connection broke; "error" holds why.
constexpr qint16 DatabaseError = -403;
// The module is not set up, or is being torn down.
constexpr qint16 NotRunning = -404;
// The setup map lacks a setting, holds an invalid one, or set-up failed.
constexpr qint16 BadSetup = -405;

} // namespace tesk::dwpg::rc
