#include "rest/integersettingvalidators.h"

#include "rest/scansettings.h"
#include "rest/settingvalue.h"

namespace tesk::rest {

namespace {

// The key's number, or the refusal text of a missing key or of a value that
// is no number of int's range (where 64 bits are not asked for).
struct KeyNumber
{
    qint64 number = 0;
    QString error;
};

KeyNumber readNumber(const QVariantMap& value, const QString& key, bool wide)
{
    const auto it = value.constFind(key);
    if (it == value.cend())
        return {0, missingKeyText(key)};
    const std::optional<qint64> number = wide ? integerValue(*it) : std::optional<qint64>(intValue(*it));
    if (!number)
        return {0, invalidValueText(key)};
    return {*number, {}};
}

QString validateNotNegative(const QVariantMap& value, const QString& key)
{
    const KeyNumber read = readNumber(value, key, false);
    if (!read.error.isEmpty())
        return read.error;
    if (read.number < 0)
        return negativeValueText(key);
    return {};
}

} // namespace

QString ScanValidator::validate(const QVariantMap& value)
{
    const QString& key = scansetting::MAX_QUEUE_PER_AGENT;
    const KeyNumber read = readNumber(value, key, true);
    if (!read.error.isEmpty())
        return read.error;
    if (read.number < 4 || read.number > 40000)
        return invalidValueText(key);
    return {};
}

QString ScanHistoryValidator::validate(const QVariantMap& value)
{
    return validateNotNegative(value, QStringLiteral("cleanuprange"));
}

QString QuarantineCleanupValidator::validate(const QVariantMap& value)
{
    return validateNotNegative(value, QStringLiteral("cleanuprange"));
}

QString SanitizeValidator::validate(const QVariantMap& value)
{
    return validateNotNegative(value, QStringLiteral("maxage"));
}

QString DLPValidator::validate(const QVariantMap& value)
{
    return validateNotNegative(value, QStringLiteral("maxage"));
}

QString EmailServerValidator::validate(const QVariantMap& value)
{
    return validateNotNegative(value, QStringLiteral("port"));
}

QString WarehouseValidator::validate(const QVariantMap& value)
{
    const QString key = QStringLiteral("cleanuprange");
    const KeyNumber read = readNumber(value, key, false);
    if (!read.error.isEmpty())
        return read.error;
    // Only a bool has this text once the value passed as a number.
    const QString text = value.value(key).toString();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
        || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return invalidValueText(key);
    if (read.number < 0)
        return negativeValueText(key);
    return {};
}

} // namespace tesk::rest
