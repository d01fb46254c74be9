#include "users/sharedsessionhandler.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/extensionmanager.h"
#include "common/extension/outage.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/hashutils.h"
#include "common/foundation/util/jsonutils.h"
#include "users/clientaddress.h"
#include "users/logcategory.h"
#include "users/userfeature.h"
#include "users/usersettingkeys.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>

#include <exception>

namespace tesk::rest {

namespace {

namespace key = cshrd::key;
namespace mid = cshrd::mid;

const QString CACHING_MODULE_NAME = cshrd::moduleName();
const QString CACHING_KEY_MODULE = key::module();
const QString CACHING_KEY_MID = key::mid();
const QString CACHING_KEY_INPUT = key::input();
const QString CACHING_KEY_RC = key::rc();
const QString CACHING_KEY_OUTPUT = key::output();
const QString CACHING_KEY_ERROR = key::error();
const QString CACHING_KEY_KEY = key::key();
const QString CACHING_KEY_KEYS = key::keys();
const QString CACHING_KEY_VALUE = key::value();
const QString CACHING_KEY_TIMEOUT = key::timeout();
const QString CACHING_KEY_EXITED = key::exited();
const QString CACHING_KEY_RESULTS = key::results();

const QString RECORD_KEY_PREFIX = QStringLiteral("session_id:");

const QString ADD_SESSION_FAILED = QStringLiteral("add_session");
const QString REMOVE_SESSION_FAILED = QStringLiteral("remove_session");
const QString UNKNOWN_EXCEPTION = QStringLiteral("UNKNOW");

const QString PARAMETER_ERROR = QStringLiteral("error");
const QString PARAMETER_USER = QStringLiteral("user");

// A record written without an absolute time-out lives a day at most.
constexpr quint64 DAY_MS = 86400000;

// The milliseconds from then to now; a time stamp another instance wrote
// ahead of this instance's clock counts as no time at all, so that a few
// milliseconds of skew between instances end no session.
quint64 elapsed(quint64 now, quint64 then)
{
    return now > then ? now - then : 0;
}

// The value without the entries that may hold a session id, token or
// stored record, at every depth.
QVariant withoutSecrets(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (const QString& name : {CACHING_KEY_KEY, CACHING_KEY_KEYS, CACHING_KEY_VALUE, CACHING_KEY_RESULTS})
            map.remove(name);
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = withoutSecrets(it.value());
        return map;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant& entry : list)
            entry = withoutSecrets(entry);
        return list;
    }
    default:
        return value;
    }
}

Log::LogParameter mapParameter(const QString& name, const QVariantMap& map)
{
    return Log::createLogParameter(name, withoutSecrets(map).toMap());
}

void logInvokeThrow(int id, const QString& reason, const QVariantMap& request, const QVariantMap& reply)
{
    TESK_LOG(Log::DEBUG, id, sharedSessionLogCategory(), QStringLiteral("Failed to invoke extension"),
             Log::createLogParameter(QStringLiteral("reason"), reason), mapParameter(QStringLiteral("input"), request),
             mapParameter(QStringLiteral("output"), reply));
}

// A failure that was the cache out of reach has been logged once by its
// outage (the watch began before the call).
void logSessionError(int id, const QString& message, const QString& error,
                     const Extension::Outage::Watch* outage = nullptr)
{
    const Log::Level level = outage && outage->failedSince() ? Log::DEBUG : Log::ERROR;
    TESK_LOG(level, id, sharedSessionLogCategory(), message, Log::createLogParameter(PARAMETER_ERROR, error));
}

quint64 passwordChangedPoint(const User& user)
{
    return user.settings.value(usersetting::PASSWORD_CHANGED).toULongLong();
}

} // namespace

QString SharedSessionHandler::recordKey(const QString& sessionId)
{
    return RECORD_KEY_PREFIX + sessionId;
}

SharedSessionHandler::SharedSessionHandler(UserFeature* userFeature,
                                           tesk::Extension::ExtensionManager* extensionManager)
    : BaseSessionHandler(userFeature)
    , extensionManager(extensionManager)
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

