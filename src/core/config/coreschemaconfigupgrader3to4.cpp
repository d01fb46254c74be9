/*
 * Moves four file type and file name filter options of each rule from "scan.filescan." to
 * "whitelist." keys, one table row at a time.
 */
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"

#include <utility>

namespace tesk::core {

namespace upgrade3to4 {
namespace {
// Keys are matched whole, not by prefix, so each ".filter_scan_files" key needs a row of its own.
const std::pair<QString, QString> MOVED_KEYS[] = {
    {QStringLiteral("scan.filescan.whitelist_filetype"), QStringLiteral("whitelist.whitelist_filetype")},
    {QStringLiteral("scan.filescan.whitelist_filetype.filter_scan_files"),
     QStringLiteral("whitelist.whitelist_filetype.filter_scan_files")},
    {QStringLiteral("scan.filescan.whitelist_filename"), QStringLiteral("whitelist.whitelist_filename")},
    {QStringLiteral("scan.filescan.whitelist_filename.filter_scan_files"),
     QStringLiteral("whitelist.whitelist_filename.filter_scan_files")},
};
} // namespace
} // namespace upgrade3to4

void CoreSchemaConfigUpgrader3to4::changeKey(QVariantMap& item, const QString& oldKey, const QString& newKey)
{
    const QVariant value = item.value(oldKey);
    // A missing key leaves the item alone, so no empty option is created. The two names must
    // differ, or the removal below would delete the value just inserted.
    if (!value.isValid())
        return;
    item.insert(newKey, value);
    item.remove(oldKey);
}

QVariantMap CoreSchemaConfigUpgrader3to4::upgrade(QVariantMap values)
{
    return upgraderhelper::rewriteEachItem(std::move(values), RULE_LIST_PATH, [](QVariantMap& rule) {
        for (const auto& [oldKey, newKey] : upgrade3to4::MOVED_KEYS)
            changeKey(rule, oldKey, newKey);
    });
}

} // namespace tesk::core
