#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>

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

// The integer test of the core's setting validators: the number
// QVariant::toLongLong gives (JSON numbers, rounded; texts of a decimal
// integer; a bool as 1 or 0), or nothing when it reports failure. A value
// beyond the 64-bit range fails instead of wrapping, so a stored number is
// never read as another.
std::optional<qint64> integerValue(const QVariant& value);
// The same limited to the range of int, which QVariant::toInt would wrap
// into.
std::optional<int> intValue(const QVariant& value);
// Whether the value's type converts to the type (QMetaType::canConvert):
// only the type counts, so any text converts to a number; an absent value,
// a list or an object converts to no number or bool.
bool convertsTo(const QVariant& value, QMetaType type);

// The refusal texts the setting validators share; they name the key, never
// its value.
QString missingKeyText(const QString& key);
QString invalidValueText(const QString& key);
QString negativeValueText(const QString& key);

} // namespace tesk::rest
