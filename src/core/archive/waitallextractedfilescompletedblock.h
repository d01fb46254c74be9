#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QDeadlineTimer>

namespace tesk::core {

class RedisManager;

// Ends an archive "data_id" of a hub once no entry is left: waits, polling
// the shared cache every 100 ms (sooner when a run of this process ends),
// until the cache reports every child of the archive done on whichever
// instance ran it, adds that time to the archive variable
// "wait_child_files_time" names, then lets go of the local children without
// folding them (their results are in the cache) and copies the archive's
// count, worst child and blocked reasons from its hash into the context and
// the count into the scan database.
//
// The wait always ends at a deadline: "timeout" (minutes), else the rule's
// scan time-out (RULE_SCAN_TIMEOUT_VARIABLE), else the default rule's; a
// member counted but lost on another instance, or one that failed after it
// was counted, never reports done. When it passes, the archive gets the
// extract result 15 (EXTRACT_FAILED, so "Failed") in the variables "output"
// and "output_description" name, the log (4683) names the members the
// shared database holds (at most 50, with their verdicts) and the cache's
// count of those that reported, and the archive goes on with what the cache
// holds. The
// deadline is left in ARCHIVE_MEMBERS_DEADLINE for the finalization.
//
// A cache that cannot answer (or is not there) never counts the children
// done: it is asked again until the deadline, and when its last question
// still failed the archive gets EXTRACT_FAILED too (4684), without reading
// the cache's results; where neither the definition nor the rule gives a
// time-out that happens at the first failed question, and it always happens
// at once when the cache answers without a record of the archive.
//
// Local children still running at the deadline are asked to stop and given
// a bounded time, as on a stop request.
//
// Always follows default. Asked to stop, it stops waiting, asks the local
// children to stop and waits a bounded time for them. Runs on the archive
// workflow's thread; services: the shared-cache client and the scan
// database, from the run's registry.
class WaitAllExtractedFilesCompletedBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit WaitAllExtractedFilesCompletedBlock(workflow::WorkflowContext& context);
    ~WaitAllExtractedFilesCompletedBlock() override;
    static QString blockName() { return QStringLiteral("WaitAllExtractedFilesCompleted"); }
    bool run() override;

private:
    // Until the local children have all finished, or a stop request or the
    // deadline has given them a bounded time; then the list goes.
    void _releaseExtractedWorkflows(const QDeadlineTimer& deadline);
    void _readArchiveResults(const QString& dataId);
    // Log why the children were not all counted done and write the
    // archive's extract result for it.
    void _timedOut(const QString& dataId, const QVariant& timeout, RedisManager* cache);
    void _notCounted(const QString& dataId, RedisManager* cache);
    // The members that did not report, as the log names them.
    QString _unreportedMembers(const QString& dataId, RedisManager* cache);
    // Into "output" and "output_description", when the definition names them.
    void _writeResult(int code);
};

} // namespace tesk::core
