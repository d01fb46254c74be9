#include "core/skiplist/skiplist.h"

#include <mutex>

namespace tesk::core {

namespace {

const QString SKIP_MEMBER = QStringLiteral("skip");
const QString BLACKLIST_MEMBER = QStringLiteral("blacklist");
const QString WHITELIST_MEMBER = QStringLiteral("whitelist");
const QString COMMENT_FIELD = QStringLiteral("comment");
const QString ENGINES_FIELD = QStringLiteral("engines");

// Lowered outside the lock so that readers hold it only for the probes.
QStringList lowered(const QStringList& hashes)
{
    QStringList result;
    result.reserve(hashes.size());
    for (const QString& hash : hashes)
        result.append(hash.toLower());
    return result;
}

} // namespace

Skiplist::Skiplist() = default;

Skiplist::~Skiplist() = default;

bool Skiplist::isBlacklisted(const QStringList& hashes) const
{
    return hashlistContains(m_blacklist, hashes);
}

bool Skiplist::isWhitelisted(const QStringList& hashes) const
{
    return hashlistContains(m_whitelist, hashes);
}

QStringList Skiplist::skippedEnginesForHashes(const QStringList& hashes) const
{
    const QStringList keys = lowered(hashes);
    QStringList engines;
    {
        std::shared_lock locker(m_lock);
        for (const QString& key : keys) {
            const auto it = m_skip.constFind(key);
            if (it != m_skip.cend())
                engines.append(it->engines);
        }
    }
    engines.removeDuplicates();
    return engines;
}

void Skiplist::notify(const QString& key, const QVariantMap& value)
{
    if (key != SKIP_CONFIGURATION_KEY)
        return;
    std::unique_lock locker(m_lock);
    m_skip.clear();
    m_blacklist.clear();
    m_whitelist.clear();
    const QVariantMap skip = value.value(SKIP_MEMBER).toMap();
    for (auto it = skip.cbegin(); it != skip.cend(); ++it) {
        const QVariantMap entry = it.value().toMap();
        m_skip.insert(it.key().toLower(),
                      {entry.value(COMMENT_FIELD).toString(), entry.value(ENGINES_FIELD).toStringList()});
    }
    initHashList(m_blacklist, value, BLACKLIST_MEMBER);
    initHashList(m_whitelist, value, WHITELIST_MEMBER);
}

QList<QString> Skiplist::registerFor()
{
    return {SKIP_CONFIGURATION_KEY};
}

bool Skiplist::hashlistContains(const HashTable& table, const QStringList& hashes) const
{
    const QStringList keys = lowered(hashes);
    std::shared_lock locker(m_lock);
    if (table.isEmpty())
        return false;
    for (const QString& key : keys) {
        if (table.contains(key))
            return true;
    }
    return false;
}

void Skiplist::initHashList(HashTable& table, const QVariantMap& config, const QString& key)
{
    const QVariantMap members = config.value(key).toMap();
    for (auto it = members.cbegin(); it != members.cend(); ++it)
        table.insert(it.key().toLower(), {it.value().toMap().value(COMMENT_FIELD).toString()});
}

} // namespace tesk::core
