/*
 * Runs the StoreVersion, StoreIssues and StoreAuditLog blocks by name and compares what they leave
 * in the variable that the "output" option names. Options that start with "&" are looked up in the
 * run context, so the tests put rights, sessions and filters there before a run. The two database
 * suites build their services in SetUp() and hand them to the context by pointer; the StoreIssues
 * tests use canned sessions, the StoreAuditLog tests write their own log entries. Two further
 * tests send a GET request through a workflow factory that is narrowed to a few definitions, and
 * read the JSON reply.
 */
#include "common/extension/auditlog.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "exchangetestsupport.h"
#include "rest/entitykeys.h"
#include "support/cannedcallers.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/userfeatures.h"
#include "users/usermanager.h"
#include "workflow/blocks/storeissuesblock.h"
#include "workflow/workflowcontext.h"
#include "workflowtestsupport.h"

#include <QtCore/QJsonArray>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace storeblocks_it {

using exchangetest::FrontendMsg_Head;
using tesk::audit::AuditLog;
using tesk::rest::User;
using tesk::rest::UserDirectoryType;
using tesk::workflow::WorkflowContext;
using testsupport::CannedSessionHandler;
using workflowtest::Outcome;
using workflowtest::runBlock;

namespace {

// The definitions under ":/workflows" that keep() refuses: what a factory
// over that folder is to leave out.
QStringList excludedUnless(const std::function<bool(const QString&)>& keep)
{
    QStringList excluded;
    // Walks the subfolders too, as definitions lie both directly in the folder and below it. Only
    // what is there at the moment of the call gets listed.
    QDirIterator walk(QStringLiteral(":/workflows"), QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        // The predicate sees the full path, not one relative to the folder. With a test for two
        // slashes, ":/workflows/x" is kept, while ":/workflows/audit/x" has three and lands in the
        // excluded list.
        if (!keep(path))
            excluded.append(path);
    }
    return excluded;
}

TEST(StoreVersionBlockTest, WritesExactlyTheProductIdAndVersion)
{
    WorkflowContext context;
    // The variable is filled beforehand, so the test also shows that the block replaces an
    // existing value instead of keeping it or merging into it.
    context.insert(QStringLiteral("version"), QStringLiteral("older value"));
    const Outcome outcome = runBlock(QStringLiteral("StoreVersion"), {{"output", "version"}}, context);
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
    // Comparing the whole variable map, not just "version", also fails when the block leaves any
    // other variable behind.
    EXPECT_EQ(context.m_variables,
              (QVariantMap{{"version", QVariantMap{{"product_id", "VKTR"}, {"version", "5.4.1"}}}}));
}

// Adds the issues of a core that knows more before the generic ones.
class DerivedIssuesBlock : public tesk::workflow::StoreIssuesBlock
{
public:
    using StoreIssuesBlock::StoreIssuesBlock;
    bool run() override
    {
        // These calls have to come before the base class run(), which puts its own issues behind
        // them and writes the list to the output variable.
        addIssue(QStringLiteral("engine_missing"), QStringLiteral("No engine"), true, QStringLiteral("warning"));
        addIssue(QStringLiteral("license"), QStringLiteral("Expires soon"), false, QStringLiteral("info"));
        return StoreIssuesBlock::run();
    }
};

const QString SOURCE = QStringLiteral("10.0.0.7");
// Part of the cookie name: the session is read from "session_id_quillon", so a cookie for another
// product does not count.
const QString PRODUCT = QStringLiteral("quillon");
// Session ids are hexadecimal, as the cookie carries them.
// Session ids have the form of real ones: 32 lower-case hexadecimal digits.
QString sessionIdOf(char digit)
{
    // One digit repeated 32 times gives ids that are easy to tell apart. Callers must stay within
    // '0' to '9' and 'a' to 'f' to keep the hexadecimal form.
    return QString(32, QLatin1Char(digit));
}

const QString NEW_LOCAL = sessionIdOf('a');
const QString CHANGED_LOCAL = sessionIdOf('b');

// Compared as a whole map, so id, text, removable flag and level must all match what the block
// writes, to the letter.
const QVariantMap CHANGE_PASSWORD{{"id", "change_password"},
                                  {"msg", "You have not changed your password since your account was created."},
                                  {"removable", false},
                                  {"level", "info"}};
const QVariantMap DATABASE_SIZE{
    {"id", "database_size_warning"},
    {"msg", "The scan database file size has grown up big and possibly cause performance degradation, cleanup all "
            "processing history or re-new scan database file should be considered."},
    {"removable", false},
    {"level", "warning"}};

// Without settings the user has no time stamp of a password change, which is what makes a local
// user count as one who never changed it.
User userOf(UserDirectoryType type, const QVariantMap& settings = {})
{
    return User::createUserBase(QStringLiteral("someone"), QStringLiteral("Someone"), {QStringLiteral("1")}, {},
                                settings, 7, 1, type, tesk::rest::EntityState::Normal);
}

// Both steps are skipped quietly when the run has none of their services.
TEST(StoreIssuesBlockTest, WithoutServicesASessionStillGivesAnEmptyListAndNoWarning)
{
    // The service pointer of the context is left unset. Product name, cookie and rights are all
    // valid, so the absent services are the only reason for the empty list.
    WorkflowContext context;
    context.insert(QStringLiteral("product_name"), PRODUCT);
    context.insert(QStringLiteral("rest.header.cookie"), QStringLiteral("session_id_%1=%2").arg(PRODUCT, NEW_LOCAL));
    context.insert(QStringLiteral("rights"), QVariantMap());
    // Must exist before the block runs, or lines logged during the run would be missed.
    testsupport::LogCapture capture;
    const Outcome outcome =
        runBlock(QStringLiteral("StoreIssues"), {{"output", "issues"}, {"rights", "&rights"}}, context);
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
    const QVariant written = context.m_variables.value(QStringLiteral("issues"));
    // The type is checked apart from the content because toList() on an absent variable also gives
    // an empty list, and the next comparison alone would pass.
    EXPECT_EQ(written.typeId(), QMetaType::QVariantList);
    EXPECT_EQ(written.toList(), QVariantList());
    // The option reader's debug lines aside.
    QList<QString> lines = capture.sync();
    lines.removeIf([](const QString& line) { return line.startsWith(QLatin1String("[DEBUG")); });
    EXPECT_EQ(lines, QList<QString>());
}

// The real user manager on a first-start store, its sessions canned: "a…"
// a local user who never changed the password, "b…" one who did, and one
// session of each directory and single-sign-on kind.
class StoreIssuesIT : public testsupport::DbpgSuite<StoreIssuesIT>
{
public:
    static constexpr const char* database = "storeissues_it";
    static constexpr const char* instance = "issues-blocks";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so the tests may rely on
        // the manager and the handler being set.
        ASSERT_NE(manager, nullptr);
        // The tables are emptied before the store is initialised on them, so that no test sees
        // users left by the one before.
        testsupport::clearUserTables(setup);
        store.init(manager);
        auto* users = testsupport::addUserFeatures(store, services, dataFolder.path());
        ASSERT_NE(users, nullptr);
        // Kept as a pointer in the fixture as well, because tests later read from asked() which
        // sessions the user manager looked up.
        handler = new CannedSessionHandler(users);
        // The first two users differ only in the password time stamp, so a different result for
        // them can only come from that setting. The ids 'c' to 'f' stand for the user kinds whose
        // password is not kept here.
        handler->sessions = QMap<QString, User>{
            {NEW_LOCAL, userOf(UserDirectoryType::Local)},
            {CHANGED_LOCAL,
             userOf(UserDirectoryType::Local, {{tesk::rest::entitykey::LAST_PASSWORD_CHANGE_TIMESTAMP, qint64(1700000000000)}})},
            {sessionIdOf('c'), userOf(UserDirectoryType::Ldap)},
            {sessionIdOf('d'), userOf(UserDirectoryType::ActiveDirectory)},
            {sessionIdOf('e'), userOf(UserDirectoryType::OpenIdConnect)},
            {sessionIdOf('f'), userOf(UserDirectoryType::Saml)},
        };
        userManager.init(&store, handler);
        // The registry gets the addresses of fixture members, so these must live as long as a
        // block may run.
        services.add<tesk::rest::UserManager>(&userManager);
        services.add<tesk::GlobalAsset>(&asset);
        context.m_services = &services;
        context.insert(QStringLiteral("source"), SOURCE);
        context.insert(QStringLiteral("product_name"), PRODUCT);
        context.insert(QStringLiteral("caller.rights"), QVariantMap{{"scan", QStringList{"read"}}});
    }

