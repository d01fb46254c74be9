// The caller and session blocks on the real user store of a test database;
// the session store is scripted so that the tests see what it is asked.

#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/hashutils.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "rest/right.h"
#include "rest/sessioncookievalidator.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/userfeatures.h"
#include "users/userfeature.h"
#include "users/usermanager.h"
#include "workflow/blocks/sessionblocks.h"
#include "workflow/workflowcontext.h"
#include "workflowtestsupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::User;
using tesk::workflow::WorkflowContext;
using workflowtest::Outcome;
using workflowtest::runBlock;

namespace {

// Part of the cookie name: the blocks look for "session_id_quillon". Two expectations below spell
// that name out, so they have to change together with this value.
const QString PRODUCT = QStringLiteral("quillon");
const QString SOURCE = QStringLiteral("10.0.0.7");
// SetUp stores only the SHA-256 digest of this key; the tests present the key itself in the API
// key header.
const QString ROOT_KEY = QStringLiteral("00000000000000000000000000000000root");
const QString RESET_TOKEN = QStringLiteral("0123456789abcdef0123456789abcdef");
// Session ids are hexadecimal, as the cookie carries them, and as long as
// real ones: a short id could turn up by chance in a pointer a log line prints.
const QString LIVE = QStringLiteral("a1").repeated(16);
// SetUp opens no session under this id, so the scripted store answers it with the empty user.
const QString OTHER = QStringLiteral("b2").repeated(16);
// The one token the handler knows, shared by all its sessions. It shows whether a token was passed
// on, not which session it belongs to.
const QString TOKEN = QStringLiteral("tok-en");

// Hands out the sessions the test gives it, checks their tokens and notes
// every question ("<id>|<token>") and every id it is asked to open.
class ScriptedSessionHandler : public testsupport::InertSessionHandler
{
public:
    using InertSessionHandler::InertSessionHandler;

    // An empty token passes and only a non-empty wrong one is refused. The handler thus leaves the
    // decision whether a token is required to the block, and `asked` shows what the block decided:
    // "<id>|" for no token, "<id>|tok-en" for one passed on.
    User getUserForSession(const QString& sessionId, const QString& source, const QString& token) override
    {
        // Noted before the token is checked, so that a refused question shows up in the list as
        // well.
        asked.append(sessionId + QLatin1Char('|') + token);
        lastSource = source;
        if (!token.isEmpty() && token != TOKEN)
            return {};
        // An unknown id yields a default-constructed User, whose id the tests expect to be 0.
        return sessions.value(sessionId);
    }
    QString getTokenForSession(const QString& sessionId) override
    {
        return sessions.contains(sessionId) ? TOKEN : QString();
    }
    // Each call uses up one entry of addErrors and fails with it; once the list is empty, calls
    // succeed. With {"session_id"} the first call fails and the second opens the session. A
    // failing call leaves both `sessions` and `token` untouched.
    bool addSession(const QString& userName, const QString& sessionId, const QString&, QString& token,
                    QString& error) override
    {
        // Noted before a scripted error is returned, so a refused id counts as an attempt too.
        opened.append(sessionId);
        if (!addErrors.isEmpty()) {
            error = addErrors.takeFirst();
            return false;
        }
        sessions.insert(sessionId, userFeature->getUserByName(userName));
        token = TOKEN;
        return true;
    }
    // Removing the same id twice succeeds once and then fails with an error, which lets a test see
    // how a block takes a session that is already gone.
    bool removeSession(const QString& sessionId, QString& error) override
    {
        removed.append(sessionId);
        if (sessions.remove(sessionId) == 0) {
            error = QStringLiteral("cannot_remove_sessionid");
            return false;
        }
        return true;
    }

