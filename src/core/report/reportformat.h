#pragma once

#include "core/report/htmlelement.h"
#include "core/report/reportconstants.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

// A section's count block: the count of the reported period, the count of
// the doubled period ending at the same moment, and the caption under the
// number (empty for none; the caller's own text, written unescaped).
struct MainBlockInfo
{
    quint64 current = 0;
    quint64 doubled = 0;
    QString note;
};

namespace tesk::core::report::Internal {

// Number and percentage texts of the executive report. Pure functions,
// callable from any thread.

// The count with English thousands separators: 1234567 gives "1,234,567".
QString prettyNumber(quint64 count);
// value of total in per cent with one decimal, rounded; a ".0" and what
// follows are dropped. "0%" when either is 0.
QString getPercent(const quint64& value, const quint64& total);
// As getPercent but cut rather than rounded, and "<0.1%" for a share
// below a tenth of a per cent. For the share column of tables.
QString getPercentTb(const quint64& value, const quint64& total);
// The share with two decimals and at least "2.00%", so that a small stage
// stays visible in a bar; "0%" when either is 0.
QString getPercentHasMinimun(const quint64& value, const quint64& total);

// A count or time of the statistics under key; negative, missing or
// unreadable values read as 0.
quint64 countValue(const QVariantMap& statistics, const QString& key);

// Escapes text in place for element text and attribute values: "&", "<",
// ">", '"' and "'" become "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;".
// Every text that comes from scan data or statistics passes through it;
// the report's own markup (arrows, entities of fixed names) does not.
void processHTMLString(QString& text);
// The escaped copy of text.
QString escapedHTML(QString text);

// Change indicators: a "change-block" span holding the arrow markup of
// context and a "percent" span with the change against the previous
// period. genChangeBlock takes the doubled period's count and derives the
// previous one; a doubled count below the current one counts the previous
// period as 0. genAVGChangeBlock takes the previous average itself.
SpanElement genChangeBlock(const ExecutiveReportContext& context, quint64 current, quint64 doubled);
SpanElement genAVGChangeBlock(const ExecutiveReportContext& context, double current, double previous);

// The "general-count" block that opens a section.
DivElement genGeneralCount(const ExecutiveReportContext& context, const MainBlockInfo& info);
// A top tile: its title (the caller's own text) over the short form of
// the count and its change indicator.
DivElement genMainBlock(const ExecutiveReportContext& context, const QString& title, quint64 current,
                        quint64 doubled);
// The summary sentence over the scanning statistics of the reported period
// ("total_blocked_files", "total_scanned_files"; missing values count 0).
// A period of 0 hours counts as 1 for the per-hour average.
DivElement genSummaryDes(const ExecutiveReportContext& context, const QVariantMap& statistics);

// Display name of a processing-stage key ("av" gives "Veltrix&trade;",
// markup of the report's own); "" for an unknown key. Case-sensitive.
QString getName(const QString& key);
// CSS class of a stage display name ("Engine Processing" gives
// "engine-processing"); "" for an unknown name. Case-sensitive.
QString convertClass(const QString& stageName);

} // namespace tesk::core::report::Internal
