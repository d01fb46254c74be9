/*
 * Pulls a resource out of the engine kernel chunk by chunk and passes the bytes to the hooks of a
 * subclass. run() stores the ids and the kernel pointer in members, getFileInfo() adds the chunk
 * count, and receiveData() relies on all of them, so the order of these steps is fixed. Every
 * failure inside the chunk loop leaves through failTransfer().
 */
#include "core/intake/requestdatablock.h"

#include "common/foundation/log/logger.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"

#include <QtCore/QThread>

namespace tesk::core {

// Named: a unity build shares one anonymous namespace among sources.
namespace requestdata {
namespace {

const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString DATA_ID_OPTION = QStringLiteral("dataId");
const QString CHUNK_NUMBER_KEY = QStringLiteral("chunk_number");
const QString FILE_SIZE_KEY = QStringLiteral("file_size");
const QString DATA_KEY = QStringLiteral("data");
// Also in the lines of the derived blocks, which log analysis relies on.
const QString BLOCK_LOG_NAME = QStringLiteral("RequestDataBlock");
// Counts the first attempt as well, so a chunk gets two repeats.
constexpr int TRIES_PER_CHUNK = 3;

} // namespace
} // namespace requestdata

RequestDataBlock::RequestDataBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(requestdata::FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(requestdata::DATA_ID_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

RequestDataBlock::~RequestDataBlock() = default;

bool RequestDataBlock::run()
{
    fileId = getBlockOptionValue(requestdata::FILE_ID_OPTION).toString();
    dataId = getBlockOptionValue(requestdata::DATA_ID_OPTION).toString();
    kernel = requiredService<CoreEngineKernel>(requestdata::BLOCK_LOG_NAME);
    if (!kernel)
        return false;
    const auto fileIdParameter = Log::createLogParameter(QStringLiteral("fileId"), fileId);
    const auto dataIdParameter = Log::createLogParameter(QStringLiteral("dataId"), dataId);
    if (!beforeReceive()) {
        TESK_LOG(Log::DEBUG, 1172, workflowLogCategory(), QStringLiteral("Requesting file from agent aborted"),
                 fileIdParameter, dataIdParameter);
        return false;
    }
    if (!getFileInfo()) {
        TESK_LOG(Log::WARNING, 1173, workflowLogCategory(), QStringLiteral("Could not request file"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()), fileIdParameter, dataIdParameter,
                 Log::createLogParameter(QStringLiteral("block"), requestdata::BLOCK_LOG_NAME));
        errorReceiving();
        afterReceive(false);
        return false;
    }
    return receiveData();
}

bool RequestDataBlock::getFileInfo()
{
    QVariantMap info;
    QString error;
    // The same CHUNK_SIZE has to go into this query and into every chunk request, or the reported
    // count would not match the indexes that receiveData() walks through.
    if (!kernel->getResourceInfo(fileId, info, error, CHUNK_SIZE)) {
        TESK_LOG(Log::WARNING, 4717, workflowLogCategory(), QStringLiteral("Failed to get file info"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("error"), error));
        errorReceiving();
        return false;
    }
    chunkCount = info.value(requestdata::CHUNK_NUMBER_KEY).toULongLong();
    fileSize = info.value(requestdata::FILE_SIZE_KEY).toULongLong();
    // Not a failure: receiveData() then asks for chunk 0 alone and treats it as the last, so
    // dataReceived() still runs once if that request succeeds.
    if (chunkCount == 0) {
        TESK_LOG(Log::DEBUG, 4718, workflowLogCategory(), QStringLiteral("Number of chunk is empty"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    return true;
}

bool RequestDataBlock::receiveData()
{
    quint64 index = 0;
    int tries = 0;
    for (;;) {
        QVariantMap answer;
        QString error;
        if (!kernel->getResourceChunk(fileId, CHUNK_SIZE, index, answer, error)) {
            // The first and second failure fall through to the interruption check and ask for the
            // same index again; the third ends the transfer.
            if (++tries >= requestdata::TRIES_PER_CHUNK)
                return failTransfer(QStringLiteral("Can't received data chunk"));
        } else {
            // Zero is tested first because the count is unsigned: 0 - 1 would wrap to the largest
            // value and the loop would not find its end. With a count of 3, the indexes 0 and 1 go
            // on and 2 is the last.
            const bool last = chunkCount == 0 || index == chunkCount - 1;
            // A chunk the subclass refuses is not asked for again; only kernel failures are
            // retried.
            if (!dataReceived(answer.value(requestdata::DATA_KEY).toByteArray(), last))
                return failTransfer(QStringLiteral("Error occurred processing received data"));
            if (last) {
                afterReceive(true);
                return true;
            }
            ++index;
            // The allowance is per chunk, not per transfer: three chunks that each fail twice
            // still complete, after nine requests.
            tries = 0;
        }
        // Reached only while work remains, so an interruption that arrives during the last
        // successful chunk does not undo the transfer. It ends like any other failure, hooks
        // included, but with an empty reason in the log.
        if (QThread::currentThread()->isInterruptionRequested())
            return failTransfer(QString());
    }
}

// The result is false in every case, which lets receiveData() return the call directly.
bool RequestDataBlock::failTransfer(const QString& reason)
{
    TESK_LOG(Log::WARNING, 1176, workflowLogCategory(), QStringLiteral("Error receiving file"),
             Log::createLogParameter(QStringLiteral("fileId"), fileId),
             Log::createLogParameter(QStringLiteral("dataId"), dataId),
             Log::createLogParameter(QStringLiteral("error"), reason));
    afterReceive(false);
    errorReceiving();
    return false;
}

} // namespace tesk::core