    // Session id to user. Tests may fill it directly, which leaves `opened` empty.
    QMap<QString, User> sessions;
    QStringList asked;
    // Keeps the value of the last question, so it says nothing about a call that asked none.
    QString lastSource;
    QStringList opened;
    // Errors for the coming addSession calls, first one first.
    QStringList addErrors;
    QStringList removed;
};

// A first-start store with the administrator "root" (API key ROOT_KEY) and
// the local user "ann" (role 2, a pending reset token), the real user
// manager over the scripted session store, and a run's context that
// carries the product name and a client address.
class SessionBlocksIT : public testsupport::DbpgSuite<SessionBlocksIT>
{
public:
    static constexpr const char* database = "sessionblocks_it";
    static constexpr const char* instance = "session-blocks";
    static constexpr bool requireCluster = true;

protected:
    // The order matters: the user features are built on the initialised store, the rows go in
    // before their ids are looked up, and the handler needs `users` before the user manager can be
    // set up over it.
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        testsupport::clearUserTables(setup);
        store.init(manager);
        users = testsupport::addUserFeatures(store, services, dataFolder.path(), roles());
        ASSERT_NE(users, nullptr);
        // Neither user gets a password, which the "no password stored" login case relies on. The
        // CASE gives ann role 2 and root role 1.
        sql(QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, api_key) "
                           "VALUES ('root', 'Root', 1, '%1'), ('ann', 'Ann', 1, '');"
                           "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, "
                           "CASE name WHEN 'ann' THEN 2 ELSE 1 END FROM setup.shared_user WHERE name IN ('root', 'ann')")
                .arg(tesk::hashString(ROOT_KEY, QCryptographicHash::Sha256)));
        // Valid for an hour (3600000 ms), far longer than a test runs.
        storeResetToken(RESET_TOKEN, QDateTime::currentMSecsSinceEpoch() + 3600000);
        // The rows hold the bare name, while the lookup takes it with its directory in front:
        // 'root' becomes "LOCAL/root".
        root = users->getUserById(users->getUserIdByName(QStringLiteral("LOCAL/root")));
        ann = users->getUserById(users->getUserIdByName(QStringLiteral("LOCAL/ann")));
        // Id 0 stands for the empty user in the tests, so a failed lookup here would let a refusal
        // pass for a match.
        ASSERT_NE(root.id(), 0u);
        ASSERT_NE(ann.id(), 0u);
        handler = new ScriptedSessionHandler(users);
        // Put in directly and not through addSession, so `opened` starts empty and counts only
        // what a block opens.
        handler->sessions.insert(LIVE, ann);
        userManager.init(&store, handler);
        services.add<tesk::rest::UserManager>(&userManager);
        // The context only points at the registry. Copies of the context made by the tests reach
        // the same services and the same handler.
        context.m_services = &services;
        context.insert(QStringLiteral("source"), SOURCE);
        context.insert(QStringLiteral("product_name"), PRODUCT);
    }

    // The viewer role grants "users" for reading and nothing on "audit". The refusals in the
    // ValidateSession test follow from these two gaps.
    static tesk::rest::RoleFeature::SetupConfig roles()
    {
        tesk::rest::RoleFeature::SetupConfig config;
        config.availableRights = {{"users", "Users", "Administration"}, {"audit", "Audit log", "Logs"}};
        config.roles = {{"viewer", "Viewer", {{"users", QStringList{"read"}}}}};
        return config;
    }

    // ann's pending reset token: the digest of the token, until the expiry
    // (ms since the epoch).
    void storeResetToken(const QString& token, qint64 expiry)
    {
        // Replaces the whole settings value of the row, so a second call overwrites the earlier
        // token and its expiry. The expiry is written as a JSON number, without quotes.
        sql(QStringLiteral("UPDATE setup.shared_user SET settings = '{\"reset_password_token\": \"%1\", "
                           "\"reset_password_token_expiry_date\": %2}' WHERE name = 'ann'")
                .arg(tesk::hashString(token, QCryptographicHash::Md5), QString::number(expiry)));
    }

    QString sql(const QString& statement) const { return testsupport::runSql(setup, statement); }

    // Puts another cookie in front, so the block has to find the session by the cookie's name and
    // not by its position. It changes the shared context, so copies made afterwards carry the
    // cookie too.
    void withCookie(const QString& sessionId)
    {
        context.insert(QStringLiteral("rest.header.cookie"),
                       QStringLiteral("lang=en; session_id_%1=%2").arg(PRODUCT, sessionId));
    }

    // The order of the members counts: userManager takes its path from dataFolder when it is
    // constructed, and destruction runs backwards, so the context and the user manager go before
    // the store and the registry they were given.
    QTemporaryDir dataFolder;
    tesk::ServiceRegistry services;
    tesk::rest::ConfigDb store;
    tesk::rest::UserManager userManager{dataFolder.path()};
    tesk::rest::UserFeature* users = nullptr;
    ScriptedSessionHandler* handler = nullptr;
    User root;
    User ann;
    WorkflowContext context;
};

