#pragma once

namespace tesk::core {

// Makes the definitions of the core's own routes readable: those a core
// serves in its special modes (no database, database administration) under
// ":/workflows/core/", every other one that uses core blocks at
// ":/workflows/<name>.workflow". Call it before building a WorkflowFactory
// over ":/workflows"; any thread, any number of times.
void initCoreWorkflows();

} // namespace tesk::core
