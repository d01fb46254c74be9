#pragma once

#include "rest/configdb.h"

#include <QtCore/QMutex>

#include <atomic>

namespace tesk::core {

// The retry and time-out policy of webhook callbacks (keys in
// rest/webhookvalidator.h).
inline const QString WEBHOOK_CONFIG_PATH = QStringLiteral("/admin/config/webhook");

// A copy of the webhook delivery settings, kept up to date as a listener of
// the configuration store. Until the first notification it holds 3 retries,
// 1000 ms before the first, 1000 ms more for each further one and no
// transfer time limit.
//
// notify() may run on any thread (whichever stores the change);
// getRetrySetttings() hands out the three retry values as one consistent
// set; getTransferTimeout() reads without locking. Nothing throws.
class WebhookRetrylistener : public rest::ConfigDb::Listener
{
public:
    WebhookRetrylistener();
    ~WebhookRetrylistener() override;

    // Takes over the four values of "/admin/config/webhook" (any other key,
    // letter case included, is ignored). A missing or non-numeric value
    // reads as 0: no retry, or no time limit. No range check here: the
    // store's validator has made it.
    void notify(const QString& key, const QVariantMap& value) override;
    QList<QString> registerFor() override;

    // Spelled so because the delivery services call it by this name.
    void getRetrySetttings(int& maxRetries, int& firstDelay, int& delayStep);
    // Milliseconds; 0 means no limit.
    int getTransferTimeout() const;

private:
    QMutex mutex;
    int maxRetryTime = 3;
    int delayDuration = 1000;
    int delayProgression = 1000;
    std::atomic<int> transferTimeout{0};
};

} // namespace tesk::core