    // Puts another cookie in front, so the block has to find the session among several. A later
    // call replaces the header of the earlier one.
    void withCookie(const QString& sessionId)
    {
        context.insert(QStringLiteral("rest.header.cookie"),
                       QStringLiteral("lang=en; session_id_%1=%2").arg(PRODUCT, sessionId));
    }

    // The block's output, after checking that it is there as a list.
    QVariantList issues(const QVariantMap& extra = {})
    {
        // Tests call this several times on one context; without the removal, a run that wrote
        // nothing would pass with the list of the run before.
        context.m_variables.remove(QStringLiteral("issues"));
        QVariantMap options{{"output", "issues"}, {"rights", "&caller.rights"}};
        // Inserting a map replaces values under equal keys, so a test can override "output" or
        // "rights" as well as add options such as "session_id".
        options.insert(extra);
        const Outcome outcome = runBlock(QStringLiteral("StoreIssues"), options, context);
        EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
        const QVariant written = context.m_variables.value(QStringLiteral("issues"));
        EXPECT_EQ(written.typeId(), QMetaType::QVariantList);
        return written.toList();
    }

    // The order of these members matters. The user manager takes the folder's path while it is
    // constructed, so the folder comes first; destruction runs backwards, so the context goes
    // before the services it points to and the user manager before its store.
    QTemporaryDir dataFolder;
    tesk::ServiceRegistry services;
    tesk::rest::ConfigDb store;
    tesk::rest::UserManager userManager{dataFolder.path()};
    CannedSessionHandler* handler = nullptr;
    tesk::GlobalAsset asset;
    WorkflowContext context;
};

