#pragma once

#include "common/foundation/exception.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <functional>
#include <memory>

namespace tesk {

// Keeps the process signals (those the main thread handles) away from the
// calling thread; threads that are not BaseThreads call it first thing.
void blockProcessSignals();

// A worker thread on a libev event dispatcher that keeps the process signals
// away from itself and captures whatever its work throws, so that the owner
// can receive the failure on its own thread once the thread has finished.
class BaseThread : public QThread
{
    Q_OBJECT

public:
    BaseThread();
    ~BaseThread() override;

    // Owner side; meaningful once the thread has finished.
    bool checkException() const;
    // On a failed thread: calls beforeRethrow, then throws the captured failure
    // as a plain tesk::Exception. Otherwise does nothing.
    void checkAndRethrowException(const std::function<void()>& beforeRethrow);
    void reThrow() const;

    // Asks the thread to stop and waits at most a second; logs a captured
    // failure instead of throwing it.
    void waitForQuit();
    void waitForeverForQuit();

protected:
    void run() override;
    // The thread's work.
    virtual void runInternal();
    // Runs on the thread after the work, also when it failed.
    virtual void deinit();

    // Replaces the captured failure; called on the thread itself.
    void capture(Exception* exception);
    bool hasCapturedException() const { return m_exception != nullptr; }

private:
    // wait(), and once the thread has ended, its end made visible to
    // ThreadSanitizer (see sanitizerordering.h).
    bool waitForEnd(QDeadlineTimer deadline);

    std::unique_ptr<Exception> m_exception;
};

} // namespace tesk
