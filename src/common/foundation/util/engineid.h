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

// The form in which callers name every interface number of an engine:
// "x_*_linux" names x_1_linux, x_12_linux and so on.
inline const QString ANY_INTERFACE_NUMBER = QStringLiteral("_*_");
// Whether `named` names the engine id: every character of `named` stands for
// itself except ANY_INTERFACE_NUMBER, which stands for one "_<ASCII digits>_"
// run as getEngineId reads them. The whole id must match. Any thread.
bool engineIdNamedBy(const QString& named, const QString& engineId);

} // namespace tesk
