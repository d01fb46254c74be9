#pragma once

#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QVariant>

// One match value of a mapping rule: a condition, compiled without pattern
// options to match a whole claim value, and the role ids it grants, exactly as stored. The name is spelled
// as the rest of the system knows it.
struct MatchRegrex
{
    QRegularExpression expression;
    QVariantList roleIds;
};

namespace tesk::rest {

// How a single-sign-on directory turns the claims of a returned user into
// role ids. A connector builds one, calls setup() once with the "details"
// of the directory's "role" settings, then match() from any number of
// threads at once: after setup() a strategy is only read.
class SsoRole
{
public:
    virtual ~SsoRole();
    // False when the details cannot configure the strategy.
    virtual bool setup(const QVariant& details) = 0;
    // The role ids of the user; empty when none is granted.
    virtual QVariantList match(const QVariantMap& claims) const = 0;
    // Whether the roles of the directory's users may be changed locally.
    bool roleModifiable() const { return modifiable; }

protected:
    explicit SsoRole(bool roleModifiable);

private:
    const bool modifiable;
};

// "default role": every user gets the one role of {"default": id}.
class SsoDefaultRole : public SsoRole
{
public:
    SsoDefaultRole();
    // False for details that are no object or an empty one; a missing or
    // non-numeric "default" gives role 0.
    bool setup(const QVariant& details) override;
    QVariantList match(const QVariantMap& claims) const override;

private:
    int roleId = 0;
};

// One mapping rule: the claim it reads and its match values in order.
class MatchRule
{
public:
    QString key;
    QList<MatchRegrex> expressions;
};

// "role mapping": the first rule whose claim is present and whose first
// matching value grants at least one role decides; rules are never merged.
class SsoRoleMatcher : public SsoRole
{
public:
    SsoRoleMatcher();
    ~SsoRoleMatcher() override;
    // False, keeping the rules it had, for details that are no list or an
    // empty one. Elements are not checked: a rule without values grants
    // nothing and an invalid pattern never matches.
    bool setup(const QVariant& details) override;
    QVariantList match(const QVariantMap& claims) const override;

private:
    QList<MatchRule> rules;
};

} // namespace tesk::rest
