/*
 * Applies the rules for one key in turn and returns the text of the first that fails; an empty
 * string means the map is accepted.
 */
#include "rest/auditlogvalidator.h"

#include "rest/settingvalue.h"

namespace tesk::rest {

QString AuditLogValidator::validate(const QVariantMap& value)
{
    const QString key = QStringLiteral("cleanuprange");
    if (!value.contains(key))
        return QStringLiteral("Missing key: %1").arg(key);
    qint64 hours = 0;
    if (!toWholeNumber(value.value(key), &hours))
        return QStringLiteral("Invalid value: %1").arg(key);
    // Zero passes.
    if (hours < 0)
        return QStringLiteral("Value cannot be negative: %1").arg(key);
    return {};
}

} // namespace tesk::rest
