/*
 * Stores files chunk by chunk in a two-level folder tree and keeps a map of those still being
 * written. The first addToFile makes the map entry and the file, later calls append, and
 * finalizeFile or removeFile drops the entry; from then on removeFileFromStorage finds the file
 * from its id alone. The map lives in memory only, so after a restart an unfinished file has no
 * entry and the next addToFile for its id starts it from nothing. Functions that use the map take
 * the lock; those that only build paths or look at the disk do not.
 */
#include "core/storage/filestoragewriter.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/fileutils.h"
#include "core/logcategory.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <mutex>

namespace tesk::core {

namespace {

// Four characters fill both folder names: "abcd" gives "ab" and "cd". "abc" would give "ab" and
// "c", and hasStoredFiles() skips folders whose names are not two characters long.
constexpr qsizetype MIN_WRITABLE_ID_LENGTH = 4;

// The stores' ids (file ids, data ids, SHA-256 signatures) are all of this
// form; anything else could climb out of the root once used as a path.
bool isHexadecimalId(const QString& id)
{
    // The loop would accept an empty id because it has nothing to check, so that case is settled
    // first.
    if (id.isEmpty())
        return false;
    for (const QChar c : id) {
        // Upper case is refused too: on a file system that ignores case, "AB12" and "ab12" would
        // share one file while the map held them as two ids.
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

// Returns true when the id is refused, so callers leave at once on true. The log line is written
// here and callers add none.
bool refuseUnsafeId(const QString& id)
{
    if (isHexadecimalId(id))
        return false;
    TESK_LOG(Log::ERROR, 1170, storedFileLogCategory(),
             QStringLiteral("Invalid file ID: only lower-case hexadecimal digits are allowed"),
             Log::createLogParameter(QStringLiteral("id"), id));
    return true;
}

// Other local accounts get nothing of a store: its folders are the owner's
// alone and so are its files, whatever the process's umask.
constexpr QFileDevice::Permissions FOLDER_MODE =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions FILE_MODE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Enters the folder of that name, creating it 0700 when missing.
bool enterFolder(QDir& dir, const QString& name)
{
    if (dir.cd(name))
        return true;
    // mkdir also fails when another process made the folder after the cd above; the exists check
    // lets that case go on. On failure dir stays where it was, on success it stands one level
    // deeper.
    if (!dir.mkdir(name, FOLDER_MODE) && !dir.exists(name))
        return false;
    // The umask may have taken bits of the owner's own.
    return QFile::setPermissions(dir.absoluteFilePath(name), FOLDER_MODE) && dir.cd(name);
}

// Neither name fails on a short id: "abc" yields "ab" and "c", "ab" yields "ab" and an empty
// string.
QString firstFolderName(const QString& id) { return id.left(2); }
QString secondFolderName(const QString& id) { return id.mid(2, 2); }

} // namespace

FileStorageWriter::FileStorageWriter(const QString& path)
    : storageDir(path)
{
    // A relative path would depend on the process's working directory, which can change while the
    // store is in use.
    if (QDir::isRelativePath(path)) {
        TESK_LOG(Log::ERROR, 1154, storedFileLogCategory(), QStringLiteral("Given path is not absolute"),
                 Log::createLogParameter(QStringLiteral("path"), path));
        throw Exception(QStringLiteral("FileStorage must be given absolute path: %1").arg(path), 0);
    }
    const QString root = storageDir.absolutePath();
    if (!makeOwnerOnlyPath(root)) {
        TESK_LOG(Log::ERROR, 1155, storedFileLogCategory(), QStringLiteral("Could not create directory"),
                 Log::createLogParameter(QStringLiteral("dir.absolutePath()"), root));
        throw Exception(QStringLiteral("Error creating directory: %1").arg(path), 0);
    }
    // Really creating a file also finds a read-only mount, which permission bits do not show. The
    // name is not hexadecimal, so it cannot clash with an id, and a leftover probe is simply
    // truncated.
    QFile probe(storageDir.absoluteFilePath(QStringLiteral("testfile")));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate, FILE_MODE)) {
        TESK_LOG(Log::ERROR, 1156, storedFileLogCategory(), QStringLiteral("Given directory is not writable"),
                 Log::createLogParameter(QStringLiteral("dir.absolutePath()"), root));
        throw Exception(QStringLiteral("Given directory is not writable: %1").arg(root), 0);
    }
    probe.close();
    probe.remove();
    // The root is the store's own: one an earlier version left open is closed too.
    if (!QFile::setPermissions(root, FOLDER_MODE)) {
        TESK_LOG(Log::ERROR, 1155, storedFileLogCategory(), QStringLiteral("Could not set the mode of the directory"),
                 Log::createLogParameter(QStringLiteral("dir.absolutePath()"), root));
        throw Exception(QStringLiteral("Could not set the mode of directory: %1").arg(root), 0);
    }
}

bool FileStorageWriter::isThereFileInProgress(const QString& id)
{
    // Shared, so queries do not block one another, though they wait for a running addToFile. The
    // answer may be out of date as soon as the lock is released.
    std::shared_lock locker(lock);
    return filesInProgress.contains(id);
}

QString FileStorageWriter::genFilePathFromFileId(const QString& id) const
{
    if (refuseUnsafeId(id))
        return QString();
    // Only builds text and does not look at the disk: the id "abc" gives <root>/ab/c/abc whether
    // or not such a file exists.
    return QDir(storageDir.absolutePath()).absoluteFilePath(firstFolderName(id)) + QLatin1Char('/')
        + secondFolderName(id) + QLatin1Char('/') + id;
}

bool FileStorageWriter::addToFile(const QString& id, const QString& owner, const QByteArray& data, bool* alreadyExists,
                                  QString* filePath)
{
    if (owner.isEmpty()) {
        TESK_LOG(Log::ERROR, 1157, storedFileLogCategory(),
                 QStringLiteral("The file's owner is not specified to add content to it"));
        return false;
    }
    if (id.isEmpty()) {
        TESK_LOG(Log::ERROR, 1158, storedFileLogCategory(),
                 QStringLiteral("The file's ID is not specified to add content to it"));
        return false;
    }
    if (id.size() < MIN_WRITABLE_ID_LENGTH) {
        TESK_LOG(Log::ERROR, 1159, storedFileLogCategory(),
                 QStringLiteral("The file's ID is not long enough to add content to it"),
                 Log::createLogParameter(QStringLiteral("id"), id));
        return false;
    }
    if (refuseUnsafeId(id))
        return false;

    QDir dir(storageDir.absolutePath());
    const QString folderName = firstFolderName(id);
    const QString subFolderName = secondFolderName(id);

    // Held from the look-up to the end of the write. Otherwise two first chunks of one id could
    // both find no entry, and one would delete the other's file. The price is that a slow write
    // for one id holds up all the others.
    std::unique_lock locker(lock);
    // The iterator is used only when started is true; the insert further down runs only when it is
    // false, so no stale entry is read.
    const auto entry = filesInProgress.constFind(id);
    const bool started = entry != filesInProgress.constEnd();

    if (!enterFolder(dir, folderName)) {
        TESK_LOG(Log::ERROR, 1160, storedFileLogCategory(), QStringLiteral("Could not create subdirectory"),
                 Log::createLogParameter(QStringLiteral("folderName"), folderName));
        return false;
    }
    if (!enterFolder(dir, subFolderName)) {
        TESK_LOG(Log::ERROR, 1161, storedFileLogCategory(), QStringLiteral("Could not create subdirectory"),
                 Log::createLogParameter(QStringLiteral("subFolderName"), subFolderName));
        return false;
    }
    const QString path = dir.absoluteFilePath(id);

    // Empty data from a second owner is a question, not a write: with alreadyExists given, the
    // answer is true and filePath stays unset. With data, or without the flag, the call fails and
    // the first owner's file is not touched.
    if (started && entry->owner != owner) {
        if (data.isEmpty() && alreadyExists) {
            *alreadyExists = true;
            return true;
        }
        TESK_LOG(Log::DEBUG, 1162, storedFileLogCategory(),
                 QStringLiteral("File already exists, the owners are different"),
                 Log::createLogParameter(QStringLiteral("filePath"), path));
        return false;
    }
    if (!started)
        filesInProgress.insert(id, StorageFile{id, owner, path});

    // A new file replaces what an earlier run may have left at its path, so no
    // stale bytes come before the new ones; it is made anew, so that its mode
    // is 0600 from its first byte on and no earlier reader keeps it open.
    // Unbuffered, the write's result is what reached the file.
    QFile file(path);
    if (!started && QFileInfo::exists(path))
        QFile::remove(path);
    // NewOnly fails if something still lies at the path, so a leftover that could not be removed
    // is never written into. The setPermissions call belongs to the new-file branch alone, since
    // && binds tighter than the conditional operator.
    const bool opened = started ? file.open(QIODevice::Append | QIODevice::Unbuffered, FILE_MODE)
                                : file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered, FILE_MODE)
            && file.setPermissions(FILE_MODE);
    if (!opened) {
        TESK_LOG(Log::ERROR, 1163, storedFileLogCategory(), QStringLiteral("Could not open file"),
                 Log::createLogParameter(QStringLiteral("filePath"), path));
        return false;
    }
    // An empty first chunk passes as 0 == 0 and leaves an empty file with an entry.
    bool whole = file.write(data) == data.size();
    // Closing can fail as well and reports it through error(), so the result of the write is kept
    // in whole and the two are joined.
    file.close();
    whole = whole && file.error() == QFileDevice::NoError;
    // A failed write keeps the entry and any bytes that got through. Sending the same chunk again
    // would append it after them; removeFile drops both, and the next addToFile then starts
    // afresh.
    if (!whole) {
        TESK_LOG(Log::ERROR, 1164, storedFileLogCategory(), QStringLiteral("An error occurred while writing the file"),
                 Log::createLogParameter(QStringLiteral("file.fileName()"), file.fileName()));
    }
    if (filePath)
        *filePath = path;
    return whole;
}

