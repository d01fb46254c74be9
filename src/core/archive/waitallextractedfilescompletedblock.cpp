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
// The unreported members named in the log of an archive that fails.
constexpr int UNREPORTED_NAMED = 50;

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

    // A member counted here but lost on another instance never reports
    // done: the wait always has a deadline, the definition's, else the
    // rule's scan time-out, else the default rule's.
    QVariant timeout = getBlockOptionValue(ARCHIVE_TIMEOUT_OPTION);
    if (archiveTaskTimes(timeout).engineMs == 0)
        timeout = m_context.m_variables.value(RULE_SCAN_TIMEOUT_VARIABLE);
    const bool timeoutGiven = archiveTaskTimes(timeout).engineMs > 0;
    if (!timeoutGiven)
        timeout = DEFAULT_RULE_SCAN_TIMEOUT_MINUTES;
    const QDeadlineTimer deadline(qint64(archiveTaskTimes(timeout).engineMs));
    m_context.insert(ARCHIVE_MEMBERS_DEADLINE, QDateTime::currentMSecsSinceEpoch() + deadline.remainingTime());
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Without the cache nobody can count the children.
    Completion completion = Completion::Unknown;
    while (cache && !isInterrupted()) {
        completion = cache->checkAllChildExtractedFilesCompleted(dataId);
        // A cache that cannot answer is asked again until the deadline;
        // where nothing gave a time-out the first failed question ends it.
        // A lost record does not come back.
        if (completion == Completion::Completed || completion == Completion::Lost || deadline.hasExpired()
            || (completion == Completion::Unknown && !timeoutGiven))
            break;
        waitStep();
    }
    m_context.insert(waitVariable, (stored == -1 ? 0 : stored) + QDateTime::currentMSecsSinceEpoch() - before);
    if (completion != Completion::Completed && !isInterrupted()) {
        if (completion == Completion::Unknown || completion == Completion::Lost)
            _notCounted(dataId, cache);
        else
            _timedOut(dataId, timeout, cache);
    }

    _releaseExtractedWorkflows(deadline);
    // Nothing to read from a cache that could not answer or lost the record.
    if (cache && completion != Completion::Unknown && completion != Completion::Lost)
        _readArchiveResults(dataId);
    return true;
}

void WaitAllExtractedFilesCompletedBlock::_timedOut(const QString& dataId, const QVariant& timeout,
                                                    RedisManager* cache)
{
    TESK_LOG(Log::WARNING, 4683, workflowLogCategory(),
             QStringLiteral("Timed out waiting for the extracted files of an archive"),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("timeout"), timeout.toString()),
             Log::createLogParameter(QStringLiteral("unreported"), _unreportedMembers(dataId, cache)));
    // Members that never reported may hold a threat: the archive fails
    // rather than going on with what the others left.
    _writeResult(EXTRACT_FAILED);
}

void WaitAllExtractedFilesCompletedBlock::_notCounted(const QString& dataId, RedisManager* cache)
{
    TESK_LOG(Log::WARNING, 4684, workflowLogCategory(),
             QStringLiteral("Could not learn from the shared cache whether the extracted files of an archive completed"),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("unreported"), _unreportedMembers(dataId, cache)));
    // Members nobody counted may never have been scanned: the archive fails.
    _writeResult(EXTRACT_FAILED);
}

QString WaitAllExtractedFilesCompletedBlock::_unreportedMembers(const QString& dataId, RedisManager* cache)
{
    // The members the shared database holds, with their verdicts, and the
    // cache's count of those that reported: a member whose instance died
    // after its scan keeps its verdict but never reported, one whose
    // message no instance took has no verdict.
    QString named = QStringLiteral("unknown");
    auto* scanDb = requiredService<ScanDb>(blockName());
    const std::unique_ptr<ScanRequest> archive = scanDb ? scanDb->queryScanRequest(dataId) : nullptr;
    if (archive) {
        const QVariantMap filter{{QStringLiteral("data_id"), dataId},
                                 {QStringLiteral("request_id"), archive->requestId},
                                 {QStringLiteral("instance_id"), int(archive->instanceId)},
                                 {QStringLiteral("is_batch"), false},
                                 {QStringLiteral("first_index"), quint64(0)},
                                 {QStringLiteral("page_size"), quint32(UNREPORTED_NAMED)}};
        QString error;
        const auto [members, total] = scanDb->getFilterChildFilesIds(filter, error);
        if (error.isEmpty()) {
            QStringList listed;
            for (const FilteredFilesInfo& member : members)
                listed.append(QStringLiteral("%1 (%2)").arg(member.dataId, verdictToString(member.verdict, true)));
            named = QStringLiteral("%1 members: %2").arg(members.isEmpty() ? 0 : total).arg(listed.join(QStringLiteral(", ")));
        }
    }
    const QStringList counts =
        cache ? cache->getCachingValues(dataId, {DIRECT_CHILD_EXTRACTED_FILES, CHILD_FILES_COMPLETED}) : QStringList();
    if (counts.size() == 2 && !counts[0].isEmpty())
        named += QStringLiteral("; %1 of %2 reported").arg(counts[1].toLongLong()).arg(counts[0].toLongLong());
    return named;
}

void WaitAllExtractedFilesCompletedBlock::_writeResult(int code)
{
    if (!getBlockOptionValue(workflow::OUTPUT_OPTION).toString().isEmpty())
        writeExtractResult(*this, m_context, code);
}

void WaitAllExtractedFilesCompletedBlock::_releaseExtractedWorkflows(const QDeadlineTimer& deadline)
{
    const QSharedPointer<ExtractedWorkflowList> list = extractedWorkflowsOf(m_context.m_variables.value(EXTRACTED_WORKFLOWS));
    while (list) {
        auto& executors = list->executors;
        executors.erase(std::remove_if(executors.begin(), executors.end(),
                                       [](const auto& child) { return child->isFinished(); }),
                        executors.end());
        if (executors.empty())
            break;
        // Past the deadline a local child that hangs must not hold the
        // archive's worker either.
        if (isInterrupted() || deadline.hasExpired()) {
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