// Calls getUser directly, since the credential it picks and the question it puts to the session
// store are not visible in a block's outcome.
TEST_F(SessionBlocksIT, GetUserTakesCookieThenExplicitIdThenApiKeyAndReadsTheTokenOnlyForACookie)
{
    const struct
    {
        const char* name;
        QString cookie;
        QString explicitId;
        // This header serves two kinds of credential: ROOT_KEY gives root without a question to
        // the session store, while LIVE in the same place is asked there as a session, with an
        // empty token.
        QString apiKey;
        QString csrf;
        QString method;
        QString url;
        // With false, a cookie is accepted without a token even for POST: the store is asked
        // "<id>|" and ann comes back.
        bool checkCsrf;
        // What getUser must leave in its credential argument. It is set for refused callers too: a
        // cookie with a wrong token gives the empty user, yet the credential is still LIVE.
        QString credential;
        // 0: the empty user; 1: ann (the live session); 2: root (the API key).
        int user;
        // An empty list means that the session store must not be asked at all, as when a cookie
        // comes without the token it needs.
        QStringList asked;
        // True for the two rows where a cookie needs a token and has none: POST /logout, and PUT
        // /user, because the exemption covers only GET. A wrong token is refused without this log
        // line.
        bool tokenMissingLogged;
    } cases[] = {
        {"cookie first", LIVE, OTHER, ROOT_KEY, TOKEN, "POST", "/logout", true, LIVE, 1, {LIVE + "|tok-en"}, false},
        {"explicit id before the API key", {}, LIVE, ROOT_KEY, {}, "POST", "/x", true, LIVE, 1, {LIVE + "|"}, false},
        {"API key last, no token needed", {}, {}, ROOT_KEY, {}, "POST", "/x", true, ROOT_KEY, 2, {}, false},
        {"a token beside an API key is ignored", {}, {}, LIVE, TOKEN, "POST", "/x", true, LIVE, 1, {LIVE + "|"}, false},
        {"a wrong token refuses the cookie", LIVE, {}, {}, "wrong", "POST", "/x", true, LIVE, 0, {LIVE + "|wrong"}, false},
        {"cookie without token", LIVE, {}, {}, {}, "POST", "/logout", true, LIVE, 0, {}, true},
        {"GET /user needs no token", LIVE, {}, {}, {}, "GET", "/user", true, LIVE, 1, {LIVE + "|"}, false},
        {"only GET of /user is exempt", LIVE, {}, {}, {}, "PUT", "/user", true, LIVE, 0, {}, true},
        {"no check asked for", LIVE, {}, {}, {}, "POST", "/logout", false, LIVE, 1, {LIVE + "|"}, false},
        {"nothing at all", {}, {}, {}, TOKEN, "GET", "/user", true, {}, 0, {}, false},
        {"an unknown session", OTHER, {}, {}, TOKEN, "POST", "/x", true, OTHER, 0, {OTHER + "|tok-en"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each row, so that the headers of one row do not reach the next.
        WorkflowContext run(context);
        // Empty values are not inserted, so the block meets a missing header and not an empty one.
        if (!c.cookie.isEmpty())
            run.insert(QStringLiteral("rest.header.cookie"), QStringLiteral("session_id_%1=%2").arg(PRODUCT, c.cookie));
        if (!c.apiKey.isEmpty())
            run.insert(QStringLiteral("rest.header.apikey"), c.apiKey);
        if (!c.csrf.isEmpty())
            run.insert(QStringLiteral("rest.header.yvo-csrf-token"), c.csrf);
        run.insert(QStringLiteral("rest.method"), c.method);
        run.insert(QStringLiteral("rest.url"), c.url);
        // The handler is shared by all rows, so its notes have to be cleared before each.
        handler->asked.clear();
        testsupport::LogCapture capture;
        tesk::workflow::ValidateSessionBlock block(run);
        // A value left over from before must be overwritten even if there is no credential: the
        // row "nothing at all" expects an empty string here.
        QString credential = QStringLiteral("stale");
        const User user = block.getUser(credential, c.explicitId, c.checkCsrf);

        EXPECT_EQ(credential, c.credential);
        // Indexed by the row's `user`: 0 gives the empty user, 1 ann, 2 root.
        const quint64 expected[] = {0, ann.id(), root.id()};
        EXPECT_EQ(user.id(), expected[c.user]);
        EXPECT_EQ(handler->asked, c.asked);
        // Without a question in this row, lastSource would still hold the value of an earlier one.
        if (!c.asked.isEmpty()) {
            EXPECT_EQ(handler->lastSource, SOURCE);
        }
        const QList<QString> lines = capture.linesWithId(4662);
        if (c.tokenMissingLogged) {
            // Fatal on purpose, since first() must not be called on an empty list.
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines.first().contains(QStringLiteral("Token is missing"))) << lines.first().toStdString();
            EXPECT_TRUE(lines.first().contains(c.url)) << lines.first().toStdString();
            // The line may name the URL but must not give away the session id, which would be
            // enough to take part in the session.
            EXPECT_FALSE(lines.first().contains(c.cookie)) << lines.first().toStdString();
        } else {
            EXPECT_TRUE(lines.isEmpty());
        }
    }
}

// Separates the two refusals: 401 when no user is found for the credential, 403 when the user is
// known but lacks the right.
TEST_F(SessionBlocksIT, ValidateSessionFailsClosedAndChecksTheRightItIsGiven)
{
    context.insert(QStringLiteral("rest.params.1"), QStringLiteral("audit"));
    const struct
    {
        const char* name;
        // LIVE is presented in this header and not as a cookie, so the rows need no token to get
        // as far as the check of the right.
        QString apiKey;
        // A value starting with "&" names a variable: "&rest.params.1" becomes "audit", which root
        // holds and ann does not. Without "access" the check is for reading, so ann passes with
        // "users" alone but fails with "write".
        QVariantMap options;
        // 0 means that the block succeeds.
        int status;
    } cases[] = {
        {"no credential", {}, {}, 401},
        {"a credential nobody holds", QStringLiteral("ffff"), {}, 401},
        {"role 2 lacks users: write", LIVE, {{"right", "users"}, {"access", "write"}}, 403},
        {"the right from a reference", LIVE, {{"right", "&rest.params.1"}}, 403},
        {"the administrator holds audit", ROOT_KEY, {{"right", "&rest.params.1"}}, 0},
        {"read is the default access", LIVE, {{"right", "users"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkflowContext run(context);
        if (!c.apiKey.isEmpty())
            run.insert(QStringLiteral("rest.header.apikey"), c.apiKey);
        const Outcome outcome = runBlock(QStringLiteral("ValidateSession"), c.options, run);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.result, c.status == 0) << outcome.error.toStdString();
        // A refused run must not leave a user behind that a later block could take for the caller.
        // Without an "output" option the keys start with "user".
        EXPECT_EQ(run.m_variables.contains(QStringLiteral("user.id")), c.status == 0);
    }

    // Through start(), as a run calls it, the refusal leaves the status for the error branch.
    WorkflowContext run(context);
    tesk::workflow::ValidateSessionBlock block(run);
    EXPECT_FALSE(block.start({}));
    // The context carries no credential, so this is the refusal of the table's first row, read
    // from the variable.
    EXPECT_EQ(run.m_variables.value(QStringLiteral("_errorCode")).toInt(), 401);
}

TEST_F(SessionBlocksIT, ValidateSessionLeavesTheUserAndItsFlatKeys)
{
    context.insert(QStringLiteral("rest.header.apikey"), ROOT_KEY);
    const Outcome outcome = runBlock(QStringLiteral("ValidateSession"), {{"output", "caller"}}, context);
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
    const QVariantMap& variables = context.m_variables;
    EXPECT_EQ(variables.value(QStringLiteral("caller.id")).toULongLong(), root.id());
    EXPECT_EQ(variables.value(QStringLiteral("caller.name")).toString(), QStringLiteral("LOCAL/root"));
    const QVariantMap rights = variables.value(QStringLiteral("caller.rights")).toMap();
    // Keeps the comparison below from passing on two empty maps.
    EXPECT_FALSE(rights.isEmpty());
    EXPECT_EQ(rights, tesk::rest::rightsToQVariant(root.rights));
    // "caller" and "caller.id" are separate entries of one flat map: the first holds the whole
    // user, the others single values under dotted names.
    EXPECT_EQ(variables.value(QStringLiteral("caller")).toMap(), root.toJson());
}

TEST_F(SessionBlocksIT, ValidateLoginByTokenTakesTheTokenAsItsLinkPresentsIt)
{
    const QVariantMap options{{"user_id", "&id"}, {"token", "&token"}, {"output", "login"}};
    // Each attempt runs on its own copy of the context, so login variables cannot carry over from
    // a successful one. It returns 0 for success and the outcome's status otherwise.
    const auto attempt = [&](const QString& token) {
        WorkflowContext run(context);
        run.insert(QStringLiteral("id"), ann.id());
        run.insert(QStringLiteral("token"), token);
        const Outcome outcome = runBlock(QStringLiteral("ValidateLoginByToken"), options, run);
        if (outcome.result) {
            EXPECT_EQ(run.m_variables.value(QStringLiteral("login.name")).toString(), QStringLiteral("LOCAL/ann"));
        }
        return outcome.result ? 0 : outcome.status;
    };
    EXPECT_EQ(attempt(RESET_TOKEN), 0);
    // What the store holds is no token a link carries.
    EXPECT_EQ(attempt(tesk::hashString(RESET_TOKEN, QCryptographicHash::Md5)), 401);
    // Differs from the valid token only in its last character.
    EXPECT_EQ(attempt(QStringLiteral("0123456789abcdef0123456789abcdee")), 401);

    // The same token that was accepted above, now with an expiry one millisecond in the past, so
    // only the time can be the reason for the refusal.
    storeResetToken(RESET_TOKEN, QDateTime::currentMSecsSinceEpoch() - 1);
    EXPECT_EQ(attempt(RESET_TOKEN), 401);
}

TEST_F(SessionBlocksIT, SaveSessionIdRetriesACollisionOnceAndHandsOutTokenAndCookie)
{
    // One entry, so the first id is refused as taken and the second is accepted.
    handler->addErrors = {QStringLiteral("session_id")};
    context.insert(QStringLiteral("name"), QStringLiteral("LOCAL/ann"));
    const Outcome outcome = runBlock(QStringLiteral("SaveSessionId"),
                                     {{"user", "&name"}, {"output", "session"}, {"response.headers", "cookie"}}, context);
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
    ASSERT_EQ(handler->opened.size(), 2);
    const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    for (const QString& id : handler->opened)
        EXPECT_TRUE(hex32.match(id).hasMatch()) << id.toStdString();
    // A retry with the same id would only collide again.
    EXPECT_NE(handler->opened.at(0), handler->opened.at(1));

    const QString id = handler->opened.at(1);
    const QVariantMap& variables = context.m_variables;
    // The whole map is compared: it holds the token but not the session id, which has its own key
    // "session.id".
    EXPECT_EQ(variables.value(QStringLiteral("session")).toMap(), (QVariantMap{{"yvo-csrf-token", TOKEN}}));
    EXPECT_EQ(variables.value(QStringLiteral("session.id")).toString(), id);
    // The "response.headers" option gives the name of the variable that receives the headers, here
    // "cookie".
    EXPECT_EQ(variables.value(QStringLiteral("cookie")).toMap(),
              (QVariantMap{{"Set-Cookie", QStringLiteral("session_id_quillon=%1; path=/; HttpOnly; SameSite=Lax").arg(id)}}));
    // The login counts as the user's last visit.
    EXPECT_EQ(sql(QStringLiteral("SELECT last_seen_ip || ' ' || (last_seen_time > 0) FROM setup.shared_user "
                                 "WHERE name = 'ann'")),
              SOURCE + QStringLiteral(" true"));
}

TEST_F(SessionBlocksIT, SaveSessionIdRefusesWhatTheSessionStoreRefuses)
{
    const struct
    {
        const char* name;
        // The list also limits the attempts, since a call after its last entry would succeed. A
        // retry after "invalid_user" or a third try after two collisions would therefore open a
        // session and fail the test.
        QStringList errors;
        // The second collision fails the block without an HTTP status of its own, hence 0.
        int status;
    } cases[] = {
        {"no such user", {"invalid_user"}, 401},
        {"a second collision", {"session_id", "session_id"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkflowContext run(context);
        run.insert(QStringLiteral("name"), QStringLiteral("LOCAL/ann"));
        handler->addErrors = c.errors;
        const Outcome outcome = runBlock(QStringLiteral("SaveSessionId"),
                                         {{"user", "&name"}, {"output", "session"}, {"response.headers", "cookie"}}, run);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.status, c.status) << outcome.error.toStdString();
        // A failed login must hand out neither the cookie nor the id.
        EXPECT_FALSE(run.m_variables.contains(QStringLiteral("cookie")));
        EXPECT_FALSE(run.m_variables.contains(QStringLiteral("session.id")));
    }
}

// The cookie settings reach the session cookie. Behind a proxy that ends TLS
// the core serves plain HTTP, yet the browser speaks HTTPS: the "secure"
// setting makes the cookie Secure, and SameSite None holds.
TEST_F(SessionBlocksIT, TheCookieSettingsReachTheSessionCookie)
{
    const struct
    {
        const char* name;
        QVariantMap settings;
        const char* ending;
    } rows[] = {
        {"same site", {{"samesite", "Strict"}}, "; HttpOnly; SameSite=Strict"},
        {"secure without HTTPS", {{"samesite", "None"}, {"secure", true}}, "; HttpOnly; SameSite=None; Secure"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        // Written to the real store, so the second row replaces the settings of the first.
        ASSERT_TRUE(store.setConfiguration(tesk::rest::SESSION_COOKIE_CONFIG_PATH, row.settings, QString(), error))
            << error.toStdString();
        context.insert(QStringLiteral("name"), QStringLiteral("LOCAL/ann"));
        const Outcome outcome = runBlock(
            QStringLiteral("SaveSessionId"), {{"user", "&name"}, {"output", "session"}, {"response.headers", "cookie"}},
            context);
        // Both rows use the same context. Stopping here keeps a failed run from being judged by
        // the cookie the row before it left.
        ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
        const QString cookie =
            context.m_variables.value(QStringLiteral("cookie")).toMap().value(QStringLiteral("Set-Cookie")).toString();
        // Only the ending is compared, because the session id in front is new in each run.
        EXPECT_TRUE(cookie.endsWith(QLatin1String(row.ending))) << cookie.toStdString();
    }
}

// Needs no fixture: the cookie text depends on the four arguments alone. Secure follows `https`;
// "None" without it falls back to Lax, as does an empty setting.
TEST(SessionCookieTest, SameSiteAndSecureFollowTheSettings)
{
    const struct
    {
        QString sameSite;
        bool https;
        QString expected;
    } cases[] = {
        {"Lax", false, "session_id_p=ab; path=/; HttpOnly; SameSite=Lax"},
        {"Strict", false, "session_id_p=ab; path=/; HttpOnly; SameSite=Strict"},
        {"Strict", true, "session_id_p=ab; path=/; HttpOnly; SameSite=Strict; Secure"},
        {"None", true, "session_id_p=ab; path=/; HttpOnly; SameSite=None; Secure"},
        // Browsers drop a SameSite=None cookie that is not Secure.
        {"None", false, "session_id_p=ab; path=/; HttpOnly; SameSite=Lax"},
        {"", false, "session_id_p=ab; path=/; HttpOnly; SameSite=Lax"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesk::workflow::sessionCookie(QStringLiteral("p"), QStringLiteral("ab"), c.sameSite, c.https),
                  c.expected)
            << c.sameSite.toStdString() << " " << c.https;
}

TEST_F(SessionBlocksIT, StoreSessionIdAndCheckIgnoredSessionReadTheCookie)
{
    const struct
    {
        const char* name;
        QString cookie;
        // A variant because the type differs: without a cookie the block stores the boolean false,
        // otherwise the id as a string.
        QVariant stored;
        // True only for a cookie whose session the store does not know. A request without a cookie
        // has nothing to ignore.
        bool ignored;
    } cases[] = {
        {"no cookie", {}, false, false},
        {"a live session", LIVE, LIVE, false},
        {"a session nobody holds", OTHER, OTHER, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkflowContext run(context);
        if (!c.cookie.isEmpty())
            run.insert(QStringLiteral("rest.header.cookie"), QStringLiteral("session_id_%1=%2").arg(PRODUCT, c.cookie));
        ASSERT_TRUE(runBlock(QStringLiteral("StoreSessionId"), {{"output", "sid"}}, run).result);
        EXPECT_EQ(run.m_variables.value(QStringLiteral("sid")), c.stored);
        ASSERT_TRUE(
            runBlock(QStringLiteral("CheckIgnoredSession"), {{"output", "ignored"}, {"response.headers", "h"}}, run)
                .result);
        EXPECT_EQ(run.m_variables.value(QStringLiteral("ignored")), QVariant(c.ignored));
        // The headers variable appears only when there is a cookie to expire.
        EXPECT_EQ(run.m_variables.contains(QStringLiteral("h")), c.ignored);
        if (c.ignored) {
            EXPECT_EQ(run.m_variables.value(QStringLiteral("h")).toMap().value(QStringLiteral("Set-Cookie")),
                      QVariant(QStringLiteral("session_id_quillon=; path=/; expires='Thu, 01 Jan 1970 00:00:00 GMT'")));
        }
    }
}

TEST_F(SessionBlocksIT, RemoveSessionExpiresTheCookieWhetherOrNotTheSessionLived)
{
    // The same id twice on purpose: the first pass removes the session, the second gets an error
    // from the handler, and the block has to succeed both times.
    for (const QString& id : {LIVE, LIVE}) {
        WorkflowContext run(context);
        run.insert(QStringLiteral("rest.header.cookie"), QStringLiteral("session_id_%1=%2").arg(PRODUCT, id));
        ASSERT_TRUE(runBlock(QStringLiteral("RemoveSession"), {{"response.headers", "h"}}, run).result);
        EXPECT_EQ(run.m_variables.value(QStringLiteral("h")).toMap().value(QStringLiteral("clear-cookie")), QVariant(true));
    }
    EXPECT_EQ(handler->removed, (QStringList{LIVE, LIVE}));
    EXPECT_FALSE(handler->sessions.contains(LIVE));

    // The option names the session instead of the cookie.
    context.insert(QStringLiteral("rest.header.cookie"), QStringLiteral("session_id_%1=%2").arg(PRODUCT, LIVE));
    // The cookie still names LIVE, so the last removal shows which of the two was used. OTHER has
    // no session, and the block succeeds all the same.
    context.insert(QStringLiteral("other"), OTHER);
    ASSERT_TRUE(runBlock(QStringLiteral("RemoveSession"), {{"session_id", "&other"}, {"response.headers", "h"}}, context)
                    .result);
    EXPECT_EQ(handler->removed.last(), OTHER);
}

// An incomplete body is told which key is missing, with 400. An unknown name and a user without a
// password get the same 401 and the same text, so the answer does not reveal which names exist.
TEST_F(SessionBlocksIT, ValidateLoginAndGetCurrentUserRefuseWithoutSayingWhy)
{
    const struct
    {
        const char* name;
        QVariantMap body;
        int status;
        QString error;
    } cases[] = {
        {"no user name", {{"password", "x"}}, 400, "Missing key: username"},
        {"no password", {{"username", "root"}}, 400, "Missing key: password"},
        {"unknown user", {{"username", "nobody"}, {"password", "x"}}, 401, "Invalid user name or password"},
        {"no password stored", {{"username", "ann"}, {"password", "x"}}, 401, "Invalid user name or password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkflowContext run(context);
        run.insert(QStringLiteral("body"), c.body);
        const Outcome outcome = runBlock(QStringLiteral("ValidateLogin"), {{"input", "&body"}, {"output", "login"}}, run);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.error, c.error);
    }

    // The rows above wrote only to copies, so the shared context has no cookie yet. This call has
    // to come before withCookie.
    const Outcome unknown = runBlock(QStringLiteral("GetCurrentUser"), {{"output", "current"}}, context);
    EXPECT_EQ(unknown.status, 401);
    withCookie(LIVE);
    const Outcome known = runBlock(QStringLiteral("GetCurrentUser"), {{"output", "current"}}, context);
    ASSERT_TRUE(known.result) << known.error.toStdString();
    const QVariantMap current = context.m_variables.value(QStringLiteral("current")).toMap();
    EXPECT_EQ(current.value(QStringLiteral("name")).toString(), QStringLiteral("LOCAL/ann"));
    // The request carried no token. The block hands out the one the session store holds for the
    // cookie's session.
    EXPECT_EQ(current.value(QStringLiteral("yvo-csrf-token")).toString(), TOKEN);
}

} // namespace
