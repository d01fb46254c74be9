#pragma once

#include "core/report/htmlelement.h"
#include "core/report/reportconstants.h"
#include "workflow/workflowvariables.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

namespace tesk::core::report {

// The executive report's page: the values read from the statistics of the
// reported period and of the doubled one, the nine sections, and the page
// template they are poured into. Pure functions of their arguments and the
// run's context, callable from any thread.

// What one report is built from: the four maps the statistics blocks left
// (as the report block's options give them), the rule the report is
// limited to (empty: all) and the moment it is made.
struct ExecutiveReportInput
{
    QVariantMap statistics;
    QVariantMap activePerformance;
    QVariantMap doubleStatistics;
    QVariantMap doubleActivePerformance;
    QString ruleName;
    QDateTime now;
};

// The figures the report reads itself; missing values are 0. The previous
// period's averages come from the doubled window minus the current one; a
// doubled window that holds no more files, or less time or size, than the
// current one gives 0.
struct ExecutiveReportFigures
{
    quint64 blockedSize = 0;
    quint64 scannedSize = 0;
    quint64 blockedCount = 0;
    quint64 scannedCount = 0;
    quint64 doubledBlockedCount = 0;
    quint64 doubledScannedCount = 0;
    double avgProcessingTime = 0;
    double avgFileSize = 0;
    double signedCount = 0;
    quint64 blockedTotalAmount = 0;
    qint64 fromTime = 0;
    double previousAvgProcessingTime = 0;
    double previousAvgFileSize = 0;
    double previousSignedCount = 0;
};

ExecutiveReportFigures executiveReportFigures(const ExecutiveReportInput& input);

// The reported period in hours from the request's variables: 24 without
// "rest.query.hours_range", the number when it is a whole number from 1 to
// 10000, none otherwise.
std::optional<int> reportHoursOf(const workflow::WorkflowVariables& variables);

// The nine sections in order: title, scope and period, SUMMARY, BLOCKED
// OBJECTS, PROCESSED OBJECTS, AVERAGE PROCESSING TIME, AVERAGE FILE SIZE,
// SIGNED FILES and DETECTION AND PREVENTION. Page breaks follow the boxes
// only when something was scanned.
QList<BaseElement> executiveReportSections(const ExecutiveReportContext& context, const ExecutiveReportInput& input);
// The report body: the nine sections rendered and joined in order.
QString executiveReportBody(const ExecutiveReportContext& context, const ExecutiveReportInput& input);

// The page: every "%ROOT_PATH%" of the style replaced by rootPath, then
// every "%MAIN_HTML_STYLE%" of the template by the style and every
// "%REPORT_CONTENT%" by the body. Inserted text is not searched again.
QString fillReportPage(const QString& pageTemplate, const QString& style, const QString& rootPath,
                       const QString& body);

namespace Internal {

// How a bar list writes a bar's value.
enum class BarValueShown {
    Size,  // bytes, in binary units
    Count, // with thousands separators
};

// A "row-process-bar mt-30" holder with one row per entry, largest value
// first, each as wide as its share of the largest (at least 0.5%, also
// when the largest is 0) in the palette colour of its row; or "No data to
// report." when there are no entries. Labels are escaped.
DivElement genBarList(const QVariantList& entries, const QString& labelKey, const QString& valueKey,
                      BarValueShown shown);

} // namespace Internal

} // namespace tesk::core::report
