#pragma once

#include "core/report/detailstables.h"
#include "core/report/htmlelement.h"

#include <QtCore/QList>
#include <QtCore/QVariantMap>

namespace tesk::core::report::Internal {

// The "AVERAGE PROCESSING TIME (MS)" chart: a stacked bar of where an
// object's average time goes, its legend, and the table of stage and
// engine times. Pure functions, callable from any thread.

// The chart from the "active_performance" map and the "processing_time"
// map; a single "No data to report." div when no time was recorded.
DivElement genProcessingTimeChart(const QVariantMap& active, const QVariantMap& processing);
// The table rows; adds the averages of the engine stages to engineTotal.
// Names stay raw here: the table escapes them.
ProcessingStageMap getAvgProcessingTimeInfo(const QVariantMap& active, const QVariantMap& processing,
                                            quint64& engineTotal);
// Hashing, In-Queue, Archive extraction and Waiting in slots 0 to 3 (an
// empty record where missing; of two rows with one name the earlier wins),
// then the other rows in their order. rows is consumed.
QList<ProcessingStage> sortProcess(QList<ProcessingStage>& rows);

} // namespace tesk::core::report::Internal
