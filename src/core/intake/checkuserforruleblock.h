#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "CheckUserForRule": whether the caller ("session_id", an API key or a
// session of the request's "source" address; none: no roles) may scan with
// the rule "rule" names. Admitted, "output" + ".id" and "output" + ".name"
// get the caller's decimal id and name, or "#" for both when the caller has
// no role; refused, "output" gets "DENIED". A rule id that names no rule,
// and a run without the rule store, refuse: nobody may scan with a rule
// that is not there.
//
// True for either outcome; false, writing nothing, only for a "rule" that is
// no unsigned 64-bit number. Runs on the run's executor thread; the user and
// rule look-ups block it.
class CheckUserForRuleBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CheckUserForRuleBlock(workflow::WorkflowContext& context);
    ~CheckUserForRuleBlock() override;
    static QString blockName() { return QStringLiteral("CheckUserForRule"); }

    bool run() override;
};

// What a refused caller's "output" holds.
inline const QString RULE_DENIED = QStringLiteral("DENIED");

} // namespace tesk::core
