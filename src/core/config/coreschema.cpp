#include "core/config/coreschema.h"

#include <QtCore/QtGlobal>

#include <mutex>

// Resources of a static library are only linked in when referenced, and the
// macro must be used outside any namespace.
static void initCoreSchemaResources()
{
    Q_INIT_RESOURCE(coreschema);
}

namespace tesk::core {

void initCoreSchema()
{
    static std::once_flag once;
    std::call_once(once, initCoreSchemaResources);
}

} // namespace tesk::core
