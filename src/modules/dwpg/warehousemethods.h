#pragma once

#include "modules/dbpg/commandtable.h"

#include <QtCore/QVariant>

#include <optional>

namespace tesk::dbpg {
class PgConnection;
}

namespace tesk::dwpg {

// A checked method call: its statement and the values bound to it.
struct MethodCall
{
    const dbpg::CommandDefinition* command = nullptr; // lives as long as the process
    QVariantList arguments;
};

// Checks a method's input ("from" an integer, "view" "", "all" or "own",
// "rule_name" a text, "top" 1 to 100, "is_blocked" a boolean, "verdict" an
// integer; 101 takes the list ["rule_name"], 20001 the map {"start_msec": an
// integer, "limit": 1 or more}); the call, or nothing with
// refusal set to the answer naming the input or the unknown method. Pure.
std::optional<MethodCall> checkMethod(int ownInstance, int mid, const QVariant& input, QVariantMap* refusal);

// Runs the call's statement on the connection, every input value bound as a
// parameter; answers {"rc": 0, "output": rows} or {"rc": negative,
// "output": [], "error": text}. The caller holds the connection alone.
QVariantMap runMethod(dbpg::PgConnection& connection, const MethodCall& call);

// {"rc": code, "output": [], "error": text}
QVariantMap failureAnswer(qint16 code, const QString& error);

} // namespace tesk::dwpg
