#include "update/packageplatform.h"

namespace tesk::update {

QString platformToString(const PackagePlatform& platform)
{
    return StringToEnginePlatform.key(platform, QStringLiteral("any"));
}

template PackagePlatform convertStringToEnumValue(const QString& name, const QString& text,
                                                  const QMap<QString, PackagePlatform>& table);

} // namespace tesk::update
