#pragma once

#include "core/scandb/coredbprivate.h"
#include "core/storage/quarantinedfile.h"
#include "core/storage/scheduler.h"

#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <mutex>

namespace tesk::core {

class CloudDb;
class CoreNetWorkedStorage;

// The file of the installation salt in the quarantine folder; no sweep deletes it.
inline constexpr char QUARANTINE_SALT_FILE[] = "quarantine.db.sqlite.salt";

// A quarantined file still to be sent to cloud analysis.
struct CacheQuarantineFile
{
    int totalFailedUpload = 0;
    // A cloud request for the file is under way; it is not offered for upload.
    bool analyzing = false;
};

// The quarantine's database part on schema "quarantine": every record
// operation is one command of the database module; retention deletes expired
// records in batches with their stored files and, at most once an hour,
// sweeps the quarantine folder of files no record names. It also keeps the
// automatic-quarantine switch and the cloud-upload cache.
//
// Threads: the record and cache operations run on any thread at once and
// hold no lock across a database command; doCleanup() runs only on the
// database layer's clean-up thread, which alone uses the sweep's state.
// autoQuarantineMutex and cacheMutex are never held together.
// Failures: reported by the boolean result, the error text and a log line in
// "core.quarantine"; nothing is thrown but by init() (see CoreDbPrivate).
// Stored files are deleted only inside the quarantine folder; a
// network-storage id is never deleted as a local path: the copy it names is
// deleted through the network-storage client, on the calling thread, after
// its record is gone.
class QuarantinePrivate : public CoreDbPrivate
{
public:
    using CoreDbPrivate::init;
    // The base's init(), then the registry's network-storage client (none
    // outside the hub deployment).
    void init(ServiceRegistry* registry) override;
    // Null before init() and without a client; not owned.
    CoreNetWorkedStorage* networkStorage() const { return nasClient; }

    // The cloud request database is kept, not owned, and never called here.
    explicit QuarantinePrivate(CloudDb* cloudDb);
    ~QuarantinePrivate() override;

    void setQuarantineDir(const QString& path);
    void setAutoQuarantine(bool on);
    bool autoQuarantineEnabled() const;

    // The path, the lists and the instance fields are not sent.
    bool addFile(const QuarantinedFile& record, QString& error);
    // Only the comment and the pinned flag change.
    bool updateQuarantinedFile(const QuarantinedFile& record, QString& error);
    // Stores the record's path; on success the file enters the cloud-upload cache.
    bool finalizeFile(const QuarantinedFile& record, QString& error);
    // Deletes the record, then its stored file; true once the record is gone.
    bool removeFile(const QString& fileId, QString& error);
    bool linkSandbox(const QString& fileId, const QString& sandboxId);
    // True when a record exists; a null record reads nothing. Further rows of
    // the answer add their cloud process ids.
    bool getQuarantinedFileByFileId(const QString& fileId, QuarantinedFile* record, bool anyInstance);
    bool getQuarantinedFileByDataId(const QString& dataId, QuarantinedFile* record);
    // False without a row; count is then left alone.
    bool getQuarantinedFilesCount(const QString& searchTerm, const QString& view, quint64* count, QString& error);
    // Appends to list; a negative offset or limit is not sent.
    bool getQuarantinedFiles(qint64 offset, qint64 limit, const QString& searchTerm, const QString& view,
                             QList<QuarantinedFile>* list, QString& error);
    // Deletes every record of the instance; the next sweep removes their files.
    void cleanDb();

    // One retention step: a due folder sweep, else one batch of at most 100
    // records older than the cut-off (0: every record in one step).
    bool doCleanup(qint64 cutoff) override;

    // The cloud-upload cache.
    void initCacheQuarantine(const QVariantMap& failedUploads);
    // Does nothing while the automatic-quarantine switch is off.
    void addToCacheQuarantine(const QString& fileId, int failedUploads);
    // Appends the waiting ids in ascending order.
    void getFileIdsForUploading(QList<QString>& list);
    // Appends the ids of this instance's records never sent to the cloud.
    void getNotAnalyzedFileIds(QList<QString>& list);
    void markAsAnalyzing(const QString& fileId);
    // "FINISHED" ends the entry; any other state counts one failed upload.
    void handleNewCloudRequestState(const QString& fileId, const QString& state);
    void clearCacheQuarantine();

    // The argument map of the two listing commands. Pure.
    static QVariantMap buildArgumentsList(const QString& searchTerm, const QString& view, qint16 instanceId,
                                          qint64 offset, qint64 limit);

private:
    friend class QuarantinePrivateTestAccess;

    enum class LookUp { Found, Missing, Failed };
    LookUp lookUpByFileId(const QString& fileId, QuarantinedFile* record, bool anyInstance);
    // 2: no sweep was due; 1: the listing was empty; 0: its entries were swept.
    int _cleanupFolder();
    bool _cleanupDatabase(qint64 cutoff);
    bool _cleanupPhysicalQuarantineFile(const QVariantList& rows);
    // Deletes a stored file that lies inside the quarantine folder. A
    // network-storage id counts as done: its copy is deleted in network
    // storage, and a refusal is logged here. False when nothing was deleted.
    bool removeStoredFile(const QString& path) const;
    void dropFromCache(const QVariantList& deletedRows);
    QVariant instanceArgument() const;

    CloudDb* const cloudDb;
    CoreNetWorkedStorage* nasClient = nullptr;
    QString quarantineFolder;
    CleanupScheduler cleanupScheduler;

    std::mutex cacheMutex;
    QMap<QString, CacheQuarantineFile> cache;
    mutable std::mutex autoQuarantineMutex;
    bool autoQuarantine = false;

    // The sweep's state, used only on the clean-up thread.
    qint64 cleanupFolderTime = -1;
    QList<QFileInfo> listInfo;
    // Milliseconds since the epoch; tests set their own clock.
    std::function<qint64()> clock;
};

} // namespace tesk::core
