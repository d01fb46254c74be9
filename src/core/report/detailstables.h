#pragma once

#include "core/report/htmlelement.h"
#include "core/report/reportconstants.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <algorithm>

// One row of a counted details table. name, percentage and change come
// from statistics and are escaped when tabled; change is exactly "0" when
// there is nothing to compare with.
struct DetailsInfo
{
    QString name;
    quint64 count = 0;
    QString percentage;
    QString change;
    bool increased = false;
};

namespace tesk::core::report::Internal {

// One row of the processing-time table: a stage or engine name and its
// three times, already formatted.
struct ProcessingStage
{
    QString name;
    QString average;
    QString maximum;
    QString minimum;
};

// The stage map of the processing-time table: "avgProcess" holds the stage
// rows, "avgAvProcess" the engine rows shown under the antivirus stage.
using ProcessingStageMap = QMap<QString, QList<ProcessingStage>>;

// Details tables of the executive report. Pure functions of their inputs,
// callable from any thread; each returns a "wrap-table" div.

// The processing-time table. Every name and time is escaped except the
// antivirus stage's name "Veltrix&trade;", whose entity is the report's
// own markup. A stage with an empty name gives no row.
DivElement generateDetailsTb(const QList<QString>& headers, const ProcessingStageMap& stages);
// The counted table with its "Total Processed Objects:" line above, rows
// in the order given, every text of a row escaped; the arrows of context
// are the only markup written.
DivElement generateDetailsTb(const ExecutiveReportContext& context, const QList<QString>& headers,
                             QList<DetailsInfo> rows);

// Orders list by key descending, keeping rows with equal keys in their
// order. Shared by the sortVariant overloads of each row type.
template <typename Row, typename Key>
void sortDescendingBy(QList<Row>& list, Key Row::*key)
{
    std::stable_sort(list.begin(), list.end(), [key](const Row& a, const Row& b) { return a.*key > b.*key; });
}

// Orders counted rows by count, largest first; equal counts keep their order.
void sortVariant(QList<DetailsInfo>& list);

} // namespace tesk::core::report::Internal
