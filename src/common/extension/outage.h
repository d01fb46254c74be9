#pragma once

#include "common/foundation/log/loglevel.h"

#include <QtCore/QString>

#include <atomic>

namespace tesk::Extension {

// The texts that answer a request which needed an unreachable part; the
// readiness replies and the log name the parts alike.
inline const QString DATABASE_UNAVAILABLE = QStringLiteral("Database unavailable");
inline const QString SHARED_CACHE_UNAVAILABLE = QStringLiteral("Shared cache unavailable");
// The status of those answers.
inline constexpr int OUTAGE_STATUS = 503;

// Whether a part of the server the core reaches through a module (the
// database, the shared cache) answers. Whoever sends a command notes
// failures() as it sends and tells the outage what came of it: failed()
// when the part could not be reached, reached() when it answered, whatever
// the answer. Only a command sent after the outage began ends it: an
// answer still under way as the server goes down does not. An outage is
// logged once when it starts (WARNING) and once when it ends (WARNING),
// never per command, so the callers of a failed command log it below
// WARNING while isDown() is true.
//
// One object per part for the whole process (database(), sharedCache()):
// every core of a process talks to the same servers. Every call may run on
// any thread at once; nothing blocks.
class Outage
{
public:
    static Outage& database();
    static Outage& sharedCache();

    Outage(const QString& part, const QString& unavailableText, int startId, int endId);
    Outage(const Outage&) = delete;
    Outage& operator=(const Outage&) = delete;

    // A command could not reach the part; reason (a module's text, never a
    // secret) goes into the line that starts an outage.
    void failed(const QString& reason);
    // The part answered a command sent when failures() was failuresWhenSent.
    void reached(quint64 failuresWhenSent);

    bool isDown() const { return m_down.load(std::memory_order_acquire); }
    // The number of failed() calls so far: a look-up that saw it change
    // may have been answered by the failure rather than by the part.
    quint64 failures() const { return m_failures.load(std::memory_order_acquire); }
    // The reply's text, such as DATABASE_UNAVAILABLE.
    const QString& unavailableText() const { return m_text; }

    // Throws tesk::RestException OUTAGE_STATUS with the part's text.
    [[noreturn]] void refuse() const;

    // Marks the start of a look-up. hit() tells afterwards whether the part
    // was out of reach meanwhile (or still is), so that an empty answer may
    // be the failure's rather than the part's.
    class Watch
    {
    public:
        explicit Watch(const Outage& outage)
            : m_outage(outage)
            , m_failures(outage.failures())
        {
        }
        bool hit() const { return m_outage.isDown() || failedSince(); }
        // Whether a command failed to reach the part since the start.
        bool failedSince() const { return m_outage.failures() != m_failures; }
        // refuse() when hit().
        void refuseIfHit() const
        {
            if (hit())
                m_outage.refuse();
        }

    private:
        const Outage& m_outage;
        const quint64 m_failures;
    };

private:
    const QString m_part;
    const QString m_text;
    const int m_startId;
    const int m_endId;
    std::atomic<bool> m_down{false};
    std::atomic<quint64> m_failures{0};
    // failures() once the outage under way began.
    std::atomic<quint64> m_began{0};
};

// The level of a line about a database command that failed: DEBUG while the
// database is out of reach, which its outage has logged once; level
// otherwise.
inline Log::Level besideDatabaseOutage(Log::Level level)
{
    return Outage::database().isDown() ? Log::DEBUG : level;
}

// Watches of the database and the shared cache at once, for look-ups that
// may need either (a session of a hub deployment lives in the shared cache,
// its user in the database).
class OutageWatch
{
public:
    OutageWatch()
        : m_database(Outage::database())
        , m_sharedCache(Outage::sharedCache())
    {
    }
    bool hit() const { return m_database.hit() || m_sharedCache.hit(); }
    // Throws the database's refusal first, then the shared cache's.
    void refuseIfHit() const
    {
        m_database.refuseIfHit();
        m_sharedCache.refuseIfHit();
    }

private:
    Outage::Watch m_database;
    Outage::Watch m_sharedCache;
};

} // namespace tesk::Extension
