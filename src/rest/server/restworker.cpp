#include "rest/server/restworker.h"

#include "common/foundation/eventdispatcherlibev.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QTimer>

#include <unistd.h>

namespace tesk::rest {

namespace {

// The longest a finished run waits for its clean-up (its DEBUG 480 line and
// the executor's deletion) when no connection comes meanwhile.
constexpr int sweepIntervalMs = 50;

} // namespace

RestWorker::RestWorker(tesk::workflow::WorkflowManager* manager)
    : QObject(nullptr)
    , m_sweepTimer(new QTimer(this))
    , m_manager(manager)
{
    m_sweepTimer->setSingleShot(true);
    m_sweepTimer->setInterval(sweepIntervalMs);
    connect(m_sweepTimer, &QTimer::timeout, this, &RestWorker::sweep);
    // The thread takes the dispatcher over.
    m_thread.setEventDispatcher(new tesk::EventDispatcherLibEv);
    moveToThread(&m_thread);
    // On the thread, before its loop serves the first hand-over.
    connect(
        &m_thread, &QThread::started, this, [this] { m_manager->collectEndsOnCurrentThread(); },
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

void RestWorker::newConnection_slot(quint64 descriptor)
{
    {
        std::lock_guard locker(m_queuedLock);
        if (!m_queued.removeOne(descriptor))
            return;
    }
    m_manager->startWorkflow(descriptor);
    sweep();
}

void RestWorker::sweep()
{
    if (m_manager->sweepFinishedRuns() > 0 && !m_sweepTimer->isActive())
        m_sweepTimer->start();
}

} // namespace tesk::rest
