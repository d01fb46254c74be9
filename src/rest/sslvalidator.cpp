/*
 * Accepts the HTTPS settings when both values have a usable type and, if HTTPS is on, the
 * certificate is one the manager lists.
 */
#include "rest/sslvalidator.h"

#include "rest/certmanager.h"
#include "rest/settingvalue.h"

namespace tesk::rest {

SslValidator::SslValidator(CertManager* certManager)
    : m_certManager(certManager)
{
}

QString SslValidator::validate(const QVariantMap& value)
{
    const QString invalid = QStringLiteral("INVALID_PARAMETERS");
    const QVariant enabled = value.value(QStringLiteral("enabled"));
    const QVariant cert = value.value(QStringLiteral("cert"));
    if (!isBoolLike(enabled) || !isTextLike(cert))
        return invalid;
    // The manager is asked only while enabled reads as true; without a manager, only disabled
    // settings pass.
    if (enabled.toBool() && (!m_certManager || !m_certManager->certNames().contains(cert.toString())))
        return invalid;
    return {};
}

} // namespace tesk::rest
