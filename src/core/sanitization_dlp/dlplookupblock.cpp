/*
 * Supplies the shared DLP lookup with the classic interface's log ids and switches, and grades its
 * answers by a threshold. run() reads the threshold before the base starts, since gradeAnswer()
 * needs it later.
 */
#include "core/sanitization_dlp/dlplookupblock.h"

#include "core/dispatch/dlpdetails.h"

namespace tesk::core {

namespace {

const DLPLookupBase::Flavour& classicFlavour()
{
    // Built on the first call and kept until the program ends, so the reference handed to the base
    // stays valid for every block.
    static const DLPLookupBase::Flavour flavour = [] {
        DLPLookupBase::Flavour f;
        f.blockName = DLPLookupBlock::blockName();
        f.noEngineLogId = 3119;
        f.noResultLogId = 3120;
        f.hashFailedLogId = 4685;
        f.timedOutLogId = 4759;
        f.timedOutText = QStringLiteral("Wardex DLP process timed out");
        f.timedOutBlock = dlp::LOG_BLOCK;
        f.unknownRequestLogId = 9171;
        f.certaintyThreshold = true;
        f.singlePrecisionTimeout = true;
        return f;
    }();
    return flavour;
}

} // namespace

DLPLookupBlock::DLPLookupBlock(workflow::WorkflowContext& context)
    : DLPLookupBase(context, classicFlavour())
{
}

DLPLookupBlock::~DLPLookupBlock() = default;

bool DLPLookupBlock::run()
{
    // Read before the engine is asked: a wrong-typed threshold found only
    // when the answer is graded would leave the engine's output behind.
    m_threshold = getBlockOptionValue(dlp::CERTAINTY_THRESHOLD_OPTION);
    return DLPLookupBase::run();
}

void DLPLookupBlock::calculateCertainty(QVariantMap& details)
{
    // A true result means that the failed scan, not a clear file, explains the missing findings.
    if (dlp::gradeByThreshold(details, m_threshold))
        handleFailure(dlp::Failed);
}

void DLPLookupBlock::gradeAnswer(QVariantMap& details, const QVariantMap&)
{
    calculateCertainty(details);
}

} // namespace tesk::core
