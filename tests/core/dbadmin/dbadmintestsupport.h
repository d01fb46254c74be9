#pragma once

#include "core/config/coreconfigloader.h"
#include "core/coreworkflowblockregistry.h"
#include "core/dbadmin/pinattemptguardtestaccess.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/serviceregistry.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

namespace dbadmintest {

// The client address the runs serve.
inline const QString SOURCE = QStringLiteral("192.0.2.7");

// Runs core blocks, one at a time, on a context whose registry holds the
// configuration loader and the global state. Starts and ends with a clean
// PIN attempt guard.
class BlockRunner
{
public:
    BlockRunner()
    {
        tesk::core::PinAttemptGuardTestAccess::reset();
        services.add<tesk::GlobalAsset>(&asset);
        context.m_services = &services;
        context.m_variables.insert(QStringLiteral("source"), SOURCE);
    }
    ~BlockRunner() { tesk::core::PinAttemptGuardTestAccess::reset(); }

    void useLoader(tesk::core::CoreConfigLoader* loader) { services.add<tesk::core::CoreConfigLoader>(loader); }

    // Creates the block as a run would and starts it with the options.
    bool run(const QString& type, const QVariantMap& options)
    {
        const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(registry.createWorkflowBlock(type, context));
        EXPECT_TRUE(block) << "no block " << type.toStdString();
        return block && block->start(options);
    }

    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    tesk::core::CoreWorkflowBlockRegistry registry;
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

} // namespace dbadmintest
