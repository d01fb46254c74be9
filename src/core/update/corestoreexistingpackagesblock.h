#pragma once

#include "core/update/storeexistingpackagesblock.h"

// The core's "StoreExistingPackages": the generic package list with what
// only the core knows, read from the status manager (the engines the engine
// kernel reports, the dependency-check findings). The core's block registry
// registers it after the generic block, so a workflow the core runs gets
// this one.
namespace tesk::core {

// Adds to an engine entry "active" (the engine runs this package's version
// and the package is in production), "def_time" (the engine's definition
// time, or the empty text) and "notified_messages" (the messages of the
// engine's dependency issue when it was recorded for this version, else an
// empty list); to a database entry "active" (in production and the engine
// runs this database version). A cloud-look-up-only engine shows its live
// native database version when it reports one. Fails without the status
// manager (WARNING 4756), before the list is read.
class StoreExistingPackagesBlock : public workflow::StoreExistingPackagesBlock
{
public:
    explicit StoreExistingPackagesBlock(workflow::WorkflowContext& context);
    ~StoreExistingPackagesBlock() override;
    bool run() override;

    QVariantMap extractEngineInfo(const update::Package& package) const override;
    QVariantMap extractDatabaseInfo(const update::Package& package) const override;
    QString getNimbraEngineDbVersion(const QString& engineId) override;
};

} // namespace tesk::core
