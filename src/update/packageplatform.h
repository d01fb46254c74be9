#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

// GNU-mode preprocessors (moc's among them) predefine "linux" as 1, which
// would turn the enumerator below into a number.
#ifdef linux
#undef linux
#endif

namespace tesk::update {

// The platform an engine package is built for.
enum class PackagePlatform : int {
    any = 0,
    linux = 1,
    windows = 2,
    wine = 3,
    mac = 4,
};

// The platform names of engine ids, package descriptors and workflow options.
inline const QMap<QString, PackagePlatform> StringToEnginePlatform = {
    {QStringLiteral("any"), PackagePlatform::any},         {QStringLiteral("linux"), PackagePlatform::linux},
    {QStringLiteral("windows"), PackagePlatform::windows}, {QStringLiteral("wine"), PackagePlatform::wine},
    {QStringLiteral("mac"), PackagePlatform::mac},
};

// The platform of the name, matched exactly; any other text, the empty one
// too, gives any. Any thread.
inline PackagePlatform stringToPlatform(const QString& text)
{
    return StringToEnginePlatform.value(text, PackagePlatform::any);
}

} // namespace tesk::update
