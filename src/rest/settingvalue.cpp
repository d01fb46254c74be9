/*
 * Turns loosely typed QVariant values into yes or no answers and range-checked integers for the
 * validators. Two readings of a number live here: toWholeNumber refuses a fraction, while
 * integerValue rounds it and also takes a bool. intValue narrows what integerValue returns, and
 * isNumberType is the list of number types behind isBoolLike, isTextLike and toWholeNumber.
 */
#include "rest/settingvalue.h"

#include <QtCore/QString>

#include <cmath>
#include <limits>

namespace tesk::rest {

namespace {

bool isNumberType(int type)
{
    // Bool is not in the list: isBoolLike and isTextLike add it themselves, and toWholeNumber
    // relies on its absence to refuse true.
    switch (type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

} // namespace

bool isBoolLike(const QVariant& value)
{
    const int type = value.typeId();
    if (type == QMetaType::Bool || isNumberType(type))
        return true;
    if (type != QMetaType::QString)
        return false;
    // The text is not trimmed, so " true" with a leading space is refused.
    const QString text = value.toString();
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
           || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
}

bool toWholeNumber(const QVariant& value, qint64* number)
{
    bool ok = false;
    qint64 result = 0;
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        const double real = value.toDouble();
        // 2^63 itself does not fit.
        ok = std::isfinite(real) && std::trunc(real) == real && real >= -9223372036854775808.0
             && real < 9223372036854775808.0;
        // Converting a double outside the range of qint64 is undefined in C++, so the cast runs
        // only after the test: 5.0 gives 5, 5.5 gives no number.
        result = ok ? qint64(real) : 0;
        break;
    }
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // Compared while still unsigned: 2^63 cast to qint64 would come out negative.
        ok = value.toULongLong() <= quint64(std::numeric_limits<qint64>::max());
        result = qint64(value.toULongLong());
        break;
    case QMetaType::QString:
        result = value.toString().trimmed().toLongLong(&ok);
        break;
    default:
        if (isNumberType(value.typeId()))
            result = value.toLongLong(&ok);
        break;
    }
    // On failure *number keeps its old value.
    if (ok && number)
        *number = result;
    return ok;
}

bool isTextLike(const QVariant& value)
{
    const int type = value.typeId();
    return type == QMetaType::QString || type == QMetaType::Bool || isNumberType(type);
}

std::optional<qint64> integerValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        // Qt converts a double beyond the range to its lowest value, and
        // reports success.
        const double real = value.toDouble();
        if (!std::isfinite(real) || real < -9223372036854775808.0 || real >= 9223372036854775808.0)
            return std::nullopt;
        break;
    }
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        break;
    default:
        break;
    }
    bool ok = false;
    // Texts arrive here unchecked; "abc", or a number too long for 64 bits, clears ok.
    const qint64 number = value.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

std::optional<int> intValue(const QVariant& value)
{
    const std::optional<qint64> number = integerValue(value);
    // The range test must come before the cast: 4294967297 (2^32 + 1) would otherwise become 1.
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(*number);
}

bool convertsTo(const QVariant& value, QMetaType type)
{
    return QMetaType::canConvert(value.metaType(), type);
}

QString missingKeyText(const QString& key)
{
    return QStringLiteral("Missing key: %1").arg(key);
}

QString invalidValueText(const QString& key)
{
    return QStringLiteral("Invalid value: %1").arg(key);
}

QString negativeValueText(const QString& key)
{
    return QStringLiteral("Value cannot be negative: %1").arg(key);
}

} // namespace tesk::rest
