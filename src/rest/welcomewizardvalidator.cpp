#include "rest/welcomewizardvalidator.h"

#include "rest/settingvalue.h"

namespace tesk::rest {

QString WelcomeWizardValidator::validate(const QVariantMap& value)
{
    if (!isBoolLike(value.value(WELCOME_WIZARD_FINISHED_KEY)))
        return QStringLiteral("INVALID_PARAMETERS");
    return {};
}

} // namespace tesk::rest
