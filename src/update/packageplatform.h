#pragma once

#include "common/foundation/exception.h"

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

// The name of the platform; a value without one gives "any". Any thread.
QString platformToString(const PackagePlatform& platform);

// The value of the text in one of the package descriptor's text tables,
// matched exactly. Throws tesk::Exception (code 0) "PackageDescriptor:
// Invalid %1 '%2'" with the name of the field and the text when the table
// has no such text. Any thread.
template<typename Enum>
Enum convertStringToEnumValue(const QString& name, const QString& text, const QMap<QString, Enum>& table)
{
    const auto it = table.constFind(text);
    if (it == table.constEnd())
        throw Exception(QStringLiteral("PackageDescriptor: Invalid %1 '%2'").arg(name, text), 0);
    return it.value();
}

extern template PackagePlatform convertStringToEnumValue(const QString& name, const QString& text,
                                                         const QMap<QString, PackagePlatform>& table);

} // namespace tesk::update
