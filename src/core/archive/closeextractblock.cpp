/*
 * Ends an archive's extraction by asking the engine kernel to stop the task on the stored file and
 * waiting for the answer. When there is no usable engine, or the kernel refuses the booking, it
 * logs a warning and asks the kernel to destroy the file directly. The time spent is added to the
 * archive's extraction time, for which the earlier total is kept in a member between the booking
 * and the answer. A failed close does not fail the block.
 */
#include "core/archive/closeextractblock.h"

#include "common/foundation/log/logger.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"

namespace tesk::core {

namespace {

const QString ERROR_OPEN_OPTION = QStringLiteral("error_open");

} // namespace

// The shared declaration supplies the data id, file id, timeout and extraction time that the close
// task reads.
CloseExtractBlock::CloseExtractBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareArchiveTaskOptions(*this);
    // The opening block leaves a boolean; a text is read as one.
    addBlockOption(ERROR_OPEN_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Reference,
                   workflow::BlockOption::String | workflow::BlockOption::Bool);
}

CloseExtractBlock::~CloseExtractBlock() = default;

// The outcome of the close is dropped on purpose here: the block reports success whether the task
// was sent, skipped or refused.
bool CloseExtractBlock::run()
{
    _sendCloseTask();
    return true;
}

// Returns true once the kernel has accepted the booking, even if no answer came in time; false
// when the task was skipped, had no engine or was refused.
bool CloseExtractBlock::_sendCloseTask()
{
    const QString fileId = getBlockOptionValue(ARCHIVE_FILE_ID_OPTION).toString();
    const QString dataId = getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString();
    // Set before the task is booked, because the result callback adds the engine's duration to it.
    // A value that is no number counts as 0.
    m_timeBefore = getBlockOptionValue(ARCHIVE_EXTRACTION_TIME_OPTION).toLongLong();
    // After a failed open no stop task is sent and no file is destroyed. For a text, empty, "0"
    // and "false" read as false and anything else as true.
    if (getBlockOptionValue(ERROR_OPEN_OPTION).toBool())
        return false;

    const ArchiveTaskTarget target = archiveTaskTarget(m_context);
    if (!target.isValid()) {
        TESK_LOG(Log::WARNING, 4654, workflowLogCategory(), QStringLiteral("No engine found for stop task"),
                 Log::createLogParameter(QStringLiteral("block"), blockName()),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId));
        _destroyResource(dataId, fileId);
        return false;
    }

    const ArchiveTaskTimes times = archiveTaskTimes(getBlockOptionValue(ARCHIVE_TIMEOUT_OPTION));
    QString error;
    // The empty error callback means an engine error counts as answered: its time is recorded, but
    // its text is not logged here. The lambdas may capture locals by reference because the call
    // returns only after the wait has ended.
    const ArchiveTaskEnd end = runArchiveTask(
        m_context, m_timeBefore,
        [&](const std::shared_ptr<EngineResultContainer>& container, QString& refusal) {
            return target.kernel->stopArchive(container, fileId, target.engineId, times.engineMs, dataId, refusal);
        },
        [this](const QVariantMap& result) { _handleCloseTask(result); }, {}, times.waitMs, error);
    // No answer also ends here, so the direct destruction below is kept for bookings the kernel
    // never took.
    if (end != ArchiveTaskEnd::Refused)
        return true;
    TESK_LOG(Log::WARNING, 4655, workflowLogCategory(), QStringLiteral("Failed to close file"),
             Log::createLogParameter(QStringLiteral("block"), blockName()),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("file_id"), fileId),
             Log::createLogParameter(QStringLiteral("error"), error));
    _destroyResource(dataId, fileId);
    return false;
}

// Uses the engine's own duration rather than the measured wait. A reply without that key adds 0
// and leaves the earlier total.
void CloseExtractBlock::_handleCloseTask(const QVariantMap& result)
{
    setExtractionTime(m_context, m_timeBefore, qint64(result.value(YVO_EK_KEY_DURATION).toULongLong()));
}

void CloseExtractBlock::_destroyResource(const QString& dataId, const QString& fileId)
{
    // The kernel is looked up again because one caller gets here precisely when the kernel or the
    // engine was missing. Without a kernel the warning below is logged with an empty error text.
    auto* const kernel = requiredService<CoreEngineKernel>(blockName());
    QString error;
    if (kernel && kernel->destroyFile(fileId, error))
        return;
    // The text stays as log readers have always matched it, misspelling and all.
    TESK_LOG(Log::WARNING, 4656, workflowLogCategory(), QStringLiteral("Failed to destroy resouce file"),
             Log::createLogParameter(QStringLiteral("block"), blockName()),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("file_id"), fileId),
             Log::createLogParameter(QStringLiteral("error"), error));
}

} // namespace tesk::core
