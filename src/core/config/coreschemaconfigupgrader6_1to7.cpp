/*
 * Adds the built-in rule from a JSON document to the stored rules, unless one with its name is
 * already there. The scan of the existing rules looks for that name and finds the greatest id in
 * the same pass; only then is the document read and appended.
 */
#include "core/config/coreschemaconfigupgradesteps.h"

#include "common/foundation/exception.h"
#include "core/config/upgraderhelper.h"
#include "schemaconfig/schemaconfigconstants.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tesk::core {

namespace upgrade6_1to7 {
namespace {

const QString LOCKFEN_NAME = QStringLiteral("Lockfen");

QVariantMap readRule(const QString& path)
{
    // Failure to open, parse or find an object throws, and this happens before the stored entry is
    // modified.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Error loading rule lockfen"), 0);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Exception(QStringLiteral("Error to parse rule lockfen"), 0);
    if (!document.isObject())
        throw Exception(QStringLiteral("Error to get rule lockfen object"), 0);
    return document.object().toVariantMap();
}

} // namespace
} // namespace upgrade6_1to7

CoreSchemaConfigUpgrader6_1to7::CoreSchemaConfigUpgrader6_1to7(const QString& rulePath)
    : m_rulePath(rulePath)
{
    // The default documents live in embedded resources, which must be registered before upgrade()
    // opens the path.
    initCoreSchema();
}

QVariantMap CoreSchemaConfigUpgrader6_1to7::upgrade(QVariantMap values)
{
    using schemaconfig::ID_KEY;
    using schemaconfig::NAME_KEY;
    QVariantMap entry = upgraderhelper::listEntryOf(values, RULE_LIST_PATH);
    QVariantList items = entry.value(schemaconfig::ITEMS_KEY).toList();
    QVariantList order = entry.value(schemaconfig::ORDER_KEY).toList();

    quint32 greatestId = 0;
    for (const QVariant& item : std::as_const(items)) {
        const QVariantMap rule = item.toMap();
        // Returning here keeps a second run from adding the rule twice, and the document is not
        // read at all.
        if (rule.value(NAME_KEY).toString() == upgrade6_1to7::LOCKFEN_NAME)
            return values;
        bool numeric = false;
        // Ids that are not numbers are ignored. Ids 1, 4 and "x" give the new rule id 5, and an
        // empty list gives 1.
        const quint32 id = rule.value(ID_KEY).toUInt(&numeric);
        if (numeric && id > greatestId)
            greatestId = id;
    }

    QVariantMap lockfen = upgrade6_1to7::readRule(m_rulePath);
    const quint32 id = greatestId + 1;
    lockfen.insert(ID_KEY, id);
    items.append(lockfen);
    // The id goes into the order list as well as the item, at the end, so the new rule comes after
    // the existing ones.
    order.append(id);
    entry.insert(schemaconfig::ORDER_KEY, order);
    entry.insert(schemaconfig::ITEMS_KEY, items);
    upgraderhelper::storeListEntry(values, RULE_LIST_PATH, entry);
    return values;
}

} // namespace tesk::core
