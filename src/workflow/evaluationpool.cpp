#include "workflow/evaluationpool.h"

#include "common/foundation/exception.h"
#include "workflow/evaluator.h"

namespace tesk::workflow {

EvaluationPool::EvaluationPool(int count)
    : QObject(nullptr)
{
    for (int i = 0; i < count; ++i)
        m_evaluators.push_back(std::make_shared<Evaluator>());
}

EvaluationPool::~EvaluationPool()
{
    for (std::shared_ptr<Evaluator>& evaluator : m_evaluators) {
        evaluator->stop();
        // Its thread runs a script that never ends; destroying the evaluator
        // would wait for that thread for ever, so it is left to the end of
        // the process.
        if (evaluator->isStuck())
            std::make_unique<std::shared_ptr<Evaluator>>(std::move(evaluator)).release();
    }
}

void EvaluationPool::init()
{
    for (const auto& evaluator : m_evaluators)
        evaluator->start();
    m_running = true;
}

void EvaluationPool::deinit()
{
    m_running = false;
    for (const auto& evaluator : m_evaluators)
        evaluator->stop();
}

void EvaluationPool::evaluate(EvaluationInfo* info)
{
    if (m_evaluators.empty())
        throw Exception(QStringLiteral("Script evaluation pool has no evaluators"), 0);
    Evaluator* chosen = m_evaluators.front().get();
    qint64 chosenPending = chosen->getPending();
    for (const auto& evaluator : m_evaluators) {
        const qint64 pending = evaluator->getPending();
        if (pending < chosenPending) {
            chosen = evaluator.get();
            chosenPending = pending;
        }
    }
    chosen->evaluate(info);
}

} // namespace tesk::workflow
