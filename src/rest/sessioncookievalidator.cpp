#include "rest/sessioncookievalidator.h"

namespace tesk::rest {

QString SessionCookieValidator::validate(const QVariantMap& value)
{
    const QVariant sameSite = value.value(SESSION_COOKIE_SAMESITE_KEY);
    if (sameSite.typeId() == QMetaType::QString) {
        const QString text = sameSite.toString();
        if (text == QLatin1String("Strict") || text == QLatin1String("Lax") || text == QLatin1String("None"))
            return {};
    }
    return QStringLiteral("INVALID_PARAMETERS");
}

} // namespace tesk::rest
