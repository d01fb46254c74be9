#pragma once

#include "workflow/baseworkflowblock.h"
#include "workflow/workflowexecutor.h"

#include "common/foundation/util/verdict.h"

#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>
#include <QtCore/QVariant>

#include <memory>
#include <vector>

namespace tesk::core {

// An archive's child workflow executors, oldest first: one per extracted
// entry, each made with a kept context. The archive's context shares the
// list through a QSharedPointer under EXTRACTED_WORKFLOWS (which child
// contexts never inherit), so the list and the executors it still holds go
// when the archive's context lets go of it, on the archive's thread that
// created them; an executor's destructor waits for its started run.
struct ExtractedWorkflowList
{
    std::vector<std::unique_ptr<workflow::WorkflowExecutor>> executors;
};

// The context value that shares the list.
QVariant extractedWorkflowsValue(const QSharedPointer<ExtractedWorkflowList>& list);
// How many of one archive's children run at once at most: four per CPU the
// process may use. Any thread.
int maxRunningExtractedWorkflows();

// The list a context value shares; null for any other value.
QSharedPointer<ExtractedWorkflowList> extractedWorkflowsOf(const QVariant& value);

// Asks every unfinished child to stop and waits for them, at most twice the
// front-end time-out in all, so that a shutdown never hangs on an archive.
void stopExtractedWorkflows(ExtractedWorkflowList& list);

// Base of the archive blocks that wait for an archive's children: starts the
// newest child while the core's scan queue has room and few enough of its
// siblings run, collects the children that finished and folds each one's
// results into the archive's context (verdict, allowed flag and blocking
// verdicts, threats, extraction problem, sanitization and leak-prevention
// failures, sanitization counts, office outputs, worst child, archive
// limits). Writes nothing to the scan database.
//
// Options "output" and "output_description": the archive variables that
// receive the extraction result code, and its text, of a child that ran into
// an archive limit.
//
// Runs on the archive workflow's thread, the only one that touches the
// list, the archive's context and, once their runs have finished, the
// children's contexts. Services from the run's registry: the configuration
// store, the core status manager, the scan database and the engine kernel;
// without one, what it would answer counts as unknown (no queue room, no
// verdict, blocked, no resource marked).
class CompletedWorkflowHandler : public workflow::BaseWorkflowBlock
{
public:
    explicit CompletedWorkflowHandler(workflow::WorkflowContext& context);
    ~CompletedWorkflowHandler() override;

protected:
    // True when the archive has no list or an empty one.
    bool _isEmptyWorkflowList() const;
    // Starts the newest child when fewer of its siblings run than
    // maxRunningExtractedWorkflows() and it is the only one or the scan
    // queue is below a quarter of "max_queue_per_agent"; false only when it
    // holds that child back. True at once for no child or a newest one
    // already started.
    bool _canStartExtractedWorkflow();
    // Folds and deletes every finished child, the others keeping their
    // order; true while children remain. Folds never fail, so the flag that
    // asks to go on after a failed fold changes nothing.
    bool _handleExtractedWorkflowList(bool continueOnFailure);
    // One waiting step: until a run of the process has finished since the
    // last _handleExtractedWorkflowList() began looking (at once when one
    // has, so no child's end is missed between the look and the wait) or
    // timeoutMs pass; the milliseconds it took. The time-out only bounds
    // the wait for what no run's end announces (room in the scan queue, a
    // stop request).
    qint64 _waitForAnyWorkflowFinished(int timeoutMs);
    // When the run's thread has been asked to stop: asks every unfinished
    // child to stop and waits for them, at most twice the front-end
    // time-out in all, and returns true, so that a shutdown never hangs on
    // an archive. False, doing nothing, otherwise.
    bool _stopExtractedWorkflowsWhenInterrupted();
    // The archive variable the option names as a waiting time: absent or
    // -1 reads 0.
    qint64 _waitingTime(const QString& option);

    // Folds one finished child's context into the archive's; always true.
    // Throws tesk::Exception when a child ran into an archive limit and
    // "output" or "output_description" cannot be read.
    bool _handleFinishedExtractedFile(workflow::WorkflowContext& child);

    // The steps of the fold, in its order.
    void _calculateThreatCountThreatFound(const workflow::WorkflowContext& child);
    void _calculateExtractDetails(const workflow::WorkflowContext& child);
    void _calculateSanitizeFailed(const workflow::WorkflowContext& child);
    void _calculatePreventDataLeakFailed(const workflow::WorkflowContext& child);
    void _updateThisLevelArchiveTotalNumber(const workflow::WorkflowContext& child);
    // The child's verdict as the fold counts it: Failed as 1001, Not
    // Scanned as 1006; a child the scan database does not know is Failed.
    Verdict _calculateExtractedFileVerdict(const workflow::WorkflowContext& child);
    void _calculateArchiveOverallVerdictAllowedBlockedReason(Verdict verdict, const workflow::WorkflowContext& child);
    void _calculateSanitizePartiallySanitizeTombstoneFile(const workflow::WorkflowContext& child);
    void _getSanitizeFileAndSanitizeFileName(const workflow::WorkflowContext& child);
    void _getDlpFileAndDlpFileName(const workflow::WorkflowContext& child);
    void _parseScanRequest(const workflow::WorkflowContext& child);

private:
    // The process's count of finished runs when the list was last looked at.
    quint64 m_finishedRunsSeen;
    void takeOfficeOutputs(const workflow::WorkflowContext& child, const QStringList& keys);
    void writeLimitResult(Verdict verdict);
};

} // namespace tesk::core

Q_DECLARE_METATYPE(QSharedPointer<tesk::core::ExtractedWorkflowList>)
