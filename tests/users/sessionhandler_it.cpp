/*
 * Opens, looks up, expires and removes login sessions against users stored in a test database, and
 * checks which calls succeed and what state they leave. Tests set the rules through notify() or
 * single setters, move a hand-driven millisecond clock where time matters, and read the handler's
 * inner state through Access. The users table is refilled before each test, so user ids are
 * predictable. Later tests feed settings from a configuration store, then repeat the work with a
 * second handler that lives on its own event loop thread and is called from other threads as well
 * as from that one.
 */
#include "users/sessionhandler.h"

#include "common/foundation/logtestsupport.h"
#include "rest/configdb.h"
#include "rest/sessionsettings.h"
#include "sessiontestaccess.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/testeventloopthread.h"
#include "users/userfeature.h"

#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <thread>

using tesk::rest::SessionHandler;
using tesk::rest::User;
using Access = tesk::rest::SessionHandlerTestAccess;
namespace sessionsetting = tesk::rest::sessionsetting;
using namespace testsupport::clients;

namespace {

// The ids follow from the order of the INSERT in SetUp(): ann's row comes first and gets 1, bob's
// gets 2.
constexpr quint64 ANN = 1;
constexpr quint64 BOB = 2;

// Both time-outs are in milliseconds, and 0 switches one off: (false, true, 300000, 60000) ends a
// session after five idle minutes, or one minute after its start however busy it is.
QVariantMap sessionSettings(bool crossIp, bool duplicates, int timeout, int absoluteTimeout)
{
    return {{sessionsetting::ALLOW_CROSS_IP, crossIp},
            {sessionsetting::ALLOW_DUPLICATE, duplicates},
            {sessionsetting::TIMEOUT, timeout},
            {sessionsetting::ABSOLUTE_TIMEOUT, absoluteTimeout}};
}

// Local users "ann" (1) and "bob" (2) on the test cluster; a handler on the
// test's thread with a clock the test moves.
class SessionHandlerIT : public testsupport::DbpgSuite<SessionHandlerIT>
{
public:
    static constexpr const char* database = "sessionhandler_it";
    static constexpr const char* instance = "sessionhandler-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        // RESTART IDENTITY sets the id counter back to 1. Without it the ids would go on counting
        // from the previous test and ANN and BOB would match no row.
        testsupport::runSql(setup, QStringLiteral(
            "TRUNCATE setup.shared_user, setup.shared_user_role RESTART IDENTITY;"
            "INSERT INTO setup.shared_user (name, directory_id, active) VALUES ('ann', 1, 1), ('bob', 1, 1)"));
        users.initFeature(manager, nullptr, nullptr);
    }

    // Opens the session and answers its token; fails the test otherwise.
    QString open(const QString& user, const QString& sessionId, const QString& address = HOST)
    {
        // EXPECT rather than ASSERT, because the fatal macros can't be used in a function that
        // returns a value. A caller that depends on the session therefore carries on after a
        // failure.
        QString token;
        QString error;
        EXPECT_TRUE(handler.addSession(user, sessionId, address, token, error)) << error.toStdString();
        return token;
    }

    // Answers 0 where the look-up finds nobody. The default token is empty, which skips the token
    // check, so such a call tests just the id, the address and the time-outs.
    quint64 lookUp(const QString& sessionId, const QString& address = HOST, const QString& token = QString())
    {
        return handler.getUserForSession(sessionId, address, token).id();
    }

    // The handler keeps working with this object, so it is declared first: members are built in
    // this order and destroyed in reverse. The clock comes last because it is installed in the
    // finished handler.
    tesk::rest::UserFeature users{nullptr, QString()};
    SessionHandler handler{&users};
    std::shared_ptr<std::atomic<qint64>> time = Access::manualClock(handler, START);
};

TEST_F(SessionHandlerIT, UntilTheFirstNotificationTheHandlersOwnValuesHold)
{
    // The fields stand in the order of sessionSettings(): cross-address use, duplicates, idle
    // time-out, absolute time-out.
    const Access::Settings initial{true, false, 300000, 0};
    EXPECT_EQ(Access::settings(handler), initial);
    EXPECT_EQ(Access::cleanupInterval(handler), 300000);
    EXPECT_TRUE(Access::cleanupRunning(handler));

    // A notification replaces the whole set. The idle time-out isn't named here, and it drops from
    // 300000 to 0 instead of keeping its former value.
    handler.notify(sessionsetting::PATH, {{sessionsetting::ALLOW_CROSS_IP, true}});
    const Access::Settings missing{true, false, 0, 0};
    EXPECT_EQ(Access::settings(handler), missing);
}

