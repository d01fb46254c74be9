/*
 * Takes an upload body from the front end piece by piece and hands it to the transfer loop
 * inherited from the base class. The base's run() calls the overrides in a fixed order: init(),
 * createNewResourceFile(), getDataChunk() until the body ends, handleTransferCompleted(),
 * handleHashResult(), deinit(). init() fixes the size, space and time limits, and getDataChunk()
 * holds the running count and the clock against them. A refusal leaves its text in errorReason and
 * returns false or raises the abort flag; a thrown exception ends in handleException() instead,
 * where the code decides what is recorded.
 */
#include "core/intake/transferbodyblock.h"

#include "core/intake/diskspace.h"

#include "FrontendMsg.pb.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "communication/frontendtimeout.h"
#include "core/batch/batch.h"
#include "core/batch/batchvariables.h"
#include "core/config/coreconfigloader.h"
#include "core/engines/coreenginekernel.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>

#include <algorithm>
#include <memory>
#include <optional>

namespace tesk::core {

namespace {

const QString RESOURCE_ID_OPTION = QStringLiteral("resource_id");
const QString MAX_SIZE_OPTION = QStringLiteral("max_size");
const QString BODY_DATA_ID_OPTION = QStringLiteral("data_id");
const QString SKIP_HASH_OPTION = QStringLiteral("skip_hash");
const QString IS_SYNC_SCAN_OPTION = QStringLiteral("is_sync_scan");
// false: a later block answers with the data id, once the request is stored.
const QString REPLY_OPTION = QStringLiteral("reply");

// The two lengths serve different checks: x-file-size is compared with "max_size" and declared to
// the kernel, while content-length is only compared with the free disk space in init().
const QString FILE_SIZE_HEADER = QStringLiteral("rest.header.x-file-size");
const QString CONTENT_LENGTH_HEADER = QStringLiteral("rest.header.content-length");
const QString BATCH_HEADER = QStringLiteral("rest.header.batch");

const QString SIZE_REASON = QStringLiteral("SIZE");
const QString TIMEOUT_REASON = QStringLiteral("TIMEOUT");
const QString NO_DISK_STATISTICS = QStringLiteral("Failed to query free disk space");

// The code of the exceptions this block throws itself; the front end's
// failures come with 0.
constexpr int BLOCK_FAILURE_CODE = 1;
constexpr int INTERNAL_ERROR_CODE = 500;

// The variable's value as an unsigned 64-bit number; 0 when it is none.
quint64 numberOf(const QVariant& value)
{
    bool ok = false;
    const quint64 number = value.toULongLong(&ok);
    // A missing header or text such as "abc" gives 0, which passes the checks made up front, so
    // the count of received bytes has to catch an oversized body.
    return ok ? number : 0;
}

} // namespace

TransferBodyBlock::TransferBodyBlock(workflow::WorkflowContext& context)
    : TransferFileAbstractBlock(context)
{
    using workflow::BlockOption;
    // The option holds the name of a variable, not an id: createNewResourceFile() writes the
    // kernel's resource id under that name and handleHashResult() removes it again.
    workflow::declareVariableName(*this, RESOURCE_ID_OPTION);
    addBlockOption(MAX_SIZE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(BODY_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(SKIP_HASH_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    workflow::declareVariableName(*this);
    addBlockOption(IS_SYNC_SCAN_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
    addBlockOption(REPLY_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
}

TransferBodyBlock::~TransferBodyBlock() = default;

ScanDb& TransferBodyBlock::scanDb()
{
    auto* service = requiredService<ScanDb>(blockName());
    if (!service)
        throw Exception(QStringLiteral("Cannot receive the upload: the scan database is not available"),
                        BLOCK_FAILURE_CODE);
    return *service;
}

bool TransferBodyBlock::init()
{
    // Set before anything below can throw or refuse, and removed only in
    // handleTransferCompleted(), so it stays behind when the run ends before the chunk loop does.
    m_context.insert(TRANSFER_NOT_COMPLETED_VARIABLE, true);
    // Must be read before the space check, since the refusal below logs this id and drops the
    // pending request by it.
    dataId = getBlockOptionValue(BODY_DATA_ID_OPTION).toString();
    skipHash = getBlockOptionValue(SKIP_HASH_OPTION).toBool();
    maxSize = mebibytesToBytes(getBlockOptionValue(MAX_SIZE_OPTION).toULongLong());
    declaredSize = numberOf(m_context.m_variables.value(FILE_SIZE_HEADER));
    const quint64 contentLength = numberOf(m_context.m_variables.value(CONTENT_LENGTH_HEADER));

    const auto* loader = requiredService<CoreConfigLoader>(blockName());
    const std::optional<quint64> free = loader ? freeDiskSpace(loader->resourcesPath()) : std::nullopt;
    if (!free)
        throw Exception(NO_DISK_STATISTICS, BLOCK_FAILURE_CODE);
    // The loader cannot be null here, because free has a value only when the loader was found. The
    // setting is in seconds and the clock counts milliseconds: 600 becomes 600000.
    m_timeLimit = loader->bodyTransferTimeout() * 1000;
    // The clock starts before the resource is created, so the time the kernel takes for that
    // counts against the body's limit too.
    m_clock.start();
    m_freeSpace = *free;
    // A length equal to the free space is already refused. Without a content-length the value is 0
    // and passes unless the disk has no room at all.
    if (contentLength < *free)
        return true;
    noDiskSpace();
    scanDb().removePendingDataId(dataId);
    return false;
}

void TransferBodyBlock::noDiskSpace()
{
    TESK_LOG(Log::WARNING, 3996, workflowLogCategory(),
             QStringLiteral("File upload rejected due to insufficient disk space"),
             Log::createLogParameter(QStringLiteral("data_id"), dataId));
    errorReason = INSUFFICIENT_SPACE_REASON;
}

bool TransferBodyBlock::deinit()
{
    // Nothing is left to do after hashing; true keeps run() from calling storeError(), so a
    // successful run writes no error variables.
    return true;
}

quint64 TransferBodyBlock::getDataSize()
{
    return declaredSize;
}

bool TransferBodyBlock::createNewResourceFile()
{
    // A declared size equal to the limit is accepted. This comes before the base call so that a
    // refused upload never gets a kernel resource to clean up.
    if (maxSize < getDataSize()) {
        errorReason = SIZE_REASON;
        scanDb().removePendingDataId(dataId);
        return false;
    }
    const bool created = TransferFileAbstractBlock::createNewResourceFile();
    if (created)
        m_context.insert(getBlockOptionValue(RESOURCE_ID_OPTION).toString(), resourceId);
    return created;
}

QByteArray TransferBodyBlock::getDataChunk(bool* last, bool* aborted)
{
    const quint64 elapsed = quint64(m_clock.elapsed());
    // Checked before the subtraction below, which is unsigned and would wrap to a huge wait if the
    // elapsed time were past the limit.
    if (elapsed >= m_timeLimit) {
        endForTime(aborted);
        return {};
    }
    // A client that trickles still gives a piece within the front-end
    // time-out, a short one; only a front end that says nothing fails.
    const quint64 frontendTimeout = quint64(std::max(communication::getFrontendTimeout(), 1));
    // The wait is the shorter of the two times: with a limit of 600000 ms, 595000 ms elapsed and a
    // front-end time-out of 30000 ms, it is 5000 ms. The pointer owns the message, and the bytes
    // are copied out before it goes.
    const std::unique_ptr<tesk::protocol::FrontendMsg_DataChunk> chunk(
        readBodyChunk(std::min(m_timeLimit - elapsed, frontendTimeout)));
    receivedSize += quint64(chunk->data().size());
    // Exactly maxSize bytes still pass. The piece is counted before it is returned, so the one
    // that crosses the limit is never appended.
    if (receivedSize > maxSize) {
        errorReason = SIZE_REASON;
        *aborted = true;
        return {};
    }
    // A body of unknown length is held to the free space as it arrives, as
    // a declared one is before it does.
    if (receivedSize >= m_freeSpace) {
        noDiskSpace();
        *aborted = true;
        return {};
    }
    *last = chunk->last_chunk();
    *aborted = chunk->aborted();
    // A body cut short by the time limit is no whole file.
    if (!*last && !*aborted && m_clock.hasExpired(qint64(m_timeLimit))) {
        // Reached only for a piece that is not the last, so a final piece that arrives just after
        // the limit still completes the upload.
        endForTime(aborted);
        return {};
    }
    return QByteArray::fromStdString(chunk->data());
}

void TransferBodyBlock::endForTime(bool* aborted)
{
    TESK_LOG(Log::WARNING, 3997, workflowLogCategory(),
             QStringLiteral("File upload ended: the body did not arrive within the time limit"),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("seconds"), m_timeLimit / 1000));
    errorReason = TIMEOUT_REASON;
    *aborted = true;
}

bool TransferBodyBlock::handleTransferCompleted(TransferStatus status)
{
    // Removed for every outcome, aborted and failed ones included: it says that the chunk loop
    // never finished, not that the upload failed.
    m_context.m_variables.remove(TRANSFER_NOT_COMPLETED_VARIABLE);
    switch (status) {
    // Refusals for size, space and time arrive here too, since getDataChunk() reports them through
    // the abort flag. Returning true is enough, as storeData() destroys the resource and fails the
    // transfer by itself.
    case Aborted:
        TESK_LOG(Log::WARNING, 3775, workflowLogCategory(),
                 QStringLiteral("Client disconnected, the data has not been transferred successfully"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId));
        scanDb().removePendingDataId(dataId);
        return true;
    case StoreFailed:
        scanDb().removePendingDataId(dataId);
        return true;
    case Completed:
        break;
    }

    const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch());
    m_context.insert(UPLOAD_TIMESTAMP_VARIABLE, now);
    scanDb().updateScanRequestOnTransfered(dataId, receivedSize, now);
    // Has to be written before hashing, because calculatorHashFile() derives its time limit from
    // this variable. It holds the bytes counted, not the size the client declared.
    m_context.insert(FILE_SIZE_VARIABLE, receivedSize);
    const QString batchId = m_context.m_variables.value(BATCH_HEADER).toString();
    if (batchId.isEmpty()) {
        handleSendRestMessage();
        return true;
    }
    const QString outputName = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    // The file is linked before the reply goes out, so a client is not told 200 for a batch that
    // did not take its file.
    if (Batch::fileLinkToBatch(batchId) == Batch::DONE) {
        m_context.insert(outputName, true);
        handleSendRestMessage();
        return true;
    }
    TESK_LOG(Log::INFO, 3528, workflowLogCategory(), QStringLiteral("Batch closed during file upload"),
             Log::createLogParameter(QStringLiteral("batch_id"), batchId),
             Log::createLogParameter(QStringLiteral("dataId"), dataId));
    // The pending request goes, but true lets storeData() succeed, so the body is still hashed and
    // its file id written. Neither the output variable nor a reply is produced.
    scanDb().removePendingDataId(dataId);
    m_context.insert(BATCH_ALREADY_CLOSED_VARIABLE, true);
    return true;
}

void TransferBodyBlock::handleSendRestMessage()
{
    // An option that is not given yields an invalid value and counts as "reply"; only an explicit
    // false holds the answer back.
    const QVariant reply = getBlockOptionValue(REPLY_OPTION);
    if (getBlockOptionValue(IS_SYNC_SCAN_OPTION).toBool() || (reply.isValid() && !reply.toBool()))
        return;
    const QString body = mapToJson({{DATA_ID_VARIABLE, dataId}});
    sendRestMessage(200, body.toStdString(), true, {});
    // The channel closes before hashing starts, so a later "HASH" failure shows only in the
    // variables; the client already has its 200.
    m_context.closeRestChannel();
}

bool TransferBodyBlock::handleHashResult(const Hashes& hashes)
{
    m_context.insert(MD5_VARIABLE, hashes.md5);
    m_context.insert(SHA1_VARIABLE, hashes.sha1);
    m_context.insert(SHA256_VARIABLE, hashes.sha256);
    // The resource has become a stored file by now, so its id must not stay visible; the base
    // writes the file id once this returns true.
    m_context.m_variables.remove(getBlockOptionValue(RESOURCE_ID_OPTION).toString());
    return true;
}

void TransferBodyBlock::handleException(const tesk::Exception& exception)
{
    TESK_LOG(Log::DEBUG, 4818, workflowLogCategory(), QStringLiteral("Running into TransferBodyBlock custom exception"),
             Log::createLogParameter(QStringLiteral("code"), QString::number(exception.getExceptionCode())),
             Log::createLogParameter(QStringLiteral("message"), exception.message()));
    // A non-zero code means this block threw. run() was left before its own storeError() call, so
    // the variables are written from here, and the channel is left open. Code 0 writes no
    // variables and only closes the channel.
    if (exception.getExceptionCode() != 0) {
        errorCode = INTERNAL_ERROR_CODE;
        errorReason = exception.message();
        storeError();
        return;
    }
    m_context.closeRestChannel();
}

} // namespace tesk::core
