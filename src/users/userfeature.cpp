/*
 * Hashes and verifies stored passwords, enforces the password policy, keeps the lockout
 * bookkeeping of failed logins, checks reset tokens and runs a few user commands on the
 * configuration database. New hashes carry their iteration count in their text, so verifying
 * derives the offered password again the way the stored text says and compares the two texts. The
 * lockout steps share failedLogins and expect lockoutMutex to be held across a whole login check:
 * first the question whether the user is locked, which also clears out old entries, then the
 * booking of a failure. The database methods at the end turn a failed command into false or 0.
 */
#include "users/userfeature.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/network/clientaddress.h"
#include "common/foundation/util/hashutils.h"
#include "rest/passwordcharacters.h"
#include "rest/passwordsettings.h"
#include "rest/userdirectorykeys.h"
#include "users/featuredb.h"
#include "users/logcategory.h"
#include "users/usersettingkeys.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QMutexLocker>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>

#include <openssl/evp.h>

namespace tesk::rest {

namespace {

// Gives 64 hex digits, the length hashLikeStored() demands of the last part of a stored PBKDF2
// hash.
constexpr int PBKDF2_KEY_BYTES = 32;
// The salt of the hashes that only spend time.
const QString NOBODY_SALT = QStringLiteral("00000000000000000000000000000000");

// Password and salt go in as UTF-8, the salt as its text and not as decoded bytes; changing either
// would invalidate every stored hash. The result is lower-case hex. A failed derivation throws, so
// that the zero-filled buffer can never pass for a hash.
QByteArray pbkdf2Hex(const QString& password, const QString& salt, int iterations)
{
    const QByteArray secret = password.toUtf8();
    const QByteArray saltBytes = salt.toUtf8();
    QByteArray key(PBKDF2_KEY_BYTES, '\0');
    if (PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                          reinterpret_cast<const unsigned char*>(saltBytes.constData()), int(saltBytes.size()),
                          iterations, EVP_sha256(), int(key.size()), reinterpret_cast<unsigned char*>(key.data()))
        != 1)
        throw Exception(QStringLiteral("Could not hash password: key derivation failed"), 0);
    return key.toHex();
}

// The single SHA-256 of salt then password that older installations stored.
QByteArray legacyHex(const QString& password, const QString& salt)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salt.toUtf8());
    hash.addData(password.toUtf8());
    return hash.result().toHex();
}

bool isHex(const QString& text, int length)
{
    // \A and \z anchor at the very ends; a plain $ would also accept a line feed after the digits.
    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-fA-F]*\\z"));
    return text.size() == length && hex.match(text).hasMatch();
}

// The complexity rules in the order their messages are reported.
struct ComplexityRule
{
    QRegularExpression pattern;
    QString message;
};

// Built once, on the first call. The patterns are unanchored, so one fitting character anywhere in
// the password satisfies a rule. A letter such as "ä" is neither lower nor upper case here and
// satisfies the last rule.
const QList<ComplexityRule>& complexityRules()
{
    static const QList<ComplexityRule> rules = {
        {QRegularExpression(QStringLiteral("[a-z]")),
         QStringLiteral("Must have at least 1 lowercase letter of European languages (a through z)")},
        {QRegularExpression(QStringLiteral("[A-Z]")),
         QStringLiteral("Must have at least 1 uppercase letter of European languages (A through Z)")},
        {QRegularExpression(QStringLiteral("[0-9]")),
         QStringLiteral("Must have at least 1 base 10 digits (0 through 9)")},
        {QRegularExpression(QStringLiteral("[^A-Za-z0-9]")),
         QString(QStringLiteral("Must have at least 1 non-alphanumeric characters (special characters): (")
                 + PASSWORD_SPECIAL_CHARACTERS + QLatin1Char(')'))},
    };
    return rules;
}

} // namespace

// Read once by each constructor; a later change leaves existing objects at their old cost.
std::atomic<int> UserFeature::initialHashIterations{PBKDF2_ITERATIONS};

UserFeature::UserFeature(ServiceRegistry* registry, const QString& defaultEmail)
    : serviceRegistry(registry)
    , defaultEmail(defaultEmail)
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
    , hashIterations(initialHashIterations.load())
{
}

