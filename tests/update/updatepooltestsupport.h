#pragma once

#include "update/package.h"
#include "update/updatepoolprivate.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

namespace tesk::update {

class UpdatePoolPrivateTestAccess
{
public:
    // The next folder names of createPackage end in these suffixes.
    static void presetSuffixes(UpdatePoolPrivate& store, const QList<QString>& suffixes)
    {
        store.presetSuffixes = suffixes;
    }
};

} // namespace tesk::update

namespace updatetest {

// A record's fields in one line, "|" between them, in the record's order.
inline QString recordLine(const tesk::update::Package& p)
{
    return QStringList{p.engineId,
                       p.name,
                       p.type,
                       p.version,
                       p.archivePath,
                       p.descriptorPath,
                       QString::number(int(p.state)),
                       QString::number(p.downloadTime),
                       p.folder,
                       p.generated ? QStringLiteral("true") : QStringLiteral("false")}
        .join(u'|');
}

// The entries of a folder, sorted.
inline QStringList folderEntries(const QString& path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

inline QFile::Permissions permissionsOf(const QString& path)
{
    return QFileInfo(path).permissions()
           & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup
              | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

inline constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

} // namespace updatetest
