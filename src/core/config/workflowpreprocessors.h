#pragma once

#include "schemaconfig/schemaconfig.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::rest {
class RuleFeature;
}

// The pre-processors of the schema configuration's "workflow" items: the
// display side puts the default scan definition, the built-in workflows'
// presets, the default option values and the option form into an item as it
// is shown; the store side strips them again before the item is stored.
// Each process() works on a copy of its argument, keeps no state, never
// throws and may run on any thread at once.
namespace tesk::core {

// Members of a workflow item the pre-processors read or write.
inline const QString WORKFLOW_DEFINITION_KEY = QStringLiteral("workflow");
inline const QString WORKFLOW_UI_KEY = QStringLiteral("workflow_ui");
// In a definition: it is the default scan definition.
inline const QString DEFAULT_DEFINITION_KEY = QStringLiteral("default");

// Every item shows the default scan definition; a built-in item (not
// mutable) named "Default", "Skip images" or "Executables only" shows that
// workflow's preset option values instead of its own.
class SchemaDefaultWorkflowPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    // Reads the default definition once (empty when it cannot be read):
    // construct it after tesk::core::initCoreWorkflows().
    SchemaDefaultWorkflowPreProcessor();
    QVariantMap process(const QVariantMap& item) override;

private:
    const QVariantMap m_defaultDefinition;
};

// Under the default definition, the option values an item lacks show their
// defaults; an existing value, null included, stays.
class SchemaWorkflowDefaultOptionsPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    QVariantMap process(const QVariantMap& item) override;
};

// "workflow_ui": the option form the rule feature builds from the item's
// definition, an empty list without one.
class SchemaWorkflowPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    // The rule feature is not owned and must outlive the pre-processor.
    explicit SchemaWorkflowPreProcessor(rest::RuleFeature* ruleFeature);
    QVariantMap process(const QVariantMap& item) override;

private:
    rest::RuleFeature* const m_ruleFeature;
};

// Before storing: no option form, and neither the definition nor the option
// values of a built-in item; a changeable item on the default definition
// loses the definition (DEBUG 2802).
class SchemaWorkflowStorePreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    QVariantMap process(const QVariantMap& item) override;
};

// Appends the three display pre-processors to the display list of
// "workflow", after the store's own item cleaner, and the store
// pre-processor to its store list; the schema configuration owns them. Call
// it once, after initCoreWorkflows(); the rule feature must outlive the
// schema configuration's use of it.
void registerWorkflowPreProcessors(schemaconfig::SchemaConfig* schemaConfig, rest::RuleFeature* ruleFeature);

} // namespace tesk::core
