#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks the password policy: in ascending key order, the length and the
// history range must be of a type that converts to an unsigned number and
// the complexity flag of one that converts to a boolean (content is not
// looked at); the first that is not gives "Invalid value: <key>". Other keys
// pass, and none is required. Any thread.
class PasswordValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