// The limit itself still counts as alive: a session ends when its idle time is greater than the
// time-out, not equal to it.
TEST_F(SessionHandlerIT, ASessionEndsAfterExactlyItsIdleTime)
{
    handler.notify(sessionsetting::PATH, sessionSettings(false, true, 300000, 0));
    open(QStringLiteral("ann"), QStringLiteral("s1"));
    *time += 300000;
    EXPECT_EQ(lookUp(QStringLiteral("s1")), ANN) << "idle exactly the time-out";
    // The successful look-up restarts the idle time, so the next step of 300001 is measured from
    // here and is one millisecond too long.
    EXPECT_EQ(Access::points(handler, QStringLiteral("s1"))->lastUsed, START + 300000);
    *time += 300001;
    EXPECT_EQ(lookUp(QStringLiteral("s1")), 0u);
    EXPECT_TRUE(Access::sessionIds(handler).isEmpty()) << "the look-up swept it";
}

TEST_F(SessionHandlerIT, WithoutTimeOutsSessionsNeverEnd)
{
    // The step below is a year, 31536000000 ms. That doesn't fit a 32-bit int, hence the qint64 at
    // the head of the product.
    handler.notify(sessionsetting::PATH, sessionSettings(false, true, 0, 0));
    open(QStringLiteral("ann"), QStringLiteral("s1"));
    *time += qint64(365) * 24 * 3600 * 1000;
    // The sweep is run by hand, so both ways of ending a session, the sweep and the look-up, get
    // their chance to drop it.
    Access::sweep(handler);
    EXPECT_EQ(lookUp(QStringLiteral("s1")), ANN);
}

TEST_F(SessionHandlerIT, TheAbsolutePeriodEndsABusySessionAndSavedSettingsNeverLengthenIt)
{
    handler.notify(sessionsetting::PATH, sessionSettings(false, true, 300000, 60000));
    open(QStringLiteral("ann"), QStringLiteral("s1"));
    // A look-up each second keeps the idle time at 1000 ms at most, far below 300000, so only the
    // absolute period can end the session. At second 60 exactly 60000 ms have passed, which is
    // still allowed.
    for (int second = 1; second <= 60; ++second) {
        *time = START + second * 1000;
        ASSERT_EQ(lookUp(QStringLiteral("s1")), ANN) << second;
    }
    *time = START + 60001;
    EXPECT_EQ(lookUp(QStringLiteral("s1")), 0u);

    // Saving the settings again gives a live session no new period: a
    // stolen session must not be kept alive that way. A new one starts its own.
    open(QStringLiteral("ann"), QStringLiteral("s2"));
    *time = START + 100000;
    // The values are the same as before, yet this is a full notification. If it restarted periods,
    // s2 would now begin at START + 100000 and outlive the checks below.
    handler.notify(sessionsetting::PATH, sessionSettings(false, true, 300000, 60000));
    EXPECT_EQ(Access::points(handler, QStringLiteral("s2"))->absoluteStart, START + 60001);
    open(QStringLiteral("ann"), QStringLiteral("s3"));
    EXPECT_EQ(Access::points(handler, QStringLiteral("s3"))->absoluteStart, START + 100000);
    *time = START + 120001;
    // s2 began at START + 60001, so it is 60000 ms old here and 60001 ms old one step later. s3 is
    // then 20002 ms old and stays.
    EXPECT_EQ(lookUp(QStringLiteral("s2")), ANN);
    *time = START + 120002;
    EXPECT_EQ(lookUp(QStringLiteral("s2")), 0u);
    EXPECT_EQ(lookUp(QStringLiteral("s3")), ANN);
}

