#include "workflow/evaluationtimeout.h"

#include <atomic>

namespace tesk::workflow {

namespace {

// Set once at start-up and read by every evaluator.
std::atomic<int> evaluationTimeout{5000};

} // namespace

int getEvaluationTimeout()
{
    return evaluationTimeout.load(std::memory_order_relaxed);
}

void setEvaluationTimeout(int timeout)
{
    evaluationTimeout.store(timeout, std::memory_order_relaxed);
}

} // namespace tesk::workflow
