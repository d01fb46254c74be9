#include "core/serverinfo/coreinfoblocks.h"

#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "core/optionalservice.h"

#include "common/foundation/globalasset.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QMap>

namespace tesk::core {

namespace coreinfo {

const QMap<DbModeType, QString> DBMODE_TO_STRING{
    {DbModeType::Pelion, QStringLiteral("pelion")},
    {DbModeType::Standalone, QStringLiteral("standalone")},
    {DbModeType::Instance, QStringLiteral("instance")},
    {DbModeType::Impersistent, QStringLiteral("impersistent")},
    {DbModeType::Shared, QStringLiteral("shared")},
};

} // namespace coreinfo

GetCoreInfoBlock::GetCoreInfoBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool GetCoreInfoBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const auto* loader = optionalService<CoreConfigLoader>(m_context);
    if (!loader)
        return false;
    m_context.insert(output,
                     QVariantMap{{QStringLiteral("id"), loader->getInstanceName()},
                                 {QStringLiteral("mode"), coreinfo::DBMODE_TO_STRING.value(
                                                              dbModeType(loader->getDBMode()), QStringLiteral("unknown"))}});
    return true;
}

GetCoreModeBlock::GetCoreModeBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool GetCoreModeBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const auto* asset = optionalService<GlobalAsset>(m_context);
    if (!asset)
        return false;
    m_context.insert(output, QVariantMap{{QStringLiteral("core_mode"), qint32(asset->getCoreMode())}});
    return true;
}

} // namespace tesk::core
