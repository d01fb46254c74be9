#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "TestDatabase": the engine kernel's test of an engine version with its
// database and the configuration the update pool keeps for the engine
// (options "engine", "engine_version" as references, "retry", which is not
// read, "timeout" in minutes and the literal "output"). A passed test
// answers true and writes nothing. A failed test sets the variable "output"
// names to false and answers false; when the kernel answered, the staging
// database and then the staging engine version are marked permanently
// failed, when it was not reached nothing is marked. What the engine reports
// is never stored. False also when a service is missing (WARNING 4756).
// Run's thread, which waits for the kernel and the pool.
class TestDatabaseBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit TestDatabaseBlock(tesk::workflow::WorkflowContext& context);
    ~TestDatabaseBlock() override;
    static QString blockName() { return QStringLiteral("TestDatabase"); }
    bool run() override;
};

} // namespace tesk::core
