#include "update/packagefolder.h"

#include "common/foundation/util/fileutils.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tesk::update {

bool deletePackageFolder(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        return QFile::remove(path);
    QString error;
    return removeDir(path, error);
}

} // namespace tesk::update
