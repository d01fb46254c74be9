#include "rest/server/restworker.h"

#include "common/foundation/eventdispatcherlibev.h"
#include "communication/connectionkeeper.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <cerrno>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tesk::rest {

namespace {

// The longest a finished run waits for its clean-up (its DEBUG 480 line and
// the executor's deletion) when no connection comes meanwhile.
constexpr int sweepIntervalMs = 50;
// A kept connection idle this long is closed: twice what the front end
// keeps one idle, so that it is nearly always the front end that ends it,
// and never under a request it has just sent.
constexpr int keptIdleMs = 120000;
constexpr int idleCheckMs = 10000;
// Kept connections taken out of the watch per look.
constexpr int reportedBatch = 64;

enum class Waiting { Bytes, Nothing, Ended };

// What a kept connection holds, without waiting.
Waiting peek(int fd)
{
    char next;
    const ssize_t peeked = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0)
        return Waiting::Bytes;
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Waiting::Nothing;
    return Waiting::Ended;
}

} // namespace

RestWorker::RestWorker(tesk::workflow::WorkflowManager* manager,
                       std::shared_ptr<tesk::communication::ConnectionKeeper> keeper)
    : QObject(nullptr)
    , m_sweepTimer(new QTimer(this))
    , m_manager(manager)
    , m_keeper(std::move(keeper))
    , m_keptWatch(::epoll_create1(EPOLL_CLOEXEC))
    , m_idleTimer(new QTimer(this))
{
    m_sweepTimer->setSingleShot(true);
    m_sweepTimer->setInterval(sweepIntervalMs);
    connect(m_sweepTimer, &QTimer::timeout, this, &RestWorker::sweep);
    m_idleTimer->setInterval(idleCheckMs);
    connect(m_idleTimer, &QTimer::timeout, this, &RestWorker::closeIdle);
    // The thread takes the dispatcher over.
    m_thread.setEventDispatcher(new tesk::EventDispatcherLibEv);
    moveToThread(&m_thread);
    // On the thread, before its loop serves the first hand-over.
    connect(
        &m_thread, &QThread::started, this,
        [this] {
            m_manager->collectEndsOnCurrentThread();
            if (m_keptWatch != -1) {
                m_keptNotifier = new QSocketNotifier(qintptr(m_keptWatch), QSocketNotifier::Read, this);
                connect(m_keptNotifier, &QSocketNotifier::activated, this, &RestWorker::serveReported);
            }
            m_idleTimer->start();
        },
        Qt::DirectConnection);
    connect(this, &RestWorker::newConnection_signal, this, &RestWorker::newConnection_slot, Qt::QueuedConnection);
}

RestWorker::~RestWorker()
{
    // Also while it finishes, when isRunning() is already false and Qt is
    // deleting the dispatcher; a thread that never started returns at once.
    // Qt deletes the dispatcher only when a started thread finishes.
    if (m_thread.wait())
        delete m_thread.eventDispatcher();
    // Left by a thread that ended without its stop, or kept after it ended.
    closeKept();
    if (m_keptWatch != -1)
        ::close(m_keptWatch);
    // Their queued hand-overs die with this object: nobody else would close them.
    std::lock_guard locker(m_queuedLock);
    for (const quint64 descriptor : std::as_const(m_queued))
        ::close(static_cast<int>(descriptor));
    m_queued.clear();
}

void RestWorker::init()
{
    m_thread.start(QThread::InheritPriority);
}

void RestWorker::deinit()
{
    m_thread.requestInterruption();
    // On the thread itself, after the hand-overs already queued there: the
    // runs it started may outlive it, and must not keep pointing at its
    // per-thread data once it has ended.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_manager->releaseRunsOfCurrentThread();
            // The runs left are the manager's now; a timer must stop on its own thread.
            m_sweepTimer->stop();
            m_idleTimer->stop();
            delete m_keptNotifier;
            m_keptNotifier = nullptr;
            closeKept();
            m_thread.quit();
        },
        Qt::QueuedConnection);
}

void RestWorker::newConnection(quint64 descriptor)
{
    {
        std::lock_guard locker(m_queuedLock);
        m_queued.append(descriptor);
    }
    Q_EMIT newConnection_signal(descriptor);
}

void RestWorker::keepConnection(quint64 descriptor)
{
    const int fd = int(descriptor);
    std::lock_guard locker(m_keptLock);
    // Reported once, as soon as the next request's bytes or the front end's
    // end are there (at once when they already are); the thread takes the
    // connection out of the watch then.
    // A connection this watch reported before is still in it, disarmed: one
    // call arms it again. The watch forgets a connection once it is closed.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = fd;
    const bool watched = m_keptWatch != -1
        && (::epoll_ctl(m_keptWatch, EPOLL_CTL_MOD, fd, &event) == 0
            || (errno == ENOENT && ::epoll_ctl(m_keptWatch, EPOLL_CTL_ADD, fd, &event) == 0));
    if (!watched) {
        ::close(fd);
        return;
    }
    m_kept[fd] = QDeadlineTimer(keptIdleMs);
}

bool RestWorker::takeQueued(quint64 descriptor)
{
    std::lock_guard locker(m_queuedLock);
    return m_queued.removeOne(descriptor);
}

void RestWorker::newConnection_slot(quint64 descriptor)
{
    if (!takeQueued(descriptor))
        return;
    m_manager->startWorkflow(descriptor, m_keeper);
    sweep();
}

void RestWorker::serveKept(int fd, quint32 events)
{
    // Readable and not ended: the next request's bytes are there, since
    // nothing else reads the connection.
    switch (events == EPOLLIN ? Waiting::Bytes : peek(fd)) {
    case Waiting::Bytes:
        m_manager->startWorkflow(quint64(fd), m_keeper);
        return;
    case Waiting::Ended:
        ::close(fd);
        return;
    case Waiting::Nothing:
        // Reported with nothing to read after all: watched again.
        keepConnection(quint64(fd));
        return;
    }
}

void RestWorker::serveReported()
{
    epoll_event events[reportedBatch];
    int reported = 0;
    do {
        reported = ::epoll_wait(m_keptWatch, events, reportedBatch, 0);
        for (int i = 0; i < reported; ++i) {
            const int fd = events[i].data.fd;
            {
                std::lock_guard locker(m_keptLock);
                // Closed already (idle, or at the stop): nothing of it to serve.
                if (m_kept.erase(fd) == 0)
                    continue;
            }
            serveKept(fd, events[i].events);
        }
    } while (reported == reportedBatch);
    sweep();
}

void RestWorker::closeIdle()
{
    std::lock_guard locker(m_keptLock);
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        if (!it->second.hasExpired()) {
            ++it;
            continue;
        }
        ::epoll_ctl(m_keptWatch, EPOLL_CTL_DEL, it->first, nullptr);
        ::close(it->first);
        it = m_kept.erase(it);
    }
}

void RestWorker::closeKept()
{
    std::lock_guard locker(m_keptLock);
    for (const auto& kept : m_kept) {
        ::epoll_ctl(m_keptWatch, EPOLL_CTL_DEL, kept.first, nullptr);
        ::close(kept.first);
    }
    m_kept.clear();
}

void RestWorker::sweep()
{
    if (m_manager->sweepFinishedRuns() > 0 && !m_sweepTimer->isActive())
        m_sweepTimer->start();
}

} // namespace tesk::rest
