// The quarantine service: lifecycle, salt, configuration, clean-up and records.
#include "core/storage/quarantine.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/atomicfile.h"
#include "core/config/coreconfigkeys.h"
#include "core/config/coreconfigloader.h"
#include "core/storage/filestoragewriter.h"
#include "core/storage/quarantine_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

namespace tesk::core {

namespace {

// One hour. This is how often the clean-up is prompted, not how old a file may grow; that age is
// set in setCleanupRange_slot().
constexpr int REMINDER_INTERVAL_MS = 3600000;

// The 32 lower-case hexadecimal characters of a random UUID's 16 bytes in
// RFC 4122 order; the characters themselves are the salt.
QByteArray makeSalt()
{
    return QUuid::createUuid().toRfc4122().toHex();
}

Log::LogParameter saltPathParameter(const QString& path)
{
    return Log::createLogParameter(QStringLiteral("saltFilePath"), path);
}

} // namespace

// Touches no disk. The folder, the writer and the salt come with init(), which must succeed before
// calls such as removeFile() that use storageWriter.
Quarantine::Quarantine(ServiceRegistry* registry, const QString& quarantineFolder, CloudDb* cloudDb)
    : serviceRegistry(registry)
    , priv(std::make_unique<QuarantinePrivate>(cloudDb))
    , reminderIntervalMs(REMINDER_INTERVAL_MS)
    , quarantineDir(quarantineFolder)
{
    connect(&cleanupTimer, &QTimer::timeout, this, &Quarantine::remindCleanup_slot);
    // Queued, so that the slot runs in this object's thread whichever thread notify() is called
    // on: a QTimer may only be started and stopped in its own thread. The change takes effect when
    // that thread's event loop gets to it.
    connect(this, &Quarantine::modifyCleanupRange_signal, this, &Quarantine::setCleanupRange_slot,
            Qt::QueuedConnection);
}

Quarantine::~Quarantine()
{
    // Its retention pass may still use the folder and the records.
    priv.reset();
}

void Quarantine::init()
{
    priv->init(serviceRegistry);
    auto* const config = serviceRegistry->get<CoreConfigLoader>();
    // In shared database mode with a configured path, each instance gets a folder of its own:
    // "/data/q" and the instance "node1" give "/data/q/node1/quarantine". The text is appended to
    // the member, so a second init() would nest the folder once more.
    if (isSharedDbMode(dbModeType(config->getDBMode())) && !config->isEmptyKeyValue(corekeys::KEY_QUARANTINE_PATH))
        quarantineDir += QLatin1Char('/') + priv->getInstanceName() + QStringLiteral("/quarantine");
    priv->setQuarantineDir(quarantineDir);
    // Creates the folder, which the salt file below needs, and lets the writer's exception out of
    // init() when the path is relative or not writable.
    storageWriter = std::make_shared<FileStorageWriter>(quarantineDir);

    const QString saltFilePath = QDir(quarantineDir).absoluteFilePath(QString::fromLatin1(QUARANTINE_SALT_FILE));
    // Must come before getSaltValue(), which would quietly make a new salt. That would differ from
    // the one in force when the existing files were stored, so start-up is refused instead. An
    // empty store may get a fresh salt.
    if (!QFileInfo::exists(saltFilePath) && storageWriter->hasStoredFiles()) {
        TESK_LOG(Log::ERROR, 1190, quarantineLogCategory(),
                 QStringLiteral("Salt file is missing while quarantined files exist"), saltPathParameter(saltFilePath));
        throw Exception(QStringLiteral("Salt file is missing while quarantined files exist: %1").arg(saltFilePath), 0);
    }
    getSaltValue(saltFilePath);
}

void Quarantine::getSaltValue(const QString& saltFilePath)
{
    if (!QFileInfo::exists(saltFilePath)) {
        const QByteArray made = makeSalt();
        QFileDevice::FileError failure = QFileDevice::NoError;
        bool existed = false;
        // The new salt is adopted only once it is on disk, so memory and file cannot differ. When
        // existed is set, the value made here is dropped and the file is read below like any older
        // one.
        if (createFileAtomically(saltFilePath, made, QFileDevice::ReadOwner | QFileDevice::WriteOwner, nullptr,
                                 &failure, &existed)) {
            salt = made;
            return;
        }
        // Another process made it first: its salt is the one.
        if (!existed) {
            // The two branches differ only in what they report: a file that could not be created,
            // or one that could not be written. Both stop the start-up.
            if (failure == QFileDevice::OpenError) {
                TESK_LOG(Log::ERROR, 1179, quarantineLogCategory(), QStringLiteral("Error creating salt file"),
                         saltPathParameter(saltFilePath));
                throw Exception(QStringLiteral("Could not create salt file"), 0);
            }
            TESK_LOG(Log::ERROR, 1180, quarantineLogCategory(), QStringLiteral("Error writing salt file"),
                     saltPathParameter(saltFilePath));
            throw Exception(QStringLiteral("Could not write salt file"), 0);
        }
    }
    QFile file(saltFilePath);
    if (!file.open(QIODevice::ReadOnly)) {
        TESK_LOG(Log::ERROR, 1177, quarantineLogCategory(), QStringLiteral("Error opening salt file"),
                 saltPathParameter(saltFilePath));
        throw Exception(QStringLiteral("Could not open salt file"), 0);
    }
    const QByteArray content = file.readAll();
    // readAll() returns nothing for a read error as well as for an empty file, so both are refused
    // and the salt is never empty.
    if (content.isEmpty()) {
        TESK_LOG(Log::ERROR, 1178, quarantineLogCategory(), QStringLiteral("Error reading salt file"),
                 saltPathParameter(saltFilePath));
        throw Exception(QStringLiteral("Could not read salt file"), 0);
    }
    // Taken byte for byte with no check of length or form; a line break added by an editor would
    // become part of the salt.
    salt = content;
}

QList<QString> Quarantine::registerFor()
{
    return {QUARANTINE_CONFIG_PATH};
}

void Quarantine::notify(const QString&, const QVariantMap& configuration)
{
    // A missing key or a text that is not a number converts to 0, which the slot treats as
    // "clean-up off". The path argument is ignored because registerFor() names a single one.
    Q_EMIT modifyCleanupRange_signal(configuration.value(QUARANTINE_CLEANUP_RANGE_KEY).toLongLong());
}

void Quarantine::setCleanupRange_slot(qint64 hours)
{
    // Zero hours turn the periodic clean-up off: the timer stops and priv is given -1 instead of a
    // range of 0.
    if (hours == 0) {
        cleanupTimer.stop();
        priv->setCleanupRange(-1);
        return;
    }
    // Starting a running timer begins its interval again, so the next reminder comes a full
    // interval after the latest change. The interval does not depend on hours: 24 and 720 are
    // checked equally often.
    cleanupTimer.start(reminderIntervalMs);
    priv->setCleanupRange(hoursToMs(hours));
}

void Quarantine::remindCleanup_slot()
{
    priv->remindCleanup();
}

void Quarantine::cleanupQuarantinedFiles(qint64 hours)
{
    // Leaves the timer and the configured range alone. Zero has no special meaning here and is
    // converted like any other value.
    priv->cleanupOnDemand(hoursToMs(hours));
}

void Quarantine::cleanupDb()
{
    {
        std::lock_guard lock(cleanupDbMutex);
        // The change from Ready to Running under the mutex lets one caller through; others return
        // at once without waiting for the pass to end. Nothing here sets Ready again, so the work
        // runs once per object.
        if (cleanupDbStatus != CleanupDbReady)
            return;
        cleanupDbStatus = CleanupDbRunning;
    }
    // Runs without the mutex, so getCleanupDbStatus() can report Running during a long pass.
    priv->cleanDb();
    std::lock_guard lock(cleanupDbMutex);
    cleanupDbStatus = CleanupDbDone;
}

int Quarantine::getCleanupDbStatus()
{
    std::lock_guard lock(cleanupDbMutex);
    return cleanupDbStatus;
}

bool Quarantine::removeFile(const QString& fileId)
{
    QString error;
    // The error text is kept, not acted on yet: the bytes of an unfinished file are to go even
    // when its record could not be removed.
    priv->removeFile(fileId, error);
    if (storageWriter->isThereFileInProgress(fileId)) {
        // On failure the writer keeps its entry, and returning here keeps the write position along
        // with it.
        if (!storageWriter->removeFile(fileId)) {
            TESK_LOG(Log::ERROR, 1191, quarantineLogCategory(),
                     QStringLiteral("Error removing file from quarantine storage"),
                     Log::createLogParameter(QStringLiteral("fileId"), fileId),
                     Log::createLogParameter(QStringLiteral("error"), error));
            return false;
        }
    }
    // Reached only when no unfinished bytes are left to continue, so the position goes even if the
    // record's removal failed.
    forgetWritePosition(fileId);
    if (!error.isEmpty()) {
        TESK_LOG(Log::ERROR, 1192, quarantineLogCategory(), QStringLiteral("Error removing file from quarantine"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // erase() invalidates the iterator, hence the break right after it; the first entry with this
    // id is dropped.
    std::lock_guard lock(readFilesMutex);
    for (auto it = readFiles.begin(); it != readFiles.end(); ++it) {
        if ((*it)->fileId == fileId) {
            readFiles.erase(it);
            break;
        }
    }
    return true;
}

void Quarantine::updateQuarantinedFile(const QuarantinedFile& file, QString& error)
{
    if (!priv->updateQuarantinedFile(file, error)) {
        TESK_LOG(Log::ERROR, 2360, quarantineLogCategory(), QStringLiteral("Error updating quarantined files"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

quint64 Quarantine::getQuarantinedFilesCount(const QString& searchTerm, const QString& view)
{
    // Starts at 0 and is returned even after an error, so a caller sees a failure only in the log.
    quint64 count = 0;
    QString error;
    priv->getQuarantinedFilesCount(searchTerm, view, &count, error);
    if (!error.isEmpty()) {
        TESK_LOG(Log::ERROR, 2361, quarantineLogCategory(), QStringLiteral("Error acquiring quarantined files"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    return count;
}

QList<QuarantinedFile> Quarantine::getQuarantinedFiles(qint64 firstIndex, qint64 pageSize, const QString& searchTerm,
                                                       const QString& view)
{
    QList<QuarantinedFile> list;
    QString error;
    priv->getQuarantinedFiles(firstIndex, pageSize, searchTerm, view, &list, error);
    if (!error.isEmpty()) {
        TESK_LOG(Log::ERROR, 1193, quarantineLogCategory(), QStringLiteral("Error acquiring quarantined files"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    return list;
}

bool Quarantine::isThereFileWithId(const QString& fileId, bool anyInstance)
{
    // The null pointer asks for existence alone. It is the same look-up as getQuarantinedFile(),
    // so the two agree on what counts as found.
    return priv->getQuarantinedFileByFileId(fileId, nullptr, anyInstance);
}

bool Quarantine::getQuarantinedFile(const QString& fileId, QuarantinedFile* file, bool anyInstance)
{
    return priv->getQuarantinedFileByFileId(fileId, file, anyInstance);
}

bool Quarantine::getQuarantinedFileByDataId(const QString& dataId, QuarantinedFile* file)
{
    return priv->getQuarantinedFileByDataId(dataId, file);
}

bool Quarantine::linkSandbox(const QString& fileId, const QString& sandboxId)
{
    return priv->linkSandbox(fileId, sandboxId);
}

void Quarantine::setAutoQuarantine(bool on)
{
    priv->setAutoQuarantine(on);
}

quint16 Quarantine::getInstanceId() const
{
    return priv->getInstanceId();
}

void Quarantine::initCacheQuarantine(const QVariantMap& failedUploads)
{
    // This call and those below go straight to priv; this class adds no lock and no log line, so
    // their order and locking rest on priv.
    priv->initCacheQuarantine(failedUploads);
}

void Quarantine::getFileIdsForUploading(QList<QString>& list)
{
    priv->getFileIdsForUploading(list);
}

void Quarantine::addToCacheQuarantine(const QString& fileId, int failedUploads)
{
    priv->addToCacheQuarantine(fileId, failedUploads);
}

void Quarantine::handleNewCloudRequestState(const QString& fileId, const QString& state)
{
    priv->handleNewCloudRequestState(fileId, state);
}

void Quarantine::markAsAnalyzing(const QString& fileId)
{
    priv->markAsAnalyzing(fileId);
}

void Quarantine::clearCacheQuarantine()
{
    priv->clearCacheQuarantine();
}

void Quarantine::getNotAnalyzedFileIds(QList<QString>& list)
{
    // The list is passed on as the caller gave it and is not emptied here first.
    priv->getNotAnalyzedFileIds(list);
}

} // namespace tesk::core