TEST_F(StoreIssuesIT, WithoutASessionOnlyTheSizeFlagCounts)
{
    // With neither a session nor the flag there is nothing to report, which makes the entry after
    // the next line the work of the flag alone.
    EXPECT_EQ(issues(), QVariantList());
    asset.setPerformanceWarning(true);
    EXPECT_EQ(issues(), QVariantList{DATABASE_SIZE});
    // An option that names a missing variable gives no session either.
    EXPECT_EQ(issues({{"session_id", "&request.session"}}), QVariantList{DATABASE_SIZE});
    // None of the three runs may have looked up a session, not even with an empty id.
    EXPECT_TRUE(handler->asked().isEmpty());
}

TEST_F(StoreIssuesIT, TheCookieWinsOverTheOptionWhichCountsOnlyWithoutOne)
{
    // Option and cookie name users with different results: the option's user gets the password
    // issue, the cookie's user gets none. The list therefore tells which session was used.
    context.insert(QStringLiteral("request.session"), NEW_LOCAL);
    const QVariantMap option{{"session_id", "&request.session"}};

    EXPECT_EQ(issues(option), QVariantList{CHANGE_PASSWORD});
    withCookie(CHANGED_LOCAL);
    EXPECT_EQ(issues(option), QVariantList());
    // A cookie header without this product's session leaves the option.
    context.insert(QStringLiteral("rest.header.cookie"), QStringLiteral("session_id_other=%1").arg(CHANGED_LOCAL));
    EXPECT_EQ(issues(option), QVariantList{CHANGE_PASSWORD});

    // One lookup for each run, with the source address passed along. The second entry shows that
    // the option's session is not even asked for while the cookie has one.
    EXPECT_EQ(handler->asked(), (QList<QStringList>{{NEW_LOCAL, SOURCE}, {CHANGED_LOCAL, SOURCE}, {NEW_LOCAL, SOURCE}}));
}

