#pragma once

#include "core/nas/nasfile.h"
#include "core/storage/scheduler.h"
#include "core/storage/storedoutput_p.h"
#include "core/storage/storedoutputlog.h"
#include "rest/configdb.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>
#include <mutex>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

class CoreNetWorkedStorage;
class CoreNetworkedStorageRequest;
class FileStorageWriter;

// The lines and the upload kind of a store's network-storage operations.
struct RemoteOutputSpec
{
    nas::NASProcessFileType uploadKind;
    OutputLogLine adding;
    OutputLogLine addFailed;
    OutputLogLine addDataFailed;
    // Id 0 where the store logs nothing.
    OutputLogLine finalizing;
    OutputLogLine finalized;
    OutputLogLine finalizeFailed;
    OutputLogLine removeFailed;
};

// What tells the sanitized and the DLP store apart where their steps are the
// same: the configuration path they follow, the INI key of their folder and
// the subfolder a shared database mode adds under it, their log category,
// exception texts and log lines. Static data of each store.
struct OutputStoreSpec
{
    const char* configPath;
    const QString* folderKey;
    const char* subfolder;
    QString (*category)();
    // "%1" is the database part's error text.
    const char* registerFailed;
    const char* noFileInProgress;
    const char* addDataFailed;
    OutputLogLine adding;
    OutputLogLine addFailed;
    OutputLogLine writerRefused;
    OutputLogLine addToFileFailed;
    OutputLogLine finalizing;
    OutputLogLine finalizeFailed;
    OutputLogLine finalized;
    OutputLogLine finalizeDbFailed;
    OutputLogLine removeUnfinishedFailed;
    OutputLogLine removeRecordFailed;
    OutputLogLine existence;
    OutputLogLine notFound;
    OutputLogLine switchedRequest;
    OutputLogLine openFailed;
    RemoteOutputSpec remote;
};

// The part of an output store that does not depend on its record: the
// configuration of the maximum age, the clean-up reminder, the writer and
// the one-time full clean-up.
//
// Lives on the thread that creates it, where the reminder and the slots run;
// notify() may run on any thread and only emits a queued signal. The other
// operations are called from many workflow threads at once: the writer and
// the database part guard their own state, cleanupDbMutex guards only the
// clean-up status. init() lets the exceptions of the database part and of
// the writer's constructor pass; the other operations throw nothing.
class StoredOutputStoreBase : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // The reminder's range in milliseconds.
    static constexpr int CLEANUP_MIN_INTERVAL = 25000;
    static constexpr int CLEANUP_MAX_INTERVAL = 300000;
    static constexpr int CLEANUP_STEP = 30000;

    // The database part is deleted first.
    ~StoredOutputStoreBase() override;

    // Starts the database part, settles the folder (a subfolder of this
    // instance in the shared database modes when the store's INI key is set)
    // and creates the writer there.
    void init();

    // Appends a chunk to the file the owner writes.
    bool addToFile(const QString& fileId, const QString& owner, const QByteArray& data);
    // Ends the owner's file and sets its path on every record of its signature.
    bool finalizeFile(const QString& fileId, const QString& owner);
    // True when a record with this signature exists.
    bool isThereFileWithId(const QString& fileId);
    bool isDownloading(const QString& fileId);
    QString genFilePathFromFileId(const QString& fileId);
    // Deletes every record once in the life of the process; the stored files
    // go with the next folder sweep. Later calls do nothing.
    void cleanupDb();
    // 0 not started, 1 running, 2 done.
    int getCleanupDbStatus();

    void notify(const QString& path, const QVariantMap& config) override;
    QList<QString> registerFor() override;

    // The folder the store keeps its files in.
    QString folder() const;

Q_SIGNALS:
    void modifyCleanupRange_signal(double range);
    void increaseCleanupTime_signal();
    void startCleanupReminder_signal();
    void stopCleanupReminder_signal();

public Q_SLOTS:
    // The maximum age in minutes; 0 turns retention off.
    void setCleanupRange_slot(double range);
    void remindCleanup_slot();

protected:
    StoredOutputStoreBase(ServiceRegistry* registry, const QString& folder, const OutputStoreSpec& spec,
                          std::unique_ptr<StoredOutputPrivate> priv);

    void logLine(const OutputLogLine& line, const OutputLogValues& values = {}) const;

    ServiceRegistry* const serviceRegistry;
    const OutputStoreSpec& spec;
    std::unique_ptr<StoredOutputPrivate> priv;
    QSharedPointer<FileStorageWriter> storageWriter;

