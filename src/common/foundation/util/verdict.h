#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>

namespace tesk {

// The outcome of processing a file. The numbers are stored, exchanged and
// compared as they are; 1001 and 1006 are internal codes that only the
// priority table knows and that have no name.
enum class Verdict : quint16 {
    NoThreatDetected = 0,
    Infected = 1,
    Suspicious = 2,
    Failed = 3,
    Whitelisted = 7,
    Blacklisted = 8,
    ExceededArchiveDepth = 9,
    NotScanned = 10,
    EncryptedArchive = 12,
    ExceededArchiveSize = 13,
    ExceededArchiveFileNumber = 14,
    PasswordProtectedDocument = 15,
    ExceededArchiveTimeout = 16,
    Mismatch = 17,
    PotentiallyVulnerableFile = 18,
    Cancelled = 19,
    SensitiveDataFound = 20,
    YaraRuleMatched = 21,
    PotentiallyUnwanted = 22,
    UnsupportedFileType = 23,
    ExtractionFailed = 24,
    ScanFailed = 25,
    InProgress = 255,
    HasVulnerability = 1002,
    Sanitized = 1003,
    Converted = 1004,
    Unconverted = 1005,
    SanitizationFailed = 1007,
    SanitizationTimedOut = 1008,
    EncryptionFailed = 1009,
    EncryptionTimedOut = 1010,
    UnsupportedSanitizationFileType = 1011,
    PreventDataLeakFailed = 1012,
    PreventDataLeakTimedOut = 1013,
    SkipProcessingFastSymlink = 1014,
};

// What an archive counts a finished child of verdict Failed or Not Scanned
// as, with their priorities: the in-process fold and the shared cache's fold
// script both read them here.
constexpr quint16 FOLDED_FAILED_VERDICT = 1001;
constexpr int FOLDED_FAILED_PRIORITY = 11;
constexpr quint16 FOLDED_NOT_SCANNED_VERDICT = 1006;
constexpr int FOLDED_NOT_SCANNED_PRIORITY = 12;

// The outcome of a data-loss-prevention check, stored and exchanged as the
// number it is.
using DLPResult = int;

// DLP outcome to its rank: a smaller number ranks higher. Read-only after
// static initialisation.
extern const QMap<DLPResult, int> DLP_VERDICT_TO_PRIORITY;

inline size_t qHash(Verdict verdict, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<quint16>(verdict), seed);
}

// Every function below reads only constant tables and may be called from any
// thread. "Priority order": smaller priority first, then smaller code.

// Smaller wins; 255 for a code the priority table does not list.
int verdictToPriority(Verdict verdict);
// The second only when its priority is strictly smaller; ties keep the first.
Verdict higherPriority(Verdict first, Verdict second);
// The verdicts allowed when a workflow configures none of its own.
QSet<Verdict> getDefaultAllowedVerdicts();
// Case-insensitive name lookup; NotScanned for an unknown name.
Verdict stringToVerdict(const QString& name);
// The verdict's name, "Unknown" without one; with inoffensive set the
// allow/block list names use the alternative wording.
QString verdictToString(Verdict verdict, bool inoffensive);
// "Whitelisted" -> "Allowlisted", "Blacklisted" -> "Blocklisted" (exact
// match only); anything else unchanged.
QString toInoffensiveVerdict(const QString& name);
// Whether the verdict is allowed when no setting decides it; empty when one
// does, and then `key` names that setting.
std::optional<bool> verdictAllowedWithoutSettings(const Verdict& verdict, bool useCustom, const QString& keyTemplate,
                                                  QString& key);
// UnsupportedFileType is always allowed. With useCustom set and a key
// template holding "%1", the boolean under the template filled with the code
// decides (absent: not allowed); otherwise the default allowed set decides.
// The settings are a map or anything read the same way (a workflow run's
// variables).
template<typename Settings>
bool isVerdictAllowed(const Verdict& verdict, bool useCustom, const QString& keyTemplate, const Settings& settings)
{
    QString key;
    if (const std::optional<bool> fixed = verdictAllowedWithoutSettings(verdict, useCustom, keyTemplate, key))
        return *fixed;
    return settings.value(key).toBool();
}
// The set isVerdictAllowed() decides by: with useCustom set and a key
// template holding "%1", the codes 0 to 255 whose key holds true, and
// UnsupportedFileType; otherwise the default allowed set.
QSet<Verdict> allowedVerdicts(bool useCustom, const QString& keyTemplate, const QMap<QString, QVariant>& settings);
// The names in priority order joined by " | "; empty for an empty set.
QString verdictsSetToString(const QSet<Verdict>& verdicts, bool inoffensive);
// The names in priority order, in the plain wording.
QList<QString> verdictsSetToStringList(const QSet<Verdict>& verdicts);
// Every named verdict except "In Progress", in priority order: the columns
// the statistics warehouse reports on.
QList<QString> getVeltrixWarehouseVerdicts();
// Rebuilds the set from its members taken in priority order.
void filterVerdicts(QSet<Verdict>& verdicts);

} // namespace tesk
