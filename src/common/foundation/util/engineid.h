#pragma once

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

namespace tesk {

// The normal form of an engine id: every "_<digits>_" becomes "_", so that
// ids differing only in such numeric parts compare equal. Results are cached
// for the life of the process; callable from any thread.
QString getEngineId(QString engineId);
// The numeric parts of an engine id that getEngineId drops: an underscore,
// ASCII digits and an underscore.
const QRegularExpression& engineIdVersionPattern();
// Whether both ids have the same normal form (case-sensitive).
bool compareEngineIds(QString first, QString second);

} // namespace tesk
