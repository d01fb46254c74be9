#include "core/storage/storedoutputstore.h"

#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "core/storage/dlpstorage_p.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/storage/filestoragewriter.h"
#include "core/storage/sanitizedstorage_p.h"

#include <utility>

namespace tesk::core {

namespace storedoutputstore {

// The most bytes one read hands out.
constexpr qint64 ReadChunk = 1048576;

using OF = OutputLogField;

} // namespace storedoutputstore

using storedoutputstore::OF;

StoredOutputStoreBase::StoredOutputStoreBase(ServiceRegistry* registry, const QString& folder,
                                             const OutputStoreSpec& spec, std::unique_ptr<StoredOutputPrivate> priv)
    : serviceRegistry(registry)
    , spec(spec)
    , priv(std::move(priv))
    , storeDir(folder)
    , scheduler(RangeWithValue(CLEANUP_MIN_INTERVAL, CLEANUP_MAX_INTERVAL, CLEANUP_STEP))
{
    connect(&scheduler, &Scheduler::timeout, this, &StoredOutputStoreBase::remindCleanup_slot);
    connect(this, &StoredOutputStoreBase::increaseCleanupTime_signal, &scheduler, &Scheduler::increaseInterval);
    connect(this, &StoredOutputStoreBase::modifyCleanupRange_signal, this,
            &StoredOutputStoreBase::setCleanupRange_slot, Qt::QueuedConnection);
    connect(this, &StoredOutputStoreBase::startCleanupReminder_signal, &scheduler, &Scheduler::resetAndStart,
            Qt::QueuedConnection);
    connect(this, &StoredOutputStoreBase::stopCleanupReminder_signal, &scheduler, &Scheduler::stop,
            Qt::QueuedConnection);
}

StoredOutputStoreBase::~StoredOutputStoreBase()
{
    priv.reset();
}

void StoredOutputStoreBase::logLine(const OutputLogLine& line, const OutputLogValues& values) const
{
    logOutputLine(spec.category(), line, values);
}

void StoredOutputStoreBase::init()
{
    priv->init(serviceRegistry);
    const CoreConfigLoader* config = serviceRegistry->get<CoreConfigLoader>();
    if (config && isSharedDbMode(dbModeType(config->getDBMode())) && !config->isEmptyKeyValue(*spec.folderKey)) {
        storeDir += QLatin1Char('/') + priv->getInstanceName() + QLatin1Char('/') + QLatin1String(spec.subfolder);
    }
    priv->setFolder(storeDir);
    storageWriter = QSharedPointer<FileStorageWriter>::create(storeDir);
}

QString StoredOutputStoreBase::folder() const
{
    return storeDir;
}

bool StoredOutputStoreBase::addToFile(const QString& fileId, const QString& owner, const QByteArray& data)
{
    try {
        if (!storageWriter->isThereFileInProgress(fileId))
            throw Exception(QString::fromLatin1(spec.noFileInProgress), 0);
        if (!storageWriter->addToFile(fileId, owner, data))
            throw Exception(QString::fromLatin1(spec.addDataFailed), 0);
        return true;
    } catch (const Exception& e) {
        logLine(spec.addToFileFailed,
                OutputLogValues().set(OF::Signature, fileId).set(OF::Owner, owner).set(OF::Reason, e.message()));
        return false;
    }
}

bool StoredOutputStoreBase::finalizeFile(const QString& fileId, const QString& owner)
{
    const OutputLogValues who = OutputLogValues().set(OF::Signature, fileId).set(OF::Owner, owner);
    logLine(spec.finalizing, who);
    const QString path = storageWriter->finalizeFile(fileId, owner);
    if (path.isEmpty()) {
        logLine(spec.finalizeFailed, who);
        return false;
    }
    QString error;
    priv->finalizeSignature(fileId, path, error);
    if (!error.isEmpty()) {
        logLine(spec.finalizeDbFailed, OutputLogValues().set(OF::Signature, fileId).set(OF::Error, error));
        return false;
    }
    logLine(spec.finalized, OutputLogValues().set(OF::Signature, fileId).set(OF::Path, path));
    return true;
}

bool StoredOutputStoreBase::isThereFileWithId(const QString& fileId)
{
    QString error;
    const bool found = priv->signatureExists(fileId, error) == StoredOutputPrivate::Existence::Present;
    logLine(spec.existence, OutputLogValues()
                                .set(OF::Result, found ? QStringLiteral("true") : QStringLiteral("false"))
                                .set(OF::Signature, fileId));
    return found;
}

bool StoredOutputStoreBase::isDownloading(const QString& fileId)
{
    return priv->isDownloading(fileId);
}

QString StoredOutputStoreBase::genFilePathFromFileId(const QString& fileId)
{
    return storageWriter->genFilePathFromFileId(fileId);
}

void StoredOutputStoreBase::cleanupDb()
{
    {
        std::lock_guard lock(cleanupDbMutex);
        if (cleanupDbStatus != 0)
            return;
        cleanupDbStatus = 1;
    }
    priv->cleanDb();
    std::lock_guard lock(cleanupDbMutex);
    cleanupDbStatus = 2;
}

int StoredOutputStoreBase::getCleanupDbStatus()
{
    std::lock_guard lock(cleanupDbMutex);
    return cleanupDbStatus;
}

void StoredOutputStoreBase::notify(const QString& path, const QVariantMap& config)
{
    if (path != QLatin1String(spec.configPath))
        return;
    Q_EMIT modifyCleanupRange_signal(config.value(QStringLiteral("maxage")).toDouble());
}

QList<QString> StoredOutputStoreBase::registerFor()
{
    return {QString::fromLatin1(spec.configPath)};
}

void StoredOutputStoreBase::setCleanupRange_slot(double range)
{
    qint64 milliseconds = -1;
    if (range != 0) {
        Q_EMIT startCleanupReminder_signal();
        milliseconds = qint64(range * 60 * 1000);
    } else {
        Q_EMIT stopCleanupReminder_signal();
    }
    priv->setCleanupRange(milliseconds);
}

void StoredOutputStoreBase::remindCleanup_slot()
{
    priv->remindCleanup();
}

template<typename Private>
StoredOutputStore<Private>::StoredOutputStore(ServiceRegistry* registry, const QString& folder,
                                              const OutputStoreSpec& spec)
    : StoredOutputStoreBase(registry, folder, spec, std::make_unique<Private>())
{
}

template<typename Private>
bool StoredOutputStore<Private>::addFile(Record& file, const QString& owner, bool& exists)
{
    const QString requestId = QString::number(file.requestId);
    try {
        logLine(spec.adding, OutputLogValues().set(OF::Signature, file.signature).set(OF::RequestId, requestId));
        Q_EMIT increaseCleanupTime_signal();
        exists = false;
        QString error;
        const bool registered = d().addFile(file, error);
        if (error == ERROR_EXISTS) {
            exists = true;
            return true;
        }
        // A database part that answered no row has registered nothing either.
        if (!error.isEmpty() || !registered) {
            throw Exception(QString::fromLatin1(spec.registerFailed)
                                .arg(error.isEmpty() ? QStringLiteral("the database answered no record") : error),
                            0);
        }
        storageWriter->removeFileFromStorage(file.signature);
        const bool created = storageWriter->addToFile(file.signature, owner, QByteArray(), &exists);
        if (!created) {
            logLine(spec.writerRefused, OutputLogValues().set(OF::RequestId, requestId).set(OF::Signature, file.signature));
            QString ignored;
            d().removeFileByRequestId(file.requestId, ignored);
        }
        return created;
    } catch (const Exception& e) {
        exists = false;
        logLine(spec.addFailed, OutputLogValues()
                                    .set(OF::Signature, file.signature)
                                    .set(OF::RequestId, requestId)
                                    .set(OF::Reason, e.message()));
        return false;
    }
}

template<typename Private>
bool StoredOutputStore<Private>::removeFile(const RequestId& requestId, const QString& fileId)
{
    QString error;
    d().removeFileByRequestId(requestId, error);
    const OutputLogValues values =
        OutputLogValues().set(OF::RequestId, QString::number(requestId)).set(OF::Signature, fileId).set(OF::Error, error);
    if (storageWriter->isThereFileInProgress(fileId) && !storageWriter->removeFile(fileId)) {
        logLine(spec.removeUnfinishedFailed, values);
        return false;
    }
    if (!error.isEmpty()) {
        logLine(spec.removeRecordFailed, values);
        return false;
    }
    return true;
}

template<typename Private>
bool StoredOutputStore<Private>::readFromFile(const RequestId& requestId, const qint16& instanceId,
                                              const QString& owner, QByteArray& data, bool& last)
{
    last = false;
    Record record;
    QString error;
    const QString request = QString::number(requestId);
    if (!findForReading(requestId, instanceId, record, error)) {
        logLine(spec.notFound, OutputLogValues().set(OF::RequestId, request).set(OF::Owner, owner).set(OF::Error, error));
        return false;
    }
    // The request id is only touched under the lock: an abort may look at it
    // from another thread while this read goes on.
    QSharedPointer<ReadFileInfo> entry;
    bool switched = false;
    RequestId previous = 0;
    {
        std::lock_guard lock(readFilesMutex);
        QSharedPointer<ReadFileInfo>& slot = readFiles[owner];
        if (!slot)
            slot = QSharedPointer<ReadFileInfo>::create();
        entry = slot;
        // A new entry has no file yet, whatever the request id.
        switched = !entry->file || entry->requestId != requestId;
        previous = std::exchange(entry->requestId, requestId);
    }
    if (switched) {
        if (entry->file) {
            if (entry->file->isOpen()) {
                logLine(spec.switchedRequest, OutputLogValues()
                                                  .set(OF::RequestId, request)
                                                  .set(OF::OtherRequestId, QString::number(previous))
                                                  .set(OF::Owner, owner));
                entry->file->close();
            }
            entry->file.reset();
        }
        entry->file = QSharedPointer<QFile>::create(record.path);
        if (!entry->file->open(QIODevice::ReadOnly)) {
            logLine(spec.openFailed,
                    OutputLogValues().set(OF::RequestId, request).set(OF::Owner, owner).set(OF::Path, record.path));
            return false;
        }
    }
    data.clear();
    if (!entry->file->isOpen())
        return false;
    data.append(entry->file->read(storedoutputstore::ReadChunk));
    if (entry->file->atEnd()) {
        entry->file->close();
        last = true;
        std::lock_guard lock(readFilesMutex);
        if (readFiles.value(owner) == entry)
            readFiles.remove(owner);
    }
    return true;
}

template<typename Private>
void StoredOutputStore<Private>::abortFileReading(const RequestId& requestId, const QString& owner)
{
    std::lock_guard lock(readFilesMutex);
    const auto found = readFiles.constFind(owner);
    if (found != readFiles.constEnd() && found.value()->requestId == requestId)
        readFiles.erase(found);
}

template<typename Private>
bool StoredOutputStore<Private>::addFileRemote(Record& file, const QString& /*owner*/, bool& exists)
{
    const QString requestId = QString::number(file.requestId);
    logLine(spec.remote.adding, OutputLogValues().set(OF::Signature, file.signature).set(OF::RequestId, requestId));
    Q_EMIT increaseCleanupTime_signal();
    exists = false;
    QString error;
    const bool registered = d().addFileRemote(file, error);
    if (error == ERROR_EXISTS) {
        exists = true;
        return true;
    }
    if (error.isEmpty() && registered)
        return true;
    const QString reason = QString::fromLatin1(spec.registerFailed)
                               .arg(error.isEmpty() ? QStringLiteral("the database answered no record") : error);
    logLine(spec.remote.addFailed, OutputLogValues()
                                       .set(OF::Signature, file.signature)
                                       .set(OF::RequestId, requestId)
                                       .set(OF::Reason, reason));
    return false;
}

template<typename Private>
bool StoredOutputStore<Private>::addToFileRemote(const QString& fileId, const QString& dataId, unsigned long long size,
                                                 const QByteArray& data, const QString& contentType,
                                                 std::shared_ptr<CoreNetworkedStorageRequest>& request)
{
    try {
        if (!request) {
            CoreNetWorkedStorage* client = priv->networkStorage();
            if (!client)
                throw Exception(QStringLiteral("Could not init request to NAS server"), 0);
            nas::initializePostNasRequest(client, spec.remote.uploadKind, fileId, dataId, size, contentType, request);
        }
        nas::writeFileUsingNasStorage(request, data);
        return true;
    } catch (const Exception& e) {
        logLine(spec.remote.addDataFailed, OutputLogValues()
                                               .set(OF::Signature, fileId)
                                               .set(OF::DataId, dataId)
                                               .set(OF::Reason, e.message()));
        return false;
    }
}

template<typename Private>
bool StoredOutputStore<Private>::finalizeFileRemote(const QString& fileId,
                                                    std::shared_ptr<CoreNetworkedStorageRequest> request,
                                                    QString* nasFileId)
{
    const OutputLogValues values = OutputLogValues().set(OF::Signature, fileId);
    logLine(spec.remote.finalizing, values);
    if (!request)
        throw Exception(QStringLiteral("Failed to finalize request, error: %1").arg(QStringLiteral("no upload")), 0);
    QString storedId;
    nas::finalizeFileUsingNasStorage(request, storedId);
    Record record;
    record.signature = fileId;
    record.path = storedId;
    QString error;
    d().finalizeFile(record, error);
    if (error.isEmpty())
        logLine(spec.remote.finalized, values);
    else
        logLine(spec.remote.finalizeFailed, OutputLogValues(values).set(OF::Error, error));
    if (nasFileId)
        *nasFileId = storedId;
    return error.isEmpty();
}

template<typename Private>
bool StoredOutputStore<Private>::removeFileRemote(const RequestId& requestId, const QString& fileId)
{
    QString error;
    // A withdrawn registration: whatever the record names stays in network storage.
    d().removeFileByRequestId(requestId, error, StoredOutputPrivate::NetworkCopy::Keep);
    if (error.isEmpty())
        return true;
    logLine(spec.remote.removeFailed, OutputLogValues()
                                          .set(OF::RequestId, QString::number(requestId))
                                          .set(OF::Signature, fileId)
                                          .set(OF::Error, error));
    return false;
}

template<typename Private>
bool StoredOutputStore<Private>::readFromNAS(const Record& file, QByteArray& data, bool& last, QString& error,
                                             QString& contentType,
                                             std::shared_ptr<CoreNetworkedStorageRequest>& request)
{
    if (!request) {
        CoreNetWorkedStorage* client = priv->networkStorage();
        // Only a network-storage id ever reaches the storage.
        if (!client || !nas::isNasFile(file.path))
            throw Exception(QStringLiteral("Could not init request to NAS server"), 0);
        nas::initializeGetNasRequest(client, nas::NASProcessFileType::PROCESS, file.path, contentType, request);
    }
    data.clear();
    last = false;
    return nas::getNASChunk(request, data, last, error);
}

template class StoredOutputStore<SanitizedStoragePrivate>;
template class StoredOutputStore<DLPStoragePrivate>;

} // namespace tesk::core
