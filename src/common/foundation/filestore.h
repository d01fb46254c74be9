#pragma once

#include <QtCore/QDir>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <functional>
#include <memory>
#include <string>

class QFile;

namespace tesk {

// A file of the registry; deleting the record deletes the file from disk.
struct StoredFile
{
    StoredFile(QFile* file, qint64 lastWriteTime);
    ~StoredFile();
    StoredFile(const StoredFile&) = delete;
    StoredFile& operator=(const StoredFile&) = delete;

    std::unique_ptr<QFile> file;
    // Milliseconds since the Unix epoch of the addition or the last complete write.
    qint64 lastWriteTime;
};

// Temporary files that arrive in pieces, kept in "<base>/filestore": added by
// name, written chunk by chunk, marked uploaded, looked up and removed. Files
// idle for 30 minutes are swept. The folder is emptied at construction and
// removed at destruction. Client calls may come from any thread; the sweep
// runs on the constructing thread's event loop.
class FileStore : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<qint64()>;

    // The clock gives milliseconds since the Unix epoch; tests pass their own.
    explicit FileStore(const QString& baseFolder, Clock clock = {});
    ~FileStore() override;

    // Registers and opens "<folder>/<name>". False for a name already
    // registered and for a name that is not a plain file name (logged).
    bool addFile(const QString& name);
    // Appends the bytes; true only when every byte was written.
    bool writeToFile(const QString& name, const std::string& bytes);
    // Closes the file; afterwards removeFiles() may delete it.
    bool fileUploaded(const QString& name);
    // The full path, or an empty string for an unknown name.
    QString getPath(const QString& name);
    // Deletes the listed files (full paths) that were marked uploaded.
    void removeFiles(const QList<QString>& paths);

    void cleanup_slot();

private:
    // The record registered under the name or full path; the caller holds the mutex.
    QList<StoredFile*>::iterator checkFile(const QString& name);
    void remove(StoredFile* record);

    const Clock m_clock;
    QDir m_folder;
    QTimer m_sweepTimer;
    QList<StoredFile*> m_storedFiles;
    QMap<QString, StoredFile*> m_uploadedFiles;
    QMutex m_mutex;
};

} // namespace tesk
