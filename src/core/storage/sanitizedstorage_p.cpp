/*
 * Binds the shared output-record logic to the schema "sanitized": a static spec supplies the
 * schema, the log category and the log lines, while the base classes run the commands and handle
 * the files. The methods here reduce the base's detailed outcomes to a bool and log what the base
 * leaves to its caller. A false result alone does not tell a failed command from a missing record;
 * the error text does.
 */
#include "core/storage/sanitizedstorage_p.h"

#include "common/foundation/logcategory.h"

namespace tesk::core {

namespace {

using SF = OutputLogField;

const OutputDbSpec& sanitizedDbSpec()
{
    // The entries fill OutputDbSpec by position, so a line moved or left out shifts the ones after
    // it to the wrong step. The static lifetime matters too: StoredOutputPrivate keeps only a
    // reference to this object.
    static const OutputDbSpec spec{
        "sanitized",
        "sanitized",
        &sanitizeLogCategory,
        {Log::WARNING, 4215, "Error adding file", {{{"error", SF::Error}}}},
        {Log::DEBUG, 2568, "File already in storage", {{{"signature", SF::Signature}, {"requestId", SF::RequestId}}}},
        {Log::INFO, 3864, "File already in DB but not in storage, re-adding",
         {{{"requestId", SF::RequestId}, {"signature", SF::Signature}}}},
        {Log::WARNING, 4291, "Error checking signature", {{{"error", SF::Error}}}},
        {Log::WARNING, 1253, "Error finalizing file", {{{"error", SF::Error}}}},
        {Log::WARNING, 4217, "Error get sanitize database by requestid", {{{"error", SF::Error}}}},
        {Log::INFO, 3865, "Sanitized file exists in DB but not in storage",
         {{{"requestId", SF::RequestId}, {"signature", SF::Signature}}}},
        {Log::WARNING, 4216, "Error check sanitize database exist", {{{"error", SF::Error}}}},
        {Log::DEBUG, 2570, "No file found with given id", {{{"signature", SF::Signature}, {"result", SF::Result}}}},
        {Log::WARNING, 4218, "Error remove sanitize database by requestid", {{{"error", SF::Error}}}},
        {Log::WARNING, 1254, "Error getting sanitized files", {{{"error", SF::Error}}}},
        {Log::INFO, 4310, "Start cleaning up sanitized database", {}},
        {Log::WARNING, 4311, "Error doing cleanup in sanitized database", {{{"error", SF::Error}}}},
        {Log::WARNING, 1258, "Error doing cleanup in sanitized storage", {{{"error", SF::Error}}}},
        {Log::WARNING, 4093, "Warning, could not remove sanitized file when cleanup", {{{"path", SF::Path}}}},
        {Log::WARNING, 5140, "Could not delete network-storage copy of removed file",
         {{{"file_id", SF::Path}, {"http_code", SF::Result}, {"error", SF::Error}}}},
    };
    return spec;
}

// removeRecord() logs only a failed command, so the other outcomes of a removal get their lines
// here.
const OutputLogLine EntryRemoved{Log::INFO, 1251, "Sanitize entry removed", {{{"requestId", SF::RequestId}}}};
const OutputLogLine NoPathToRemove{
    Log::DEBUG, 1248, "No path information for file to remove", {{{"requestId", SF::RequestId}}}};
const OutputLogLine NotRemoved{Log::WARNING, 1252, "Warning, could not remove file", {{{"path", SF::Path}}}};

} // namespace

SanitizedStoragePrivate::SanitizedStoragePrivate()
    : OutputRecordDb(sanitizedDbSpec())
{
}

SanitizedStoragePrivate::~SanitizedStoragePrivate()
{
    // Ends the clean-up while the object is still whole, since its thread calls the virtual
    // doCleanup(); the base destructor's own call comes later.
    stopCleanup();
}

void SanitizedStoragePrivate::setSanitizeDir(const QString& path)
{
    setFolder(path);
}

bool SanitizedStoragePrivate::getFileByRequestId(const quint64& requestId, const qint16& instanceId,
                                                 SanitizedFile* out, QString& error)
{
    bool present = false;
    if (lookUpRecord(requestId, instanceId, out, present, error) != LookUp::Found)
        return false;
    // With a null out nothing was read and present is still false, so without this return a record
    // that was found would be reported as missing.
    if (!out)
        return true;
    if (!present) {
        logLine(spec.fileMissing, OutputLogValues()
                                      .set(SF::RequestId, QString::number(requestId))
                                      .set(SF::Signature, out->signature));
    }
    return present;
}

bool SanitizedStoragePrivate::isFileExisted(const QString& signature, QString& error)
{
    // A failed command gives false just like an absent signature; only error tells them apart.
    return signatureExists(signature, error) == Existence::Present;
}

bool SanitizedStoragePrivate::removeFileByRequestId(const quint64& requestId, QString& error, NetworkCopy copy)
{
    QString path;
    const Removal removal = removeRecord(QVariant::fromValue(requestId), QString::number(requestId), error, path, copy);
    if (removal == Removal::Failed)
        return false;
    const OutputLogValues values = OutputLogValues().set(SF::RequestId, QString::number(requestId)).set(SF::Path, path);
    // Also logged for NoRow, where path stays empty: a request without a record counts as removed.
    logLine(EntryRemoved, values);
    if (removal == Removal::NoPath)
        logLine(NoPathToRemove, values);
    else if (removal == Removal::NotDeleted)
        logLine(NotRemoved, values);
    return true;
}

bool SanitizedStoragePrivate::getSanitizedFiles(const qint64& from, const qint64& to, QList<SanitizedFile>* list,
                                                QString& error, bool includeMissing)
{
    return listRecords(from, to, list, error, includeMissing);
}

} // namespace tesk::core
