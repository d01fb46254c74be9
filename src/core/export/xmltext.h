#pragma once

#include <QtCore/QString>

namespace tesk::core::exporttext {

// The text with every character that XML 1.0 cannot carry (controls but tab,
// line feed and carriage return, lone surrogates, U+FFFE and U+FFFF)
// replaced by U+FFFD, so that scan data never makes an export document
// ill-formed. The writer still escapes what it writes.
QString xmlSafe(const QString& text);

} // namespace tesk::core::exporttext
