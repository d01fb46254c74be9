/*
 * Sets up the generic output store for sanitized files and adds the look-ups that return their
 * records. The differences from other stores lie in one constant table of configuration keys,
 * texts and log entries, which the constructor hands to the base class. The look-ups go straight
 * to the database part behind d() and differ in what becomes of an error: getSanitizedFile() drops
 * its text, getSanitizedFiles() logs it and findForReading() returns it to its caller.
 */
#include "core/storage/sanitizedstorage.h"

#include "common/foundation/logcategory.h"
#include "core/config/coreconfigkeys.h"

namespace tesk::core {

namespace {

using SF = OutputLogField;

// Built on the first call and shared by all stores of this class; the language makes the
// initialization of local statics thread-safe.
const OutputStoreSpec& sanitizedStoreSpec()
{
    // The table takes a raw pointer into this byte array, so the array must be static as well and
    // be initialized before the table.
    static const QByteArray path = SANITIZE_CONFIG_PATH.toLatin1();
    // The values are matched by position, so their order must follow the fields of
    // OutputStoreSpec. A log entry gives level, id, text and then pairs of printed name and field;
    // "signature" and "fileId" both print SF::Signature. Entries 3870 and 3871 share their text
    // and parameters, so only the id tells them apart. The empty braces in the network-storage
    // group hold a place: without them the entries after it would move up by one.
    static const OutputStoreSpec spec{
        path.constData(),
        &corekeys::KEY_SANITIZE_PATH,
        "sanitized",
        &sanitizeLogCategory,
        "Error occurred registering file into sanitized storage: %1",
        "No such file with the given id in sanitized storage",
        "Error adding data to sanitized file",
        {Log::INFO, 1265, "Adding file to sanitized storage",
         {{{"signature", SF::Signature}, {"request_id", SF::RequestId}}}},
        {Log::ERROR, 1266, "Error adding new file to sanitized storage",
         {{{"signature", SF::Signature}, {"reason", SF::Reason}}}},
        {Log::INFO, 3868, "Failed to add file to storage", {{{"requestId", SF::RequestId}, {"signature", SF::Signature}}}},
        {Log::ERROR, 1270, "Error adding data to sanitized file",
         {{{"fileId", SF::Signature}, {"owner", SF::Owner}, {"reason", SF::Reason}}}},
        {Log::DEBUG, 1271, "Finalizing file", {{{"fileId", SF::Signature}, {"owner", SF::Owner}}}},
        {Log::ERROR, 1272, "Error finalizing file", {{{"fileId", SF::Signature}, {"owner", SF::Owner}}}},
        {Log::INFO, 1273, "File successfully added to sanitized storage",
         {{{"fileId", SF::Signature}, {"path", SF::Path}}}},
        {Log::ERROR, 1295, "Error occurred adding file to sanitized storage",
         {{{"fileId", SF::Signature}, {"error", SF::Error}}}},
        {Log::ERROR, 3870, "Error removing file from sanitized storage",
         {{{"requestId", SF::RequestId}, {"fileId", SF::Signature}, {"error", SF::Error}}}},
        {Log::ERROR, 3871, "Error removing file from sanitized storage",
         {{{"requestId", SF::RequestId}, {"fileId", SF::Signature}, {"error", SF::Error}}}},
        {Log::DEBUG, 2572, "File already exists in storage: ", {{{"result", SF::Result}, {"signature", SF::Signature}}}},
        {Log::ERROR, 1267, "Can't find sanitized file",
         {{{"requestId", SF::RequestId}, {"owner", SF::Owner}, {"error", SF::Error}}}},
        {Log::WARNING, 1268, "File was still open when started reading from another",
         {{{"requestId", SF::RequestId}, {"oldDataId", SF::OtherRequestId}, {"owner", SF::Owner}}}},
        {Log::ERROR, 1269, "Can't open sanitized file",
         {{{"requestId", SF::RequestId}, {"owner", SF::Owner}, {"path", SF::Path}}}},
        {nas::NASProcessFileType::CDR,
         {Log::INFO, 4988, "Adding file to sanitized storage",
          {{{"signature", SF::Signature}, {"request_id", SF::RequestId}}}},
         {Log::ERROR, 4989, "Error adding new file to sanitized storage",
          {{{"signature", SF::Signature}, {"reason", SF::Reason}}}},
         {Log::ERROR, 4990, "Error adding data to sanitized file",
          {{{"fileId", SF::Signature}, {"dataId", SF::DataId}, {"reason", SF::Reason}}}},
         {},
         {Log::INFO, 4991, "File successfully added to sanitized storage", {{{"in_file_id", SF::Signature}}}},
         {Log::ERROR, 4992, "Error occurred adding file to sanitized storage",
          {{{"in_file_id", SF::Signature}, {"error", SF::Error}}}},
         {Log::ERROR, 4993, "Error removing file from sanitized storage",
          {{{"requestId", SF::RequestId}, {"fileId", SF::Signature}, {"error", SF::Error}}}}},
    };
    return spec;
}

} // namespace

// The table comes from a free function that uses no member, so it can be called before the base
// class is constructed.
SanitizedStorage::SanitizedStorage(ServiceRegistry* registry, const QString& folder)
    : StoredOutputStore(registry, folder, sanitizedStoreSpec())
{
}

// The found pointer is optional. A caller that passes null gets just the record, which is
// default-constructed unless the look-up fills it.
SanitizedFile SanitizedStorage::getSanitizedFile(const quint64& requestId, const qint16& instanceId, bool* found)
{
    SanitizedFile record;
    QString error;
    // The error text ends here, so a caller that needs the reason for a failure cannot get it from
    // this method.
    const bool there = d().getFileByRequestId(requestId, instanceId, &record, error);
    if (found)
        *found = there;
    return record;
}

QList<SanitizedFile> SanitizedStorage::getSanitizedFiles(const qint64& from, const qint64& to)
{
    QList<SanitizedFile> list;
    QString error;
    // The boolean result is not used; the error text alone decides whether a failure is logged.
    d().getSanitizedFiles(from, to, &list, error, false);
    if (!error.isEmpty())
        TESK_LOG(Log::ERROR, 1277, sanitizeLogCategory(), QStringLiteral("Error acquiring sanitized files"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    // Returned after an error too, with whatever was added by then, so an empty list may mean
    // either no files or a failed query.
    return list;
}

// The same look-up as in getSanitizedFile(), but the result and the error text both reach the
// caller.
bool SanitizedStorage::findForReading(const quint64& requestId, const qint16& instanceId, SanitizedFile& record,
                                      QString& error)
{
    return d().getFileByRequestId(requestId, instanceId, &record, error);
}

} // namespace tesk::core
