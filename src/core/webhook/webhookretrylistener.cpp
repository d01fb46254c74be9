/*
 * Carries the webhook delivery settings from the configuration store to the senders: notify()
 * overwrites them when the store reports a change, and the getters copy them out on request, so a
 * change counts from the next read on.
 */
#include "core/webhook/webhookretrylistener.h"

#include "rest/webhookvalidator.h"

#include <QtCore/QMutexLocker>

namespace tesk::core {

WebhookRetrylistener::WebhookRetrylistener() = default;

WebhookRetrylistener::~WebhookRetrylistener() = default;

void WebhookRetrylistener::notify(const QString& key, const QVariantMap& value)
{
    if (key != WEBHOOK_CONFIG_PATH)
        return;
    const QMutexLocker locker(&mutex);
    maxRetryTime = value.value(rest::KEY_MAX_RETRY_TIME).toInt();
    delayDuration = value.value(rest::KEY_DELAY_DURATION).toInt();
    delayProgression = value.value(rest::KEY_DELAY_PROGRESSION).toInt();
    // Atomic because getTransferTimeout() does not take the mutex; a reader may therefore briefly
    // pair the new retry values with the old time limit.
    transferTimeout.store(value.value(rest::KEY_TRANSFER_TIMEOUT).toInt());
}

QList<QString> WebhookRetrylistener::registerFor()
{
    return {WEBHOOK_CONFIG_PATH};
}

void WebhookRetrylistener::getRetrySetttings(int& maxRetries, int& firstDelay, int& delayStep)
{
    const QMutexLocker locker(&mutex);
    maxRetries = maxRetryTime;
    firstDelay = delayDuration;
    delayStep = delayProgression;
}

int WebhookRetrylistener::getTransferTimeout() const
{
    return transferTimeout.load();
}

} // namespace tesk::core
