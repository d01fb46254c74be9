/*
 * Replaces the IPv4 network that covers every address with "*" in the stored zones.
 */
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"

#include <QtCore/QStringList>

namespace tesk::core {

namespace upgrade4to5 {
namespace {
const QString EVERY_NETWORK_V4 = QStringLiteral("0.0.0.0/0");
const QString EVERY_NETWORK = QStringLiteral("*");
} // namespace
} // namespace upgrade4to5

QVariantMap CoreSchemaConfigUpgrader4to5::upgrade(QVariantMap values)
{
    return upgraderhelper::rewriteEachItem(std::move(values), ZONE_LIST_PATH, [](QVariantMap& zone) {
        const QStringList networks = zone.value(ZONE_NETWORKS_KEY).toStringList();
        if (networks.size() == 1 && networks.first() == upgrade4to5::EVERY_NETWORK_V4)
            zone.insert(ZONE_NETWORKS_KEY, QVariantList{upgrade4to5::EVERY_NETWORK});
    });
}

} // namespace tesk::core
