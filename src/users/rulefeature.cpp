/*
 * Reads rules, workflows and zones from the schema configuration and joins each rule to its zone
 * and workflow by the ids in the rule's item. Two caches, the whole rule list and single rules by
 * id, hold for one generation of the configuration and share a lock; mapping values have a lock of
 * their own. A workflow is used in two forms: as stored, for access reads, and pre-processed, for
 * the other reads.
 */
#include "users/rulefeature.h"

#include "schemaconfig/schemaconfig.h"

#include <mutex>

namespace tesk::rest {

namespace {

const QString RULE_ITEM = QStringLiteral("rule");
const QString WORKFLOW_ITEM = QStringLiteral("workflow");
const QString ZONE_ITEM = QStringLiteral("zone");
const QString RULE_NAME_KEY = QStringLiteral("name");
const QString RULE_ZONE_ID_KEY = QStringLiteral("zone_id");
const QString RULE_WORKFLOW_ID_KEY = QStringLiteral("workflow_id");
// Rule ids kept for access reads; the ids scan records name, so few.
constexpr qsizetype keptAccessRules = 256;

template<typename Record>
Record recordOf(const QVariantMap& item)
{
    Record record;
    record.fromVariantMap(item);
    return record;
}

template<typename Record>
QList<Record> recordsOf(const QList<QVariant>& items)
{
    QList<Record> records;
    records.reserve(items.size());
    for (const QVariant& item : items)
        records.append(recordOf<Record>(item.toMap()));
    return records;
}

} // namespace

// The registry is not used. The configuration is called without a null test, so it must not be
// null.
RuleFeature::RuleFeature(ServiceRegistry*, schemaconfig::SchemaConfig* schemaConfig)
    : m_schemaConfig(schemaConfig)
{
}

RuleFeature::~RuleFeature() = default;

QList<Rule> RuleFeature::getRules()
{
    // Taken before the reads, as for getRuleForAccess().
    const quint64 generation = m_schemaConfig->generation();
    // Copying the shared pointer under the lock is enough: the list is constant once published and
    // lives on for this call even if another thread replaces it.
    std::shared_ptr<const KeptRuleList> kept;
    {
        std::shared_lock locker(m_accessLock);
        kept = m_keptRules;
    }
    // Several threads may rebuild at the same time. Should an older list be stored last, its
    // generation does not match on the next call and it is rebuilt.
    if (!kept || kept->generation != generation) {
        auto fresh = std::make_shared<KeptRuleList>();
        fresh->generation = generation;
        for (const QVariant& item : m_schemaConfig->listItems(RULE_ITEM)) {
            const QVariantMap map = item.toMap();
            const unsigned long long workflowId = map.value(RULE_WORKFLOW_ID_KEY).toULongLong();
            // The rule is kept with its zone but without its workflow, which is added to a copy in
            // each call. For rules with workflow ids 3, 3 and 5, two stored workflows are read.
            fresh->rules.append({ruleWithZone(map), workflowId});
            if (!fresh->storedWorkflows.contains(workflowId))
                fresh->storedWorkflows.insert(workflowId, m_schemaConfig->getStoredItem(WORKFLOW_ITEM, workflowId));
        }
        kept = fresh;
        // The exclusive lock covers the swap alone; the slow reads above run without it.
        std::unique_lock locker(m_accessLock);
        m_keptRules = std::move(fresh);
    }
    // The stored workflows are pre-processed afresh: their display
    // pre-processors follow the engines' state, which moves no generation.
    // Rules sharing one read it once.
    QHash<unsigned long long, Workflow> workflows;
    QList<Rule> rules;
    rules.reserve(kept->rules.size());
    for (const auto& [rule, workflowId] : kept->rules) {
        auto workflow = workflows.constFind(workflowId);
        if (workflow == workflows.cend())
            workflow = workflows.insert(workflowId, workflowOf(kept->storedWorkflows.value(workflowId)));
        rules.append(rule);
        rules.last().workflow = *workflow;
    }
    return rules;
}

Rule RuleFeature::getRule(unsigned long long id)
{
    return fetchRule(m_schemaConfig->getItem(RULE_ITEM, id));
}

// Unlike getRule(), takes the workflow as stored, without pre-processing, and so can keep the
// complete rule.
Rule RuleFeature::getRuleForAccess(unsigned long long id)
{
    // Taken before the reads: a change during them leaves a rule kept under
    // a generation already past, which is never served.
    const quint64 generation = m_schemaConfig->generation();
    {
        std::shared_lock locker(m_accessLock);
        const auto kept = m_accessRules.constFind(id);
        // If generation 7 was taken and a change moved it to 8 during the reads, the rule is kept
        // under 7; the next call takes 8, finds no match and reads again.
        if (kept != m_accessRules.cend() && kept->generation == generation)
            return kept->rule;
    }
    const QVariantMap item = m_schemaConfig->getItem(RULE_ITEM, id);
    Rule rule = ruleWithZone(item);
    rule.workflow =
        recordOf<Workflow>(m_schemaConfig->getStoredItem(WORKFLOW_ITEM, item.value(RULE_WORKFLOW_ID_KEY).toULongLong()));
    std::unique_lock locker(m_accessLock);
    // A new id arriving at 256 kept rules empties the whole cache first; an id already present is
    // replaced in place, so the size never passes 256.
    if (m_accessRules.size() >= keptAccessRules && !m_accessRules.contains(id))
        m_accessRules.clear();
    m_accessRules.insert(id, {generation, rule});
    return rule;
}

// Compares names exactly, with regard to case, and the first match in list order wins. Without a
// match the result is a default Rule.
Rule RuleFeature::getRuleByName(const QString& name)
{
    for (const QVariant& item : m_schemaConfig->listItems(RULE_ITEM)) {
        const QVariantMap rule = item.toMap();
        if (rule.value(RULE_NAME_KEY).toString() == name)
            return fetchRule(rule);
    }
    return Rule();
}

Rule RuleFeature::fetchRule(const QVariantMap& item)
{
    Rule rule = ruleWithZone(item);
    rule.workflow = getWorkflow(item.value(RULE_WORKFLOW_ID_KEY).toULongLong());
    return rule;
}

Rule RuleFeature::ruleWithZone(const QVariantMap& item)
{
    Rule rule;
    rule.fromVariantMap(item);
    // An absent or unreadable id converts to 0, which names no item.
    rule.zone = getZone(item.value(RULE_ZONE_ID_KEY).toULongLong());
    return rule;
}

QList<Workflow> RuleFeature::getWorkflows()
{
    return recordsOf<Workflow>(m_schemaConfig->listItems(WORKFLOW_ITEM));
}

Workflow RuleFeature::getWorkflow(unsigned long long id)
{
    return recordOf<Workflow>(m_schemaConfig->getItem(WORKFLOW_ITEM, id, schemaconfig::SchemaConfig::ItemUse::Record));
}

// An empty map stands for a workflow that was not found and skips the pre-processing.
Workflow RuleFeature::workflowOf(const QVariantMap& stored) const
{
    // Read per scanned file: the form a listing shows is the costliest part
    // and the record holds none of it.
    return recordOf<Workflow>(stored.isEmpty() ? stored
                                               : m_schemaConfig->preProcessItem(
                                                     WORKFLOW_ITEM, stored, schemaconfig::SchemaConfig::ItemUse::Record));
}

QList<Zone> RuleFeature::getZones()
{
    bool ok = false;
    const QList<QVariant> items = m_schemaConfig->listItems(ZONE_ITEM, &ok);
    // When the listing reports a failure, whatever items it returned are dropped.
    return ok ? recordsOf<Zone>(items) : QList<Zone>();
}

Zone RuleFeature::getZone(unsigned long long id)
{
    return recordOf<Zone>(m_schemaConfig->getItem(ZONE_ITEM, id));
}

void RuleFeature::addMappingValue(const QString& key, const QVariant& value)
{
    std::unique_lock locker(m_mappingLock);
    m_mappingValues.insert(key, value);
}

// An unknown key gives an invalid QVariant.
QVariant RuleFeature::getMappingValue(const QString& key) const
{
    std::shared_lock locker(m_mappingLock);
    return m_mappingValues.value(key);
}

// The entity overrides never touch the configuration: reads are empty, createEntity() gives id 0,
// and deleteEntity() and modifyEntity() answer true with error left as it was.
QVariantMap RuleFeature::getEntity(EntityType, quint64)
{
    return {};
}

bool RuleFeature::deleteEntity(EntityType, quint64, QString&)
{
    return true;
}

QVariantList RuleFeature::getEntities(EntityType)
{
    return {};
}

quint64 RuleFeature::createEntity(EntityType, const QVariantMap&, QString&)
{
    return 0;
}

bool RuleFeature::modifyEntity(EntityType, quint64, const QVariantMap&, QString&)
{
    return true;
}

} // namespace tesk::rest
