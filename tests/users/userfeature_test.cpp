/*
 * Checks the parts of UserFeature that work without a database: password hashes, the password
 * policy and its history, lockouts, login tokens and the login check itself. Most tests build a
 * Fixture, whose feature hashes with few iterations and reads a clock that stands still until the
 * test sets it, so limits can be probed to the millisecond. The lockout tests first call the
 * counting methods directly under their mutex, and the login tests then reach the same counts
 * through validateUser. Inputs and expected results mostly sit in tables, and the name of a case
 * is printed when it fails.
 */
#include "users/userfeature.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/hashutils.h"
#include "rest/userdirectorykeys.h"
#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/thrown.h"
#include "users/directoryspellings.h"
#include "users/userfeaturetestaccess.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace userfeature_test {

using tesk::rest::User;
using tesk::rest::UserDirectory;
using tesk::rest::UserFeature;
using tesk::rest::UserFeatureTestAccess;

namespace {

// The clock's first value, in milliseconds. Limits in the tests are written as offsets from it.
constexpr qint64 START = 1700000000000;
const QString SALT = QStringLiteral("0123456789abcdef0123456789abcdef");

// A feature hashing cheaply, on a clock the test moves.
struct Fixture
{
    Fixture()
    {
        // This gives 1000 iterations, the smallest count verifyPassword accepts. With the default
        // of 600000 the tables below would take far longer.
        UserFeatureTestAccess::useCheapestVerifiableHashes(feature);
        time = UserFeatureTestAccess::manualClock(feature, START);
    }
    UserFeature feature{nullptr, QString()};
    // Shared with the feature's clock: a value stored here is the time the feature reads next.
    std::shared_ptr<std::atomic<qint64>> time;
};

// The password goes in as plain text, the form validatePasswordPolicy works on, unlike account()
// further down, which stores a hash. An empty history leaves the key out instead of storing an
// empty list.
User userWithPassword(const QString& password, const QVariantList& history = {})
{
    User user;
    user.name = QStringLiteral("jdoe");
    user.settings.insert(QStringLiteral("password"), password);
    if (!history.isEmpty())
        user.settings.insert(QStringLiteral("old_passwords"), history);
    return user;
}

// An entry carries its own salt beside the hash, so an old password can be checked without the
// salt the account has now.
QVariantMap historyEntry(const UserFeature& feature, const QString& password, const QString& salt = SALT)
{
    return {{QStringLiteral("salt"), salt}, {QStringLiteral("password"), feature._hashPassword(password, salt)}};
}

// SHA-256 over the salt followed by the password, as 64 lower-case hex digits. Unlike the newer
// form it has no prefix naming the algorithm and the iteration count.
QString legacyHash(const QString& password, const QString& salt)
{
    return QString::fromLatin1(QCryptographicHash::hash((salt + password).toUtf8(), QCryptographicHash::Sha256).toHex());
}

TEST(UserFeatureTest, PasswordsAreStoredAsSaltedPbkdf2AndOlderSingleHashesStillVerify)
{
    Fixture f;
    const QString stored = f.feature._hashPassword(QStringLiteral("s3cret!"), SALT);
    // The stored form is the algorithm, the iteration count and a 32-byte digest as 64 hex digits,
    // joined by dollar signs. The \z refuses a trailing newline, which a plain $ would let pass.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Apbkdf2-sha256\\$1000\\$[0-9a-f]{64}\\z")).match(stored).hasMatch())
        << stored.toStdString();
    EXPECT_NE(stored, f.feature._hashPassword(QStringLiteral("s3cret!"), QStringLiteral("another salt")));

    // RFC 7914's PBKDF2-HMAC-SHA-256 vector: "passwd", "salt", 1 iteration.
    UserFeatureTestAccess::setHashIterations(f.feature, 1);
    // Compared as text, because a count of 1 can be written but lies below what verifyPassword
    // accepts. The string in "stored" was made earlier and keeps its 1000.
    EXPECT_EQ(f.feature._hashPassword(QStringLiteral("passwd"), QStringLiteral("salt")),
              QStringLiteral("pbkdf2-sha256$1$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"));

    struct Case
    {
        const char* name;
        QString password;
        QString stored;
        bool verifies;
    };
    // The digest matches in either letter case, but the algorithm name has to be lower case again
    // after toUpper for the case to test just that. chopped(2) removes one byte of the digest and
    // leaves 62 digits. An empty password against an empty stored value must fail, or an account
    // without a password would accept a login without one.
    const QList<Case> cases = {
        {"same password", QStringLiteral("s3cret!"), stored, true},
        {"other password", QStringLiteral("s3cret?"), stored, false},
        {"upper-case digest", QStringLiteral("s3cret!"), stored.toUpper().replace(QStringLiteral("PBKDF2-SHA256"), QStringLiteral("pbkdf2-sha256")), true},
        {"older single hash", QStringLiteral("s3cret!"), legacyHash(QStringLiteral("s3cret!"), SALT), true},
        {"older single hash, other password", QStringLiteral("x"), legacyHash(QStringLiteral("s3cret!"), SALT), false},
        {"zero iterations", QStringLiteral("s3cret!"), QString(stored).replace(QStringLiteral("$1000$"), QStringLiteral("$0$")), false},
        {"short digest", QStringLiteral("s3cret!"), stored.chopped(2), false},
        {"plain text", QStringLiteral("s3cret!"), QStringLiteral("s3cret!"), false},
        {"nothing stored", QString(), QString(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UserFeature::verifyPassword(c.password, SALT, c.stored), c.verifies) << c.name;
}

TEST(UserFeatureTest, NewHashesTake600000IterationsAndStoredCountsOutsideTheBoundsVerifyNothing)
{
    // Built without the Fixture, so that the feature keeps its default count. This one hash is
    // computed at full cost.
    UserFeature fresh(nullptr, QString());
    EXPECT_TRUE(fresh._hashPassword(QStringLiteral("s3cret!"), SALT).startsWith(QLatin1String("pbkdf2-sha256$600000$")));

    Fixture f;
    // Leaves the feature at the count last asked for. That does not disturb the checks below,
    // because verifyPassword is static and takes the count from the stored string.
    const auto storedAt = [&](int iterations) {
        UserFeatureTestAccess::setHashIterations(f.feature, iterations);
        return f.feature._hashPassword(QStringLiteral("s3cret!"), SALT);
    };
    const QString atMinimum = storedAt(1000);
    struct Case
    {
        const char* name;
        // The two oversized counts are put in front of a digest made with 1000 iterations.
        // 4294968296 is 2^32 + 1000, so a count cut to 32 bits would read 1000 again and the
        // password would wrongly verify.
        QString stored;
        bool verifies;
    };
    // The upper bound is refused before any hashing: a count of 10,000,001
    // costs nothing, so an imported record cannot burn the CPU per attempt.
    const QList<Case> cases = {
        {"999 iterations", storedAt(999), false},
        {"1000 iterations", atMinimum, true},
        {"10000001 iterations", QString(atMinimum).replace(QStringLiteral("$1000$"), QStringLiteral("$10000001$")),
         false},
        {"a count beyond 32 bits", QString(atMinimum).replace(QStringLiteral("$1000$"), QStringLiteral("$4294968296$")),
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UserFeature::verifyPassword(QStringLiteral("s3cret!"), SALT, c.stored), c.verifies) << c.name;
}

TEST(UserFeatureTest, ThePasswordPolicyReportsTheFirstRuleBroken)
{
    const QString policyFailure = QStringLiteral("The given password does not meet password policy: ");
    const QString special = QStringLiteral("Must have at least 1 non-alphanumeric characters (special characters): "
                                           "(~!@#$%^&*_-+=`|(){}[]:;\"'<>,.?/)");
    // Guards the expected text itself, which is joined from two literals and holds an escaped
    // quote.
    ASSERT_EQ(special.size(), 104);
    const QVariantMap complex{{QStringLiteral("password_complexity"), true}};
    struct Case
    {
        const char* name;
        QVariantMap policy;
        QString password;
        QString error; // empty: accepted
    };
    // Where a password breaks two rules, the order of the checks decides: "ABC!" lacks a
    // lower-case letter and a digit, and the lower-case rule is the one reported. A special
    // character is anything outside ASCII letters and digits, which is why a space and an accented
    // letter satisfy that rule. A minimum of 0 and a missing minimum both let the empty password
    // through.
    const QList<Case> cases = {
        {"too short", {{QStringLiteral("minimum_password_length"), 8}}, QStringLiteral("abcdefg"),
         QStringLiteral("Password must have at least 8 characters.")},
        {"long enough", {{QStringLiteral("minimum_password_length"), 8}}, QStringLiteral("abcdefgh"), {}},
        {"no minimum, empty password", {{QStringLiteral("minimum_password_length"), 0}}, QString(), {}},
        {"no policy", {}, QString(), {}},
        {"no special character", complex, QStringLiteral("abcDEF123"), policyFailure + special},
        {"a space is special", complex, QStringLiteral("abc DEF123"), {}},
        {"a non-ASCII letter is special", complex, QStringLiteral("abcDEF123\u00e9"), {}},
        {"no lower case", complex, QStringLiteral("ABC123!"),
         policyFailure + QStringLiteral("Must have at least 1 lowercase letter of European languages (a through z)")},
        {"neither lower case nor digit", complex, QStringLiteral("ABC!"),
         policyFailure + QStringLiteral("Must have at least 1 lowercase letter of European languages (a through z)")},
        {"no upper case", complex, QStringLiteral("abc123!"),
         policyFailure + QStringLiteral("Must have at least 1 uppercase letter of European languages (A through Z)")},
        {"no digit", complex, QStringLiteral("abcDEF!"),
         policyFailure + QStringLiteral("Must have at least 1 base 10 digits (0 through 9)")},
        {"complexity off", {{QStringLiteral("password_complexity"), false}}, QStringLiteral("abc"), {}},
    };
    Fixture f;
    for (const Case& c : cases) {
        // A fresh, changeable user for each case, since the policy check may rewrite the settings
        // it is given.
        User user = userWithPassword(c.password);
        QString error;
        EXPECT_EQ(f.feature.validatePasswordPolicy(c.policy, user, error), c.error.isEmpty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(UserFeatureTest, TheHistoryRefusesRecentPasswordsAndKeepsRoomForTheNewOne)
{
    Fixture f;
    // The newest entry comes first, so old1 is the last password and old5 the oldest.
    QVariantList five;
    for (int i = 1; i <= 5; ++i)
        five.append(historyEntry(f.feature, QStringLiteral("old%1").arg(i)));
    // An entry from an older installation is checked in its own form.
    five[1] = QVariantMap{{QStringLiteral("salt"), SALT},
                          {QStringLiteral("password"), legacyHash(QStringLiteral("old2"), SALT)}};

    struct Case
    {
        const char* name;
        int range;
        QString password;
        QString error;
        int historyAfter; // entries left on success
    };
    // A range of n compares the new password with the first n entries and, on success, keeps n - 1
    // of them, so that one more entry fits. With range 3, old4 is the fourth entry and passes, and
    // old1 and old2 stay. Range 1 keeps none, and range 0 compares nothing and also keeps none.
    const QList<Case> cases = {
        {"range 1, the last password", 1, QStringLiteral("old1"),
         QStringLiteral("Your new password must be different from your last password"), 0},
        {"range 3, an older single hash", 3, QStringLiteral("old2"),
         QStringLiteral("Your new password must be different from your last 3 passwords"), 0},
        {"range 3, beyond the range", 3, QStringLiteral("old4"), {}, 2},
        {"range lowered from 5 to 2", 2, QStringLiteral("new"), {}, 1},
        {"range 5, new password", 5, QStringLiteral("new"), {}, 4},
        {"range 0 forgets the history", 0, QStringLiteral("old1"), {}, 0},
    };
    for (const Case& c : cases) {
        User user = userWithPassword(c.password, five);
        // Kept for comparison, because an accepted password shortens the history in place while a
        // refused one must leave the settings exactly as they were.
        const User before = user;
        QString error;
        const bool accepted =
            f.feature.validatePasswordPolicy({{QStringLiteral("password_history_range"), c.range}}, user, error);
        EXPECT_EQ(accepted, c.error.isEmpty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        const QVariantList history = user.settings.value(QStringLiteral("old_passwords")).toList();
        if (accepted) {
            ASSERT_EQ(history.size(), c.historyAfter) << c.name;
            // The entries that stay are the newest ones, unchanged and in their old order.
            EXPECT_EQ(history, five.mid(0, c.historyAfter)) << c.name;
        } else {
            EXPECT_EQ(user.settings, before.settings) << c.name;
        }
    }
}

// The attempts are the failures that are tolerated, so the lock begins with the failure after
// them: with 3, the fourth one locks. The timeout is the length of the lock in milliseconds.
UserDirectory directory(quint64 id, qint64 attempts, qint64 timeout)
{
    UserDirectory dir;
    dir.setId(id);
    dir.settings.insert(tesk::rest::directorykey::LOCKOUT_ATTEMPTS, attempts);
    dir.settings.insert(tesk::rest::directorykey::LOCKOUT_TIMEOUT, timeout);
    return dir;
}

const QString ADDRESS = QStringLiteral("192.0.2.10");

// One failed login as a login check books it: under the mutex, then the test.
bool failLogin(UserFeature& feature, const QString& name, const UserDirectory& dir, const QString& address = ADDRESS)
{
    // Held across both calls, so that no other login can be counted between this failure and the
    // answer about it.
    QMutexLocker lock(&UserFeatureTestAccess::lockoutMutex(feature));
    feature.__enforceLockoutPolicy(name, address, dir);
    return feature.__isUserLocked(name, address, dir);
}

// Asks without booking a failure, so a test can look at a lock again after moving the clock or
// changing the directory settings.
bool locked(UserFeature& feature, const QString& name, const UserDirectory& dir, const QString& address = ADDRESS)
{
    QMutexLocker lock(&UserFeatureTestAccess::lockoutMutex(feature));
    return feature.__isUserLocked(name, address, dir);
}

TEST(UserFeatureTest, FailedLoginsLockAUserOnceTheyExceedTheAttemptsWithinAMinute)
{
    constexpr qint64 minute = 60000;
    const QString name = QStringLiteral("jdoe");
    struct Case
    {
        const char* name;
        qint64 attempts;
        qint64 timeout;
        QList<qint64> failureOffsets; // ms after START
        bool lockedAfter;
    };
    // In the first case the fourth failure comes 59000 ms after the first, so all four fall within
    // one minute and exceed the 3 allowed. In the third case 60001 ms lie between failures, so the
    // earlier one has expired whenever the next arrives, and five in a row do not lock. With 0
    // attempts allowed, the first failure locks.
    const QList<Case> cases = {
        {"four within a minute", 3, 10 * minute, {0, 1000, 2000, 59000}, true},
        {"three", 3, 10 * minute, {0, 1000, 2000}, false},
        {"a minute and a millisecond apart", 3, 10 * minute,
         {0, minute + 1, 2 * (minute + 1), 3 * (minute + 1), 4 * (minute + 1)}, false},
        {"no attempts allowed", 0, 10 * minute, {0}, true},
    };
    for (const Case& c : cases) {
        // A new feature for each case, since failures counted in one case would add to the next.
        Fixture f;
        const UserDirectory dir = directory(1, c.attempts, c.timeout);
        bool last = false;
        for (const qint64 offset : c.failureOffsets) {
            *f.time = START + offset;
            last = failLogin(f.feature, name, dir);
        }
        EXPECT_EQ(last, c.lockedAfter) << c.name;
    }
}

TEST(UserFeatureTest, ALockLastsTheTimeoutAndIgnoresFailuresMeanwhile)
{
    Fixture f;
    // One failure is tolerated, so the second one starts the lock at START, for 5000 ms.
    const UserDirectory dir = directory(1, 1, 5000);
    const QString name = QStringLiteral("jdoe");
    failLogin(f.feature, name, dir);
    ASSERT_TRUE(failLogin(f.feature, name, dir));
    *f.time = START + 4000;
    EXPECT_TRUE(failLogin(f.feature, name, dir)); // not counted: the lock still ends at START + 5000
    *f.time = START + 5000;
    // The end is inclusive: at START + 5000 the lock still holds, and a millisecond later it is
    // gone. Had the failure at START + 4000 begun the lock anew, it would last until START + 9000
    // and the final check would fail.
    EXPECT_TRUE(locked(f.feature, name, dir));
    *f.time = START + 5001;
    EXPECT_FALSE(locked(f.feature, name, dir));
}

TEST(UserFeatureTest, NoAttemptsAndNoTimeoutLockForOneMillisecond)
{
    Fixture f;
    // Follows from the inclusive end of a lock: a timeout of 0 still covers the millisecond in
    // which the failure happened.
    const UserDirectory dir = directory(1, 0, 0);
    EXPECT_TRUE(failLogin(f.feature, QStringLiteral("jdoe"), dir));
    *f.time = START + 1;
    EXPECT_FALSE(locked(f.feature, QStringLiteral("jdoe"), dir));
}

TEST(UserFeatureTest, ChangedDirectorySettingsReachTheEntriesOfAllItsUsers)
{
    Fixture f;
    // Ann's two failures exceed the 1 allowed here. Carol's directory allows none, so her single
    // failure is enough.
    const UserDirectory strict = directory(1, 1, 60000);
    const UserDirectory other = directory(2, 0, 60000);
    failLogin(f.feature, QStringLiteral("ann"), strict);
    ASSERT_TRUE(failLogin(f.feature, QStringLiteral("ann"), strict));
    ASSERT_TRUE(failLogin(f.feature, QStringLiteral("carol"), other));
    // Another user's login meets the directory allowing more attempts: ann's
    // entry follows, carol's of another directory keeps its own.
    const UserDirectory lenient = directory(1, 5, 60000);
    EXPECT_FALSE(locked(f.feature, QStringLiteral("bob"), lenient));
    // Ann's two failures are within the 5 now allowed, so she is free although the clock has not
    // moved and her 60000 ms are not over.
    EXPECT_FALSE(locked(f.feature, QStringLiteral("ann"), lenient));
    // The entry is found by name and address, so carol's is met even though the directory passed
    // in has another id. It keeps the limit of 0 from directory 2.
    EXPECT_TRUE(locked(f.feature, QStringLiteral("carol"), lenient));
}

TEST(UserFeatureTest, FailuresAreCountedPerAccountAndClientAddress)
{
    Fixture f;
    const UserDirectory dir = directory(1, 2, 60000);
    struct Case
    {
        const char* name;
        QString failingFrom;
        QString name2; // the account asked about
        QString askingFrom;
        bool locked;
    };
    const QString ann = QStringLiteral("LOCAL/ann");
    // IPv6 clients are counted by the first 64 bits: 2001:db8:1:2::1 and 2001:db8:1:2:ffff::9
    // share the prefix 2001:db8:1:2, while 2001:db8:1:3::1 has another. An IPv4 address written in
    // its IPv6-mapped form counts as the plain IPv4 address.
    const QList<Case> cases = {
        {"the address that failed", QStringLiteral("192.0.2.10"), ann, QStringLiteral("192.0.2.10"), true},
        {"another address", QStringLiteral("192.0.2.10"), ann, QStringLiteral("192.0.2.11"), false},
        {"another account from the address", QStringLiteral("192.0.2.10"), QStringLiteral("LOCAL/bob"),
         QStringLiteral("192.0.2.10"), false},
        {"the same IPv6 /64", QStringLiteral("2001:db8:1:2::1"), ann, QStringLiteral("2001:db8:1:2:ffff::9"), true},
        {"another IPv6 /64", QStringLiteral("2001:db8:1:2::1"), ann, QStringLiteral("2001:db8:1:3::1"), false},
        {"an IPv4-mapped address", QStringLiteral("192.0.2.10"), ann, QStringLiteral("::ffff:192.0.2.10"), true},
    };
    for (const Case& c : cases) {
        // The cases share one feature, so the lock left by the case before has to go first.
        f.feature.releaseAllLockouts();
        // Three failures, one more than the 2 allowed.
        for (int i = 0; i < 3; ++i)
            failLogin(f.feature, ann, dir, c.failingFrom);
        EXPECT_EQ(locked(f.feature, c.name2, dir, c.askingFrom), c.locked) << c.name;
    }
}

TEST(UserFeatureTest, ReleasingLockoutsFreesEveryUserOfEveryDirectory)
{
    Fixture f;
    // No attempts are allowed in either directory, so one failure is enough to lock each user.
    const UserDirectory one = directory(1, 0, 60000);
    const UserDirectory two = directory(2, 0, 60000);
    ASSERT_TRUE(failLogin(f.feature, QStringLiteral("ann"), one));
    ASSERT_TRUE(failLogin(f.feature, QStringLiteral("bob"), two));
    f.feature.releaseAllLockouts();
    EXPECT_FALSE(locked(f.feature, QStringLiteral("ann"), one));
    EXPECT_FALSE(locked(f.feature, QStringLiteral("bob"), two));
}

TEST(UserFeatureTest, ALoginTokenCountsUpToItsExpiryMillisecond)
{
    Fixture f;
    // The settings hold the MD5 digest of the token, and the value offered is compared with it as
    // it stands. The token itself is not passed in.
    const QString digest = tesk::hashString(QStringLiteral("token"), QCryptographicHash::Md5);
    struct Case
    {
        const char* name;
        QVariantMap settings;
        QString offered;
        bool valid;
        quint64 logId; // 0: none
    };
    // An invalid QVariant leaves its key out, so {} in the table stands for a missing setting, not
    // for an empty one.
    const auto settings = [&](const QVariant& token, const QVariant& expiry) {
        QVariantMap map;
        if (token.isValid())
            map.insert(QStringLiteral("reset_password_token"), token);
        if (expiry.isValid())
            map.insert(QStringLiteral("reset_password_token_expiry_date"), expiry);
        return map;
    };
    // A token is good through the millisecond of its expiry and refused one later. Missing data is
    // logged as 3501 and an expired token as 3502, while a token that does not match is refused
    // without either line. The comparison is case-sensitive, so the same digest in upper case does
    // not match.
    const QList<Case> cases = {
        {"expires this millisecond", settings(digest, START), digest, true, 0},
        {"expired a millisecond ago", settings(digest, START - 1), digest, false, 3502},
        {"other token", settings(digest, START + 1000), tesk::hashString(QStringLiteral("other"), QCryptographicHash::Md5), false, 0},
        {"digest in upper case", settings(digest, START + 1000), digest.toUpper(), false, 0},
        {"no token", settings({}, START + 1000), digest, false, 3501},
        {"no expiry", settings(digest, {}), digest, false, 3501},
    };
    for (const Case& c : cases) {
        User user;
        user.name = QStringLiteral("jdoe");
        user.settings = c.settings;
        testsupport::LogCapture log;
        EXPECT_EQ(f.feature.validateUserByLoginToken(user, c.offered), c.valid) << c.name;
        const QList<QString> lines = log.sync();
        for (const quint64 id : {quint64(3501), quint64(3502)})
            EXPECT_EQ(testsupport::linesOf(lines, id).size(), id == c.logId ? 1 : 0) << c.name << " " << id;
        // The stored digest is exactly what a client has to offer, so it must not show up in a log
        // line.
        for (const QString& line : lines)
            EXPECT_FALSE(line.contains(digest)) << c.name;
    }
}

TEST(UserFeatureTest, RandomHexStringsAreUpperCaseHexOfTheLengthAsked)
{
    const QRegularExpression hex(QStringLiteral("\\A[0-9A-F]{36}\\z"));
    const QString first = UserFeature::_generateRandomHexString(36);
    EXPECT_TRUE(hex.match(first).hasMatch()) << first.toStdString();
    // 36 hex digits carry 144 bits, so two equal strings would mean a broken generator and not
    // chance.
    EXPECT_NE(first, UserFeature::_generateRandomHexString(36));
    EXPECT_EQ(UserFeature::_generateRandomHexString(0), QString());
}

TEST(UserFeatureTest, TheEntityInterfaceRefusesOtherTypes)
{
    UserFeature feature(nullptr, QString());
    QString error;
    // The wrong type is reported by an exception, not through the error string. This feature has
    // no database behind it, so the refusal has to come before any access to one.
    EXPECT_EQ(testsupport::thrownMessage([&] { feature.getEntity(tesk::rest::ROLE, 1); }, 0),
              QStringLiteral("Invalid entity type requested"));
    EXPECT_EQ(testsupport::thrownMessage([&] { feature.createEntity(tesk::rest::ZONE, {}, error); }, 0),
              QStringLiteral("Invalid entity type requested"));
}

} // namespace

namespace {

const QString PASSWORD = QStringLiteral("Right-1");

// A local account whose stored hash is of PASSWORD, and the settings a case
// changes on top.
User account(const UserFeature& feature, const QVariantMap& extra = {})
{
    User user;
    user.name = QStringLiteral("jdoe");
    user.settings = {{QStringLiteral("salt"), SALT}, {QStringLiteral("password"), feature._hashPassword(PASSWORD, SALT)}};
    // The extras are applied last so that they can replace the salt or the hash set above, or take
    // one of them away.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
        if (it.value().isValid())
            user.settings.insert(it.key(), it.value());
        else
            user.settings.remove(it.key());
    }
    return user;
}

// The ids a login check may log: 1861 for a missing salt or password, 1833 for the failure that
// locks, 3499 for an expired password, 3500 for a password change dated in the future.
const QList<quint64> LOGIN_IDS{1861, 1833, 3499, 3500};

struct LoginCase
{
    const char* name;
    QVariantMap settings; // an invalid value removes the key
    QString password;
    bool accepted;
    quint64 logId; // 0: none
    qint64 expiryOut; // what passwordExpiry holds after the call; -1 untouched
};

QList<LoginCase> loginCases()
{
    const QString expiry = QStringLiteral("password_expiry_date");
    const QString changed = QStringLiteral("last_password_change_timestamp");
    // The password is checked before the expiry: an expired account with a wrong password logs
    // nothing and leaves the expiry at -1. With the right password the expiry is handed out even
    // though the login is refused, so a caller can see the date. Both time limits include the
    // current millisecond: an expiry at START is still good, and so is a change made at START.
    return {
        {"right password", {}, PASSWORD, true, 0, -1},
        {"wrong password", {}, QStringLiteral("wrong"), false, 0, -1},
        {"no salt", {{QStringLiteral("salt"), QVariant()}}, PASSWORD, false, 1861, -1},
        {"no password", {{QStringLiteral("password"), QVariant()}}, PASSWORD, false, 1861, -1},
        // A login with the older single hash rewrites it: userfeature_it.cpp.
        {"expires this millisecond", {{expiry, START}}, PASSWORD, true, 0, START},
        {"expired a millisecond ago", {{expiry, START - 1}}, PASSWORD, false, 3499, START - 1},
        {"expired, wrong password", {{expiry, START - 1}}, QStringLiteral("wrong"), false, 0, -1},
        {"changed this millisecond", {{changed, START}}, PASSWORD, true, 0, -1},
        {"changed a millisecond from now", {{changed, START + 1}}, PASSWORD, false, 3500, -1},
    };
}

// Runs the table on a fresh feature each, with the log lines each case left
// behind; reported: whether the messages are written.
void runLoginCases(const std::function<QList<QString>(const std::function<void()>&)>& logged, bool reported)
{
    for (const LoginCase& c : loginCases()) {
        // With a fresh feature, the single failure of a case stays below the 3 allowed, so no lock
        // disturbs the table.
        Fixture f;
        const UserDirectory dir = directory(1, 3, 60000);
        // A mark that no case uses as an expiry date, to show whether validateUser wrote to the
        // variable at all.
        qint64 expiry = -1;
        bool accepted = false;
        // The caller supplies how the lines are collected, so the same table runs with the
        // messages written and with them suppressed.
        const QList<QString> lines = logged([&] {
            accepted = f.feature.validateUser(account(f.feature, c.settings), dir, c.password,
                                              QStringLiteral("10.0.0.7"), &expiry);
        });
        EXPECT_EQ(accepted, c.accepted) << c.name;
        EXPECT_EQ(expiry, c.expiryOut) << c.name;
        for (const quint64 id : LOGIN_IDS)
            EXPECT_EQ(testsupport::linesOf(lines, id).size(), reported && id == c.logId ? 1 : 0) << c.name << " " << id;
        // Whatever its id, no line may contain the password or the salt.
        for (const QString& line : lines) {
            EXPECT_FALSE(line.contains(PASSWORD)) << c.name;
            EXPECT_FALSE(line.contains(SALT)) << c.name;
        }
    }
}

TEST(UserFeatureLoginTest, ALoginIsCheckedForDataPasswordExpiryAndClock)
{
    runLoginCases([](const std::function<void()>& call) {
        testsupport::LogCapture log;
        call();
        return log.sync();
    }, true);
}

TEST(UserFeatureLoginTest, SuppressedMessagesChangeNoResult)
{
    // Moves the four messages to DUMP, which the output below, set to INFO, does not write. The
    // results in the table must stay the same without them.
    Log::LogOverride quiet;
    for (const quint64 id : LOGIN_IDS)
        quiet.add(id, Log::DUMP);
    runLoginCases([&](const std::function<void()>& call) {
        // Shared with the output, so the lines can still be read after clearOutputs has dropped
        // it.
        auto sink = std::make_shared<testsupport::LineSink>();
        Log::Logger* logger = Log::Logger::getInstance();
        logger->clearOutputs();
        logger->addOutput(new testsupport::CollectingOutput(sink, new Log::StreamFormatter), Log::INFO, quiet);
        logger->startAllOutputs();
        call();
        // Lines may reach the output after the call has returned. This last line is written and
        // waited for, so that a message missing from the list was really suppressed and is not
        // just late.
        TESK_LOG(Log::ERROR, 1, QStringLiteral("test"), QStringLiteral("end of case"));
        EXPECT_TRUE(sink->waitForContaining(QStringLiteral("end of case")));
        // The logger is one instance for the whole process, so the output and the override are
        // taken off again, or later tests would run with them.
        logger->clearOutputs();
        logger->setLogOverride({});
        return sink->lines();
    }, false);
}

TEST(UserFeatureLoginTest, TheAttemptThatLocksTheAccountIsTheOnlyOneReported)
{
    Fixture f;
    // One failure is tolerated, so the second wrong password is the one that locks and gets
    // reported.
    const UserDirectory dir = directory(1, 1, 60000);
    const User user = account(f.feature);
    testsupport::LogCapture log;
    EXPECT_FALSE(f.feature.validateUser(user, dir, QStringLiteral("wrong"), QStringLiteral("10.0.0.7")));
    EXPECT_EQ(log.countId(1833), 0);
    EXPECT_FALSE(f.feature.validateUser(user, dir, QStringLiteral("wrong"), QStringLiteral("10.0.0.7")));
    EXPECT_EQ(log.countId(1833), 1);
    // Locked: the right password is refused too, and nothing more is said.
    EXPECT_FALSE(f.feature.validateUser(user, dir, PASSWORD, QStringLiteral("10.0.0.7")));
    EXPECT_FALSE(f.feature.validateUser(user, dir, QStringLiteral("wrong"), QStringLiteral("10.0.0.7")));
    // This counts lines of every id, so the four refused logins together leave just the one
    // message about the lock.
    EXPECT_EQ(log.sync().size(), 1);
    *f.time = START + 60001;
    // The clock stood at START for all the refusals, so the lock covers START + 60000 and is over
    // one millisecond later.
    EXPECT_TRUE(f.feature.validateUser(user, dir, PASSWORD, QStringLiteral("10.0.0.7")));
}

TEST(UserFeatureLoginTest, MissingDataBooksNoFailedAttempt)
{
    Fixture f;
    // With no attempts allowed, a single booked failure would lock the account. That the complete
    // account logs in from the same address afterwards shows that the missing salt booked none.
    const UserDirectory dir = directory(1, 0, 60000);
    User noSalt = account(f.feature, {{QStringLiteral("salt"), QVariant()}});
    EXPECT_FALSE(f.feature.validateUser(noSalt, dir, PASSWORD, QStringLiteral("10.0.0.7")));
    EXPECT_TRUE(f.feature.validateUser(account(f.feature), dir, PASSWORD, QStringLiteral("10.0.0.7")));
}

// The hash is by far the slowest part of a login. A refusal that skipped it would come back
// sooner, and its timing would tell the client something about the stored account.
TEST(UserFeatureLoginTest, EveryLoginComputesExactlyOnePasswordHash)
{
    struct Case
    {
        const char* name;
        QVariantMap settings; // an invalid value removes the key
        QString password;
    };
    // The last two stored values can be refused without hashing, one for its count of 1 and one
    // for having no known form. They are the cases where a hash has to be computed just for its
    // cost.
    const QList<Case> cases = {
        {"right password", {}, PASSWORD},
        {"wrong password", {}, QStringLiteral("wrong")},
        {"stored count out of bounds", {{QStringLiteral("password"), QString(QStringLiteral("pbkdf2-sha256$1$") + QString(64, u'a'))}},
         PASSWORD},
        {"no known stored form", {{QStringLiteral("password"), QStringLiteral("plain")}}, PASSWORD},
    };
    for (const Case& c : cases) {
        Fixture f;
        const User user = account(f.feature, c.settings);
        // Read after account() has made its own hash, so the difference holds what validateUser
        // computes and nothing else.
        const quint64 before = UserFeatureTestAccess::loginHashes(f.feature);
        f.feature.validateUser(user, directory(1, 3, 60000), c.password, QStringLiteral("10.0.0.7"));
        EXPECT_EQ(UserFeatureTestAccess::loginHashes(f.feature) - before, 1u) << c.name;
    }
    Fixture f;
    // Does the work of one login hash with no user at hand, and is counted like one.
    f.feature.spendPasswordHash(PASSWORD);
    EXPECT_EQ(UserFeatureTestAccess::loginHashes(f.feature), 1u);
}

TEST(UserFeatureLoginTest, AnAccountLockedFromOneAddressLogsInFromAnother)
{
    Fixture f;
    const UserDirectory dir = directory(1, 2, 60000);
    const User user = account(f.feature);
    // Three failures against 2 allowed lock the account, but just for the address they came from.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(f.feature.validateUser(user, dir, QStringLiteral("wrong"), QStringLiteral("10.0.0.7")));
    EXPECT_FALSE(f.feature.validateUser(user, dir, PASSWORD, QStringLiteral("10.0.0.7")));
    EXPECT_TRUE(f.feature.validateUser(user, dir, PASSWORD, QStringLiteral("10.0.0.8")));
}

TEST(UserFeatureLoginTest, ConcurrentFailedLoginsOfOneAccountAreCountedExactly)
{
    constexpr int threads = 16;
    struct Case
    {
        const char* name;
        qint64 attempts;
        int suspendedLines;
        bool lockedAfter;
    };
    // 16 threads fail once each. With 15 allowed, the sixteenth failure must lock and write one
    // line, and a lost count would leave the account open. With 16 allowed, a failure counted
    // twice would lock it.
    const QList<Case> cases = {
        {"one failure more than allowed", threads - 1, 1, true},
        {"as many as allowed", threads, 0, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        const UserDirectory dir = directory(1, c.attempts, 60000);
        const User user = account(f.feature);
        testsupport::LogCapture log;
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            // The clock stands still, so all the failures fall within the same minute, whatever
            // order the threads run in.
            pool.emplace_back([&] {
                EXPECT_FALSE(f.feature.validateUser(user, dir, QStringLiteral("wrong"), QStringLiteral("10.0.0.7")));
            });
        }
        // The threads use the feature, the user and the directory by reference, so they must end
        // before these go out of scope, and before the lines and the lock are looked at.
        for (std::thread& t : pool)
            t.join();
        EXPECT_EQ(log.countId(1833), c.suspendedLines) << c.name;
        // The right password shows the state left behind: it is accepted exactly when no lock was
        // set.
        EXPECT_EQ(f.feature.validateUser(user, dir, PASSWORD, QStringLiteral("10.0.0.7")), !c.lockedAfter) << c.name;
    }
}


// lockoutName puts the directory name in front of the account and takes from the type whether
// spellings are folded.
UserDirectory directoryOfType(tesk::rest::UserDirectoryType type)
{
    UserDirectory directory;
    directory.name = QStringLiteral("ACME");
    directory.type = type;
    return directory;
}

class DirectoryLockoutNameTest : public testing::TestWithParam<testsupport::DirectorySpelling>
{
};

TEST_P(DirectoryLockoutNameTest, ASpellingTheServerFoldsCountsAsTheAccount)
{
    for (const auto type : {tesk::rest::UserDirectoryType::Ldap, tesk::rest::UserDirectoryType::ActiveDirectory}) {
        const UserDirectory directory = directoryOfType(type);
        // If one of these spellings had a key of its own, failures for the same account would be
        // spread over several counts, and each would allow the full number of attempts.
        EXPECT_EQ(UserFeature::lockoutName(GetParam().account, directory),
                  UserFeature::lockoutName(QStringLiteral("alice"), directory))
            << UserDirectory::userDirectoryTypeToString(type).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Spellings, DirectoryLockoutNameTest, testing::ValuesIn(testsupport::aliceSpellings()),
                         testsupport::rowName<testsupport::DirectorySpelling>);

// Folding joins only what the server joins: names it tells apart stay apart.
TEST(UserFeatureLoginTest, DirectoryNamesTheServerTellsApartCountApart)
{
    const UserDirectory directory = directoryOfType(tesk::rest::UserDirectoryType::Ldap);
    const QString alice = UserFeature::lockoutName(QStringLiteral("alice"), directory);
    EXPECT_EQ(alice, QStringLiteral("ACME/alice"));
    // The blank inside "al ice", the accent in "álice" and the empty name must all survive the
    // folding as differences.
    for (const QString& other : {QStringLiteral("alicia"), QStringLiteral("al ice"), QStringLiteral("alice2"),
                                 QStringLiteral("bob"), QStringLiteral("álice"), QString()})
        EXPECT_NE(UserFeature::lockoutName(other, directory), alice) << other.toStdString();
    EXPECT_EQ(UserFeature::lockoutName(QStringLiteral("al  \t ice"), directory),
              UserFeature::lockoutName(QStringLiteral("al ice"), directory))
        << "a run of blanks inside is one space";
    // Lower-casing alone leaves ß as it is and turns STRASSE into strasse. Full case folding maps
    // ß to ss, so both become the same name.
    EXPECT_EQ(UserFeature::lockoutName(QStringLiteral("straße"), directory),
              UserFeature::lockoutName(QStringLiteral("STRASSE"), directory))
        << "full case folding";
}

// The local store finds an account under its exact name only, so no other
// spelling can try its password.
TEST(UserFeatureLoginTest, ALocalAccountCountsUnderItsExactName)
{
    const UserDirectory directory = directoryOfType(tesk::rest::UserDirectoryType::Local);
    // Upper case, a leading blank and the full-width letter U+FF41 are differences that folding
    // for a directory server would remove. Here the name must come back unchanged behind the
    // directory prefix.
    for (const QString& name : {QStringLiteral("ann"), QStringLiteral("ANN"), QStringLiteral(" ann"),
                                QStringLiteral("\uff41nn")})
        EXPECT_EQ(UserFeature::lockoutName(name, directory), QStringLiteral("ACME/") + name) << name.toStdString();
}

} // namespace

}  // namespace userfeature_test
