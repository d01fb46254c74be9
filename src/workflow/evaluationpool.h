#pragma once

#include <QtCore/QObject>

#include <atomic>
#include <memory>
#include <vector>

namespace tesk::workflow {

class Evaluator;
struct EvaluationInfo;

// The script engines that evaluate transition expressions, each on a thread
// of its own. Workflow threads hand each evaluation to the least busy
// evaluator and block until it is done. Build, init() and deinit() on one
// thread; evaluate() from any number of threads in between.
class EvaluationPool : public QObject
{
    Q_OBJECT

public:
    // count evaluators; none for 0 or less.
    explicit EvaluationPool(int count = 4);
    // Stops evaluators still running and waits for their threads to end.
    ~EvaluationPool() override;

    // Starts every evaluator's thread, in order, with the caller's priority.
    void init();
    // Lets evaluations under way finish, then asks every evaluator's thread
    // to stop; does not wait for the threads to end. Bounded: a script still
    // running after the evaluation time limit is interrupted.
    void deinit();

    // Evaluates on the least busy evaluator (the first of equally busy
    // ones) and returns when info is filled; a script that runs longer than
    // getEvaluationTimeout() is interrupted and fails. Throws
    // tesk::Exception when the pool has no evaluators or is not running
    // (before init, after deinit). Never from an evaluator's own thread.
    void evaluate(EvaluationInfo* info);

    // The evaluators in creation order; owned by the pool.
    const std::vector<std::shared_ptr<Evaluator>>& evaluators() const { return m_evaluators; }

    // Whether evaluate() would take an evaluation: between init() and
    // deinit(), with evaluators. Any thread.
    bool isRunning() const { return m_running.load() && !m_evaluators.empty(); }

private:
    std::vector<std::shared_ptr<Evaluator>> m_evaluators;
    std::atomic<bool> m_running{false};
};

} // namespace tesk::workflow
