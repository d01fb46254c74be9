#include "core/engines/enginefeatures.h"

#include "common/extension/ekmwire.h"

namespace tesk::core::enginefeatures {

namespace {

// A JSON array as texts; false for anything else.
bool textList(const QVariant& value, QStringList* texts)
{
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return false;
    *texts = value.toStringList();
    return true;
}

} // namespace

QVariantList typesOf(const QVariant& group)
{
    return group.toMap().value(types()).toList();
}

QVariantList conversionsOf(const QVariantList& types,
                           const std::function<std::optional<QVariant>(const QString& lowerId)>& targetsOf)
{
    QVariantList converted;
    for (const QVariant& type : types) {
        const QVariantMap fields = type.toMap();
        const QString id = fields.value(typeId()).toString().toLower();
        const std::optional<QVariant> targets = targetsOf(id);
        if (!targets)
            continue;
        const QString lowerExtensions = fields.value(extensions()).toString().toLower();
        QString displayName = fields.value(description()).toString();
        if (!lowerExtensions.isEmpty())
            displayName += QStringLiteral(" (%1)").arg(lowerExtensions);
        converted.append(QVariantMap{{QStringLiteral("from"), id},
                                     {QStringLiteral("to"), targets->toStringList()},
                                     {QStringLiteral("display_name"), displayName}});
    }
    return converted;
}

std::optional<QSet<QString>> extractionSupport(const QVariantMap& features)
{
    QStringList listed;
    if (!textList(features.value(ekm::status::extractionSupport()), &listed))
        return std::nullopt;
    QSet<QString> lowered;
    for (const QString& type : std::as_const(listed))
        lowered.insert(type.toLower());
    return lowered;
}

QVariantMap archiveConversions(const QVariantMap& features)
{
    const QVariant support = features.value(ekm::status::compressionSupport());
    if (support.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariantMap conversions = support.toMap();
    QStringList from;
    QStringList to;
    if (!textList(conversions.value(ekm::status::from()), &from) || !textList(conversions.value(ekm::status::to()), &to))
        return conversions;
    QVariantMap map;
    for (const QString& source : std::as_const(from))
        map.insert(source, to);
    return map;
}

QVariantList compressionConfig(const QVariantMap& conversions, const QVariantMap& groups)
{
    if (conversions.isEmpty() || groups.isEmpty())
        return {};
    const QVariant archives = groups.value(archiveGroup());
    if (archives.typeId() != QMetaType::QVariantMap)
        return {};

    QVariantList converted;
    for (const QVariant& group : groups) {
        converted += conversionsOf(typesOf(group), [&](const QString& id) -> std::optional<QVariant> {
            const auto targets = conversions.constFind(id);
            if (targets == conversions.cend())
                return std::nullopt;
            return *targets;
        });
    }
    return {QVariantMap{{QStringLiteral("group"), archives.toMap().value(description()).toString()},
                        {typeId(), archiveGroup()},
                        {QStringLiteral("conversions"), converted}}};
}

bool fileTypeGroupBefore(const QVariant& a, const QVariant& b)
{
    const QString first = a.toMap().value(QStringLiteral("name")).toString();
    const QString second = b.toMap().value(QStringLiteral("name")).toString();
    if (first.startsWith(QLatin1String("Other")))
        return false;
    if (second.startsWith(QLatin1String("Other")))
        return true;
    return first < second;
}

} // namespace tesk::core::enginefeatures
