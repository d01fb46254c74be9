#pragma once

#include "core/warehouse/statisticsperiod.h"

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Writes the dashboard statistics of the last "hours_range" hours ending at
// the nearest hour, for the rule "rule_name" and the warehouse view "view"
// (references), under "output" (a literal): {"from_time": the period's start
// in ms, "statistics": the warehouse's totals, top lists and per-verdict
// amounts, with flags for active sanitization, data-loss-prevention and
// vulnerability engines and the anti-malware engine counts taken from the
// engine entries of the variable "engine_status"}. Without the request's
// "hours_range" the period is 24 hours (and the variable is set to 24);
// with one that is no whole number from 1 to 10000 the block writes
// "Invalid / Missing hours range" under "output_error" (a literal), asks
// nothing and fails. "period_factor" (a literal, 1 when absent) stretches
// the period over that many of them ending at the same hour; the check
// applies to the hours asked for. A failed query leaves its part empty. An
// empty "rule_name" is the caller's fault (RestException 400).
class GenerateStatInfoBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GenerateStatInfoBlock(workflow::WorkflowContext& context);
    ~GenerateStatInfoBlock() override;
    static QString blockName() { return QStringLiteral("GenerateStatInfo"); }
    bool run() override;

private:
    friend class StatisticsBlockTestAccess;
    StatisticsClock m_clock = systemMsecsSinceEpoch;
};

// Writes the performance summary of the last "hours_range" hours (a
// reference, read as hoursRangeOf() reads it) ending at the nearest hour,
// for the rule "rule_name" and the warehouse view "view" (references; all
// rules and no view when absent), stretched as GenerateStatInfo's by
// "period_factor", under "output" (a literal):
// {"from_time": the period's start in ms, "active_performance": the
// warehouse's summary, empty when its query failed or the run has no
// warehouse}. Fails only on its options: a "hours_range" that is no number
// or an empty "rule_name" is the caller's fault (RestException 400).
class GenerateStatInfoActivePerformanceBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GenerateStatInfoActivePerformanceBlock(workflow::WorkflowContext& context);
    ~GenerateStatInfoActivePerformanceBlock() override;
    static QString blockName() { return QStringLiteral("GenerateStatInfoActivePerformance"); }
    bool run() override;

private:
    friend class StatisticsBlockTestAccess;
    StatisticsClock m_clock = systemMsecsSinceEpoch;
};

// Writes the rule names the statistics warehouse knows under "output" (a
// literal), in its order. Fails, leaving the variable as it was, when the
// query fails (the warehouse logs it) or the run has no warehouse.
class GetStatRulesBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetStatRulesBlock(workflow::WorkflowContext& context);
    ~GetStatRulesBlock() override;
    static QString blockName() { return QStringLiteral("GetStatRules"); }
    bool run() override;
};

} // namespace tesk::core
