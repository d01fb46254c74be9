#include "workflow/workflowblockregistry.h"

#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/checkblocks.h"
#include "workflow/blocks/contextvalueblocks.h"
#include "workflow/blocks/entityblocks.h"
#include "workflow/blocks/getcertblock.h"
#include "workflow/blocks/requestbodyblocks.h"
#include "workflow/blocks/responseblocks.h"
#include "workflow/blocks/runblocks.h"
#include "workflow/blocks/sessionblocks.h"
#include "workflow/blocks/settingblocks.h"
#include "workflow/blocks/ssoblocks.h"
#include "workflow/blocks/storeauditlogblock.h"
#include "workflow/blocks/storeissuesblock.h"
#include "workflow/blocks/storeversionblock.h"
#include "workflow/blocks/useradminblocks.h"
#include "workflow/blocks/userdirectoryblocks.h"
#include "workflow/blocks/webhookcertblocks.h"

#include <atomic>

namespace tesk::workflow {

namespace {

std::atomic<quint64> lastRegistryId{0};

} // namespace

// Each generic block class adds its addBlock line here as it is built.
WorkflowBlockRegistry::WorkflowBlockRegistry()
    : m_id(lastRegistryId.fetch_add(1, std::memory_order_relaxed) + 1)
{
    addBlock<RestResponseBlock>();
    addBlock<ErrorRestResponseBlock>();
    addBlock<RawResponseBlock>();
    addBlock<GenerateUuidBlock>();
    addBlock<ParseJsonBodyBlock>();
    addBlock<EmptyBlock>();
    addBlock<GetRawBodyBlock>();
    addBlock<GetValueFromMapBlock>();
    addBlock<PushValueToArrayBlock>();
    addBlock<PopValueFromArrayBlock>();
    addBlock<AddValueToMapBlock>();
    addBlock<GenerateTimestampBlock>();
    addBlock<ChildWorkflowBlock>();
    addBlock<SetInContextBlock>();
    addBlock<ValidateWorkflowJsonBlock>();
    addBlock<JsBlock>();
    addBlock<ValidateFieldBlock>();
    addBlock<GenerateStrongPasswordBlock>();
    addBlock<ServeWelcomeWizardBlock>();
    addBlock<InvokeExtensionBlock>();
    addBlock<StoreAuditLogBlock>();
    addBlock<StoreIssuesBlock>();
    addBlock<StoreVersionBlock>();
    addBlock<ChangePasswordBlock>();
    addBlock<RemoveAPIBlock>();
    addBlock<ReleaseLockoutBlock>();
    addBlock<GetAvailableUserRightsBlock>();
    addBlock<GetUserByNameBlock>();
    addBlock<GetUserDirectoryByNameBlock>();
    addBlock<ReorderUserDirectoriesBlock>();
    addBlock<TestRemoteUserDirectoryBlock>();
    addBlock<FindRemoteUserBlock>();
    addBlock<ValidateUserMgmtRightsBlock>();
    addBlock<CheckUserUISettingBlock>();
    addBlock<ValidateSessionBlock>();
    addBlock<ValidateLoginBlock>();
    addBlock<ValidateLoginRoleBlock>();
    addBlock<SaveSessionIdBlock>();
    addBlock<StoreSessionIdBlock>();
    addBlock<RemoveSessionBlock>();
    addBlock<GetCurrentUserBlock>();
    addBlock<SaveDownloadIdBlock>();
    addBlock<ValidateDownloadIdBlock>();
    addBlock<ValidateLoginByTokenBlock>();
    addBlock<CheckIgnoredSessionBlock>();
    addBlock<CheckEnabledSsoBlock>();
    addBlock<GetOidcUrlBlock>();
    addBlock<RedirectSsoBlock>();
    addBlock<MatchUserBlock>();
    addBlock<NewSsoUserBlock>();
    addBlock<LoginSsoBlock>();
    addBlock<SsoRedirectReadyBlock>();
    addBlock<CacheBackdoorSessionIdBlock>();
    addBlock<GetConfigBlock>();
    addBlock<NewEntityBlock>();
    addBlock<GetEntityBlock>();
    addBlock<GetEntityListBlock>();
    addBlock<ModifyEntityBlock>();
    addBlock<DeleteEntityBlock>();
    addBlock<GetCertBlock>();
    addBlock<DeleteWebhookCertBlock>();
    addBlock<DownloadPublicKeyBlock>();
    addBlock<GenerateWebhookCertBlock>();
    addBlock<GetAllWebhookCertsBlock>();
    addBlock<GetWebhookCertInfoBlock>();
}

void WorkflowBlockRegistry::addFactory(const QString& name, Factory factory)
{
    m_blocks.insert(name, factory);
    auto type = std::make_shared<RegisteredBlockType>();
    type->factory = std::move(factory);
    type->declared = std::make_shared<RegisteredBlockType::DeclaredOptions>();
    m_types.insert(name, std::move(type));
    ++m_generation;
}

BaseWorkflowBlock* WorkflowBlockRegistry::createWorkflowBlock(const QString& name, WorkflowContext& context) const
{
    const auto it = m_types.constFind(name);
    if (it == m_types.cend())
        return nullptr;
    return create(**it, context);
}

BaseWorkflowBlock* WorkflowBlockRegistry::createWorkflowBlock(const WorkflowConfiguration::Block& block,
                                                              WorkflowContext& context) const
{
    const auto follows = [this](const BlockTypeLink* link) {
        return link && link->registry == m_id && link->generation == m_generation;
    };
    const BlockTypeLink* link = block.typeLink();
    if (!link) {
        const auto it = m_types.constFind(block.type);
        auto made = std::make_unique<BlockTypeLink>();
        made->registry = m_id;
        made->generation = m_generation;
        made->type = it == m_types.cend() ? nullptr : it->get();
        link = block.keepTypeLink(std::move(made));
    }
    if (!follows(link))
        return createWorkflowBlock(block.type, context);
    return link->type ? create(*link->type, context) : nullptr;
}

BaseWorkflowBlock* WorkflowBlockRegistry::create(const RegisteredBlockType& type, WorkflowContext& context) const
{
    if (!type.factory)
        return nullptr;
    RegisteredBlockType::DeclaredOptions& declared = *type.declared;
    if (declared.known.load(std::memory_order_acquire)) {
        const BaseWorkflowBlock::DeclaredOptionsScope scope(declared.table.get());
        return type.factory(context);
    }
    BaseWorkflowBlock* block = type.factory(context);
    std::lock_guard locker(declared.lock);
    if (!declared.known.load(std::memory_order_relaxed)) {
        declared.table = std::make_unique<const DeclaredOptionTable>(block->declaredOptions());
        declared.known.store(true, std::memory_order_release);
    }
    return block;
}

} // namespace tesk::workflow
