#pragma once

#include "users/basesessionhandler.h"

#include <QtCore/QMap>
#include <QtCore/QObject>

#include <atomic>
#include <functional>

class QTimer;

namespace tesk::rest {

class SessionHandlerTestAccess;

// The login sessions of a core that works on its own, in memory only: a
// restart ends them all. A session ends after sessionTimeout ms without a
// successful look-up and sessionAbsoluteTimeout ms after it began (or after
// the session settings were last applied); 0 switches either off. A sweep
// removes ended sessions on a timer and before every look-up. Logs nothing:
// failures come back as the error words "session_id", "invalid_user" and
// "cannot_remove_sessionid".
//
// The sessions belong to the thread that constructs the handler, which must
// run an event loop. Every operation may be called from any thread: on that
// thread it runs at once, from another one the caller waits while it runs
// there, so none may be called from a thread the handler's thread waits
// for. The four settings are atomics the setters write from any thread.
// Delete the handler on its own thread or after that thread has ended.
class SessionHandler : public QObject, public BaseSessionHandler
{
    Q_OBJECT

public:
    // The user feature is not owned and must outlive the handler.
    explicit SessionHandler(UserFeature* userFeature);
    ~SessionHandler() override;

    // Fails with "session_id" when the id is in use (whoever holds it) and
    // with "invalid_user" when no user has the name. Unless duplicates are
    // allowed, the user's session of the smallest id goes first.
    bool addSession(const QString& userName, const QString& sessionId, const QString& sourceIp, QString& token,
                    QString& error) override;
    // Refuses a session opened from another address unless both are
    // loopback or cross-address sessions are allowed, and a non-empty token
    // other than the session's; a refused session stays. An accepted look-up
    // counts as use, also when the user has gone meanwhile.
    User getUserForSession(const QString& sessionId, const QString& sourceIp, const QString& token) override;
    // Also for a session whose time is up but which has not been swept.
    QString getTokenForSession(const QString& sessionId) override;
    void setAllowCrossIpSessions(bool allow) override;
    void setAllowDuplicateSession(bool allow) override;
    // Takes effect on the sweep's interval with the next absolute time-out.
    void setSessionTimeout(int milliseconds) override;
    // Restarts the absolute period of every live session and sets the
    // sweep's interval: the absolute time-out when it is set and not above
    // the idle time-out, else the idle time-out, or 30000 ms without one.
    void setSessionAbsoluteTimeout(int milliseconds) override;
    // Fails with "session_id" when no session has the id.
    bool removeSession(const QString& sessionId, QString& error) override;
    // Fails with "cannot_remove_sessionid" only when the removal itself failed.
    bool removeSessionsByUser(const User& user, QString& error) override;
    bool removeOtherSessionsOfUser(const User& user, const QString& keptSessionId, QString& error) override;
    // Always true; an empty keep ends every session.
    bool removeAllSessions(const QSet<QString>& keep) override;

private Q_SLOTS:
    // The operations on the handler's thread.
    void addSession_slot(const QString& userName, const QString& sessionId, const QString& sourceIp, QString& token,
                         QString& error, bool* ok);
    void getUserForSession_slot(const QString& sessionId, const QString& sourceIp, const QString& token, User* user);
    void getTokenForSession_slot(const QString& sessionId, QString& token);
    void removeSession_slot(const QString& sessionId, QString& error, bool* ok);
    // An empty kept id keeps none.
    void removeAllSessionsByUser_slot(const User& user, const QString& keptSessionId, QString& error, bool* ok);
    void removeAllSessions_slot(const QSet<QString>& keep, bool& ok);
    void cleanupSessions_slot();
    void setSessionCleanupTimeout_slot(int milliseconds);

private:
    friend class SessionHandlerTestAccess;

    struct Session
    {
        quint64 userId = 0;
        QString sourceIp;
        // Milliseconds since the epoch.
        qint64 lastUsedPoint = 0;
        qint64 absoluteStartPoint = 0;
        QString token;
    };

    qint64 now() const { return clock(); }

    // Ordered by id: duplicate handling removes the smallest one.
    QMap<QString, Session> sessions;
    std::atomic<bool> allowCrossIpSessions{true};
    std::atomic<bool> allowDuplicateSession{false};
    std::atomic<int> sessionTimeout{300000};
    std::atomic<int> sessionAbsoluteTimeout{0};
    QTimer* const cleanupTimer;
    // Milliseconds since the epoch; tests set their own clock.
    std::function<qint64()> clock;
};

} // namespace tesk::rest