// Does no disk work: the file already lies at its final path. Once the entry is gone, a further
// addToFile with this id counts as a first call and replaces the finished file, so callers must
// not reuse the id.
QString FileStorageWriter::finalizeFile(const QString& id, const QString& owner)
{
    if (id.isEmpty() || owner.isEmpty()) {
        TESK_LOG(Log::WARNING, 1168, storedFileLogCategory(),
                 QStringLiteral("ID or owner is empty for finalizing file"),
                 Log::createLogParameter(QStringLiteral("id"), id),
                 Log::createLogParameter(QStringLiteral("owner"), owner));
        return QString();
    }
    std::unique_lock locker(lock);
    const auto entry = filesInProgress.constFind(id);
    // An unknown id and a wrong owner get the same answer, and the rightful owner's entry stays as
    // it was.
    if (entry == filesInProgress.constEnd() || entry->owner != owner) {
        TESK_LOG(Log::WARNING, 1169, storedFileLogCategory(),
                 QStringLiteral("There is no such file with the given ID for the given owner"),
                 Log::createLogParameter(QStringLiteral("id"), id),
                 Log::createLogParameter(QStringLiteral("owner"), owner));
        return QString();
    }
    // Copied out first, because erase invalidates the iterator.
    const QString path = entry->filePath;
    filesInProgress.erase(entry);
    return path;
}

