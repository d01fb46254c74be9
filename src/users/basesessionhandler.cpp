#include "users/basesessionhandler.h"

#include "rest/sessionsettings.h"
#include "users/clientaddress.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QUuid>

namespace tesk::rest {

BaseSessionHandler::BaseSessionHandler(UserFeature* userFeature)
    : userFeature(userFeature)
{
}

BaseSessionHandler::~BaseSessionHandler() = default;

void BaseSessionHandler::notify(const QString& /*key*/, const QVariantMap& settings)
{
    // The absolute time-out goes last: applying it also restarts the
    // absolute period and sets a store's sweep from the idle time-out.
    setAllowCrossIpSessions(settings.value(sessionsetting::ALLOW_CROSS_IP).toBool());
    setAllowDuplicateSession(settings.value(sessionsetting::ALLOW_DUPLICATE).toBool());
    setSessionTimeout(settings.value(sessionsetting::TIMEOUT).toInt());
    setSessionAbsoluteTimeout(settings.value(sessionsetting::ABSOLUTE_TIMEOUT).toInt());
}

QList<QString> BaseSessionHandler::registerFor()
{
    return {sessionsetting::PATH};
}

bool BaseSessionHandler::isLocalIp(const QString& address) const
{
    return isLoopbackAddress(address);
}

QString BaseSessionHandler::_generateToken(qint64 time, const QString& user) const
{
    return tokenFor(QUuid::createUuid(), time, user);
}

QString BaseSessionHandler::tokenFor(const QUuid& uuid, qint64 time, const QString& user)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    md5.addData(uuid.toRfc4122().toBase64());
    md5.addData(QByteArray::number(time));
    md5.addData(user.toUtf8());
    return QString::fromLatin1(md5.result().toHex().toBase64());
}

} // namespace tesk::rest
