// The entity blocks through the front end's socket protocol, with test
// definitions under ":/entitytest" that take the entity type and the acting
// user from the query: POST "/entity" runs "NewEntity", GET "/entity/<id>"
// "GetEntity", GET "/entity" "GetEntityList", PUT "/entity/<id>"
// "ModifyEntity", DELETE "/entity/<id>" "DeleteEntity" with its reply and
// DELETE "/bare/<id>" without. The features are the real user, role and
// directory stores on a database of the test cluster; the session store
// notes whose sessions it is asked to end.

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/hashutils.h"
#include "rest/configdb.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/restsocketpeer.h"
#include "support/useradminstores.h"
#include "users/userfeature.h"
#include "workflow/blocks/entityblocks_p.h"
#include "workflow/evaluationpool.h"
#include "workflow/restworkflowexecutor.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowfactory.h"
#include "exchangetestsupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace entityblocks_it {

using exchangetest::BackendMsg;
using exchangetest::FrontendMsg_Head;
using exchangetest::Pairs;

namespace {

// The form a JSON null takes when an object is turned into a QVariantMap. An invalid QVariant
// would not compare equal, so expecting this value means that the key is there and holds null.
const QVariant NONE = QVariant::fromValue(nullptr);
const QString KEY_TAKEN = QStringLiteral("API keys must be unique; this API key is already assigned to an other user");

// Notes whose sessions it is asked to end, refusing for the users named in
// `failing`; the runs ask from their own threads.
class NotingSessionHandler : public testsupport::InertSessionHandler
{
public:
    using InertSessionHandler::InertSessionHandler;

    bool removeSessionsByUser(const tesk::rest::User& user, QString& error) override
    {
        // The runs call this from their own threads while the test reads the list, so both sides
        // take the lock.
        std::lock_guard locker(m_lock);
        // Noted before the refusal is decided, so the list holds the users it was asked about,
        // including those whose sessions could not be ended.
        m_ended.append(user.id());
        if (failing.contains(user.id())) {
            // This text has to show up in the warning that the role test looks for.
            error = QStringLiteral("cannot_remove_sessionid");
            return false;
        }
        return true;
    }

    QList<quint64> ended()
    {
        std::lock_guard locker(m_lock);
        // Hands over the list and leaves it empty in one step under the lock, so each call reports
        // only what happened since the last one.
        return std::exchange(m_ended, {});
    }

