#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

class CoreStatusManager;

// "StoreEngineStat": when "engine_stat" (a reference) holds exactly the text
// "1", stores on the cached request of "data_id" a snapshot of every engine
// the status manager holds, active or not, replacing an earlier one. Always
// succeeds but without its services. On the workflow's thread.
class StoreEngineStatBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreEngineStatBlock(workflow::WorkflowContext& context);
    ~StoreEngineStatBlock() override;
    static QString blockName() { return QStringLiteral("StoreEngineStat"); }
    bool run() override;

    // Engine type name -> list of engine records ("eng_name", "active",
    // "eng_ver", "db_ver", "def_time", "eng_id"), in the registry's order;
    // an engine gone between the listing and its look-up is left out.
    static QVariantMap engineSnapshot(const CoreStatusManager& statusManager);
};

} // namespace tesk::core
