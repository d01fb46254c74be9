/*
 * Stateless helpers that strip credentials from URLs before they are shown, classify schemes and
 * prepare requests with a minimum TLS version.
 */
#include "common/foundation/network/urlrules.h"

#include <QtNetwork/QSslConfiguration>

namespace tesk {

QUrl withoutUserInfo(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo);
}

QString displayUrl(const QUrl& url)
{
    return url.toDisplayString(QUrl::RemoveUserInfo);
}

QString shownUrl(const QString& text)
{
    const QUrl url(text, QUrl::TolerantMode);
    // Text without user-info or "@" is returned exactly as given. An "@" in text that does not
    // parse may follow credentials that cannot be located, so the result is then empty.
    if (url.userInfo().isEmpty() && !text.contains(QLatin1Char('@')))
        return text;
    if (!url.isValid())
        return QString();
    return url.adjusted(QUrl::RemoveUserInfo).toString();
}

bool isHttpUrl(const QUrl& url)
{
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool leavesHttps(const QUrl& from, const QUrl& to)
{
    // True for https to http, false for http to https.
    return from.scheme() == QLatin1String("https") && to.scheme() != QLatin1String("https");
}

QString leavesHttpsRefusal(const QUrl& from, const QUrl& to)
{
    return QStringLiteral("Redirect from %1 to %2 refused: it leaves HTTPS").arg(displayUrl(from), displayUrl(to));
}

QNetworkRequest tlsRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Changes a copy, so the process-wide default configuration keeps its own protocol setting.
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    request.setSslConfiguration(tls);
    return request;
}

} // namespace tesk
