#pragma once

#include <QtCore/QString>

namespace tesk::schemaconfig {

// Keys of a value document: {"schema-version", "config-serial", "config"}.
inline const QString SCHEMA_VERSION_KEY = QStringLiteral("schema-version");
inline const QString CONFIG_SERIAL_KEY = QStringLiteral("config-serial");
inline const QString CONFIG_KEY = QStringLiteral("config");

// Members of a value document's page entries and of their items.
inline const QString VALUES_KEY = QStringLiteral("values");
inline const QString ITEMS_KEY = QStringLiteral("items");
inline const QString ORDER_KEY = QStringLiteral("order");
inline const QString ID_KEY = QStringLiteral("id");
inline const QString ACTIVE_KEY = QStringLiteral("active");
inline const QString MUTABLE_KEY = QStringLiteral("mutable");
inline const QString LAST_MODIFIED_KEY = QStringLiteral("last_modified");
inline const QString NAME_KEY = QStringLiteral("name");

// Refusals of the item, page and import changes, which the REST blocks turn
// into statuses.
inline const QString NOT_FOUND_ERROR = QStringLiteral("404");
inline const QString IMMUTABLE_ERROR = QStringLiteral("IMMUTABLE");
inline const QString SAME_ERROR = QStringLiteral("SAME");
inline const QString DB_ERROR = QStringLiteral("DB");
inline const QString SAVE_NEW_ERROR = QStringLiteral("Unable to save new configuration");
inline const QString SAVE_ERROR = QStringLiteral("Unable to save configuration");
inline const QString SAVE_BACKUP_ERROR = QStringLiteral("Unable to save backup configuration");

// A rule's workflow options, checked against the options its workflow declares.
inline const QString RULE_TYPE = QStringLiteral("rule");
inline const QString WORKFLOW_TYPE = QStringLiteral("workflow");
inline const QString WORKFLOW_ID_KEY = QStringLiteral("workflow_id");
inline const QString OPTION_VALUES_KEY = QStringLiteral("option_values");
inline const QString WF_OPTIONS_KEY = QStringLiteral("wf_options");

// The name under which a workflow's preference hashes hold the sanitization
// engine's advanced settings.
inline const QString DS_ADVANCED_SETTING_HASH = QStringLiteral("DS_ADVANCED_SETTING_HASH");

} // namespace tesk::schemaconfig
