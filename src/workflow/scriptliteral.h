#pragma once

#include <QtCore/QString>

namespace tesk::workflow {

// The text as one single-quoted script string literal that evaluates to the
// text itself, whatever it holds: backslash, quote and every line terminator
// are escaped. Any thread.
QString scriptStringLiteral(const QString& text);

} // namespace tesk::workflow
