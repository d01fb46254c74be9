#include "core/coreworkflows.h"

#include <QtCore/QtGlobal>

#include <mutex>

// Resources of a static library are only linked in when referenced, and the
// macro must be used outside any namespace.
static void initCoreWorkflowResources()
{
    Q_INIT_RESOURCE(coreworkflows);
}

namespace tesk::core {

void initCoreWorkflows()
{
    static std::once_flag once;
    std::call_once(once, initCoreWorkflowResources);
}

} // namespace tesk::core
