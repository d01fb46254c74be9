#pragma once

#include "rest/entityvalidator.h"

namespace tesk::rest {

// A role body: "name", "display_name" and "rights", a map whose every key
// is one of the right names given here and whose every value lists
// operations out of AVAILABLE_METHODS. A bad rights map is "EMPTY".
class RoleValidator : public EntityValidator
{
public:
    // The right names are copied: rights defined later are refused.
    explicit RoleValidator(const QList<QString>& rightIds);
};

} // namespace tesk::rest
