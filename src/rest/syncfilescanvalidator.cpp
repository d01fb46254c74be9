/*
 * Checks a settings object of a single key, from the number of keys to its name, type and range,
 * and returns the refusal text of the first test that fails.
 */
#include "rest/syncfilescanvalidator.h"

#include "rest/settingvalue.h"

namespace tesk::rest {

namespace {

const QString KEY_TIMEOUT_SYNCFILESCAN = QStringLiteral("timeout");

} // namespace

QString SyncFileScanValidator::validate(const QVariantMap& value)
{
    // The tests below read cbegin() without comparing it to the end, so an empty map must be
    // refused here.
    if (value.size() != 1)
        return QStringLiteral("Invalid number of keys");
    if (value.cbegin().key() != KEY_TIMEOUT_SYNCFILESCAN)
        return QStringLiteral("Missing required key");
    const QVariant timeout = value.cbegin().value();
    if (!convertsTo(timeout, QMetaType::fromType<int>()))
        return invalidValueText(KEY_TIMEOUT_SYNCFILESCAN);
    // A text that holds no number reads as 0, outside the range.
    const int minutes = intValue(timeout).value_or(0);
    if (minutes < 1 || minutes > 30)
        return invalidValueText(KEY_TIMEOUT_SYNCFILESCAN);
    return {};
}

} // namespace tesk::rest
