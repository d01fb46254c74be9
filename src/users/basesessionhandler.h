#pragma once

#include "rest/configdb.h"
#include "rest/user.h"

#include <QtCore/QSet>

class QUuid;

namespace tesk::rest {

class UserFeature;
class BaseSessionHandlerTestAccess;

// Error codes of addSession(): the id is in use, or no user has the name.
inline const QString SESSION_ID_IN_USE = QStringLiteral("session_id");
inline const QString SESSION_UNKNOWN_USER = QStringLiteral("invalid_user");
// The key under which a session's token leaves the server; clients send
// it back in the request header of that name.
inline const QString CSRF_TOKEN_KEY = QStringLiteral("yvo-csrf-token");

// The interface of every session store: a login session ties a session id
// (the client's cookie) to a user, the client address that opened it and a
// token handed to the client. The store follows the session settings of the
// configuration store: notify() passes their four values to the setters, on
// the thread that delivers the notification, so a store keeps its setters
// safe beside its other operations. Deleted by its owner through this class.
class BaseSessionHandler : public ConfigDb::Listener
{
public:
    // The user feature is not owned; stores look their sessions' users up in it.
    explicit BaseSessionHandler(UserFeature* userFeature);
    ~BaseSessionHandler() override;

    // Applies the session settings whatever the key; an absent value gives
    // false or 0.
    void notify(const QString& key, const QVariantMap& settings) override;
    // The session settings' path alone.
    QList<QString> registerFor() override;

    // Opens a session; on success token holds its new token. On failure
    // error holds a code word of the store and nothing changed.
    virtual bool addSession(const QString& userName, const QString& sessionId, const QString& sourceIp,
                            QString& token, QString& error) = 0;
    // The session's user; the empty user (id 0) when the session is
    // unknown, expired or refused. An empty token is not checked.
    virtual User getUserForSession(const QString& sessionId, const QString& sourceIp, const QString& token) = 0;
    // The session's token; empty when no session has the id.
    virtual QString getTokenForSession(const QString& sessionId) = 0;
    virtual void setAllowCrossIpSessions(bool allow) = 0;
    virtual void setAllowDuplicateSession(bool allow) = 0;
    // Milliseconds of idleness after which a session ends; 0: never.
    virtual void setSessionTimeout(int milliseconds) = 0;
    // Milliseconds after which a session ends however busy; 0: never.
    virtual void setSessionAbsoluteTimeout(int milliseconds) = 0;
    virtual bool removeSession(const QString& sessionId, QString& error) = 0;
    virtual bool removeSessionsByUser(const User& user, QString& error) = 0;
    // Ends every session of the user but the one with the kept id (a
    // password change keeps the session that made it).
    virtual bool removeOtherSessionsOfUser(const User& user, const QString& keptSessionId, QString& error) = 0;
    // Ends every session whose id is not in keep.
    virtual bool removeAllSessions(const QSet<QString>& keep) = 0;

    // Whether the address is a loopback address; two of them count as one
    // client. Any thread.
    bool isLocalIp(const QString& address) const;
    // A new session token: 44 Base64 characters from a fresh random UUID,
    // the time (ms since the epoch) and the user name. Any thread. Never
    // log what it returns.
    QString _generateToken(qint64 time, const QString& user) const;

protected:
    UserFeature* const userFeature;

private:
    friend class BaseSessionHandlerTestAccess;

    // The token of a given UUID; _generateToken with a random one.
    static QString tokenFor(const QUuid& uuid, qint64 time, const QString& user);
};

} // namespace tesk::rest
