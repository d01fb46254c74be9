#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Where the first-start wizard's state is stored, and its key that says
// whether the wizard has been finished.
inline const QString WELCOME_WIZARD_CONFIG_PATH = QStringLiteral("/admin/welcome_wizard");
inline const QString WELCOME_WIZARD_FINISHED_KEY = QStringLiteral("finished");

// Checks "/admin/welcome_wizard": "finished" present and a boolean, else
// "INVALID_PARAMETERS". Any thread.
class WelcomeWizardValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
