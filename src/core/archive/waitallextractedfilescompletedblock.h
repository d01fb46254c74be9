#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Ends an archive "data_id" of a hub once no entry is left: waits, polling
// the shared cache every 100 ms (sooner when a run of this process ends),
// until the cache reports every child of the archive done on whichever
// instance ran it, adds that time to the archive variable
// "wait_child_files_time" names, then lets go of the local children without
// folding them (their results are in the cache) and copies the archive's
// count, worst child and blocked reasons from its hash into the context and
// the count into the scan database.
//
// With "timeout" (minutes, the rule's scan time-out) the wait ends when it
// has passed: a child counted but lost on another instance never reports
// done. The archive then gets the extract result 5 (EXTRACT_TIMEOUT, so
// "Exceeded Archive Timeout") in the variables "output" and
// "output_description" name, and goes on with what the cache holds.
// Without "timeout" the wait has no end but a stop request.
//
// A cache that cannot answer (or is not there) never counts the children
// done: it is asked again until the deadline, and when its last question
// still failed the archive gets the extract result 15 (EXTRACT_FAILED, so
// "Failed") instead; without "timeout" that happens at the first failed
// question.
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
    // Until the local children have all finished, or a stop request has
    // given them a bounded time; then the list goes.
    void _releaseExtractedWorkflows();
    void _readArchiveResults(const QString& dataId);
    // Log why the children were not all counted done and write the
    // archive's extract result for it.
    void _timedOut(const QString& dataId);
    void _notCounted(const QString& dataId);
    // Into "output" and "output_description", when the definition names them.
    void _writeResult(int code);
};

} // namespace tesk::core
