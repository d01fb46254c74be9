#pragma once

#include <QtCore/QVariant>

namespace tesk::dbpg {
class PgConnection;
}

namespace tesk::dwpg {

// The statistics methods: checks a method's input, runs its statement on the
// connection with every input value bound as a parameter, and answers
// {"rc": 0, "output": rows} or {"rc": negative, "output": [], "error": text}.
// Pure but for the statement; the caller holds the connection alone.
QVariantMap runMethod(dbpg::PgConnection& connection, int ownInstance, int mid, const QVariant& input);

// Whether the method id names a method this module answers.
bool isKnownMethod(int mid);

// {"rc": code, "output": [], "error": text}
QVariantMap failureAnswer(qint16 code, const QString& error);

} // namespace tesk::dwpg
