#include "rest/server/restserver.h"

#include "rest/server/restworker.h"

#include "communication/connectionkeeper.h"

#include <QtCore/QFile>

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <sys/socket.h>

namespace tesk::rest {

namespace {

constexpr int workerCount = 2;
// Connections taken from the listen queue per wake-up of the event loop,
// which serves the backend's other work in between.
constexpr int acceptBatch = 64;

// The kernel's cap on a listen queue: a larger request is cut to it.
int systemListenLimit()
{
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    bool ok = false;
    const int limit = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt(&ok) : 0;
    return ok && limit > 0 ? limit : SOMAXCONN;
}

// A connection waiting in the listen queue, or -1 when it is empty. The
// listener is non-blocking: an empty queue answers at once.
int acceptWaiting(int listener)
{
    // Non-blocking from the start: nothing that takes it over stalls on it.
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// Qt's listener is non-blocking; made sure of once, since an accept on a
// blocking one would stall the thread.
bool makeNonBlocking(int listener)
{
    const int flags = ::fcntl(listener, F_GETFL);
    return flags != -1 && ((flags & O_NONBLOCK) || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) == 0);
}

} // namespace

// Hands the answered connections of every run to the workers in turn, until
// it is closed; runs that end later close theirs.
class KeptConnections : public tesk::communication::ConnectionKeeper
{
public:
    void setWorkers(const QList<RestWorker*>& workers)
    {
        std::lock_guard locker(m_lock);
        m_workers = workers;
        m_open = !workers.isEmpty();
    }

    void close()
    {
        std::lock_guard locker(m_lock);
        m_open = false;
        m_workers.clear();
    }

    bool keeping() const override { return m_open; }

    bool keep(int fd) override
    {
        std::lock_guard locker(m_lock);
        if (!m_open)
            return false;
        m_workers.at(int(m_next++ % unsigned(m_workers.size())))->keepConnection(quint64(fd));
        return true;
    }

private:
    std::mutex m_lock;
    std::atomic<bool> m_open{false};
    QList<RestWorker*> m_workers;
    unsigned m_next = 0;
};

RestServer::RestServer(tesk::workflow::WorkflowManager* manager)
    : QLocalServer(nullptr)
    , m_keeper(std::make_shared<KeptConnections>())
{
    // Every connection nginx's workers open at once must find room in the
    // queue: a full queue refuses the connect.
    const int listenLimit = systemListenLimit();
    setListenBacklogSize(listenLimit);
    setMaxPendingConnections(listenLimit);
    for (int i = 0; i < workerCount; ++i)
        m_workers.append(new RestWorker(manager, m_keeper));
}

RestServer::~RestServer()
{
    m_keeper->close();
    qDeleteAll(m_workers);
    m_workers.clear();
}

void RestServer::init()
{
    for (RestWorker* worker : std::as_const(m_workers))
        worker->init();
    m_keeper->setWorkers(m_workers);
}

void RestServer::deinit()
{
    m_keeper->close();
    for (RestWorker* worker : std::as_const(m_workers))
        worker->deinit();
}

void RestServer::incomingConnection(quintptr descriptor)
{
    handOver(descriptor);
    // The queue fills faster than one connection per turn of the event loop.
    const int listener = int(socketDescriptor());
    if (listener != m_nonBlockingListener) {
        if (!makeNonBlocking(listener))
            return;
        m_nonBlockingListener = listener;
    }
    for (int taken = 1; taken < acceptBatch; ++taken) {
        const int next = acceptWaiting(listener);
        if (next < 0)
            break;
        handOver(quintptr(next));
    }
}

void RestServer::handOver(quintptr descriptor)
{
    const int index = (m_counter + 1) % int(m_workers.size());
    m_counter = index;
    m_workers.at(index)->newConnection(descriptor);
}

} // namespace tesk::rest
