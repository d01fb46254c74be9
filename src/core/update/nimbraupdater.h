#pragma once

#include "common/foundation/thread/eventloopthread.h"

namespace tesk::core {
class CoreEngineKernel;
}

namespace tesk::update {

class UpdatePool;

// Hands the definition databases of the cloud-lookup-only engines to the
// engine kernel: every run walks the database packages in production and
// asks the kernel to update the engine of each whose descriptor carries
// "nimbra-only-engine" "yes". It keeps no record of earlier runs and changes
// nothing in the pool.
//
// Threads: an event-loop thread of its own; update_signal may be emitted
// from any thread and the run always takes place on this one, one at a time.
// The kernel and the pool are not owned and must outlive the updater.
// Failures: a descriptor that cannot be read (WARNING 4752) and a refused
// update (WARNING 4720) only skip that package ("common.workflow").
class NimbraUpdater : public EventLoopThread
{
    Q_OBJECT

public:
    NimbraUpdater(core::CoreEngineKernel* kernel, UpdatePool* pool);

Q_SIGNALS:
    // Asks for one run.
    void update_signal();

private Q_SLOTS:
    void update_slot();

private:
    core::CoreEngineKernel* const kernel;
    UpdatePool* const pool;
};

} // namespace tesk::update
