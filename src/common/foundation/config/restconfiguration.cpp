#include "common/foundation/config/restconfiguration.h"

#include <QtCore/QDir>

namespace tesk::config {

QString RestConfiguration::staticContentPath() const
{
    return QString();
}

qint64 RestConfiguration::maxRequestBodySize() const
{
    return qint64(1) << 30;
}

QString RestConfiguration::defaultIncludedRestConfigPath() const
{
    return QStringLiteral("%INCLUDED_CONFIG_LOCATION%");
}

QString RestConfiguration::defaultNginxPrefix() const
{
    return QDir::rootPath();
}

QStringList RestConfiguration::trustedProxies() const
{
    return {};
}

QString RestConfiguration::nginxUser() const
{
    return QString::fromLatin1(DEFAULT_NGINX_USER);
}

} // namespace tesk::config
