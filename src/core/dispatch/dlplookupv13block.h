#pragma once

#include "core/dispatch/dlplookupbase.h"

namespace tesk::core {

// The DLP lookup of the engine's v13 interface (DLPLookupBase tells what it
// does): findings are graded by their certainty alone, and the answer's
// "result_template_hash" joins the details.
class DLPLookupV13Block : public DLPLookupBase
{
public:
    explicit DLPLookupV13Block(workflow::WorkflowContext& context);
    ~DLPLookupV13Block() override;
    static QString blockName() { return QStringLiteral("DLPLookupV13"); }

    // Adds "severity", the highest of the hits', and "certainty", the core
    // level of their highest certainty, when the hits give them.
    static void calculateCertainty(QVariantMap& details);

protected:
    void gradeAnswer(QVariantMap& details, const QVariantMap& answer) override;
};

} // namespace tesk::core
