#pragma once

namespace tesk::workflow {

// Makes the definitions this library ships readable under ":/workflows/".
// Call it before building a WorkflowFactory over ":/workflows"; any thread,
// any number of times.
void initShippedWorkflows();

} // namespace tesk::workflow
