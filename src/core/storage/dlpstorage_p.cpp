/*
 * Puts the generic record database of OutputRecordDb to work on the "dlp" schema: dlpDbSpec()
 * supplies names and log lines, and the base does the SQL and file work. The methods pass requests
 * down and turn the base's LookUp, Existence and Removal results into the bool callers expect.
 * Outcomes that have no line in the spec are logged here, from the three constants below it.
 * setDLPDir only hands the folder on to the base.
 */
#include "core/storage/dlpstorage_p.h"

#include "common/foundation/logcategory.h"

namespace tesk::core {

namespace {

using DF = OutputLogField;

const OutputDbSpec& dlpDbSpec()
{
    // The entries are matched by position, not by name, so two swapped log lines still compile and
    // then report the wrong event. As a function-local static the spec is built once, on first
    // use, and the returned reference stays valid after the call.
    static const OutputDbSpec spec{
        "dlp",
        // The folder routine logs this store's files as "watermark storage".
        "watermarked",
        &dlpLogCategory,
        {Log::WARNING, 3553, "Error inserting new file in dlp db", {{{"error", DF::Error}}}},
        {Log::DEBUG, 4087, "File already in dlp storage", {{{"fileId", DF::Signature}, {"requestId", DF::RequestId}}}},
        {Log::INFO, 4086, "File already in DB but not in dlp storage, re-adding",
         {{{"requestId", DF::RequestId}, {"fileId", DF::Signature}}}},
        {Log::WARNING, 4292, "Error checking file_id", {{{"error", DF::Error}}}},
        {Log::WARNING, 3561, "Error finalizing file", {{{"error", DF::Error}}}},
        {Log::WARNING, 4200, "Error get file by requestId", {{{"requestId", DF::RequestId}, {"error", DF::Error}}}},
        {Log::INFO, 4088, "Dlp file exists in DB but not in storage",
         {{{"requestId", DF::RequestId}, {"signature", DF::Signature}}}},
        {Log::WARNING, 4201, "Error check file exist", {{{"signature", DF::Signature}, {"error", DF::Error}}}},
        // An unknown signature is not logged.
        {},
        {Log::WARNING, 3554, "Error getting file to remove", {{{"in_request_id", DF::RequestId}, {"error", DF::Error}}}},
        {Log::WARNING, 4199, "Error get file", {{{"error", DF::Error}}}},
        {Log::INFO, 4305, "Start cleaning up dlp database", {}},
        {Log::WARNING, 4306, "Error doing cleanup in dlp database", {{{"error", DF::Error}}}},
        {Log::WARNING, 3567, "Error doing cleanup in dlp storage", {{{"error", DF::Error}}}},
        {Log::WARNING, 4089, "Warning, could not remove dlp file when cleanup", {{{"path", DF::Path}}}},
        {Log::WARNING, 5141, "Could not delete network-storage copy of removed file",
         {{{"file_id", DF::Path}, {"http_code", DF::Result}, {"error", DF::Error}}}},
    };
    return spec;
}

const OutputLogLine NothingToRemove{
    Log::WARNING, 3555, "No file with given data id to remove", {{{"in_request_id", DF::RequestId}}}};
const OutputLogLine NoPathToRemoveDlp{
    Log::DEBUG, 3558, "No path information for file to remove", {{{"in_request_id", DF::RequestId}}}};
const OutputLogLine NotRemovedDlp{Log::WARNING, 3559, "Warning, could not remove file", {{{"path", DF::Path}}}};

} // namespace

DLPStoragePrivate::DLPStoragePrivate()
    : OutputRecordDb(dlpDbSpec())
{
}

DLPStoragePrivate::~DLPStoragePrivate()
{
    // Done while the object is still a whole DLPStoragePrivate; once this body ends, virtual calls
    // no longer reach this class.
    stopCleanup();
}

void DLPStoragePrivate::setDLPDir(const QString& path)
{
    setFolder(path);
}

bool DLPStoragePrivate::getFileByRequestId(const qint64& requestId, qint16 instanceId, bool* present,
                                           WatermarkedFile* out, QString& error)
{
    bool there = false;
    const LookUp found = lookUpRecord(requestId, instanceId, out, there, error);
    if (found == LookUp::Failed)
        return false;
    // A request without a row also returns true and leaves present untouched, as does a null out.
    // Callers therefore set their flag beforehand and read false as a failed command, not as "not
    // found".
    if (found == LookUp::Found && out) {
        if (!there) {
            logLine(spec.fileMissing, OutputLogValues()
                                          .set(DF::RequestId, QString::number(requestId))
                                          .set(DF::Signature, out->signature));
        }
        if (present)
            *present = there;
    }
    return true;
}

bool DLPStoragePrivate::isFileExisted(const QString& signature)
{
    QString error;
    // Only a confirmed match counts: any other result, a failed check included, gives false, and
    // the error text ends here.
    return signatureExists(signature, error) == Existence::Present;
}

bool DLPStoragePrivate::removeFileByRequestId(const qint64& requestId, QString& error, NetworkCopy copy)
{
    QString path;
    const Removal removal = removeRecord(QVariant::fromValue(requestId), QString::number(requestId), error, path, copy);
    const OutputLogValues values = OutputLogValues().set(DF::RequestId, QString::number(requestId)).set(DF::Path, path);
    switch (removal) {
    // No line is logged here; the caller gets false and whatever removeRecord left in error.
    case Removal::Failed:
        return false;
    case Removal::NoRow:
        logLine(NothingToRemove, values);
        return false;
    case Removal::NoPath:
        logLine(NoPathToRemoveDlp, values);
        return true;
    case Removal::NotDeleted:
        logLine(NotRemovedDlp, values);
        return false;
    // A file deleted locally and one kept on network storage both count as removed. The switch has
    // no default, so a compiler that checks enum switches can point out a Removal value added
    // later.
    case Removal::Deleted:
    case Removal::OnNetworkStorage:
        break;
    }
    return true;
}

bool DLPStoragePrivate::getWatermarkedFiles(const qint64& from, const qint64& to, QList<WatermarkedFile>* list,
                                            QString& error, bool includeMissing)
{
    return listRecords(from, to, list, error, includeMissing);
}

} // namespace tesk::core
