#pragma once

#include <QtCore/QDeadlineTimer>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QThread>

#include <memory>
#include <mutex>
#include <unordered_map>

class QSocketNotifier;
class QTimer;

namespace tesk::communication {
class ConnectionKeeper;
}

namespace tesk::workflow {
class WorkflowManager;
}

namespace tesk::rest {

// Starts the REST workflows of the connections handed to it, on a thread of
// its own that runs an event loop on the libev dispatcher (where the
// executors it starts are later cleaned up). It also watches the connections
// kept after their reply: the next request's run starts once its bytes
// arrive; one the front end ends, or that stays idle for two minutes, is
// closed. A kept connection joins the watch on the thread that keeps it,
// without waking the worker's: only its next request does. The object lives
// on that thread; the public calls are meant for the thread that created it,
// newConnection and keepConnection for any.
class RestWorker : public QObject
{
    Q_OBJECT

public:
    // The manager (not owned) must outlive the worker. The runs it starts
    // give their answered connections to the keeper (shared; may be null).
    explicit RestWorker(tesk::workflow::WorkflowManager* manager,
                        std::shared_ptr<tesk::communication::ConnectionKeeper> keeper = nullptr);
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
    // Watches a connection whose reply is out (taken over) for its next
    // request; closes it when the watch cannot take it. Any thread.
    void keepConnection(quint64 descriptor);

Q_SIGNALS:
    void newConnection_signal(quint64 descriptor);

private Q_SLOTS:
    void newConnection_slot(quint64 descriptor);

private:
    // Whether the descriptor was queued and is now the thread's.
    bool takeQueued(quint64 descriptor);
    // Starts the run of a kept connection whose next bytes are there,
    // closes one the front end has ended, watches one still idle; events
    // are those the watch reported. On the thread.
    void serveKept(int fd, quint32 events);
    // Takes the kept connections the watch reports out of it and serves
    // them. On the thread.
    void serveReported();
    // Closes the kept connections idle past their bound. On the thread.
    void closeIdle();
    // Closes every kept connection. Any thread once the thread has stopped.
    void closeKept();

    // Cleans up the runs that have ended; while some are still going, looks
    // again within the sweep interval. On the thread.
    void sweep();

    QThread m_thread;
    // A run's end does not wake the thread: its clean-up waits for the next
    // connection or, at the latest, this timer. Runs only while runs this
    // worker started are left to clean up.
    QTimer* m_sweepTimer;
    tesk::workflow::WorkflowManager* m_manager;
    std::shared_ptr<tesk::communication::ConnectionKeeper> m_keeper;
    // The watch of the kept connections (an epoll instance, each connection
    // reported once and left in it disarmed until kept again or closed),
    // which the thread's loop watches in turn; -1 when it could not be made,
    // and a kept connection is then closed.
    int m_keptWatch = -1;
    // Made and deleted on the thread.
    QSocketNotifier* m_keptNotifier = nullptr;
    // The kept connections in the watch, with the end of their idle time.
    std::mutex m_keptLock;
    std::unordered_map<int, QDeadlineTimer> m_kept;
    // Runs while the thread does.
    QTimer* m_idleTimer;
    // Descriptors queued and not yet given to the manager, in arrival order.
    std::mutex m_queuedLock;
    QList<quint64> m_queued;
};

} // namespace tesk::rest
