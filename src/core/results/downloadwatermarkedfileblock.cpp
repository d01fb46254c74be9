/*
 * Answers a download request with the watermarked output of a scan and with nothing else. run()
 * goes straight through: access check, lookup in the DLP store, then the network or the local
 * sender, which replies through this block. A step that fails ends the run with false, and the
 * permission variable becomes true only after the last step.
 */
#include "core/results/downloadwatermarkedfileblock.h"

#include "core/results/processedfiledownload.h"
#include "core/scandb/scandb.h"
#include "core/storage/dlpstorage.h"

namespace tesk::core {

namespace downloadwatermarkedfile {

const QString BLOCK = QStringLiteral("DownloadWatermarkedFileBlock");

const DownloadReaderLog LOCAL{5021,
                              "Error reading local watermarked file content",
                              5022,
                              "Downloading watermarked file aborted",
                              true,
                              5023,
                              "Watermarked file downloaded using local file",
                              "data_id",
                              "Error reading watermarked file content"};
// Goes with the network sender, as LOCAL does with the local one. The values are positional and
// must keep the order of DownloadReaderLog's members.
const DownloadReaderLog NAS{5018,
                            "Error reading NAS watermarked file content",
                            5019,
                            "Downloading watermarked file aborted",
                            false,
                            5020,
                            "Watermarked file downloaded using NAS file",
                            "data_id",
                            "Error reading watermarked file content"};

} // namespace downloadwatermarkedfile

DownloadWatermarkedFileBlock::DownloadWatermarkedFileBlock(workflow::WorkflowContext& context)
    : AbstractDownloadFileBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(DOWNLOAD_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

DownloadWatermarkedFileBlock::~DownloadWatermarkedFileBlock() = default;

bool DownloadWatermarkedFileBlock::run()
{
    using namespace downloadwatermarkedfile;
    m_dataId = getBlockOptionValue(DOWNLOAD_DATA_ID_OPTION).toString();
    DownloadRequest request;
    switch (checkDownloadAccess(*this, requiredService<ScanDb>(BLOCK), m_dataId, request)) {
    case DownloadAccess::Refused:
        // Returns true although no file was sent, so that the workflow goes on and can answer the
        // refusal itself.
        m_context.insert(DOWNLOAD_PERMISSION_VARIABLE, false);
        return true;
    case DownloadAccess::NoRequest:
    case DownloadAccess::Failed:
        return false;
    case DownloadAccess::Allowed:
        break;
    }

    // A core without the store holds no watermarked copy.
    auto* dlp = requiredService<DLPStorage>(BLOCK);
    // Stays false when there is no store, because the lookup that would set it is then skipped.
    bool found = false;
    const WatermarkedFile file =
        dlp ? dlp->getWatermarkedFile(qint64(request.requestId), request.instanceId, &found) : WatermarkedFile();
    if (!dlp || !found) {
        _sendNotFound();
        return false;
    }
    // Only one sender runs per request; a failed network read does not fall back to the local
    // path.
    const bool sent = file.onNetworkStorage
        ? sendNasOutput(*this, *dlp, file, m_dataId, NAS)
        : sendLocalOutput(*this, *dlp, qint64(request.requestId), request.instanceId, m_dataId,
                          QStringLiteral("watermarked_request"), file.fileName, file.path, file.fileSize, LOCAL);
    if (!sent)
        return false;
    // Set after the sender has finished, so true stands for a file that was sent whole.
    m_context.insert(DOWNLOAD_PERMISSION_VARIABLE, true);
    return true;
}

} // namespace tesk::core
