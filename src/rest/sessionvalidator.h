#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks the session settings: the two flags must read as booleans and the
// two time-outs as whole numbers; every one of the four must be there.
class SessionValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
