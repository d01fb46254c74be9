/*
 * Signs a webhook body as it stands and puts the result into the caller's headers, or swaps the
 * body for a small JSON error object.
 */
#include "core/webhook/webhookcertificate.h"

#include "common/foundation/serviceregistry.h"
#include "rest/asymmetrickeymanager.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tesk::core {

void WebhookCertificate::handleAllowWebhookSignature(ServiceRegistry* registry, quint64 keyId, QByteArray& body,
                                                     QMap<QString, QVariant>& headers)
{
    auto* keys = registry->get<rest::AsymmetricKeyManager>();
    QString signature;
    QString errorText;
    const int result = keys->calculateDigitalSignature(body, keyId, signature, errorText);
    headers.insert(DIGITAL_SIGNATURE_HEADER, signature);
    // Only a negative code counts as failure. For -3 and "no key" the body becomes
    // {"error_code":-3,"error_description":"no key"}, which is sent without being signed.
    if (result < 0) {
        // QJsonObject orders its keys: "error_code" comes first as wanted.
        const QJsonObject failure{{QStringLiteral("error_code"), result},
                                  {QStringLiteral("error_description"), errorText}};
        body = QJsonDocument(failure).toJson(QJsonDocument::Compact);
    }
}

} // namespace tesk::core
