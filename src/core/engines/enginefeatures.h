#pragma once

// Reading the feature documents that archive, compression, sanitization and
// file-type engines report, where the agent pool and the core status manager follow
// the same rules. Pure functions of their arguments; any thread.

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <functional>
#include <optional>

namespace tesk::core::enginefeatures {

// The rule feature's mapping values published from these documents.
inline QString avCompressionConfigKey() { return QStringLiteral("AV_COMPRESSION_CONFIG"); }
inline QString fileTypeGroupConfigKey() { return QStringLiteral("FG_CONFIG"); }
inline QString dsConfigKey() { return QStringLiteral("DS_CONFIG"); }
// The first id of each group's "FG_TYPE_IDS": every type of the group.
inline QString allTypesId() { return QStringLiteral("ALL"); }

// Members of a file-type engine's group document: group key -> {"description",
// "types": [{"id", "description", "extensions"}]}; the group "A" holds the
// archive types.
inline QString archiveGroup() { return QStringLiteral("A"); }
inline QString description() { return QStringLiteral("description"); }
inline QString types() { return QStringLiteral("types"); }
inline QString typeId() { return QStringLiteral("id"); }
inline QString extensions() { return QStringLiteral("extensions"); }

// The types of one group of a group document, in document order.
QVariantList typesOf(const QVariant& group);

// The conversions of those types (a group's "types") for which targetsOf
// finds targets by the lower-case id, in document order: {"from": the
// lower-case id, "to": the targets as texts, "display_name": the description
// followed by " (<lower-case extensions>)" when there are extensions}.
QVariantList conversionsOf(const QVariantList& types,
                           const std::function<std::optional<QVariant>(const QString& lowerId)>& targetsOf);

// The "extraction_support" of an archive engine's features in lower case;
// none when the member is missing or not a list of texts.
std::optional<QSet<QString>> extractionSupport(const QVariantMap& features);

// The "compression_support" of an engine's features as a map of source type
// to target types: a {"from", "to"} pair maps every source to all targets;
// another map is taken as it is; anything else gives an empty map.
QVariantMap archiveConversions(const QVariantMap& features);

// The value published as "AV_COMPRESSION_CONFIG": one map {"id": "A",
// "group": description of group "A", "conversions"} listing, for every type
// of every group (key order, then document order) whose lower-case id has a
// conversion, {"from", "to", "display_name"}. Empty when conversions or
// groups are empty or the groups lack "A".
QVariantList compressionConfig(const QVariantMap& conversions, const QVariantMap& groups);

// The display order of published file-type groups: by "name", except that a
// name beginning with "Other" goes after every other.
bool fileTypeGroupBefore(const QVariant& a, const QVariant& b);

} // namespace tesk::core::enginefeatures
