#pragma once

// Helpers of the webhook delivery service, apart from its contract.

#include <QtCore/QString>
#include <QtNetwork/QNetworkReply>

namespace tesk::core {

// The timer kind of a retry wait: precise below two seconds, coarse from
// there on.
Qt::TimerType retryTimerType(int waitMs);

// The text logged for a failed delivery's network error; "unknown error"
// for a code the table lacks.
QString webhookErrorDescription(QNetworkReply::NetworkError error);

} // namespace tesk::core
