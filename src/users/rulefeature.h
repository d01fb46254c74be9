#pragma once

#include "rest/baseconfig.h"
#include "rest/configfeature.h"
#include "rest/rule.h"
#include "rest/workflow.h"
#include "rest/zone.h"
#include "users/defaultworkflowoptions.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>

#include <memory>
#include <shared_mutex>
#include <utility>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::schemaconfig {
class SchemaConfig;
}

namespace tesk::rest {

// Read access to the scan policy the schema configuration holds: rules
// ("rule" items), the zones and workflow templates they point to ("zone"
// and "workflow" items), and the mapping values other services publish at
// run time for the workflow option descriptors to refer to by name.
//
// Every lookup reads the schema configuration afresh, holding no lock of the
// feature, so the workflow read's call back into fillWorkflowUiOption() cannot
// deadlock; but getRuleForAccess(), read on every result poll, is kept per id
// until the configuration's generation changes (every load and save of it,
// every pre-processor registered), as it reads only stored workflow items and
// rule and zone items, whose display pre-processors read nothing but the item;
// getRules(), read for every upload, keeps its rules and zones the same way
// and reads each workflow afresh. Absence is an empty record of the entity
// type with id 0; no operation throws or logs. Every operation may run on any
// thread.
//
// Rules, zones and workflows change only through the schema configuration:
// the entity hooks of the configuration store change nothing here.
class RuleFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // The registry is not kept; the schema configuration is not owned and
    // must outlive the feature.
    RuleFeature(ServiceRegistry* registry, schemaconfig::SchemaConfig* schemaConfig);
    ~RuleFeature() override;

    // Every rule in the configured rule order, with its zone and workflow.
    QList<Rule> getRules();
    Rule getRule(unsigned long long id);
    // The rule of the id as getRule() gives it but for its workflow, which is
    // the stored item without what the display pre-processors add (the
    // form, default options, the engines' fields, all of which follow the
    // engines' state): what the rule grants and when it, its zone or its
    // workflow last changed ("last_modified", which no pre-processor sets)
    // read the same, without building the workflow's form.
    Rule getRuleForAccess(unsigned long long id);
    // The first rule in rule order named exactly so (case-sensitive).
    Rule getRuleByName(const QString& name);
    // The stored rule item as a Rule, with the zone and the workflow its
    // "zone_id" and "workflow_id" name (id-0 records when they name none).
    Rule fetchRule(const QVariantMap& item);

    QList<Workflow> getWorkflows();
    Workflow getWorkflow(unsigned long long id);
    // Empty when the schema has no zone list.
    QList<Zone> getZones();
    Zone getZone(unsigned long long id);

    // Stores the value under the key, replacing an earlier one.
    void addMappingValue(const QString& key, const QVariant& value);
    // The value stored under the key; an invalid QVariant when there is none.
    QVariant getMappingValue(const QString& key) const;
    // The fields the user interface shows for a workflow definition's
    // "wf_options": every text option of the form "%name%" replaced by the
    // mapping value or repeater element entry of that name (null when
    // nothing supplies it), and every "repeater" replaced by one copy of its
    // fields per element of its "values", the copies' ids prefixed with the
    // element's "key" entry. *out is replaced.
    void fillWorkflowUiOption(const QVariantMap& workflow, QList<QVariant>* out) const;

    // No entity of the configuration store lives here: reads are empty,
    // creation gives 0, changes and deletions succeed without effect, for
    // every entity type.
    QVariantMap getEntity(EntityType type, quint64 id) override;
    bool deleteEntity(EntityType type, quint64 id, QString& error) override;
    QVariantList getEntities(EntityType type) override;
    quint64 createEntity(EntityType type, const QVariantMap& fields, QString& error) override;
    bool modifyEntity(EntityType type, quint64 id, const QVariantMap& fields, QString& error) override;

private:
    // The stored rule item as a Rule with its zone; no workflow.
    Rule ruleWithZone(const QVariantMap& item);
    // The record of a stored workflow item, pre-processed for a record; an
    // empty one for {}.
    Workflow workflowOf(const QVariantMap& stored) const;

    struct KeptRule
    {
        quint64 generation = 0;
        Rule rule;
    };

    // The rule list of one generation, each rule with its zone and the id
    // of its workflow, and each such workflow's item as stored: its display
    // pre-processors follow the engines' state, so they run on every read.
    struct KeptRuleList
    {
        quint64 generation = 0;
        QList<std::pair<Rule, unsigned long long>> rules;
        QHash<unsigned long long, QVariantMap> storedWorkflows;
    };

    schemaconfig::SchemaConfig* const m_schemaConfig;
    std::shared_mutex m_accessLock;
    QHash<unsigned long long, KeptRule> m_accessRules;
    std::shared_ptr<const KeptRuleList> m_keptRules;
    mutable std::shared_mutex m_mappingLock;
    QMap<QString, QVariant> m_mappingValues;
};

} // namespace tesk::rest
