#pragma once

#include "users/basesessionhandler.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <atomic>
#include <functional>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::rest {

class SharedSessionHandlerTestAccess;

// The login sessions of a core that runs as one instance of a hub
// deployment: every session is a record in the shared cache, reached through
// the extension module "cshrd", so that every instance sees the same
// sessions and a restart of one instance ends none. The cache drops a record
// when its time to live runs out (the absolute time-out, or 24 hours without
// one); each look-up tests the idle time-out, an absolute time-out changed
// since the record was written, the client address, the token and whether
// the user's password changed after the login.
//
// No thread and no timer of its own and no lock: every operation runs on the
// calling thread, any number at once, and waits for the module's answer; two
// writers of one record each write it whole and the last one wins. The four
// settings are atomics. Failures are logged in "common.rest.shared_session"
// and come back as the error words of the operations; no log line holds a
// session id, token or stored record.
class SharedSessionHandler : public BaseSessionHandler
{
public:
    // The record's members; the record is an interface between instances.
    static inline const QString SESSION_KEY_TOKEN = QStringLiteral("token");
    static inline const QString SESSION_KEY_USER_ID = QStringLiteral("user_id");
    static inline const QString SESSION_KEY_SOURCE_IP = QStringLiteral("source_ip");
    static inline const QString SESSION_KEY_LAST_LOGIN_POINT = QStringLiteral("last_login_point");
    static inline const QString SESSION_KEY_LAST_PASSWORD_CHANGED_POINT = QStringLiteral("last_pw_changed_point");
    static inline const QString SESSION_KEY_ABSOLUTE_TIMEOUT = QStringLiteral("absolute_timeout");
    static inline const QString SESSION_KEY_LAST_USED_POINT = QStringLiteral("last_used_point");
    // The record key of a session: "session_id:" and the session id.
    static QString recordKey(const QString& sessionId);

    // Neither is owned; both must outlive the handler.
    SharedSessionHandler(UserFeature* userFeature, tesk::Extension::ExtensionManager* extensionManager);
    ~SharedSessionHandler() override;

    // Fails with "invalid_user" when no user has the name and with
    // "add_session" when the record cannot be stored. A user may hold any
    // number of sessions; a stored session of the same id is overwritten.
    bool addSession(const QString& userName, const QString& sessionId, const QString& sourceIp, QString& token,
                    QString& error) override;
    // A refused session from another address stays; a wrong non-empty
    // token, an expired session and one opened before the user's last
    // password change are deleted. A look-up that finds the absolute time
    // used up deletes the record and still answers the user.
    User getUserForSession(const QString& sessionId, const QString& sourceIp, const QString& token) override;
    QString getTokenForSession(const QString& sessionId) override;
    void setAllowCrossIpSessions(bool allow) override;
    // Kept and never consulted: a user may always hold several sessions.
    void setAllowDuplicateSession(bool allow) override;
    void setSessionTimeout(int milliseconds) override;
    void setSessionAbsoluteTimeout(int milliseconds) override;
    // Fails with "session_id" when no record had the id and with
    // "remove_session" when the deletion fails.
    bool removeSession(const QString& sessionId, QString& error) override;
    // Records are found by session id only, so these delete nothing, log
    // that at INFO and answer true; sessions opened before a password
    // change end at their next look-up all the same.
    bool removeSessionsByUser(const User& user, QString& error) override;
    bool removeAllSessions(const QSet<QString>& keep) override;
    // Rewrites the kept session, when it is the user's, with the user's
    // current password-change time, so that it outlives the change that
    // ends the user's other sessions at their next look-up. False with
    // "invalid_user" for the empty user, or with the cache's error.
    bool removeOtherSessionsOfUser(const User& user, const QString& keptSessionId, QString& error) override;

private:
    friend class SharedSessionHandlerTestAccess;

    struct SessionInfo
    {
        QString token;
        QString sourceIp;
        quint64 userId = 0;
        // Milliseconds since the epoch.
        quint64 lastLoginPoint = 0;
        quint64 lastUsedPoint = 0;
        quint64 lastPasswordChangedPoint = 0;
        // Milliseconds; 0: none.
        quint64 absoluteTimeout = 0;
    };

    // One message to the module; false on a negative code or a throw, with
    // error set. rc, when given, receives the code.
    bool _invoke(const QVariantMap& input, int mid, QVariantMap& output, QString& error, int* rc = nullptr) const;
    // False only when the fetch failed; exists tells whether a complete
    // record was there.
    bool _getSession(const QString& sessionId, bool& exists, SessionInfo& info, QString& error) const;
    bool _setSession(const QString& sessionId, const SessionInfo& info, QString& error, bool update) const;
    bool _removeSession(const QString& sessionId, bool& existed, QString& error) const;
    bool _updateLastSeenSession(const QString& sessionId, SessionInfo& info, QString& error) const;
    // Milliseconds.
    quint64 _calTimeExpiring(const SessionInfo& info) const;
    quint64 _calTimeRemaining(const SessionInfo& info) const;

    quint64 now() const { return quint64(clock()); }

    tesk::Extension::ExtensionManager* const extensionManager;
    std::atomic<bool> allowCrossIpSessions{true};
    std::atomic<bool> allowDuplicateSession{false};
    std::atomic<qint64> sessionTimeout{300000};
    std::atomic<qint64> sessionAbsoluteTimeout{0};
    // Milliseconds since the epoch; tests set their own clock before the
    // handler is shared.
    std::function<qint64()> clock;
};

} // namespace tesk::rest
