#pragma once

#include "core/scandb/coredbprivate.h"
#include "core/storage/storedoutputfiles.h"
#include "core/storage/storedoutputlog.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>
#include <mutex>

namespace tesk::core {

class CoreNetWorkedStorage;

// What tells the database parts of the sanitized and the DLP store apart
// where their logic is the same: the schema (also the prefix of every
// command), the name the folder routine logs under, the log category and the
// lines of the shared steps. Static data of each store.
struct OutputDbSpec
{
    const char* schema;
    const char* storeName;
    QString (*category)();
    OutputLogLine insertFailed;
    OutputLogLine alreadyStored;
    OutputLogLine reAdding;
    OutputLogLine pathLookUpFailed;
    OutputLogLine finalizeFailed;
    OutputLogLine lookUpFailed;
    OutputLogLine fileMissing;
    OutputLogLine existFailed;
    // Logged when no record has the signature; id 0 when the store logs nothing.
    OutputLogLine signatureAbsent;
    OutputLogLine removeFailed;
    OutputLogLine listFailed;
    OutputLogLine cleanDbStarted;
    OutputLogLine cleanDbFailed;
    OutputLogLine cleanupFailed;
    OutputLogLine cleanupDeleteFailed;
    // A network-storage copy of a removed record that the storage did not delete.
    OutputLogLine networkCopyKept;
};

// The database part of a store of processed outputs: one record per request,
// records of equal outputs sharing one stored file by their signature. Every
// record operation is one or two commands of the database module; an
// in-memory set of claimed signatures lets exactly one of several adds of a
// signature write the file. Retention deletes expired records in batches of
// at most 100 with the files nobody uses any more and, at most once an hour,
// sweeps the store folder of files no record names.
//
// Threads: record operations run on any thread at once; the claim set's lock
// is held for one set operation only. doCleanup() runs only on the database
// layer's clean-up thread, which alone uses the sweep's state.
// Failures: reported by the result, the error text and a log line of the
// store's category; nothing is thrown but by init() (see CoreDbPrivate).
// A network-storage id is never handed to local deletion: when a removal
// or retention gives one back (only the signature's last record names its
// path), the copy is deleted through the network-storage client, on the
// calling thread, after the record is gone.
class StoredOutputPrivate : public CoreDbPrivate
{
public:
    // Whether a removal deletes the network-storage copy its record names.
    enum class NetworkCopy { Delete, Keep };

    ~StoredOutputPrivate() override;

    using CoreDbPrivate::init;
    // The base's init(), then the registry's network-storage client (none
    // outside the hub deployment).
    void init(ServiceRegistry* registry) override;
    // Null before init() and when the registry holds no client; not owned.
    CoreNetWorkedStorage* networkStorage() const { return nasClient; }

    // True while an add holds the claim on the signature.
    bool isDownloading(const QString& signature);
    // Deletes every record of the instance; the next sweep removes their files.
    void cleanDb();
    // One retention step: a due folder sweep, else one batch of at most 100
    // records older than the cut-off.
    bool doCleanup(qint64 cutoff) override;

protected:
    explicit StoredOutputPrivate(const OutputDbSpec& spec);

    enum class LookUp { Failed, NoRow, Found };
    enum class Existence { Failed, Absent, Present };
    enum class Removal { Failed, NoRow, NoPath, Deleted, NotDeleted, OnNetworkStorage };

    void setFolder(const QString& path);
    QString command(const char* name) const;
    QVariant instanceArgument() const;

    // Registers a record and decides who writes its file: true with error
    // unchanged when this call holds the claim, true with ERROR_EXISTS when
    // the file is present or claimed by another add, false when a command
    // failed (its text in error) or answered no row.
    bool addRecord(QVariantList&& insertArguments, const QString& signature, const QString& requestId,
                   bool (*present)(const QString&), QString& error);
    // Sets the path on every record of the signature and releases its claim.
    bool finalizeSignature(const QString& signature, const QString& path, QString& error);
    // The request's record row.
    LookUp lookUpRow(const QVariant& requestId, qint16 instanceId, const QString& requestIdText, QVariantList& row,
                     QString& error);
    Existence signatureExists(const QString& signature, QString& error);
    // Removes the request's record, releases the claim on the signature the
    // answer names and deletes the stored file it names; path receives it.
    Removal removeRecord(const QVariant& requestId, const QString& requestIdText, QString& error, QString& path,
                         NetworkCopy copy);
    bool listRows(qint64 from, qint64 to, QVariantList& rows, QString& error);
    void logLine(const OutputLogLine& line, const OutputLogValues& values = {}) const;

    const OutputDbSpec& spec;

private:
    friend class StoredOutputPrivateTestAccess;
    friend class StoredOutputStoreBase;

    bool _insertToDownloading(const QString& signature);
    bool _removeFromDownloading(const QString& signature);
    // 2: no sweep was due; 1: the listing was empty; 0: its entries were swept.
    int _cleanupFolder();
    bool _cleanupDatabase(qint64 cutoff);
    void _deleteNetworkCopy(const QString& fileId);

    CoreNetWorkedStorage* nasClient = nullptr;
    QDir cleanupDir;
    QString folder;
    std::mutex downloadingMutex;
    QSet<QString> downloading;

    // The sweep's state, used only on the clean-up thread.
    qint64 cleanupFolderTime = -1;
    QList<QFileInfo> listInfo;
    // Milliseconds since the epoch; tests set their own clock.
    std::function<qint64()> clock;
};

// The record-typed operations over StoredOutputPrivate, for SanitizedFile and
// WatermarkedFile; threads and failures as there.
template<typename Record>
class OutputRecordDb : public StoredOutputPrivate
{
public:
    using RecordType = Record;
    using RequestId = decltype(Record::requestId);

    // Registers the record; see addRecord() for the outcomes. The stored file
    // counts as present when the record's shared path names a local file.
    bool addFile(const Record& record, QString& error);
    // The same for an output about to be uploaded to network storage: an
    // earlier record of the signature counts as stored when its path is a
    // network-storage id.
    bool addFileRemote(const Record& record, QString& error);
    // Uses only the signature and the path.
    bool finalizeFile(const Record& record, QString& error);

protected:
    using StoredOutputPrivate::StoredOutputPrivate;

    // Fills out from the request's record; present tells whether its stored file is there.
    LookUp lookUpRecord(RequestId requestId, qint16 instanceId, Record* out, bool& present, QString& error);
    // Appends the records whose time lies within the bounds.
    bool listRecords(qint64 from, qint64 to, QList<Record>* list, QString& error, bool includeMissing);
};

// Whether the stored file of a record's path is there, with its size (0 when
// missing); a network-storage id is asked of the client, and is missing
// without one. Any thread; blocks while the storage answers.
bool storedOutputPresent(CoreNetWorkedStorage* client, const QString& path, bool& onNetworkStorage, quint64& size);

// The columns of a record row into a record, with the derived fields; true
// when the stored file is there. Any thread.
bool readOutputRecord(CoreNetWorkedStorage* client, QVariantList&& row, SanitizedFile& record);
bool readOutputRecord(CoreNetWorkedStorage* client, QVariantList&& row, WatermarkedFile& record);

} // namespace tesk::core
