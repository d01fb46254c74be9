/*
 * Holds the fixed texts and colours the report generators look up, and derives the day count of a
 * report period from its hours.
 */
#include "core/report/reportconstants.h"

namespace tesk::core::report {

namespace {

constexpr int HOURS_PER_DAY = 24;

} // namespace

void ExecutiveReportContext::setHoursRange(int hours)
{
    hoursRange = hours;
    // Whole days only: 48 hours give 2, 12 hours give 0. genSummaryDes takes 0 as the sign to word
    // its sentence in hours, so set the period through this method to keep both fields in step.
    dayPassed = hours / HOURS_PER_DAY;
}

namespace Internal {

const QStringList colorsCode{QStringLiteral("#586687"), QStringLiteral("#566CBC"), QStringLiteral("#83A5EE"),
                             QStringLiteral("#99C2F3"), QStringLiteral("#B2DEF8"), QStringLiteral("#D9D9D9")};

const QStringList META_SCAN_RESULS{QStringLiteral("No Threat Detected"),   QStringLiteral("Infected"),
                                   QStringLiteral("Potentially Unwanted"), QStringLiteral("Suspicious"),
                                   QStringLiteral("Unsupported File Type"), QStringLiteral("Failed")};

// "Suspisious" is the text the report has always printed; readers of old
// reports compare it as written.
const QMap<QString, QString> verdictStringMappingDlp{
    {QStringLiteral("0"), QStringLiteral("No Sensitive Data Found")},
    {QStringLiteral("1"), QStringLiteral("Sensitive Data Found")},
    {QStringLiteral("2"), QStringLiteral("Suspisious Data Found")},
    {QStringLiteral("3"), QStringLiteral("Failed")},
    {QStringLiteral("4"), QStringLiteral("Unsupported File Type")},
    {QStringLiteral("5"), QStringLiteral("Process Timed Out")},
};

// The codes have gaps, and QMap::value() returns an empty text for a code not listed. Keys are
// text and sort as text, so "16" comes before "3" when iterating.
const QMap<QString, QString> verdictStringMappingVul{
    {QStringLiteral("0"), QStringLiteral("No Vulnerability Found")},
    {QStringLiteral("1"), QStringLiteral("Potentially Vulnerable File")},
    {QStringLiteral("3"), QStringLiteral("Failed")},
    {QStringLiteral("16"), QStringLiteral("Timed out")},
};

} // namespace Internal

} // namespace tesk::core::report
