#pragma once

#include <QtCore/QVariant>

namespace tesk::rest {

// How the setting validators read a JSON value. No state; any thread.

// A bool, a number, or the text "true" or "false" in any letter case.
bool isBoolLike(const QVariant& value);
// A whole number: an integer type, a double without fraction that fits 64
// bits, or a text holding one. A bool is not a number here. Sets *number
// (may be null) when it is one.
bool toWholeNumber(const QVariant& value, qint64* number = nullptr);
// A text, a number or a bool; not a null, a list or an object.
bool isTextLike(const QVariant& value);

} // namespace tesk::rest
