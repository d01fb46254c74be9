#pragma once

namespace tesk::workflow {

// The process-wide time limit of one transition expression in milliseconds,
// 5000 unless set. A script still running then is interrupted and fails.
// Both may be called from any thread; a change applies to evaluations that
// start afterwards.
int getEvaluationTimeout();
void setEvaluationTimeout(int timeout);

} // namespace tesk::workflow
