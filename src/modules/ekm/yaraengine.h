#pragma once

#include "runningengine.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <memory>

struct YR_RULES;

namespace tesk::ekm {

// An installed YARA database: its rule files and the version and date the
// engine reports.
struct YaraDatabase
{
    QString databaseVersion;
    QStringList files;
    // Milliseconds since the epoch.
    quint64 definitionTime = 0;
};

// The YARA engine (engine type 8) on libyara. Its rules are compiled into one
// rule set from the files of a database package; without one it holds no
// rules and answers every request with no hits. The compiled set is then
// only read, by any number of threads at once; it is shared by the scans
// that use it and goes with the last of them.
class YaraEngine
{
public:
    static QString engineId();

    // The engine without rules.
    static std::unique_ptr<YaraEngine> empty();
    // Compiles the database's files into one set; throws StoreError with the
    // compiler's messages when any file does not compile. Rule files cannot
    // include other files.
    static std::unique_ptr<YaraEngine> load(const YaraDatabase& database);
    ~YaraEngine();
    YaraEngine(const YaraEngine&) = delete;
    YaraEngine& operator=(const YaraEngine&) = delete;

    // The status map: engine type, name, libyara's version, the database's
    // version, date and rule count, interface version, active.
    QVariantMap statusMap() const;
    const YaraDatabase& database() const { return m_database; }

    // The answer of request 2051 for the open regular file: "description"
    // (compact JSON: "hits", one member per matching rule with its "tags"
    // and "meta", and "error" when the scan failed), "result" (21 with hits,
    // 0 without, 3 when the scan failed or ran out of time without a hit),
    // "duration" (ms) and "scan_complete" (false past the time-out, which
    // libyara counts in whole seconds: it is rounded up). fast: libyara's
    // fast mode, which stops at a rule's first match. A file that only its
    // owner changes (mapped: true) is read through a mapping; another is read
    // into memory first, up to maxBytes, so that one cut short meanwhile
    // cannot end the process. Any thread.
    QVariantMap scan(int fd, quint64 timeoutMs, bool fast, bool mapped, quint64 maxBytes) const;

private:
    YaraEngine(YR_RULES* rules, const YaraDatabase& database, int ruleCount);

    YR_RULES* const m_rules;
    const YaraDatabase m_database;
    const int m_ruleCount;
};

// The YARA engine that scans now.
using RunningYara = RunningEngine<YaraEngine>;

} // namespace tesk::ekm
