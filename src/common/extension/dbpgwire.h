#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

// What the core and the dbpg module exchange: message ids, result codes and
// answer keys. Both sides include this header; nothing else spells them.
namespace tesk::dbpg {

// The module's name, as messages address it ("module").
inline QString moduleName() { return QStringLiteral("dbpg"); }

// Message ids ("mid").
constexpr int CommandMid = 1010;
constexpr int EventMid = 1011;

} // namespace tesk::dbpg

// Events the module delivers of its own, under "event" of the event map.
namespace tesk::dbpg::event {

// The server stayed out of reach through every reconnect attempt.
inline QString connectionFailedPermanently() { return QStringLiteral("on_connection_failed_permanently"); }
// The event connection dropped; delivered unasked to every subscriber.
inline QString connectionLost() { return QStringLiteral("on_lost_connection"); }

} // namespace tesk::dbpg::event

// Result codes ("rc") of the dbpg module's answers; zero is success.
namespace tesk::dbpg::rc {

constexpr qint16 Ok = 0;
// Not a request of this module: wrong "mid", or "input" or "command" missing.
constexpr qint16 BadRequest = -301;
// No command of that name in the command table.
constexpr qint16 UnknownCommand = -302;
// Wrong number or type of arguments; nothing was sent to the server.
constexpr qint16 BadArguments = -303;
// A schema-name argument that is not one of the known schemas.
constexpr qint16 UnknownSchema = -304;
// The server refused the statement; "error" holds its message.
constexpr qint16 DatabaseError = -305;
// No connection to the server, or it broke while the statement ran.
constexpr qint16 ConnectionFailed = -306;
// SQLSTATE 23505: a unique constraint was violated.
constexpr qint16 UniqueViolation = -307;
// The module is not set up, or was torn down before the command finished.
constexpr qint16 NotRunning = -308;
// The setup map lacks a required setting or holds an invalid one.
constexpr qint16 BadSetup = -309;
// The event of a book or unbook request is missing or not a usable channel name.
constexpr qint16 BadEvent = -310;

// Whether the server itself gave the answer of that code: a result, or a
// statement it refused. The other failures never reached it or lost it.
constexpr bool answeredByServer(qint16 code)
{
    return code >= Ok || code == DatabaseError || code == UniqueViolation;
}

} // namespace tesk::dbpg::rc

// Keys of the messages and answers.
namespace tesk::dbpg::key {

inline QString rc() { return QStringLiteral("rc"); }
inline QString output() { return QStringLiteral("output"); }
inline QString results() { return QStringLiteral("results"); }
inline QString error() { return QStringLiteral("error"); }
inline QString input() { return QStringLiteral("input"); }
inline QString module() { return QStringLiteral("module"); }
inline QString mid() { return QStringLiteral("mid"); }

} // namespace tesk::dbpg::key

namespace tesk::dbpg {

// {"rc": code, "error": text}
inline QVariantMap failureAnswer(qint16 code, const QString& error)
{
    return {{key::rc(), int(code)}, {key::error(), error}};
}

// {"rc": 0, "output": {"results": rows}}
inline QVariantMap resultsAnswer(const QVariantList& rows)
{
    return {{key::rc(), int(rc::Ok)}, {key::output(), QVariantMap{{key::results(), rows}}}};
}

inline qint16 answerCode(const QVariantMap& answer)
{
    return qint16(answer.value(key::rc()).toInt());
}

// The "error" of an answer.
inline QString answerError(const QVariantMap& answer)
{
    return answer.value(key::error()).toString();
}

// The rows of a results answer.
inline QVariant answerResults(const QVariantMap& answer)
{
    return answer.value(key::output()).toMap().value(key::results());
}

} // namespace tesk::dbpg
