#include "rest/intropagevalidator.h"

#include "rest/settingvalue.h"

namespace tesk::rest {

QString IntroPageValidator::validate(const QVariantMap& value)
{
    if (!isBoolLike(value.value(QStringLiteral("finished"))))
        return QStringLiteral("INVALID_PARAMETERS");
    if (!toWholeNumber(value.value(QStringLiteral("version"))))
        return QStringLiteral("INVALID_PARAMETERS: version");
    return {};
}

} // namespace tesk::rest
