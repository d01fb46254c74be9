#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks "/admin/firststartpage": "finished" a boolean, else
// "INVALID_PARAMETERS"; then "version" present and a whole number, else
// "INVALID_PARAMETERS: version". Any thread.
class IntroPageValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
