#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

// The request header that carries a webhook body's signature.
inline const QString DIGITAL_SIGNATURE_HEADER = QStringLiteral("digital_signature");

// Signs webhook bodies for the rules that ask for it. Has no instances and
// keeps nothing; the private key stays inside the key manager.
class WebhookCertificate
{
public:
    WebhookCertificate() = delete;

    // Sets the "digital_signature" header (replacing one there) to the key
    // manager's signature of the body with the pair keyId, whatever the
    // outcome: when signing fails, the header holds no valid signature and
    // the body becomes {"error_code":<code>,"error_description":"<text>"}.
    // Runs on the caller's thread; needs the key manager in the registry.
    static void handleAllowWebhookSignature(ServiceRegistry* registry, quint64 keyId, QByteArray& body,
                                            QMap<QString, QVariant>& headers);
};

} // namespace tesk::core
