#include "common/foundation/thread/basethread.h"

#include "common/foundation/eventdispatcherlibev.h"
#include "common/foundation/thread/failurecapture.h"
#include "common/foundation/thread/sanitizerordering.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"

#include <openssl/crypto.h>

#include <QtCore/QDeadlineTimer>

#include <csignal>
#include <pthread.h>

namespace tesk {

namespace {

constexpr int quitWaitMs = 1000;

} // namespace

void blockProcessSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::unique_ptr<Exception> captureFailure(const std::function<void()>& work, const QObject* where)
{
    try {
        work();
    } catch (const Exception& e) {
        return std::unique_ptr<Exception>(e.clone());
    } catch (...) {
        return std::make_unique<Exception>(QStringLiteral("Unknown exception occurred on thread %1")
                                               .arg(Log::createLogParameter(QStringLiteral("id"), where).toString()),
                                           0);
    }
    return nullptr;
}

BaseThread::BaseThread()
{
    setEventDispatcher(new EventDispatcherLibEv);
}

BaseThread::~BaseThread()
{
    // Qt deletes a thread's dispatcher only when the thread finishes; one that
    // never started would keep it, and the dispatcher keeps the thread's data.
    // isRunning() is false already while the thread finishes and Qt deletes
    // the dispatcher: wait for that end; a thread never started returns at once.
    if (!isRunning() && waitForEnd(QDeadlineTimer(QDeadlineTimer::Forever)))
        delete eventDispatcher();
}

bool BaseThread::checkException() const
{
    return isFinished() && m_exception;
}

void BaseThread::checkAndRethrowException(const std::function<void()>& beforeRethrow)
{
    if (!checkException())
        return;
    if (beforeRethrow)
        beforeRethrow();
    if (m_exception)
        reThrow();
}

void BaseThread::reThrow() const
{
    if (m_exception)
        m_exception->raise();
}

void BaseThread::waitForQuit()
{
    requestInterruption();
    quit();
    waitForEnd(QDeadlineTimer(quitWaitMs, Qt::CoarseTimer));
    if (checkException()) {
        TESK_LOG(Log::ERROR, 833, baseLogCategory(), QStringLiteral("Exception has been caught"),
                 Log::LogParameter(QStringLiteral("message"), m_exception->message()));
    }
}

void BaseThread::waitForeverForQuit()
{
    requestInterruption();
    quit();
    waitForEnd(QDeadlineTimer(QDeadlineTimer::Forever));
}

bool BaseThread::waitForEnd(QDeadlineTimer deadline)
{
    if (!wait(deadline))
        return false;
    // The thread's end, which its dispatcher announced on its last step, is
    // ordered before this by the lock wait() takes. Owners delete the thread
    // object after this; QThread's destructor frees what that step still read.
    orderingAcquired(static_cast<QThread*>(this));
    return true;
}

void BaseThread::run()
{
    blockProcessSignals();
    if (std::unique_ptr<Exception> failure = captureFailure([this] { runInternal(); }, this))
        capture(failure.release());
    deinit();
    // OpenSSL would free this thread's state only from a thread-exit hook,
    // which runs after wait() has returned and so can lose the race with the
    // process's exit; libpq and TLS leave such state on any thread that used them.
    OPENSSL_thread_stop();
}

void BaseThread::runInternal()
{
}

void BaseThread::deinit()
{
}

void BaseThread::capture(Exception* exception)
{
    m_exception.reset(exception);
}

} // namespace tesk
