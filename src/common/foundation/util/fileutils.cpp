/*
 * Helpers that check, copy, create, remove and prune files and folders, clean file stores and
 * build a library search path. The store cleaning walks two levels of folders with two-character
 * names down to files with 64-character names, and asks a callback whether a well-placed file is
 * still in use. It works through a caller's list that shrinks as entries are done, so it can stop
 * at a time limit and go on in a later call. Failures show in the return value, in an error string
 * or, when reading text, as an exception.
 */
#include "common/foundation/util/fileutils.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tesk {

namespace Internal {
namespace {

// Width of a folder level and length of a stored file's name in the stores.
constexpr qsizetype STORE_FOLDER_NAME_LENGTH = 2;
constexpr qsizetype STORED_FILE_NAME_LENGTH = 64;

// Hidden entries and links are not listed, so the walk does not descend through a link.
QFileInfoList storeFolderEntries(const QString& path)
{
    return QDir(path).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                    QDir::Name | QDir::IgnoreCase);
}

void removeTree(const QFileInfo& entry)
{
    QDir(entry.absoluteFilePath()).removeRecursively();
}

// The kind picks only the log category and text, not what is removed; a kind other than sanitized
// or quarantine is logged as watermark storage.
void logUnregisteredFile(const QString& kind, const QString& path)
{
    const Log::LogParameter pathParameter(QStringLiteral("path"), path);
    if (kind == QLatin1String("sanitized")) {
        TESK_LOG(Log::WARNING, 2532, sanitizeLogCategory(),
                 QStringLiteral("Unregistered file found in sanitized storage, removing it"), pathParameter);
    } else if (kind == QLatin1String("quarantine")) {
        TESK_LOG(Log::WARNING, 3780, quarantineLogCategory(),
                 QStringLiteral("Unregistered file found in quarantine storage, removing it"), pathParameter);
    } else {
        TESK_LOG(Log::WARNING, 3677, dlpLogCategory(),
                 QStringLiteral("Unregistered file found in watermark storage, removing it"), pathParameter);
    }
}

// Keeps a listed file only when its name has 64 characters, the third and fourth of them are this
// folder's name, and inUse confirms it: a name starting ab3f fits in folder 3f. Misplaced files
// and subfolders go without a question or a log entry.
void cleanupSecondLevelFolder(const QFileInfo& folder, const QString& kind,
                              const std::function<bool(const QString&)>& inUse)
{
    const QFileInfoList entries = storeFolderEntries(folder.absoluteFilePath());
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        const QString name = it->fileName();
        if (it->isDir()) {
            removeTree(*it);
        } else if (name.size() == STORED_FILE_NAME_LENGTH
                   && name.mid(2, STORE_FOLDER_NAME_LENGTH) == folder.fileName()) {
            if (!inUse(name)) {
                logUnregisteredFile(kind, it->absoluteFilePath());
                QFile::remove(it->absoluteFilePath());
            }
        } else {
            QFile::remove(it->absoluteFilePath());
        }
    }
}

// Handles a first-level folder. One whose name is not two characters long cannot belong to the
// layout and goes whole; loose files at this level go too, since stored files lie one level
// further down.
void cleanupFolder(const QFileInfo& entry, const QString& kind, const std::function<bool(const QString&)>& inUse)
{
    if (entry.fileName().size() != STORE_FOLDER_NAME_LENGTH) {
        removeTree(entry);
        return;
    }
    const QFileInfoList entries = storeFolderEntries(entry.absoluteFilePath());
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (!it->isDir())
            QFile::remove(it->absoluteFilePath());
        else if (it->fileName().size() != STORE_FOLDER_NAME_LENGTH)
            removeTree(*it);
        else
            cleanupSecondLevelFolder(*it, kind, inUse);
    }
}

} // namespace
} // namespace Internal

bool isEmptyDir(const QString& path)
{
    return QDir(path).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).isEmpty();
}

// The target folder must exist for its files to be copied; subfolders get theirs from mkpath
// before the recursion. QFile::copy does not overwrite, so an existing target file ends the copy
// with false, and what was copied before stays.
bool copyRecursively(QString source, QString target)
{
    source += QLatin1Char('/');
    target += QLatin1Char('/');
    const QDir sourceDir(source);

    const QList<QString> files = sourceDir.entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : files) {
        if (!QFile::copy(source + name, target + name))
            return false;
    }

    const QList<QString> folders =
        sourceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : folders) {
        if (!QDir().mkpath(target + name) || !copyRecursively(source + name, target + name))
            return false;
    }
    return true;
}

