#include "update/tempdir.h"

#include "common/foundation/util/fileutils.h"
#include "common/foundation/util/identifiers.h"

#include <QtCore/QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace tesk::update {

namespace {

constexpr quint16 RandomLength = 6;

} // namespace

TempDir::TempDir(const QString& pathTemplate)
{
    const QString path = QString(pathTemplate).replace(QStringLiteral("_XXXXXX"),
                                                       QLatin1Char('_') + generateRandomString(RandomLength));
    dir.setPath(path);
    // mkdir refuses an existing name, so only a folder made here is ever
    // removed; the chmod makes the mode independent of the umask.
    const QByteArray native = QFile::encodeName(path);
    if (path.isEmpty() || ::mkdir(native.constData(), S_IRWXU) != 0)
        return;
    if (::chmod(native.constData(), S_IRWXU) == 0)
        valid = true;
    else
        ::rmdir(native.constData());
}

TempDir::~TempDir()
{
    if (!autoRemove || !valid)
        return;
    QString error;
    removeDir(dir.path(), error);
}

QString TempDir::path() const
{
    return valid ? dir.path() : QString();
}

bool TempDir::isValid() const
{
    return valid;
}

void TempDir::setAutoRemove(bool remove)
{
    autoRemove = remove;
}

} // namespace tesk::update
