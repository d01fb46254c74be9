#pragma once

#include <QtCore/QString>

namespace tesk::schemaconfig {

// Keys of a value document: {"schema-version", "config-serial", "config"}.
inline const QString SCHEMA_VERSION_KEY = QStringLiteral("schema-version");
inline const QString CONFIG_SERIAL_KEY = QStringLiteral("config-serial");
inline const QString CONFIG_KEY = QStringLiteral("config");

// The name under which a workflow's preference hashes hold the sanitization
// engine's advanced settings.
inline const QString DS_ADVANCED_SETTING_HASH = QStringLiteral("DS_ADVANCED_SETTING_HASH");

} // namespace tesk::schemaconfig
