#include "core/config/coreimages.h"

#include <QtCore/QtGlobal>

#include <mutex>

// Resources of a static library are only linked in when referenced, and the
// macro must be used outside any namespace.
static void initCoreImageResources()
{
    Q_INIT_RESOURCE(coreimages);
}

namespace tesk::core {

void initCoreImages()
{
    static std::once_flag once;
    std::call_once(once, initCoreImageResources);
}

} // namespace tesk::core
