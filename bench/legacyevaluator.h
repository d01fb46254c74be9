#pragma once

#include "workflow/evaluationinfo.h"

#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class QJSEngine;
class QJSValue;

namespace legacy {

using tesk::workflow::EvaluationInfo;

// The script evaluator as it was before every evaluation got a time limit and
// a fresh engine after anything that may have changed its state: frozen
// built-ins, strict code in a direct eval, globals removed afterwards. Kept
// as the baseline of the benchmark, measured in the same run.
class Evaluator : public QObject
{
    Q_OBJECT

public:
    Evaluator();
    // Stops the thread if needed and waits for it to end.
    ~Evaluator() override;

    // Starts the thread (inherited priority); evaluations may be handed in
    // at once. Nothing when it already runs. Any thread but its own.
    void start();
    // Refuses new evaluations, lets those already handed in finish, then
    // asks the thread to stop and quit; does not wait for it to end.
    void stop();

    // Evaluates on this evaluator's thread and returns when info is filled.
    // Throws tesk::Exception when the evaluator is not running (before
    // start() or after stop()). Never from the evaluator's own thread.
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
    void removeLeftovers();

    QThread m_thread;
    QJSEngine* m_engine = nullptr;
    // The original of Object.getOwnPropertyNames: a script cannot replace it.
    std::unique_ptr<QJSValue> m_ownNames;
    // The global names the engine starts with.
    QSet<QString> m_baseline;
    std::atomic<int> m_evaluationCount{0};
    std::atomic<qint64> m_pending{0};

    // Orders hand-ins against stop(), and makes each hand-in and its
    // answer visible across the two threads.
    std::mutex m_stateLock;
    std::condition_variable m_idle;
    bool m_accepting = false;
    int m_inFlight = 0;
};

// The pool's choice of evaluator, as the engine made it.
class EvaluationPool
{
public:
    explicit EvaluationPool(int count);
    void init();
    void deinit();
    void evaluate(EvaluationInfo* info);

private:
    std::vector<std::shared_ptr<Evaluator>> m_evaluators;
};

} // namespace legacy
