#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks "/admin/config/sessioncookie": "samesite" exactly "Strict", "Lax"
// or "None", else "INVALID_PARAMETERS". Any thread.
class SessionCookieValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
