/*
 * Converts a zone between its stored variant map and its JSON form. Reading fills the fields and
 * then hands the item to BaseEntity. The change time is read but not written; the rule count is
 * written but not read.
 */
#include "rest/zone.h"

#include "rest/entitykeys.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

namespace tesk::rest {

namespace {

const QString NETWORKS_KEY = QStringLiteral("networks");

} // namespace

Zone::Zone()
    : BaseEntity(ZONE)
{
}

QVariantMap Zone::toJson() const
{
    return QJsonObject{
        {entitykey::ID, qint64(id())},
        {entitykey::NAME, name},
        {entitykey::DESCRIPTION, description},
        {NETWORKS_KEY, QJsonArray::fromStringList(QStringList(networks.cbegin(), networks.cend()))},
        {entitykey::RULE_COUNT, qint64(ruleCount)},
    }
        .toVariantMap();
}

bool Zone::fromVariantMap(const QVariantMap& item)
{
    name = item.value(entitykey::NAME).toString();
    description = item.value(entitykey::DESCRIPTION).toString();
    const QStringList listed = item.value(NETWORKS_KEY).toStringList();
    // The set drops duplicates and order: "a", "b", "a" leaves toJson() as two networks in no
    // fixed order.
    networks = QSet<QString>(listed.cbegin(), listed.cend());
    lastModified = item.value(entitykey::LAST_MODIFIED).toLongLong();
    return BaseEntity::fromVariantMap(item);
}

} // namespace tesk::rest
