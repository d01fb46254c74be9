#include "rest/intropagevalidator.h"

#include "rest/settingvalue.h"

namespace tesk::rest {

QString IntroPageValidator::validate(const QVariantMap& value)
{
    if (!isBoolLike(value.value(FIRST_START_PAGE_FINISHED_KEY)))
        return QStringLiteral("INVALID_PARAMETERS");
    if (!toWholeNumber(value.value(QStringLiteral("version"))))
        return QStringLiteral("INVALID_PARAMETERS: version");
    return {};
}

} // namespace tesk::rest
