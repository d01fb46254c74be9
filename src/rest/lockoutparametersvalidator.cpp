#include "rest/lockoutparametersvalidator.h"

#include "rest/settingvalue.h"

namespace tesk::rest {

QString LockoutParametersValidator::validate(const QVariantMap& value)
{
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
        if (it.key() != QLatin1String("lockout_timeout") && it.key() != QLatin1String("lockout_attempts"))
            return QStringLiteral("Invalid key: %1").arg(it.key());
        if (!toWholeNumber(it.value()))
            return QStringLiteral("Invalid value: %1").arg(it.key());
    }
    if (value.size() != 2)
        return QStringLiteral("INVALID_PARAMETERS");
    return {};
}

} // namespace tesk::rest
