/*
 * Lists one page of a request's children, optionally narrowed to sanitized files or to those still
 * in progress. run() checks the request, the caller's right and the filter texts in turn, and the
 * first check that fails puts its code into the error variable and ends the block. The checked
 * values go into one filter map, which getFilterFiles() hands to the database; it then builds a
 * map per row, with prepareProcessInfo() adding progress and result. The output variable is
 * written only when all of that succeeded.
 */
#include "core/results/filterfileblock.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/results/childqueries.h"
#include "core/results/resultquery.h"
#include "core/results/storescanstatusblock.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <limits>
#include <memory>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace filterfile {

const QString ACTIONS_RAN_OPTION = QStringLiteral("actions_ran");
const QString VERDICT_OPTION = QStringLiteral("verdict");

// The progress of a child of a batch still in progress, and of any child
// once done while its parent is not, or once both are.
constexpr int BATCH_CHILD_IN_PROGRESS = 50;
// Below 100 on purpose: a finished child must not look complete while its parent is still being
// processed.
constexpr int CHILD_DONE_PARENT_RUNNING = 95;
constexpr int CHILD_AND_PARENT_DONE = 100;

// The pattern is anchored, so the whole text has to match: "Sanitized" and "sanitized" pass,
// "SANITIZED" and "sanitized files" do not.
bool isSanitizedWording(const QString& text)
{
    static const QRegularExpression wording(QRegularExpression::anchoredPattern(QStringLiteral("[Ss]anitized")));
    return wording.match(text).hasMatch();
}

// Allows at most one whitespace character between the words: "In Progress", "in progress" and
// "inprogress" pass, while "IN PROGRESS" and a text with two spaces are refused.
bool isInProgressWording(const QString& text)
{
    static const QRegularExpression wording(
        QRegularExpression::anchoredPattern(QStringLiteral("(in|In)\\s?[Pp]rogress")));
    return wording.match(text).hasMatch();
}

// Decides the key that names the parent, the progress of running children and the "is_batch" entry
// of the filter, so these three always agree.
bool isBatch(const ScanRequest& request)
{
    return request.requestType == QLatin1String("batch");
}

} // namespace filterfile

FilterFileBlock::FilterFileBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    declareChildQueryOptions(*this);
    // Query parameters arrive as texts; the page reads them as whole numbers
    // itself, and an empty filter text is no filter.
    for (const QString& number : {FIRST_INDEX_OPTION, PAGE_SIZE_OPTION})
        addBlockOption(number, BlockOption::Optional, BlockOption::Reference,
                       BlockOption::Number | BlockOption::String);
    for (const QString& text : {filterfile::ACTIONS_RAN_OPTION, filterfile::VERDICT_OPTION})
        addBlockOption(text, BlockOption::Optional, BlockOption::Reference,
                       BlockOption::String | BlockOption::ConvertibleToString);
}

FilterFileBlock::~FilterFileBlock() = default;

bool FilterFileBlock::getFetchPermission(quint32 owner)
{
    return fetchAllowedByOptions(*this, owner);
}