    // Set before any request.
    QSet<quint64> failing;

private:
    std::mutex m_lock;
    QList<quint64> m_ended;
};

// What a new local user needs, with the viewer role.
QVariantMap newUser(const QString& name)
{
    // Complete enough to be accepted as it stands. Tests for refusals remove or add a single
    // entry, so the answer can be traced to that one difference.
    return {{"name", name},
            {"display_name", name.toUpper()},
            {"directory_id", 1},
            {"roles", QStringList{"2"}},
            {"password", "Fresh-passw0rd"},
            {"email", QString(name + QStringLiteral("@example.org"))}};
}

struct Reply
{
    // Stays 0 when no message came back, which equals no status that a test expects.
    int status = 0;
    QVariantMap body;
};

// A first start with the local users ann (administrator) and bob, cid and
// dan (role 2, "viewer"); ann's API key is taken.
class EntityBlocksIT : public testsupport::DbpgSuite<EntityBlocksIT>
{
public:
    static constexpr const char* database = "entityblocks_it";
    static constexpr const char* instance = "entityblocks-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        // The callback keeps the pointer for the tests, which set the failing users and read the
        // noted ones through it while the user manager owns the object.
        ASSERT_TRUE(stores.start(manager, setup, services, dataFolder.path(), [this](tesk::rest::UserFeature* users) {
            sessions = new NotingSessionHandler(users);
            return sessions;
        }));
        // The column gets the SHA-256 hash of the key, while the creation test sends the key
        // itself and must still be told that it is taken. The CASE gives ann role 1 and the three
        // others role 2.
        runSql(QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                              "VALUES ('ann', 'Ann', 1, '%1', '{}'), ('bob', 'Bob', 1, '', '{}'), "
                              "('cid', 'Cid', 1, '', '{}'), ('dan', 'Dan', 1, '', '{}');"
                              "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, "
                              "CASE name WHEN 'ann' THEN 1 ELSE 2 END FROM setup.shared_user "
                              "WHERE name IN ('ann', 'bob', 'cid', 'dan')")
                   .arg(tesk::hashString(ANN_KEY, QCryptographicHash::Sha256)));
        for (const char* name : {"ann", "bob", "cid", "dan"}) {
            // The name needs its directory in front. The database assigns the ids, so the tests
            // take them from this map; an id of 0 means that no such user was found.
            const quint64 id = stores.users->getUserIdByName(QStringLiteral("LOCAL/") + QLatin1String(name));
            ASSERT_NE(id, 0u) << name;
            ids.insert(QString::fromLatin1(name), id);
        }
        pool.init();
        // The pool is initialized and registered before the factory is given the services, so it
        // is in place when the first request runs a workflow.
        services.add<tesk::workflow::EvaluationPool>(&pool);
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/entitytest"), &registry,
                                                                    QStringList());
        factory->setServices(&services);
    }

    void TearDown() override
    {
        // The factory goes first because its runs use the pool and the stores; these are shut down
        // only when no factory is left to start a run.
        factory.reset();
        pool.deinit();
        stores.stop();
    }

    // The member's name hides the function it forwards to, so the call has to name the namespace.
    static QString runSql(const QString& statement) { return testsupport::runSql(setup, statement); }

    Reply serve(FrontendMsg_Head::Method method, const std::string& url, const QString& type,
                const QVariantMap& body = {})
    {
        // Only POST and PUT carry the body. For GET and DELETE it is dropped, which lets a table
        // of cases pass the same map for every method.
        const std::string text = method == FrontendMsg_Head::HTTP_POST || method == FrontendMsg_Head::HTTP_PUT
            ? QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact).toStdString()
            : std::string();
        // The definitions take the entity type and the acting user from here, so each request in
        // this suite acts as "admin".
        const Pairs query{{"type", type.toStdString()}, {"user", "admin"}};
        const std::optional<BackendMsg> message = exchangetest::serveRequestWithBody(
            factory.get(), exchangetest::headMessage(method, url, {}, query), text);
        Reply reply;
        // Without a message the reply keeps status 0 and an empty body, and the comparison in the
        // test fails instead of reading an empty optional.
        if (message) {
            reply.status = message->response().code();
            reply.body = exchangetest::bodyObject(*message).toVariantMap();
        }
        return reply;
    }

    static std::string item(const char* prefix, quint64 id) { return prefix + std::to_string(id); }

    static inline const QString ANN_KEY = QStringLiteral("0123456789abcdef0123456789abcdef0123");

    QTemporaryDir dataFolder;
    tesk::ServiceRegistry services;
    testsupport::UserAdminStores stores;
    // Owned by the user manager.
    NotingSessionHandler* sessions = nullptr;
    QMap<QString, quint64> ids;
    tesk::workflow::WorkflowBlockRegistry registry;
    tesk::workflow::EvaluationPool pool{1};
    // Declared after the services, the registry and the pool it works with, so it would also be
    // destroyed before them if TearDown had not already reset it.
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
};

