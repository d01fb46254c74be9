#pragma once

#include "common/foundation/exception.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace tesk {

// Work that runs once on a thread of the process's pool of reused worker
// threads, behind the interface of a thread of its own: start it, ask it to
// stop, wait for it, hear of its end through finished_signal(), read what it
// threw. The run has its thread to itself until it ends: an idle pool thread
// takes it, or a new one is started when none is idle, so a run never waits
// for another one (runs may block on each other). Idle threads stay for
// later runs up to a bound, and end after a while without work.
//
// Pool threads are BaseThreads (libev event dispatcher, process signals
// blocked). Inside the run QThread::currentThread() is the pool thread, whose
// interruption request is the run's stop request; a thread asked to stop ends
// with its run instead of serving another.
//
// The object belongs to the thread that created it; every public call may
// come from any thread.
class PooledRun : public QObject
{
    Q_OBJECT

public:
    PooledRun();
    // Waits for a started run to be done with the object.
    ~PooledRun() override;

    // Hands the run to a pool thread. Once only; on return isRunning() is
    // true until the run finishes.
    void start();
    // Asks the run to stop through its thread's interruption request, at
    // once or, when the run has not reached its thread yet, first thing
    // there; nothing once it has finished. Does not wait.
    void requestInterruption();
    bool isInterruptionRequested() const;
    // Started and not yet finished.
    bool isRunning() const;
    bool isFinished() const;
    // Until the run has finished (at once when it was never started) or the
    // deadline passes; true unless the deadline passed.
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // Whether the finished run left a failure.
    bool checkException() const;
    // Throws the captured failure as a plain tesk::Exception; nothing
    // without one. Once finished.
    void reThrow() const;

    // The run under way on the calling thread, or null.
    static PooledRun* current();

    // How many runs of the process have finished; any thread. Counted once
    // isFinished() is true, so a caller that reads it before looking at its
    // runs cannot miss, in waitForFinishedRuns(), one that finishes after
    // the look.
    static quint64 finishedRuns();
    // Until the count has passed seen or the deadline passes; true unless
    // the deadline passed. Any thread.
    static bool waitForFinishedRuns(quint64 seen, QDeadlineTimer deadline);

Q_SIGNALS:
    // On the pool thread once runInternal() and deinit() are over, before
    // isFinished() turns true.
    void finished_signal();

protected:
    // The work, on the pool thread; a tesk::Exception (or anything else) it
    // throws is captured.
    virtual void runInternal();
    // On the pool thread after the work, also when it threw.
    virtual void deinit();

private:
    friend class RunPool;

    enum class State { Created, Running, Finished };

    // The pool thread's part: the work, then the end; beforeFinished runs
    // on the way, once the run has let go of its thread.
    void execute(const std::function<void()>& beforeFinished);

    mutable std::mutex m_stateLock;
    std::condition_variable m_stateChanged;
    State m_state = State::Created;
    bool m_interruptionRequested = false;
    // The pool thread while the run is on it.
    QThread* m_thread = nullptr;
    // Written on the pool thread before the run finishes, read after.
    std::unique_ptr<Exception> m_exception;
};

} // namespace tesk
