#pragma once

#include "common/foundation/exception.h"

namespace tesk::workflow {

// Thrown when a block cannot send to or read from the web front end; blocks
// may throw it for failures of their own. Always code 0.
class WorkflowException : public tesk::Exception
{
public:
    explicit WorkflowException(const QString& message);
    ~WorkflowException() override;
};

} // namespace tesk::workflow
