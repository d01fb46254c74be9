#include "core/config/configreloadblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "core/logcategory.h"
#include "rest/configdb.h"
#include "rest/updatevalidators.h"
#include "schemaconfig/schemadb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

namespace tesk::core {

namespace configreload {

const QString USER_OPTION = QStringLiteral("user");

} // namespace configreload

GetLatestConfigurationBlock::GetLatestConfigurationBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool GetLatestConfigurationBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* schemaDb = requiredService<schemaconfig::SchemaDB>(blockName());
    if (!schemaDb)
        return false;
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(schemaDb->getLatestConfiguration().toUtf8(), &parsed);
    if (parsed.error != QJsonParseError::NoError)
        return false;
    m_context.insert(output, document.toVariant());
    return true;
}

ReloadConfigBlock::ReloadConfigBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

bool ReloadConfigBlock::run()
{
    auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;
    try {
        loader->updateConfiguration();
    } catch (const ConfigException& e) {
        // Only a REST exception leaves its text to the reply.
        throw RestException(500, e.message());
    }
    return true;
}

RevertUpdateUrlToDefaultBlock::RevertUpdateUrlToDefaultBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(configreload::USER_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
}

bool RevertUpdateUrlToDefaultBlock::run()
{
    const QString user = getBlockOptionValue(configreload::USER_OPTION).toString();
    auto* loader = requiredService<CoreConfigLoader>(blockName());
    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!loader || !store)
        return false;
    QString error;
    if (!store->setConfiguration(UPDATE_URL_CONFIG_PATH, {{rest::UPDATE_URL_KEY, loader->updateUrl()}}, user,
                                 error)) {
        TESK_LOG(Log::ERROR, 3807, workflowLogCategory(), QStringLiteral("Failed to revert update url to default"));
        return false;
    }
    return true;
}

} // namespace tesk::core
