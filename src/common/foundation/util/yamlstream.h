#pragma once

#include <QtCore/QByteArray>

class QIODevice;

namespace tesk {

// Readers of YAML streams whose documents run from a line beginning with
// "---" to a line beginning with "...". Both read from the device's current
// position, line by line.

// The next document, its "---" and "..." lines included; the lines before
// the "---" line are skipped. Empty when no document starts before the end
// or before a "..." line.
QByteArray readStreamedYamlDocument(QIODevice* device);
// Everything from the current position through the n-th "..." line (or to
// the end); nothing for n <= 0. Leaves the device at the next document.
QByteArray readUntilDocument(QIODevice* device, int n);

} // namespace tesk
