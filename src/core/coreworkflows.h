#pragma once

namespace tesk::core {

// Makes the definitions of the core's own routes readable under
// ":/workflows/core/". Call it before building a WorkflowFactory over
// ":/workflows"; any thread, any number of times.
void initCoreWorkflows();

} // namespace tesk::core
