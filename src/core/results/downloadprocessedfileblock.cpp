/*
 * Answers a download request with the sanitized output of a scan or, where the options permit it,
 * the watermarked one. run() checks the caller's access first, then _handleDownloading() looks up
 * the stores in that order and passes the record found to the helper for its kind. Each helper
 * picks the network or the local sender, which gets this block to reply through. The result
 * travels back as a boolean, and run() sets the permission variable according to it.
 */
#include "core/results/downloadprocessedfileblock.h"

#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/results/processedfiledownload.h"
#include "core/scandb/scandb.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/sanitizedstorage.h"

namespace tesk::core {

namespace downloadprocessedfile {

const QString ONLY_SANITIZED_OPTION = QStringLiteral("only_download_sanitized_file");
const QString BLOCK = QStringLiteral("DownloadProcessedFileBlock");

// Each table belongs to one output kind and one location and is passed to the matching sender
// below. The values are positional, so their order must follow the members of DownloadReaderLog,
// and a number must stay next to the text it belongs to.
const DownloadReaderLog SANITIZED_LOCAL{4760,
                                        "Error reading local sanitized file content",
                                        4761,
                                        "Downloading sanitized file aborted",
                                        false,
                                        5054,
                                        "Sanitized file downloaded using local file",
                                        "dataId",
                                        "Error reading sanitized file content"};
const DownloadReaderLog WATERMARKED_LOCAL{4762,
                                          "Error reading local watermarked file content",
                                          4763,
                                          "Downloading watermarked file aborted",
                                          true,
                                          5058,
                                          "Watermarked file downloaded using local file",
                                          "dataId",
                                          "Error reading watermarked file content"};
const DownloadReaderLog SANITIZED_NAS{5055,
                                      "Error reading NAS sanitized file content",
                                      5056,
                                      "Downloading sanitized file aborted",
                                      false,
                                      5057,
                                      "Sanitized file downloaded using NAS file",
                                      "dataId",
                                      "Error reading sanitized file content"};
const DownloadReaderLog WATERMARKED_NAS{5059,
                                        "Error reading NAS watermarked file content",
                                        5060,
                                        "Downloading watermarked file aborted",
                                        false,
                                        5061,
                                        "Watermarked file downloaded using NAS file",
                                        "dataId",
                                        "Error reading watermarked file content"};

} // namespace downloadprocessedfile

DownloadProcessedFileBlock::DownloadProcessedFileBlock(workflow::WorkflowContext& context)
    : AbstractDownloadFileBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(DOWNLOAD_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(downloadprocessedfile::ONLY_SANITIZED_OPTION, BlockOption::Required, BlockOption::Literal,
                   BlockOption::Bool);
}

DownloadProcessedFileBlock::~DownloadProcessedFileBlock() = default;

bool DownloadProcessedFileBlock::run()
{
    // Stored in the member before anything else, because the lookup and both senders take the data
    // id from there.
    m_dataId = getBlockOptionValue(DOWNLOAD_DATA_ID_OPTION).toString();
    DownloadRequest request;
    switch (checkDownloadAccess(*this, requiredService<ScanDb>(downloadprocessedfile::BLOCK), m_dataId, request)) {
    case DownloadAccess::Refused:
        // A refusal counts as a normal end of the block: true lets the workflow go on, and the
        // variable tells it why there was no file.
        m_context.insert(DOWNLOAD_PERMISSION_VARIABLE, false);
        return true;
    // Both cases end the run here without touching the permission variable, so a later reader
    // can't take them for a refusal.
    case DownloadAccess::NoRequest:
    case DownloadAccess::Failed:
        return false;
    case DownloadAccess::Allowed:
        break;
    }
    if (!_handleDownloading(request.requestId, request.instanceId))
        return false;
    // Reached only after the sender reported success, so the variable never says true for a
    // download that broke off.
    m_context.insert(DOWNLOAD_PERMISSION_VARIABLE, true);
    return true;
}

bool DownloadProcessedFileBlock::_handleDownloading(quint64 requestId, qint16 instanceId)
{
    using namespace downloadprocessedfile;
    const bool onlySanitized = getBlockOptionValue(ONLY_SANITIZED_OPTION).toBool();
    // A core without a store holds none of its outputs: the download is not found.
    auto* sanitized = requiredService<SanitizedStorage>(BLOCK);
    // Shared by both lookups. It starts as false and is still false when the DLP store is asked,
    // since a sanitized hit returns before that; a store that is not registered therefore counts
    // as not found.
    bool found = false;
    if (sanitized) {
        const SanitizedFile sanitizedFile = sanitized->getSanitizedFile(requestId, instanceId, &found);
        // A sanitized record settles the choice: if sending it fails, the watermarked output is
        // not tried, as pieces of the first file may already have gone out.
        if (found)
            return _downloadSanitizedFile(sanitizedFile, *sanitized, requestId, instanceId);
    }
    // Tested after the sanitized lookup and before the DLP store is requested, so with the option
    // set a missing sanitized output ends in the 404 even if a watermarked one exists.
    if (onlySanitized) {
        _sendNotFound();
        return false;
    }

    auto* dlp = requiredService<DLPStorage>(BLOCK);
    // The DLP store takes the request id as a signed number, hence the cast here and again when
    // the file is sent.
    const WatermarkedFile watermarked =
        dlp ? dlp->getWatermarkedFile(qint64(requestId), instanceId, &found) : WatermarkedFile();
    // Logged before the check below, so that a missing watermarked file leaves a trace too.
    TESK_LOG(Log::DEBUG, 5053, workflowLogCategory(), QStringLiteral("Watermarked file info received"),
             Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
             Log::createLogParameter(QStringLiteral("dlpFileExists"), found),
             Log::createLogParameter(QStringLiteral("local_file"), !watermarked.onNetworkStorage));
    if (!dlp || !found) {
        _sendNotFound();
        return false;
    }
    return _downloadWatermarkedFile(watermarked, *dlp, requestId, instanceId);
}

bool DownloadProcessedFileBlock::_downloadSanitizedFile(const SanitizedFile& file, SanitizedStorage& storage,
                                                        quint64 requestId, qint16 instanceId)
{
    // The record's own flag decides the source. The local path is passed on only when the flag is
    // not set, and the network sender gets the whole record instead.
    if (file.onNetworkStorage)
        return sendNasOutput(*this, storage, file, m_dataId, downloadprocessedfile::SANITIZED_NAS);
    return sendLocalOutput(*this, storage, requestId, instanceId, m_dataId, QStringLiteral("sanitized_request"),
                           file.fileName, file.path, file.fileSize, downloadprocessedfile::SANITIZED_LOCAL);
}

bool DownloadProcessedFileBlock::_downloadWatermarkedFile(const WatermarkedFile& file, DLPStorage& storage,
                                                          quint64 requestId, qint16 instanceId)
{
    if (file.onNetworkStorage)
        return sendNasOutput(*this, storage, file, m_dataId, downloadprocessedfile::WATERMARKED_NAS);
    // The id is cast as in the lookup, so that the store is addressed with the same type both
    // times.
    return sendLocalOutput(*this, storage, qint64(requestId), instanceId, m_dataId,
                           QStringLiteral("watermarked_request"), file.fileName, file.path, file.fileSize,
                           downloadprocessedfile::WATERMARKED_LOCAL);
}

} // namespace tesk::core
