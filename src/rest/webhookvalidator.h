#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// The keys of "/admin/config/webhook", the retry and time-out policy of
// webhook callbacks; all are whole numbers, the durations in milliseconds.
inline const QString KEY_MAX_RETRY_TIME = QStringLiteral("maxretrytime");
inline const QString KEY_DELAY_DURATION = QStringLiteral("delayduration");
inline const QString KEY_DELAY_PROGRESSION = QStringLiteral("delayprogression");
inline const QString KEY_TRANSFER_TIMEOUT = QStringLiteral("transfertimeout");

// Checks "/admin/config/webhook". All four keys are required: the lacking
// ones, in ascending order, give "Missing key: <key>" or "Missing keys:
// <key>, <key>…". Then, in ascending key order, the first key that fails:
// one of no other name ("Missing validator for key: <key>"), or a value that
// is a text, not a number, has a fraction or lies outside its range
// ("Invalid value: <key>"): retries 0 to 100, first delay 50 to 60000,
// delay added per retry 0 to 60000, transfer time-out 1000 to 1800000.
// Keeps nothing, never throws; any thread.
class WebhookValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
