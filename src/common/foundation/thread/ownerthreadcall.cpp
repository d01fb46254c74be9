#include "common/foundation/thread/ownerthreadcall.h"

#include "common/foundation/thread/failurecapture.h"

#include <QtCore/QObject>
#include <QtCore/QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tesk {

namespace {

// How often a waiting caller looks whether the owner's thread has ended.
constexpr std::chrono::milliseconds endCheckStep(50);

// One queued call, shared by the caller and the event that carries it: the
// event may outlive a caller that ran the work itself.
struct QueuedCall
{
    enum class State { Queued, Running, Done };

    std::mutex lock;
    std::condition_variable done;
    State state = State::Queued;
    const std::function<void()>* work = nullptr;
    std::unique_ptr<Exception> failure;

    // Whoever takes the call first runs it.
    bool take()
    {
        std::lock_guard locker(lock);
        if (state != State::Queued)
            return false;
        state = State::Running;
        return true;
    }
};

} // namespace

void runOnOwnerThread(QObject* owner, const std::function<void()>& work)
{
    QThread* thread = owner->thread();
    if (!thread || thread == QThread::currentThread() || !thread->isRunning()) {
        work();
        return;
    }

    auto call = std::make_shared<QueuedCall>();
    call->work = &work;
    QMetaObject::invokeMethod(
        owner,
        [call, owner] {
            if (!call->take())
                return;
            std::unique_ptr<Exception> failure = captureFailure(*call->work, owner);
            std::lock_guard locker(call->lock);
            call->failure = std::move(failure);
            call->state = QueuedCall::State::Done;
            call->done.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock locker(call->lock);
    while (call->state != QueuedCall::State::Done) {
        if (call->state == QueuedCall::State::Queued && !thread->isRunning()) {
            call->state = QueuedCall::State::Running;
            locker.unlock();
            work();
            return;
        }
        call->done.wait_for(locker, endCheckStep);
    }
    if (call->failure)
        call->failure->raise();
}

} // namespace tesk