// The extension manager is not owned.
SharedSessionHandler::~SharedSessionHandler() = default;

bool SharedSessionHandler::_invoke(const QVariantMap& input, int methodId, QVariantMap& output, QString& error,
                                   int* rc) const
{
    const QVariantMap request{
        {CACHING_KEY_MODULE, CACHING_MODULE_NAME}, {CACHING_KEY_MID, methodId}, {CACHING_KEY_INPUT, input}};
    QVariantMap reply;
    qint16 code = -1;
    Extension::Outage& outage = Extension::Outage::sharedCache();
    const quint64 failuresWhenSent = outage.failures();
    try {
        extensionManager->invoke(request, reply);
        // The module's codes are 16-bit: 65535 is -1.
        code = qint16(quint16(reply.value(CACHING_KEY_RC).toInt() & 0xffff));
        if (code >= 0) {
            outage.reached(failuresWhenSent);
            output = reply.value(CACHING_KEY_OUTPUT).toMap();
        } else {
            error = reply.value(CACHING_KEY_ERROR).toString();
            // The server may refuse a write (a read-only replica), but not
            // the read of a plain text: that failure is the server out of
            // reach, which the outage logs once.
            const bool unreachable = code == cshrd::rc::Failed && methodId == mid::GetText;
            if (unreachable)
                outage.failed(error);
            TESK_LOG(unreachable ? Log::DEBUG : Log::ERROR, 5101, sharedSessionLogCategory(),
                     QStringLiteral("Invoke failed"), mapParameter(QStringLiteral("out"), reply));
        }
    } catch (const Exception& e) {
        code = -1;
        logInvokeThrow(5102, e.message(), request, reply);
        error = QStringLiteral("exception %1").arg(e.message());
    } catch (const std::exception& e) {
        code = -1;
        const QString reason = QString::fromLocal8Bit(e.what());
        logInvokeThrow(5103, reason, request, reply);
        error = QStringLiteral("exception %1").arg(reason);
    } catch (...) {
        code = -1;
        logInvokeThrow(5104, UNKNOWN_EXCEPTION, request, reply);
        error = QStringLiteral("UNKNOW exception");
    }
    if (rc)
        *rc = code;
    return code >= 0;
}

bool SharedSessionHandler::_getSession(const QString& sessionId, bool& exists, SessionInfo& info,
                                       QString& error) const
{
    QVariantMap output;
    if (!_invoke({{CACHING_KEY_KEY, recordKey(sessionId)}}, mid::GetText, output, error))
        return false;
    exists = output.value(CACHING_KEY_EXITED).toBool();
    if (!exists)
        return true;
    const QVariantMap record = jsonToMap(output.value(CACHING_KEY_RESULTS).toString());
    info.token = record.value(SESSION_KEY_TOKEN).toString();
    info.sourceIp = record.value(SESSION_KEY_SOURCE_IP).toString();
    info.userId = record.value(SESSION_KEY_USER_ID).toULongLong();
    info.lastLoginPoint = record.value(SESSION_KEY_LAST_LOGIN_POINT).toULongLong();
    info.lastUsedPoint = record.value(SESSION_KEY_LAST_USED_POINT).toULongLong();
    info.lastPasswordChangedPoint = record.value(SESSION_KEY_LAST_PASSWORD_CHANGED_POINT).toULongLong();
    info.absoluteTimeout = record.value(SESSION_KEY_ABSOLUTE_TIMEOUT).toULongLong();
    exists = !info.token.isEmpty() && !info.sourceIp.isEmpty() && info.userId != 0 && info.lastLoginPoint != 0
          && info.lastUsedPoint != 0;
    return true;
}

quint64 SharedSessionHandler::_calTimeExpiring(const SessionInfo& info) const
{
    return info.absoluteTimeout != 0 ? info.absoluteTimeout : DAY_MS;
}

quint64 SharedSessionHandler::_calTimeRemaining(const SessionInfo& info) const
{
    const quint64 used = elapsed(info.lastUsedPoint, info.lastLoginPoint);
    const quint64 limit = sessionAbsoluteTimeout != 0 ? info.absoluteTimeout : DAY_MS;
    return limit > used ? limit - used : 0;
}