TEST_F(StoreIssuesIT, OnlyALocalUserWithoutAPasswordChangeIsToldToChangeIt)
{
    // With the flag on, each case expects at least the size issue. A user without the password
    // issue is thus told apart from a block that reported nothing, and the first case also fixes
    // the order of the two.
    asset.setPerformanceWarning(true);
    const struct
    {
        const char* name;
        QString session;
        QVariantList expected;
    } cases[] = {
        {"local, never changed", NEW_LOCAL, {CHANGE_PASSWORD, DATABASE_SIZE}},
        {"local, changed", CHANGED_LOCAL, {DATABASE_SIZE}},
        {"LDAP", sessionIdOf('c'), {DATABASE_SIZE}},
        {"Active Directory", sessionIdOf('d'), {DATABASE_SIZE}},
        {"OpenID Connect", sessionIdOf('e'), {DATABASE_SIZE}},
        {"SAML", sessionIdOf('f'), {DATABASE_SIZE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        withCookie(c.session);
        EXPECT_EQ(issues(), c.expected);
    }
}

TEST_F(StoreIssuesIT, ADerivedBlocksIssuesComeFirstInTheOrderAdded)
{
    asset.setPerformanceWarning(true);
    withCookie(NEW_LOCAL);
    // Built directly, since runBlock() finds blocks by their name and this class exists only in
    // the test. Its options therefore have to be set by hand before run().
    DerivedIssuesBlock block(context);
    workflowtest::OptionAccess::set(block, {{"output", "issues"}, {"rights", "&caller.rights"}});
    ASSERT_TRUE(block.run());
    const QVariantList written = context.m_variables.value(QStringLiteral("issues")).toList();
    ASSERT_EQ(written.size(), 4);
    EXPECT_EQ(written.at(0),
              QVariant(QVariantMap{{"id", "engine_missing"}, {"msg", "No engine"}, {"removable", true},
                                   {"level", "warning"}}));
    EXPECT_EQ(written.at(1).toMap().value(QStringLiteral("id")), QVariant("license"));
    // The generic issues follow from index 2 on, in the same order as without a derived class.
    EXPECT_EQ(written.mid(2), (QVariantList{CHANGE_PASSWORD, DATABASE_SIZE}));
}

TEST_F(StoreIssuesIT, RightsThatAreNoMapStopTheBlockBeforeItWritesAnything)
{
    // Text takes the place of the map that SetUp() stored. The context is new for each test, so no
    // "issues" variable from an earlier run can be there.
    context.insert(QStringLiteral("caller.rights"), QStringLiteral("admin"));
    const Outcome outcome =
        runBlock(QStringLiteral("StoreIssues"), {{"output", "issues"}, {"rights", "&caller.rights"}}, context);
    EXPECT_FALSE(outcome.result);
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("issues")));
}

