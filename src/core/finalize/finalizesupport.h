#pragma once

// What the blocks that finish a file's processing share.

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

// Variables of a scan run that the finishing blocks read.
inline const QString FILE_NAME_HEADER_VARIABLE = QStringLiteral("rest.header.filename");

// The file name of the request header, percent-decoded and read as UTF-8;
// empty when absent.
QString decodedFileName(const QVariantMap& variables);

// Milliseconds from the start (milliseconds since the epoch) to now; 0 for
// a start of 0 and for a start ahead of the clock.
quint64 elapsedSince(quint64 startMs);

} // namespace tesk::core
