/*
 * Turns the file's stored verdict and the configured switches into the return value of run(),
 * which alone carries the answer. The table pairs each verdict with its switch, and run() walks it
 * until a switch that is on meets the verdict in the database.
 */
#include "core/policy/skipfurtherscanprocessblock.h"

#include "common/foundation/util/verdict.h"
#include "core/policy/policyoptions.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"

#include <utility>

namespace tesk::core {

namespace {

const QString FILE_RESULT_OPTION = QStringLiteral("fileResult");

// The verdicts that can stop processing, each with its switch's name.
const std::pair<Verdict, const char*> RESULT_SWITCHES[] = {
    {Verdict::Infected, "infected_result"},
    {Verdict::Suspicious, "suspicious_result"},
    {Verdict::Failed, "failed_result"},
    {Verdict::NotScanned, "not_scanned_result"},
};

} // namespace

SkipFurtherScanProcessBlock::SkipFurtherScanProcessBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(ENABLED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(FILE_RESULT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

SkipFurtherScanProcessBlock::~SkipFurtherScanProcessBlock() = default;

bool SkipFurtherScanProcessBlock::run()
{
    if (!getBlockOptionValue(ENABLED_OPTION).toBool())
        return false;
    // One pattern serves all the switches in the table: "x_%1" becomes "x_infected_result" on the
    // first pass.
    const QString pattern = getBlockOptionValue(FILE_RESULT_OPTION).toString();
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const QString dataId = variables.value(DATA_ID_VARIABLE).toString();
    const quint64 requestId = variables.value(REQUEST_ID_VARIABLE).toULongLong();
    for (const auto& [verdict, switchName] : RESULT_SWITCHES) {
        if (!variables.value(pattern.arg(QLatin1String(switchName))).toBool())
            continue;
        const auto* scanDb = requiredService<ScanDb>(QStringLiteral("SkipFurtherScanProcessBlock"));
        if (!scanDb)
            return false;
        // A mismatch goes on to the next switch: with those for Infected and Failed on and a
        // verdict of Failed, the first pass finds no match and the third returns true.
        if (scanDb->getVerdict(dataId, requestId) == verdict)
            return true;
    }
    return false;
}

} // namespace tesk::core
