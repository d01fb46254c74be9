/*
 * Carries one archive task from a block's options to its recorded extraction time. A block
 * declares the shared options, looks up the kernel and engine, turns its timeout into two limits,
 * and hands a booking function to the runner, which waits on the block's own thread. The remaining
 * helpers read context values strictly by type, check the limits of an extraction tree and write
 * result codes. The functions keep no state of their own: what outlasts a call lives in the
 * workflow context, the shared counters or the shared cache.
 */
#include "core/archive/archivetask.h"

#include "core/archive/archiveconstants.h"
#include "core/engines/coreenginekernel.h"
#include "core/sharedcache/redismanager.h"
#include "core/status/corestatusmanager.h"
#include "common/foundation/serviceregistry.h"
#include "core/status/statusconstants.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDateTime>

#include <climits>
#include <cmath>
#include <limits>

namespace tesk::core {

// The variant holds its own reference, so the counter stays alive while any context still has the
// value.
QVariant archiveTreeCounterValue(const QSharedPointer<ArchiveTreeCounter>& counter)
{
    return QVariant::fromValue(counter);
}

QSharedPointer<ArchiveTreeCounter> archiveTreeCounterOf(const QVariant& value)
{
    // The exact type is compared first so that no conversion is attempted. A null pointer stored
    // under the right type also comes back null, so callers test the result either way.
    if (value.metaType() != QMetaType::fromType<QSharedPointer<ArchiveTreeCounter>>())
        return {};
    return value.value<QSharedPointer<ArchiveTreeCounter>>();
}

// Half a minute gives the engine 30,000 ms and the block 35,000 ms. A value that is no number
// reads as 0, which leaves the engine 0 ms and the block 5,000 ms.
ArchiveTaskTimes archiveTaskTimes(const QVariant& timeoutMinutes)
{
    // Single precision as the definitions' fractions of minutes have always
    // been read; the range checks keep the conversion defined.
    const float engineMs = timeoutMinutes.toFloat() * 60000.0f;
    ArchiveTaskTimes times;
    // Not-a-number needs its own test: it fails every comparison and would otherwise reach the
    // cast at the end.
    if (std::isnan(engineMs) || engineMs <= 0.0f)
        times.engineMs = 0;
    else if (engineMs >= 4294967296.0f)
        times.engineMs = UINT_MAX;
    else
        times.engineMs = quint32(engineMs);
    // The sum is made in 64 bits because in 32 bits the largest engine time plus 5,000 would wrap
    // to 4,999. Here it is capped at 2,147,483,647 instead.
    times.waitMs = int(std::min<quint64>(quint64(times.engineMs) + 5000, quint64(INT_MAX)));
    return times;
}

// With 90 done, 10 added and a limit of 100, the result is true when atEquality is set and false
// when it is not.
bool exceedsTreeLimit(quint64 done, quint64 added, quint64 limit, bool atEquality)
{
    // Subtracting from the maximum cannot wrap, so the overflow is found before the sum below is
    // formed.
    if (added > std::numeric_limits<quint64>::max() - done)
        return true;
    return atEquality ? done + added >= limit : done + added > limit;
}

QString firstArchiveEngine(const CoreStatusManager& statusManager)
{
    const QList<CoreEngineStatus> engines = statusManager.getEngineStatus(ARCHIVE_ENGINE);
    return engines.isEmpty() ? QString() : engines.first().id;
}

void declareArchiveTaskOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    block.addBlockOption(ARCHIVE_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(ARCHIVE_FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(ARCHIVE_TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                         BlockOption::Number);
    block.addBlockOption(ARCHIVE_EXTRACTION_TIME_OPTION, BlockOption::Optional, BlockOption::Reference,
                         BlockOption::Number);
}

void declareDistributedExtractionOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    // Any value is taken: only the boolean true counts.
    for (const QString& name : {USE_DISTRIBUTED_EXTRACTION_OPTION, DISTRIBUTED_EXTRACTED_REQUEST_OPTION})
        block.addBlockOption(name, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                             BlockOption::Any);
}

// The text "true" and the number 1 both count as no.
bool asksForDistributedExtraction(workflow::BaseWorkflowBlock& block)
{
    return isBooleanTrue(block.getBlockOptionValue(USE_DISTRIBUTED_EXTRACTION_OPTION))
        || isBooleanTrue(block.getBlockOptionValue(DISTRIBUTED_EXTRACTED_REQUEST_OPTION));
}

// toString() alone would turn a number such as 5 into "5"; the type test makes it empty instead.
QString textOrEmpty(const QVariant& value)
{
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

bool exceedsSharedArchiveLimits(RedisManager* cache, const workflow::WorkflowContext& context, quint64 files,
                                quint64 bytes, quint64 maxFiles, quint64 maxBytes, int& code)
{
    // Without a cache the limit counts as exceeded, and the code is set here; otherwise the
    // cache's own call supplies both the answer and the code.
    if (!cache) {
        code = EXTRACT_FAILED;
        return true;
    }
    return cache->checkArchiveExceedNumberOrSize(textOrEmpty(context.m_variables.value(ROOT_DATA_ID)), files, bytes, maxFiles, maxBytes, code);
}

bool isBooleanTrue(const QVariant& value)
{
    return value.typeId() == QMetaType::Bool && value.toBool();
}

// A code outside the enum is still written as its number, with a null description beside it.
void writeExtractResult(workflow::BaseWorkflowBlock& block, workflow::WorkflowContext& context, int code)
{
    context.insert(block.getBlockOptionValue(workflow::OUTPUT_OPTION).toString(), code);
    context.insert(block.getBlockOptionValue(ARCHIVE_OUTPUT_DESCRIPTION_OPTION).toString(),
                   convertExtractResultToString(YvoEkmExtractResult(code)));
}

qint64 archiveTaskNow()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Replaces the stored value rather than adding to it, so the caller passes the time from before
// the task: 1,200 before and 300 taken store 1,500. Writing twice for one task therefore does not
// count it twice.
void setExtractionTime(workflow::WorkflowContext& context, qint64 before, qint64 taken)
{
    context.insert(EXTRACTION_TIME, qint64(before + taken));
}

ArchiveTaskEnd runArchiveTask(workflow::WorkflowContext& context, qint64 timeBefore,
                              const std::function<bool(const std::shared_ptr<EngineResultContainer>&, QString&)>& book,
                              const EngineResultContainer::ResultCallback& onResult,
                              const EngineResultContainer::ErrorCallback& onError, int waitMs, QString& error)
{
    // Taken before the booking, so a refused booking is charged for the time it took as well.
    const qint64 startTime = archiveTaskNow();
    const auto addTimeSpent = [&] { setExtractionTime(context, timeBefore, archiveTaskNow() - startTime); };
    // The callbacks capture this function's locals by reference, which holds because they run
    // inside the wait below, while those locals still exist.
    std::shared_ptr<EngineResultContainer> container = EngineResultContainer::createContainer(
        onResult,
        [&](const QString& engineId, const QString& text) {
            if (onError)
                onError(engineId, text);
            addTimeSpent();
        },
        1);
    // Refused stands unless the booking succeeds; only then is there anything to wait for.
    ArchiveTaskEnd end = ArchiveTaskEnd::Refused;
    if (book(container, error))
        end = container->wait(waitMs) ? ArchiveTaskEnd::Answered : ArchiveTaskEnd::NoAnswer;
    container.reset();
    // An answered task is left alone here: the error path has already written its time, and a
    // result callback writes the engine's own figure, which this would overwrite.
    if (end != ArchiveTaskEnd::Answered)
        addTimeSpent();
    return end;
}

// Each missing piece leaves its member at the default, so callers check isValid() before using the
// kernel or the engine id.
ArchiveTaskTarget archiveTaskTarget(const workflow::WorkflowContext& context)
{
    ArchiveTaskTarget target;
    if (!context.m_services)
        return target;
    target.kernel = context.m_services->get<CoreEngineKernel>();
    if (const CoreStatusManager* statusManager = context.m_services->get<CoreStatusManager>())
        target.engineId = firstArchiveEngine(*statusManager);
    return target;
}

} // namespace tesk::core
