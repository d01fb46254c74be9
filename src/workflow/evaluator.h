#pragma once

#include "workflow/evaluationinfo.h"

#include <QtCore/QObject>
#include <QtCore/QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QJSEngine;
class QJSValue;

namespace tesk::workflow {

class EvaluationWatchdog;

// One script engine on a thread of its own. Callers on other threads hand it
// evaluations and block until each is done; the engine is only ever touched
// by the evaluator's thread, and interrupted by its watchdog when a script
// runs past the evaluation time limit (getEvaluationTimeout()). Every
// evaluation starts from the same state: a script that can change nothing
// outside itself (functionForm()) runs as a function of the passed
// variables, its declarations its own; any other one, and one that ran out
// of time, gets them as globals and is followed by a fresh engine.
class Evaluator : public QObject
{
    Q_OBJECT

public:
    Evaluator();
    // Stops the thread if needed and waits for it to end (for ever when
    // isStuck()).
    ~Evaluator() override;

    // Starts the thread (inherited priority); evaluations may be handed in
    // at once. Nothing when it already runs. Any thread but its own.
    void start();
    // Refuses new evaluations, lets those already handed in finish (none
    // runs longer than the time limit counted from this call), then asks
    // the thread to stop and quit; does not wait for it to end. Gives up on
    // a script still running one more time limit later: the engine cannot
    // interrupt every script (a loop of tail calls in strict code, a regular
    // expression that backtracks without end), and its thread never ends;
    // isStuck() then tells so.
    void stop();
    // Whether stop() gave up on a script that does not end. Such an
    // evaluator must never be destroyed: its destructor would wait for its
    // thread for ever. Any thread.
    bool isStuck() const { return m_stuck.load(); }

    // Evaluates on this evaluator's thread and returns when info is filled;
    // a script that fails or runs out of time leaves isOk false and says why
    // in error. Throws tesk::Exception when the evaluator is not running
    // (before start() or after stop()). Never from the evaluator's own thread.
    void evaluate(EvaluationInfo* info);

    // Callers currently waiting on this evaluator. Any thread.
    qint64 getPending() const { return m_pending.load(); }
    // Evaluations since the last garbage collection. Any thread.
    int getEvaluationCount() const { return m_evaluationCount.load(); }

Q_SIGNALS:
    void evaluate_signal(tesk::workflow::EvaluationInfo* in_info);

private Q_SLOTS:
    void evaluate_slot(tesk::workflow::EvaluationInfo* info);
    void ready_slot();
    void finished_slot();

private:
    void createEngine();
    void deleteEngine();

    QThread m_thread;
    std::unique_ptr<QJSEngine> m_engine;
    // Of m_engine: compiles an expression with the variables as parameters
    // and runs it; and what it returns when the expression does not compile.
    std::unique_ptr<QJSValue> m_runExpression;
    std::unique_ptr<QJSValue> m_notAnExpression;
    const std::unique_ptr<EvaluationWatchdog> m_watchdog;
    std::atomic<int> m_evaluationCount{0};
    std::atomic<qint64> m_pending{0};
    std::atomic<bool> m_stuck{false};

    // Orders hand-ins against stop(), and makes each hand-in and its
    // answer visible across the two threads.
    std::mutex m_stateLock;
    std::condition_variable m_idle;
    bool m_accepting = false;
    int m_inFlight = 0;
    // Set by stop(): no evaluation runs past it.
    std::optional<std::chrono::steady_clock::time_point> m_stopDeadline;
};

} // namespace tesk::workflow
