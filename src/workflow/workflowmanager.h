#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class QThread;

namespace tesk {
class TESKEvent;
}

namespace tesk::communication {
class ConnectionKeeper;
}

namespace tesk::workflow {

class BaseWorkflow;
class WorkflowExecutor;
class WorkflowFactory;

// Starts workflow runs, each on an executor that has a thread of the run
// pool to itself, and keeps track of the ones under way. An executor is created on the thread that
// asks for the run and deleted on that thread once it has finished, when
// that thread next processes its events (or, for a thread that collects its
// runs' ends, at its next sweep); threads that start runs should therefore
// run an event loop. The start operations may be called from
// several threads at once.
class WorkflowManager : public QObject
{
public:
    // The factory (not owned) chooses the workflows; it must outlive the manager.
    explicit WorkflowManager(WorkflowFactory* factory);
    // Waits as waitForWorkflowsFinished() does, then deletes the finished
    // executors. A run still going after that keeps its thread: it is logged
    // and left to finish on its own (its creating thread deletes it then).
    ~WorkflowManager() override;

    // Starts a REST run on the accepted front-end socket, which it takes
    // over; a keeper (shared) takes the connection back once it is answered.
    void startWorkflow(quint64 descriptor, std::shared_ptr<tesk::communication::ConnectionKeeper> keeper = nullptr);
    // Starts the run of the workflow whose internal trigger names the event.
    virtual void startWorkflow(const tesk::TESKEvent& event);

    // Asks every running executor to stop; does not wait. Any thread.
    void terminateWorkflows();
    // Processes the calling thread's events until no registered executor
    // runs, for at most twice the front-end time-out.
    void waitForWorkflowsFinished();
    // Waits the same time at most until no registered executor runs, without
    // handling the calling thread's events: for a teardown during which no
    // queued slot may run. The finished executors' clean-ups stay queued.
    void waitForRunsToEnd();
    // Gives the runs the calling thread started, and that are not yet cleaned
    // up, no thread: for a creating thread about to end, whose per-thread
    // data their objects would otherwise go on pointing at. They stay
    // registered, and the manager deletes them once they have ended. Called
    // on that thread.
    void releaseRunsOfCurrentThread();

    // From now on the ends of the runs the calling thread starts wake no
    // loop: they are collected, and the thread cleans them up itself, as the
    // queued clean-up would, each time it calls sweepFinishedRuns(). A thread
    // that turns this on must sweep until none of its runs is left. Called on
    // that thread, before its first start.
    void collectEndsOnCurrentThread();
    // Cleans up the collected ends of the calling thread's runs; how many of
    // the runs it started are still to be cleaned up afterwards (0 for a
    // thread that does not collect). Called on that thread.
    int sweepFinishedRuns();

    // Replaces the values every later run's context receives; set it before
    // the first start.
    void setAddToContext(const QVariantMap& values);
    // A new workflow for every non-internal definition; the caller owns them.
    QList<BaseWorkflow*> getWorkflows();

protected:
    // Registers the executor (taken over), arranges its clean-up on the
    // calling thread and starts its thread.
    void runWorkflow(WorkflowExecutor* executor);

    WorkflowFactory* m_factory;
    QVariantMap m_addToContext;

private:
    friend class WorkflowManagerTestAccess;

    void waitUntilNoneRuns(bool processEvents);

    // The runs of a thread that sweeps their ends itself.
    struct Collected
    {
        // Ended and not yet swept, in the order they ended.
        std::vector<WorkflowExecutor*> ended;
        // Started and not yet swept.
        int left = 0;
    };
    // The executors started and not yet cleaned up. Shared with the
    // clean-ups queued on the creating threads, so that one that runs while
    // or after the manager is destroyed finds its executor gone and touches
    // nothing else.
    struct Registered
    {
        std::mutex mutex;
        std::set<WorkflowExecutor*> executors;
        // The threads that sweep their own runs' ends.
        std::map<const QThread*, Collected> collectors;
    };

    static void cleanUp(Registered& registered, WorkflowExecutor* executor);

    const std::shared_ptr<Registered> m_registered;
};

} // namespace tesk::workflow
