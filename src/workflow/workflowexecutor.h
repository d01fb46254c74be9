#pragma once

#include "common/foundation/thread/pooledrun.h"

namespace tesk::workflow {

class BaseWorkflow;
class WorkflowContext;

// Runs one workflow on a thread of the run pool, which is its own for the
// run: prepare, run, finish, clean up. The object belongs to the thread that
// created it, which starts it and, once it has finished, deletes it; the run
// itself happens on the executor's thread. Subclasses choose their workflow
// in preProcess().
class WorkflowExecutor : public tesk::PooledRun
{
    Q_OBJECT

public:
    // Takes ownership of the context and the workflow (which may be null
    // when preProcess() chooses it). With keepContext the context stays
    // alive after the run for getContext(); otherwise it goes with the run.
    WorkflowExecutor(WorkflowContext* context, BaseWorkflow* workflow, bool keepContext);
    // Waits for a started run to end.
    ~WorkflowExecutor() override;

    // The run's context; after the run only with keepContext. Owned by the
    // executor. Read it from the creating thread once the thread finished.
    WorkflowContext* getContext() const;
    // The context of the executor whose run is under way on the calling
    // thread; null on any other thread. For code that runs on the
    // executor's own thread during the run, where the context cannot go
    // away under it; owned by the executor.
    static WorkflowContext* currentContext();

    // Asks the run to end after its current block (and channel waits to
    // give up at their next poll step); does not wait. Any thread.
    virtual void stop();

protected:
    // The thread body: preProcess(), the run, postProcess(). Throws
    // tesk::Exception "Workflow not ready to run." when preProcess() fails.
    void runInternal() override;
    // After the body, also when it threw: releases the workflow and, unless
    // kept, the context (which closes a REST connection it owns).
    void deinit() override;
    // On the executor's thread before the run; false stops the run before it
    // starts. The base has nothing to prepare.
    virtual bool preProcess();
    // On the executor's thread after the run; the result is not used.
    virtual bool postProcess();

    WorkflowContext* m_context;
    BaseWorkflow* m_workflow;
    bool m_keepContext;
};

// What the log shows as a run's "workflow_id": the executor whose run is
// under way on the calling thread, or the calling thread outside one.
QObject* currentWorkflowId();

} // namespace tesk::workflow