private:
    friend class StoredOutputStoreTestAccess;

    QString storeDir;
    Scheduler scheduler;
    std::mutex cleanupDbMutex;
    int cleanupDbStatus = 0;
};

// One reader's chunked read: the request whose file it reads and that file,
// open between calls. Held through shared ownership, so an entry that a read
// uses stays valid while another thread drops it from the map.
template<typename RequestId>
struct StoredOutputReadFileInfo
{
    RequestId requestId = 0;
    QSharedPointer<QFile> file;
};

// The record-typed operations of an output store over its database part
// Private (SanitizedStoragePrivate or DLPStoragePrivate); threads and
// failures as StoredOutputStoreBase. readFilesMutex guards only the
// membership of readFiles.
template<typename Private>
class StoredOutputStore : public StoredOutputStoreBase
{
public:
    using Record = typename Private::RecordType;
    using RequestId = typename Private::RequestId;

    // Registers the record and creates its empty file for the owner. True
    // with exists set when the output is already stored or being written
    // under its signature: then nothing is to be written.
    bool addFile(Record& file, const QString& owner, bool& exists);
    // Removes the request's record (with the stored file when it was the
    // last of its signature) and the unfinished file of fileId.
    bool removeFile(const RequestId& requestId, const QString& fileId);
    // The next chunk of at most 1 MiB of the request's stored file for the
    // owner; last is set with the final chunk, after which the owner's read is
    // over. False when the record or the file cannot be had.
    bool readFromFile(const RequestId& requestId, const qint16& instanceId, const QString& owner, QByteArray& data,
                      bool& last);
    // Ends the owner's read of that request; a read of another request stays.
    void abortFileReading(const RequestId& requestId, const QString& owner);

    // Network storage (hub deployment). The caller owns the request object
    // of one transfer and passes it to every call of it; the store keeps no
    // state between calls and never touches its folder for these files.
    // An upload: addFileRemote(); unless it failed or set exists,
    // addToFileRemote() per chunk in order, then finalizeFileRemote(). A
    // caller that gives up calls removeFileRemote().

    // Registers the record of an output about to be uploaded; exists as for
    // addFile(), where an earlier record counts as stored when its path is a
    // network-storage id. The owner is not used.
    bool addFileRemote(Record& file, const QString& owner, bool& exists);
    // Sends one chunk, opening the upload of size bytes of contentType on the
    // first call (request empty). False, logged, on any failure; a chunk that
    // comes after the storage has already answered counts as sent.
    bool addToFileRemote(const QString& fileId, const QString& dataId, unsigned long long size,
                         const QByteArray& data, const QString& contentType,
                         std::shared_ptr<CoreNetworkedStorageRequest>& request);
    // Completes the upload and records the storage's id as the path of the
    // signature's records; nasFileId (may be null) receives that id also
    // when the record was refused. Throws tesk::Exception when the storage
    // did not complete the upload with 200; the record is then untouched.
    bool finalizeFileRemote(const QString& fileId, std::shared_ptr<CoreNetworkedStorageRequest> request,
                            QString* nasFileId);
    // Removes the request's record; nothing is sent to network storage.
    bool removeFileRemote(const RequestId& requestId, const QString& fileId);
    // The next part of the file the record's path names (a network-storage
    // id): all that arrived since the previous call, with last once the
    // final part is in. The first call (request empty) opens the download
    // and sets contentType, and throws tesk::Exception when it cannot be
    // opened; later failures are false with the error text.
    bool readFromNAS(const Record& file, QByteArray& data, bool& last, QString& error, QString& contentType,
                     std::shared_ptr<CoreNetworkedStorageRequest>& request);

protected:
    StoredOutputStore(ServiceRegistry* registry, const QString& folder, const OutputStoreSpec& spec);

    Private& d() const { return static_cast<Private&>(*priv); }
    // The record for reading; false when none can be read, with the
    // database part's error text.
    virtual bool findForReading(const RequestId& requestId, const qint16& instanceId, Record& record,
                                QString& error) = 0;

private:
    friend class StoredOutputStoreTestAccess;
    using ReadFileInfo = StoredOutputReadFileInfo<RequestId>;

    std::mutex readFilesMutex;
    QMap<QString, QSharedPointer<ReadFileInfo>> readFiles;
};

} // namespace tesk::core
