#pragma once

#include "rest/certsvalidator.h"

#include <QtCore/QPointer>

namespace tesk::rest {
class BaseConfig;
class RuleFeature;
} // namespace tesk::rest

namespace tesk::core {

// Checks "/admin/config/certs" as the core keeps it: the generic check of
// the list first (its refusal becomes "Error while modifying cert
// information. <its text>" and no rule is read), then every rule, in rule
// order, must find the certificate it names ("allow_cert.cert", whether or
// not the rule's "allow_cert" is on; "None" names none) among the entries'
// names, else "Error while modifying cert information. Cert is used by
// rule". Names are compared exactly, so renaming a named certificate is
// refused like dropping it.
//
// Reads the rules afresh at every call and keeps nothing; any thread. An
// exception of the generic check passes through.
class CoreCertsValidator : public rest::CertsValidator
{
public:
    // Neither is owned. The parameter store must outlive the validator;
    // once the rule feature is destroyed every list is refused.
    CoreCertsValidator(rest::RuleFeature* rules, rest::BaseConfig* baseConfig);

    QString validate(const QVariantMap& value) override;

private:
    const QPointer<rest::RuleFeature> m_rules;
};

} // namespace tesk::core
