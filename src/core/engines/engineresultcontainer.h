#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <semaphore.h>

namespace tesk::core {

// Where the engine kernel's answers to one block's booked requests meet the
// block: the module's thread only queues them (addResponse), the block's own
// thread takes them off in wait() and hands them to its callbacks with no
// lock held. Held by std::shared_ptr by the block alone; the kernel keeps only
// weak references, so answers for a released container are dropped.
//
// An answer is a map with "rc" (below 0 failed, 1 end of the batch, else a
// success), "result" (a success's map), "error" and "engine_id" (a failure's).
class EngineResultContainer
{
public:
    using ResultCallback = std::function<void(const QMap<QString, QVariant>&)>;
    // (engine id, error text)
    using ErrorCallback = std::function<void(const QString&, const QString&)>;

    // A single container for count 1, a multi container expecting count
    // answers for more, no container (null) for 0. Copies both callbacks;
    // the error callback may be empty.
    static std::shared_ptr<EngineResultContainer> createContainer(const ResultCallback& resultCallback,
                                                                  const ErrorCallback& errorCallback,
                                                                  quint16 count);

    EngineResultContainer(const ResultCallback& resultCallback, const ErrorCallback& errorCallback);
    // Frees every answer still queued.
    virtual ~EngineResultContainer();
    EngineResultContainer(const EngineResultContainer&) = delete;
    EngineResultContainer& operator=(const EngineResultContainer&) = delete;

    // Sets the number of answers a multi container waits for (the requests
    // actually booked); a single container ignores it. Before wait(), or on
    // the waiting thread.
    virtual void setMaxNumberResult(quint16 count) = 0;

    // Takes ownership of the answer and queues it; any thread (the module's
    // delivery thread).
    void addResponse(QMap<QString, QVariant>* answer);

    // Hands the answers that arrive to the callbacks on the calling thread
    // until the container is finished, the thread is asked to stop, or more
    // than timeoutMs have passed at a check; pauses up to one second between
    // checks, so it can overrun by that much. True when it handled at least
    // one answer. A finished container returns false at once and leaves its
    // queue alone, and so does a negative time-out; with any other the
    // answers queued before the first check are always taken. One waiting
    // thread per container. An exception of a
    // callback (an empty result callback throws std::bad_function_call)
    // leaves it, and the rest of that batch is not handed on.
    bool wait(int timeoutMs);

protected:
    virtual bool _isFinished() = 0;
    // Hands one drained batch to the callbacks and counts it; an "rc" 1
    // answer ends the handing on, though the rest is still counted.
    void _handleResults(QList<QMap<QString, QVariant>*>& batch);

    // Answers taken off the queue by wait(); wraps at 65536. Waiting thread only.
    quint16 m_handledCount = 0;

private:
    // Takes every answer queued, and the wake-ups posted for them.
    QList<QMap<QString, QVariant>*> take();

    const ResultCallback m_resultCallback;
    const ErrorCallback m_errorCallback;
    // Posted once per answer queued. A semaphore rather than a condition:
    // the mutex a condition's waiter wakes up holding is left marked as
    // contended, so that its next unlock wakes nobody with a system call.
    sem_t m_arrived;
    // Guards m_pending only; never held while callbacks run or while waiting.
    std::mutex m_queueLock;
    // Owned; in arrival order.
    QList<QMap<QString, QVariant>*> m_pending;
};

// Finished once it has handled one non-empty batch.
class EngineSingleResultContainer : public EngineResultContainer
{
public:
    EngineSingleResultContainer(const ResultCallback& resultCallback, const ErrorCallback& errorCallback);

    // Nothing: one batch finishes it.
    void setMaxNumberResult(quint16 count) override;

protected:
    bool _isFinished() override;
};

// Finished once it has handled the expected number of answers; an expected
// count of 0 is finished from the start.
class EngineMultiResultContainer : public EngineResultContainer
{
public:
    EngineMultiResultContainer(const ResultCallback& resultCallback, const ErrorCallback& errorCallback,
                               quint16 count);

    void setMaxNumberResult(quint16 count) override;

protected:
    bool _isFinished() override;

private:
    quint16 m_expectedCount;
};

} // namespace tesk::core