// With an idle time-out set, the interval is the smaller of the two time-outs, leaving out an
// absolute one of 0. With an idle time-out of 0 it is 30000, even where the absolute time-out is
// 60000.
TEST_F(SessionHandlerIT, TheSweepFollowsTheShorterTimeOut)
{
    struct Case
    {
        int timeout;
        int absoluteTimeout;
        int interval;
    };
    const QList<Case> cases{
        {300000, 0, 300000},     {300000, 60000, 60000}, {300000, 300000, 300000},
        {300000, 600000, 300000}, {0, 0, 30000},          {0, 60000, 30000},
    };
    for (const Case& c : cases) {
        handler.notify(sessionsetting::PATH, sessionSettings(false, true, c.timeout, c.absoluteTimeout));
        EXPECT_EQ(Access::cleanupInterval(handler), c.interval) << c.timeout << " " << c.absoluteTimeout;
    }
    // The idle time-out alone waits for the next absolute one.
    handler.setSessionTimeout(120000);
    // The last case left 0 and 60000, hence 30000. Had the idle setter recomputed the interval, it
    // would be 60000, the smaller of 120000 and 60000. The absolute setter does recompute it, so
    // callers that change both must set the idle one first.
    EXPECT_EQ(Access::cleanupInterval(handler), 30000);
    handler.setSessionAbsoluteTimeout(0);
    EXPECT_EQ(Access::cleanupInterval(handler), 120000);
}

