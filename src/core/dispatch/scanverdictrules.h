#pragma once

#include "common/foundation/util/verdict.h"
#include "workflow/workflowvariables.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::workflow {
class BaseWorkflowBlock;
class WorkflowContext;
}

namespace tesk::core {

class ScanDb;

// The thresholds under which the scan blocks fold their results into the
// file's verdict, as the workflow options give them.
struct ScanThresholds
{
    bool forceFailed = false;
    int failureThreshold = 1;
    bool forceInfected = false;
    int infectedThreshold = 1;
    int suspiciousThreshold = 1;
    bool enableSuspiciousClassify = false;
    QString suspiciousClass;
    // How "suspiciousClass" is compared with "Infected" and "Ignored".
    Qt::CaseSensitivity classCase = Qt::CaseSensitive;
};

// What the results of a file's scan blocks add up to so far.
struct ScanTally
{
    int failedCount = 0;
    Verdict withoutInfected = Verdict::InProgress;
    quint32 suspiciousOrInfectedCount = 0;
    // Engines and scanners whose verdict was Infected.
    qsizetype threatCount = 0;
};

// The result state the scan blocks of a file carry from one to the next in
// the context ("_result.*", names in scanadmission.h).
struct CarriedScanState
{
    int failedCount = 0;
    quint32 totalResultCount = 0;
    quint32 suspiciousOrInfectedCount = 0;
    Verdict overall = Verdict::InProgress;
    Verdict withoutInfected = Verdict::InProgress;
    // Engines and scanners whose verdict was Infected.
    QStringList threatList;

    // The counters and the threat list earlier blocks left (none when absent).
    void loadCounters(const workflow::WorkflowVariables& variables);
    // The counters, the threat list and both verdicts (In Progress when absent).
    void load(const workflow::WorkflowVariables& variables);
    // Writes the whole state back for the blocks after.
    void store(workflow::WorkflowContext& context) const;
    // Counts one result of the engine or scanner named.
    void fold(Verdict verdict, const QString& name);
    ScanTally tally() const;
};

// Declares the optional threshold options ("failureThreshold",
// "infectedThreshold", "suspiciousThreshold", "forceFailed",
// "forceInfected", "enableSuspiciousClassify", "suspiciousClass"; context
// references) and "verdict" (a literal variable name).
void declareThresholdOptions(workflow::BaseWorkflowBlock& block);
// The thresholds as the block's options give them; a threshold left out
// counts as 1. Throws as getBlockOptionValue() does.
ScanThresholds readThresholds(workflow::BaseWorkflowBlock& block, Qt::CaseSensitivity classCase);

// The verdict that stands for current under the thresholds: the forced
// failure (1001) past the failed threshold, current, Suspicious or the
// verdict without infected results by the infected count, or a suspicious
// answer classified as Infected or No Threat Detected. Pure.
Verdict evaluateOverallResult(const ScanThresholds& thresholds, const ScanTally& tally, Verdict current);

// Records a threat the file's scan found (any overall verdict but No Threat
// Detected and In Progress) in the context's threat variables, and the file
// as the run's worst when it has more detections than the worst so far; an
// archive's request also learns so. Nothing for the other verdicts.
void recordThreat(workflow::WorkflowContext& context, ScanDb& scanDb, const QString& dataId, Verdict overall,
                  quint32 suspiciousOrInfectedCount);

} // namespace tesk::core
