#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "TestEngine": asks the engine kernel to test a version of an engine with
// the configuration the update pool keeps for it (options "engine",
// "engine_version", "database_state" as references, "retry", which is not
// read, "timeout" in minutes and the literal "output"). The outcome goes to
// the variable "output" names. A passed test brings the configuration and
// schema the engine reports into the pool (enginekernel::synchroniseSettings).
// A failed test the kernel answered marks the staging database permanently
// failed and, unless "database_state" is "downloaded" while a database is in
// production (then "engine.state" becomes "staging"), the staging engine
// version too; one the kernel did not answer within "timeout" (or that did
// not reach it) marks nothing and takes the staged packages back to
// downloaded, so a later cycle tests again. Returns true, false only when a service is
// missing (WARNING 4756). Run's thread, which waits for the kernel and the
// pool.
class TestEngineBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit TestEngineBlock(tesk::workflow::WorkflowContext& context);
    ~TestEngineBlock() override;
    static QString blockName() { return QStringLiteral("TestEngine"); }
    bool run() override;
};

} // namespace tesk::core
