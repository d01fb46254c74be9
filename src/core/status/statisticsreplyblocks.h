#pragma once

#include "core/warehouse/statisticsperiod.h"

#include "workflow/baseworkflowblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// Writes the dashboard overview of the last "hours_range" hours (a
// reference; 24 when absent or 0) under "output" (a literal):
// {"labels": [{"id", "label"} x 8], "data": {"statistics": {"details",
// "summary"}, "state": {"ms_state", "ds_state", "vs_state"}}}. "details" is
// keyed by the hour's age in milliseconds ("0" the current hour); the
// statistics are empty when a warehouse query failed (the warehouse logs
// it) or the run has no warehouse. The flags tell whether an anti-malware,
// sanitization or vulnerability engine is active. Never fails but for its
// options (a "hours_range" that is no number: RestException 400).
class StoreGeneralStatisticsBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreGeneralStatisticsBlock(workflow::WorkflowContext& context);
    ~StoreGeneralStatisticsBlock() override;
    static QString blockName() { return QStringLiteral("StoreGeneralStatistics"); }
    bool run() override;

    // The three flags; all false without the status manager.
    QVariantMap getState() const;

private:
    friend class StatisticsBlockTestAccess;
    StatisticsClock m_clock = systemMsecsSinceEpoch;
};

// Writes the scan-statistics page of the last "hours_range" hours (as the
// general statistics read it) in the warehouse view "view" (a reference,
// empty when absent) under "output" (a literal): the warehouse's per-hour
// series of data-loss-prevention hits and findings, sanitized files,
// verdicts (with the allowed and the blocked files), vulnerabilities,
// batches and submitted files, each section with what is configured:
// whether a rule enables data-loss prevention, how many sanitization and
// compression conversions are enabled and offered, the vulnerability
// engine's signature counts, and the last threat the scan database holds.
// When one of the nine queries fails (the warehouse logs it) the series are
// all left out and the configuration report stays. Never fails but for its
// options.
class StoreScanStatisticsBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreScanStatisticsBlock(workflow::WorkflowContext& context);
    ~StoreScanStatisticsBlock() override;
    static QString blockName() { return QStringLiteral("StoreScanStatistics"); }
    bool run() override;

private:
    friend class StatisticsBlockTestAccess;
    StatisticsClock m_clock = systemMsecsSinceEpoch;
};

} // namespace tesk::core
