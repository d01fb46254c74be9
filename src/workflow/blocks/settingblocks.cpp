#include "workflow/blocks/settingblocks.h"

#include "rest/configdb.h"
#include "rest/welcomewizardvalidator.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

namespace tesk::workflow {

ServeWelcomeWizardBlock::ServeWelcomeWizardBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool ServeWelcomeWizardBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* store = requiredService<rest::ConfigDb>(QStringLiteral("ServeWelcomeWizardBlock"));
    if (!store)
        return false;
    const bool finished =
        store->getConfiguration(rest::WELCOME_WIZARD_CONFIG_PATH).value(rest::WELCOME_WIZARD_FINISHED_KEY).toBool();
    m_context.insert(output, QVariantMap{{rest::WELCOME_WIZARD_FINISHED_KEY, finished}});
    return true;
}

GetConfigBlock::GetConfigBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
    addBlockOption(CONFIG_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

bool GetConfigBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString path = getBlockOptionValue(CONFIG_OPTION).toString();
    auto* store = requiredService<rest::ConfigDb>(QStringLiteral("GetConfigBlock"));
    if (!store)
        return false;
    m_context.insert(output, store->getConfiguration(path));
    return true;
}

} // namespace tesk::workflow
