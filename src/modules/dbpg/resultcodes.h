#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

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

} // namespace tesk::dbpg::rc

namespace tesk::dbpg {

// {"rc": code, "error": text}
inline QVariantMap failureAnswer(qint16 code, const QString& error)
{
    return {{QStringLiteral("rc"), int(code)}, {QStringLiteral("error"), error}};
}

// {"rc": 0, "output": {"results": rows}}
inline QVariantMap resultsAnswer(const QVariantList& rows)
{
    return {{QStringLiteral("rc"), int(rc::Ok)},
            {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), rows}}}};
}

inline qint16 answerCode(const QVariantMap& answer)
{
    return qint16(answer.value(QStringLiteral("rc")).toInt());
}

} // namespace tesk::dbpg
