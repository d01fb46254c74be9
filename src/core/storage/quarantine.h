#pragma once

#include "core/storage/quarantinedfile.h"
#include "rest/configdb.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>

#include <memory>
#include <mutex>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

class CloudDb;
class CoreNetworkedStorageRequest;
class FileStorageWriter;

// The configuration the quarantine follows, and its retention range in hours.
inline const QString QUARANTINE_CONFIG_PATH = QStringLiteral("/admin/config/quarantine");
inline const QString QUARANTINE_CLEANUP_RANGE_KEY = QStringLiteral("cleanuprange");

class QuarantinePrivate;

// One owner's chunked read of a quarantined file.
struct ReadFileInfo
{
    // Empty in a new state.
    QString fileId;
    // Opened read-only; closed when the last holder lets go.
    QSharedPointer<QFile> file;
    // The salt byte that unscrambles the next byte read.
    qsizetype saltPosition = 0;
};

// The quarantine: the store of files a scan blocked. Owns the records
// (QuarantinePrivate on schema "quarantine"), the stored files under the
// quarantine folder (a FileStorageWriter) and the installation salt with which
// every stored byte is XOR-scrambled: byte k of a file with salt byte k mod L.
// Follows "/admin/config/quarantine" ("cleanuprange", hours; 0 switches
// retention off) and reminds the database layer of its retention every hour.
//
// Threads: a QObject of the thread that constructs it, which runs an event
// loop: init(), the timer, the queued clean-up range slot and destruction run
// there. Every other operation may be called from any thread at once after
// init(); calls for one file id come from its one writer in turn, calls for
// one reader (owner) in turn.
// Ownership: the registry and the cloud database are not owned.
// Failures: init() throws tesk::Exception (folder, salt, database schema);
// the other operations report by their result and log in "core.quarantine".
class Quarantine : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // Status of the once-per-process full clean-up of the database.
    enum CleanupDbStatus { CleanupDbReady = 0, CleanupDbRunning = 1, CleanupDbDone = 2 };

    // No file or database work. The folder is the one the core configuration
    // gives (CoreConfigLoader::quarantineFolderPath()).
    Quarantine(ServiceRegistry* registry, const QString& quarantineFolder, CloudDb* cloudDb);
    // Destroys the database part first; deletes no record or file. On the
    // object's thread.
    ~Quarantine() override;

    // Binds the database part, puts the folder of an instance in the shared
    // database modes (<folder>/<instance>/quarantine when "global/
    // quarantinepath" is set), creates the writer over it and loads the salt.
    // A missing salt file is created with a new salt, unless the folder holds
    // stored files: they were scrambled with the lost salt, so init() throws
    // "Salt file is missing while quarantined files exist: <path>". Every
    // exception passes out unchanged.
    void init();
    // Fills the salt from the file, or creates the file with a new salt of 32
    // lower-case hexadecimal characters (mode 0600, whole or absent). Any
    // non-empty content is taken byte for byte. Throws tesk::Exception.
    void getSaltValue(const QString& saltFilePath);

    // {"/admin/config/quarantine"}
    QList<QString> registerFor() override;
    // Queues the new "cleanuprange" (a missing or non-numeric value counts as
    // 0) to the object's thread; touches nothing itself. Any thread.
    void notify(const QString& path, const QVariantMap& configuration) override;

    // Deletes the records older than the age, with their files, on the
    // database layer's clean-up thread; 0 or less: every record of this
    // instance. Returns at once.
    void cleanupQuarantinedFiles(qint64 hours);
    // Deletes every record of this instance on the calling thread, at most
    // once per process; later calls do nothing.
    void cleanupDb();
    // A CleanupDbStatus.
    int getCleanupDbStatus();

    // Removes the record and its stored file, a file still being written and
    // the read state of the first owner (in owner order) reading it. False
    // when the file in progress could not be deleted or the database failed;
    // a record already deleted stays deleted.
    bool removeFile(const QString& fileId);
    // A non-empty error afterwards is the failure.
    void updateQuarantinedFile(const QuarantinedFile& file, QString& error);
    // 0 on failure.
    quint64 getQuarantinedFilesCount(const QString& searchTerm, const QString& view);
    // What the database layer gave, also on failure.
    QList<QuarantinedFile> getQuarantinedFiles(qint64 firstIndex, qint64 pageSize, const QString& searchTerm,
                                               const QString& view);

    // Forwarded to the database part unchanged.
    bool isThereFileWithId(const QString& fileId, bool anyInstance);
    bool getQuarantinedFile(const QString& fileId, QuarantinedFile* file, bool anyInstance);
    bool getQuarantinedFileByDataId(const QString& dataId, QuarantinedFile* file);
    bool linkSandbox(const QString& fileId, const QString& sandboxId);
    void setAutoQuarantine(bool on);
    quint16 getInstanceId() const;
    void initCacheQuarantine(const QVariantMap& failedUploads);
    void getFileIdsForUploading(QList<QString>& list);
    void addToCacheQuarantine(const QString& fileId, int failedUploads);
    void handleNewCloudRequestState(const QString& fileId, const QString& state);
    void markAsAnalyzing(const QString& fileId);
    void clearCacheQuarantine();
    void getNotAnalyzedFileIds(QList<QString>& list);

    // File contents (quarantine_contents.cpp). A writer calls addFile once,
    // addToFile per chunk in order with the same owner, then finalizeFile;
    // one that gives up calls removeFile.

    // Creates the empty stored file for the owner (path receives its path)
    // and registers the record; the stored file is removed again when the
    // record cannot be registered. False, logged, when the id is already
    // being written or anything failed.
    bool addFile(const QuarantinedFile& file, const QString& owner, QString& path);
    // Scrambles the chunk where the file's previous chunk ended and appends
    // it. False when the id is not being written or the writer refused.
    bool addToFile(const QString& fileId, const QString& owner, const QByteArray& data);
    // Ends the owner's file and records its path. False when the owner has no
    // such file in progress (it stays in progress) or the record was not
    // updated (the file is then deleted and no longer in progress).
    bool finalizeFile(const QString& fileId, const QString& owner);
    // The same with the message ids 4539 to 4541; no caller in the system.
    bool finalizeFileWithSalt(const QString& fileId, const QString& owner);
    // The owner's next chunk (at most 1 MiB) of the file, unscrambled; last
    // is set with the final chunk, after which the owner's read state is
    // gone. Asking for another file abandons the owner's current read.
    // anyInstance: the record may belong to another instance, but only this
    // instance's files lie in its folder under its salt, so another
    // instance's local file is refused as not found.
    bool readFromFile(const QString& fileId, const QString& owner, QByteArray& data, bool& last, bool anyInstance);
    // Ends the owner's read when it reads that file; otherwise nothing.
    void abortFileReading(const QString& fileId, const QString& owner);

    // Files in network storage (quarantine_remote.cpp; hub deployment): the
    // file is already there, under its network-storage id. addFileRemote();
    // when it succeeds quarantineFileByNas(); when that succeeds
    // finalizeFileRemote(), else removeFileRemote(). These files are neither
    // scrambled nor written to the folder; each call blocks the calling
    // thread while network storage answers.

    // Registers the record. The owner and the error text are not used:
    // false, logged, when the database refused.
    bool addFileRemote(const QuarantinedFile& file, const QString& owner, QString& error);
    // Asks network storage to move the file into its quarantine area (each
    // wait up to 30 s); the data id only goes to the log. False, logged,
    // unless it answered 200.
    bool quarantineFileByNas(const QString& dataId, const QString& remoteFileId);
    // Records the network-storage id as the path of the record.
    bool finalizeFileRemote(const QString& fileId, const QString& remoteFileId);
    // Removes the record; nothing is sent to network storage for a record
    // that was never finalized.
    bool removeFileRemote(const QString& fileId);
    // The next part of the file the record's path names: what arrived since
    // the previous call, with last once the final part is in. The first call
    // (request empty) opens the download and throws tesk::Exception when it
    // cannot be opened; later failures are false with the error text.
    bool readFromNAS(const QuarantinedFile& file, QByteArray& data, bool& last, QString& error,
                     std::shared_ptr<CoreNetworkedStorageRequest>& request);

