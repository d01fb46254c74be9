/*
 * Accepts or refuses the stored session cookie settings, where an empty text means accepted; keys
 * other than the two it reads are ignored.
 */
#include "rest/sessioncookievalidator.h"

namespace tesk::rest {

QString SessionCookieValidator::validate(const QVariantMap& value)
{
    // An absent key gives an invalid QVariant, which passes; the number 1 or the text "true" is
    // refused.
    const QVariant secure = value.value(SESSION_COOKIE_SECURE_KEY);
    if (secure.isValid() && secure.typeId() != QMetaType::Bool)
        return QStringLiteral("INVALID_PARAMETERS");
    const QVariant sameSite = value.value(SESSION_COOKIE_SAMESITE_KEY);
    if (sameSite.typeId() == QMetaType::QString) {
        const QString text = sameSite.toString();
        if (text == QLatin1String("Strict") || text == QLatin1String("Lax") || text == QLatin1String("None"))
            return {};
    }
    return QStringLiteral("INVALID_PARAMETERS");
}

} // namespace tesk::rest
