#pragma once

#include "rest/entityvalidator.h"

namespace tesk::core {

// The change map of a quarantine item: "comment", a text of at most 256
// UTF-16 code units (a number or a bool by its text form; a list, an object
// or a null is refused), and "pinned", "true" or "false" in any letter
// case; any other key is refused. Log lines carry
// the type "ModifyQuarantinedFileValidator". Any thread.
class ModifyQuarantinedFileValidator : public rest::EntityValidator
{
public:
    ModifyQuarantinedFileValidator();
};

} // namespace tesk::core
