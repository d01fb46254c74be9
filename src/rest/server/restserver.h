#pragma once

#include <QtCore/QList>
#include <QtNetwork/QLocalServer>

#include <memory>

namespace tesk::workflow {
class WorkflowManager;
}

namespace tesk::rest {

class KeptConnections;
class RestWorker;

// The core's end of the web front end's local socket. It never reads a
// connection: each accepted socket descriptor goes, in turn, to one of two
// workers, which start its REST workflow; so does each connection whose
// reply is out, to be read for the next request, until deinit(). Its listen
// queue is as long as the system allows. Used on the thread that owns it,
// whose event loop accepts the connections, each wake-up taking what the
// queue holds.
class RestServer : public QLocalServer
{
    Q_OBJECT

public:
    // Creates the two workers over the manager (not owned).
    explicit RestServer(tesk::workflow::WorkflowManager* manager);
    // Destroys the workers, each waiting for its thread to finish: call
    // deinit() first.
    ~RestServer() override;

    // Starts the workers' threads.
    void init();
    // Takes no more answered connections back and asks the workers' threads
    // to stop, which close those they keep; does not wait.
    void deinit();

protected:
    // Hands the descriptor, and those still queued behind it, to the
    // workers.
    void incomingConnection(quintptr descriptor) override;

private:
    // To the next worker, alternating strictly.
    void handOver(quintptr descriptor);

    QList<RestWorker*> m_workers;
    // Shared with every run the workers start.
    std::shared_ptr<KeptConnections> m_keeper;
    int m_counter = 0;
    // The listening descriptor known to be non-blocking, -1 before the first.
    int m_nonBlockingListener = -1;
};

} // namespace tesk::rest