bool SharedSessionHandler::_setSession(const QString& sessionId, const SessionInfo& info, QString& error,
                                       bool update) const
{
    const QVariantMap record{{SESSION_KEY_TOKEN, info.token},
                             {SESSION_KEY_USER_ID, info.userId},
                             {SESSION_KEY_SOURCE_IP, info.sourceIp},
                             {SESSION_KEY_LAST_LOGIN_POINT, info.lastLoginPoint},
                             {SESSION_KEY_LAST_PASSWORD_CHANGED_POINT, info.lastPasswordChangedPoint},
                             {SESSION_KEY_ABSOLUTE_TIMEOUT, info.absoluteTimeout},
                             {SESSION_KEY_LAST_USED_POINT, info.lastUsedPoint}};
    const quint64 timeToLive = update ? _calTimeRemaining(info) : _calTimeExpiring(info);
    if (update && timeToLive == 0) {
        bool existed = false;
        return _removeSession(sessionId, existed, error);
    }
    QVariantMap output;
    return _invoke({{CACHING_KEY_KEY, recordKey(sessionId)},
                    {CACHING_KEY_VALUE, mapToJson(record)},
                    {CACHING_KEY_TIMEOUT, timeToLive / 1000}},
                   mid::SetText, output, error);
}

bool SharedSessionHandler::_removeSession(const QString& sessionId, bool& existed, QString& error) const
{
    QVariantMap output;
    if (!_invoke({{CACHING_KEY_KEYS, QStringList{recordKey(sessionId)}}}, mid::DeleteKeys, output, error))
        return false;
    existed = output.value(CACHING_KEY_RESULTS).toInt() > 0;
    return true;
}

bool SharedSessionHandler::_updateLastSeenSession(const QString& sessionId, SessionInfo& info, QString& error) const
{
    info.absoluteTimeout = quint64(sessionAbsoluteTimeout.load());
    info.lastUsedPoint = now();
    return _setSession(sessionId, info, error, true);
}

bool SharedSessionHandler::addSession(const QString& userName, const QString& sessionId, const QString& sourceIp,
                                      QString& token, QString& error)
{
    const User user = userFeature->getUserByName(userName);
    if (user.id() == 0) {
        error = SESSION_UNKNOWN_USER;
        return false;
    }
    const quint64 loginPoint = now();
    SessionInfo info;
    info.token = _generateToken(qint64(loginPoint), userName);
    info.sourceIp = sourceIp;
    info.userId = user.id();
    info.lastLoginPoint = loginPoint;
    info.lastUsedPoint = loginPoint;
    info.lastPasswordChangedPoint = passwordChangedPoint(user);
    info.absoluteTimeout = quint64(sessionAbsoluteTimeout.load());
    QString storeError;
    if (!_setSession(sessionId, info, storeError, false)) {
        TESK_LOG(Log::ERROR, 5093, sharedSessionLogCategory(), QStringLiteral("Set session failed"),
                 Log::createLogParameter(PARAMETER_USER, userName), Log::createLogParameter(PARAMETER_ERROR, storeError));
        error = ADD_SESSION_FAILED;
        return false;
    }
    token = info.token;
    return true;
}

