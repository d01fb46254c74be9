/*
 * Lets tests read and drive the session and download handlers from outside, and gives them common
 * client addresses and a start time. A test replaces a handler's clock through manualClock, moves
 * the time by hand, triggers a sweep or tick itself and reads back what is left. Look-ups in the
 * containers and timers go through callOnOwnerThread and the slot calls through runOnOwnerThread,
 * because a handler and its timer may live in another thread than the test. Results come back as
 * copies, so they stay as they were when the handler goes on.
 */
#pragma once

#include "common/foundation/thread/ownerthreadcall.h"
#include "support/manualclock.h"
#include "users/basesessionhandler.h"
#include "users/downloadhandler.h"
#include "users/sessionhandler.h"

#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <optional>

namespace testsupport::clients {

// Client addresses as the front end reports them, and a start time.
inline const QString HOST = QStringLiteral("10.1.2.3");
inline const QString OTHER_HOST = QStringLiteral("10.1.2.4");
inline const QString LOOPBACK4 = QStringLiteral("127.0.0.1");
inline const QString LOOPBACK6 = QStringLiteral("::1");
// In milliseconds since the epoch. It must not be 0, since the shared handler's look-up answers no
// user for a record whose login or use time is 0.
inline constexpr qint64 START = 1700000000000;

} // namespace testsupport::clients

namespace tesk::rest {

class BaseSessionHandlerTestAccess
{
public:
    static QString tokenFor(const QUuid& uuid, qint64 time, const QString& user)
    {
        return BaseSessionHandler::tokenFor(uuid, time, user);
    }
};

// Reads the handler's state on its own thread.
class SessionHandlerTestAccess
{
public:
    struct Settings
    {
        bool allowCrossIp;
        bool allowDuplicate;
        int timeout;
        int absoluteTimeout;
        // Lets a test check all settings with one comparison; a member added to the struct must be
        // added here too, or a difference in it goes unnoticed.
        bool operator==(const Settings& other) const
        {
            return allowCrossIp == other.allowCrossIp && allowDuplicate == other.allowDuplicate
                && timeout == other.timeout && absoluteTimeout == other.absoluteTimeout;
        }
    };
    // Milliseconds since the epoch.
    struct Points
    {
        qint64 lastUsed;
        qint64 absoluteStart;
    };

    static std::shared_ptr<std::atomic<qint64>> manualClock(SessionHandler& handler, qint64 start)
    {
        return testsupport::installManualClock(handler.clock, start);
    }
    static Settings settings(const SessionHandler& handler)
    {
        return {handler.allowCrossIpSessions, handler.allowDuplicateSession, handler.sessionTimeout,
                handler.sessionAbsoluteTimeout};
    }
    static int cleanupInterval(SessionHandler& handler)
    {
        return callOnOwnerThread(&handler, [&] { return handler.cleanupTimer->interval(); });
    }
    static bool cleanupRunning(SessionHandler& handler)
    {
        return callOnOwnerThread(&handler, [&] { return handler.cleanupTimer->isActive(); });
    }
    static QStringList sessionIds(SessionHandler& handler)
    {
        return callOnOwnerThread(&handler, [&] { return QStringList(handler.sessions.keys()); });
    }
    static std::optional<Points> points(SessionHandler& handler, const QString& sessionId)
    {
        // The return type is spelled out because the two returns differ, std::nullopt and Points;
        // without it the lambda would not compile.
        return callOnOwnerThread(&handler, [&]() -> std::optional<Points> {
            const auto it = handler.sessions.constFind(sessionId);
            if (it == handler.sessions.cend())
                return std::nullopt;
            return Points{it->lastUsedPoint, it->absoluteStartPoint};
        });
    }
    // A tick of the sweep's timer.
    static void sweep(SessionHandler& handler)
    {
        // Calls the slot directly, so the sweep neither waits for the interval nor needs the timer
        // to be running.
        runOnOwnerThread(&handler, [&] { handler.cleanupSessions_slot(); });
    }
};

class DownloadHandlerTestAccess
{
public:
    struct Entry
    {
        QString downloadId;
        QString source;
        qint64 timestamp;
    };

    static std::shared_ptr<std::atomic<qint64>> manualClock(DownloadHandler& handler, qint64 start)
    {
        return testsupport::installManualClock(handler.clock, start);
    }
    static std::optional<Entry> entry(DownloadHandler& handler, quint64 userId)
    {
        // No entry for the user gives std::nullopt, so a test can tell a removed entry from one
        // with empty texts.
        return callOnOwnerThread(&handler, [&]() -> std::optional<Entry> {
            const auto it = handler.entries.constFind(userId);
            if (it == handler.entries.cend())
                return std::nullopt;
            return Entry{it->downloadId, it->source, it->timestamp};
        });
    }
    static bool timerRunning(DownloadHandler& handler)
    {
        return callOnOwnerThread(&handler, [&] { return handler.cleanupTimer->isActive(); });
    }
    // A tick of the timer, whenever the test says.
    static void tick(DownloadHandler& handler)
    {
        runOnOwnerThread(&handler, [&] { handler.cleanUpDownloadId_slot(); });
    }
};

} // namespace tesk::rest
