#include "nasfile.h"

namespace tesk::core::nas {

bool isNasFile(const QString& path)
{
    if (path.size() != 64)
        return false;
    for (const QChar c : path) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

} // namespace tesk::core::nas