UserFeature::~UserFeature() = default;

QString UserFeature::defaultUserName() const
{
    return WELCOME_WIZARD_USER_NAME;
}

QString UserFeature::defaultUserPassword() const
{
    return QString();
}

// The count is written into the text so that the hash still verifies after hashIterations changes.
QString UserFeature::_hashPassword(const QString& password, const QString& salt) const
{
    return PBKDF2_STORED_PREFIX + QString::number(hashIterations) + QLatin1Char('$')
        + QString::fromLatin1(pbkdf2Hex(password, salt, hashIterations));
}

// Form and count are checked before anything is derived, so a count of 999 or 10000001 costs no
// key derivation and gives null.
QString UserFeature::hashLikeStored(const QString& password, const QString& salt, const QString& stored)
{
    if (stored.startsWith(PBKDF2_STORED_PREFIX)) {
        const QStringList parts = stored.mid(PBKDF2_STORED_PREFIX.size()).split(QLatin1Char('$'));
        bool ok = false;
        const int iterations = parts.value(0).toInt(&ok);
        if (parts.size() != 2 || !ok || iterations < PBKDF2_MIN_STORED_ITERATIONS
            || iterations > PBKDF2_MAX_STORED_ITERATIONS || !isHex(parts[1], 2 * PBKDF2_KEY_BYTES))
            return {};
        // Repeats the count as the stored text spells it, because sameHash() compares whole texts:
        // a stored "0600000" printed back from the number as "600000" would no longer match.
        return PBKDF2_STORED_PREFIX + parts[0] + QLatin1Char('$') + QString::fromLatin1(pbkdf2Hex(password, salt, iterations));
    }
    if (isHex(stored, 64))
        return QString::fromLatin1(legacyHex(password, salt));
    return {};
}

// Text without the prefix is the single SHA-256 form and so is outdated at any cost setting. With
// hashIterations at 600000, a stored count of 100000 is outdated, while 600000 or more is not, so
// a stronger hash is not replaced by a weaker one.
bool UserFeature::isOutdatedHash(const QString& stored) const
{
    if (!stored.startsWith(PBKDF2_STORED_PREFIX))
        return true;
    return stored.mid(PBKDF2_STORED_PREFIX.size()).section(QLatin1Char('$'), 0, 0).toInt() < hashIterations;
}

void UserFeature::spendPasswordHash(const QString& password) const
{
    ++loginHashes;
    pbkdf2Hex(password, NOBODY_SALT, hashIterations);
}

QString UserFeature::loginHash(const QString& password, const QString& salt, const QString& stored) const
{
    const QString candidate = hashLikeStored(password, salt, stored);
    // hashLikeStored() gives null only before deriving anything, so this path too computes one
    // hash and adds one to loginHashes, inside spendPasswordHash().
    if (candidate.isNull()) {
        // A broken stored form costs what a sound one does.
        spendPasswordHash(password);
        return candidate;
    }
    ++loginHashes;
    return candidate;
}

// Derived hex is lower-case, so the stored text is lowered to let an imported upper-case hash
// match. The null test comes first because a null candidate turns into an empty byte array, which
// would equal an empty stored text.
bool UserFeature::sameHash(const QString& candidate, const QString& stored)
{
    return !candidate.isNull() && equalInConstantTime(candidate.toLatin1(), stored.toLower().toLatin1());
}

bool UserFeature::verifyPassword(const QString& password, const QString& salt, const QString& stored)
{
    return sameHash(hashLikeStored(password, salt, stored), stored);
}

