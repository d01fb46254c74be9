/*
 * Makes the module's workflow definitions readable as Qt resources and its blocks known to the
 * workflow engine. init() does both, while initSchemaConfigWorkflows() alone serves a caller that
 * needs just the definitions.
 */
#include "schemaconfig/module/schemaconfigmodule.h"

#include "schemaconfig/module/schemaconfigblocks.h"
#include "workflow/workflowblockregistry.h"

#include <QtCore/QtGlobal>

#include <mutex>

// Resources of a static library are only linked in when referenced, and the
// macro must be used outside any namespace.
static void initSchemaConfigWorkflowResources()
{
    Q_INIT_RESOURCE(schemaconfigworkflows);
}

namespace tesk::schemaconfig {

void initSchemaConfigWorkflows()
{
    // Concurrent first callers wait here until the resources are registered, so none returns
    // before the definitions can be read.
    static std::once_flag once;
    std::call_once(once, initSchemaConfigWorkflowResources);
}

void SchemaConfigModule::init(workflow::WorkflowBlockRegistry* registry)
{
    initSchemaConfigWorkflows();
    // Tested after the resources are registered, so the definitions become readable even without a
    // registry.
    if (!registry)
        return;
    registry->addBlock<StoreSchemaBlock>();
    registry->addBlock<StoreSchemaSerialBlock>();
    registry->addBlock<CreateItemBlock>();
    registry->addBlock<ListItemsBlock>();
    registry->addBlock<GetItemBlock>();
    registry->addBlock<DeleteItemBlock>();
    registry->addBlock<ModifyItemBlock>();
    registry->addBlock<GetPageBlock>();
    registry->addBlock<ModifyPageBlock>();
    registry->addBlock<ExportConfigBlock>();
    registry->addBlock<ReorderItemBlock>();
    registry->addBlock<ImportConfigBlock>();
    registry->addBlock<StoreDefaultConfigBlock>();
    registry->addBlock<UpgradeConfigBlock>();
}

} // namespace tesk::schemaconfig
