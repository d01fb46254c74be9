// UserFeature: login and role validation.

#include "users/userfeature.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/textutils.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/lockoutparametersvalidator.h"
#include "rest/userdirectorykeys.h"
#include "users/logcategory.h"
#include "users/rolefeature.h"
#include "users/usersettingkeys.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tesk::rest {

namespace {

// "/admin/config/user" of a first start, for a store that lacks it.
constexpr qint64 DEFAULT_LOCKOUT_ATTEMPTS = 3;
// In minutes, like the value in the global configuration; lockoutSettingsOf converts either one to
// milliseconds.
constexpr qint64 DEFAULT_LOCKOUT_MINUTES = 5;

// The name as an LDAP server's caseIgnoreMatch compares it. Over-folding
// costs nothing here (a lock holds for one address only), so the dotted and
// dotless i fold to "i" as the servers that compare by simple case mapping
// do, where full folding would leave a combining dot.
QString directoryComparedName(const QString& account)
{
    // Built in two passes: this loop drops or replaces characters one by one, then the result is
    // folded and its spaces are joined. For example "Ops\tTEAM " becomes "Ops TEAM " here and "ops
    // team" at the end.
    QString mapped;
    mapped.reserve(account.size());
    for (const char32_t c : account.toUcs4()) {
        // In this switch, continue moves on to the next character of the name, while break goes on
        // to the range and category tests below.
        switch (c) {
        // These are control characters by category, so they must be caught before the category
        // switch, which drops such characters: "a\tb" has to become "a b" and not "ab".
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0085:
            mapped.append(QLatin1Char(' '));
            continue;
        // Listed one by one because the category test below would keep most of them, and two names
        // that look alike would then be counted apart.
        case 0x00AD: case 0x034F: case 0x1806: case 0x180B: case 0x180C: case 0x180D: case 0xFFFC:
            continue;
        case 0x0130: case 0x0131:
            mapped.append(QLatin1Char('i'));
            continue;
        default:
            break;
        }
        // Variation selectors are marks by category, so the switch below would append them to the
        // name.
        if (c >= 0xFE00 && c <= 0xFE0F)
            continue;
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
            continue;
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            mapped.append(QLatin1Char(' '));
            continue;
        default:
            // Going by code point keeps a character outside the basic plane whole; fromUcs4 writes
            // it back as a surrogate pair.
            mapped.append(QString::fromUcs4(&c, 1));
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* const fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_SUCCESS(status)) {
        const icu::UnicodeString source(reinterpret_cast<const UChar*>(mapped.utf16()), int32_t(mapped.size()));
        // The QString built from folded's buffer copies the text, so it outlives folded. ICU
        // reports failure through status, and a failure at either call leads to the simpler
        // folding below.
        const icu::UnicodeString folded = fold->normalize(source, status);
        if (U_SUCCESS(status))
            return QString(reinterpret_cast<const QChar*>(folded.getBuffer()), folded.length()).simplified();
    }
    // Without ICU's data the simple folding still joins most spellings.
    return mapped.normalized(QString::NormalizationForm_KC).toCaseFolded().simplified();
}

} // namespace

