#pragma once

#include "core/webhook/webhookresponser.h"

#include <QtCore/QFile>

#include <memory>

// A delivery that uploads a file as the body.
class SanitizedWebhookResponseInfo : public WebhookResponseInfoBase
{
public:
    // Closes and deletes the file before the base reports.
    ~SanitizedWebhookResponseInfo() override;

    // Opened for reading by the caller; may be null.
    std::unique_ptr<QFile> file;
};

namespace tesk::core {

// The delivery service for sanitized files: the file itself is POSTed as the
// body, read from disk while it is sent and from its first byte again on
// every retry. Queueing, retries, the status worker, the callables and the
// threads are those of WebhookResponser; the transfer time-out setting does
// not apply, so a slow upload of a large file is not cut off.
class SanitizedWebhookResponser : public WebhookResponser
{
    Q_OBJECT

public:
    SanitizedWebhookResponser();
    ~SanitizedWebhookResponser() override;

    // As WebhookResponser::response with the file in place of the body. On
    // true the delivery owns the file (the caller must not touch it any
    // more); on false nothing happened and the file stays the caller's, as
    // it was. The headers carry everything about the file (type,
    // disposition, length, the callers' own): none is added for it here.
    bool response(const QString& url, QFile* file, const std::function<void(int)>& statusCallback,
                  const std::function<void(int)>& retryCallback, int retryCount, QMap<QString, QVariant>&& headers);

public Q_SLOTS:
    void newRequest_slot(QSharedPointer<WebhookResponseInfoBase> info) override;
};

} // namespace tesk::core
