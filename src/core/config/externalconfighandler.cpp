#include "core/config/externalconfighandler.h"

#include "rest/baseconfig.h"

#include <mutex>

namespace tesk::core {

namespace externalconfig {

const QString ID = QStringLiteral("id");
const QString NAME = rest::EXTERNAL_ITEM_NAME_KEY;
const QString COMMAND = QStringLiteral("command");
const QString CMD_HASH = rest::EXTERNAL_ITEM_CMD_HASH_KEY;

// The map rebuilt from the list under the path's member of the stored
// document; a missing member or one that is no list gives an empty map.
QVariantMap commandEntries(const QString& path, const QVariantMap& config)
{
    const QVariant list = config.value(rest::g_external_key_map.value(path).toString());
    QVariantMap entries;
    if (list.typeId() != QMetaType::QVariantList && list.typeId() != QMetaType::QStringList)
        return entries;
    for (const QVariant& element : list.toList()) {
        const QVariantMap item = element.toMap();
        QVariantMap entry;
        entry.insert(ID, item.value(ID).toString());
        // An item named "id" replaces the id: peers read it so.
        entry.insert(item.value(NAME).toString(), item.value(COMMAND).toString());
        entries.insert(item.value(CMD_HASH).toString(), entry);
    }
    return entries;
}

} // namespace externalconfig

ExternalConfigHandler::ExternalConfigHandler() = default;

ExternalConfigHandler::~ExternalConfigHandler() = default;

QList<QString> ExternalConfigHandler::registerFor()
{
    return {rest::EXTERNAL_ACTIONS_CONFIG_PATH, rest::EXTERNAL_SCANNERS_CONFIG_PATH};
}

void ExternalConfigHandler::notify(const QString& path, const QVariantMap& config)
{
    if (path == rest::EXTERNAL_ACTIONS_CONFIG_PATH) {
        // Built outside the lock: readers wait only for the swap.
        QVariantMap entries = externalconfig::commandEntries(path, config);
        std::unique_lock lock(m_actionsLock);
        m_actions.swap(entries);
    } else if (path == rest::EXTERNAL_SCANNERS_CONFIG_PATH) {
        QVariantMap entries = externalconfig::commandEntries(path, config);
        std::unique_lock lock(m_scannersLock);
        m_scanners.swap(entries);
    }
}

QVariantMap ExternalConfigHandler::getScanners() const
{
    std::shared_lock lock(m_scannersLock);
    return m_scanners;
}

QVariantMap ExternalConfigHandler::getActions() const
{
    std::shared_lock lock(m_actionsLock);
    return m_actions;
}

} // namespace tesk::core
