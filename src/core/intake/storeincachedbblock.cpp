/*
 * Records a received file as a request in the scan database, by one of two paths that run() picks
 * from the channel and message ids. The normal path builds a new ScanRequest from the run's
 * variables and options, settles the verdict of a failed download or transfer, and then inserts or
 * updates the row. The message path loads a request that is already stored, refreshes its file
 * fields and updates it. Both share fillFileFields(), storeSucceeded() and logHashes(), and both
 * publish the request id among the run's variables only after the store call has succeeded.
 */
#include "core/intake/storeincachedbblock.h"

#include "common/extension/outage.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/verdict.h"
#include "core/archive/archiveconstants.h"
#include "core/coreconstants.h"
#include "core/finalize/finalizesupport.h"
#include "core/intake/filenames.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

namespace tesk::core {

namespace {

const QString ORIGIN_OPTION = QStringLiteral("origin");
const QString TRANSFER_FAILED_REASON_OPTION = QStringLiteral("transferFailedReason");
const QString DOWNLOAD_STATUS_OPTION = QStringLiteral("downloadStatus");
const QString DOWNLOAD_ERROR_DETAIL_OPTION = QStringLiteral("downloadErrDetail");
const QString OUT_ALLOWED_OPTION = QStringLiteral("out_allowed");
const QString OUT_VERDICT_OPTION = QStringLiteral("out_verdict");
const QString IS_SKIP_HASH_OPTION = QStringLiteral("is_skip_hash");
const QString SYMLINK_TYPE_OPTION = QStringLiteral("symlink_type");

const QString EXTRACTED_ORIGIN = QStringLiteral("extracted");
const QString BATCHED_REQUEST_TYPE = QStringLiteral("batched");
// Case-sensitive: "Fast" is no fast symlink.
const QString FAST_SYMLINK = QStringLiteral("fast");
const QString DEFAULT_METADATA = QStringLiteral("{}");

// The header a distributed extracted request is handed over with.
const QString HEADERS_FILE_NAME = QStringLiteral("filename");

// The number a variable holds, or the fallback when it holds none.
qint64 numberOr(const QVariant& value, qint64 fallback)
{
    // A conversion that fails also yields 0, so ok is what tells a real 0 from no number: "0"
    // gives 0, while "abc" or an absent variable gives the fallback.
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    return ok ? number : fallback;
}

} // namespace

// Only the origin and the skip-hash flag are required. The code below must cope with each of the
// others being absent, either through a fallback or by testing the value for validity or
// emptiness.
StoreInCacheDbBlock::StoreInCacheDbBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Any text, the empty one too: an empty origin is refused with its own log line.
    addBlockOption(ORIGIN_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::ConvertibleToString);
    addBlockOption(BATCH_ID_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(USE_CUSTOM_ALLOWED_RESULTS_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    addBlockOption(ALLOWED_RESULTS_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    addBlockOption(TRANSFER_FAILED_REASON_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(DOWNLOAD_STATUS_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    addBlockOption(DOWNLOAD_ERROR_DETAIL_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    // These two options hold names of variables to write, not values. Without a name,
    // _updateRequestResults() leaves the matching result out.
    workflow::declareVariableName(*this, OUT_ALLOWED_OPTION, BlockOption::Optional);
    workflow::declareVariableName(*this, OUT_VERDICT_OPTION, BlockOption::Optional);
    addBlockOption(CALLBACK_URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(SANITIZED_URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    // A link may carry a password: the option reader logs its value masked.
    addBlockOption(DOWNLOAD_URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(IS_SKIP_HASH_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(KEY_CHANNEL_ID, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    addBlockOption(KEY_MESSAGE_ID, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    addBlockOption(SYMLINK_TYPE_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    addBlockOption(IS_DISTRIBUTE_EXTRACTED_REQUEST_OPTION, BlockOption::Optional,
                   BlockOption::Literal | BlockOption::Reference, BlockOption::Bool);
}

StoreInCacheDbBlock::~StoreInCacheDbBlock() = default;

QString StoreInCacheDbBlock::optionText(const QString& name)
{
    return getBlockOptionValue(name).toString();
}

bool StoreInCacheDbBlock::run()
{
    const quint32 channelId = quint32(numberOr(getBlockOptionValue(KEY_CHANNEL_ID), 0));
    const quint64 messageId = quint64(numberOr(getBlockOptionValue(KEY_MESSAGE_ID), 0));
    // The database is fetched before either path starts, so a run without it fails with no
    // variable changed.
    auto* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return false;
    // A missing id reads as 0, and a single 0 is enough for the normal path: channel 7 with
    // message 0 is not treated as a message.
    if (channelId != 0 && messageId != 0)
        return _storeInCacheDbMessage(*scanDb);
    return _storeInCacheDbNormal(*scanDb);
}

// The request is completed in memory first and stored once, so the verdict and blocked state must
// be settled before the insert or update. The checks that can refuse the file come before
// fillFileFields(), which already writes to the run's variables.
bool StoreInCacheDbBlock::_storeInCacheDbNormal(ScanDb& scanDb)
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    ScanRequest request;
    const QString origin = optionText(ORIGIN_OPTION);
    const bool isSkipHash = getBlockOptionValue(IS_SKIP_HASH_OPTION).toBool();
    if (origin.isEmpty()) {
        TESK_LOG(Log::WARNING, 2107, workflowLogCategory(), QStringLiteral("No origin set for request"));
        return false;
    }
    // A fast symlink starts out unblocked; after this only a Failed or Cancelled verdict in
    // _updateRequestResults() sets the flag anew.
    const bool fastSymlink = optionText(SYMLINK_TYPE_OPTION) == FAST_SYMLINK;
    if (fastSymlink)
        request.blocked = false;
    // The data id and the URL are set ahead of the other fields because the two checks below need
    // them, and _updateRequestResults() later reads the URL from the request to tell a download
    // from an upload.
    request.dataId = variables.value(DATA_ID_VARIABLE).toString();
    request.downloadUrl = optionText(DOWNLOAD_URL_OPTION);

    // Only the presence of the variable counts, so one that holds false ends the request too. A
    // file with a download URL passes this check and is judged by the next one.
    if (variables.contains(TRANSFER_NOT_COMPLETED_VARIABLE) && request.downloadUrl.isEmpty()) {
        TESK_LOG(Log::WARNING, 3774, workflowLogCategory(),
                 QStringLiteral("Client disconnected, the data has not been transferred successfully"),
                 Log::createLogParameter(QStringLiteral("dataId"), request.dataId),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()));
        // No row will follow for this data id, so its pending entry is removed before the block
        // fails; otherwise the id would stay listed as pending.
        scanDb.removePendingDataId(request.dataId);
        return false;
    }
    // Only the download step makes the row of a file fetched from a URL.
    if (!request.downloadUrl.isEmpty() && !variables.contains(DOWNLOAD_DB_UPDATED_VARIABLE)) {
        scanDb.removePendingDataId(request.dataId);
        return false;
    }

    const QVariant batch = getBlockOptionValue(BATCH_ID_OPTION);
    // A batch replaces the origin as the request type, but not in the next call: an extracted file
    // of a batch is stored as "batched" and still gets the timestamps of an extracted one.
    request.requestType = batch.isValid() ? BATCHED_REQUEST_TYPE : origin;
    fillFileFields(request, origin == EXTRACTED_ORIGIN, isSkipHash);
    _updateRequestResults(request);
    request.workflow = variables.value(WORKFLOW_NAME_VARIABLE).toString();

    const QVariant distributed = getBlockOptionValue(IS_DISTRIBUTE_EXTRACTED_REQUEST_OPTION);
    // Only a value of type bool switches this on. A text "true", which toBool() alone would
    // accept, leaves the request undistributed.
    const bool isDistributed = distributed.typeId() == QMetaType::Bool && distributed.toBool();
    // These fields carry the file's place in its archive tree and the state gathered so far. For
    // any other request they keep the defaults of ScanRequest.
    if (isDistributed) {
        request.isDistributeExtractedRequest = true;
        request.fileId = variables.value(FILE_ID_VARIABLE).toString();
        request.request = variables.value(HEADERS_VARIABLE).toMap();
        // The display name replaces a "filename" the headers may already hold, and it is there
        // only because fillFileFields() ran before. The insert changes the request's own map, not
        // the run's headers variable.
        request.request.insert(HEADERS_FILE_NAME, request.displayName);
        request.archiveRootDataId = variables.value(ROOT_DATA_ID).toString();
        // The low 16 bits are read as a signed number: 65535 becomes -1, and a missing variable
        // gives 0.
        request.instanceId = qint16(quint16(variables.value(INSTANCE_ID_VARIABLE).toULongLong()));
        request.archiveRootFileName = variables.value(ROOT_FILE_NAME_VARIABLE).toString();
        request.currentArchiveDepth = variables.value(CURRENT_ARCHIVE_DEPTH).toULongLong();
        request.threatFound = variables.value(THREAT_FOUND_VARIABLE).toBool();
        request.threatItems = variables.value(THREAT_ITEMS_VARIABLE).toInt();
        request.parentArchiveDataId = variables.value(PARENT_ARCHIVE_DATA_ID).toString();
        request.parentArchiveFileId = variables.value(PARENT_ARCHIVE_FILE_ID).toString();
        request.encryptAfterSanitize = variables.value(ENCRYPT_AFTER_SANITIZE_STRING).toBool();
        request.notSupportedSanitization = variables.value(NOT_SUPPORT_SANITIZE_STRING).toBool();
        request.parentArchiveFileType = variables.value(PARENT_ARCHIVE_TYPE_VARIABLE).toString();
    }

    QString error;
    // The watch has to exist before the store calls, so that hit() can tell whether the database
    // was out of reach during them.
    const Extension::Outage::Watch outage(Extension::Outage::database());
    if (!request.downloadUrl.isEmpty()) {
        // The download step has linked the batch already.
        scanDb.updateScanRequestAfterDownload(error, request);
    } else {
        // Another node keeps the copy of a distributed file, but for a fast
        // symlink or a folder, which never go further: the instance that
        // extracted them records their outcome itself.
        const bool endsHere = fastSymlink || variables.value(EXTRACTED_FILE_IS_DIR).toBool();
        // The last argument is false only for a distributed file that goes on to another node. An
        // undistributed file gives true, and so does a distributed folder or fast symlink.
        scanDb.insertScanRequest(error, request, !isDistributed || endsHere);
        const QString batchId = batch.toString();
        // The link waits for an insert without error. With a taken data id, linking would put
        // another request's entry into this batch.
        if (!batchId.isEmpty() && error.isEmpty()) {
            m_context.insert(BATCH_VARIABLE, batchId);
            // The store finds the batch's request id; -1: this instance.
            scanDb.linkToBatch(request.dataId, batchId, 0, -1);
        }
    }
    if (!storeSucceeded(error, 133, request.dataId)) {
        // The client of an upload still waits for its answer: it is refused
        // rather than handed an id with no record, and told so when the
        // database is out. A taken data id is another request's entry.
        if (origin == REST_ORIGIN && request.downloadUrl.isEmpty() && !isDistributed
            && error != DUPLICATE_DATA_ID_ERROR) {
            scanDb.removePendingDataId(request.dataId);
            if (outage.hit())
                Extension::Outage::database().refuse();
        }
        return error != DUPLICATE_DATA_ID_ERROR;
    }
    // Written on success only, so that later steps do not find the id of a request that was not
    // stored.
    m_context.insert(REQUEST_ID_VARIABLE, request.requestId);
    logHashes(2139, request);
    return true;
}

// Completes a stored request instead of creating one. What fillFileFields() does not set, such as
// the verdict and the allowed results, stays as loaded, because _updateRequestResults() is not
// called here; the "out_allowed" and "out_verdict" variables are therefore not written on this
// path.
bool StoreInCacheDbBlock::_storeInCacheDbMessage(ScanDb& scanDb)
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const QString dataId = variables.value(DATA_ID_VARIABLE).toString();
    const QString origin = optionText(ORIGIN_OPTION);
    if (origin.isEmpty()) {
        TESK_LOG(Log::WARNING, 4902, workflowLogCategory(), QStringLiteral("No origin set for request"));
        return false;
    }
    const bool isSkipHash = getBlockOptionValue(IS_SKIP_HASH_OPTION).toBool();
    // An earlier step of the message's workflow stores the request.
    const std::unique_ptr<ScanRequest> request = scanDb.queryScanRequest(dataId);
    // Without a stored request there is nothing to complete, and this path does not insert one.
    // The run's variables are still unchanged at this point.
    if (!request) {
        TESK_LOG(Log::WARNING, 9140, workflowLogCategory(),
                 QStringLiteral("Could not complete the request of data id \"%1\": no request is stored under it")
                     .arg(dataId),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()));
        return false;
    }
    fillFileFields(*request, origin == EXTRACTED_ORIGIN, isSkipHash);

    QString error;
    scanDb.updateMessageScanRequest(error, *request);
    const QString batchId = optionText(BATCH_ID_OPTION);
    if (!batchId.isEmpty() && error.isEmpty()) {
        m_context.insert(BATCH_VARIABLE, batchId);
        // Unlike the normal path, this one can name the batch's request and instance from the
        // run's variables. When they hold no number, the fallbacks 0 and -1 are the same values
        // the normal path passes.
        scanDb.linkToBatch(request->dataId, batchId,
                           quint64(numberOr(variables.value(BATCH_REQUEST_ID_VARIABLE), 0)),
                           numberOr(variables.value(BATCH_INSTANCE_ID_VARIABLE), -1));
    }
    if (!storeSucceeded(error, 4903, request->dataId))
        return error != DUPLICATE_DATA_ID_ERROR;
    // The normal path stores the workflow name as a field of the request; here it is recorded by a
    // call of its own, made only once the update has succeeded.
    scanDb.insertScanWorkflow(request->dataId, variables.value(WORKFLOW_NAME_VARIABLE).toString());
    m_context.insert(REQUEST_ID_VARIABLE, request->requestId);
    // The instance comes from the stored request and replaces whatever the run held under this
    // name. The normal path does not write this variable.
    m_context.insert(INSTANCE_ID_VARIABLE, int(request->instanceId));
    logHashes(4904, *request);
    return true;
}

// Copies the file's variables into the request and also sets the run's file system name. An absent
// variable mostly reads as empty text or 0, and on the message path that overwrites the stored
// value, so the variables must be in place before the call.
void StoreInCacheDbBlock::fillFileFields(ScanRequest& request, bool extracted, bool isSkipHash)
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const QString header = variables.value(FILE_NAME_HEADER_VARIABLE).toString();
    request.displayName = displayFileName(header);
    // Percent-encoding yields plain ASCII, so fromLatin1() loses nothing: a name that leaves
    // fileSystemName() as "a b.txt" is kept as "a%20b.txt".
    m_context.insert(FILE_SYSTEM_NAME_VARIABLE,
                     QString::fromLatin1(QUrl::toPercentEncoding(fileSystemName(decodedFileName(header)))));
    request.md5 = variables.value(MD5_VARIABLE).toString();
    request.sha1 = variables.value(SHA1_VARIABLE).toString();
    request.sha256 = variables.value(SHA256_VARIABLE).toString();
    request.size = variables.value(FILE_SIZE_VARIABLE).toULongLong();
    request.uploadTimestamp = variables.value(UPLOAD_TIMESTAMP_VARIABLE).toULongLong();
    // An extracted file arrives and starts when its archive hands it over.
    request.receiveDataTimestamp = extracted ? qint64(request.uploadTimestamp)
                                             : variables.value(RECEIVE_DATA_TIMESTAMP_VARIABLE).toLongLong();
    // This falls back on the receive time, which must be set first. Received at 1650 with no start
    // time, a file starts at 1650; with a start time of 1660 it keeps 1660. An extracted file
    // uploaded at 1700 gets 1700 for both, whatever the variables say.
    const auto started = variables.constFind(START_TIME_VARIABLE);
    request.startTime = extracted || started == variables.cend() ? quint64(request.receiveDataTimestamp)
                                                                 : started->toULongLong();
    // Without a measurement every bit is set.
    request.hashTime = numberOr(variables.value(HASH_TIME_VARIABLE), -1);
    request.source = workflow::requestSource(m_context);
    request.rule = variables.value(RULE_NAME_VARIABLE).toString();
    // The request record keeps rule ids in 32 bits.
    request.ruleId = quint32(variables.value(RULE_ID_VARIABLE).toULongLong());
    request.userAgent = variables.value(WORKFLOW_USER_AGENT_VARIABLE).toString();
    // 0 stands for a caller without a known account: SelectWorkflowByRuleBlock writes it for one
    // without roles, and a missing variable reads the same.
    request.userId = variables.value(USER_ID_VARIABLE).toUInt();
    // The default applies only when the variable is absent; one that is present but empty is
    // stored as empty text.
    request.metadata = variables.value(HEADER_METADATA, DEFAULT_METADATA).toString();
    request.callbackUrl = optionText(CALLBACK_URL_OPTION);
    request.sanitizedCallbackUrl = optionText(SANITIZED_URL_OPTION);
    request.isSkipHash = isSkipHash;
}

// Works out the allowed verdicts for every request, then the download state for one with a URL,
// and finally the consequences of a Failed or Cancelled verdict. The order matters, since each
// part reads the verdict the previous one left.
void StoreInCacheDbBlock::_updateRequestResults(ScanRequest& request)
{
    const QVariantMap optionValues = m_context.m_variables.value(WORKFLOW_OPTION_VALUES_VARIABLE).toMap();
    // The option names a key, and the flag itself is looked up under that key in the workflow's
    // option values. A key that is not found gives an invalid value, which reads as false.
    const bool custom = optionValues.value(optionText(USE_CUSTOM_ALLOWED_RESULTS_OPTION)).toBool();
    const QString keyTemplate = optionText(ALLOWED_RESULTS_OPTION);
    request.allowedResults = allowedVerdicts(custom, keyTemplate, optionValues);

    if (!request.downloadUrl.isEmpty()) {
        const QVariant status = getBlockOptionValue(DOWNLOAD_STATUS_OPTION);
        // A download that reports no status counts as failed, so a missing report is never taken
        // for a file that arrived.
        request.downloadStatus = status.isValid() ? status.toInt() : qint32(DownloadStatus::DownloadFailed);
        request.downloadError = optionText(DOWNLOAD_ERROR_DETAIL_OPTION);
        switch (DownloadStatus(request.downloadStatus)) {
        // Success leaves the verdict alone so that the scan can go on. The 100 is not final: a
        // transfer failure reason below turns the verdict to Failed, and the progress then drops
        // to 0.
        case DownloadStatus::DownloadSuccess:
            request.downloadProgress = 100;
            break;
        case DownloadStatus::DownloadCancelled:
            request.verdict = Verdict::Cancelled;
            request.currentAvVerdict = Verdict::Cancelled;
            break;
        default:
            // A download still running or timed out at registration did not bring the file.
            request.verdict = Verdict::Failed;
            request.currentAvVerdict = Verdict::Failed;
            break;
        }
    }
    // Only an open verdict is turned into Failed, so a download that was cancelled stays Cancelled
    // even when a transfer failure reason is given as well.
    if (!optionText(TRANSFER_FAILED_REASON_OPTION).isEmpty() && request.verdict == Verdict::InProgress) {
        request.verdict = Verdict::Failed;
        request.currentAvVerdict = Verdict::Failed;
    }
    // A request that can still be scanned leaves here. Its two output variables are not written,
    // not even with a positive answer, so a reader must treat their absence as no objection.
    if (request.verdict != Verdict::Failed && request.verdict != Verdict::Cancelled)
        return;
    request.downloadProgress = 0;
    // The verdict must be final here, as it decides the flag: where the configuration allows
    // Failed, the request is stored as not blocked, although the run is still told below that the
    // file may not go on.
    request.blocked = !isVerdictAllowed(request.verdict, custom, keyTemplate, optionValues);
    // Not allowed to go on, whatever the allowed verdicts say: the file is not there.
    const QString allowedName = optionText(OUT_ALLOWED_OPTION);
    if (!allowedName.isEmpty())
        m_context.insert(allowedName, false);
    const QString verdictName = optionText(OUT_VERDICT_OPTION);
    if (!verdictName.isEmpty())
        m_context.insert(verdictName, uint(request.verdict));
}

// Sorts the outcome of a store call. A taken data id gets just a debug line, under the caller's
// log id; any other error goes into a variable of the run. The callers rely on this split: they
// end the block as failed for the duplicate and leave other errors to be read from the variable.
bool StoreInCacheDbBlock::storeSucceeded(const QString& error, int logId, const QString& dataId)
{
    if (error.isEmpty())
        return true;
    if (error == DUPLICATE_DATA_ID_ERROR) {
        TESK_LOG(Log::DEBUG, logId, workflowLogCategory(), QStringLiteral("ScanDb insert/update error"),
                 Log::createLogParameter(QStringLiteral("reason"), error),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId));
        return false;
    }
    m_context.insert(CACHEDB_ERROR_VARIABLE, error);
    return false;
}

// Both paths call this after a successful store, each with its own log id, so the line tells which
// path ran. The hashes are shown as the request holds them, hence empty when the run had none.
void StoreInCacheDbBlock::logHashes(int logId, const ScanRequest& request) const
{
    TESK_LOG(Log::DEBUG, logId, workflowLogCategory(), QStringLiteral("Hashes calculated"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
             Log::createLogParameter(QStringLiteral("dataId"), request.dataId),
             Log::createLogParameter(QStringLiteral("sha256sum"), request.sha256),
             Log::createLogParameter(QStringLiteral("md5sum"), request.md5),
             Log::createLogParameter(QStringLiteral("sha1sum"), request.sha1));
}

} // namespace tesk::core
