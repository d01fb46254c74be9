/*
 * Adapts the shared stored-output store to DLP results. The store's behaviour lies in the base
 * class; what is set here is a table of paths, error texts and log entries, and two lookups of a
 * record by request id and instance id. Both lookups make the same call to the private part and
 * differ in what they hand back.
 */
#include "core/storage/dlpstorage.h"

#include "common/foundation/logcategory.h"
#include "core/config/coreconfigkeys.h"

namespace tesk::core {

namespace {

using DF = OutputLogField;

// Builds the table on the first call and returns the same object from then on, so the reference
// given to the base class stays valid for as long as the program runs.
const OutputStoreSpec& dlpStoreSpec()
{
    // The spec takes only the raw pointer from constData(), so the bytes need a static owner that
    // is declared before it; with a temporary the pointer would dangle.
    static const QByteArray path = DLP_CONFIG_PATH.toLatin1();
    // Entries are matched to members by position, and neighbouring log entries have the same
    // shape, so two that are swapped still compile but log the wrong event. Each pair joins the
    // name printed in the line to its value: DF::Signature appears as "signature", "file_id",
    // "fileId" or "in_file_id".
    static const OutputStoreSpec spec{
        path.constData(),
        &corekeys::KEY_DLP_PATH,
        "dlp",
        &dlpLogCategory,
        "Error occurred registering file into dlp storage: %1",
        "No such file with the given id in dlp storage",
        "Error adding data to dlp file",
        {Log::INFO, 3579, "Adding watermarked file to dlp storage",
         {{{"signature", DF::Signature}, {"request_id", DF::RequestId}}}},
        {Log::ERROR, 3580, "Error adding new watermarked file to dlp storage",
         {{{"file_id", DF::Signature}, {"request_id", DF::RequestId}, {"reason", DF::Reason}}}},
        {Log::INFO, 4080, "Failed to add file to storage", {{{"requestId", DF::RequestId}, {"signature", DF::Signature}}}},
        {Log::ERROR, 3537, "Error adding data to dlp file",
         {{{"fileId", DF::Signature}, {"owner", DF::Owner}, {"reason", DF::Reason}}}},
        {Log::DEBUG, 3538, "Finalizing file", {{{"fileId", DF::Signature}, {"owner", DF::Owner}}}},
        {Log::ERROR, 3539, "Error finalizing file", {{{"fileId", DF::Signature}, {"owner", DF::Owner}}}},
        {Log::INFO, 3540, "File successfully added to dlp storage", {{{"fileId", DF::Signature}, {"path", DF::Path}}}},
        {Log::ERROR, 3541, "Error occurred adding file to dlp storage",
         {{{"fileId", DF::Signature}, {"error", DF::Error}}}},
        {Log::ERROR, 4081, "Error removing file from dlp storage",
         {{{"requestId", DF::RequestId}, {"fileId", DF::Signature}, {"error", DF::Error}}}},
        {Log::ERROR, 4082, "Error removing file from dlp storage",
         {{{"requestId", DF::RequestId}, {"fileId", DF::Signature}, {"error", DF::Error}}}},
        {Log::DEBUG, 4083, "File already exists in storage: ", {{{"result", DF::Result}, {"file_id", DF::Signature}}}},
        // The database part's error text is not logged here.
        {Log::ERROR, 3534, "Can't find watermarked file", {{{"requestId", DF::RequestId}, {"owner", DF::Owner}}}},
        {Log::WARNING, 3535, "File was still open when started reading from another",
         {{{"requestId", DF::RequestId}, {"oldRequestId", DF::OtherRequestId}, {"owner", DF::Owner}}}},
        {Log::ERROR, 3536, "Can't open watermarked file",
         {{{"requestId", DF::RequestId}, {"owner", DF::Owner}, {"path", DF::Path}}}},
        {nas::NASProcessFileType::DLP,
         {Log::INFO, 5071, "Adding watermarked file to dlp storage",
          {{{"signature", DF::Signature}, {"request_id", DF::RequestId}}}},
         {Log::ERROR, 5072, "Error adding new watermarked file to dlp storage",
          {{{"file_id", DF::Signature}, {"request_id", DF::RequestId}, {"reason", DF::Reason}}}},
         {Log::ERROR, 5073, "Error adding data to dlp file", {{{"fileId", DF::Signature}, {"reason", DF::Reason}}}},
         {Log::DEBUG, 5074, "Finalizing file", {{{"in_file_id", DF::Signature}}}},
         {Log::INFO, 5075, "File successfully added to dlp storage", {{{"in_file_id", DF::Signature}}}},
         {Log::ERROR, 5076, "Error occurred adding file to dlp storage",
          {{{"in_file_id", DF::Signature}, {"error", DF::Error}}}},
         {Log::ERROR, 5077, "Error removing file from dlp storage",
          {{{"requestId", DF::RequestId}, {"fileId", DF::Signature}, {"error", DF::Error}}}}},
    };
    return spec;
}

} // namespace

DLPStorage::DLPStorage(ServiceRegistry* registry, const QString& folder)
    : StoredOutputStore(registry, folder, dlpStoreSpec())
{
}

WatermarkedFile DLPStorage::getWatermarkedFile(const qint64& requestId, const qint16& instanceId, bool* found)
{
    // Cleared before the lookup, so a caller that reuses its variable does not see an old true.
    if (found)
        *found = false;
    WatermarkedFile record;
    QString error;
    // The error text ends here: the caller learns from found whether a record was read, but not
    // why it was not.
    d().getFileByRequestId(requestId, instanceId, found, &record, error);
    return record;
}

// Hands the error text back to the caller, unlike getWatermarkedFile(). The local flag starts as
// false, so a lookup that does not set it counts as not found.
bool DLPStorage::findForReading(const qint64& requestId, const qint16& instanceId, WatermarkedFile& record,
                                QString& error)
{
    bool found = false;
    d().getFileByRequestId(requestId, instanceId, &found, &record, error);
    return found;
}

} // namespace tesk::core