// The shipped definitions alone, as the core serves them.
TEST(VersionRouteIT, AnswersWithoutASession)
{
    // Has to run before the factory is built, because the exclusion list is made from the files
    // found under the folder at that time.
    tesk::workflow::initShippedWorkflows();
    tesk::workflow::WorkflowBlockRegistry registry;
    // The test definitions sit in folders below ":/workflows/", the shipped ones in it.
    tesk::workflow::WorkflowFactory factory(
        QStringLiteral(":/workflows"), &registry,
        excludedUnless([](const QString& path) { return path.count(QLatin1Char('/')) == 2; }));

    // The request carries only method and path, no cookie, and the factory gets no services. The
    // route must answer from the definition alone.
    const auto reply = exchangetest::serveRequest(
        &factory, exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/version"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().code(), 200);
    // The whole answer must fit in this one response, with nothing to follow.
    EXPECT_TRUE(reply->response().last());
    EXPECT_EQ(exchangetest::bodyObject(*reply), (QJsonObject{{"product_id", "VKTR"}, {"version", "5.4.1"}}));
}

// An audit log of its own on the real database module, one instance beside
// it, and a run context that holds the log.
class StoreAuditLogIT : public testsupport::DbpgSuite<StoreAuditLogIT>
{
public:
    static constexpr const char* database = "storeauditlog_it";
    // The first page test expects this name back as "instance_name" for entries written under the
    // log's own instance id.
    static constexpr const char* instance = "audit-blocks";
    static constexpr bool requireCluster = true;

    static void startedDbpg()
    {
        // Entries of a second instance are needed to test the instance view. The statement returns
        // the new id as text; toInt() turns anything that is not a number into 0, which the check
        // below catches.
        otherInstance = testsupport::runSql(setup, QStringLiteral(
            "INSERT INTO register.instance (instance_name) VALUES ('audit-blocks-other') RETURNING instance_id"))
                            .trimmed()
                            .toInt();
        ASSERT_GT(otherInstance, 0);
    }

protected:
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        audit.init(manager);
        // The tests compare exact totals, such as 25, so entries of earlier tests must be gone for
        // this instance as well as for the other one.
        ASSERT_FALSE(audit.doCleanup(0));
        run(QStringLiteral("audit.clearall"), {otherInstance});
        services.add<AuditLog>(&audit);
        context.m_services = &services;
    }

    // Returns nothing because ASSERT_TRUE needs a void function. On failure it leaves only this
    // helper, and the caller goes on with its next line.
    void run(const QString& command, const QVariantList& arguments)
    {
        QVariant result;
        QString error;
        ASSERT_TRUE(audit.invoke(command, arguments, result, error)) << command.toStdString() << ": "
                                                                     << error.toStdString();
    }

    // Writes one entry as it stands, with its own time stamp and instance.
    void store(int instance, const QString& system, qint64 time, const QString& message, int level,
               const QString& source)
    {
        // The command takes the message before the time, the other way round from this helper's
        // parameters. Module and submodule are fixed, and the first page test expects them back.
        run(QStringLiteral("audit.insertLog"),
            {instance, system, QStringLiteral("users"), QStringLiteral("edit"), message, time, level, source});
    }

    // Runs the block; its output map.
    QVariantMap page(const QVariantMap& options)
    {
        // Drops the page of an earlier call, so a run that wrote nothing gives an empty map here.
        context.m_variables.remove(QStringLiteral("page"));
        QVariantMap all = options;
        // Set after the copy, so the result lands in "page" whatever the given options hold.
        all.insert(QStringLiteral("output"), QStringLiteral("page"));
        const Outcome outcome = runBlock(QStringLiteral("StoreAuditLog"), all, context);
        EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
        return context.m_variables.value(QStringLiteral("page")).toMap();
    }

    // Fits text messages only: a message that was turned into a map gives an empty string here.
    // Tests that store JSON read the entry itself.
    static QStringList messagesOf(const QVariantMap& page)
    {
        QStringList messages;
        for (const QVariant& entry : page.value(QStringLiteral("logs")).toList())
            messages.append(entry.toMap().value(QStringLiteral("message")).toString());
        return messages;
    }

    static QList<qint64> timesOf(const QVariantMap& page)
    {
        QList<qint64> times;
        for (const QVariant& entry : page.value(QStringLiteral("logs")).toList())
            times.append(entry.toMap().value(QStringLiteral("timestamp")).toLongLong());
        return times;
    }

    // Static because the fixture is created anew for each test, while the second instance is added
    // once for the suite.
    static inline int otherInstance = 0;

    AuditLog audit{false};
    tesk::ServiceRegistry services;
    WorkflowContext context;
};

