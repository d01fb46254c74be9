#pragma once

#include "common/foundation/log/logger.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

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

} // namespace tesk::core::handlescanpref
