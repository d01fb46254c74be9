/*
 * Keeps a registry of temporary files and ties each disk file to the life of its record. A record
 * enters the list in addFile(), is also entered in the uploaded map by fileUploaded(), and leaves
 * both through remove(), called by removeFiles() or the timed sweep. The list owns the records and
 * the map only borrows them. One mutex guards both containers and is held for the whole of each
 * operation.
 */
#include "common/foundation/filestore.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/foundation/util/fileutils.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

namespace tesk {

namespace {

// With a sweep each minute, a file that is 29 min 59 s idle at one sweep stays until the next, so
// it can outlive the 30-minute limit by about a minute.
constexpr int SWEEP_INTERVAL_MS = 60000;
constexpr qint64 IDLE_LIMIT_MS = 1800000;

} // namespace

StoredFile::StoredFile(QFile* file, qint64 lastWriteTime)
    : file(file)
    , lastWriteTime(lastWriteTime)
{
}

// Taking over the QFile pointer makes the record its only owner; the object itself is freed after
// this body has removed the disk file.
StoredFile::~StoredFile()
{
    file->close();
    file->remove();
}

FileStore::FileStore(const QString& baseFolder, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); }))
    , m_folder(baseFolder + QStringLiteral("/filestore"))
{
    // Whatever an earlier run left in the folder goes first, since the new registry starts empty
    // and would not know those files. A failure is only logged.
    if (m_folder.exists() && !m_folder.removeRecursively()) {
        TESK_LOG(Log::WARNING, 1794, fileStoreLogCategory(), QStringLiteral("Removing folder failed"),
                 Log::createLogParameter(QStringLiteral("folder"), m_folder.absolutePath()));
    }
    makeOwnerOnlyPath(m_folder.absolutePath());
    connect(&m_sweepTimer, &QTimer::timeout, this, &FileStore::cleanup_slot, Qt::DirectConnection);
    m_sweepTimer.start(SWEEP_INTERVAL_MS);
}

FileStore::~FileStore()
{
    // The records go before the folder so that their files are closed and removed first. The
    // uploaded map points at the same records and must not be deleted as well.
    qDeleteAll(m_storedFiles);
    if (!m_folder.removeRecursively()) {
        TESK_LOG(Log::WARNING, 1795, fileStoreLogCategory(), QStringLiteral("Removing folder failed"),
                 Log::createLogParameter(QStringLiteral("folder"), m_folder.absolutePath()));
    }
}

QList<StoredFile*>::iterator FileStore::checkFile(const QString& name)
{
    const QString path = m_folder.path() + QLatin1Char('/') + name;
    // Comparing with both forms lets callers pass either the name given to addFile() or the path
    // returned by getPath(). The search is linear, and the iterator holds only until the list
    // changes.
    return std::find_if(m_storedFiles.begin(), m_storedFiles.end(), [&](const StoredFile* record) {
        const QString stored = record->file->fileName();
        return stored == path || stored == name;
    });
}

bool FileStore::addFile(const QString& name)
{
    if (!isPlainFileName(name)) {
        TESK_LOG(Log::WARNING, 1796, fileStoreLogCategory(), QStringLiteral("Refused file name"),
                 Log::createLogParameter(QStringLiteral("name"), name));
        return false;
    }
    // The lock spans the lookup and the append, so of two simultaneous calls with one name only
    // one registers it.
    QMutexLocker locker(&m_mutex);
    if (checkFile(name) != m_storedFiles.end())
        return false;
    auto* file = new QFile(m_folder.path() + QLatin1Char('/') + name);
    // A file that does not open stays registered: its writes fail and the sweep removes it.
    file->open(QIODevice::ReadWrite, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_storedFiles.append(new StoredFile(file, m_clock()));
    return true;
}

bool FileStore::writeToFile(const QString& name, const std::string& bytes)
{
    QMutexLocker locker(&m_mutex);
    const auto found = checkFile(name);
    if (found == m_storedFiles.end())
        return false;
    // A short or failed write returns before the time is updated, so a file whose writes keep
    // failing ages from its last complete write and is swept in the end.
    if ((*found)->file->write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return false;
    (*found)->lastWriteTime = m_clock();
    return true;
}

bool FileStore::fileUploaded(const QString& name)
{
    QMutexLocker locker(&m_mutex);
    const auto found = checkFile(name);
    if (found == m_storedFiles.end())
        return false;
    (*found)->file->close();
    // The key is the full path, which is what removeFiles() looks up. A second call for the same
    // file replaces the entry with the same pointer.
    m_uploadedFiles.insert((*found)->file->fileName(), *found);
    return true;
}

QString FileStore::getPath(const QString& name)
{
    QMutexLocker locker(&m_mutex);
    const auto found = checkFile(name);
    return found == m_storedFiles.end() ? QString() : (*found)->file->fileName();
}

void FileStore::removeFiles(const QList<QString>& paths)
{
    QMutexLocker locker(&m_mutex);
    for (const QString& path : paths) {
        // value() gives null for an unknown path, and also for a path listed twice, because the
        // first removal has already dropped its entry.
        if (StoredFile* record = m_uploadedFiles.value(path))
            remove(record);
    }
}

// The caller holds the mutex; locking it here again would deadlock. The path is copied first
// because the record must leave both containers before it is deleted.
void FileStore::remove(StoredFile* record)
{
    const QString path = record->file->fileName();
    m_storedFiles.removeOne(record);
    m_uploadedFiles.remove(path);
    delete record;
}

void FileStore::cleanup_slot()
{
    QMutexLocker locker(&m_mutex);
    // remove() edits m_storedFiles, so the loop walks a copy. Uploaded files are swept too, their
    // time still being that of the last complete write.
    const QList<StoredFile*> snapshot = m_storedFiles;
    for (StoredFile* record : snapshot) {
        if (m_clock() - record->lastWriteTime >= IDLE_LIMIT_MS)
            remove(record);
    }
}

} // namespace tesk
