#include "core/intake/checkuserforruleblock.h"

#include "core/optionalservice.h"
#include "rest/configdb.h"
#include "rest/entitytype.h"
#include "rest/rule.h"
#include "rest/user.h"
#include "users/rulefeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace checkuserforrule {

const QString RULE_OPTION = QStringLiteral("rule");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");

} // namespace checkuserforrule

CheckUserForRuleBlock::CheckUserForRuleBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    using namespace checkuserforrule;
    using workflow::BlockOption;
    addBlockOption(RULE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(SESSION_ID_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    workflow::declareVariableName(*this);
}

CheckUserForRuleBlock::~CheckUserForRuleBlock() = default;

bool CheckUserForRuleBlock::run()
{
    using namespace checkuserforrule;
    const QVariant ruleValue = getBlockOptionValue(RULE_OPTION);
    bool ok = false;
    // Through the decimal text, so that neither a negative number nor a
    // fraction passes as some other rule's id.
    const quint64 ruleId = ruleValue.toString().toULongLong(&ok, 10);
    if (!ruleValue.isValid() || !ok)
        return false;
    const QString sessionId = getBlockOptionValue(SESSION_ID_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();

    // The caller the rule was chosen for: one reading of who calls.
    QString credential;
    const rest::User caller = getUser(credential, sessionId, true);

    auto* rules = workflow::entityStore<rest::RuleFeature>(optionalService<rest::ConfigDb>(m_context), rest::RULE);
    const rest::Rule rule = rules ? rules->getRule(ruleId) : rest::Rule();
    // An unknown rule reads as one with an empty role list, which would be
    // open to everybody.
    if (ruleId == 0 || rule.id() != ruleId || !rule.isRoleScanEnabled(caller.roles)) {
        m_context.insert(output, RULE_DENIED);
        return true;
    }
    const bool known = !caller.roles.isEmpty();
    m_context.insert(output + QStringLiteral(".id"), known ? QString::number(caller.id()) : rest::EVERYONE_NAME);
    m_context.insert(output + QStringLiteral(".name"), known ? caller.name : rest::EVERYONE_NAME);
    return true;
}

} // namespace tesk::core