Q_SIGNALS:
    void modifyCleanupRange_signal(qint64 hours);

private Q_SLOTS:
    // On the object's thread: 0 stops the reminder and switches retention
    // off; any other range restarts the reminder and arms a pass at once.
    void setCleanupRange_slot(qint64 hours);
    void remindCleanup_slot();

private:
    friend class QuarantineTestAccess;

    bool finalizeFileWith(const QString& fileId, const QString& owner, const int messageIds[3]);
    void forgetWritePosition(const QString& fileId);
    // Drops the owner's state if it is still this one.
    void dropReadState(const QString& owner, const std::shared_ptr<ReadFileInfo>& state);

    ServiceRegistry* const serviceRegistry;
    std::unique_ptr<QuarantinePrivate> priv;
    std::shared_ptr<FileStorageWriter> storageWriter;
    // Written once by init(), before any other thread reads it.
    QByteArray salt;
    QMap<QString, qsizetype> writePositions;
    QMap<QString, std::shared_ptr<ReadFileInfo>> readFiles;
    std::mutex writePositionsMutex;
    // Also taken by removeFile().
    std::mutex readFilesMutex;
    QTimer cleanupTimer;
    // Tests shorten it.
    int reminderIntervalMs;
    QString quarantineDir;
    std::mutex cleanupDbMutex;
    int cleanupDbStatus = CleanupDbReady;
};

} // namespace tesk::core
