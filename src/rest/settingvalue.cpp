#include "rest/settingvalue.h"

#include <QtCore/QString>

#include <cmath>
#include <limits>

namespace tesk::rest {

namespace {

bool isNumberType(int type)
{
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
        result = ok ? qint64(real) : 0;
        break;
    }
    case QMetaType::ULongLong:
    case QMetaType::ULong:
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
    if (ok && number)
        *number = result;
    return ok;
}

bool isTextLike(const QVariant& value)
{
    const int type = value.typeId();
    return type == QMetaType::QString || type == QMetaType::Bool || isNumberType(type);
}

} // namespace tesk::rest