// Type names are exact: the lower-case spelling is no type for any member,
// each warning with its own id.
TEST_F(EntityBlocksIT, ALowerCaseTypeIsNoTypeForAnyMember)
{
    // An id that exists, so the 404 answers below come from the type alone and not from a missing
    // user.
    const quint64 bob = ids.value("bob");
    const struct
    {
        const char* name;
        FrontendMsg_Head::Method method;
        std::string url;
        quint64 warning;
        int status;
        QVariantMap body;
    } cases[] = {
        {"NewEntity", FrontendMsg_Head::HTTP_POST, "/entity", 543, 400, {{"error", NONE}, {"json", NONE}}},
        {"GetEntity", FrontendMsg_Head::HTTP_GET, item("/entity/", bob), 547, 404, {{"entity", NONE}}},
        {"GetEntityList", FrontendMsg_Head::HTTP_GET, "/entity", 545, 400, {{"list", NONE}}},
        {"ModifyEntity", FrontendMsg_Head::HTTP_PUT, item("/entity/", bob), 542, 400, {{"error", NONE}, {"json", NONE}}},
        // With its reply variables the deletion answers as for no entity.
        {"DeleteEntity", FrontendMsg_Head::HTTP_DELETE, item("/entity/", bob), 541, 404,
         {{"err", "Item does not exist"}}},
        {"DeleteEntity bare", FrontendMsg_Head::HTTP_DELETE, item("/bare/", bob), 541, 409, {{"deleted", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the single line expected below belongs to this request.
        testsupport::LogCapture capture;
        const Reply reply = serve(c.method, c.url, QStringLiteral("user"), {{"name", "eve"}, {"display_name", "X"}});
        EXPECT_EQ(reply.status, c.status);
        // Maps compare with all their keys, so a variable that is missing and one that is null are
        // told apart.
        EXPECT_EQ(reply.body, c.body);
        const QList<QString> lines = capture.linesWithId(c.warning);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QStringLiteral("Option type is invalid")));
    }
    // Two of the cases asked for bob's deletion, and the status alone would not show that he is
    // still there.
    EXPECT_EQ(stores.users->getUserById(bob).id(), bob) << "nothing was deleted";
    EXPECT_EQ(stores.users->getUserIdByName(QStringLiteral("LOCAL/eve")), 0u) << "nothing was created";
}

// A known code stands alone; any other text becomes "CUSTOM" with the text
// in the companion, the empty text of a type without a store included.
TEST_F(EntityBlocksIT, RefusalsOfACreationReachTheWorkflowAsCodeOrCustomText)
{
    // This user must stay: the first refusal below depends on the name being in use.
    Reply reply = serve(FrontendMsg_Head::HTTP_POST, "/entity", QStringLiteral("USER"), newUser("eve"));
    ASSERT_EQ(reply.status, 200) << QJsonDocument::fromVariant(reply.body).toJson().toStdString();
    const quint64 eve = reply.body.value("id").toULongLong();
    EXPECT_EQ(eve, stores.users->getUserIdByName(QStringLiteral("LOCAL/eve")));

    // Three rows differ from an accepted user in one point each. Codes such as "UNIQUE" leave
    // "json" null, while the taken key has no code and gives "CUSTOM" with its text under "err".
    const struct
    {
        const char* name;
        QString type;
        QVariantMap input;
        QVariantMap body;
    } refused[] = {
        {"a name in use", "USER", newUser("eve"), {{"error", "UNIQUE"}, {"json", NONE}}},
        {"no password", "USER", [] { QVariantMap user = newUser("fay"); user.remove("password"); return user; }(),
         {{"error", "MISSING"}, {"json", NONE}}},
        {"a key in use", "USER", [] { QVariantMap user = newUser("fay"); user.insert("api_key", ANN_KEY); return user; }(),
         {{"error", "CUSTOM"}, {"json", QVariantMap{{"err", KEY_TAKEN}}}}},
        {"no store", "REPORT", {{"name", "r"}}, {{"error", "CUSTOM"}, {"json", QVariantMap{{"err", ""}}}}},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        reply = serve(FrontendMsg_Head::HTTP_POST, "/entity", row.type, row.input);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, row.body);
    }
    // Two rows tried to create this user. Neither may have left anything behind in the store.
    EXPECT_EQ(stores.users->getUserIdByName(QStringLiteral("LOCAL/fay")), 0u);
}

// Reads one user, an id nobody has and whole lists, and tells a type without a store from a name
// that is no type.
TEST_F(EntityBlocksIT, ReadingAndListing)
{
    Reply reply = serve(FrontendMsg_Head::HTTP_GET, item("/entity/", ids.value("bob")), QStringLiteral("USER"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.value("entity").toMap().value("name"), QVariant("bob"));

    // Starts after the successful read, so the one warning counted below comes from the request
    // for id 999.
    testsupport::LogCapture capture;
    reply = serve(FrontendMsg_Head::HTTP_GET, "/entity/999", QStringLiteral("USER"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, (QVariantMap{{"entity", NONE}}));
    const QList<QString> lines = capture.linesWithId(549);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("No entity found for ID")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("entityId='999'"))) << lines.first().toStdString();

    // A type that exists but has no store lists as empty. A name that is no type gives a null list
    // with status 400 instead.
    EXPECT_EQ(serve(FrontendMsg_Head::HTTP_GET, "/entity", QStringLiteral("PRODUCT")).body,
              (QVariantMap{{"list", QVariantList()}}));
    reply = serve(FrontendMsg_Head::HTTP_GET, "/entity", QStringLiteral("USER"));
    EXPECT_EQ(reply.status, 200);
    QStringList names;
    for (const QVariant& user : reply.body.value("list").toList())
        names.append(user.toMap().value("name").toString());
    // Sorted because the order of the listing is not what is tested here.
    names.sort();
    // Has one name more than SetUp inserts: "cvwelcomewizard" is in the store without any help
    // from this suite.
    EXPECT_EQ(names, (QStringList{"ann", "bob", "cid", "cvwelcomewizard", "dan"}));
}

