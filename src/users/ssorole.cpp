/*
 * Turns a user's claims into role ids by one of two strategies: a fixed role that ignores the
 * claims, or an ordered list of rules tested against them. setup() converts the stored details and
 * compiles the patterns, so that match() only has to read.
 */
#include "users/ssorole.h"

#include "users/ssosettingkeys.h"

namespace tesk::rest {

SsoRole::SsoRole(bool roleModifiable)
    : modifiable(roleModifiable)
{
}

SsoRole::~SsoRole() = default;

SsoDefaultRole::SsoDefaultRole()
    : SsoRole(true)
{
}

bool SsoDefaultRole::setup(const QVariant& details)
{
    const QVariantMap map = details.toMap();
    if (map.isEmpty())
        return false;
    roleId = map.value(ssokey::DEFAULT).toInt();
    return true;
}

QVariantList SsoDefaultRole::match(const QVariantMap&) const
{
    return {roleId};
}

SsoRoleMatcher::SsoRoleMatcher()
    : SsoRole(false)
{
}

SsoRoleMatcher::~SsoRoleMatcher() = default;

bool SsoRoleMatcher::setup(const QVariant& details)
{
    const QVariantList list = details.toList();
    if (list.isEmpty())
        return false;
    // Makes a repeated setup() replace the rules instead of adding to them.
    rules.clear();
    for (const QVariant& element : list) {
        const QVariantMap map = element.toMap();
        MatchRule rule;
        for (const QVariant& value : map.value(ssokey::VALUES).toList()) {
            const QVariantMap matchValue = value.toMap();
            // The whole claim value must match: "admins" must not admit
            // "not-admins" or "admins-guests".
            const QString condition = matchValue.value(ssokey::CONDITION).toString();
            // The anchoring wraps the condition as a whole, alternatives included: "admin|ops"
            // matches "ops" but not "devops".
            rule.expressions.append({QRegularExpression(QRegularExpression::anchoredPattern(condition)),
                                     matchValue.value(ssokey::ROLE_IDS).toList()});
        }
        rule.key = map.value(ssokey::KEY).toString();
        rules.append(std::move(rule));
    }
    return true;
}

QVariantList SsoRoleMatcher::match(const QVariantMap& claims) const
{
    QVariantList result;
    for (const MatchRule& rule : rules) {
        const auto claim = claims.constFind(rule.key);
        // An absent claim passes the decision on to the next rule.
        if (claim == claims.cend())
            continue;
        const QString value = claim->toString();
        result.clear();
        for (const MatchRegrex& expression : rule.expressions) {
            if (expression.expression.match(value).hasMatch()) {
                // The first matching value ends its rule even when it grants nothing, and the next
                // rule is then tried. With "group" mapping "dev" to no ids and "dept" mapping "it"
                // to [3], a user with group "dev" and dept "it" gets [3]; later values of "group"
                // are not looked at.
                result = expression.roleIds;
                break;
            }
        }
        if (!result.isEmpty())
            break;
    }
    return result;
}

} // namespace tesk::rest
