// UserFeature: login and role validation.

#include "users/userfeature.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "users/logcategory.h"
#include "users/rolefeature.h"
#include "users/usersettingkeys.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

namespace tesk::rest {

bool UserFeature::validateUser(const User& user, const UserDirectory& directory, const QString& password,
                               const QString& clientAddress, qint64* passwordExpiry)
{
    if (!user.settings.contains(usersetting::PASSWORD) || !user.settings.contains(usersetting::SALT)) {
        TESK_LOG(Log::WARNING, 1861, entityDbLogCategory(), QStringLiteral("Validate user request failed. Missing data"),
                 Log::createLogParameter(QStringLiteral("name"), user.name));
        return false;
    }
    const QString stored = user.settings.value(usersetting::PASSWORD).toString();
    // The slow part runs before the lock, so that one account's login never
    // waits for another's hash.
    const QString candidate = hashLikeStored(password, user.settings.value(usersetting::SALT).toString(), stored);

    bool suspended = false;
    {
        QMutexLocker lock(&lockoutMutex);
        if (__isUserLocked(user.name, directory))
            return false;
        if (!sameHash(candidate, stored)) {
            __enforceLockoutPolicy(user.name, directory);
            suspended = __isUserLocked(user.name, directory);
            if (!suspended)
                return false;
        }
    }
    if (suspended) {
        TESK_LOG(Log::WARNING, 1833, entityDbLogCategory(), QStringLiteral("User has been suspended"),
                 Log::createLogParameter(QStringLiteral("user.name"), user.name),
                 Log::createLogParameter(QStringLiteral("IP"), clientAddress));
        return false;
    }

    const qint64 time = now();
    if (user.settings.contains(usersetting::PASSWORD_EXPIRY)) {
        const qint64 expiry = user.settings.value(usersetting::PASSWORD_EXPIRY).toLongLong();
        if (passwordExpiry)
            *passwordExpiry = expiry;
        if (time > expiry) {
            TESK_LOG(Log::INFO, 3499, entityDbLogCategory(), QStringLiteral("Password has expired"),
                     Log::createLogParameter(QStringLiteral("user.name"), user.name),
                     Log::createLogParameter(QStringLiteral("IP"), clientAddress),
                     Log::createLogParameter(QStringLiteral("passwordExpiryDate"), QString::number(expiry)));
            return false;
        }
    }
    if (user.settings.contains(usersetting::PASSWORD_CHANGED) && time < user.settings.value(usersetting::PASSWORD_CHANGED).toLongLong()) {
        TESK_LOG(Log::ERROR, 3500, entityDbLogCategory(),
                 QStringLiteral("Error validating user. Current server time is wrong"),
                 Log::createLogParameter(QStringLiteral("user.name"), user.name),
                 Log::createLogParameter(QStringLiteral("IP"), clientAddress));
        return false;
    }
    if (!stored.startsWith(PBKDF2_STORED_PREFIX))
        upgradeStoredPassword(user, password);
    return true;
}

bool UserFeature::validateUserRoles(const User& user, QString& error)
{
    if (user.roles.isEmpty()) {
        TESK_LOG(Log::INFO, 3826, entityDbLogCategory(), QStringLiteral("User roles validation: Roles is empty"));
        error = QStringLiteral("User roles must not be empty");
        return false;
    }
    if (!serviceRegistry) {
        TESK_LOG(Log::WARNING, 3827, entityDbLogCategory(),
                 QStringLiteral("User roles validation: Service Registry is not initialized"));
        error = QStringLiteral("Error when retrieving user roles");
        return false;
    }
    const ConfigDb* configDb = serviceRegistry->get<ConfigDb>();
    auto* roleFeature = configDb ? qobject_cast<RoleFeature*>(configDb->selectConfigFeature(ROLE)) : nullptr;
    if (!roleFeature) {
        TESK_LOG(Log::WARNING, 3828, entityDbLogCategory(),
                 QStringLiteral("User roles validation: RoleFeature is not configured"));
        error = QStringLiteral("Error when retrieving user roles");
        return false;
    }
    QSet<quint64> existing;
    for (const Role& role : roleFeature->getRoles(false))
        existing.insert(role.id());
    for (const QString& text : user.roles) {
        const quint64 id = text.toULongLong();
        if (!existing.contains(id)) {
            TESK_LOG(Log::INFO, 3829, entityDbLogCategory(),
                     QStringLiteral("User roles validation: User role doesn't exist"),
                     Log::createLogParameter(QStringLiteral("roleId"), id));
            error = QStringLiteral("User role doesn't exist: %1").arg(id);
            return false;
        }
    }
    return true;
}

} // namespace tesk::rest
