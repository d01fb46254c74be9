#pragma once

#include "rest/configdb.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <shared_mutex>

namespace tesk::core {

// The configuration path whose object holds the hash blacklist, whitelist and
// per-engine skip entries.
inline const QString SKIP_CONFIGURATION_KEY = QStringLiteral("/admin/config/skip");

// Answers whether a file's digests are black- or whitelisted and which
// engines skip it, from the object of "/admin/config/skip" it was last told.
// Hash texts are compared without regard to letter case. No thread of its
// own: lookups run on any caller's thread at once; notify() rebuilds the
// tables on the notifying thread, and a lookup meanwhile waits and answers
// from the new tables. Never fails: a member or field of another shape reads
// as empty. Before the first notification every answer is false or empty.
class Skiplist : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    struct HashlistEntry
    {
        QString comment;
    };

    struct SkiplistEntry
    {
        QString comment;
        QStringList engines;
    };

    using HashTable = QHash<QString, HashlistEntry>;

    Skiplist();
    ~Skiplist() override;

    // True when one of the hashes is on the blacklist.
    bool isBlacklisted(const QStringList& hashes) const;
    // True when one of the hashes is on the whitelist.
    bool isWhitelisted(const QStringList& hashes) const;
    // The engine names of every skip entry of one of the hashes, in the
    // order of the hashes and then of each entry's list, each name once
    // (exact comparison); "*" stands for every engine.
    QStringList skippedEnginesForHashes(const QStringList& hashes) const;

    // Replaces all three tables when key is exactly "/admin/config/skip";
    // ignores every other key.
    void notify(const QString& key, const QVariantMap& value) override;
    QList<QString> registerFor() override;

private:
    bool hashlistContains(const HashTable& table, const QStringList& hashes) const;
    static void initHashList(HashTable& table, const QVariantMap& config, const QString& key);

    QHash<QString, SkiplistEntry> m_skip;
    HashTable m_whitelist;
    HashTable m_blacklist;
    mutable std::shared_mutex m_lock;
};

} // namespace tesk::core