// Entries are stored at this time plus a small distinct offset, which makes the newest-first order
// definite.
constexpr qint64 T = 1700000000000;

TEST_F(StoreAuditLogIT, OnlyOutputAndSystemGiveTheFirstTwentyUnfilteredWithoutMessages)
{
    // 25 entries of "config" at every level, source and instance, and one of
    // another system.
    for (int i = 0; i < 25; ++i)
        store(i % 5 == 0 ? otherInstance : audit.getInstanceId(), QStringLiteral("config"), T + i,
              QStringLiteral("m%1").arg(i), i % 3, i % 2 ? QStringLiteral("admin") : QStringLiteral("ldap"));
    // Newest of all: if the system filter failed, this entry would head the list and the total
    // would be 26.
    store(audit.getInstanceId(), QStringLiteral("update"), T + 100, QStringLiteral("other system"), 0, {});

    const QVariantMap result = page({{"system", "config"}});
    EXPECT_EQ(result.value(QStringLiteral("total_count")), QVariant(qulonglong(25)));
    const QVariantList logs = result.value(QStringLiteral("logs")).toList();
    ASSERT_EQ(logs.size(), 20);
    QList<qint64> newestTwenty;
    // Counts from 24 down to 5, which is 20 entries; the five oldest, 0 to 4, are cut off by the
    // default page size but stay in the total.
    for (int i = 24; i >= 5; --i)
        newestTwenty.append(T + i);
    EXPECT_EQ(timesOf(result), newestTwenty);
    // The stored texts were "m5" to "m24"; without "need_message" each entry still has the key,
    // but with an empty text.
    EXPECT_EQ(messagesOf(result), QStringList(20, QString()));

    // Entry 24: level 24 % 3 = 0, an even number gives source "ldap", and 24 % 5 = 4 means the
    // log's own instance.
    const QVariantMap newest = logs.first().toMap();
    EXPECT_EQ(newest, (QVariantMap{{"timestamp", T + 24}, {"system", "config"}, {"module", "users"},
                                   {"submodule", "edit"}, {"message", QString()}, {"level", 0},
                                   {"source", "ldap"}, {"instance_name", "audit-blocks"}}));
    // Index 4 is entry 20, and 20 % 5 = 0 put it under the second instance.
    EXPECT_EQ(logs.at(4).toMap().value(QStringLiteral("instance_name")), QVariant("audit-blocks-other"));
}

TEST_F(StoreAuditLogIT, MessagesAreJsonObjectsOrArraysElseText)
{
    // A number or a quoted string is valid JSON too, but only objects and arrays are converted: 42
    // stays the text "42" and the quoted word keeps its quotes. Broken JSON and empty text come
    // back as stored.
    const struct
    {
        const char* stored;
        QVariant expected;
    } cases[] = {
        {R"({"user": "ann", "rights": ["configlog"]})",
         QVariantMap{{"user", "ann"}, {"rights", QVariantList{"configlog"}}}},
        {R"([["options timeout", 20, 30]])", QVariantList{QVariant(QVariantList{"options timeout", 20, 30})}},
        {"42", "42"},
        {R"("quoted")", R"("quoted")"},
        {"{not json", "{not json"},
        {"plain words", "plain words"},
        {"", ""},
    };
    // Counts up by one per case, so the position in the result tells which case an entry belongs
    // to.
    qint64 time = T;
    for (const auto& c : cases)
        store(audit.getInstanceId(), QStringLiteral("config"), time++, QString::fromUtf8(c.stored), 0, {});

    const QVariantList logs =
        page({{"system", "config"}, {"need_message", true}}).value(QStringLiteral("logs")).toList();
    ASSERT_EQ(logs.size(), std::size(cases));
    // Newest first: the last case comes back first.
    for (qsizetype i = 0; i < logs.size(); ++i) {
        // With seven cases, index 0 maps to case 6, the empty text, and index 6 to case 0.
        const auto& c = cases[std::size(cases) - 1 - size_t(i)];
        const QVariant message = logs.at(i).toMap().value(QStringLiteral("message"));
        // Comparing as JSON evens out the number types inside, so 20 as an int equals 20 as a
        // double. The type check below then insists on the outer type, which JSON equality would
        // not tell apart for a map and a JSON object.
        EXPECT_EQ(QJsonValue::fromVariant(message), QJsonValue::fromVariant(c.expected)) << c.stored;
        EXPECT_EQ(message.typeId(), c.expected.typeId()) << c.stored;
    }
}

