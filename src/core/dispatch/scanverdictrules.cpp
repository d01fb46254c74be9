/*
 * Adds up the scan results of a file across several blocks and turns the sums into one verdict. A
 * block loads the carried state from the context, folds in each result and stores the state for
 * the next block. The tally taken from that state, with the thresholds read from the options, is
 * all that the evaluation works on besides the current verdict. Recording a threat is a separate
 * step that compares the file with the run's worst one so far.
 */
#include "core/dispatch/scanverdictrules.h"

#include "core/dispatch/scanblockconstants.h"
#include "core/results/storescanstatusblock.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

namespace tesk::core {

namespace scanverdictrules {

// Internal verdict of the failure threshold; the scan database stores it as Failed.
constexpr Verdict THRESHOLD_FAILED = Verdict(1001);

} // namespace scanverdictrules

void CarriedScanState::loadCounters(const workflow::WorkflowVariables& variables)
{
    // Absent variables convert to 0 and to an empty list, so the first block of a file needs no
    // set-up.
    failedCount = variables.value(FAILED_COUNT_VARIABLE).toInt();
    totalResultCount = variables.value(TOTAL_RESULT_COUNT_VARIABLE).toUInt();
    suspiciousOrInfectedCount = variables.value(SUSPICIOUS_OR_INFECTED_COUNT_VARIABLE).toUInt();
    threatList = variables.value(ENGINE_FOUND_THREAT_VARIABLE).toStringList();
}

void CarriedScanState::load(const workflow::WorkflowVariables& variables)
{
    // Absence is tested explicitly because converting an invalid value would yield 0 instead of
    // the In Progress starting state. Stored verdicts are plain integers, as store() writes them.
    const auto verdictOf = [&](const QString& name) {
        const QVariant value = variables.value(name);
        return value.isValid() ? Verdict(quint16(value.toInt())) : Verdict::InProgress;
    };
    loadCounters(variables);
    overall = verdictOf(SCAN_RESULT_VARIABLE);
    withoutInfected = verdictOf(SCAN_RESULT_WITHOUT_INFECTED_VARIABLE);
}

void CarriedScanState::store(workflow::WorkflowContext& context) const
{
    context.insert(FAILED_COUNT_VARIABLE, failedCount);
    context.insert(TOTAL_RESULT_COUNT_VARIABLE, totalResultCount);
    context.insert(SUSPICIOUS_OR_INFECTED_COUNT_VARIABLE, suspiciousOrInfectedCount);
    context.insert(SCAN_RESULT_VARIABLE, int(overall));
    context.insert(ENGINE_FOUND_THREAT_VARIABLE, threatList);
    context.insert(SCAN_RESULT_WITHOUT_INFECTED_VARIABLE, int(withoutInfected));
}

// Keeps two verdicts side by side, one over all results and one that leaves the infected ones out.
// For Infected from A, Suspicious from B and Failed from C, the threat list is [A], one failure
// and two detections are counted, the total is 3, and withoutInfected has seen only B and C. A
// name folded in twice as Infected is listed, and so counted, twice.
void CarriedScanState::fold(Verdict verdict, const QString& name)
{
    if (verdict == Verdict::Failed)
        ++failedCount;
    overall = StoreScanStatusBlock::consolidateResult(overall, verdict);
    if (verdict == Verdict::Infected)
        threatList.append(name);
    else
        withoutInfected = StoreScanStatusBlock::consolidateResult(withoutInfected, verdict);
    if (verdict == Verdict::Infected || verdict == Verdict::Suspicious)
        ++suspiciousOrInfectedCount;
    ++totalResultCount;
}

ScanTally CarriedScanState::tally() const
{
    // The braces fill ScanTally by position, so this order must follow the order of its fields.
    return {failedCount, withoutInfected, suspiciousOrInfectedCount, threatList.size()};
}

// Declares every option that readThresholds() reads, so a block calls this before it reads them.
// "verdict" is the one name here that readThresholds() leaves to the block.
void declareThresholdOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    for (const QString& name : {scanblock::FAILURE_THRESHOLD_OPTION, scanblock::INFECTED_THRESHOLD_OPTION,
                                scanblock::SUSPICIOUS_THRESHOLD_OPTION})
        block.addBlockOption(name, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    for (const QString& name :
         {scanblock::FORCE_FAILED_OPTION, scanblock::FORCE_INFECTED_OPTION, scanblock::SUSPICIOUS_CLASSIFY_OPTION})
        block.addBlockOption(name, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    block.addBlockOption(scanblock::SUSPICIOUS_CLASS_OPTION, BlockOption::Optional, BlockOption::Reference,
                         BlockOption::String);
    workflow::declareVariableName(block, scanblock::VERDICT_OPTION, BlockOption::Optional);
}

ScanThresholds readThresholds(workflow::BaseWorkflowBlock& block, Qt::CaseSensitivity classCase)
{
    const auto threshold = [&](const QString& name) {
        const QVariant value = block.getBlockOptionValue(name);
        // Only an absent option becomes 1; a given 0 stays 0, which a count of zero already
        // reaches.
        return value.isValid() ? value.toInt() : 1;
    };
    ScanThresholds thresholds;
    thresholds.forceFailed = block.getBlockOptionValue(scanblock::FORCE_FAILED_OPTION).toBool();
    thresholds.failureThreshold = threshold(scanblock::FAILURE_THRESHOLD_OPTION);
    thresholds.forceInfected = block.getBlockOptionValue(scanblock::FORCE_INFECTED_OPTION).toBool();
    thresholds.infectedThreshold = threshold(scanblock::INFECTED_THRESHOLD_OPTION);
    thresholds.suspiciousThreshold = threshold(scanblock::SUSPICIOUS_THRESHOLD_OPTION);
    thresholds.enableSuspiciousClassify = block.getBlockOptionValue(scanblock::SUSPICIOUS_CLASSIFY_OPTION).toBool();
    thresholds.suspiciousClass = block.getBlockOptionValue(scanblock::SUSPICIOUS_CLASS_OPTION).toString();
    thresholds.classCase = classCase;
    return thresholds;
}

Verdict evaluateOverallResult(const ScanThresholds& thresholds, const ScanTally& tally, Verdict current)
{
    const auto isClass = [&](const QString& name) {
        return thresholds.suspiciousClass.compare(name, thresholds.classCase) == 0;
    };
    // Tested first, so a forced failure wins even over infected results. Enough failures alone do
    // not suffice: the verdict without infected results must also rank at least as high as the
    // forced failure.
    if (thresholds.forceFailed && tally.failedCount >= thresholds.failureThreshold &&
        verdictToPriority(tally.withoutInfected) >= verdictToPriority(scanverdictrules::THRESHOLD_FAILED))
        return scanverdictrules::THRESHOLD_FAILED;
    if (!thresholds.forceInfected) {
        // Reclassifies only when there are detections and none of them is infected. Two suspicious
        // results give Infected for the class "Infected" and No Threat Detected for any other
        // class, the empty one too; a single infected result leaves current as it is.
        if (thresholds.enableSuspiciousClassify && tally.suspiciousOrInfectedCount != 0 && tally.threatCount == 0)
            return isClass(scanblock::SUSPICIOUS_AS_INFECTED) ? Verdict::Infected : Verdict::NoThreatDetected;
        return current;
    }
    // The infected and suspicious limits weigh detections only, so any other verdict passes
    // unchanged.
    if (current != Verdict::Infected && current != Verdict::Suspicious)
        return current;
    if (thresholds.enableSuspiciousClassify) {
        // With an infected threshold of 2, one infected and two suspicious results count as 1
        // under "Ignored", giving No Threat Detected, and as 3 otherwise, giving Infected. The
        // suspicious threshold plays no part on this path.
        const quint32 count = isClass(scanblock::SUSPICIOUS_AS_IGNORED) ? quint32(tally.threatCount)
                                                                       : tally.suspiciousOrInfectedCount;
        return quint32(thresholds.infectedThreshold) <= count ? Verdict::Infected : Verdict::NoThreatDetected;
    }
    // Infected results alone are counted from here on. With an infected threshold of 5 and a
    // suspicious one of 2, six threats keep current, three fold Suspicious into the verdict
    // without infected results, and one falls back to that verdict.
    const qint64 threats = tally.threatCount;
    if (threats >= thresholds.infectedThreshold)
        return current;
    // When only infected results came in, withoutInfected is still In Progress; it is replaced so
    // that the evaluation does not end on an unfinished verdict.
    if (threats < thresholds.suspiciousThreshold)
        return tally.withoutInfected == Verdict::InProgress ? Verdict::NoThreatDetected : tally.withoutInfected;
    return StoreScanStatusBlock::consolidateResult(tally.withoutInfected, Verdict::Suspicious);
}

void recordThreat(workflow::WorkflowContext& context, ScanDb& scanDb, const QString& dataId, Verdict overall,
                  quint32 suspiciousOrInfectedCount)
{
    if (overall == Verdict::NoThreatDetected || overall == Verdict::InProgress)
        return;
    const workflow::WorkflowVariables& variables = context.m_variables;
    context.insert(THREAT_FOUND_VARIABLE, true);
    // Goes up by one per call that gets this far, starting from 0 when the variable is absent.
    context.insert(THREAT_ITEMS_VARIABLE, variables.value(THREAT_ITEMS_VARIABLE).toInt() + 1);
    // A tie keeps the earlier file as the worst, and a file with no detections, such as one that
    // merely failed, never becomes it.
    if (suspiciousOrInfectedCount <= variables.value(WORST_COUNT_VARIABLE).toUInt())
        return;
    const std::unique_ptr<ScanRequest> request = scanDb.queryScanRequest(dataId);
    // Without a request the earlier worst file stays, though the threat has already been counted
    // above.
    if (!request)
        return;
    if (request->extractedNum != 0)
        scanDb.setWorstChildrenId(dataId, request->requestId, QString());
    // The two ids and the count are replaced together, since later files are measured against the
    // count.
    context.insert(WORST_DATA_ID_VARIABLE, dataId);
    context.insert(WORST_REQUEST_ID_VARIABLE, request->requestId);
    context.insert(WORST_COUNT_VARIABLE, suspiciousOrInfectedCount);
}

} // namespace tesk::core
