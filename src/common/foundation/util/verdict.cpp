/*
 * Answers questions about verdict codes from constant tables: code to name and back, code to
 * priority, and whether a code is allowed. Sets are copied to a list and sorted before they become
 * text, because a QSet has no order of its own. Both allow functions use the same defaults and the
 * same "%1" key template, so a change to one has to be matched in the other. The tables are filled
 * during static initialisation, so static initialisers elsewhere must not rely on them.
 */
#include "common/foundation/util/verdict.h"

#include <utility>

namespace tesk {

// The ranks do not follow the numbers: 5 (rank 3) comes before 4 (rank 4) and 3 (rank 5), and 0
// comes last with rank 7. QMap::value() gives 0 for a missing code, which would rank ahead of 1,
// so a lookup needs a default of its own.
const QMap<DLPResult, int> DLP_VERDICT_TO_PRIORITY{
    {1, 1}, {2, 2}, {5, 3}, {4, 4}, {3, 5}, {100, 6}, {0, 7},
};

namespace {

// The enum has a fixed underlying type, so codes without an enumerator, such as 1001 and 1006, are
// valid values and can stand in the tables.
Verdict verdictOf(quint16 value)
{
    return static_cast<Verdict>(value);
}

// Names are external vocabulary (replies, exports, statistics columns).
const QMap<QString, Verdict> STRING_TO_VERDICT{
    {QStringLiteral("No Threat Detected"), verdictOf(0)},
    {QStringLiteral("Infected"), verdictOf(1)},
    {QStringLiteral("Suspicious"), verdictOf(2)},
    {QStringLiteral("Failed"), verdictOf(3)},
    {QStringLiteral("Whitelisted"), verdictOf(7)},
    {QStringLiteral("Blacklisted"), verdictOf(8)},
    {QStringLiteral("Exceeded Archive Depth"), verdictOf(9)},
    {QStringLiteral("Not Scanned"), verdictOf(10)},
    {QStringLiteral("Encrypted Archive"), verdictOf(12)},
    {QStringLiteral("Exceeded Archive Size"), verdictOf(13)},
    {QStringLiteral("Exceeded Archive File Number"), verdictOf(14)},
    {QStringLiteral("Password Protected Document"), verdictOf(15)},
    {QStringLiteral("Exceeded Archive Timeout"), verdictOf(16)},
    {QStringLiteral("Mismatch"), verdictOf(17)},
    {QStringLiteral("Potentially Vulnerable File"), verdictOf(18)},
    {QStringLiteral("Cancelled"), verdictOf(19)},
    {QStringLiteral("Sensitive Data Found"), verdictOf(20)},
    {QStringLiteral("Yara Rule Matched"), verdictOf(21)},
    {QStringLiteral("Potentially Unwanted"), verdictOf(22)},
    {QStringLiteral("Unsupported File Type"), verdictOf(23)},
    {QStringLiteral("Extraction Failed"), verdictOf(24)},
    {QStringLiteral("Scan Failed"), verdictOf(25)},
    {QStringLiteral("In Progress"), verdictOf(255)},
    {QStringLiteral("Has Vulnerability"), verdictOf(1002)},
    {QStringLiteral("Sanitized"), verdictOf(1003)},
    {QStringLiteral("Converted"), verdictOf(1004)},
    {QStringLiteral("Unconverted"), verdictOf(1005)},
    {QStringLiteral("Sanitization Failed"), verdictOf(1007)},
    {QStringLiteral("Sanitization Timed Out"), verdictOf(1008)},
    {QStringLiteral("Encryption Failed"), verdictOf(1009)},
    {QStringLiteral("Encryption Timed Out"), verdictOf(1010)},
    {QStringLiteral("Unsupported Sanitization File Type"), verdictOf(1011)},
    {QStringLiteral("Prevent Data Leak Failed"), verdictOf(1012)},
    {QStringLiteral("Prevent Data Leak Timed Out"), verdictOf(1013)},
    {QStringLiteral("Skip Processing Fast Symlink"), verdictOf(1014)},
};

// A smaller number wins; a code without an entry counts as 255.
const QMap<Verdict, int> VERDICT_TO_PRIORITY{
    {verdictOf(0), 20},
    {verdictOf(1), 2},
    {verdictOf(2), 6},
    {verdictOf(3), 23},
    {verdictOf(7), 4},
    {verdictOf(8), 3},
    {verdictOf(9), 18},
    {verdictOf(10), 22},
    {verdictOf(12), 15},
    {verdictOf(13), 13},
    {verdictOf(14), 14},
    {verdictOf(15), 16},
    {verdictOf(16), 19},
    {verdictOf(17), 17},
    {verdictOf(18), 8},
    {verdictOf(19), 1},
    {verdictOf(20), 7},
    {verdictOf(21), 9},
    {verdictOf(22), 5},
    {verdictOf(23), 21},
    {verdictOf(24), 24},
    {verdictOf(25), 25},
    {verdictOf(255), 255},
    {verdictOf(FOLDED_FAILED_VERDICT), FOLDED_FAILED_PRIORITY},
    {verdictOf(1002), 255},
    {verdictOf(1003), 255},
    {verdictOf(1004), 255},
    {verdictOf(1005), 255},
    {verdictOf(FOLDED_NOT_SCANNED_VERDICT), FOLDED_NOT_SCANNED_PRIORITY},
    {verdictOf(1014), 26},
};

// Used when no custom settings apply. With custom settings, only UnsupportedFileType stays allowed
// without a setting of its own.
const QSet<Verdict> DEFAULT_ALLOWED_VERDICTS{
    Verdict::NoThreatDetected,  Verdict::Whitelisted,         Verdict::PotentiallyVulnerableFile,
    Verdict::YaraRuleMatched,   Verdict::UnsupportedFileType, Verdict::SkipProcessingFastSymlink,
};

const QString SET_SEPARATOR = QStringLiteral(" | ");

// The code breaks ties, so two different verdicts never compare equal and the order is the same on
// each run. Sanitized (1003) and Converted (1004) both have priority 255, so 1003 comes first.
bool comesBefore(Verdict a, Verdict b)
{
    const int priorityA = verdictToPriority(a);
    const int priorityB = verdictToPriority(b);
    if (priorityA != priorityB)
        return priorityA < priorityB;
    return static_cast<quint16>(a) < static_cast<quint16>(b);
}

} // namespace

namespace Internal {
namespace {

// Exchange sort in place: after pass i, position i holds the first of the remaining verdicts.
// NotScanned (22), Infected (2), Suspicious (6) becomes Infected, NotScanned, Suspicious after the
// first pass and Infected, Suspicious, NotScanned after the second. The time grows with the square
// of the length, which is small for lists of verdicts.
void sortVerdictBasedOnPriority(QList<Verdict>& verdicts)
{
    for (qsizetype i = 0; i + 1 < verdicts.size(); ++i) {
        for (qsizetype j = i + 1; j < verdicts.size(); ++j) {
            if (comesBefore(verdicts.at(j), verdicts.at(i)))
                verdicts.swapItemsAt(i, j);
        }
    }
}

QList<Verdict> inPriorityOrder(const QSet<Verdict>& verdicts)
{
    QList<Verdict> ordered(verdicts.cbegin(), verdicts.cend());
    sortVerdictBasedOnPriority(ordered);
    return ordered;
}

} // namespace
} // namespace Internal

// The codes 1007 to 1013 have names but no priority entry, so they get 255, level with InProgress
// and behind ScanFailed (25).
int verdictToPriority(Verdict verdict)
{
    return VERDICT_TO_PRIORITY.value(verdict, 255);
}

// Unlike the sort, this does not break ties by code, so the argument order matters: Sanitized and
// Converted, both 255, give whichever was passed first. Cancelled (1) wins even over Infected (2).
Verdict higherPriority(Verdict first, Verdict second)
{
    return verdictToPriority(second) < verdictToPriority(first) ? second : first;
}

QSet<Verdict> getDefaultAllowedVerdicts()
{
    return DEFAULT_ALLOWED_VERDICTS;
}

// The map's own lookup is case-sensitive, so the keys are compared one by one in lower case. The
// alternative wording is not in the table: "Allowlisted" gives NotScanned, the same answer as for
// the real name "Not Scanned".
Verdict stringToVerdict(const QString& name)
{
    const QString wanted = name.toLower();
    for (auto it = STRING_TO_VERDICT.cbegin(); it != STRING_TO_VERDICT.cend(); ++it) {
        if (it.key().toLower() == wanted)
            return it.value();
    }
    return Verdict::NotScanned;
}

QString verdictToString(Verdict verdict, bool inoffensive)
{
    QString name = QStringLiteral("Unknown");
    // Searches the table by value. Each code appears there once, so the first match is the only
    // one.
    for (auto it = STRING_TO_VERDICT.cbegin(); it != STRING_TO_VERDICT.cend(); ++it) {
        if (it.value() == verdict) {
            name = it.key();
            break;
        }
    }
    // The name is never empty here, so index 0 exists. This runs before the rewording, which
    // compares the exact spelling.
    name[0] = name.at(0).toUpper();
    return inoffensive ? toInoffensiveVerdict(name) : name;
}

QString toInoffensiveVerdict(const QString& name)
{
    if (name == QLatin1String("Whitelisted"))
        return QStringLiteral("Allowlisted");
    if (name == QLatin1String("Blacklisted"))
        return QStringLiteral("Blocklisted");
    return name;
}

// `key` is written only when the result is empty; otherwise it keeps what the caller put in. The
// template "allow.%1" with Infected gives the key "allow.1".
std::optional<bool> verdictAllowedWithoutSettings(const Verdict& verdict, bool useCustom, const QString& keyTemplate,
                                                  QString& key)
{
    // Tested before the template, so no setting can forbid this verdict.
    if (verdict == Verdict::UnsupportedFileType)
        return true;
    const QString placeholder = QStringLiteral("%1");
    if (useCustom && keyTemplate.contains(placeholder)) {
        // replace() changes the string it is called on, hence the copy of the template.
        key = QString(keyTemplate).replace(placeholder, QString::number(static_cast<quint16>(verdict)));
        return std::nullopt;
    }
    return DEFAULT_ALLOWED_VERDICTS.contains(verdict);
}

QSet<Verdict> allowedVerdicts(bool useCustom, const QString& keyTemplate, const QMap<QString, QVariant>& settings)
{
    const QString placeholder = QStringLiteral("%1");
    if (!useCustom || !keyTemplate.contains(placeholder))
        return DEFAULT_ALLOWED_VERDICTS;
    QSet<Verdict> allowed;
    for (int code = 0; code <= 255; ++code) {
        // A missing key yields an invalid QVariant, which reads as false. Codes without an
        // enumerator are looked up too and enter the set if their key holds true.
        if (settings.value(QString(keyTemplate).replace(placeholder, QString::number(code))).toBool())
            allowed.insert(Verdict(code));
    }
    // Added whatever the setting for code 23 says, in line with verdictAllowedWithoutSettings().
    allowed.insert(Verdict::UnsupportedFileType);
    return allowed;
}

// NoThreatDetected (20), Suspicious (6) and Infected (2) give "Infected | Suspicious | No Threat
// Detected". A code without a name appears as "Unknown", once for each such code.
QString verdictsSetToString(const QSet<Verdict>& verdicts, bool inoffensive)
{
    QList<QString> names;
    for (const Verdict verdict : Internal::inPriorityOrder(verdicts))
        names.append(verdictToString(verdict, inoffensive));
    return names.join(SET_SEPARATOR);
}

QList<QString> verdictsSetToStringList(const QSet<Verdict>& verdicts)
{
    QList<QString> names;
    for (const Verdict verdict : Internal::inPriorityOrder(verdicts))
        names.append(verdictToString(verdict, false));
    return names;
}

QList<QString> getVeltrixWarehouseVerdicts()
{
    // Starting from the name table leaves out 1001 and 1006, which have a priority but no name. A
    // name added to that table becomes a further column here.
    QList<Verdict> codes = STRING_TO_VERDICT.values();
    codes.removeAll(Verdict::InProgress);
    Internal::sortVerdictBasedOnPriority(codes);
    QList<QString> names;
    names.reserve(codes.size());
    // The reverse lookup finds the right name because no two names share a code. "Cancelled" (1)
    // comes first, then "Infected" (2).
    for (const Verdict verdict : std::as_const(codes))
        names.append(STRING_TO_VERDICT.key(verdict));
    return names;
}

void filterVerdicts(QSet<Verdict>& verdicts)
{
    const QList<Verdict> ordered = Internal::inPriorityOrder(verdicts);
    verdicts = QSet<Verdict>(ordered.cbegin(), ordered.cend());
}

} // namespace tesk
