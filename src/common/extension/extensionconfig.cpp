/*
 * Turns a selection map into the list of extension module names, and pairs those names with setup
 * maps. List and maps take their names from the same constants, so a module and its settings match
 * by string. Settings pass through unchanged.
 */
#include "common/extension/extensionconfig.h"

namespace tesk::Extension::Config {

namespace {

const QString DBPG = QStringLiteral("dbpg");
const QString DWPG = QStringLiteral("dwpg");
const QString EKM = QStringLiteral("ekm");
const QString AUTH = QStringLiteral("auth");
const QString CSHRD = QStringLiteral("cshrd");
const QString MQRB = QStringLiteral("mqrb");
const QString NSH2 = QStringLiteral("nsh2");

} // namespace

QList<QString> extensions(const QVariantMap& selection)
{
    // Present whatever the selection holds; optional names follow in table order.
    QList<QString> names{EKM, AUTH, DBPG};
    const std::pair<const char*, const QString*> optional[] = {
        {"load_warehouse", &DWPG},
        {"load_cache", &CSHRD},
        {"load_broker", &MQRB},
        {"load_storage", &NSH2},
    };
    for (const auto& [flag, name] : optional) {
        // A missing flag counts as off, as do the texts "false", "0" and ""; other text is on.
        // With only load_cache true the result is ekm, auth, dbpg, cshrd.
        if (selection.value(QLatin1String(flag), false).toBool())
            names.append(*name);
    }
    return names;
}

std::pair<QString, QVariantMap> createDbpgConfig(const QVariantMap& settings)
{
    return {DBPG, settings};
}

std::pair<QString, QVariantMap> createDwpgConfig(const QVariantMap& settings)
{
    return {DWPG, settings};
}

std::pair<QString, QVariantMap> createEkmConfig(const QVariantMap& settings)
{
    return {EKM, settings};
}

std::pair<QString, QVariantMap> createMqrbConfig(const QVariantMap& settings)
{
    return {MQRB, settings};
}

std::pair<QString, QVariantMap> createCacheConfig(const QVariantMap& settings)
{
    return {CSHRD, settings};
}

std::pair<QString, QVariantMap> createNsh2Config(const QVariantMap& settings)
{
    return {NSH2, settings};
}

QVariantMap config()
{
    const QVariantMap database{
        {QStringLiteral("host"), QStringLiteral("localhost")},
        {QStringLiteral("port"), 5432},
        {QStringLiteral("user"), QStringLiteral("postgres")},
        {QStringLiteral("dbname"), QStringLiteral("tarnix")},
        {QStringLiteral("instance_name"), QStringLiteral("dummy")},
    };
    // Both modules get the same connection values; no other name has an entry.
    return {{DBPG, database}, {DWPG, database}};
}

QVariantMap config(const QVariantMap& settings)
{
    // Each listed module receives the whole map, so a key two modules read has one value for both.
    return {{DBPG, settings}, {DWPG, settings}, {EKM, settings}, {MQRB, settings}, {NSH2, settings}};
}

} // namespace tesk::Extension::Config