User SharedSessionHandler::getUserForSession(const QString& sessionId, const QString& sourceIp,
                                             const QString& token)
{
    bool exists = false;
    SessionInfo info;
    QString error;
    const Extension::Outage::Watch cache(Extension::Outage::sharedCache());
    if (!_getSession(sessionId, exists, info, error)) {
        logSessionError(5094, QStringLiteral("Get session failed"), error, &cache);
        return {};
    }
    if (!exists) {
        TESK_LOG(Log::DEBUG, 5095, sharedSessionLogCategory(), QStringLiteral("Session not found"),
                 Log::createLogParameter(PARAMETER_ERROR, error));
        return {};
    }

    if (!allowCrossIpSessions && !isSameClient(info.sourceIp, sourceIp))
        return {};

    QString ignored;
    if (!token.isEmpty() && !equalInConstantTime(token.toUtf8(), info.token.toUtf8())) {
        removeSession(sessionId, ignored);
        return {};
    }

    const quint64 idleTimeout = quint64(sessionTimeout.load());
    const quint64 absoluteTimeout = quint64(sessionAbsoluteTimeout.load());
    if (idleTimeout != 0 || absoluteTimeout != 0) {
        const quint64 current = now();
        const bool idleExpired = idleTimeout != 0 && elapsed(current, info.lastUsedPoint) > idleTimeout;
        // While the record's time-out is the setting, its time to live
        // enforces the absolute limit.
        const bool absoluteExpired = absoluteTimeout != 0 && absoluteTimeout != info.absoluteTimeout
                                  && elapsed(current, info.lastLoginPoint) > absoluteTimeout;
        if (idleExpired || absoluteExpired) {
            removeSession(sessionId, ignored);
            return {};
        }
    }

    const Extension::Outage::Watch database(Extension::Outage::database());
    const User user = userFeature->getUserById(info.userId);
    // A user the database could not give says nothing of the session, which stays.
    if (user.id() == 0 && database.hit())
        return {};
    if (passwordChangedPoint(user) != info.lastPasswordChangedPoint) {
        removeSession(sessionId, ignored);
        return {};
    }

    if (!_updateLastSeenSession(sessionId, info, error)) {
        logSessionError(5096, QStringLiteral("Update last seen failed"), error);
        return {};
    }
    return user;
}

QString SharedSessionHandler::getTokenForSession(const QString& sessionId)
{
    bool exists = false;
    SessionInfo info;
    QString error;
    const Extension::Outage::Watch cache(Extension::Outage::sharedCache());
    if (!_getSession(sessionId, exists, info, error)) {
        logSessionError(5097, QStringLiteral("Get session failed"), error, &cache);
        return {};
    }
    return exists ? info.token : QString();
}

void SharedSessionHandler::setAllowCrossIpSessions(bool allow)
{
    allowCrossIpSessions = allow;
}

void SharedSessionHandler::setAllowDuplicateSession(bool allow)
{
    allowDuplicateSession = allow;
}

void SharedSessionHandler::setSessionTimeout(int milliseconds)
{
    sessionTimeout = milliseconds;
}

void SharedSessionHandler::setSessionAbsoluteTimeout(int milliseconds)
{
    sessionAbsoluteTimeout = milliseconds;
}

bool SharedSessionHandler::removeSession(const QString& sessionId, QString& error)
{
    bool existed = false;
    QString storeError;
    if (!_removeSession(sessionId, existed, storeError)) {
        logSessionError(5098, QStringLiteral("Remove session failed"), storeError);
        error = REMOVE_SESSION_FAILED;
        return false;
    }
    if (!existed) {
        error = SESSION_ID_IN_USE;
        return false;
    }
    return true;
}

bool SharedSessionHandler::removeSessionsByUser(const User&, QString&)
{
    TESK_LOG(Log::INFO, 5099, sharedSessionLogCategory(),
             QStringLiteral("Instance-mode core doesn't support removing session by user"));
    return true;
}

bool SharedSessionHandler::removeAllSessions(const QSet<QString>&)
{
    TESK_LOG(Log::INFO, 5100, sharedSessionLogCategory(),
             QStringLiteral("Instance-mode core doesn't support removing all sessions"));
    return true;
}

bool SharedSessionHandler::removeOtherSessionsOfUser(const User& user, const QString& keptSessionId,
                                                     QString& error)
{
    if (user.id() == 0) {
        error = SESSION_UNKNOWN_USER;
        return false;
    }
    bool exists = false;
    SessionInfo info;
    if (!_getSession(keptSessionId, exists, info, error))
        return false;
    // Another user's session or none: nothing to keep, and the user's
    // sessions end at their next look-up by the password change.
    if (!exists || info.userId != user.id())
        return true;
    info.lastPasswordChangedPoint = passwordChangedPoint(user);
    return _setSession(keptSessionId, info, error, true);
}

} // namespace tesk::rest
