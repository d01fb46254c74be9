#pragma once

#include "rest/entityvalidator.h"

#include <QtCore/QSharedPointer>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::rest {

// One mapping rule of a single-sign-on directory's "role" settings: "key"
// (the provider's attribute) and "values", each a match value with "type"
// ("regex" or "program"), "condition" and "role_ids" naming existing roles.
// The roles are read from the role store of the registry's configuration
// store at every check; without one, no role exists. The registry is not
// owned and may be null. A check may run on any thread.
class SsoMatchValidator : public EntityValidator
{
public:
    explicit SsoMatchValidator(ServiceRegistry* registry);
    virtual ~SsoMatchValidator();
};

// The default-role object of the "role" settings: "default", the id of an
// existing role.
class SsoDefaultRoleValidator : public EntityValidator
{
public:
    explicit SsoDefaultRoleValidator(ServiceRegistry* registry);
    virtual ~SsoDefaultRoleValidator();
};

// Accepts "regex" and "program"; otherwise "Invalid matching type".
extern const EntityValidator::Rule SSO_VALID_MATCH_TYPE;

// The rule of a list of mapping rules: each must be an object ("Invalid
// format" otherwise) that the match validator accepts; the first error stops.
class SSoNewMatchFunctor
{
public:
    explicit SSoNewMatchFunctor(QSharedPointer<SsoMatchValidator> match);
    bool operator()(const QVariant& value, QString& error) const;

private:
    QSharedPointer<SsoMatchValidator> m_match;
};

// The rule of a directory's "role" settings: "option" "default role" with
// a default-role object as "details", or "role mapping" with a non-empty
// list of mapping rules. Copies share the two validators.
class SsoNewRoleFunctor
{
public:
    SsoNewRoleFunctor(QSharedPointer<SsoMatchValidator> match, QSharedPointer<SsoDefaultRoleValidator> defaultRole);
    bool operator()(const QVariant& value, QString& error) const;

private:
    QSharedPointer<SsoMatchValidator> m_match;
    QSharedPointer<SsoDefaultRoleValidator> m_defaultRole;
};

} // namespace tesk::rest