// Checks length, complexity and history in that order and reports the first failure. The history
// is worked on as a copy and put back only at the end, which leaves the user unchanged on failure.
// A missing policy value reads as 0 or false and switches its check off.
bool UserFeature::validatePasswordPolicy(const QVariantMap& policy, User& user, QString& error) const
{
    const QString password = user.settings.value(usersetting::PASSWORD).toString();
    const uint range = policy.value(passwordsetting::HISTORY_RANGE).toUInt();

    const uint minimum = policy.value(passwordsetting::MINIMUM_LENGTH).toUInt();
    if (minimum != 0 && uint(password.size()) < minimum) {
        error = QStringLiteral("Password must have at least %1 characters.").arg(minimum);
        return false;
    }

    if (policy.value(passwordsetting::COMPLEXITY).toBool()) {
        for (const ComplexityRule& rule : complexityRules()) {
            if (!rule.pattern.match(password).hasMatch()) {
                error = QStringLiteral("The given password does not meet password policy: %1").arg(rule.message);
                return false;
            }
        }
    }

    // Entries at the front are kept and those at the back dropped. With a range of 3 and five
    // stored entries, the list is cut to three, the new password is compared with these three, and
    // one more is dropped, leaving two beside the new one. A range of 0 empties the history.
    QVariantList history = user.settings.value(usersetting::OLD_PASSWORDS).toList();
    if (range == 0) {
        history.clear();
    } else {
        while (uint(history.size()) > range)
            history.removeLast();
        for (const QVariant& entry : history) {
            const QVariantMap old = entry.toMap();
            // Each entry is hashed under its own salt and in its own form, so a check costs up to
            // range derivations.
            if (verifyPassword(password, old.value(usersetting::SALT).toString(), old.value(usersetting::PASSWORD).toString())) {
                error = range == 1
                    ? QStringLiteral("Your new password must be different from your last password")
                    : QStringLiteral("Your new password must be different from your last %1 passwords").arg(range);
                return false;
            }
        }
        // Room for the entry of the new password.
        while (uint(history.size()) >= range)
            history.removeLast();
    }
    user.settings.insert(usersetting::OLD_PASSWORDS, history);
    return true;
}

// With 3 allowed attempts, the first three failures are only booked; the fourth finds 3 >= 3, is
// appended and makes four, which __isUserLocked() reads as locked. Later failures are dropped, so
// the last time stays that of the locking failure and further tries do not prolong the lock. With
// 0 attempts the first failure locks.
void UserFeature::__enforceLockoutPolicy(const QString& userName, const QString& clientAddress,
                                         const UserDirectory& directory)
{
    const qint64 time = now();
    const QPair<QString, QString> key(userName, guessCountingKey(clientAddress));
    const auto it = failedLogins.find(key);
    if (it != failedLogins.end()) {
        // A locked user's failures are not counted.
        if (it->lockoutAttempts >= it->failureTimes.size())
            it->failureTimes.append(time);
        return;
    }
    FailedLoginData data;
    data.directoryId = directory.id();
    data.lockoutAttempts = directory.settings.value(directorykey::LOCKOUT_ATTEMPTS).toLongLong();
    data.lockoutTimeout = directory.settings.value(directorykey::LOCKOUT_TIMEOUT).toLongLong();
    data.failureTimes.append(time);
    failedLogins.insert(key, data);
}

void UserFeature::__houseCleanUpLockouts(const UserDirectory& directory)
{
    const qint64 time = now();
    const qint64 timeout = directory.settings.value(directorykey::LOCKOUT_TIMEOUT).toLongLong();
    const qint64 attempts = directory.settings.value(directorykey::LOCKOUT_ATTEMPTS).toLongLong();
    for (auto it = failedLogins.begin(); it != failedLogins.end();) {
        // Settings are refreshed before the tests below, so a changed timeout or attempt count
        // takes effect at once on existing entries, locks included. Entries of other directories
        // keep the settings they hold but are still checked for expiry.
        if (it->directoryId == directory.id()) {
            it->lockoutTimeout = timeout;
            it->lockoutAttempts = attempts;
        }
        // The empty test guards last(): the window below can remove every failure of an entry,
        // which then goes on the next pass.
        if (it->failureTimes.isEmpty() || time - it->failureTimes.last() > it->lockoutTimeout) {
            it = failedLogins.erase(it);
            continue;
        }
        // Only entries that are not locked lose failures older than failedLoginWindow. Applied to
        // a locked one, the 60 seconds would shrink its list and lift a five-minute lock early.
        if (it->lockoutAttempts >= it->failureTimes.size()) {
            it->failureTimes.removeIf([&](qint64 failure) { return time - failure > failedLoginWindow; });
        }
        ++it;
    }
}

