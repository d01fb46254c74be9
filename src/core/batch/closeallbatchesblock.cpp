#include "core/batch/closeallbatchesblock.h"

#include "common/foundation/log/logger.h"
#include "core/batch/batch.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/scandb/scanrequest.h"
#include "core/webhook/batchwebhookblock.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>
#include <QtCore/QtNumeric>

#include <limits>
#include <optional>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace closeallbatches {

const QString IDLE_TIME_OPTION = QStringLiteral("idle_time");
const QString ERROR_OPTION = QStringLiteral("error");
const QString INVALID_IDLETIME = QStringLiteral("INVALID_IDLETIME");

// Milliseconds from then to now; none when then lies after now. A then
// too far in the past to count from is as long ago as can be.
std::optional<qint64> elapsed(qint64 now, qint64 then)
{
    if (then > now)
        return std::nullopt;
    qint64 difference = 0;
    if (qSubOverflow(now, then, &difference))
        return std::numeric_limits<qint64>::max();
    return difference;
}

// Whether the batch has been idle for the time: see the block's header.
bool isIdle(const ScanRequest& batch, const QList<std::shared_ptr<ScanRequest>>& files, qint64 now, qint64 idleMs)
{
    if (files.isEmpty()) {
        const std::optional<qint64> age = elapsed(now, batch.receiveDataTimestamp);
        return age && *age >= idleMs;
    }
    for (const std::shared_ptr<ScanRequest>& file : files) {
        if (!file)
            continue;
        if (file->duration < 0)
            return false;
        if (file->startTime > quint64(std::numeric_limits<qint64>::max()))
            continue;
        const std::optional<qint64> sinceStart = elapsed(now, qint64(file->startTime));
        // Neither term is negative: the difference cannot overflow.
        if (sinceStart && *sinceStart - file->duration >= idleMs)
            return true;
    }
    return false;
}

} // namespace closeallbatches

CloseAllBatchesBlock::CloseAllBatchesBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(closeallbatches::IDLE_TIME_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, closeallbatches::ERROR_OPTION);
}

CloseAllBatchesBlock::~CloseAllBatchesBlock() = default;

bool CloseAllBatchesBlock::run()
{
    using namespace closeallbatches;
    const QString idleText = getBlockOptionValue(IDLE_TIME_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QString errorName = getBlockOptionValue(ERROR_OPTION).toString();
    bool ok = false;
    const int idleSeconds = idleText.toInt(&ok, 10);
    if (!ok || idleSeconds < 0) {
        m_context.insert(errorName, INVALID_IDLETIME);
        return false;
    }
    ScanDb* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return false;
    // 64 bits: every idle time a 32-bit number of seconds can give fits.
    m_context.insert(output, _closeInProgressBatches(*scanDb, qint64(idleSeconds) * 1000));
    return true;
}

QVariantMap CloseAllBatchesBlock::_closeInProgressBatches(ScanDb& scanDb, qint64 idleMilliseconds)
{
    using namespace closeallbatches;
    QStringList closed;
    QStringList failed;
    for (const std::shared_ptr<ScanRequest>& batch : scanDb.queryBatchesInProgress()) {
        if (!batch)
            continue;
        const QList<std::shared_ptr<ScanRequest>> files = scanDb.queryAllBatched(batch->requestId, batch->instanceId);
        if (!isIdle(*batch, files, QDateTime::currentMSecsSinceEpoch(), idleMilliseconds))
            continue;
        // The registry decides now: files may have been linked since the query.
        QString error;
        if (Batch::close(&scanDb, batch->dataId, error) != Batch::DONE) {
            failed.append(batch->dataId);
            TESK_LOG(Log::DEBUG, 4064, workflowLogCategory(), QStringLiteral("Failed to close in progress batches"),
                     Log::createLogParameter(QStringLiteral("batch_id"), batch->dataId),
                     Log::createLogParameter(QStringLiteral("error"), error));
            continue;
        }
        closed.append(batch->dataId);
        // The report is built from the batch as closing left it.
        if (!batch->callbackUrl.isEmpty() && batch->callbackStatus == 0)
            BatchWebHookBlock::response(m_context, batch->dataId);
        scanDb.addToCacheIds(batch->dataId);
    }
    return {{QStringLiteral("numberbatchclosed"), qint64(closed.size())},
            {QStringLiteral("batch_ids"), closed},
            {QStringLiteral("numberbatchfailclosing"), qint64(failed.size())},
            {QStringLiteral("remaining_inactive_batch_ids"), failed}};
}

} // namespace tesk::core
