#pragma once

#include "common/foundation/log/logger.h"
#include "schemaconfig/schemaconfigconstants.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <optional>

// What the slices of the scan-preference conversion block share.
namespace tesk::core::handlescanpref {

// Key prefixes of the engines' preferences among a policy's option values.
inline const QString DLP_PREFIX = QStringLiteral("dlp.filescan.");
inline const QString DS_PREFIX = QStringLiteral("ds.filescan.");
inline const QString DS_ENGINE_PREFS_PREFIX = QStringLiteral("ds.filescan.advanced_setting.");
// The DLP preferences of the older form.
inline const QStringList DLP_V6_SCAN_PREFERENCES{
    QStringLiteral("ccn"),
    QStringLiteral("ccn.redact"),
    QStringLiteral("ssn"),
    QStringLiteral("ssn.redact"),
    QStringLiteral("context"),
    QStringLiteral("metadata_removal.jpg"),
    QStringLiteral("metadata_removal.png"),
    QStringLiteral("metadata_removal.tiff"),
    QStringLiteral("metadata_removal.gif"),
    QStringLiteral("regex"),
    QStringLiteral("regex.regexlist")};
// DLP fields the core keeps for itself: never sent, never rewritten.
inline const QStringList DLP_CUSTOM_FIELDS_ON_CORE{
    QStringLiteral("certainty_threshold"), QStringLiteral("nameformat"), QStringLiteral("timeout"),
    QStringLiteral("block_when_prevent_data_leak_failed")};

// The parameter every message of the block starts with.
inline QList<Log::LogParameter> engineParameters(const QString& engineId)
{
    return {Log::createLogParameter(QStringLiteral("engineId"), engineId)};
}

// The object a JSON text holds; nullopt for any other text.
inline std::optional<QVariantMap> objectOf(const QString& text)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object().toVariantMap();
}

// The items of the document's list policyName.
inline QVariantList itemsOf(const QVariantMap& document, const QString& policyName)
{
    using namespace tesk::schemaconfig;
    return document.value(CONFIG_KEY).toMap().value(policyName).toMap().value(ITEMS_KEY).toList();
}

// The document with the list's items replaced.
inline void putItems(QVariantMap& document, const QString& policyName, const QVariantList& items)
{
    using namespace tesk::schemaconfig;
    QVariantMap config = document.value(CONFIG_KEY).toMap();
    QVariantMap list = config.value(policyName).toMap();
    list.insert(ITEMS_KEY, items);
    config.insert(policyName, list);
    document.insert(CONFIG_KEY, config);
}

} // namespace tesk::core::handlescanpref
