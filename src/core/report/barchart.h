#pragma once

#include "core/report/htmlelement.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::core {

// Which keys of a statistics entry hold a bar's label and count, the
// caption over the bars (the caller's own text, unescaped) and the whole
// the shares are taken of.
struct BarChartInfo
{
    QString title;
    QString labelKey;
    QString valueKey;
    quint64 total = 0;
};

// One bar: its label as the statistics give it and its count.
struct ExtractedBarChartData
{
    QString label;
    double value = 0;
};

namespace report::Internal {

// A horizontal bar chart of the entries with a positive count, largest
// first, and an "Others" row for what they leave of the total. Labels are
// escaped. Pure, callable from any thread.
DivElement generateBarChartFileNumber(const QList<QVariant>& entries, BarChartInfo info);
// One "row-process-bar" row: the "process-info" span given, a bar as
// wide as share (in colour when one is given) and the count text. Shared
// by the section charts and the report's bar lists.
DivElement genBarRow(const SpanElement& info, const QString& share, const QString& countText,
                     const QString& colour = QString());
// Orders bars by value, largest first; equal values keep their order.
void sortVariant(QList<ExtractedBarChartData>& list);

} // namespace report::Internal

} // namespace tesk::core