TEST_F(StoreAuditLogIT, TheCountTakesTheFiltersButNotThePaging)
{
    const int self = audit.getInstanceId();
    // Each filter has a known remainder: only "b" and "g" have a level other than 0, only "c"
    // comes from "ldap", and only "e" belongs to the second instance.
    const struct
    {
        int instance;
        qint64 time;
        int level;
        const char* source;
        const char* message;
    } entries[] = {
        {self, T + 1, 0, "admin", "a"},     {self, T + 2, 1, "admin", "b"},  {self, T + 3, 0, "ldap", "c"},
        {self, T + 4, 0, "admin", "d"},     {otherInstance, T + 5, 0, "admin", "e"},
        {self, T + 6, 0, "admin", "f"},     {self, T + 7, 2, "admin", "g"},
    };
    for (const auto& e : entries)
        store(e.instance, QStringLiteral("config"), e.time, QString::fromLatin1(e.message), e.level,
              QString::fromLatin1(e.source));

    // These two are read through "&query.view" and "&query.from". "query.level" is left out on
    // purpose, for the case of a missing variable.
    context.insert(QStringLiteral("query.view"), QStringLiteral("instance"));
    context.insert(QStringLiteral("query.from"), T + 2);
    // The page lists messages newest first, the count covers all matches. Level 0 matches f, e, d,
    // c, a; skipping one and taking two gives e, d, yet the count stays 5. The time range includes
    // both ends, and the search ignores case, as "B" finds "b".
    const struct
    {
        const char* name;
        QVariantMap options;
        QStringList page;
        qulonglong count;
    } cases[] = {
        // Level 0 filters; only -1 or no value leaves the level open.
        {"level 0", {{"level", 0}}, {"f", "e", "d", "c", "a"}, 5},
        {"level -1", {{"level", -1}}, {"g", "f", "e", "d", "c", "b", "a"}, 7},
        {"level from a missing variable", {{"level", "&query.level"}}, {"g", "f", "e", "d", "c", "b", "a"}, 7},
        {"page of level 0", {{"level", 0}, {"first_index", 1}, {"page_size", 2}}, {"e", "d"}, 5},
        {"source", {{"source", "ldap"}}, {"c"}, 1},
        {"search", {{"search_term", "B"}}, {"b"}, 1},
        {"time range", {{"from_time", "&query.from"}, {"to_time", T + 4}}, {"d", "c", "b"}, 3},
        {"this instance", {{"view", "&query.view"}, {"page_size", 3}}, {"g", "f", "d"}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap options = c.options;
        options.insert(QStringLiteral("system"), QStringLiteral("config"));
        // Needed in each case, since the entries are recognised by their messages, which would
        // otherwise come back empty.
        options.insert(QStringLiteral("need_message"), true);
        const QVariantMap result = page(options);
        EXPECT_EQ(messagesOf(result), c.page);
        EXPECT_EQ(result.value(QStringLiteral("total_count")).toULongLong(), c.count);
    }
}

// One request must not read a whole table: a page size beyond the limit is
// the caller's fault.
TEST_F(StoreAuditLogIT, APageSizeAboveTheLimitIsRefused)
{
    // 1001 is the first value beyond the limit. The block is run directly because page() expects
    // success.
    for (const char* pageSize : {"1001", "100000"}) {
        const Outcome refused = runBlock(QStringLiteral("StoreAuditLog"),
                                         {{"output", "page"}, {"system", "config"}, {"page_size", pageSize}}, context);
        EXPECT_FALSE(refused.result) << pageSize;
        EXPECT_EQ(refused.status, 400) << pageSize;
        EXPECT_EQ(refused.error, QStringLiteral("Invalid value type for option 'page_size'")) << pageSize;
    }
    // The limit itself is still accepted. The log is empty here, so only the presence of the list
    // is checked.
    EXPECT_TRUE(page({{"system", "config"}, {"page_size", "1000"}}).contains(QStringLiteral("logs")));
}

TEST_F(StoreAuditLogIT, ARequestPagesThroughRealEntriesByItsQuery)
{
    for (int i = 0; i < 5; ++i)
        store(audit.getInstanceId(), QStringLiteral("config"), T + i, QStringLiteral(R"({"n": %1})").arg(i), i % 2, {});

    tesk::workflow::WorkflowBlockRegistry registry;
    tesk::workflow::WorkflowFactory factory(
        QStringLiteral(":/workflows"), &registry,
        excludedUnless([](const QString& path) { return path.startsWith(QLatin1String(":/workflows/audit/")); }));
    // The request does not run in the fixture's context, so the factory has to be given the
    // services itself.
    factory.setServices(&services);

    // Returns a value, so it can only use EXPECT checks, which go on after a failure. A missing
    // reply is therefore handled on each line, as code 0 and an empty object.
    const auto served = [&](const exchangetest::Pairs& query) {
        const auto reply = exchangetest::serveRequest(
            &factory, exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/test/audit/config", {}, query));
        EXPECT_TRUE(reply);
        EXPECT_EQ(reply ? reply->response().code() : 0, 200);
        return reply ? exchangetest::bodyObject(*reply) : QJsonObject();
    };

    // Newest first the entries are n = 4, 3, 2, 1, 0; skipping two and taking two leaves 2 and 1,
    // while the total remains 5.
    const QJsonObject second = served({{"first_index", "2"}, {"page_size", "2"}});
    EXPECT_EQ(second.value(QStringLiteral("total_count")), QJsonValue(5));
    const QJsonArray logs = second.value(QStringLiteral("logs")).toArray();
    ASSERT_EQ(logs.size(), 2);
    // The stored text arrives as a nested JSON object, not as a quoted string.
    EXPECT_EQ(logs.at(0).toObject().value(QStringLiteral("message")), QJsonValue(QJsonObject{{"n", 2}}));
    EXPECT_EQ(logs.at(1).toObject().value(QStringLiteral("message")), QJsonValue(QJsonObject{{"n", 1}}));
    EXPECT_EQ(logs.at(1).toObject().value(QStringLiteral("timestamp")), QJsonValue(T + 1));

    // Query values are texts; the level among them still filters.
    const QJsonObject odd = served({{"level", "1"}, {"view", "all"}});
    // Levels are i % 2, so entries 1 and 3 match. If the text "1" were not taken as a level, the
    // total would be 5.
    EXPECT_EQ(odd.value(QStringLiteral("total_count")), QJsonValue(2));
    EXPECT_EQ(odd.value(QStringLiteral("logs")).toArray().size(), 2);

    // A view the audit log does not know reaches no query at all.
    testsupport::LogCapture capture;
    // The request still ends with code 200, as served() checks, but with an empty list and a total
    // of 0 although five entries exist.
    const QJsonObject refused = served({{"view", "everything"}});
    EXPECT_EQ(refused, (QJsonObject{{"logs", QJsonArray()}, {"total_count", 0}}));
    // Each of the two messages must be logged exactly once. The capture starts after the earlier
    // requests, so their lines do not count here.
    EXPECT_EQ(capture.countId(827), 1);
    EXPECT_EQ(capture.countId(829), 1);
}

} // namespace

}  // namespace storeblocks_it
