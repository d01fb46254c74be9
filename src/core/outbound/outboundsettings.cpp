/*
 * Checks the stored allow lists of outbound addresses and hands them to the policy. The validator
 * and the listener share one table of keys and one reader of text lists, so both understand a
 * value alike. The validator stops at the first bad key, while the listener turns an unreadable
 * list into an empty one.
 */
#include "core/outbound/outboundsettings.h"

#include "common/foundation/network/outboundpolicy.h"
#include "rest/settingvalue.h"

#include <QtCore/QVariantList>

#include <utility>

namespace tesk::core {

namespace {

// Ties each key to its use; a row added here reaches both the validator and the listener.
const std::pair<const QString*, OutboundUse> LISTS[] = {
    {&OUTBOUND_DOWNLOADS_KEY, OutboundUse::Download},
    {&OUTBOUND_WEBHOOKS_KEY, OutboundUse::Webhook},
    {&OUTBOUND_SOURCES_KEY, OutboundUse::Source},
};

bool isKnownKey(const QString& key)
{
    for (const auto& [name, use] : LISTS) {
        if (*name == key)
            return true;
    }
    return false;
}

// The texts of a JSON list of texts; false for anything else.
bool textList(const QVariant& value, QStringList& texts)
{
    if (value.metaType().id() != QMetaType::QVariantList && value.metaType().id() != QMetaType::QStringList)
        return false;
    for (const QVariant& entry : value.toList()) {
        if (entry.metaType().id() != QMetaType::QString)
            return false;
        // Entries are appended as they pass, so a false result can leave some behind: ["a", 5]
        // leaves "a".
        texts.append(entry.toString());
    }
    return true;
}

} // namespace

QString OutboundSettingsValidator::validate(const QVariantMap& value)
{
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
        if (!isKnownKey(it.key()))
            return QStringLiteral("Missing validator for key: %1").arg(it.key());
        QStringList entries;
        if (!textList(it.value(), entries) || !OutboundPolicy::isAllowList(entries))
            return rest::invalidValueText(it.key());
    }
    return {};
}

OutboundSettingsListener::OutboundSettingsListener(OutboundPolicy& policy)
    : policy(policy)
{
}

OutboundSettingsListener::~OutboundSettingsListener() = default;

void OutboundSettingsListener::notify(const QString& key, const QVariantMap& value)
{
    if (key != OUTBOUND_CONFIG_PATH)
        return;
    // Walks the table, not the map, so a key left out replaces its earlier list with an empty one.
    for (const auto& [name, use] : LISTS) {
        QStringList entries;
        if (!textList(value.value(*name), entries))
            entries.clear();
        policy.setAllowList(use, entries);
    }
}

QList<QString> OutboundSettingsListener::registerFor()
{
    return {OUTBOUND_CONFIG_PATH};
}

} // namespace tesk::core