TEST_F(SessionHandlerIT, ANewSessionNeedsAFreeIdAndAKnownUser)
{
    const QString token = open(QStringLiteral("ann"), QStringLiteral("s1"));
    struct Case
    {
        const char* name;
        QString user;
        QString sessionId;
        QString error;
    };
    // The second case is wrong in both respects and reports session_id, which fixes the order of
    // the checks: the id is tested before the user.
    const QList<Case> cases{
        {"id of another user's session", QStringLiteral("bob"), QStringLiteral("s1"), QStringLiteral("session_id")},
        {"id in use, unknown user", QStringLiteral("nobody"), QStringLiteral("s1"), QStringLiteral("session_id")},
        {"unknown user", QStringLiteral("nobody"), QStringLiteral("s2"), QStringLiteral("invalid_user")},
    };
    for (const Case& c : cases) {
        QString newToken = QStringLiteral("untouched");
        QString error;
        EXPECT_FALSE(handler.addSession(c.user, c.sessionId, HOST, newToken, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // A refused login leaves the caller's token alone, so a caller must go by the return value
        // and not by the token.
        EXPECT_EQ(newToken, QStringLiteral("untouched")) << c.name;
    }
    // The refusals also leave the existing session as it was, with the same owner and token.
    EXPECT_EQ(Access::sessionIds(handler), QStringList{QStringLiteral("s1")});
    EXPECT_EQ(handler.getTokenForSession(QStringLiteral("s1")), token);
    EXPECT_EQ(lookUp(QStringLiteral("s1"), HOST, token), ANN);
}

TEST_F(SessionHandlerIT, WithoutDuplicatesALoginEndsOnlyTheUsersSmallestOlderSession)
{
    // Duplicates are allowed at first so that ann can collect three sessions. They are opened as
    // b, a, c to tell the smallest id from the one opened first.
    handler.notify(sessionsetting::PATH, sessionSettings(false, true, 300000, 0));
    for (const char* id : {"b", "a", "c"})
        open(QStringLiteral("ann"), QString::fromLatin1(id));
    open(QStringLiteral("bob"), QStringLiteral("0"));

    // Forbidding duplicates ends nothing by itself; it takes effect at the next login.
    handler.notify(sessionsetting::PATH, sessionSettings(false, false, 300000, 0));
    QString token;
    QString error = QStringLiteral("untouched");
    ASSERT_TRUE(handler.addSession(QStringLiteral("ann"), QStringLiteral("d"), HOST, token, error));
    EXPECT_EQ(error, QStringLiteral("untouched"));
    // Of ann's sessions just "a" went, though "b" was opened earlier, and "c" stayed too. Bob's
    // "0" is smaller still but belongs to another user. The ids are listed in ascending order, not
    // in order of opening.
    EXPECT_EQ(Access::sessionIds(handler), (QStringList{"0", "b", "c", "d"}));

    // An unknown user ends nobody's session.
    EXPECT_FALSE(handler.addSession(QStringLiteral("nobody"), QStringLiteral("e"), HOST, token, error));
    EXPECT_EQ(Access::sessionIds(handler).size(), 4);
}

TEST_F(SessionHandlerIT, ASessionAnswersOnlyItsOwnClientUnlessCrossAddressSessionsAreAllowed)
{
    struct Case
    {
        bool crossIp;
        QString opened;
        QString asked;
        bool answers;
    };
    // The client rule's own rows are SameClientTest's; these show that the
    // store follows it and the setting.
    const QList<Case> cases{
        {false, LOOPBACK4, LOOPBACK6, true},
        {false, HOST, OTHER_HOST, false},
        {false, LOOPBACK4, HOST, false},
        {true, HOST, OTHER_HOST, true},
        {true, LOOPBACK6, HOST, true},
    };
    for (const Case& c : cases) {
        // Each row opens "s1" again, and an id in use is refused, so the previous row's session
        // has to go first.
        handler.removeAllSessions({});
        handler.notify(sessionsetting::PATH, sessionSettings(c.crossIp, true, 300000, 0));
        open(QStringLiteral("ann"), QStringLiteral("s1"), c.opened);
        const std::string row = c.opened.toStdString() + " -> " + c.asked.toStdString();
        EXPECT_EQ(lookUp(QStringLiteral("s1"), c.asked), c.answers ? ANN : 0u) << row;
        EXPECT_EQ(lookUp(QStringLiteral("s1"), c.opened), ANN) << "a refusal keeps the session: " << row;
    }
}

TEST_F(SessionHandlerIT, AWrongTokenIsRefusedAndAnEmptyOneNotChecked)
{
    const QString token = open(QStringLiteral("ann"), QStringLiteral("s1"));
    *time += 1000;
    // The first 43 characters agree with the real token, so a comparison that stopped there would
    // accept this one.
    EXPECT_EQ(lookUp(QStringLiteral("s1"), HOST, token.left(43) + QStringLiteral("A")), 0u);
    // A token without capitals would equal its lower-case form, and the next check would then
    // present the right token.
    ASSERT_NE(token.toLower(), token);
    EXPECT_EQ(lookUp(QStringLiteral("s1"), HOST, token.toLower()), 0u) << "tokens are case-sensitive";
    // The clock moved on by 1000 before the refused look-ups, so a refusal that counted as use
    // would show START + 1000 here.
    EXPECT_EQ(Access::points(handler, QStringLiteral("s1"))->lastUsed, START) << "a refusal is no use";
    EXPECT_EQ(lookUp(QStringLiteral("s1"), HOST, QString()), ANN);
    EXPECT_EQ(lookUp(QStringLiteral("s1"), HOST, token), ANN);
}

// Asking for the token checks no time-out and removes nothing, unlike getUserForSession(). The
// session is 5000 ms idle with 1000 allowed, and its token is answered until a sweep drops it.
TEST_F(SessionHandlerIT, TheTokenOfAnEndedButUnsweptSessionIsStillKnown)
{
    handler.notify(sessionsetting::PATH, sessionSettings(false, true, 1000, 0));
    const QString token = open(QStringLiteral("ann"), QStringLiteral("s1"));
    *time += 5000;
    EXPECT_EQ(handler.getTokenForSession(QStringLiteral("s1")), token);
    EXPECT_EQ(handler.getTokenForSession(QStringLiteral("s2")), QString());
    Access::sweep(handler);
    EXPECT_EQ(handler.getTokenForSession(QStringLiteral("s1")), QString());
}

TEST_F(SessionHandlerIT, SessionsAreRemovedByIdByUserOrAllButTheKeptOnes)
{
    // Duplicates are off by default, so opening a2 ends a1. That is why a1 is absent from the list
    // below.
    for (const char* id : {"a1", "a2"})
        open(QStringLiteral("ann"), QString::fromLatin1(id));
    handler.setAllowDuplicateSession(true);
    open(QStringLiteral("ann"), QStringLiteral("a3"));
    open(QStringLiteral("bob"), QStringLiteral("b1"));
    EXPECT_EQ(Access::sessionIds(handler), (QStringList{"a2", "a3", "b1"}));

    QString error;
    EXPECT_FALSE(handler.removeSession(QStringLiteral("zz"), error));
    EXPECT_EQ(error, QStringLiteral("session_id"));
    EXPECT_TRUE(handler.removeSessionsByUser(users.getUserById(ANN), error));
    EXPECT_EQ(Access::sessionIds(handler), QStringList{QStringLiteral("b1")});
    // The error still holds the text of the refused removal. It is cleared so that the check after
    // the next call shows that the call wrote none.
    error.clear();
    EXPECT_TRUE(handler.removeSessionsByUser(users.getUserById(ANN), error)) << "none left is no failure";
    EXPECT_EQ(error, QString());

    open(QStringLiteral("ann"), QStringLiteral("a4"));
    open(QStringLiteral("ann"), QStringLiteral("a5"));
    // The list names the sessions to keep. "gone" matches none and does no harm; a5 is the one
    // removed.
    EXPECT_TRUE(handler.removeAllSessions({QStringLiteral("a4"), QStringLiteral("b1"), QStringLiteral("gone")}));
    EXPECT_EQ(Access::sessionIds(handler), (QStringList{"a4", "b1"}));
    EXPECT_TRUE(handler.removeSession(QStringLiteral("a4"), error));
    EXPECT_TRUE(handler.removeAllSessions({}));
    EXPECT_TRUE(Access::sessionIds(handler).isEmpty());
}

TEST_F(SessionHandlerIT, TheSessionOfADeletedUserFindsNobodyButCountsAsUsed)
{
    open(QStringLiteral("bob"), QStringLiteral("s1"));
    // The row is switched off directly in the database, so the handler isn't told and still holds
    // the session.
    testsupport::runSql(setup, QStringLiteral("UPDATE setup.shared_user SET active = 0 WHERE user_id = 2"));
    *time += 7000;
    const User user = handler.getUserForSession(QStringLiteral("s1"), HOST, QString());
    EXPECT_EQ(user.id(), 0u);
    // The session itself passed its checks and was marked as used before the user turned out to be
    // missing. A refusal for a wrong token, by contrast, leaves lastUsed alone.
    EXPECT_EQ(Access::points(handler, QStringLiteral("s1"))->lastUsed, START + 7000);
}

TEST_F(SessionHandlerIT, SessionIdsAndTokensNeverReachALogLine)
{
    // Capturing starts before the first login. The calls below then pass through opening, a
    // refused login, a refused look-up, a successful one and removal, since each could log in its
    // own way.
    testsupport::LogCapture log;
    const QString token = open(QStringLiteral("ann"), QStringLiteral("secret-session-id"));
    QString refusedToken;
    QString error;
    handler.addSession(QStringLiteral("nobody"), QStringLiteral("secret-session-id"), HOST, refusedToken, error);
    lookUp(QStringLiteral("secret-session-id"), OTHER_HOST, QStringLiteral("wrong"));
    lookUp(QStringLiteral("secret-session-id"), HOST, token);
    handler.removeSession(QStringLiteral("secret-session-id"), error);
    for (const QString& line : log.sync()) {
        EXPECT_FALSE(line.contains(QLatin1String("secret-session-id"))) << line.toStdString();
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
    }
}

// Announces every value as stored.
class AcceptingValidator : public tesk::rest::ConfigDb::Validator
{
public:
    QString validate(const QVariantMap&) override { return {}; }
};

TEST_F(SessionHandlerIT, SettingsArriveFromTheConfigurationStoreAtOnceAndAfterEveryChange)
{
    // The store is local to the test and is destroyed before the fixture's handler, so its
    // listener outlives it.
    tesk::rest::ConfigDb store;
    store.init(manager);
    store.addValidator(sessionsetting::PATH, new AcceptingValidator);
    store.setDefaultConfiguration(sessionsetting::PATH, QStringLiteral("{}"));
    QString error;
    ASSERT_TRUE(store.setConfiguration(sessionsetting::PATH, sessionSettings(false, true, 120000, 0), QString(), error))
        << error.toStdString();

    // Opened before the handler listens, so under its built-in settings, which have no absolute
    // time-out.
    open(QStringLiteral("ann"), QStringLiteral("s1"));
    store.addListener(&handler);
    // Registering alone delivers the stored values; no change is needed to trigger it.
    EXPECT_EQ(Access::settings(handler), (Access::Settings{false, true, 120000, 0}));
    EXPECT_EQ(Access::cleanupInterval(handler), 120000);

    *time += 5000;
    ASSERT_TRUE(store.setConfiguration(sessionsetting::PATH, sessionSettings(true, false, 0, 60000), QString(), error));
    EXPECT_EQ(Access::settings(handler), (Access::Settings{true, false, 0, 60000}));
    // The absolute time-out is switched on 5000 ms into the session, yet its period counts from
    // the opening and not from the change.
    EXPECT_EQ(Access::points(handler, QStringLiteral("s1"))->absoluteStart, START) << "kept through the change";
}

// The handler on a thread of its own, as in the core.
class SessionHandlerThreadIT : public SessionHandlerIT
{
protected:
    void SetUp() override
    {
        SessionHandlerIT::SetUp();
        thread.start();
        // A QObject belongs to the thread that creates it, so the handler is built on the new
        // thread, not merely handed to it.
        threaded = tesk::callOnOwnerThread(&thread, [&] { return std::make_unique<SessionHandler>(&users); });
    }

    // Destroyed on its own thread while that thread still runs. Left to the fixture's destructor,
    // it would be destroyed on the test's thread.
    void TearDown() override { tesk::runOnOwnerThread(&thread, [&] { threaded.reset(); }); }

    testsupport::TestEventLoopThread thread;
    std::unique_ptr<SessionHandler> threaded;
};

TEST_F(SessionHandlerThreadIT, OperationsWorkFromAnyThreadAndFromTheHandlersOwn)
{
    ASSERT_EQ(threaded->thread(), &thread);
    QString token;
    QString error;
    ASSERT_TRUE(threaded->addSession(QStringLiteral("ann"), QStringLiteral("s1"), HOST, token, error));
    EXPECT_EQ(threaded->getUserForSession(QStringLiteral("s1"), HOST, token).id(), ANN);
    EXPECT_EQ(threaded->getTokenForSession(QStringLiteral("s1")), token);

    // On its own thread each call runs directly rather than waiting on itself.
    tesk::runOnOwnerThread(threaded.get(), [&] {
        EXPECT_EQ(QThread::currentThread(), &thread);
        QString ownToken;
        QString ownError;
        EXPECT_TRUE(threaded->addSession(QStringLiteral("bob"), QStringLiteral("s2"), HOST, ownToken, ownError));
        EXPECT_EQ(threaded->getUserForSession(QStringLiteral("s2"), HOST, ownToken).id(), BOB);
        EXPECT_EQ(threaded->getTokenForSession(QStringLiteral("s2")), ownToken);
        threaded->notify(sessionsetting::PATH, sessionSettings(false, true, 300000, 60000));
        EXPECT_TRUE(threaded->removeSession(QStringLiteral("s2"), ownError));
        // Bob's only session went with the line before, so this removes nothing and still
        // succeeds.
        EXPECT_TRUE(threaded->removeSessionsByUser(users.getUserById(BOB), ownError));
        EXPECT_TRUE(threaded->removeAllSessions({QStringLiteral("s1")}));
    });
    // Can be checked at once: the notification ran on the handler's own thread, inside a block
    // that has finished by now.
    EXPECT_EQ(Access::cleanupInterval(*threaded), 60000);

    // From another thread the interval follows without the setter waiting.
    threaded->notify(sessionsetting::PATH, sessionSettings(false, true, 120000, 0));
    // The change reaches the timer later, on the handler's thread, so a single check could still
    // read 60000.
    EXPECT_TRUE(testsupport::spinUntil([&] { return Access::cleanupInterval(*threaded) == 120000; }));
    // Ends s1, which the call above kept, so the next line works on an empty store.
    EXPECT_TRUE(threaded->removeSessionsByUser(users.getUserById(ANN), error));
    EXPECT_TRUE(threaded->removeAllSessions({}));
    EXPECT_TRUE(Access::sessionIds(*threaded).isEmpty());
}

// Settings change on one thread while others look sessions up; the
// ThreadSanitizer build checks that they share nothing unguarded.
TEST_F(SessionHandlerThreadIT, SettingsChangeWhileSessionsAreLookedUp)
{
    QString token;
    QString error;
    ASSERT_TRUE(threaded->addSession(QStringLiteral("ann"), QStringLiteral("s1"), HOST, token, error));
    std::atomic<int> found{0};
    std::thread lookups([&] {
        for (int i = 0; i < 200; ++i) {
            if (threaded->getUserForSession(QStringLiteral("s1"), HOST, token).id() == ANN)
                ++found;
        }
    });
    // Cross-address use alternates, the idle time-out runs from 300000 to 300199, and every third
    // round drops the absolute one. No combination refuses the session: it is asked for from its
    // own address, and the shortest time-out is five minutes. All 200 look-ups must therefore find
    // ann.
    for (int i = 0; i < 200; ++i)
        threaded->notify(sessionsetting::PATH, sessionSettings(i % 2 == 0, true, 300000 + i, i % 3 == 0 ? 0 : 600000));
    // Joined before the count is read and before the locals that the thread captured by reference
    // go out of scope.
    lookups.join();
    EXPECT_EQ(found, 200);
}

} // namespace
