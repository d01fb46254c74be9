/*
 * Keeps login sessions in a map that only the handler's own thread touches, so the map needs no
 * lock. The public operations on sessions hand their work to a matching slot through
 * runOnOwnerThread and return what the slot wrote into their locals. The settings are atomics that
 * the slots read when they run, so a change reaches live sessions too. Expiry is decided in one
 * place, the sweep, which both the timer and each user look-up start.
 */
#include "users/sessionhandler.h"

#include "common/foundation/thread/ownerthreadcall.h"
#include "common/foundation/util/hashutils.h"
#include "users/clientaddress.h"
#include "users/userfeature.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimer>

namespace tesk::rest {

namespace {

const QString REMOVAL_FAILED = QStringLiteral("cannot_remove_sessionid");

// The sweep's interval while no idle time-out is set.
constexpr int CLEANUP_WITHOUT_TIMEOUT = 30000;

} // namespace

SessionHandler::SessionHandler(UserFeature* userFeature)
    : BaseSessionHandler(userFeature)
    , cleanupTimer(new QTimer(this))
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    // The timer repeats, first at the default idle time-out of 300000 ms, until
    // setSessionAbsoluteTimeout() sets another interval.
    connect(cleanupTimer, &QTimer::timeout, this, &SessionHandler::cleanupSessions_slot);
    cleanupTimer->start(sessionTimeout);
}

// The timer, a child, stops as it goes.
SessionHandler::~SessionHandler() = default;

bool SessionHandler::addSession(const QString& userName, const QString& sessionId, const QString& sourceIp,
                                QString& token, QString& error)
{
    bool ok = false;
    // The lambda captures locals and the caller's arguments by reference, which holds only because
    // the call does not return before the slot has run. A queued call that is not waited for would
    // leave these references dangling.
    runOnOwnerThread(this, [&] { addSession_slot(userName, sessionId, sourceIp, token, error, &ok); });
    return ok;
}

User SessionHandler::getUserForSession(const QString& sessionId, const QString& sourceIp, const QString& token)
{
    User user;
    runOnOwnerThread(this, [&] { getUserForSession_slot(sessionId, sourceIp, token, &user); });
    return user;
}

QString SessionHandler::getTokenForSession(const QString& sessionId)
{
    QString token;
    runOnOwnerThread(this, [&] { getTokenForSession_slot(sessionId, token); });
    return token;
}

void SessionHandler::setAllowCrossIpSessions(bool allow)
{
    allowCrossIpSessions = allow;
}

// Switching duplicates off ends no session by itself; the flag is read when the next session is
// added.
void SessionHandler::setAllowDuplicateSession(bool allow)
{
    allowDuplicateSession = allow;
}

// The next sweep already measures idle time by the new value; only the timer's interval stays as
// it was. To have both follow, call this before setSessionAbsoluteTimeout(), which reads the idle
// time-out.
void SessionHandler::setSessionTimeout(int milliseconds)
{
    sessionTimeout = milliseconds;
}

void SessionHandler::setSessionAbsoluteTimeout(int milliseconds)
{
    // Live sessions keep the start of their absolute period: saving the
    // settings must not lengthen a session that may have been stolen.
    sessionAbsoluteTimeout = milliseconds;

    // With an idle time-out of 300000, an absolute one of 60000 gives an interval of 60000, and
    // one of 600000 gives 300000. With idle at 0, a positive absolute time-out is never below it,
    // so the interval stays 30000.
    const int idle = sessionTimeout;
    int interval = idle != 0 ? idle : CLEANUP_WITHOUT_TIMEOUT;
    if (milliseconds != 0 && milliseconds <= idle)
        interval = milliseconds;
    // Direct on the handler's thread; queued, and not waited for, elsewhere.
    QMetaObject::invokeMethod(this, [this, interval] { setSessionCleanupTimeout_slot(interval); });
}

bool SessionHandler::removeSession(const QString& sessionId, QString& error)
{
    bool ok = false;
    runOnOwnerThread(this, [&] { removeSession_slot(sessionId, error, &ok); });
    return ok;
}

bool SessionHandler::removeSessionsByUser(const User& user, QString& error)
{
    bool ok = false;
    runOnOwnerThread(this, [&] { removeAllSessionsByUser_slot(user, QString(), error, &ok); });
    return ok;
}

bool SessionHandler::removeOtherSessionsOfUser(const User& user, const QString& keptSessionId, QString& error)
{
    bool ok = false;
    runOnOwnerThread(this, [&] { removeAllSessionsByUser_slot(user, keptSessionId, error, &ok); });
    return ok;
}

bool SessionHandler::removeAllSessions(const QSet<QString>& keep)
{
    bool ok = false;
    runOnOwnerThread(this, [&] { removeAllSessions_slot(keep, ok); });
    return ok;
}