// Checks a password in a fixed order: hash, lock, comparison, expiry, clock. A wrong password is
// booked as a failed login; an expired one or a wrong clock refuses the login without being
// booked, since the password did match.
bool UserFeature::validateUser(const User& user, const UserDirectory& directory, const QString& password,
                               const QString& clientAddress, qint64* passwordExpiry)
{
    if (!user.settings.contains(usersetting::PASSWORD) || !user.settings.contains(usersetting::SALT)) {
        TESK_LOG(Log::WARNING, 1861, entityDbLogCategory(), QStringLiteral("Validate user request failed. Missing data"),
                 Log::createLogParameter(QStringLiteral("name"), user.name));
        spendPasswordHash(password);
        return false;
    }
    const QString stored = user.settings.value(usersetting::PASSWORD).toString();
    // The slow part runs before the lock, so that one account's login never
    // waits for another's hash.
    const QString candidate = loginHash(password, user.settings.value(usersetting::SALT).toString(), stored);

    // Uses the account part of the combined name and lets lockoutName rebuild it, so that all
    // spellings the directory treats as equal share one count.
    const QString counted = lockoutName(User::splitUserName(user.name, QLatin1Char('/')).first, directory);
    {
        // While the name is locked for this address even the right password is refused. The block
        // ends before the comparison because bookFailedLogin takes the same mutex itself.
        QMutexLocker lock(&lockoutMutex);
        if (__isUserLocked(counted, clientAddress, directory))
            return false;
    }
    if (!sameHash(candidate, stored)) {
        bookFailedLogin(counted, clientAddress, directory);
        return false;
    }

    const qint64 time = now();
    if (user.settings.contains(usersetting::PASSWORD_EXPIRY)) {
        // Handed out before the test, so the caller learns the date for an expired password too.
        // The last moment still counts as valid: with an expiry of 1000, a time of 1000 passes and
        // 1001 does not. Without the setting, *passwordExpiry is left untouched.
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
    // A password cannot have been changed in the future, so the clock must have gone back. The
    // expiry test above cannot be relied on then, and the login is refused.
    if (user.settings.contains(usersetting::PASSWORD_CHANGED) && time < user.settings.value(usersetting::PASSWORD_CHANGED).toLongLong()) {
        TESK_LOG(Log::ERROR, 3500, entityDbLogCategory(),
                 QStringLiteral("Error validating user. Current server time is wrong"),
                 Log::createLogParameter(QStringLiteral("user.name"), user.name),
                 Log::createLogParameter(QStringLiteral("IP"), clientAddress));
        return false;
    }
    // Here the clear password is at hand and known to be right, which a new hash needs. The login
    // succeeds whatever comes of the upgrade.
    if (isOutdatedHash(stored))
        upgradeStoredPassword(user, password);
    return true;
}

// Gives the key under which failures are counted. For LDAP and Active Directory "Ops TEAM" and
// "ops team" yield one key; for other directory types the account keeps its exact spelling and the
// two are counted apart.
QString UserFeature::lockoutName(const QString& account, const UserDirectory& directory)
{
    const bool remote = directory.type == UserDirectoryType::Ldap || directory.type == UserDirectoryType::ActiveDirectory;
    return User::getCombinedUserName(remote ? directoryComparedName(account) : account, directory.name);
}

// Returns a copy of the directory with both lockout settings filled in. They are taken as a pair:
// a directory that has its own number of attempts but no timeout gets both from the global
// configuration.
UserDirectory UserFeature::lockoutSettingsOf(const UserDirectory& directory) const
{
    if (directory.settings.contains(directorykey::LOCKOUT_ATTEMPTS)
        && directory.settings.contains(directorykey::LOCKOUT_TIMEOUT))
        return directory;
    const QVariantMap global = jsonToMap(m_baseConfig ? m_baseConfig->fetch(LOCKOUT_CONFIG_PATH) : QString());
    UserDirectory governed = directory;
    // Each value has its own default, so a global configuration that holds just one of the two
    // still gives a full pair, and a missing one gives 3 attempts and 5 minutes.
    governed.settings.insert(directorykey::LOCKOUT_ATTEMPTS,
                             global.value(directorykey::LOCKOUT_ATTEMPTS, DEFAULT_LOCKOUT_ATTEMPTS).toLongLong());
    // The global timeout is in minutes and is converted here. A directory's own timeout is
    // returned above without conversion, so it has to be in milliseconds already.
    governed.settings.insert(directorykey::LOCKOUT_TIMEOUT,
                             global.value(directorykey::LOCKOUT_TIMEOUT, DEFAULT_LOCKOUT_MINUTES).toLongLong()
                                 * qint64(directorykey::LOCKOUT_TIMEOUT_MS_PER_MINUTE));
    return governed;
}

bool UserFeature::isLoginLocked(const QString& userName, const QString& clientAddress, const UserDirectory& directory)
{
    // The settings are fetched before the mutex is taken, so that a read of the configuration does
    // not hold up other logins.
    const UserDirectory governed = lockoutSettingsOf(directory);
    QMutexLocker lock(&lockoutMutex);
    return __isUserLocked(userName, clientAddress, governed);
}

// Counts one failed login and logs when it brings on a lock. The caller must not hold
// lockoutMutex, and userName should be in the form lockoutName gives, as validateUser passes it.
void UserFeature::bookFailedLogin(const QString& userName, const QString& clientAddress,
                                  const UserDirectory& directory)
{
    const UserDirectory governed = lockoutSettingsOf(directory);
    {
        QMutexLocker lock(&lockoutMutex);
        // A failure while locked (another thread's) is not counted again.
        if (__isUserLocked(userName, clientAddress, governed))
            return;
        __enforceLockoutPolicy(userName, clientAddress, governed);
        // The check is repeated to see whether this very failure caused the lock. Together with
        // the check above, the suspension is logged for that failure and not for those before or
        // after it. The log call itself runs after the mutex is released.
        if (!__isUserLocked(userName, clientAddress, governed))
            return;
    }
    TESK_LOG(Log::WARNING, 1833, entityDbLogCategory(), QStringLiteral("User has been suspended"),
             Log::createLogParameter(QStringLiteral("user.name"), clientTextForLog(userName, LOGGED_NAME_LENGTH)),
             Log::createLogParameter(QStringLiteral("IP"), clientAddress));
}

// Accepts the user if its role list is not empty and each entry names an existing role. When the
// roles cannot be read, the answer is a refusal too. On success error is left as it was, and
// callers go by error, so they must call with it empty.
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
    // The cast gives null for a missing feature as well as for one of another class, so the one
    // test below covers both.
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
        // Text that is no number converts to 0, so a role "abc" is looked up, and reported, as
        // role 0. The first unknown role ends the check; later ones are not reported.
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
