#include "core/config/workflowpreprocessors.h"

#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "users/defaultworkflowoptions.h"
#include "users/rulefeature.h"

namespace tesk::core {

namespace workflowpreprocessors {
namespace {

using schemaconfig::MUTABLE_KEY;
using schemaconfig::NAME_KEY;
using schemaconfig::OPTION_VALUES_KEY;

bool isMutable(const QVariantMap& item)
{
    return item.value(MUTABLE_KEY, true).toBool();
}

bool usesDefaultDefinition(const QVariantMap& item)
{
    return item.value(WORKFLOW_DEFINITION_KEY).toMap().value(DEFAULT_DEFINITION_KEY, false).toBool();
}

} // namespace
} // namespace workflowpreprocessors

SchemaDefaultWorkflowPreProcessor::SchemaDefaultWorkflowPreProcessor()
    : m_defaultDefinition(rest::getDefaultWorkflowContent())
{
}

QVariantMap SchemaDefaultWorkflowPreProcessor::process(const QVariantMap& item)
{
    using namespace workflowpreprocessors;
    QVariantMap shown = item;
    const QString name = shown.value(NAME_KEY).toString();
    shown.insert(WORKFLOW_DEFINITION_KEY, m_defaultDefinition);
    if (isMutable(shown))
        return shown;
    if (name == rest::DEFAULT_WF)
        shown.insert(OPTION_VALUES_KEY, rest::DEFAULT_WF_OPTS);
    else if (name == rest::SKIP_IMAGES_WF)
        shown.insert(OPTION_VALUES_KEY, rest::getDefaultWOImagesWorkflowOptions());
    else if (name == rest::EXECUTABLES_ONLY_WF)
        shown.insert(OPTION_VALUES_KEY, rest::getDefaultOnlyExecutablesWorkflowOptions());
    return shown;
}

QVariantMap SchemaWorkflowDefaultOptionsPreProcessor::process(const QVariantMap& item)
{
    using namespace workflowpreprocessors;
    QVariantMap shown = item;
    if (!usesDefaultDefinition(shown))
        return shown;
    QVariantMap options = shown.value(OPTION_VALUES_KEY).toMap();
    for (auto it = rest::DEFAULT_WF_OPTS.cbegin(); it != rest::DEFAULT_WF_OPTS.cend(); ++it) {
        if (!options.contains(it.key()))
            options.insert(it.key(), it.value());
    }
    shown.insert(OPTION_VALUES_KEY, options);
    return shown;
}

SchemaWorkflowPreProcessor::SchemaWorkflowPreProcessor(rest::RuleFeature* ruleFeature)
    : m_ruleFeature(ruleFeature)
{
}

QVariantMap SchemaWorkflowPreProcessor::process(const QVariantMap& item)
{
    QVariantMap shown = item;
    QList<QVariant> form;
    m_ruleFeature->fillWorkflowUiOption(shown.value(WORKFLOW_DEFINITION_KEY).toMap(), &form);
    shown.insert(WORKFLOW_UI_KEY, form);
    return shown;
}

QVariantMap SchemaWorkflowStorePreProcessor::process(const QVariantMap& item)
{
    using namespace workflowpreprocessors;
    QVariantMap stored = item;
    stored.remove(WORKFLOW_UI_KEY);
    if (!isMutable(stored)) {
        stored.insert(WORKFLOW_DEFINITION_KEY, QVariantMap());
        stored.insert(OPTION_VALUES_KEY, QVariantMap());
        return stored;
    }
    if (usesDefaultDefinition(stored)) {
        TESK_LOG(Log::DEBUG, 2802, configLogCategory(),
                 QStringLiteral("Workflow uses default workflow json, not storing json"),
                 Log::createLogParameter(QStringLiteral("name"), stored.value(NAME_KEY).toString()));
        stored.insert(WORKFLOW_DEFINITION_KEY, QVariantMap());
    }
    return stored;
}

void registerWorkflowPreProcessors(schemaconfig::SchemaConfig* schemaConfig, rest::RuleFeature* ruleFeature)
{
    using schemaconfig::WORKFLOW_TYPE;
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaDefaultWorkflowPreProcessor);
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaWorkflowDefaultOptionsPreProcessor);
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaWorkflowPreProcessor(ruleFeature));
    schemaConfig->registerStorePreProcessor(WORKFLOW_TYPE, new SchemaWorkflowStorePreProcessor);
}

} // namespace tesk::core
