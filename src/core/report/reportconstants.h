#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tesk::core::report {

// The values one executive report run shares with its generators. The
// report block fills one per run and hands it to every generator, so two
// reports built at the same time never read each other's values. The
// generators only read it; it may be read from several threads at once.
struct ExecutiveReportContext
{
    // The SVG markups of the two arrows, inserted unescaped.
    QString arrowUp;
    QString arrowDown;
    // The reported period in hours and in whole days (hours / 24).
    int hoursRange = 0;
    int dayPassed = 0;
    // Root directory of the web front end.
    QString rootPath;

    // Sets hoursRange and the dayPassed that follows from it.
    void setHoursRange(int hours);
};

namespace Internal {

// Read-only tables, built before main and shared by every thread.

// Bar colours by sorted row: rows 0 to 4 take their own entry, every later
// row the last one.
extern const QStringList colorsCode;
// The scan results that get a row of their own in the threats table.
extern const QStringList META_SCAN_RESULS;
// Display texts of data-loss-prevention verdicts, by decimal verdict text.
extern const QMap<QString, QString> verdictStringMappingDlp;
// Display texts of vulnerability verdicts, by decimal verdict text.
extern const QMap<QString, QString> verdictStringMappingVul;

} // namespace Internal

} // namespace tesk::core::report
