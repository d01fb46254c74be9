#include "rest/webhookvalidator.h"

#include "common/foundation/util/textutils.h"
#include "rest/settingvalue.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <cmath>
#include <limits>

namespace tesk::rest {

namespace {

// 0 when the value lies in [low, high], else -1. Compared unsigned, so
// that every value below low (negative ones too) falls outside without an
// overflow.
template<qint64 low, qint64 high>
qint8 inRange(qint64 value)
{
    return quint64(value) - quint64(low) <= quint64(high) - quint64(low) ? 0 : -1;
}

using RangeCheck = qint8 (*)(qint64);

const RangeCheck MAX_RETRY_TIME_VALIDATOR = inRange<0, 100>;
const RangeCheck DELAY_DURATION_VALIDATOR = inRange<50, 60000>;
const RangeCheck DELAY_PROGRESSION_VALIDATOR = inRange<0, 60000>;
const RangeCheck TRANSFER_TIMEOUT_VALIDATOR = inRange<1000, 1800000>;

const QMap<QString, RangeCheck>& rangeChecks()
{
    static const QMap<QString, RangeCheck> checks = {
        {KEY_MAX_RETRY_TIME, MAX_RETRY_TIME_VALIDATOR},
        {KEY_DELAY_DURATION, DELAY_DURATION_VALIDATOR},
        {KEY_DELAY_PROGRESSION, DELAY_PROGRESSION_VALIDATOR},
        {KEY_TRANSFER_TIMEOUT, TRANSFER_TIMEOUT_VALIDATOR},
    };
    return checks;
}

// The whole number nearest the double within the 64-bit range.
qint64 saturated(double whole)
{
    if (whole >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    if (whole <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(whole);
}

} // namespace

QString WebhookValidator::validate(const QVariantMap& value)
{
    // The map's keys are in ascending order, so the lacking ones are too.
    QStringList lacking;
    for (const QString& key : rangeChecks().keys()) {
        if (!value.contains(key))
            lacking.append(key);
    }
    if (!lacking.isEmpty()) {
        return QStringLiteral("%1: %2")
            .arg(lacking.size() == 1 ? QStringLiteral("Missing key") : QStringLiteral("Missing keys"),
                 lacking.join(QStringLiteral(", ")));
    }
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
        const auto check = rangeChecks().constFind(it.key());
        if (check == rangeChecks().cend())
            return QStringLiteral("Missing validator for key: %1").arg(it.key());
        if (!isNumber(it.value()))
            return invalidValueText(it.key());
        const double number = it.value().toDouble();
        if (!std::isfinite(number) || std::trunc(number) != number)
            return invalidValueText(it.key());
        if ((*check)(saturated(number)) != 0)
            return invalidValueText(it.key());
    }
    return {};
}

} // namespace tesk::rest