bool FileStorageWriter::removeFile(const QString& id)
{
    if (id.isEmpty()) {
        TESK_LOG(Log::WARNING, 1165, storedFileLogCategory(),
                 QStringLiteral("The file's ID is not specified to remove it"));
        return false;
    }
    if (refuseUnsafeId(id))
        return false;
    std::unique_lock locker(lock);
    const auto entry = filesInProgress.constFind(id);
    // Finished files have no entry and end up here; they are removed through
    // removeFileFromStorage().
    if (entry == filesInProgress.constEnd()) {
        TESK_LOG(Log::WARNING, 1166, storedFileLogCategory(),
                 QStringLiteral("There is no such file with the given ID to remove it"),
                 Log::createLogParameter(QStringLiteral("id"), id));
        return false;
    }
    // The disk comes first: if the deletion fails, the entry still holds the path and the call can
    // be repeated.
    if (!QFile::remove(entry->filePath)) {
        TESK_LOG(Log::WARNING, 1167, storedFileLogCategory(),
                 QStringLiteral("Couldn't remove file from the file system"),
                 Log::createLogParameter(QStringLiteral("id"), id));
        return false;
    }
    filesInProgress.erase(entry);
    return true;
}

// Meant for ids that finalizeFile has released. It neither takes the lock nor consults the map, so
// the entry of a file still being written would remain, and its owner's next chunk would begin a
// file without the earlier bytes.
bool FileStorageWriter::removeFileFromStorage(const QString& id)
{
    if (refuseUnsafeId(id))
        return false;
    QDir dir(storageDir.absolutePath());
    const QString folderName = firstFolderName(id);
    // The aim is that no file is left, so a missing folder or file is a success and a repeated
    // removal returns true again. Only a file that resists deletion gives false.
    if (!dir.cd(folderName)) {
        TESK_LOG(Log::DEBUG, 3860, storedFileLogCategory(), QStringLiteral("Could not found directory to remove file"),
                 Log::createLogParameter(QStringLiteral("folderName"), folderName),
                 Log::createLogParameter(QStringLiteral("fileId"), id));
        return true;
    }
    const QString subFolderName = secondFolderName(id);
    if (!dir.cd(subFolderName)) {
        TESK_LOG(Log::DEBUG, 3861, storedFileLogCategory(), QStringLiteral("Could not found directory to remove file"),
                 Log::createLogParameter(QStringLiteral("subFolderName"), subFolderName),
                 Log::createLogParameter(QStringLiteral("fileId"), id));
        return true;
    }
    const QString path = dir.absoluteFilePath(id);
    if (!QFile::exists(path)) {
        TESK_LOG(Log::DEBUG, 3862, storedFileLogCategory(), QStringLiteral("File could not be found to remove"),
                 Log::createLogParameter(QStringLiteral("fileId"), id));
        return true;
    }
    if (!QFile::remove(path)) {
        TESK_LOG(Log::WARNING, 3863, storedFileLogCategory(),
                 QStringLiteral("Couldn't remove file from the file system"),
                 Log::createLogParameter(QStringLiteral("fileId"), id));
        return false;
    }
    return true;
}

bool FileStorageWriter::hasStoredFiles() const
{
    const QDir::Filters folders = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    const QDir root(storageDir.absolutePath());
    for (const QString& first : root.entryList(folders)) {
        if (first.size() != 2)
            continue;
        const QDir firstDir(root.absoluteFilePath(first));
        for (const QString& second : firstDir.entryList(folders)) {
            if (second.size() != 2)
                continue;
            const QStringList files = QDir(firstDir.absoluteFilePath(second)).entryList(QDir::Files);
            for (const QString& name : files) {
                // The name must repeat its folders: 01/23/0123abcd counts, 01/23/notes does not.
                // Files directly in the root, such as the quarantine's salt file, are never looked
                // at, which lets Quarantine::init() ask whether real content exists. The first
                // match ends the walk.
                if (name.startsWith(first + second))
                    return true;
            }
        }
    }
    return false;
}

} // namespace tesk::core
