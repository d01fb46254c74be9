/*
 * Turns quarantine operations into named database calls and deletes the stored files whose records
 * those calls removed. Each operation passes its arguments to invoke() and reads the answer as a
 * list of rows whose columns are known by position. A record is inserted without a path, receives
 * it when finalized, and hands it back on removal so that the file can be deleted. Retention goes
 * through doCleanup(), which either sweeps the folder for entries without a record or deletes old
 * records. The upload cache has its own mutex and loses an id when its record is removed while
 * automatic quarantine is on. The folder has to be set before local files can be deleted or swept.
 */
#include "core/storage/quarantine_p.h"

#include "common/extension/outage.h"
#include "common/extension/pgdbversion.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/serviceregistry.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/nasfile.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>

namespace tesk::core {

namespace {

// The most records one retention step deletes.
constexpr uint RetentionBatch = 100;
// A sweep runs once more than this has passed since the previous one.
constexpr qint64 SweepIntervalMs = 3599999;

} // namespace

// The clock is held as a function that gives milliseconds; _cleanupFolder() compares its values
// with SweepIntervalMs, so a replacement has to use the same unit.
QuarantinePrivate::QuarantinePrivate(CloudDb* cloudDb)
    : CoreDbPrivate(pgdb_version::QUARANTINE_SCHEMA,
                    pgdb_version::schemaNameAndVersionNumMap.value(pgdb_version::QUARANTINE_SCHEMA))
    , cloudDb(cloudDb)
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

// Both stops belong in the body: the members a clean-up pass uses, such as the cache, the folder
// and the clock, still exist here and are destroyed only after the body ends.
QuarantinePrivate::~QuarantinePrivate()
{
    stopCleanup();
    cleanupScheduler.stop();
}

// Stored without a lock although removals and clean-up passes read it, so it must be set before
// they can run. While it is empty, removeStoredFile() refuses every local path and the sweep lists
// nothing.
void QuarantinePrivate::setQuarantineDir(const QString& path)
{
    quarantineFolder = path;
}

void QuarantinePrivate::setAutoQuarantine(bool on)
{
    std::lock_guard lock(autoQuarantineMutex);
    autoQuarantine = on;
}

// Copies the flag under its mutex and releases it on return, so callers that go on to lock
// cacheMutex do not hold both at once.
bool QuarantinePrivate::autoQuarantineEnabled() const
{
    std::lock_guard lock(autoQuarantineMutex);
    return autoQuarantine;
}

QVariant QuarantinePrivate::instanceArgument() const
{
    // fromValue() keeps the 16-bit type in the variant; the plain constructor would widen the
    // number to int.
    return QVariant::fromValue(qint16(getInstanceId()));
}

// Negative offsets and limits are left out of the map, which is how the count query asks without
// paging by passing -1 for both. Zero is a real value: offset 0 and limit 50 are both sent.
QVariantMap QuarantinePrivate::buildArgumentsList(const QString& searchTerm, const QString& view, qint16 instanceId,
                                                  qint64 offset, qint64 limit)
{
    QVariantMap arguments{{QStringLiteral("search_term"), searchTerm},
                          {QStringLiteral("instance_id"), QVariant::fromValue(instanceId)}};
    if (offset >= 0)
        arguments.insert(QStringLiteral("offset"), offset);
    if (limit >= 0)
        arguments.insert(QStringLiteral("limit"), limit);
    if (!view.isEmpty())
        arguments.insert(QStringLiteral("view"), view);
    return arguments;
}

bool QuarantinePrivate::addFile(const QuarantinedFile& record, QString& error)
{
    // The scheduler holds no lock: workers reach it on its own thread.
    QMetaObject::invokeMethod(&cleanupScheduler, [this] { cleanupScheduler.increaseIntervalWithFactor(0.1f); });
    QVariant result;
    // The values go by position, so their order has to match what the database call expects. No
    // path is among them: it arrives with finalizeFile(), and until then the record has none.
    const bool ok = invoke(QStringLiteral("quarantine.insert"),
                           QVariantList{instanceArgument(), record.id, record.dataId, record.displayName,
                                        record.comment, record.source, int(record.pinned ? 1 : 0),
                                        record.quarantineTime, record.scanDetails, record.userId, record.ruleId},
                           result, error);
    if (!ok) {
        TESK_LOG(Log::ERROR, 1134, quarantineLogCategory(), QStringLiteral("Error inserting new file in quarantine"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    return ok;
}

bool QuarantinePrivate::updateQuarantinedFile(const QuarantinedFile& record, QString& error)
{
    QVariant result;
    // Only the comment and the pinned mark are sent; changes to other fields of the record passed
    // in are not stored.
    const bool ok = invoke(QStringLiteral("quarantine.updateQuarantinedFile"),
                           QVariantList{instanceArgument(), record.id, record.comment, int(record.pinned ? 1 : 0)},
                           result, error);
    if (!ok) {
        TESK_LOG(Log::ERROR, 2354, quarantineLogCategory(), QStringLiteral("Error updating file"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    return ok;
}

bool QuarantinePrivate::finalizeFile(const QuarantinedFile& record, QString& error)
{
    QVariant result;
    if (!invoke(QStringLiteral("quarantine.finalize"), QVariantList{instanceArgument(), record.id, record.path},
                result, error)) {
        TESK_LOG(Log::ERROR, 1142, quarantineLogCategory(), QStringLiteral("Error finalizing file"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // Reached only after the database has accepted the path, so a file whose finalizing failed
    // does not enter the cache from here.
    addToCacheQuarantine(record.id, 0);
    return true;
}

void QuarantinePrivate::init(ServiceRegistry* registry)
{
    CoreDbPrivate::init(registry);
    nasClient = registry->get<CoreNetWorkedStorage>();
}

bool QuarantinePrivate::removeStoredFile(const QString& path) const
{
    // For a file in network storage the result is true even when the deletion failed, because the
    // warning is logged here; a caller's own warning therefore concerns local files only. Without
    // a client the status stays 0 and the error keeps its preset text.
    if (nas::isNasFile(path)) {
        int status = 0;
        QString error = nas::NO_CLIENT_TEXT;
        if (!nasClient || !nas::deleteFileOnNas(nasClient, nas::NASProcessFileType::QUARANTINE, path, status, error)) {
            TESK_LOG(Log::WARNING, 5142, quarantineLogCategory(),
                     QStringLiteral("Could not delete network-storage copy of removed file"),
                     Log::createLogParameter(QStringLiteral("file_id"), path),
                     Log::createLogParameter(QStringLiteral("http_code"), QString::number(status)),
                     Log::createLogParameter(QStringLiteral("error"), error));
        }
        return true;
    }
    if (quarantineFolder.isEmpty())
        return false;
    const QString folder = QFileInfo(quarantineFolder).canonicalFilePath();
    const QString file = QFileInfo(path).canonicalFilePath();
    // Canonical paths have links and ".." resolved and are empty for something that does not
    // exist. The added slash matters: with the folder /data/q, the file /data/q2/a is refused,
    // although it begins with the folder's name. Without this test a path in a record could delete
    // a file elsewhere.
    if (folder.isEmpty() || file.isEmpty() || !file.startsWith(folder + QLatin1Char('/')))
        return false;
    return QFile::remove(file);
}

bool QuarantinePrivate::removeFile(const QString& fileId, QString& error)
{
    QVariant result;
    if (!invoke(QStringLiteral("quarantine.remove"), QVariantList{instanceArgument(), fileId}, result, error)) {
        TESK_LOG(Log::ERROR, 1135, quarantineLogCategory(), QStringLiteral("Error getting file to remove"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // The record is already gone at this point and the answer carries its path in the first
    // column. That is why a file that cannot be deleted below is only logged and the result is
    // still true.
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        TESK_LOG(Log::WARNING, 1136, quarantineLogCategory(), QStringLiteral("No file with given id to remove"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId));
        return false;
    }
    const QVariantList first = rows.constFirst().toList();
    if (first.isEmpty())
        return false;
    const QString path = first.constFirst().toString();
    // An empty path belongs to a record that was never finalized, so there is no stored file to
    // look for under it.
    if (!path.isEmpty() && !removeStoredFile(path)) {
        TESK_LOG(Log::WARNING, 1141, quarantineLogCategory(), QStringLiteral("Warning, could not remove file"),
                 Log::createLogParameter(QStringLiteral("path"), path));
    }
    if (autoQuarantineEnabled()) {
        std::lock_guard lock(cacheMutex);
        cache.remove(fileId);
    }
    return true;
}

bool QuarantinePrivate::linkSandbox(const QString& fileId, const QString& sandboxId)
{
    QVariant result;
    QString error;
    // Unlike the other calls that change a record, this one sends no instance number, and the
    // sandbox id comes before the file id.
    const bool ok = invoke(QStringLiteral("quarantine.linkToSandbox"), QVariantList{sandboxId, fileId}, result, error);
    if (!ok) {
        TESK_LOG(Log::ERROR, 3197, quarantineLogCategory(), QStringLiteral("Error linking sandbox process to item"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    return ok;
}

// Keeps a failed query apart from a missing record, which the folder sweep depends on. A null
// record makes this a pure existence check.
QuarantinePrivate::LookUp QuarantinePrivate::lookUpByFileId(const QString& fileId, QuarantinedFile* record,
                                                            bool anyInstance)
{
    QVariant result;
    QString error;
    // Instance number 0 asks for a match in any instance.
    const QVariant instance = anyInstance ? QVariant::fromValue(qint16(0)) : instanceArgument();
    if (!invoke(QStringLiteral("quarantine.getQuarantinedFileByFileId"), QVariantList{instance, fileId}, result,
                error)) {
        TESK_LOG(Log::ERROR, 1144, quarantineLogCategory(),
                 QStringLiteral("Error checking if file with id is present"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return LookUp::Failed;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        TESK_LOG(Log::DEBUG, 1145, quarantineLogCategory(), QStringLiteral("No file found with given id"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("result"), false),
                 Log::createLogParameter(QStringLiteral("quarantinedFile"),
                                         QString::number(quintptr(record), 16).prepend(QLatin1String("0x"))));
        return LookUp::Missing;
    }
    if (record) {
        createQuarantinedFile(rows.constFirst().toList(), *record);
        // One file can come back as several rows. The first row fills the record and each later
        // one adds only its column 11, so three rows append at most two entries here; value()
        // gives an empty text for a shorter row, which is skipped.
        for (qsizetype i = 1; i < rows.size(); ++i) {
            const QString cloud = rows.at(i).toList().value(11).toString();
            if (!cloud.isEmpty())
                record->cloudProcesses.append(cloud);
        }
    }
    return LookUp::Found;
}

// Returns false both for a missing record and for a failed query, so code that deletes on absence
// has to call lookUpByFileId() instead.
bool QuarantinePrivate::getQuarantinedFileByFileId(const QString& fileId, QuarantinedFile* record, bool anyInstance)
{
    return lookUpByFileId(fileId, record, anyInstance) == LookUp::Found;
}

bool QuarantinePrivate::getQuarantinedFileByDataId(const QString& dataId, QuarantinedFile* record)
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("quarantine.getQuarantinedFileByDataId"), QVariantList{instanceArgument(), dataId},
                result, error)) {
        TESK_LOG(Log::ERROR, 2357, quarantineLogCategory(),
                 QStringLiteral("Error checking if file with data_id is present"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        TESK_LOG(Log::DEBUG, 2358, quarantineLogCategory(), QStringLiteral("No file found with given data_id"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("result"), false),
                 Log::createLogParameter(QStringLiteral("quarantinedFile"),
                                         QString::number(quintptr(record), 16).prepend(QLatin1String("0x"))));
        return false;
    }
    if (record)
        createQuarantinedFile(rows.constFirst().toList(), *record);
    return true;
}

bool QuarantinePrivate::getQuarantinedFilesCount(const QString& searchTerm, const QString& view, quint64* count,
                                                 QString& error)
{
    QVariant result;
    if (!invoke(QStringLiteral("quarantine.countFiles"),
                buildArgumentsList(searchTerm, view, qint16(getInstanceId()), -1, -1), result, error)) {
        TESK_LOG(Log::ERROR, 4202, quarantineLogCategory(), QStringLiteral("Error get quarantine file count"),
                 Log::createLogParameter(QStringLiteral("out_error"), error));
        return false;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return false;
    // The caller's count is written only on success, so a failed call leaves its earlier value in
    // place.
    if (count)
        *count = rows.constFirst().toList().value(0).toULongLong();
    return true;
}

bool QuarantinePrivate::getQuarantinedFiles(qint64 offset, qint64 limit, const QString& searchTerm,
                                            const QString& view, QList<QuarantinedFile>* list, QString& error)
{
    QVariant result;
    if (!invoke(QStringLiteral("quarantine.getFiles"),
                buildArgumentsList(searchTerm, view, qint16(getInstanceId()), offset, limit), result, error)) {
        TESK_LOG(Log::ERROR, 4203, quarantineLogCategory(), QStringLiteral("Error get quarantine file"),
                 Log::createLogParameter(QStringLiteral("out_error"), error));
        return false;
    }
    if (!list)
        return true;
    // Records are appended to what the list already holds, in the order the database gave them.
    for (const QVariant& row : result.toList()) {
        QuarantinedFile record;
        createQuarantinedFile(row.toList(), record);
        list->append(record);
    }
    return true;
}

void QuarantinePrivate::cleanDb()
{
    TESK_LOG(Log::INFO, 4327, quarantineLogCategory(), QStringLiteral("Start cleaning up quarantine database"));
    QVariant result;
    QString error;
    // The result is not looked at: unlike _cleanupDatabase() with a cutoff of 0, this deletes no
    // stored files and leaves the cache as it is.
    if (!invoke(QStringLiteral("quarantine.forceDeleteAll"), QVariantList{instanceArgument()}, result, error, nullptr,
                true)) {
        TESK_LOG(Log::WARNING, 4328, quarantineLogCategory(),
                 QStringLiteral("Error doing cleanup in quarantine database"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

bool QuarantinePrivate::doCleanup(qint64 cutoff)
{
    // One pass does a sweep or a database step, not both: 2 means that no sweep was due, and only
    // then are old records deleted.
    const int swept = _cleanupFolder();
    if (swept == 2)
        return _cleanupDatabase(cutoff);
    return swept == 0;
}

int QuarantinePrivate::_cleanupFolder()
{
    const qint64 now = clock();
    // The first pass only starts the interval, so a sweep does not run right after the start.
    if (cleanupFolderTime == -1) {
        cleanupFolderTime = now;
        return 2;
    }
    // An elapsed time of 3599999 ms still waits and 3600000 ms sweeps, so sweeps are at least one
    // full hour apart.
    if (now - cleanupFolderTime <= SweepIntervalMs)
        return 2;
    cleanupFolderTime = now;
    // An unset folder lists nothing: the working folder is never swept.
    if (listInfo.isEmpty() && !quarantineFolder.isEmpty()) {
        const QString salt = QString::fromLatin1(QUARANTINE_SALT_FILE);
        const QFileInfoList entries =
            QDir(quarantineFolder)
                .entryInfoList(QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo& entry : entries) {
            // The salt file has no record, so the look-up below would find it missing and it would
            // count as unused. Losing it would make the stored files unreadable, because they are
            // scrambled with its content.
            if (!(entry.isFile() && entry.fileName() == salt))
                listInfo.append(entry);
        }
    }
    // A record whose look-up fails is kept: an outage must not empty the store.
    const auto inUse = [this](const QString& name) { return lookUpByFileId(name, nullptr, false) != LookUp::Missing; };
    // Each entry's name is looked up as a file id of this instance. Entries still in listInfo from
    // an earlier sweep are used before the folder is listed again.
    return cleanupEngineDataFolder(listInfo, QStringLiteral("quarantine"), inUse, -1) ? 1 : 0;
}

void QuarantinePrivate::dropFromCache(const QVariantList& deletedRows)
{
    if (deletedRows.isEmpty() || !autoQuarantineEnabled())
        return;
    std::lock_guard lock(cacheMutex);
    // Column 1 of a deleted row is the file id; column 0, used for deleting the file, is the path.
    for (const QVariant& row : deletedRows)
        cache.remove(row.toList().value(1).toString());
}

// A negative cutoff does nothing, 0 deletes all records of the instance in one call, and a
// positive one deletes at most RetentionBatch older records. With 250 old records that have stored
// files, three steps delete 100, 100 and 50 and return true; the fourth gets no rows and returns
// false.
bool QuarantinePrivate::_cleanupDatabase(qint64 cutoff)
{
    if (cutoff < 0)
        return false;
    QVariant result;
    QString error;
    if (cutoff == 0) {
        TESK_LOG(Log::INFO, 4032, quarantineLogCategory(), QStringLiteral("cleanup all"));
        if (!invoke(QStringLiteral("quarantine.deleteAll"), QVariantList{instanceArgument()}, result, error)) {
            TESK_LOG(Log::WARNING, 4033, quarantineLogCategory(), QStringLiteral("Could not delete all records"),
                     Log::createLogParameter(QStringLiteral("reason"), error));
            // After a failure the result is replaced by an empty list, so the shared steps below
            // find no rows and delete no files.
            result = QVariantList();
        }
        const QVariantList rows = result.toList();
        dropFromCache(rows);
        _cleanupPhysicalQuarantineFile(rows);
        return false;
    }
    if (!invoke(QStringLiteral("quarantine.deleteRequestsAfterTime"),
                QVariantList{instanceArgument(), cutoff, RetentionBatch}, result, error, nullptr, true)) {
        TESK_LOG(Extension::besideDatabaseOutage(Log::WARNING), 4034, quarantineLogCategory(),
                 QStringLiteral("Failed to delete records"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        // A failed step returns true like a step that deleted something, so that false is not
        // mistaken for an empty result when the database merely refused.
        return true;
    }
    const QVariantList rows = result.toList();
    dropFromCache(rows);
    return _cleanupPhysicalQuarantineFile(rows);
}

bool QuarantinePrivate::_cleanupPhysicalQuarantineFile(const QVariantList& rows)
{
    if (rows.isEmpty() || rows.constFirst().toList().value(0).toString().isEmpty()) {
        TESK_LOG(Log::DEBUG, 4030, quarantineLogCategory(), QStringLiteral("Nothing left to delete"));
        return false;
    }
    // The records are already deleted, so a file that cannot be removed is logged and the loop
    // goes on to the next; it does not change the result.
    for (const QVariant& row : rows) {
        const QString path = row.toList().value(0).toString();
        if (!path.isEmpty() && !removeStoredFile(path)) {
            TESK_LOG(Log::WARNING, 4031, quarantineLogCategory(),
                     QStringLiteral("Could not remove physical quanratine path"),
                     Log::createLogParameter(QStringLiteral("path"), path));
        }
    }
    return true;
}

} // namespace tesk::core
