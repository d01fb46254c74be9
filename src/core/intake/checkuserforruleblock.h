#pragma once

#include "workflow/blocks/basevalidaterequestblock.h"

namespace tesk::core {

// "CheckUserForRule": whether the caller may scan with the rule "rule"
// names. The caller is read as the rule selection reads it (getUser()): the
// request's session cookie with its token, else "session_id" (an API key or
// a session of the request's "source" address), else the "apikey" header;
// none: no roles. Admitted, "output" + ".id" and "output" + ".name"
// get the caller's decimal id and name, or "#" for both when the caller has
// no role; refused, "output" gets "DENIED". A rule id that names no rule,
// and a run without the rule store, refuse: nobody may scan with a rule
// that is not there.
//
// True for either outcome; false, writing nothing, for a "rule" that is no
// unsigned 64-bit number, and with 503 when the caller could not be looked
// up because the database or the shared cache was out of reach. Runs on the run's executor thread; the user and
// rule look-ups block it.
class CheckUserForRuleBlock : public workflow::BaseValidateRequestBlock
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
