/*
 * Supplies the content of a quarantined file to TransferFileAbstractBlock, which does the transfer
 * and calls the overrides here. run() sets the file id, the reader's name and the store pointer
 * that the overrides rely on, so they must not be called before it. init() loads the record,
 * getDataChunk() reads and hashes the content, and handleHashResult() compares that hash with the
 * one received. The store keeps an open read under the pair of file id and reader's name, so a
 * read that stops early has to be aborted with the same pair.
 */
#include "core/quarantine/transferquarantinedfileblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"
#include "core/results/storescanstatusblock.h"
#include "core/storage/quarantine.h"

#include <QtCore/QScopeGuard>

namespace tesk::core {

// Named: a unity build shares one anonymous namespace among sources.
namespace transferquarantined {
namespace {

const QString FILE_OPTION = QStringLiteral("file");
const QString FILE_SIZE_KEY = QStringLiteral("file_size");
const QString BLOCK_LOG_NAME = QStringLiteral("TransferQuarantinedFileBlock");

Log::LogParameter fileParameter(const QString& fileId)
{
    return Log::createLogParameter(QStringLiteral("file"), fileId);
}

} // namespace
} // namespace transferquarantined

QString transferQuarantinedFileOwner(const QString& fileId, quint64 workflowIdentifier)
{
    // For the id "ab12" and the identifier 31 this gives "transferquarantinedfile_ab12_0000001f".
    // Eight is a minimum width: a longer identifier is written in full, not cut.
    return QStringLiteral("transferquarantinedfile_%1_%2").arg(fileId).arg(workflowIdentifier, 8, 16, QLatin1Char('0'));
}

TransferQuarantinedFileBlock::TransferQuarantinedFileBlock(workflow::WorkflowContext& context)
    : TransferFileAbstractBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(transferquarantined::FILE_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::String);
}

TransferQuarantinedFileBlock::~TransferQuarantinedFileBlock() = default;

bool TransferQuarantinedFileBlock::run()
{
    using namespace transferquarantined;
    fileId = getBlockOptionValue(FILE_OPTION).toString();
    // Built once and kept, because each later read and abort must name the same reader. The run's
    // identifier in it keeps two runs that read the same file apart.
    owner = transferQuarantinedFileOwner(fileId, quint64(quintptr(workflowId())));
    quarantine = requiredService<Quarantine>(BLOCK_LOG_NAME);
    if (!quarantine)
        return false;
    // The base ends an exception's way without telling this block, and the
    // store would keep the open file for this owner.
    auto release = qScopeGuard([this] { quarantine->abortFileReading(fileId, owner); });
    const bool result = TransferFileAbstractBlock::run();
    // After a normal return the overrides have had their chance to end the read, so the guard is
    // needed only when the base throws.
    release.dismiss();
    return result;
}

bool TransferQuarantinedFileBlock::init()
{
    TESK_LOG(Log::DEBUG, 3184, workflowLogCategory(), QStringLiteral("Transfering file"),
             transferquarantined::fileParameter(fileId));
    // The lookup fills the record that getDataSize() reads later; a false from either call stops
    // the transfer at its start.
    if (!quarantine->isThereFileWithId(fileId, false))
        return false;
    return quarantine->getQuarantinedFile(fileId, &record, false);
}

bool TransferQuarantinedFileBlock::deinit()
{
    quarantine->abortFileReading(fileId, owner);
    return true;
}

quint64 TransferQuarantinedFileBlock::getDataSize()
{
    // The size comes from the stored scan details, not from the content. Without the file
    // information or its size key the QVariant defaults make it 0.
    const QVariantMap fileInfo = jsonToMap(record.scanDetails).value(resultkey::FILE_INFO).toMap();
    return fileInfo.value(transferquarantined::FILE_SIZE_KEY).toULongLong();
}

QByteArray TransferQuarantinedFileBlock::getDataChunk(bool* last, bool* aborted)
{
    QByteArray chunk;
    // The store itself sets *last when the chunk reaches the end of the file.
    if (!quarantine->readFromFile(fileId, owner, chunk, *last, false)) {
        TESK_LOG(Log::ERROR, 3185, workflowLogCategory(), QStringLiteral("Error reading file content from quarantine"),
                 transferquarantined::fileParameter(fileId));
        // Asked again, a read that failed would fail for ever.
        *aborted = true;
        return {};
    }
    // Each chunk, the last one included, is added in reading order before it is handed on, so the
    // digest covers the whole content. The hash is not reset anywhere, so a block object can serve
    // one transfer only.
    hash.addData(chunk);
    return chunk;
}

bool TransferQuarantinedFileBlock::handleHashResult(const Hashes& hashes)
{
    using namespace transferquarantined;
    const QString local = QString::fromLatin1(hash.result().toHex());
    TESK_LOG(Log::DEBUG, 3187, workflowLogCategory(), QStringLiteral("Hashes"),
             Log::createLogParameter(QStringLiteral("local"), local),
             Log::createLogParameter(QStringLiteral("received"), hashes.sha256));
    // An exact comparison: toHex() writes lower case, so the same digest in capitals counts as a
    // mismatch.
    if (hashes.sha256 != local) {
        TESK_LOG(Log::ERROR, 3188, workflowLogCategory(),
                 QStringLiteral("Received hash value mismatch from local hash value"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("block"), BLOCK_LOG_NAME));
        return false;
    }
    TESK_LOG(Log::DEBUG, 3189, workflowLogCategory(), QStringLiteral("Quarantined file transferred successfully"),
             fileParameter(fileId), Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("block"), BLOCK_LOG_NAME));
    return true;
}

// Returns true for every status: ending the read does not change how the transfer turned out.
bool TransferQuarantinedFileBlock::handleTransferCompleted(TransferStatus status)
{
    // Only the chunk that reaches the end of the file ends the store's read.
    if (status != Completed)
        quarantine->abortFileReading(fileId, owner);
    return true;
}

} // namespace tesk::core
