#include "core/archive/waitallextractedfilescompletedblock.h"

#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/archive/completedworkflowhandler.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/thread/pooledrun.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <algorithm>

namespace tesk::core {

namespace {

// Nothing of this process announces a child done on another instance.
constexpr int CACHE_POLL_MS = 100;

void waitStep()
{
    PooledRun::waitForFinishedRuns(PooledRun::finishedRuns(), QDeadlineTimer(CACHE_POLL_MS));
}

} // namespace

WaitAllExtractedFilesCompletedBlock::WaitAllExtractedFilesCompletedBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(ARCHIVE_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(WAIT_CHILD_FILES_TIME_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(ARCHIVE_TIMEOUT_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number);
    for (const QString& name : {workflow::OUTPUT_OPTION, ARCHIVE_OUTPUT_DESCRIPTION_OPTION})
        workflow::declareVariableName(*this, name, BlockOption::Optional);
}

WaitAllExtractedFilesCompletedBlock::~WaitAllExtractedFilesCompletedBlock() = default;

bool WaitAllExtractedFilesCompletedBlock::run()
{
    using Completion = RedisManager::ChildrenCompletion;
    const QString waitVariable = getBlockOptionValue(WAIT_CHILD_FILES_TIME_OPTION).toString();
    const qint64 stored = m_context.m_variables.value(waitVariable).toLongLong();
    const QString dataId = getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString();
    auto* cache = requiredService<RedisManager>(blockName());

    // A child counted here but lost on another instance never reports
    // done: without a deadline the archive would hold its worker for good.
    const QVariant timeout = getBlockOptionValue(ARCHIVE_TIMEOUT_OPTION);
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    if (timeout.isValid())
        deadline.setRemainingTime(qint64(archiveTaskTimes(timeout).engineMs));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Without the cache nobody can count the children.
    Completion completion = Completion::Unknown;
    while (cache && !isInterrupted()) {
        completion = cache->checkAllChildExtractedFilesCompleted(dataId);
        // A cache that cannot answer is asked again until the deadline; with
        // none it would be asked for good.
        if (completion == Completion::Completed || deadline.hasExpired()
            || (completion == Completion::Unknown && deadline.isForever()))
            break;
        waitStep();
    }
    m_context.insert(waitVariable, (stored == -1 ? 0 : stored) + QDateTime::currentMSecsSinceEpoch() - before);
    if (completion != Completion::Completed && !isInterrupted()) {
        if (completion == Completion::Unknown)
            _notCounted(dataId);
        else
            _timedOut(dataId);
    }

    _releaseExtractedWorkflows();
    // Nothing to read from a cache that could not answer or lost the record.
    if (cache && completion != Completion::Unknown)
        _readArchiveResults(dataId);
    return true;
}

void WaitAllExtractedFilesCompletedBlock::_timedOut(const QString& dataId)
{
    TESK_LOG(Log::WARNING, 4683, workflowLogCategory(),
             QStringLiteral("Timed out waiting for the extracted files of an archive"),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("timeout"), getBlockOptionValue(ARCHIVE_TIMEOUT_OPTION).toString()));
    // The archive's own result, so that members never counted done keep it
    // from being reported clean.
    _writeResult(EXTRACT_TIMEOUT);
}

void WaitAllExtractedFilesCompletedBlock::_notCounted(const QString& dataId)
{
    TESK_LOG(Log::WARNING, 4684, workflowLogCategory(),
             QStringLiteral("Could not learn from the shared cache whether the extracted files of an archive completed"),
             Log::createLogParameter(QStringLiteral("data_id"), dataId));
    // Members nobody counted may never have been scanned: the archive fails.
    _writeResult(EXTRACT_FAILED);
}

void WaitAllExtractedFilesCompletedBlock::_writeResult(int code)
{
    if (!getBlockOptionValue(workflow::OUTPUT_OPTION).toString().isEmpty())
        writeExtractResult(*this, m_context, code);
}

void WaitAllExtractedFilesCompletedBlock::_releaseExtractedWorkflows()
{
    const QSharedPointer<ExtractedWorkflowList> list = extractedWorkflowsOf(m_context.m_variables.value(EXTRACTED_WORKFLOWS));
    while (list) {
        auto& executors = list->executors;
        executors.erase(std::remove_if(executors.begin(), executors.end(),
                                       [](const auto& child) { return child->isFinished(); }),
                        executors.end());
        if (executors.empty())
            break;
        if (isInterrupted()) {
            stopExtractedWorkflows(*list);
            break;
        }
        waitStep();
    }
    // Children still in the list (only after a stop) go with it once their
    // runs have ended.
    m_context.m_variables.remove(EXTRACTED_WORKFLOWS);
}

void WaitAllExtractedFilesCompletedBlock::_readArchiveResults(const QString& dataId)
{
    auto* cache = requiredService<RedisManager>(blockName());
    const QStringList values = cache->getCachingValues(
        dataId, {ARCHIVE_TOTAL_EXTRACTED_COUNT, WORST_DATA_ID_STRING, WORST_REQUEST_ID_STRING, WORST_COUNT_STRING,
                 ARCHIVE_BLOCKED_REASON});
    if (values.size() != 5)
        return;
    if (auto* scanDb = requiredService<ScanDb>(blockName()))
        scanDb->setTotalExtractedFiles(dataId, quint64(qMax(0, values[0].toInt())));
    m_context.insert(WORST_DATA_ID_STRING, values[1]);
    m_context.insert(WORST_REQUEST_ID_STRING, values[2].toULongLong());
    m_context.insert(WORST_COUNT_STRING, values[3].toUInt());
    m_context.insert(ARCHIVE_BLOCKED_REASON, QJsonDocument::fromJson(values[4].toUtf8()).array().toVariantList());
}

} // namespace tesk::core
