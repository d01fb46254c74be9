#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Where the session cookie's settings are stored, and the key of its
// SameSite attribute.
inline const QString SESSION_COOKIE_CONFIG_PATH = QStringLiteral("/admin/config/sessioncookie");
inline const QString SESSION_COOKIE_SAMESITE_KEY = QStringLiteral("samesite");

// Checks "/admin/config/sessioncookie": "samesite" exactly "Strict", "Lax"
// or "None", else "INVALID_PARAMETERS". Any thread.
class SessionCookieValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
