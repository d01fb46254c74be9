/*
 * Holds the version text and product identifier as fixed literals.
 */
#include "common/foundation/version.h"

namespace tesk {

QString getVersion()
{
    return QStringLiteral("5.4.1");
}

std::string getProductId()
{
    return "VKTR";
}

} // namespace tesk
