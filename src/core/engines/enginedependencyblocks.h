#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

// The engine kernel's dependency check and asset copy of one engine
// version. Each runs on its workflow's thread and waits there for the
// kernel. A missing service fails the block (WARNING 4756) before the
// kernel is asked.
namespace tesk::core {

// "CheckEngineDependency": asks the kernel whether the dependencies of
// "engine" at "engine_version" are met ("timeout" in minutes, as the
// installation blocks turn it into milliseconds). The result is the
// kernel's verdict. A success clears the engine's dependency issue; a
// message the kernel sent is stored with the package and, when it lists
// "messages", becomes the engine's dependency issue. With the update
// setting "skipenginedependency" on, the kernel is not asked: the issue is
// cleared, "{}" stored and the result is true.
class CheckEngineDependencyBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CheckEngineDependencyBlock(tesk::workflow::WorkflowContext& context);
    ~CheckEngineDependencyBlock() override;
    static QString blockName() { return QStringLiteral("CheckEngineDependency"); }
    bool run() override;
};

// "HandleEngineAssets": has the kernel copy the assets of "engine" for
// "target_version" (a text, or a value taken as its text). The result is
// the kernel's; a failure logs WARNING 5078. Writes nothing.
class HandleEngineAssetsBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit HandleEngineAssetsBlock(tesk::workflow::WorkflowContext& context);
    ~HandleEngineAssetsBlock() override;
    static QString blockName() { return QStringLiteral("HandleEngineAssets"); }
    bool run() override;
};

} // namespace tesk::core
