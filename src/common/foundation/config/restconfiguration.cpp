#include "common/foundation/config/restconfiguration.h"

#include <QtCore/QDir>

namespace tesk::config {

QString RestConfiguration::staticContentPath() const
{
    return QString();
}

QString RestConfiguration::defaultIncludedRestConfigPath() const
{
    return QStringLiteral("%INCLUDED_CONFIG_LOCATION%");
}

QString RestConfiguration::defaultNginxPrefix() const
{
    return QDir::rootPath();
}

} // namespace tesk::config
