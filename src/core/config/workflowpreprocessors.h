#pragma once

#include "core/config/dbmode.h"
#include "schemaconfig/schemaconfig.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::rest {
class RuleFeature;
}

namespace tesk::core {
class CoreStatusManager;
struct EnginePrefs;
} // namespace tesk::core

// The pre-processors of the schema configuration's "workflow" items: the
// display side puts the default scan definition, the built-in workflows'
// presets, the default option values and the option form into an item as it
// is shown, then the fields and defaults of the engines on line; the store
// side strips them again before the item is stored. Each process() works on
// a copy of its argument, keeps no state, never throws and may run on any
// thread at once. A form part they look for and do not find (a section, its
// group, an entry) leaves that part as it was.
namespace tesk::core {

// Members of a workflow item the pre-processors read or write.
inline const QString WORKFLOW_DEFINITION_KEY = QStringLiteral("workflow");
inline const QString WORKFLOW_UI_KEY = QStringLiteral("workflow_ui");
// The static text a form shows in a section whose engine is not on line; as
// the first field of the "vul" tab it marks that tab unavailable.
inline const QString UNAVAILABLE_FIELD_ID = QStringLiteral("unavailabletext");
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

// A pre-processor that changes the option form ("workflow_ui") alone,
// which no record read from the item holds: such a read skips it.
class SchemaWorkflowFormPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    bool showsOnly() const final;
};

// "workflow_ui": the option form the rule feature builds from the item's
// definition, an empty list without one.
class SchemaWorkflowPreProcessor : public SchemaWorkflowFormPreProcessor
{
public:
    // The rule feature is not owned and must outlive the pre-processor.
    explicit SchemaWorkflowPreProcessor(rest::RuleFeature* ruleFeature);
    QVariantMap process(const QVariantMap& item) override;

private:
    rest::RuleFeature* const m_ruleFeature;
};

// The DLP engine's preferences: its fields after those of the first field
// (the group) of the "dlp" section, whose notice entries "unavailabletext"
// go, and its defaults as the missing "dlp.filescan.<id>" option values.
// Nothing while the record is not valid.
class SchemaWorkflowDLPPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    // The status manager is not owned and must outlive the pre-processor.
    explicit SchemaWorkflowDLPPreProcessor(CoreStatusManager* statusManager);
    QVariantMap process(const QVariantMap& item) override;
    // The same for the given record, valid or not.
    static QVariantMap addDLPToWorkflow(const QVariantMap& item, const EnginePrefs& prefs);

private:
    CoreStatusManager* const m_statusManager;
};

// The sanitization engine's preferences as the DLP pre-processor adds its
// own, in the "ds" section and under "ds.filescan.<id>", but with the
// engine's fields ahead of the group's and nothing removed.
class SchemaWorkflowDSPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    // The status manager is not owned and must outlive the pre-processor.
    explicit SchemaWorkflowDSPreProcessor(CoreStatusManager* statusManager);
    QVariantMap process(const QVariantMap& item) override;
    static QVariantMap addDSToWorkflow(const QVariantMap& item, const EnginePrefs& prefs);

private:
    CoreStatusManager* const m_statusManager;
};

// The retain-password choices of the engines that can encrypt, read anew on
// each call: the status manager's document list becomes the "fields" of the
// "retain_password" entry in the "ds" section's group, its archive list
// those of the "compression" section's "compression_retain_password" entry.
class SchemaWorkflowArchivePreProcessor : public SchemaWorkflowFormPreProcessor
{
public:
    // The status manager is not owned and must outlive the pre-processor.
    explicit SchemaWorkflowArchivePreProcessor(CoreStatusManager* statusManager);
    QVariantMap process(const QVariantMap& item) override;
    void handleDsRetainPassword(QVariantMap& item) const;
    void handleCompressionRetainPassword(QVariantMap& item) const;

private:
    CoreStatusManager* const m_statusManager;
};

// While a vulnerability engine is active, its fields replace those of the
// group of the "vul" section; option values stay as they are.
class SchemaWorkflowVulnerabilityPreProcessor : public SchemaWorkflowFormPreProcessor
{
public:
    // The status manager is not owned and must outlive the pre-processor.
    explicit SchemaWorkflowVulnerabilityPreProcessor(CoreStatusManager* statusManager);
    QVariantMap process(const QVariantMap& item) override;
    static QVariantMap addVulnerabilityToWorkflow(const QVariantMap& item, const EnginePrefs& prefs);

private:
    CoreStatusManager* const m_statusManager;
};

// On an instance of a deployment whose hub shares the work, the
// "process_info" section offers "distributed_archive" once: in place of an
// entry of that id, else last. In any other mode the form stays as it is.
class SchemaWorkflowDistributedArchivePreProcessor : public SchemaWorkflowFormPreProcessor
{
public:
    explicit SchemaWorkflowDistributedArchivePreProcessor(DbModeType dbMode);
    QVariantMap process(const QVariantMap& item) override;

private:
    const DbModeType m_dbMode;
};

// Before storing: no option form, and neither the definition nor the option
// values of a built-in item; a changeable item on the default definition
// loses the definition (DEBUG 2802).
class SchemaWorkflowStorePreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    QVariantMap process(const QVariantMap& item) override;
};

// Appends the eight display pre-processors to the display list of
// "workflow", after the store's own item cleaner, in their running order
// (default definition, default options, form, DLP, retain password,
// vulnerability, sanitization, distributed archive), and the store
// pre-processor to its store list; the schema configuration owns them. Call
// it once, after initCoreWorkflows(); the rule feature and the status
// manager must outlive the schema configuration's use of them. dbMode is
// the core's database mode, fixed for the run.
void registerWorkflowPreProcessors(schemaconfig::SchemaConfig* schemaConfig, rest::RuleFeature* ruleFeature,
                                   CoreStatusManager* statusManager, DbModeType dbMode);

} // namespace tesk::core