bool FilterFileBlock::run()
{
    using namespace filterfile;
    const QString dataId = getBlockOptionValue(DATA_ID_OPTION).toString();
    const QString actionsRan = getBlockOptionValue(ACTIONS_RAN_OPTION).toString();
    const QString verdict = getBlockOptionValue(VERDICT_OPTION).toString();
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("FilterFileBlock"));
    const QString errorKey = getBlockOptionValue(RESULT_ERROR_OPTION).toString();
    if (!scanDb)
        return false;
    // Common end of the refusals: stores the code under the error variable's name and returns
    // false. An empty warning skips the log entry, as for a caller without the right to see the
    // request.
    const auto refuse = [&](const QString& code, const QString& warning, int logId) {
        if (!warning.isEmpty()) {
            TESK_LOG(Log::WARNING, logId, workflowLogCategory(), warning,
                     Log::createLogParameter(DATA_ID_OPTION, dataId));
        }
        m_context.insert(errorKey, code);
        return false;
    };

    const std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(dataId);
    if (!request)
        return refuse(INVALID_DATA_ID_ERROR,
                      QStringLiteral("Failed to filter files. Scan request not found or invalid"), 5108);
    // Comes before the filter texts are judged, so a caller without the right learns nothing about
    // them and gets the permission code alone.
    if (!getFetchPermission(request->userId))
        return refuse(PERMISSION_ERROR, QString(), 0);

    QVariantMap filter{{DATA_ID_OPTION, dataId}};
    // The two filters exclude each other. Further down at most one of them can be in the map.
    if (!actionsRan.isEmpty() && !verdict.isEmpty()) {
        return refuse(INVALID_INPUT_ERROR,
                      QStringLiteral("Failed to filter files. Both actions_ran and verdict have data at the same time"),
                      0);
    }
    if (!actionsRan.isEmpty()) {
        if (!isSanitizedWording(actionsRan))
            return refuse(INVALID_ACTIONS_ERROR, QStringLiteral("Failed to filter files. Invalid actions_ran"), 0);
        // The sanitization steps record the action under this text, and the
        // database matches one element of the recorded list exactly.
        filter.insert(ACTIONS_RAN_OPTION, ACTION_SANITIZE);
    }
    if (!verdict.isEmpty()) {
        if (!isInProgressWording(verdict))
            return refuse(INVALID_VERDICT_ERROR, QStringLiteral("Failed to filter files. Invalid verdict"), 0);
        // The caller's wording is only checked, not passed on; the database receives the number of
        // the verdict.
        filter.insert(VERDICT_OPTION, int(Verdict::InProgress));
    }

    // The lower bound of 0 matters for the cast: a negative index turned into quint64 would become
    // a huge one.
    const auto firstIndex = quint64(
        workflow::wholeNumberOption(*this, FIRST_INDEX_OPTION, 0, 0, std::numeric_limits<qint64>::max()));
    const quint64 pageSize = readPageSize(*this);
    filter.insert(FIRST_INDEX_OPTION, firstIndex);
    filter.insert(PAGE_SIZE_OPTION, quint32(pageSize));
    // The ids come from the request just read, so the database can find the children without
    // resolving the data id again.
    filter.insert(QStringLiteral("request_id"), request->requestId);
    filter.insert(QStringLiteral("instance_id"), int(request->instanceId));
    filter.insert(QStringLiteral("is_batch"), isBatch(*request));

    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    quint64 total = 0;
    QVariantList details;
    try {
        // The total comes back through the reference. A tesk::Exception thrown on the way is
        // logged and ends the block without an output; other exception types pass through.
        details = getFilterFiles(*scanDb, *request, filter, dataId, total);
    } catch (const Exception&) {
        TESK_LOG(Log::ERROR, 5110, workflowLogCategory(), QStringLiteral("Failed to get filtered files from database"),
                 Log::createLogParameter(DATA_ID_OPTION, dataId));
        return false;
    }
    m_context.insert(output, QVariantMap{{QStringLiteral("total"), total}, {QStringLiteral("details"), details}});
    return true;
}

QVariantList FilterFileBlock::getFilterFiles(ScanDb& scanDb, const ScanRequest& request, const QVariantMap& filter,
                                             const QString& dataId, quint64& total)
{
    QString error;
    const auto [rows, matching] = scanDb.getFilterChildFilesIds(filter, error);
    if (!error.isEmpty())
        throw Exception(error, 0);

    const QString parentKey = filterfile::isBatch(request) ? resultkey::BATCH_ID : resultkey::PARENT_DATA_ID;
    // Empty until the first running child of an archive needs it, then reused for the rest of the
    // page, so the parent's scan results are queried at most once and not per row.
    std::optional<int> archiveProgress;
    QVariantList children;
    children.reserve(rows.size());
    for (const FilteredFilesInfo& row : rows) {
        QVariantMap child = listedFileMap(row);
        child.insert(parentKey, dataId);
        child.insert(resultkey::FILES_EXTRACTED_COUNT, row.filesExtractedCount);
        child.insert(resultkey::PROCESS_INFO, prepareProcessInfo(scanDb, request, row, archiveProgress));
        children.append(child);
    }
    // The count covers all matches and not just this page: 30 matches read 10 at a time give 10
    // rows and a total of 30. A page without rows reports 0.
    total = rows.isEmpty() ? 0 : matching;
    return children;
}

QVariantMap FilterFileBlock::prepareProcessInfo(ScanDb& scanDb, const ScanRequest& request,
                                                const FilteredFilesInfo& row, std::optional<int>& archiveProgress)
{
    using namespace filterfile;
    const bool childRunning = row.verdict == Verdict::InProgress;
    // A duration of -1 marks a parent that is still running. A finished child thus shows 95 under
    // such a parent and 100 once the parent has a duration.
    const int doneProgress = request.duration != -1 ? CHILD_AND_PARENT_DONE : CHILD_DONE_PARENT_RUNNING;
    int progress = doneProgress;
    // Children of a batch get a fixed value while running, so no scan results are read for them.
    if (childRunning && isBatch(request)) {
        progress = BATCH_CHILD_IN_PROGRESS;
    } else if (childRunning) {
        // A running child of an archive shows the progress of the archive itself, computed from
        // the parent's request and results, so all running rows of the page carry the same number.
        if (!archiveProgress) {
            const QList<ScanResult> results =
                scanDb.queryScanResults(request.dataId, request.requestId, request.instanceId, true);
            archiveProgress = StoreScanStatusBlock::countProgressValue(&request, results);
        }
        progress = *archiveProgress;
    }
    // For a running child the stored result text is replaced by "Processing"; the verdict list
    // still comes from the row.
    return {
        {QStringLiteral("post_processing"), postProcessingOf(row)},
        {QStringLiteral("verdicts"), verdictsOf(row)},
        {resultkey::PROGRESS_PERCENTAGE, progress},
        {QStringLiteral("result"), childRunning ? QStringLiteral("Processing") : row.result},
    };
}

} // namespace tesk::core
