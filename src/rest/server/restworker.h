#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QThread>

#include <mutex>

class QTimer;

namespace tesk::workflow {
class WorkflowManager;
}

namespace tesk::rest {

// Starts the REST workflows of the connections handed to it, on a thread of
// its own that runs an event loop on the libev dispatcher (where the
// executors it starts are later cleaned up). The object lives on that
// thread; the public calls are meant for the thread that created it.
class RestWorker : public QObject
{
    Q_OBJECT

public:
    // The manager (not owned) must outlive the worker.
    explicit RestWorker(tesk::workflow::WorkflowManager* manager);
    // Waits, without a time limit, for the thread to finish, then closes the
    // descriptors that were handed over but never reached the manager.
    ~RestWorker() override;

    // Starts the thread.
    void init();
    // Asks the thread to stop; does not wait.
    void deinit();
    // Queues the accepted socket descriptor (taken over) for the thread.
    // Any thread.
    void newConnection(quint64 descriptor);

Q_SIGNALS:
    void newConnection_signal(quint64 descriptor);

private Q_SLOTS:
    void newConnection_slot(quint64 descriptor);

private:
    // Cleans up the runs that have ended; while some are still going, looks
    // again within the sweep interval. On the thread.
    void sweep();

    QThread m_thread;
    // A run's end does not wake the thread: its clean-up waits for the next
    // connection or, at the latest, this timer. Runs only while runs this
    // worker started are left to clean up.
    QTimer* m_sweepTimer;
    tesk::workflow::WorkflowManager* m_manager;
    // Descriptors queued and not yet given to the manager, in arrival order.
    std::mutex m_queuedLock;
    QList<quint64> m_queued;
};

} // namespace tesk::rest
