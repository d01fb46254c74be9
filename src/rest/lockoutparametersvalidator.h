#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// The lockout settings of the accounts that no local directory governs.
inline const QString LOCKOUT_CONFIG_PATH = QStringLiteral("/admin/config/user");

// Checks "/admin/config/user": only "lockout_timeout" and "lockout_attempts",
// each a whole number. A bad key gives "Invalid key: <key>", a bad value
// "Invalid value: <key>", and a map without exactly those two keys
// "INVALID_PARAMETERS". Any thread.
class LockoutParametersValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
