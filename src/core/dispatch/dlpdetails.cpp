/*
 * Computes what a DLP lookup sends and stores, working only on the maps and values passed in.
 * Before a lookup, the two filters switch off preferences the engine does not support for a file
 * type. Afterwards gradeByThreshold() condenses the hits into severity, certainty and verdict,
 * using addHitGrades(). The two merge functions then combine the details of files and their
 * parents. Certainties are compared by their index in the level lists, with -1 for an unknown or
 * absent one.
 */
#include "core/dispatch/dlpdetails.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/util/jsonutils.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <limits>

namespace tesk::core::dlp {

namespace {

const QString METADATA_REMOVAL = QStringLiteral("metadata_removal");
const QString METADATA_REMOVAL_PREFIX = QStringLiteral("metadata_removal.");
const QString REDACT = QStringLiteral("redact");
const QString REGEX_LIST = QStringLiteral("regex.regexlist");

// One category check: true when the category lists nothing or takes the
// type; otherwise switches its preferences off. A key given as a map
// {list preference: flag} switches the flag of every entry of that list.
bool checkCategory(QVariantMap& prefs, const QVariantMap& features, const QString& category,
                   const QVariantList& keys, const QString& fileType)
{
    // Only a missing category passes unchecked. One that is present with an empty list takes no
    // type, so its preferences are switched off.
    if (!features.contains(category))
        return true;
    // Only the listed names are upper-cased here, so the caller must pass fileType in upper case
    // already.
    for (const QVariant& type : features.value(category).toList()) {
        if (type.toString().toUpper() == fileType)
            return true;
    }
    for (const QVariant& key : keys) {
        if (key.typeId() == QMetaType::QVariantMap) {
            const QVariantMap listAndFlag = key.toMap();
            for (auto entry = listAndFlag.cbegin(); entry != listAndFlag.cend(); ++entry) {
                // value() and toMap() return copies, so each changed entry goes back into the list
                // and the list back into the preferences; otherwise the edit would be lost.
                QVariantList list = prefs.value(entry.key()).toList();
                for (QVariant& item : list) {
                    QVariantMap map = item.toMap();
                    map.insert(entry.value().toString(), false);
                    item = map;
                }
                prefs.insert(entry.key(), list);
            }
        } else {
            prefs.insert(key.toString(), false);
        }
    }
    return false;
}

} // namespace

const QStringList& certaintyConstants()
{
    // The order is the ranking: callers compare positions, so a level in the wrong place would
    // change every grade.
    static const QStringList levels{QStringLiteral("Very Low"), QStringLiteral("Low"), QStringLiteral("Medium"),
                                    QStringLiteral("High"), QStringLiteral("Very High")};
    return levels;
}

const QStringList& coreCertaintyConstants()
{
    static const QStringList levels{QStringLiteral("Low"), QStringLiteral("Medium"), QStringLiteral("High")};
    return levels;
}

bool isFinding(int verdict)
{
    return verdict == SensitiveData || verdict == PossiblySensitiveData;
}

bool filterByFeatureList(QVariantMap& prefs, const QString& features, const QString& fileType)
{
    if (features.isEmpty())
        return true;
    const QVariantMap supported = jsonToMap(features);
    bool result = false;
    for (auto entry = supported.cbegin(); entry != supported.cend(); ++entry) {
        // A preference that is absent or already off is skipped and does not make the result true.
        // Example for "PDF" with both preferences on: {"ccn": ["PDF"], "ssn": ["DOCX"]} keeps
        // "ccn", switches "ssn" off and returns true.
        if (!prefs.contains(entry.key()) || !prefs.value(entry.key()).toBool())
            continue;
        if (entry.value().toStringList().contains(fileType))
            result = true;
        else
            prefs.insert(entry.key(), false);
    }
    return result;
}

bool filterByCategories(QVariantMap& prefs, const QString& features, const QString& fileType)
{
    if (features.isEmpty())
        return true;
    QVariantMap categories = jsonToMap(features);
    QStringList removable;
    // QVariantMap is sorted by key, so the keys with this prefix stand together from lowerBound()
    // on, and the first other key ends the search.
    for (auto pref = prefs.lowerBound(METADATA_REMOVAL_PREFIX); pref != prefs.cend(); ++pref) {
        if (!pref.key().startsWith(METADATA_REMOVAL_PREFIX))
            break;
        if (pref.value().toBool())
            removable.append(pref.key().mid(METADATA_REMOVAL_PREFIX.size()));
    }
    // Replaces whatever the engine listed for metadata removal. With "metadata_removal.PDF" on,
    // the list is ["PDF"]; with none on it is empty, and the check below switches
    // "metadata_removal" off.
    categories.insert(METADATA_REMOVAL, removable);

    // Every check runs, so that each unsupported category is switched off.
    const bool scan = checkCategory(prefs, categories, QStringLiteral("scan"),
                                    {QStringLiteral("ccn"), QStringLiteral("ssn"), QStringLiteral("regex")}, fileType);
    const bool redact = checkCategory(prefs, categories, REDACT,
                                      {QStringLiteral("ccn.redact"), QStringLiteral("ssn.redact"),
                                       QVariantMap{{REGEX_LIST, REDACT}}},
                                      fileType);
    const bool watermark = checkCategory(prefs, categories, QStringLiteral("watermark"),
                                         {QStringLiteral("watermark")}, fileType);
    const bool metadata = checkCategory(prefs, categories, METADATA_REMOVAL, {METADATA_REMOVAL}, fileType);
    return scan || redact || watermark || metadata;
}

int toCoreCertainty(int engineLevel)
{
    switch (engineLevel) {
    case 0:
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
    case 4:
        return 2;
    // Also takes the -1 that stands for no known level among the findings.
    default:
        return -1;
    }
}

bool hasHits(const QVariantMap& details)
{
    // An empty "hits" object passes too; gradeByThreshold() treats that case separately.
    return !details.isEmpty() && details.value(ekm::key::hits()).canConvert<QVariantMap>();
}

int addHitGrades(QVariantMap& details)
{
    namespace key = ekm::key;
    // -1 means nothing seen yet. A finding without a severity reads as 0, so it still lifts the
    // maximum to 0. Example: findings "Low" with severity 0 and "High" with severity 2 give engine
    // index 3, hence core index 2, "High", and severity 2.
    int severity = -1;
    qsizetype certainty = -1;
    const QVariantMap categories = details.value(key::hits()).toMap();
    for (const QVariant& category : categories) {
        if (!category.canConvert<QVariantMap>())
            continue;
        const QVariant found = category.toMap().value(key::hits());
        if (!found.canConvert<QVariantList>())
            continue;
        for (const QVariant& hit : found.toList()) {
            const QVariantMap finding = hit.toMap();
            const QVariant level = finding.value(key::certainty());
            // An unknown level text has index -1 and so cannot lower a maximum already found.
            if (level.isValid())
                certainty = std::max(certainty, certaintyConstants().indexOf(level.toString()));
            severity = std::max(severity, finding.value(key::severity()).toInt());
        }
    }
    if (severity != -1)
        details.insert(SEVERITY, severity);
    const int core = toCoreCertainty(int(certainty));
    if (core >= 0)
        details.insert(CERTAINTY, coreCertaintyConstants().at(core));
    return core;
}

bool gradeByThreshold(QVariantMap& details, const QVariant& threshold)
{
    namespace key = ekm::key;
    if (!hasHits(details))
        return false;
    // Comes before the threshold is looked at, so a failed scan is reported even when no valid
    // threshold is set.
    if (details.value(key::hits()).toMap().isEmpty()) {
        const QVariant errors = details.value(key::errors());
        if (!errors.canConvert<QVariantMap>() || !errors.toMap().contains(key::scan()))
            return false;
        details.insert(VERDICT, Failed);
        return true;
    }
    const int lowest = coreCertaintyIndex(threshold);
    if (lowest < 0)
        return false;
    const int level = addHitGrades(details);
    if (level < 0)
        return false;
    // With threshold "Medium" (1), a best engine level of "Low" becomes core index 0, and the
    // verdict is cleared to 0, while severity and certainty stay in the details. At "High" (2) a
    // verdict that is already a finding is kept.
    if (level < lowest)
        details.insert(VERDICT, NothingFound);
    else if (!isFinding(details.value(VERDICT).toInt()))
        details.insert(VERDICT, details.value(SEVERITY).toInt() == 0 ? SensitiveData : PossiblySensitiveData);
    // False after grading as well: true is kept for a failed lookup.
    return false;
}

int coreCertaintyIndex(const QVariant& text)
{
    return text.isValid() ? int(coreCertaintyConstants().indexOf(text.toString())) : -1;
}

void mergeWithStored(QVariantMap& details, const QVariantMap& stored)
{
    if (stored.isEmpty() || !stored.contains(VERDICT))
        return;
    const int storedVerdict = stored.value(VERDICT).toInt();
    // A stored 2 gives way to a new 1 but replaces a new 0; a stored 1 replaces anything.
    if (storedVerdict == SensitiveData || !isFinding(details.value(VERDICT).toInt()))
        details.insert(VERDICT, stored.value(VERDICT));
    // An absent or unknown certainty ranks as -1, so any known stored level beats it, and two
    // unknown ones change nothing.
    if (coreCertaintyIndex(stored.value(CERTAINTY)) > coreCertaintyIndex(details.value(CERTAINTY)))
        details.insert(CERTAINTY, stored.value(CERTAINTY));
}

void mergeIntoParent(QVariantMap& parent, const QVariantMap& child)
{
    // A child without a verdict reads as 0.
    const int childVerdict = child.value(VERDICT).toInt();
    if (!parent.contains(VERDICT)) {
        parent.insert(VERDICT, childVerdict);
        if (child.contains(CERTAINTY))
            parent.insert(CERTAINTY, child.value(CERTAINTY));
    } else {
        const int parentVerdict = parent.value(VERDICT).toInt();
        // A finding of another child stays until a higher-ranked finding comes.
        const bool replaceable = parentVerdict == PossiblySensitiveData ? childVerdict == SensitiveData
                                                                         : parentVerdict != SensitiveData;
        if (childVerdict != parentVerdict && replaceable)
            parent.insert(VERDICT, childVerdict);
        if (child.contains(CERTAINTY)
            && coreCertaintyIndex(child.value(CERTAINTY)) > coreCertaintyIndex(parent.value(CERTAINTY)))
            parent.insert(CERTAINTY, child.value(CERTAINTY));
    }
    // Added only when absent, so a result already recorded for the parent file itself survives.
    if (!parent.contains(CURRENT_FILE_VERDICT))
        parent.insert(CURRENT_FILE_VERDICT, NotProcessed);
}

QString accountName(const QString& storedName)
{
    // Without a slash indexOf() gives -1, so mid(0) returns the whole name; "a/b/c" becomes "b/c".
    return storedName.mid(storedName.indexOf(QLatin1Char('/')) + 1);
}

quint64 attemptTimeoutMs(double minutes)
{
    // For example, 1.5 minutes give 90000 + 10000 = 100000 ms. Small negative values can still end
    // above 0: -0.1 gives 4000.
    const double ms = minutes * 60.0 * 1000.0 + 10000.0;
    // Written as a negation so that NaN, for which every comparison is false, also ends as 0.
    if (!(ms > 0.0))
        return 0;
    // Converting a double beyond the target's range is undefined behaviour. The maximum rounds up
    // to 2^64 as a double, hence >= and not >.
    if (ms >= double(std::numeric_limits<quint64>::max()))
        return std::numeric_limits<quint64>::max();
    return quint64(ms);
}

} // namespace tesk::core::dlp
