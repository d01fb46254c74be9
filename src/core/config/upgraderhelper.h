#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>

// Internal to the core's schema upgrade steps: reading and writing back the
// item lists of a stored value map. Missing or mistyped parts read as empty;
// nothing throws. Pure functions, any thread.
namespace tesk::core::upgraderhelper {

// "config" of the value map as a map.
QVariantMap configOf(const QVariantMap& values);
// The list entry at that path of "config" as a map.
QVariantMap listEntryOf(const QVariantMap& values, const QString& list);
// That entry's "items" as a list.
QVariantList itemsOf(const QVariantMap& values, const QString& list);
// The entry written under its path into "config", and "config" into the map.
void storeListEntry(QVariantMap& values, const QString& list, const QVariantMap& entry);
// The items written as "items" of the entry, keeping the entry's other keys.
void storeItems(QVariantMap& values, const QString& list, const QVariantList& items);

// Every item of the list as a map (one that is not a map as an empty map),
// rewritten in stored order and written back, also when the list was empty
// or missing.
QVariantMap rewriteEachItem(QVariantMap values, const QString& list, const std::function<void(QVariantMap&)>& rewrite);

// An item's "option_values" as a map.
QVariantMap optionValuesOf(const QVariantMap& item);
// rewriteEachItem over the items' "option_values", which every item then
// holds (empty when it had none).
QVariantMap rewriteEachOptionMap(QVariantMap values, const QString& list,
                                 const std::function<QVariantMap(const QVariantMap&)>& rewrite);

} // namespace tesk::core::upgraderhelper
