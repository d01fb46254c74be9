#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks "/admin/welcome_wizard": "finished" present and a boolean, else
// "INVALID_PARAMETERS". Any thread.
class WelcomeWizardValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
