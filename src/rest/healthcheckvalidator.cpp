#include "rest/healthcheckvalidator.h"

#include "rest/healthchecksettings.h"
#include "rest/settingvalue.h"

#include <algorithm>

namespace tesk::rest {

namespace {

// The refusal of the whole number under the key when present, or empty.
QString checkBoundedNumber(const QVariantMap& value, const QString& key)
{
    const auto it = value.constFind(key);
    if (it == value.cend())
        return {};
    const std::optional<qint64> number = integerValue(*it);
    if (!number)
        return invalidValueText(key);
    if (*number < healthchecksetting::MINIMUM_VALUE || *number > healthchecksetting::MAXIMUM_VALUE)
        return QStringLiteral("The value must be between %1 and %2")
            .arg(healthchecksetting::MINIMUM_VALUE)
            .arg(healthchecksetting::MAXIMUM_VALUE);
    return {};
}

bool isListOfTexts(const QVariant& value)
{
    if (value.typeId() == QMetaType::QStringList)
        return true;
    if (value.typeId() != QMetaType::QVariantList)
        return false;
    const QVariantList items = value.toList();
    return std::all_of(items.cbegin(), items.cend(),
                       [](const QVariant& item) { return item.typeId() == QMetaType::QString; });
}

} // namespace

HealthCheckValidator::HealthCheckValidator(ConfigDb*)
{
}

QString HealthCheckValidator::validate(const QVariantMap& value)
{
    QString error = checkBoundedNumber(value, healthchecksetting::NUMBER_ACTIVE_AV_ENGINES);
    if (!error.isEmpty())
        return error;
    const auto engines = value.constFind(healthchecksetting::REQUIRED_ENGINES);
    if (engines != value.cend() && !isListOfTexts(*engines))
        return invalidValueText(healthchecksetting::REQUIRED_ENGINES);
    const auto enabled = value.constFind(healthchecksetting::ENABLE_FEATURE);
    if (enabled != value.cend() && !convertsTo(*enabled, QMetaType::fromType<bool>()))
        return invalidValueText(healthchecksetting::ENABLE_FEATURE);
    return checkBoundedNumber(value, healthchecksetting::SCAN_QUEUE);
}

} // namespace tesk::rest
