#include "common/foundation/util/sessioncookie.h"

#include <QtCore/QStringView>

#include <deque>
#include <mutex>
#include <shared_mutex>

namespace tesk {

namespace {

// Keyed by the product name followed by the whole cookie header. Every
// distinct header that carries a session adds an entry, so the oldest entries
// make room once the capacity is reached.
QMap<QString, QString> sessionIdMapUtil;
std::deque<QString> sessionIdInsertionOrderUtil;
std::shared_mutex sessionIdMapLockUtil;

// Session ids are 16 random bytes in lower-case hexadecimal.
constexpr qsizetype SESSION_ID_LENGTH = 32;

bool isSessionId(QStringView value)
{
    if (value.size() != SESSION_ID_LENGTH)
        return false;
    for (const QChar c : value) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// The name is compared as a whole, so that neither another cookie's value nor
// a longer name passes for ours. The first well-formed id under the name
// counts.
QString findSessionId(const QString& productName, const QString& cookieHeader)
{
    return findCookie(cookieHeader, QStringLiteral("session_id_") + productName, isSessionId);
}

} // namespace

QString findCookie(const QString& cookieHeader, const QString& name, const std::function<bool(QStringView)>& accept)
{
    const auto pairs = QStringView(cookieHeader).split(u';');
    for (const QStringView pair : pairs) {
        const qsizetype equals = pair.indexOf(u'=');
        if (equals < 0 || pair.left(equals).trimmed() != name)
            continue;
        const QStringView value = pair.mid(equals + 1).trimmed();
        if (!accept || accept(value))
            return value.toString();
    }
    return {};
}

QString getSessionIdFromCache(QString productName, QString cookieHeader)
{
    const QString key = productName + cookieHeader;
    {
        const std::shared_lock reader(sessionIdMapLockUtil);
        const auto it = sessionIdMapUtil.constFind(key);
        if (it != sessionIdMapUtil.constEnd())
            return it.value();
    }

    const QString sessionId = findSessionId(productName, cookieHeader);
    if (sessionId.isEmpty())
        return sessionId;

    const std::unique_lock writer(sessionIdMapLockUtil);
    // Another thread may have stored the same key meanwhile.
    if (!sessionIdMapUtil.contains(key)) {
        while (sessionIdMapUtil.size() >= SESSION_ID_CACHE_CAPACITY) {
            sessionIdMapUtil.remove(sessionIdInsertionOrderUtil.front());
            sessionIdInsertionOrderUtil.pop_front();
        }
        sessionIdInsertionOrderUtil.push_back(key);
    }
    sessionIdMapUtil.insert(key, sessionId);
    return sessionId;
}

QVariantMap emptyCookieHeaders(const QString& productName)
{
    QVariantMap headers;
    headers.insert(QStringLiteral("Set-Cookie"),
                   QStringLiteral("session_id_%1=; path=/; expires='Thu, 01 Jan 1970 00:00:00 GMT'").arg(productName));
    headers.insert(QStringLiteral("clear-cookie"), true);
    return headers;
}

qsizetype sessionIdCacheSize()
{
    const std::shared_lock reader(sessionIdMapLockUtil);
    return sessionIdMapUtil.size();
}

} // namespace tesk
