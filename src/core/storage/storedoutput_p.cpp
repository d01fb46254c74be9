/*
 * Keeps one database record per request and one stored file per output signature. An add inserts
 * the record and then claims the signature in memory; the holder of the claim writes the file, and
 * finalizing stores its path and releases the claim. Look-ups turn a row into a record and check
 * whether the file, local or on network storage, is there. A clean-up step either sweeps the
 * folder, when that is due, or deletes a batch of expired records with their files. The claim set
 * is shared between threads under its own mutex.
 */
#include "core/storage/storedoutput_p.h"

#include "common/extension/pgdbversion.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/serviceregistry.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/nasfile.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

namespace tesk::core {

namespace storedoutput {

// The most records one retention step deletes.
constexpr int RetentionBatch = 100;
// A sweep runs once more than this has passed since the previous one.
constexpr qint64 SweepInterval = 3599999;

using F = OutputLogField;

bool checkLocalFileExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// The order is that of the insert command's parameters; the time follows convertedTo here, but
// comes directly after the signature for a WatermarkedFile.
QVariantList insertArguments(const SanitizedFile& record, const QVariant& instance, qint64 now)
{
    return {instance, QVariant::fromValue(record.requestId), record.fileName, record.signature, record.convertedTo,
            now, record.path};
}

QVariantList insertArguments(const WatermarkedFile& record, const QVariant& instance, qint64 now)
{
    return {instance, QVariant::fromValue(record.requestId), record.fileName, record.signature, now, record.path};
}

} // namespace storedoutput

using namespace storedoutput;

StoredOutputPrivate::StoredOutputPrivate(const OutputDbSpec& spec)
    : CoreDbPrivate(QString::fromLatin1(spec.schema),
                    pgdb_version::schemaNameAndVersionNumMap.value(QString::fromLatin1(spec.schema)))
    , spec(spec)
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

StoredOutputPrivate::~StoredOutputPrivate()
{
    // The clean-up thread uses the folder listing, the claims and the clock, so it must end before
    // these members are destroyed.
    stopCleanup();
}

void StoredOutputPrivate::setFolder(const QString& path)
{
    // The text is kept beside the QDir because a QDir made from an empty path stands for the
    // working directory; only folder shows that none was set.
    folder = path;
    cleanupDir = QDir(path);
}

QString StoredOutputPrivate::command(const char* name) const
{
    return QString::fromLatin1(spec.schema) + QLatin1Char('.') + QLatin1String(name);
}

QVariant StoredOutputPrivate::instanceArgument() const
{
    return QVariant::fromValue(qint16(getInstanceId()));
}

void StoredOutputPrivate::logLine(const OutputLogLine& line, const OutputLogValues& values) const
{
    logOutputLine(spec.category(), line, values);
}

bool StoredOutputPrivate::_insertToDownloading(const QString& signature)
{
    std::lock_guard lock(downloadingMutex);
    // Test and insert share one lock; with two separate locks, two adds could both find the
    // signature free and both write its file.
    if (downloading.contains(signature))
        return false;
    downloading.insert(signature);
    return true;
}

bool StoredOutputPrivate::_removeFromDownloading(const QString& signature)
{
    std::lock_guard lock(downloadingMutex);
    return downloading.remove(signature);
}

bool StoredOutputPrivate::isDownloading(const QString& signature)
{
    std::lock_guard lock(downloadingMutex);
    return downloading.contains(signature);
}

// The record is inserted before a claim is tried, so a call that ends with ERROR_EXISTS still
// leaves its request registered. True alone does not give the right to write: the caller must also
// find error without ERROR_EXISTS, and so must not pass that text in.
bool StoredOutputPrivate::addRecord(QVariantList&& insertArguments, const QString& signature,
                                    const QString& requestId, bool (*present)(const QString&), QString& error)
{
    QVariant result;
    if (!invoke(command("insert"), std::move(insertArguments), result, error)) {
        logLine(spec.insertFailed, OutputLogValues().set(F::Error, error));
        return false;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return false;
    const QVariantList first = rows.constFirst().toList();
    const QString existingPath = first.value(0).toString();
    const qint64 existingTime = first.value(1).toLongLong();
    const OutputLogValues values = OutputLogValues().set(F::Signature, signature).set(F::RequestId, requestId);

    if (existingTime <= 0) {
        // When two requests bring the same new output at once, the first gets the claim and
        // writes; the second gets ERROR_EXISTS and relies on the first one's file.
        if (!_insertToDownloading(signature))
            error = ERROR_EXISTS;
        return true;
    }
    // The test is the caller's: addFile() wants a local file at the path, addFileRemote() a
    // network-storage id.
    if (present(existingPath)) {
        logLine(spec.alreadyStored, values);
        error = ERROR_EXISTS;
        return true;
    }
    logLine(spec.reAdding, values);
    if (!_insertToDownloading(signature)) {
        error = ERROR_EXISTS;
        return true;
    }
    // The path from the insert may be out of date by now. If another add finalized the file and
    // released its claim between that answer and this claim, only a second look-up shows it;
    // without one the same output would be written twice.
    QVariant pathResult;
    if (!invoke(command("getFilePathBySignature"), QVariantList{instanceArgument(), signature}, pathResult, error)) {
        logLine(spec.pathLookUpFailed, OutputLogValues().set(F::Error, error));
        // From here on, an exit that leaves nothing to write gives the claim back; otherwise later
        // adds of the signature would get ERROR_EXISTS although nobody is writing.
        _removeFromDownloading(signature);
        return false;
    }
    const QVariantList pathRows = pathResult.toList();
    if (pathRows.isEmpty()) {
        _removeFromDownloading(signature);
        return false;
    }
    // Another add finished the file meanwhile.
    if (checkLocalFileExists(pathRows.constFirst().toList().value(0).toString())) {
        _removeFromDownloading(signature);
        error = ERROR_EXISTS;
    }
    return true;
}

bool StoredOutputPrivate::finalizeSignature(const QString& signature, const QString& path, QString& error)
{
    QVariant result;
    const bool ok = invoke(command("finalize"), QVariantList{instanceArgument(), path, signature}, result, error);
    if (!ok)
        logLine(spec.finalizeFailed, OutputLogValues().set(F::Error, error));
    // Released only after the command, so the next add to win the claim can already find the new
    // path. A failed command releases it too, which lets another add try again.
    _removeFromDownloading(signature);
    return ok;
}

// Unlike removeFileByRequestId, the command takes the request id first and the instance second,
// and the instance is the caller's, not this object's. On Failed and NoRow the row is left as it
// was; NoRow is not logged.
StoredOutputPrivate::LookUp StoredOutputPrivate::lookUpRow(const QVariant& requestId, qint16 instanceId,
                                                           const QString& requestIdText, QVariantList& row,
                                                           QString& error)
{
    QVariant result;
    if (!invoke(command("getSingleFile"), QVariantList{requestId, QVariant::fromValue(instanceId)}, result, error)) {
        logLine(spec.lookUpFailed, OutputLogValues().set(F::RequestId, requestIdText).set(F::Error, error));
        return LookUp::Failed;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return LookUp::NoRow;
    row = rows.constFirst().toList();
    return LookUp::Found;
}

// Reads the first column of the first row as a number: above 0 is Present, 0 or no row is Absent.
// Failed stays separate because the folder sweep must keep a file when the database does not
// answer.
StoredOutputPrivate::Existence StoredOutputPrivate::signatureExists(const QString& signature, QString& error)
{
    QVariant result;
    if (!invoke(command("existSignature"), QVariantList{instanceArgument(), signature}, result, error)) {
        logLine(spec.existFailed, OutputLogValues().set(F::Signature, signature).set(F::Error, error));
        return Existence::Failed;
    }
    const QVariantList rows = result.toList();
    if (!rows.isEmpty() && rows.constFirst().toList().value(0).toLongLong() > 0)
        return Existence::Present;
    logLine(spec.signatureAbsent,
            OutputLogValues().set(F::Signature, signature).set(F::Result, QStringLiteral("false")));
    return Existence::Absent;
}

// The record goes first, then the claim, then the file. NoPath is a normal outcome while other
// records still share the file. path is set only when a row came back.
StoredOutputPrivate::Removal StoredOutputPrivate::removeRecord(const QVariant& requestId, const QString& requestIdText,
                                                               QString& error, QString& path, NetworkCopy copy)
{
    QVariant result;
    if (!invoke(command("removeFileByRequestId"), QVariantList{instanceArgument(), requestId}, result, error,
                nullptr, true)) {
        logLine(spec.removeFailed, OutputLogValues().set(F::RequestId, requestIdText).set(F::Error, error));
        return Removal::Failed;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return Removal::NoRow;
    const QVariantList first = rows.constFirst().toList();
    _removeFromDownloading(first.value(0).toString());
    path = first.value(1).toString();
    if (path.isEmpty())
        return Removal::NoPath;
    // Must come before QFile::remove(), which would take the network-storage id for a local path.
    // With Keep the outcome is the same and the caller gets the id in path.
    if (nas::isNasFile(path)) {
        if (copy == NetworkCopy::Delete)
            _deleteNetworkCopy(path);
        return Removal::OnNetworkStorage;
    }
    // NotDeleted also covers a file that was already gone, since QFile::remove() fails for it.
    return QFile::remove(path) ? Removal::Deleted : Removal::NotDeleted;
}

bool StoredOutputPrivate::listRows(qint64 from, qint64 to, QVariantList& rows, QString& error)
{
    QVariant result;
    if (!invoke(command("getFiles"), QVariantList{from, to}, result, error)) {
        logLine(spec.listFailed, OutputLogValues().set(F::Error, error));
        return false;
    }
    rows = result.toList();
    return true;
}

void StoredOutputPrivate::init(ServiceRegistry* registry)
{
    CoreDbPrivate::init(registry);
    nasClient = registry->get<CoreNetWorkedStorage>();
}

// A failure goes to the log only, as the record is already gone. Without a client the logged
// status is 0 and the text a fixed one.
void StoredOutputPrivate::_deleteNetworkCopy(const QString& fileId)
{
    int status = 0;
    QString error;
    if (nasClient && nas::deleteFileOnNas(nasClient, nas::NASProcessFileType::PROCESS, fileId, status, error))
        return;
    if (!nasClient)
        error = nas::NO_CLIENT_TEXT;
    logLine(spec.networkCopyKept, OutputLogValues()
                                      .set(F::Path, fileId)
                                      .set(F::Result, QString::number(status))
                                      .set(F::Error, error));
}

bool storedOutputPresent(CoreNetWorkedStorage* client, const QString& path, bool& onNetworkStorage, quint64& size)
{
    onNetworkStorage = nas::isNasFile(path);
    size = 0;
    if (onNetworkStorage) {
        unsigned long long stored = 0;
        if (!client || !nas::isFileExistOnNas(client, nas::NASProcessFileType::PROCESS, path, stored))
            return false;
        size = stored;
        return true;
    }
    if (!checkLocalFileExists(path))
        return false;
    size = quint64(QFileInfo(path).size());
    return true;
}

void StoredOutputPrivate::cleanDb()
{
    logLine(spec.cleanDbStarted);
    QVariant result;
    QString error;
    if (!invoke(command("forceDeleteAll"), QVariantList{instanceArgument()}, result, error, nullptr, true))
        logLine(spec.cleanDbFailed, OutputLogValues().set(F::Error, error));
}

// A due sweep takes the place of the database batch in this call. A sweep result of 0 gives true
// and 1 gives false, while 2 passes on the batch's answer, which is true when records were
// deleted.
bool StoredOutputPrivate::doCleanup(qint64 cutoff)
{
    const int swept = _cleanupFolder();
    if (swept == 2)
        return _cleanupDatabase(cutoff);
    return swept == 0;
}

int StoredOutputPrivate::_cleanupFolder()
{
    const qint64 now = clock();
    // The first step only starts the clock, so no sweep runs right after start-up.
    if (cleanupFolderTime == -1) {
        cleanupFolderTime = now;
        return 2;
    }
    // With the last sweep at 1000000, a step at 4599999 sees a difference of 3599999 and does not
    // sweep; one at 4600000 does.
    if (now - cleanupFolderTime <= SweepInterval)
        return 2;
    cleanupFolderTime = now;
    // An unset folder lists nothing: the working folder is never swept.
    if (listInfo.isEmpty() && !folder.isEmpty())
        listInfo = cleanupDir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                                            QDir::Unsorted);
    // A file whose look-up fails is kept: an outage must not empty the store.
    const auto inUse = [this](const QString& name) {
        QString error;
        // The entry's name is looked up as a signature, so the sweep relies on files being stored
        // under theirs.
        return signatureExists(name, error) != Existence::Absent;
    };
    return cleanupEngineDataFolder(listInfo, QString::fromLatin1(spec.storeName), inUse, -1) ? 1 : 0;
}

bool StoredOutputPrivate::_cleanupDatabase(qint64 cutoff)
{
    QVariant result;
    QString error;
    if (!invoke(command("cleanUpDatabase"), QVariantList{instanceArgument(), cutoff, storedoutput::RetentionBatch}, result, error,
                nullptr, true)) {
        logLine(spec.cleanupFailed, OutputLogValues().set(F::Error, error));
        return false;
    }
    const QVariantList rows = result.toList();
    // An empty signature in the first row counts as nothing expired, just like an answer without
    // rows.
    if (rows.isEmpty() || rows.constFirst().toList().value(0).toString().isEmpty())
        return false;
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        const QString path = columns.value(1).toString();
        if (nas::isNasFile(path))
            _deleteNetworkCopy(path);
        else if (checkLocalFileExists(path) && !QFile::remove(path))
            logLine(spec.cleanupDeleteFailed, OutputLogValues().set(F::Path, path));
        _removeFromDownloading(columns.value(0).toString());
    }
    return true;
}

namespace storedoutput {

// The columns both stores' rows share: signature, file name and path first,
// time and request id from the given column on; the sanitized row has its
// converted format between.
template<typename Record>
bool readSharedColumns(CoreNetWorkedStorage* client, const QVariantList& row, qsizetype time, Record& record)
{
    record.signature = row.value(0).toString();
    record.fileName = row.value(1).toString();
    record.path = row.value(2).toString();
    record.time = row.value(time).toLongLong();
    // The request id follows the time: columns 4 and 5 for a SanitizedFile, 3 and 4 for a
    // WatermarkedFile.
    record.requestId = row.value(time + 1).template value<decltype(record.requestId)>();
    return storedOutputPresent(client, record.path, record.onNetworkStorage, record.fileSize);
}

} // namespace storedoutput

bool readOutputRecord(CoreNetWorkedStorage* client, QVariantList&& row, SanitizedFile& record)
{
    record.convertedTo = row.value(3).toString();
    return readSharedColumns(client, row, 4, record);
}

bool readOutputRecord(CoreNetWorkedStorage* client, QVariantList&& row, WatermarkedFile& record)
{
    return readSharedColumns(client, row, 3, record);
}

template<typename Record>
bool OutputRecordDb<Record>::addFile(const Record& record, QString& error)
{
    // The stored time is that of this call; record.time is not used.
    return addRecord(insertArguments(record, instanceArgument(), QDateTime::currentMSecsSinceEpoch()),
                     record.signature, QString::number(record.requestId), checkLocalFileExists, error);
}

template<typename Record>
bool OutputRecordDb<Record>::addFileRemote(const Record& record, QString& error)
{
    return addRecord(insertArguments(record, instanceArgument(), QDateTime::currentMSecsSinceEpoch()),
                     record.signature, QString::number(record.requestId), nas::isNasFile, error);
}

template<typename Record>
bool OutputRecordDb<Record>::finalizeFile(const Record& record, QString& error)
{
    return finalizeSignature(record.signature, record.path, error);
}

template<typename Record>
StoredOutputPrivate::LookUp OutputRecordDb<Record>::lookUpRecord(RequestId requestId, qint16 instanceId,
                                                                 Record* out, bool& present, QString& error)
{
    QVariantList row;
    const LookUp found = lookUpRow(QVariant::fromValue(requestId), instanceId, QString::number(requestId), row, error);
    present = false;
    // Reading the record may ask the network storage and block, which a null out avoids.
    if (found == LookUp::Found && out)
        present = readOutputRecord(this->networkStorage(), std::move(row), *out);
    return found;
}

template<typename Record>
bool OutputRecordDb<Record>::listRecords(qint64 from, qint64 to, QList<Record>* list, QString& error,
                                         bool includeMissing)
{
    QVariantList rows;
    if (!listRows(from, to, rows, error))
        return false;
    for (QVariant& row : rows) {
        Record record;
        // The read has to stay the left operand, because it fills record even when it returns
        // false. With includeMissing first, the short circuit would append blank records.
        if (readOutputRecord(this->networkStorage(), row.toList(), record) || includeMissing) {
            if (list)
                list->append(record);
        }
    }
    return true;
}

// The member bodies exist only in this source, so other units link against these instantiations. A
// further record type needs its own line here and overloads of insertArguments() and
// readOutputRecord().
template class OutputRecordDb<SanitizedFile>;
template class OutputRecordDb<WatermarkedFile>;

} // namespace tesk::core
