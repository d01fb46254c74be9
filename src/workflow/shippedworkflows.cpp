#include "workflow/shippedworkflows.h"

#include <QtCore/QtGlobal>

#include <mutex>

// Resources of a static library are only linked in when referenced, and the
// macro must be used outside any namespace.
static void initShippedWorkflowResources()
{
    Q_INIT_RESOURCE(shippedworkflows);
}

namespace tesk::workflow {

void initShippedWorkflows()
{
    static std::once_flag once;
    std::call_once(once, initShippedWorkflowResources);
}

} // namespace tesk::workflow
