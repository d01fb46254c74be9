/*
 * Paces the child workflows of an archive and merges what each finished one found into the
 * archive's context. The children sit in a list shared through one context variable: the start
 * step works on its last entry, and the collecting step takes finished executors out, runs the
 * fold on their contexts and destroys them. The fold reads the child's variables first and asks
 * the scan database for what they lack, then combines the values with those the archive already
 * holds. The collecting step also notes the process-wide count of finished runs, which the waiting
 * step sleeps on, so a look at the list belongs before each wait.
 */
#include "core/archive/completedworkflowhandler.h"

#include "core/archive/archiveconstants.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "rest/configdb.h"

#include "common/extension/cshrdwire.h"
#include "common/foundation/log/logger.h"
#include "communication/frontendtimeout.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <algorithm>

namespace tesk::core {

namespace {

const QString OUTPUT_OPTION = QStringLiteral("output");
const QString OUTPUT_DESCRIPTION_OPTION = QStringLiteral("output_description");
const QString HANDLER_NAME = QStringLiteral("CompletedWorkflowHandler");

// Variables of a finished child, and of the archive where it keeps the same
// fact, as the scan and verdict blocks leave them.
const QString DATA_ID = QStringLiteral("data_id");
const QString REQUEST_ID = QStringLiteral("request_id");
const QString VERDICT = QStringLiteral("_verdict");
const QString ALLOWED = QStringLiteral("allowed");
const QString SANITIZE_FAILED = cshrd::field::sanitizeFailed();
const QString PREVENT_DATA_LEAK_FAILED = cshrd::field::preventDataLeakFailed();
const QString SANITIZE_CLASSIFICATION = QStringLiteral("_sanitize_classification");
const QString SANITIZED_FILE_ID = QStringLiteral("sanitized_file.file_id");
// The file id has to stay first: takeOfficeOutputs() marks the resource named by the first key as
// in use. The same holds for the watermarked keys below.
const QStringList SANITIZED_FILE_KEYS = {SANITIZED_FILE_ID, QStringLiteral("sanitized_file.filename"),
                                         QStringLiteral("sanitized_file.converted_to")};
const QString WATERMARKED_FILE_ID = QStringLiteral("watermarked_file.file_id");
const QStringList WATERMARKED_FILE_KEYS = {WATERMARKED_FILE_ID, QStringLiteral("watermarked_file.filename"),
                                           QStringLiteral("watermarked_file.converted_to")};

// The archive-limit verdicts of a child and the extraction result each makes
// the archive report.
const QMap<Verdict, YvoEkmExtractResult> LIMIT_RESULTS = {
    {Verdict::ExceededArchiveDepth, EXTRACT_EXCEED_MAX_DEPTH},
    {Verdict::ExceededArchiveSize, EXTRACT_EXCEED_MAX_SIZE},
    {Verdict::ExceededArchiveFileNumber, EXTRACT_EXCEED_MAX_NUMBER},
    {Verdict::ExceededArchiveTimeout, EXTRACT_TIMEOUT},
};

// Only the archive fold knows these two.
constexpr quint16 FOLDED_FAILED = FOLDED_FAILED_VERDICT;
constexpr quint16 FOLDED_NOT_SCANNED = FOLDED_NOT_SCANNED_VERDICT;

// Tests the stored type, not whether the value could be converted: the text "5", a boolean or a
// missing variable is no integer here.
bool holdsInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Keeps a missing variable apart from a text one, since toString() would turn both an absent value
// and an empty text into an empty string.
bool holdsText(const QVariant& value)
{
    return value.typeId() == QMetaType::QString;
}

} // namespace

QVariant extractedWorkflowsValue(const QSharedPointer<ExtractedWorkflowList>& list)
{
    // The variant carries the shared pointer, so a copy of the value is one more owner of the same
    // list; the executors themselves are never copied.
    return QVariant::fromValue(list);
}

int maxRunningExtractedWorkflows()
{
    // Worked out once, on the first call, and kept for the life of the process. With 8 usable
    // threads the limit is 32; the lower bound of 1 keeps it at 4 or more.
    static const int most = 4 * std::max(1, QThread::idealThreadCount());
    return most;
}

QSharedPointer<ExtractedWorkflowList> extractedWorkflowsOf(const QVariant& value)
{
    // The type must match exactly and no conversion is tried, so callers need only check the
    // result for null, whether the variable is absent or holds something else.
    if (value.metaType() != QMetaType::fromType<QSharedPointer<ExtractedWorkflowList>>())
        return {};
    return value.value<QSharedPointer<ExtractedWorkflowList>>();
}

// The count starts at its present value, so a wait that comes before the first look at the list
// does not return at once for runs that ended before this block was made.
CompletedWorkflowHandler::CompletedWorkflowHandler(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
    , m_finishedRunsSeen(PooledRun::finishedRuns())
{
    addBlockOption(OUTPUT_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Literal,
                   workflow::BlockOption::String);
    addBlockOption(OUTPUT_DESCRIPTION_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Literal,
                   workflow::BlockOption::String);
}

CompletedWorkflowHandler::~CompletedWorkflowHandler() = default;

bool CompletedWorkflowHandler::_isEmptyWorkflowList() const
{
    const QSharedPointer<ExtractedWorkflowList> list = extractedWorkflowsOf(m_context.m_variables.value(EXTRACTED_WORKFLOWS));
    return !list || list->executors.empty();
}

bool CompletedWorkflowHandler::_canStartExtractedWorkflow()
{
    const QSharedPointer<ExtractedWorkflowList> list = extractedWorkflowsOf(m_context.m_variables.value(EXTRACTED_WORKFLOWS));
    if (!list || list->executors.empty())
        return true;
    // Just the last entry is considered. A child appended while the one before it is still
    // unstarted would hide that one from this method, so the newest child has to be started before
    // another is added.
    workflow::WorkflowExecutor& newest = *list->executors.back();
    if (newest.isRunning() || newest.isFinished())
        return true;
    // Children past what the CPUs can serve only wait in the engines' and
    // the database's queues, each on a pool thread of its own that the
    // archive's thread first has to start: a thousand small members ran
    // some eighty at once and cost a sixth more CPU each than sixteen did.
    const auto running = std::count_if(list->executors.cbegin(), list->executors.cend(),
                                       [](const auto& child) { return child->isRunning(); });
    // The newest child has not started at this point, so the count covers its siblings alone. With
    // 4 CPUs the limit is 16: while 16 siblings run, a seventeenth is held back.
    if (running >= maxRunningExtractedWorkflows())
        return false;

    // Stays 0 without a configuration store or a configured maximum. The threshold is then 0 too,
    // which is never above the queue's length, so the queue counts as full.
    quint64 maxQueue = 0;
    if (auto* configDb = requiredService<rest::ConfigDb>(HANDLER_NAME))
        maxQueue = configDb->getConfiguration(SCAN_CONFIGURATION_KEY).value(MAX_QUEUE_PER_AGENT).toULongLong();
    // A quarter of the maximum with the fraction cut off: 500 gives 125, so a queue of 124 lets
    // the child start and one of 125 does not. For 10 the result 2.5 becomes 2, and for 3 it
    // becomes 0, which leaves no room at all.
    const auto threshold = static_cast<quint64>(static_cast<float>(maxQueue * 25) / 100.0);
    auto* statusManager = requiredService<CoreStatusManager>(HANDLER_NAME);
    const bool queueHasRoom = statusManager && threshold > statusManager->getScanQueueInformation();
    // An only child starts even when the queue is full; otherwise an archive with nothing else
    // under way would stand still until other work drained the queue.
    if (!queueHasRoom && list->executors.size() != 1)
        return false;
    // Pool threads take no priority of their own: the run goes at the pool's.
    newest.start();
    return true;
}

bool CompletedWorkflowHandler::_handleExtractedWorkflowList(bool continueOnFailure)
{
    // Before the look: a child that finishes after it moves the count.
    m_finishedRunsSeen = PooledRun::finishedRuns();
    const QSharedPointer<ExtractedWorkflowList> list = extractedWorkflowsOf(m_context.m_variables.value(EXTRACTED_WORKFLOWS));
    if (!list)
        return false;
    auto& executors = list->executors;
    // The iterator moves on by hand: past an unfinished child, or to the position erase() returns,
    // because erasing from the vector invalidates the iterator to the erased place.
    for (auto it = executors.begin(); it != executors.end();) {
        if (!(*it)->isFinished()) {
            ++it;
            continue;
        }
        // Ownership moves out of the list before the slot is erased, so the executor and its
        // context live through the fold below and are destroyed at the end of this pass of the
        // loop.
        const std::unique_ptr<workflow::WorkflowExecutor> finished = std::move(*it);
        it = executors.erase(it);
        // An executor without a context has nothing to fold and is just dropped from the list.
        workflow::WorkflowContext* child = finished->getContext();
        if (child && !_handleFinishedExtractedFile(*child) && !continueOnFailure)
            break;
    }
    return !executors.empty();
}

void stopExtractedWorkflows(ExtractedWorkflowList& list)
{
    // All children are asked to stop before the first wait begins, so they wind down side by side
    // instead of one after the other.
    for (const auto& child : list.executors) {
        if (!child->isFinished())
            child->stop();
    }
    // One deadline serves the whole list: time spent waiting for one child is gone for those after
    // it. With a time-out of 30000 ms, fifty children share 60000 ms in total.
    const QDeadlineTimer deadline(2LL * tesk::communication::getFrontendTimeout());
    for (const auto& child : list.executors)
        child->wait(deadline);
}

qint64 CompletedWorkflowHandler::_waitForAnyWorkflowFinished(int timeoutMs)
{
    // Not the workflow engine's condition: it is woken before the executor
    // counts as finished, so a look in between would miss that child.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The end of any pooled run in the process ends the wait, including one that belongs to
    // another archive. A return therefore does not prove that a child of this archive finished;
    // the list has to be looked at again.
    PooledRun::waitForFinishedRuns(m_finishedRunsSeen, QDeadlineTimer(timeoutMs));
    return QDateTime::currentMSecsSinceEpoch() - before;
}

bool CompletedWorkflowHandler::_stopExtractedWorkflowsWhenInterrupted()
{
    if (!isInterrupted())
        return false;
    const QSharedPointer<ExtractedWorkflowList> list = extractedWorkflowsOf(m_context.m_variables.value(EXTRACTED_WORKFLOWS));
    // Without a list there is nothing to stop, but the answer is still true, as it reports the
    // interruption and not whether children were stopped.
    if (!list)
        return true;
    TESK_LOG(Log::DEBUG, 9180, workflowLogCategory(), QStringLiteral("Stopping extracted workflows"),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("count"), qulonglong(list->executors.size())));
    // Stopped children stay in the list and are not folded here; the list keeps owning them.
    stopExtractedWorkflows(*list);
    return true;
}

qint64 CompletedWorkflowHandler::_waitingTime(const QString& option)
{
    // Two look-ups: the option's value is the name of a variable, and that variable holds the
    // time. A missing variable converts to 0 by itself; -1 needs its own case because a sum
    // started from it would come out one millisecond short, 499 instead of 500.
    const qint64 stored = m_context.m_variables.value(getBlockOptionValue(option).toString()).toLongLong();
    return stored == -1 ? 0 : stored;
}

// The first five steps and the verdict are independent sums and merges. The verdict is worked out
// once and then handed to both the overall verdict and the limit result, so the two cannot
// disagree about the child.
bool CompletedWorkflowHandler::_handleFinishedExtractedFile(workflow::WorkflowContext& child)
{
    _calculateThreatCountThreatFound(child);
    _calculateExtractDetails(child);
    _calculateSanitizeFailed(child);
    _calculatePreventDataLeakFailed(child);
    _updateThisLevelArchiveTotalNumber(child);
    const Verdict verdict = _calculateExtractedFileVerdict(child);
    _calculateArchiveOverallVerdictAllowedBlockedReason(verdict, child);
    _calculateSanitizePartiallySanitizeTombstoneFile(child);
    _getSanitizeFileAndSanitizeFileName(child);
    _getDlpFileAndDlpFileName(child);
    _parseScanRequest(child);
    writeLimitResult(verdict);
    return true;
}

// A child adds its threat items only when it also carries the threat flag. With 2 items in the
// archive and 3 in a flagged child the archive holds 5; the flag is never taken back by a later
// child.
void CompletedWorkflowHandler::_calculateThreatCountThreatFound(const workflow::WorkflowContext& child)
{
    if (!child.m_variables.value(THREAT_FOUND_VARIABLE).toBool())
        return;
    m_context.insert(THREAT_FOUND_VARIABLE, true);
    m_context.insert(THREAT_ITEMS_VARIABLE, m_context.m_variables.value(THREAT_ITEMS_VARIABLE).toInt()
                                       + child.m_variables.value(THREAT_ITEMS_VARIABLE).toInt());
}

void CompletedWorkflowHandler::_calculateExtractDetails(const workflow::WorkflowContext& child)
{
    const QVariant childDetails = child.m_variables.value(EXTRACTED_FILE_DETAILS);
    if (!holdsInteger(childDetails))
        return;
    // The problem with the lower priority number wins, and on equal numbers the archive keeps the
    // one it has. An archive without an integer there enters the comparison with code 0.
    const QVariant archiveDetails = m_context.m_variables.value(EXTRACTED_FILE_DETAILS);
    int details = holdsInteger(archiveDetails) ? archiveDetails.toInt() : 0;
    if (archiveDetailsPriority(childDetails.toInt()) < archiveDetailsPriority(details))
        details = childDetails.toInt();
    // Code 0 is not written, so the variable stays absent as long as no problem was taken over.
    if (details != 0)
        m_context.insert(EXTRACTED_FILE_DETAILS, details);
}

void CompletedWorkflowHandler::_calculateSanitizeFailed(const workflow::WorkflowContext& child)
{
    // Once true, the flag stays true: later children are no longer read. Until then each child's
    // value is written, so the variable exists as false after a first child without a failure.
    if (!m_context.m_variables.value(SANITIZE_FAILED).toBool())
        m_context.insert(SANITIZE_FAILED, child.m_variables.value(SANITIZE_FAILED).toBool());
}

void CompletedWorkflowHandler::_calculatePreventDataLeakFailed(const workflow::WorkflowContext& child)
{
    // Works like the sanitization flag above: one failing child is enough, and a later success
    // does not clear it.
    if (!m_context.m_variables.value(PREVENT_DATA_LEAK_FAILED).toBool())
        m_context.insert(PREVENT_DATA_LEAK_FAILED, child.m_variables.value(PREVENT_DATA_LEAK_FAILED).toBool());
}

void CompletedWorkflowHandler::_updateThisLevelArchiveTotalNumber(const workflow::WorkflowContext& child)
{
    // Adds the files the child counted below itself. A child without the variable adds 0, so the
    // child's own file is not counted by this step.
    m_context.insert(ARCHIVE_TOTAL_EXTRACTED_COUNT,
                     m_context.m_variables.value(ARCHIVE_TOTAL_EXTRACTED_COUNT).toULongLong()
                         + child.m_variables.value(ARCHIVE_TOTAL_EXTRACTED_COUNT).toULongLong());
}

Verdict CompletedWorkflowHandler::_calculateExtractedFileVerdict(const workflow::WorkflowContext& child)
{
    // Stands when the child has no verdict variable and there is no scan database to ask.
    Verdict verdict = Verdict::Failed;
    if (child.m_variables.contains(VERDICT)) {
        verdict = static_cast<Verdict>(static_cast<quint16>(child.m_variables.value(VERDICT).toUInt()));
    } else if (auto* scanDb = requiredService<ScanDb>(HANDLER_NAME)) {
        // A child the scan database does not know is counted as failed, so
        // that it can only make the archive's verdict worse.
        verdict = scanDb
                      ->getVerdict(child.m_variables.value(DATA_ID).toString(),
                                   child.m_variables.value(REQUEST_ID).toULongLong())
                      .value_or(Verdict::Failed);
    }
    // All the ways to a verdict pass here, so the Failed assumed for an unknown child is folded as
    // 1001 just like a Failed the child reported itself.
    if (verdict == Verdict::Failed)
        return static_cast<Verdict>(FOLDED_FAILED);
    if (verdict == Verdict::NotScanned)
        return static_cast<Verdict>(FOLDED_NOT_SCANNED);
    return verdict;
}

void CompletedWorkflowHandler::_calculateArchiveOverallVerdictAllowedBlockedReason(Verdict verdict,
                                                                                   const workflow::WorkflowContext& child)
{
    // The child's own variable goes first and the database is asked only when it is absent; with
    // neither, the child counts as blocked.
    bool childAllowed = false;
    if (child.m_variables.contains(ALLOWED)) {
        childAllowed = child.m_variables.value(ALLOWED).toBool();
    } else if (auto* scanDb = requiredService<ScanDb>(HANDLER_NAME)) {
        childAllowed = scanDb->getAllowedStatus(child.m_variables.value(DATA_ID).toString(),
                                                child.m_variables.value(REQUEST_ID).toULongLong());
    }

    // Before any child is folded the archive counts as allowed and in progress, which is the
    // starting point the comparison below needs.
    auto overall = static_cast<Verdict>(
        static_cast<quint16>(m_context.m_variables.value(ARCHIVE_OVERALL_VERDICT, int(Verdict::InProgress)).toUInt()));
    bool allowed = m_context.m_variables.value(ARCHIVE_OVERALL_ALLOWED, true).toBool();
    // Three cases: the first blocked child replaces the verdict without comparing priorities; a
    // child with the same allowed state as the archive replaces it only with a lower priority
    // number; an allowed child of a blocked archive changes nothing. So after a blocked child with
    // priority 5, an allowed one with priority 1 leaves the verdict alone, while a blocked one
    // with priority 1 takes over.
    if (!childAllowed && allowed) {
        // The first blocked child decides, whatever the allowed ones said.
        allowed = false;
        overall = verdict;
    } else if (childAllowed == allowed && verdictToPriority(verdict) < verdictToPriority(overall)) {
        overall = verdict;
    }
    m_context.insert(ARCHIVE_OVERALL_VERDICT, int(overall));
    m_context.insert(ARCHIVE_OVERALL_ALLOWED, allowed);

    // Both lists are read as plain integers first, so that equal reasons compare equal whatever
    // number type they were stored with.
    QList<int> reasons;
    for (const QVariant& reason : m_context.m_variables.value(ARCHIVE_BLOCKED_REASON).toList())
        reasons.append(reason.toInt());
    // The reasons of an allowed child are left out, because they did not block anything.
    if (!childAllowed) {
        for (const QVariant& reason : child.m_variables.value(EXTRACTED_BLOCKED_REASON).toList())
            reasons.append(reason.toInt());
    }
    // Keeps the first occurrence of each reason and the order: [3, 5] in the archive and [5, 7]
    // from a blocked child give [3, 5, 7].
    QVariantList distinct;
    for (const int reason : reasons) {
        if (!distinct.contains(reason))
            distinct.append(reason);
    }
    m_context.insert(ARCHIVE_BLOCKED_REASON, distinct);
}

void CompletedWorkflowHandler::_calculateSanitizePartiallySanitizeTombstoneFile(const workflow::WorkflowContext& child)
{
    // The check matters because a missing value would otherwise be read as 0; such a child, like
    // one with a value outside 1 to 3, raises no counter.
    if (!child.m_variables.contains(SANITIZE_CLASSIFICATION))
        return;
    QString counter;
    switch (child.m_variables.value(SANITIZE_CLASSIFICATION).toInt()) {
    case 1:
        counter = DIRECT_CHILD_PARTIALLY_FILES;
        break;
    case 2:
        counter = DIRECT_CHILD_SANITIZED_FILES;
        break;
    case 3:
        counter = DIRECT_CHILD_TOMBSTONE_FILES;
        break;
    default:
        return;
    }
    m_context.insert(counter, m_context.m_variables.value(counter).toULongLong() + 1);
}

void CompletedWorkflowHandler::_getSanitizeFileAndSanitizeFileName(const workflow::WorkflowContext& child)
{
    takeOfficeOutputs(child, SANITIZED_FILE_KEYS);
}

void CompletedWorkflowHandler::_getDlpFileAndDlpFileName(const workflow::WorkflowContext& child)
{
    takeOfficeOutputs(child, WATERMARKED_FILE_KEYS);
}

// Only a boolean true in the archive's variable lets outputs through; a text "true" does not. Keys
// the child lacks leave the archive's earlier values in place, and a later child's text value
// replaces an earlier one.
void CompletedWorkflowHandler::takeOfficeOutputs(const workflow::WorkflowContext& child, const QStringList& keys)
{
    const QVariant extractOffice = m_context.m_variables.value(IS_EXTRACT_OFFICE_STRING);
    if (extractOffice.typeId() != QMetaType::Bool || !extractOffice.toBool())
        return;
    for (const QString& key : keys) {
        const QVariant value = child.m_variables.value(key);
        if (holdsText(value))
            m_context.insert(key, value);
    }
    // Keeps the output alive in the engine kernel until the archive is
    // rebuilt; a failure only shortens its life there.
    const QVariant fileId = child.m_variables.value(keys.first());
    if (auto* kernel = requiredService<CoreEngineKernel>(HANDLER_NAME)) {
        QString error;
        kernel->markResourceUsage(holdsText(fileId) ? fileId.toString() : QString(), error);
    }
}

// A child that already names a worst file, as an archive with folded children of its own does,
// passes that file up unchanged. Any other child stands for itself, with its own count and the
// request id from the scan database.
void CompletedWorkflowHandler::_parseScanRequest(const workflow::WorkflowContext& child)
{
    QVariant worstDataId = child.m_variables.value(WORST_DATA_ID_STRING);
    quint64 worstRequestId = child.m_variables.value(WORST_REQUEST_ID_STRING).toULongLong();
    quint32 worstCount = child.m_variables.value(WORST_COUNT_STRING).toUInt();
    if (!child.m_variables.contains(WORST_DATA_ID_STRING)) {
        worstDataId = child.m_variables.value(DATA_ID);
        worstCount = child.m_variables.value(SUSPICIOUS_OR_INFECTED_COUNT_VARIABLE).toUInt();
        auto* scanDb = requiredService<ScanDb>(HANDLER_NAME);
        const std::unique_ptr<ScanRequest> request =
            scanDb ? scanDb->queryScanRequest(worstDataId.toString()) : nullptr;
        // Without a request there is no request id to go with the data id, so the child is not
        // considered as the worst one.
        if (!request) {
            TESK_LOG(Log::DEBUG, 4038, workflowLogCategory(), QStringLiteral("Worst scan request is null"),
                     Log::createLogParameter(WORST_DATA_ID_STRING, worstDataId.toString()));
            return;
        }
        worstRequestId = request->requestId;
    }
    if (!holdsText(worstDataId)) {
        TESK_LOG(Log::DEBUG, 4037, workflowLogCategory(), QStringLiteral("worst_data_id is invalid"));
        return;
    }
    // On equal counts the archive keeps its earlier worst child.
    if (m_context.m_variables.value(WORST_DATA_ID_STRING).toString().isEmpty()
        || worstCount > m_context.m_variables.value(WORST_COUNT_STRING).toUInt()) {
        // The three values are written together so that they describe the same file. The first
        // candidate is taken even with a count of 0; after that a stored count of 2 gives way to 3
        // but not to 2.
        m_context.insert(WORST_DATA_ID_STRING, worstDataId);
        m_context.insert(WORST_REQUEST_ID_STRING, worstRequestId);
        m_context.insert(WORST_COUNT_STRING, worstCount);
    }
}

void CompletedWorkflowHandler::writeLimitResult(Verdict verdict)
{
    // The options are read only after a match, so a child without a limit verdict never touches
    // them. When several children hit limits, the one folded last leaves its code and text.
    const auto limit = LIMIT_RESULTS.constFind(verdict);
    if (limit == LIMIT_RESULTS.cend())
        return;
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(), int(limit.value()));
    m_context.insert(getBlockOptionValue(OUTPUT_DESCRIPTION_OPTION).toString(),
                     convertExtractResultToString(limit.value()));
}

} // namespace tesk::core
