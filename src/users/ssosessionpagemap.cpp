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

void SsoSessionPageMap::remove(QMap<QByteArray, SessionPage>::iterator entry)
{
    byAge.erase({entry->time.toMSecsSinceEpoch(), entry->serial});
    pages.erase(entry);
}

void SsoSessionPageMap::insert(const QString& id, QString page)
{
    const QByteArray key = hashId(id);
    QMutexLocker lock(&mutex);
    const auto known = pages.find(key);
    if (known != pages.end())
        remove(known);
    const QDateTime time = now();
    pages.insert(key, {std::move(page), time, ++serial});
    byAge.emplace(std::make_pair(time.toMSecsSinceEpoch(), serial), key);
    _cleanupSessionTimeout();
    while (pages.size() > MAX_PAGES)
        remove(pages.find(byAge.begin()->second));
}

QString SsoSessionPageMap::take(const QString& id)
{
    const QByteArray key = hashId(id);
    QMutexLocker lock(&mutex);
    const auto found = pages.find(key);
    QString page;
    if (found != pages.end()) {
        page = found->page;
        remove(found);
    }
    _cleanupSessionTimeout();
    return page;
}

void SsoSessionPageMap::clear()
{
    QMutexLocker lock(&mutex);
    pages.clear();
    byAge.clear();
}

void SsoSessionPageMap::_cleanupSessionTimeout()
{
    const qint64 current = clock();
    while (!byAge.empty() && current - byAge.begin()->first.first > PURGE_AGE_MS)
        remove(pages.find(byAge.begin()->second));
}

} // namespace tesk::rest
