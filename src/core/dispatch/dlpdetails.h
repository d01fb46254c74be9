#pragma once

// What the slices of the DLP block share: its option names, the keys of its
// DLP details, and what it works out without services (the preferences it
// sends, the file-type rules that narrow them, the merges of its details).
// The functions are pure; any thread.

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::core::dlp {

// Options read by more than one slice of the block.
inline const QString FAILED_OUTPUT_OPTION = QStringLiteral("prevent_data_leak_failed_output");
inline const QString RESULT_OPTION = QStringLiteral("result");
inline const QString CERTAINTY_THRESHOLD_OPTION = QStringLiteral("certainty_threshold");
// The error text by which the engine reports a time-out.
inline const QString DLP_PROCESS_TIMED_OUT = QStringLiteral("Process timed out");
// The block's name in log lines.
inline const QString LOG_BLOCK = QStringLiteral("DLPLookupBlock");

// Keys of a request's DLP details (a JSON object).
inline const QString VERDICT = QStringLiteral("verdict");
inline const QString CURRENT_FILE_VERDICT = QStringLiteral("current_file_verdict");
inline const QString CERTAINTY = QStringLiteral("certainty");
inline const QString CURRENT_FILE_CERTAINTY = QStringLiteral("current_file_certainty");
inline const QString SEVERITY = QStringLiteral("severity");
inline const QString DLP_TIME = QStringLiteral("dlp_time");
inline const QString ERRORS = QStringLiteral("errors");

// DLP verdicts of the details.
enum Outcome : int {
    NothingFound = 0,
    SensitiveData = 1,
    PossiblySensitiveData = 2,
    Failed = 3,
    NotProcessed = 4,
    TimedOut = 5,
};

// Whether the verdict reports sensitive data.
bool isFinding(int verdict);

// The engine's features (a JSON object text: preference name -> file-type
// names) applied to the preferences for the upper-cased file type: every
// enabled preference the engine lists without the type (exact letter case)
// is switched off. True when one enabled listed preference takes the type,
// or when the features are empty (then nothing changes).
bool filterByFeatureList(QVariantMap& prefs, const QString& features, const QString& fileType);

// The engine's features by category ("scan", "redact", "watermark",
// "metadata_removal" -> file-type names, compared upper-cased) applied to
// the preferences for the upper-cased file type; metadata removal takes
// exactly the types whose "metadata_removal.<type>" preference is on. The
// preferences of each category that does not take the type are switched
// off (and added as off when absent). True when one category takes the
// type or lists nothing, or when the features are empty.
bool filterByCategories(QVariantMap& prefs, const QString& features, const QString& fileType);

// The engine's certainty levels, lowest first: "Very Low", "Low", "Medium",
// "High", "Very High".
const QStringList& certaintyConstants();
// The core's certainty levels, lowest first: "Low", "Medium", "High".
const QStringList& coreCertaintyConstants();

// An engine certainty index (0 to 4) as a core one (0 and 1 give 0, 2 gives
// 1, 3 and 4 give 2); -1 for anything else.
int toCoreCertainty(int engineLevel);

// Whether the details hold findings to grade: not empty, with "hits" that
// reads as an object.
bool hasHits(const QVariantMap& details);

// Adds "severity", the highest of the findings under "hits", when one
// exists, and "certainty", the core level of their highest engine level,
// when one is known. Returns that core level's index, -1 when none.
int addHitGrades(QVariantMap& details);

// The findings graded against a core certainty threshold ("Low", "Medium",
// "High"; anything else grades nothing): "severity" and "certainty" as
// addHitGrades() adds them, then a certainty below the threshold clears the
// verdict to 0 and one at or above it makes a verdict that reports nothing
// 1 (severity 0) or 2. Empty "hits" beside an "errors" "scan" text set the
// verdict 3 whatever the threshold; true then, the lookup having failed.
bool gradeByThreshold(QVariantMap& details, const QVariant& threshold);

// The index of a core certainty text ("Low", "Medium", "High"); -1 for
// anything else.
int coreCertaintyIndex(const QVariant& text);

// A file's new details merged with the details its request already holds
// (from its extracted children): a stored verdict stays unless it is not 1
// and the new one reports sensitive data; the higher certainty stays.
// Nothing when the stored details are empty or have no verdict.
void mergeWithStored(QVariantMap& details, const QVariantMap& stored);

// A child's verdict and certainty merged into its parent's details: a
// parent without a verdict takes the child's; a parent's finding (1, or 2
// below a child's 1) is never replaced by a lesser verdict; the higher
// certainty wins; a parent without its own verdict yet gets
// "current_file_verdict" 4.
void mergeIntoParent(QVariantMap& parent, const QVariantMap& child);

// A stored user name without its directory: everything up to and including
// the first "/"; a name without one stays whole.
QString accountName(const QString& storedName);

// Minutes (fractions allowed) and 10 s of grace as whole milliseconds; a
// negative or unreadable result counts as 0.
quint64 attemptTimeoutMs(double minutes);

} // namespace tesk::core::dlp