// Whoever loses rights or a password loses the sessions opened with them;
// other changes leave sessions alone.
TEST_F(EntityBlocksIT, AUsersSessionsEndWhenItsRolesOrPasswordChange)
{
    const quint64 bob = ids.value("bob");
    // Bob already holds role 2, yet sending it again ends his sessions: naming the roles in the
    // request is enough, whether or not they differ. The display name alone leaves the list empty.
    const struct
    {
        const char* name;
        QVariantMap input;
        QList<quint64> ended;
    } cases[] = {
        {"display name", {{"display_name", "Robert"}}, {}},
        {"roles, unchanged", {{"roles", QStringList{"2"}}}, {bob}},
        {"password", {{"password", "N3w-passw0rd!"}}, {bob}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = serve(FrontendMsg_Head::HTTP_PUT, item("/entity/", bob), QStringLiteral("USER"), c.input);
        EXPECT_EQ(reply.status, 200) << QJsonDocument::fromVariant(reply.body).toJson().toStdString();
        // Reading the list also empties it, so each case sees only the sessions its own request
        // ended.
        EXPECT_EQ(sessions->ended(), c.ended);
    }
    // Set by the first case and still there after two requests that did not mention it, so a
    // change leaves the fields it does not name as they were.
    EXPECT_EQ(stores.users->getUserById(bob).displayName, QStringLiteral("Robert"));

    // The change stays when the sessions could not end, but the run fails.
    sessions->failing.insert(bob);
    // Moves bob from role 2 to role 1, so the check of the stored roles can tell whether the
    // change was kept.
    const Reply failed =
        serve(FrontendMsg_Head::HTTP_PUT, item("/entity/", bob), QStringLiteral("USER"), {{"roles", QStringList{"1"}}});
    EXPECT_EQ(failed.status, 400);
    // Both variables are null because the store accepted the change. Only the status tells that
    // something went wrong afterwards.
    EXPECT_EQ(failed.body, (QVariantMap{{"error", NONE}, {"json", NONE}}));
    EXPECT_EQ(stores.users->getUserById(bob).roles, QStringList{"1"});
}

// A role that changes ends the sessions of every holder, also past one that
// could not be ended, so that nobody keeps a right the role lost.
TEST_F(EntityBlocksIT, ARoleChangeEndsTheSessionsOfEveryHolderAndReportsEachFailure)
{
    const quint64 cid = ids.value("cid");
    // One of the three users who hold role 2. Bob and dan must still be asked about, whichever of
    // them comes after him.
    sessions->failing.insert(cid);
    testsupport::LogCapture capture;
    const Reply reply = serve(FrontendMsg_Head::HTTP_PUT, "/entity/2", QStringLiteral("ROLE"),
                              {{"name", "viewer"}, {"display_name", "Readers"}, {"rights", QVariantMap{{"users", QStringList{"read"}}}}});
    EXPECT_EQ(reply.status, 400);
    QList<quint64> ended = sessions->ended();
    // The order in which the holders are asked is left open. The expected list is ascending as
    // long as the ids rise in the order in which SetUp inserted the users; ann is absent because
    // she holds role 1.
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (QList<quint64>{ids.value("bob"), cid, ids.value("dan")}));
    const QList<QString> lines = capture.linesWithId(3688);
    // Three users were asked about and one refused, so there is one line and it names cid.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Cannot remove session id")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("id='%1'").arg(cid))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("cannot_remove_sessionid")));
    // Read straight from the table: the new name was stored although the reply was 400.
    EXPECT_EQ(runSql(QStringLiteral("SELECT display_name FROM setup.shared_role WHERE role_id = 2")),
              QStringLiteral("Readers"));
}

