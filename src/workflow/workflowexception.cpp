#include "workflow/workflowexception.h"

namespace tesk::workflow {

WorkflowException::WorkflowException(const QString& message)
    : Exception(message, 0)
{
}

WorkflowException::~WorkflowException() = default;

} // namespace tesk::workflow
