/*
 * Provides a rule that tests a URL text and a step that drops switched-off settings from a
 * service-provider object.
 */
#include "rest/ssocommon.h"

#include <QtCore/QUrl>

namespace tesk::rest {

const EntityValidator::Rule SSOURL = [](const QVariant& value, QString& error) {
    const QUrl url(value.toString(), QUrl::StrictMode);
    if (url.isValid() && url.scheme().contains(QLatin1String("http")) && !url.host(QUrl::FullyDecoded).isEmpty()
        && !url.path(QUrl::FullyDecoded).isEmpty())
        return true;
    error = entityerror::INVALID_FORMAT;
    return false;
};

namespace sso {

void removeUnusedSpKey(QVariantMap& sp)
{
    for (const QString& flag : supportKeySet) {
        const auto found = sp.constFind(flag);
        // Cutting the prefix gives the setting's name: a false "support_logout_url" removes
        // "logout_url". The loop runs over the fixed flag list, so removing from sp does not
        // disturb it.
        if (found != sp.constEnd() && !found.value().toBool())
            sp.remove(flag.mid(supportKeyPrefix.size()));
    }
}

} // namespace sso

} // namespace tesk::rest
