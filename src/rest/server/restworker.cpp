#include "rest/server/restworker.h"

#include "common/foundation/eventdispatcherlibev.h"
#include "communication/connectionkeeper.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <cerrno>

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
        &m_thread, &QThread::started, this, [this] { m_manager->collectEndsOnCurrentThread(); },
        Qt::DirectConnection);
    connect(this, &RestWorker::newConnection_signal, this, &RestWorker::newConnection_slot, Qt::QueuedConnection);
    connect(this, &RestWorker::keepConnection_signal, this, &RestWorker::keepConnection_slot, Qt::QueuedConnection);
}

RestWorker::~RestWorker()
{
    // Also while it finishes, when isRunning() is already false and Qt is
    // deleting the dispatcher; a thread that never started returns at once.
    // Qt deletes the dispatcher only when a started thread finishes.
    if (m_thread.wait())
        delete m_thread.eventDispatcher();
    // Left only by a thread that ended without its stop; their watches go
    // with this object.
    for (const auto& kept : m_kept)
        ::close(kept.first);
    m_kept.clear();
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
    {
        std::lock_guard locker(m_queuedLock);
        m_queued.append(descriptor);
    }
    Q_EMIT keepConnection_signal(descriptor);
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

void RestWorker::keepConnection_slot(quint64 descriptor)
{
    if (!takeQueued(descriptor))
        return;
    serveKept(int(descriptor));
    sweep();
}

void RestWorker::serveKept(int fd)
{
    switch (peek(fd)) {
    case Waiting::Bytes:
        m_manager->startWorkflow(quint64(fd), m_keeper);
        return;
    case Waiting::Ended:
        ::close(fd);
        return;
    case Waiting::Nothing:
        break;
    }
    auto* notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    m_kept[fd] = Kept{notifier, QDeadlineTimer(keptIdleMs)};
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier, fd] {
        // Once only: the run, or the next watch, takes it from here.
        notifier->setEnabled(false);
        notifier->deleteLater();
        m_kept.erase(fd);
        serveKept(fd);
        sweep();
    });
    if (!m_idleTimer->isActive())
        m_idleTimer->start();
}

void RestWorker::closeIdle()
{
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        if (!it->second.idleUntil.hasExpired()) {
            ++it;
            continue;
        }
        delete it->second.notifier;
        ::close(it->first);
        it = m_kept.erase(it);
    }
    if (m_kept.empty())
        m_idleTimer->stop();
}

void RestWorker::closeKept()
{
    for (const auto& [fd, kept] : m_kept) {
        delete kept.notifier;
        ::close(fd);
    }
    m_kept.clear();
    m_idleTimer->stop();
}

void RestWorker::sweep()
{
    if (m_manager->sweepFinishedRuns() > 0 && !m_sweepTimer->isActive())
        m_sweepTimer->start();
}

} // namespace tesk::rest