// Cleans up first, so that an expired lock is gone before the lookup. It therefore changes
// failedLogins, although it reads like a plain question.
bool UserFeature::__isUserLocked(const QString& userName, const QString& clientAddress,
                                 const UserDirectory& directory)
{
    __houseCleanUpLockouts(directory);
    const auto it = failedLogins.constFind(qMakePair(userName, guessCountingKey(clientAddress)));
    return it != failedLogins.cend() && it->failureTimes.size() > it->lockoutAttempts;
}

// QMutex is not recursive by default, so a caller already holding lockoutMutex would block here
// for good.
void UserFeature::releaseAllLockouts()
{
    QMutexLocker lock(&lockoutMutex);
    failedLogins.clear();
}

bool UserFeature::validateUserByLoginToken(const User& user, const QString& tokenDigest) const
{
    if (!user.settings.contains(usersetting::RESET_TOKEN) || !user.settings.contains(usersetting::RESET_TOKEN_EXPIRY)) {
        TESK_LOG(Log::WARNING, 3501, entityDbLogCategory(), QStringLiteral("User validation error: Missing token data"),
                 Log::createLogParameter(QStringLiteral("name"), user.name));
        return false;
    }
    // A token is still good in the very millisecond of its expiry. An expiry that is not a number
    // reads as 0 and counts as expired.
    if (user.settings.value(usersetting::RESET_TOKEN_EXPIRY).toLongLong() < now()) {
        TESK_LOG(Log::WARNING, 3502, entityDbLogCategory(),
                 QStringLiteral("User validation error: Token data has expired"),
                 Log::createLogParameter(QStringLiteral("name"), user.name));
        return false;
    }
    return equalInConstantTime(user.settings.value(usersetting::RESET_TOKEN).toString().toUtf8(), tokenDigest.toUtf8());
}

QString UserFeature::_generateRandomHexString(int length)
{
    static const QLatin1String digits("0123456789ABCDEF");
    QString text;
    text.reserve(length);
    // bounded(16) gives 0 to 15, so each character carries 4 random bits; 32 characters carry 128.
    for (int i = 0; i < length; ++i)
        text.append(QChar(digits[QRandomGenerator::system()->bounded(16)]));
    return text;
}

// True means that the command ran, not that the directory had users.
bool UserFeature::deleteUsersOfDirectory(quint64 directoryId)
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("setup.changeUserStateByDirectoryId"),
                QVariantList{directoryId, ROW_ACTIVE, ROW_DELETED}, result, error)) {
        TESK_LOG(Log::ERROR, 1883, entityDbLogCategory(), QStringLiteral("Failed to delete users of user directory"),
                 Log::createLogParameter(QStringLiteral("directoryID"), directoryId),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    return true;
}

// A result of 0 is ambiguous without ok: it stands for no users, an id too large for the command,
// or a failed query, and only the last sets ok to false.
quint64 UserFeature::countUserInRole(quint64 roleId, bool* ok)
{
    if (ok)
        *ok = true;
    // Must come before the cast: quint16 would turn 65537 into 1 and count the users of another
    // role.
    if (!fitsCommandId(roleId))
        return 0;
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("setup.countUserInRole"), QVariantList{quint16(roleId)}, result, error)) {
        TESK_LOG(Log::WARNING, 4843, entityDbLogCategory(), QStringLiteral("Query couting number in a role request failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        if (ok)
            *ok = false;
        return 0;
    }
    return firstValue(result).toULongLong();
}

bool UserFeature::modifyLastseen(quint64 userId, const QString& ip, const qint64& time, QString& error)
{
    if (!fitsCommandId(userId)) {
        convertErrorCodeToString(0, error);
        return false;
    }
    QVariant result;
    int code = -1;
    if (!invoke(QStringLiteral("setup.updateLastseen"), QVariantList{quint16(userId), ip, time}, result, error,
                &code)) {
        convertErrorCodeToString(code, error);
        TESK_LOG(Log::DEBUG, 0, entityDbLogCategory(), QStringLiteral("Modify Lastseen failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    bool ok = false;
    // Success needs a reported value of exactly 1. Any other value, or one that is not a number,
    // ends in the same error as an id that does not fit.
    if (firstValue(result).toInt(&ok) == 1 && ok)
        return true;
    convertErrorCodeToString(0, error);
    return false;
}

} // namespace tesk::rest
