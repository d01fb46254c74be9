#pragma once

#include <QtCore/QString>

namespace tesk::core {

// The core's schema documents, readable once initCoreSchema() has run: the
// schema of the rules, workflows and zones, the value document of a fresh
// installation, and the built-in rule the upgrade to version 7 adds.
inline const QString CORE_SCHEMA_RESOURCE = QStringLiteral(":/schema/core/schema.json");
inline const QString CORE_DEFAULT_CONFIG_RESOURCE = QStringLiteral(":/schema/core/default.json");
inline const QString RULE_LOCKFEN_RESOURCE = QStringLiteral(":/schema/core/rule_lockfen.json");

// Makes the documents above readable. Any thread, any number of times.
void initCoreSchema();

// The item lists of the stored value map the upgrade steps rewrite, by their
// dotted path in "config".
inline const QString RULE_LIST_PATH = QStringLiteral("policy.rule.rule");
inline const QString WORKFLOW_LIST_PATH = QStringLiteral("policy.workflow.workflow");
inline const QString ZONE_LIST_PATH = QStringLiteral("policy.zone.zone");

// A zone item's list of network texts.
inline const QString ZONE_NETWORKS_KEY = QStringLiteral("networks");

} // namespace tesk::core
