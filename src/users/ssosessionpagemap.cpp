#include "users/ssosessionpagemap.h"

#include <QtCore/QMutexLocker>

#include <openssl/evp.h>

namespace tesk::rest {

namespace {

constexpr qint64 PURGE_AGE_MS = 300000;

QByteArray hashId(const QString& id)
{
    const QByteArray bytes = id.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

} // namespace

SsoSessionPageMap::SsoSessionPageMap()
    : clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

SsoSessionPageMap::~SsoSessionPageMap() = default;

QDateTime SsoSessionPageMap::now() const
{
    return QDateTime::fromMSecsSinceEpoch(clock());
}

void SsoSessionPageMap::insert(const QString& id, QString page)
{
    const QByteArray key = hashId(id);
    QMutexLocker lock(&mutex);
    pages.insert(key, {std::move(page), now()});
    _cleanupSessionTimeout();
}

QString SsoSessionPageMap::take(const QString& id)
{
    const QByteArray key = hashId(id);
    QMutexLocker lock(&mutex);
    const QString page = pages.take(key).page;
    if (!pages.isEmpty())
        _cleanupSessionTimeout();
    return page;
}

void SsoSessionPageMap::clear()
{
    QMutexLocker lock(&mutex);
    pages.clear();
}

void SsoSessionPageMap::_cleanupSessionTimeout()
{
    for (auto it = pages.begin(); it != pages.end();) {
        if (it->time.msecsTo(now()) > PURGE_AGE_MS)
            it = pages.erase(it);
        else
            ++it;
    }
}

} // namespace tesk::rest
