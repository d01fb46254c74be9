#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkRequest>

// The rules every downloader of the process applies to the addresses it is
// handed or redirected to. Pure functions, callable from any thread.
namespace tesk {

// An address as logs and messages show it: without user name and password.
QUrl withoutUserInfo(const QUrl& url);
// Text form of withoutUserInfo.
QString displayUrl(const QUrl& url);
// A stored address's text as answers and logs show it: without user name
// and password, and unchanged when it holds neither.
QString shownUrl(const QString& text);
// Whether the scheme is "http" or "https", the only ones fetched.
bool isHttpUrl(const QUrl& url);
// Whether a redirect from one address to the other drops TLS.
bool leavesHttps(const QUrl& from, const QUrl& to);
// The refusal of such a redirect, both addresses without user-info.
QString leavesHttpsRefusal(const QUrl& from, const QUrl& to);
// A request for the address on the process's TLS defaults, with TLS 1.2 or later.
QNetworkRequest tlsRequest(const QUrl& url);

} // namespace tesk