TEST_F(EntityBlocksIT, DeletionsAnswerTheirOwnReply)
{
    // The order matters: role 2 must still have holders in the first case, and dan is deleted in
    // the last. An unknown id and a type without a store give the same 404.
    const struct
    {
        const char* name;
        std::string url;
        QString type;
        int status;
        QVariantMap body;
    } cases[] = {
        {"a role still held", "/entity/2", "ROLE", 400,
         {{"err", "Failed to delete the user role, still being assigned to existing users"}}},
        {"an unknown role", "/entity/77", "ROLE", 404, {{"err", "Item does not exist"}}},
        {"no store", "/entity/1", "PRODUCT", 404, {{"err", "Item does not exist"}}},
        {"a user", item("/entity/", ids.value("dan")), "USER", 200, {{"result", "Success"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = serve(FrontendMsg_Head::HTTP_DELETE, c.url, c.type);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // Asking for a deleted user gives a user with id 0.
    EXPECT_EQ(stores.users->getUserById(ids.value("dan")).id(), 0u);
    // The role must have survived the refusal. Bob and cid still hold it after dan is gone, so the
    // next request is refused too.
    EXPECT_NE(runSql(QStringLiteral("SELECT count(*) FROM setup.shared_role WHERE role_id = 2")), QStringLiteral("0"));

    // Without reply variables the transition follows the store's result.
    EXPECT_EQ(serve(FrontendMsg_Head::HTTP_DELETE, "/bare/2", QStringLiteral("ROLE")).status, 409);
    const Reply bare = serve(FrontendMsg_Head::HTTP_DELETE, item("/bare/", ids.value("cid")), QStringLiteral("USER"));
    EXPECT_EQ(bare.status, 200);
    // "code" is there and null after a success, whereas the 409 reply for the lower-case type
    // holds "deleted" alone.
    EXPECT_EQ(bare.body, (QVariantMap{{"deleted", true}, {"code", NONE}}));
}

// A refusal that is not the features' error object still refuses.
TEST(DeleteRefusalTest, OnlyAnErrorObjectWithAnErrorStatusGivesItsOwnStatus)
{
    // The quotes around x are not escaped, so this is not valid JSON although it looks like the
    // error object. The whole text must then become the message, with status 400.
    const QString quoted = QStringLiteral(R"({"error_code": 400, "error": "Role "x" is used"})");
    // The object is taken apart only when its code is a whole number that is an error status, as
    // 400 and 409 are. The codes 200, 600, 404.5 and the text "404" all fail that, so the answer
    // is 400 with the complete text under "err", and nothing of the refusal is lost.
    const struct
    {
        QString text;
        int status;
        QVariantMap body;
    } cases[] = {
        {R"({"error_code": 400, "error": "Could not delete user directory"})", 400,
         {{"err", "Could not delete user directory"}}},
        {R"({"error_code": 409, "error": "busy"})", 409, {{"err", "busy"}}},
        {quoted, 400, {{"err", quoted}}},
        {R"({"error_code": 200, "error": "fine"})", 400, {{"err", R"({"error_code": 200, "error": "fine"})"}}},
        {R"({"error_code": 600, "error": "x"})", 400, {{"err", R"({"error_code": 600, "error": "x"})"}}},
        {R"({"error_code": "404", "error": "x"})", 400, {{"err", R"({"error_code": "404", "error": "x"})"}}},
        {R"({"error_code": 404.5, "error": "x"})", 400, {{"err", R"({"error_code": 404.5, "error": "x"})"}}},
        {"plain words", 400, {{"err", "plain words"}}},
    };
    for (const auto& c : cases) {
        // Names the failing case by its input, since the rows have no name of their own.
        SCOPED_TRACE(c.text.toStdString());
        const auto [status, body] = tesk::workflow::entityblock::deleteRefusal(c.text);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body, c.body);
    }
}

} // namespace

} // namespace entityblocks_it
