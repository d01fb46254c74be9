#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <functional>

namespace tesk {

// Session ids carried by the cookie "session_id_<product name>" of REST
// requests. Callable from any thread.

// The session id that the cookie header holds for the product, or empty:
// the value of the cookie named exactly "session_id_<product name>" when it
// is 32 lower-case hexadecimal digits. Found ids are cached by product and header; the cache holds at
// most SESSION_ID_CACHE_CAPACITY entries, evicting the oldest, which changes
// no result because an evicted id is found again in the header.
QString getSessionIdFromCache(QString productName, QString cookieHeader);
// The session id of the request whose variables (a map, or a workflow run's
// variables read in place) hold the cookie header ("rest.header.cookie") and
// the product name ("product_name"); empty when the header carries none.
template<typename Variables>
QString getSessionIdFromCookie(const Variables& request)
{
    return getSessionIdFromCache(request.value(QStringLiteral("product_name")).toString(),
                                 request.value(QStringLiteral("rest.header.cookie")).toString());
}
inline QString getSessionIdFromCookie(const QVariantMap& request)
{
    return getSessionIdFromCookie<QVariantMap>(request);
}
// The value of the first cookie of the Cookie header named exactly `name`
// (the header split on ";", name and value trimmed) that `accept` takes, or
// empty; without `accept` the first cookie of the name.
QString findCookie(const QString& cookieHeader, const QString& name,
                   const std::function<bool(QStringView)>& accept = {});
// The response headers that expire the session cookie of the product.
QVariantMap emptyCookieHeaders(const QString& productName);
// Stores under `key` the response headers that expire the session cookie of
// the response's product ("product_name"), replacing what the key held.
template<typename Variables>
void insertEmptyCookie(Variables& response, const QString& key)
{
    response.insert(key, emptyCookieHeaders(response.value(QStringLiteral("product_name")).toString()));
}

inline constexpr qsizetype SESSION_ID_CACHE_CAPACITY = 4096;
// The number of cached session ids (for diagnostics).
qsizetype sessionIdCacheSize();

} // namespace tesk
