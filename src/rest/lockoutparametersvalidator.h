#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks "/admin/config/user": only "lockout_timeout" and "lockout_attempts",
// each a whole number. A bad key gives "Invalid key: <key>", a bad value
// "Invalid value: <key>", and a map without exactly those two keys
// "INVALID_PARAMETERS". Any thread.
class LockoutParametersValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
