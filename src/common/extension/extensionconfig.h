#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <utility>

// Which extension modules load, and the name each module's setup map is
// filed under. Stateless; callable from any thread.
namespace tesk::Extension::Config {

// "ekm", "auth", "dbpg", then "dwpg", "cshrd", "mqrb", "nsh2" as the flags
// "load_warehouse", "load_cache", "load_broker", "load_storage" say (absent =
// false).
QList<QString> extensions(const QVariantMap& selection);

// Each pairs the settings, unchanged, with its module's name.
std::pair<QString, QVariantMap> createDbpgConfig(const QVariantMap& settings);
std::pair<QString, QVariantMap> createDwpgConfig(const QVariantMap& settings);
std::pair<QString, QVariantMap> createEkmConfig(const QVariantMap& settings);
std::pair<QString, QVariantMap> createMqrbConfig(const QVariantMap& settings);
std::pair<QString, QVariantMap> createCacheConfig(const QVariantMap& settings);
std::pair<QString, QVariantMap> createNsh2Config(const QVariantMap& settings);

// A ready-made setup map for the two database modules on a local server.
// It names no passwords: a caller that needs them adds them from its own
// settings.
QVariantMap config();
// The same settings for "dbpg", "dwpg", "ekm", "mqrb" and "nsh2".
QVariantMap config(const QVariantMap& settings);

} // namespace tesk::Extension::Config
