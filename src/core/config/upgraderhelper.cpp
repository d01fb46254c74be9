#include "core/config/upgraderhelper.h"

#include "schemaconfig/schemaconfigconstants.h"

namespace tesk::core::upgraderhelper {

using schemaconfig::CONFIG_KEY;
using schemaconfig::ITEMS_KEY;
using schemaconfig::OPTION_VALUES_KEY;

QVariantMap configOf(const QVariantMap& values)
{
    return values.value(CONFIG_KEY).toMap();
}

QVariantMap listEntryOf(const QVariantMap& values, const QString& list)
{
    return configOf(values).value(list).toMap();
}

QVariantList itemsOf(const QVariantMap& values, const QString& list)
{
    return listEntryOf(values, list).value(ITEMS_KEY).toList();
}

void storeListEntry(QVariantMap& values, const QString& list, const QVariantMap& entry)
{
    QVariantMap config = configOf(values);
    config.insert(list, entry);
    values.insert(CONFIG_KEY, config);
}

void storeItems(QVariantMap& values, const QString& list, const QVariantList& items)
{
    QVariantMap entry = listEntryOf(values, list);
    entry.insert(ITEMS_KEY, items);
    storeListEntry(values, list, entry);
}

QVariantMap rewriteEachItem(QVariantMap values, const QString& list, const std::function<void(QVariantMap&)>& rewrite)
{
    const QVariantList items = itemsOf(values, list);
    QVariantList rewritten;
    rewritten.reserve(items.size());
    for (const QVariant& item : items) {
        QVariantMap map = item.toMap();
        rewrite(map);
        rewritten.append(map);
    }
    storeItems(values, list, rewritten);
    return values;
}

QVariantMap optionValuesOf(const QVariantMap& item)
{
    return item.value(OPTION_VALUES_KEY).toMap();
}

QVariantMap rewriteEachOptionMap(QVariantMap values, const QString& list,
                                 const std::function<QVariantMap(const QVariantMap&)>& rewrite)
{
    return rewriteEachItem(std::move(values), list,
                           [&](QVariantMap& item) { item.insert(OPTION_VALUES_KEY, rewrite(optionValuesOf(item))); });
}

} // namespace tesk::core::upgraderhelper
