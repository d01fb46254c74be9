/*
 * Runs the DLPLookupBase lookup with the settings of the v13 interface and, for each answer,
 * copies the template hash into the details before grading the hits.
 */
#include "core/dispatch/dlplookupv13block.h"

#include "common/extension/ekmwire.h"
#include "core/dispatch/dlpdetails.h"

namespace tesk::core {

namespace {

const DLPLookupBase::Flavour& v13Flavour()
{
    // Static because the base keeps only a reference; it is built on first use and shared by all
    // blocks.
    static const DLPLookupBase::Flavour flavour = [] {
        DLPLookupBase::Flavour f;
        f.blockName = DLPLookupV13Block::blockName();
        f.noEngineLogId = 4490;
        f.noResultLogId = 4491;
        f.hashFailedLogId = 4492;
        f.timedOutLogId = 4803;
        f.timedOutText = QStringLiteral("Wardex DLP v13 process timed out");
        f.timedOutBlock = QStringLiteral("DLPLookupV13Block");
        f.unknownRequestLogId = 0;
        f.certaintyThreshold = false;
        f.singlePrecisionTimeout = false;
        return f;
    }();
    return flavour;
}

} // namespace

DLPLookupV13Block::DLPLookupV13Block(workflow::WorkflowContext& context)
    : DLPLookupBase(context, v13Flavour())
{
}

DLPLookupV13Block::~DLPLookupV13Block() = default;

void DLPLookupV13Block::calculateCertainty(QVariantMap& details)
{
    // Details without hits stay as they are and gain no grade.
    if (dlp::hasHits(details))
        dlp::addHitGrades(details);
}

void DLPLookupV13Block::gradeAnswer(QVariantMap& details, const QVariantMap& answer)
{
    // An absent hash reads as empty, and the details then get no such key.
    const QString templateHash = answer.value(ekm::key::resultTemplateHash()).toString();
    if (!templateHash.isEmpty())
        details.insert(ekm::key::resultTemplateHash(), templateHash);
    calculateCertainty(details);
}

} // namespace tesk::core
