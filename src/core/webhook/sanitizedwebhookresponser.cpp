#include "core/webhook/sanitizedwebhookresponser.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <utility>

SanitizedWebhookResponseInfo::~SanitizedWebhookResponseInfo()
{
    if (file && file->isOpen())
        file->close();
    file.reset();
}

namespace tesk::core {

SanitizedWebhookResponser::SanitizedWebhookResponser() = default;

SanitizedWebhookResponser::~SanitizedWebhookResponser() = default;

bool SanitizedWebhookResponser::response(const QString& url, QFile* file,
                                         const std::function<void(int)>& statusCallback,
                                         const std::function<void(int)>& retryCallback, int retryCount,
                                         QMap<QString, QVariant>&& headers)
{
    return queue(
        [file] {
            auto info = QSharedPointer<SanitizedWebhookResponseInfo>::create();
            info->file.reset(file);
            return info.template staticCast<WebhookResponseInfoBase>();
        },
        url, statusCallback, retryCallback, retryCount, std::move(headers), 4532,
        QStringLiteral("Queue sanitized webhook result"));
}

void SanitizedWebhookResponser::newRequest_slot(QSharedPointer<WebhookResponseInfoBase> info)
{
    if (endRefused(info))
        return;
    QFile* file = static_cast<SanitizedWebhookResponseInfo&>(*info).file.get();
    QNetworkRequest request = aimedRequest(*info);
    request.setHeader(QNetworkRequest::UserAgentHeader, getUserAgent().toUtf8());
    // The network layer frames a POST itself, but the verb below asks for a
    // length; a caller's "Content-Length" replaces this one.
    request.setHeader(QNetworkRequest::ContentLengthHeader, file ? file->size() : 0);
    prepare(request, *info, 4533, QStringLiteral("Ready to send sanitized webhook result"));
    // Sent as a custom verb: for its POST operation the network layer would
    // declare a form type the file does not have when the caller gave none.
    const QByteArray verb = QByteArrayLiteral("POST");
    QNetworkReply* reply = nullptr;
    if (file) {
        // A resend uploads from the first byte again; a file that cannot be
        // rewound fails in the network layer, which decides the attempt.
        file->reset();
        reply = manager->sendCustomRequest(request, verb, file);
    } else {
        reply = manager->sendCustomRequest(request, verb, QByteArray());
    }
    track(reply, info);
}

} // namespace tesk::core
