#pragma once

#include "core/dispatch/dlplookupbase.h"

namespace tesk::core {

// The DLP lookup of the engine's classic interface (DLPLookupBase tells what
// it does). Findings count only from the core certainty level that
// "certainty_threshold" names ("Low", "Medium", "High"): below it the file's
// verdict is 0, from it on a verdict without a finding becomes one by the
// highest severity. Without a known threshold the engine's verdict stands
// and nothing is graded.
class DLPLookupBlock : public DLPLookupBase
{
public:
    explicit DLPLookupBlock(workflow::WorkflowContext& context);
    ~DLPLookupBlock() override;
    static QString blockName() { return QStringLiteral("DLPLookup"); }

    bool run() override;

    // Grades the details' findings against the threshold ("severity",
    // "certainty", "verdict"); records failure 3 when the engine found
    // nothing because its scan failed.
    void calculateCertainty(QVariantMap& details);

protected:
    void gradeAnswer(QVariantMap& details, const QVariantMap& answer) override;

private:
    QVariant m_threshold;
};

} // namespace tesk::core
