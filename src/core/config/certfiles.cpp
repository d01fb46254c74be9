#include "core/config/certfiles.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tesk::core {

bool isCertFilePath(const QString& path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.isAbsolute() && info.isFile();
}

std::optional<QByteArray> readCertFile(const QString& path)
{
    if (!isCertFilePath(path))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace tesk::core