void SessionHandler::addSession_slot(const QString& userName, const QString& sessionId, const QString& sourceIp,
                                     QString& token, QString& error, bool* ok)
{
    *ok = false;
    // Both refusals come before any change, so a failed log-in does not cost the user an existing
    // session. No sweep runs first: a session whose time is up still holds its id until the timer
    // or a look-up removes it.
    if (sessions.contains(sessionId)) {
        error = SESSION_ID_IN_USE;
        return;
    }
    const quint64 userId = userFeature->getUserIdByName(userName);
    if (userId == 0) {
        error = SESSION_UNKNOWN_USER;
        return;
    }
    // At most one session is removed. A user who gathered three while duplicates were allowed
    // still has three after this log-in: two old ones and the new one. The loop must stop after
    // the erase, which invalidates the iterator.
    if (!allowDuplicateSession) {
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (it->userId == userId) {
                sessions.erase(it);
                break;
            }
        }
    }
    Session session;
    session.userId = userId;
    session.sourceIp = sourceIp;
    session.lastUsedPoint = now();
    session.absoluteStartPoint = now();
    session.token = _generateToken(session.absoluteStartPoint, userName);
    sessions.insert(sessionId, session);
    token = session.token;
    *ok = true;
}

void SessionHandler::getUserForSession_slot(const QString& sessionId, const QString& sourceIp, const QString& token,
                                            User* user)
{
    *user = User();
    // Has to precede the search: otherwise a session past its time-out could be found and renewed
    // below before the timer got to it.
    cleanupSessions_slot();
    const auto it = sessions.find(sessionId);
    if (it == sessions.end())
        return;
    if (!allowCrossIpSessions && !isSameClient(it->sourceIp, sourceIp))
        return;
    // The comparison takes constant time so that its duration does not tell how much of a token
    // was right.
    if (!token.isEmpty() && !equalInConstantTime(token.toUtf8(), it->token.toUtf8()))
        return;
    // Reached only after all checks have passed, so refused look-ups cannot keep a session from
    // going idle.
    it->lastUsedPoint = now();
    *user = userFeature->getUserById(it->userId);
}

void SessionHandler::getTokenForSession_slot(const QString& sessionId, QString& token)
{
    // For an unknown id, value() yields a default session and thus an empty token, without
    // inserting an entry as operator[] would. Reading the token does not count as use.
    token = sessions.value(sessionId).token;
}

void SessionHandler::removeSession_slot(const QString& sessionId, QString& error, bool* ok)
{
    *ok = sessions.remove(sessionId) > 0;
    // The same error word that addSession_slot() gives for a taken id stands here for an unknown
    // one, so its meaning depends on the operation called.
    if (!*ok)
        error = SESSION_ID_IN_USE;
}

void SessionHandler::removeAllSessionsByUser_slot(const User& user, const QString& keptSessionId, QString& error,
                                                  bool* ok)
{
    *ok = true;
    try {
        for (auto it = sessions.begin(); it != sessions.end();) {
            // The kept id protects a session only within this user's own; sessions of other users
            // are passed over anyway. Finding nothing to remove still counts as success.
            if (it->userId == user.id() && (keptSessionId.isEmpty() || it.key() != keptSessionId))
                it = sessions.erase(it);
            else
                ++it;
        }
    } catch (...) {
        *ok = false;
        error = REMOVAL_FAILED;
    }
}

// Goes by session id alone, whoever the user is. Ids in the set that have no session are ignored.
void SessionHandler::removeAllSessions_slot(const QSet<QString>& keep, bool& ok)
{
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (keep.contains(it.key()))
            ++it;
        else
            it = sessions.erase(it);
    }
    ok = true;
}

void SessionHandler::cleanupSessions_slot()
{
    // The clock and both limits are read once, so one sweep judges all sessions by the same values
    // even if a setter runs meanwhile.
    const qint64 time = now();
    const qint64 idle = sessionTimeout;
    const qint64 absolute = sessionAbsoluteTimeout;
    for (auto it = sessions.begin(); it != sessions.end();) {
        // The limit itself still counts as alive: with an idle time-out of 300000, a session last
        // used at 1000000 survives a sweep at 1300000 and goes at 1300001. Use moves only the idle
        // point, so the absolute limit ends even a busy session.
        const bool idleOver = idle != 0 && time - it->lastUsedPoint > idle;
        const bool absoluteOver = absolute != 0 && time - it->absoluteStartPoint > absolute;
        if (idleOver || absoluteOver)
            it = sessions.erase(it);
        else
            ++it;
    }
}

void SessionHandler::setSessionCleanupTimeout_slot(int milliseconds)
{
    // Changing the interval of a running timer restarts its countdown, and must happen on the
    // timer's thread, which is why the setter gets here through invokeMethod.
    cleanupTimer->setInterval(milliseconds);
}

} // namespace tesk::rest
