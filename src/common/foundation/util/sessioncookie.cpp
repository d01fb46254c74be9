#include "common/foundation/util/sessioncookie.h"

#include <QtCore/QRegularExpression>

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

// The cookie pattern of the latest product name: compiled once, not for
// every request that brings a new cookie header.
std::mutex sessionPatternLock;
QString sessionPatternProduct;
QRegularExpression sessionPattern;

QRegularExpression sessionIdPattern(const QString& productName)
{
    std::lock_guard locker(sessionPatternLock);
    if (sessionPattern.pattern().isEmpty() || sessionPatternProduct != productName) {
        // The product name comes from the configuration and is part of the
        // pattern as it is.
        sessionPattern = QRegularExpression(QStringLiteral("session_id_%1=([a-fA-F0-9]+)[;]{0,1}").arg(productName));
        sessionPattern.optimize();
        sessionPatternProduct = productName;
    }
    return sessionPattern;
}

QString findSessionId(const QString& productName, const QString& cookieHeader)
{
    return sessionIdPattern(productName).match(cookieHeader).captured(1);
}

} // namespace

QString getSessionIdFromCookie(const QMap<QString, QVariant>& request)
{
    return getSessionIdFromCache(request.value(QStringLiteral("product_name")).toString(),
                                 request.value(QStringLiteral("rest.header.cookie")).toString());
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

void insertEmptyCookie(QMap<QString, QVariant>& response, const QString& key)
{
    const QString productName = response.value(QStringLiteral("product_name")).toString();
    QMap<QString, QVariant> headers;
    headers.insert(QStringLiteral("Set-Cookie"),
                   QStringLiteral("session_id_%1=; path=/; expires='Thu, 01 Jan 1970 00:00:00 GMT'").arg(productName));
    headers.insert(QStringLiteral("clear-cookie"), true);
    response.insert(key, headers);
}

qsizetype sessionIdCacheSize()
{
    const std::shared_lock reader(sessionIdMapLockUtil);
    return sessionIdMapUtil.size();
}

} // namespace tesk
