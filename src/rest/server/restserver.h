#pragma once

#include <QtCore/QList>
#include <QtNetwork/QLocalServer>

namespace tesk::workflow {
class WorkflowManager;
}

namespace tesk::rest {

class RestWorker;

// The core's end of the web front end's local socket. It never reads a
// connection: each accepted socket descriptor goes, in turn, to one of two
// workers, which start its REST workflow. Used on the thread that owns it,
// whose event loop accepts the connections.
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
    // Asks the workers' threads to stop; does not wait.
    void deinit();

protected:
    // Hands the descriptor to the next worker, alternating strictly.
    void incomingConnection(quintptr descriptor) override;

private:
    QList<RestWorker*> m_workers;
    int m_counter = 0;
};

} // namespace tesk::rest