// A name that passes names an entry directly in the folder it is appended to. The null character
// is refused because system calls would end the name there.
bool isPlainFileName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool makeOwnerOnlyPath(const QString& path, QString* error)
{
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    // Parents first, so that each folder made is one level below one that is there.
    QStringList missing;
    // With only /a present, /a/b/c collects /a/b and /a/b/c in that order. The root is its own
    // parent, which ends the loop.
    for (QString at = absolute; !QFileInfo::exists(at); at = QFileInfo(at).path()) {
        missing.prepend(at);
        if (at == QFileInfo(at).path())
            break;
    }
    // Reads errno, so it must be called directly after the call that failed.
    const auto fail = [error](const QString& text, const QString& folder) {
        if (error)
            *error = text.arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    for (const QString& folder : std::as_const(missing)) {
        const QByteArray name = QFile::encodeName(folder);
        if (::mkdir(name.constData(), S_IRWXU) != 0) {
            // Another process made it meanwhile: its mode is its maker's.
            if (errno == EEXIST)
                continue;
            return fail(QStringLiteral("Could not create folder \"%1\": %2"), folder);
        }
        // The umask may have taken bits of the owner's own.
        if (::chmod(name.constData(), S_IRWXU) != 0)
            return fail(QStringLiteral("Could not set the mode of folder \"%1\": %2"), folder);
    }
    // Also catches a file that held the name when mkdir reported EEXIST.
    if (!QFileInfo(absolute).isDir()) {
        if (error)
            *error = QStringLiteral("Cannot use \"%1\" as a folder: it is a file").arg(absolute);
        return false;
    }
    return true;
}

bool removeDir(QString path, QString& error)
{
    // A path that is missing or is not a folder counts as done: the result is true, with nothing
    // removed and error untouched.
    const QFileInfo info(path);
    if (!info.exists() || !info.isDir())
        return true;
    if (QDir(path).removeRecursively())
        return true;
    error = QStringLiteral("Cannot remove directory: %1").arg(path);
    return false;
}

bool removeFile(QString path, QString& error)
{
    const QFileInfo info(path);
    if (!info.exists())
        return true;
    if (info.isDir()) {
        error = QStringLiteral("%1 is not a file").arg(info.fileName());
        return false;
    }
    // Permissions of a link are those of its target, which is not ours to
    // change; removing the link itself needs none.
    if (!info.isSymLink() && !QFile::setPermissions(path, QFileDevice::WriteOwner))
        error = QStringLiteral("Cannot set permission for %1").arg(info.fileName());
    // The result is that of the removal alone: a failed permission change leaves its text in error
    // but does not stop the attempt.
    return QFile::remove(path);
}

QString readTextDocument(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Could not open text file for reading: %1").arg(path), 0);
    return QString::fromUtf8(file.readAll());
}

int keepNFileLatestInDir(const QString& path, int n, const QString& nameFilter)
{
    if (n < 0)
        return 0;
    // Time puts the newest first and Reversed turns that round, so the surplus stands at the
    // front: of 5 files with n = 3, entries 0 and 1, the two oldest, are removed.
    const QFileInfoList files = QDir(path).entryInfoList(QList<QString>{nameFilter},
                                                         QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                                                         QDir::Time | QDir::Reversed);
    const int surplus = static_cast<int>(files.size()) - n;
    if (surplus <= 0)
        return 0;
    for (int i = 0; i < surplus; ++i)
        QFile::remove(files.at(i).absoluteFilePath());
    return surplus;
}

void createFileByWinAPI(const QString& path)
{
    Q_UNUSED(path);
}

// Returns true only when called with an empty list. A call that handles the last entry still
// returns false, so the caller learns of the end from the next call. A negative limit means no
// limit.
bool cleanupEngineDataFolder(QList<QFileInfo>& entries, const QString& kind,
                             std::function<bool(const QString&)> inUse, qint64 timeLimitMs)
{
    if (entries.isEmpty())
        return true;
    QElapsedTimer timer;
    timer.start();
    while (!entries.isEmpty()) {
        // Checked between entries only: an entry once begun is finished, so a call can run past
        // the limit.
        if (timeLimitMs >= 0 && timer.elapsed() > timeLimitMs)
            break;
        // Taken from the back and dropped after its handling, so the list holds what is left for
        // the next call.
        const QFileInfo& entry = entries.constLast();
        // A link is removed, never followed into what it points at.
        if (entry.isDir() && !entry.isSymLink())
            Internal::cleanupFolder(entry, kind, inUse);
        else
            QFile::remove(entry.absoluteFilePath());
        entries.removeLast();
    }
    return false;
}

// Returns the value without setting it. Empty elements are dropped because the loader reads one as
// the current folder: /a::/b with /c gives /a:/b:/c.
QString libraryPathWith(const QString& folder)
{
    QStringList elements = QString::fromLocal8Bit(qgetenv("LD_LIBRARY_PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (!folder.isEmpty())
        elements.append(folder);
    return elements.join(QLatin1Char(':'));
}

} // namespace tesk
