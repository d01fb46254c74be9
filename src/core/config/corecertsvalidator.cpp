#include "core/config/corecertsvalidator.h"

#include "rest/certmanager.h"
#include "rest/rule.h"
#include "users/rulefeature.h"

#include <QtCore/QSet>

namespace tesk::core {

namespace {

const QString REFUSED = QStringLiteral("Error while modifying cert information. %1");

} // namespace

CoreCertsValidator::CoreCertsValidator(rest::RuleFeature* rules, rest::BaseConfig* baseConfig)
    : CertsValidator(baseConfig)
    , m_rules(rules)
{
}

QString CoreCertsValidator::validate(const QVariantMap& value)
{
    if (const QString error = CertsValidator::validate(value); !error.isEmpty())
        return REFUSED.arg(error);
    if (!m_rules)
        return REFUSED.arg(QStringLiteral("Cannot check the rules"));

    QSet<QString> names;
    for (const QVariant& entry : value.value(rest::CERTS_KEY).toList())
        names.insert(entry.toMap().value(rest::CERT_NAME_KEY).toString());
    for (const rest::Rule& rule : m_rules->getRules()) {
        if (!names.contains(rule.certificate) && rule.certificate != rest::NO_CERTIFICATE_NAME)
            return REFUSED.arg(QStringLiteral("Cert is used by rule"));
    }
    return {};
}

} // namespace tesk::core
