// The configuration and database-mode blocks through the front end's socket
// protocol, with test definitions: GET "/dbmode" runs "CheckDbMode" and
// answers on its transitions, GET "/config?path=" replies what "GetConfig"
// read, PUT "/config?path=&user=" runs "SetConfig" on the body. The store is
// the core's own, with its validators, on the real database module.

#include "core/config/coreconfigcallers.h"

#include "common/extension/auditlog.h"
#include "common/foundation/logtestsupport.h"
#include "core/config/coreconfigpaths.h"
#include "core/coreworkflowblockregistry.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/restsocketpeer.h"
#include "workflow/evaluationpool.h"
#include "workflow/exchangetestsupport.h"
#include "workflow/restworkflowexecutor.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using exchangetest::BackendMsg;
using exchangetest::FrontendMsg;
using exchangetest::FrontendMsg_Head;
using exchangetest::Pairs;
using tesk::core::DbModeType;

namespace {

// Compared whole with the "refusal" value of a reply, so a change of a single character in the
// block's wording fails the mode test.
const QString REFUSAL =
    QStringLiteral("Prohibit switching on 'DELETE FILES AFTER IMPORT' when using shared database mode.");

// What a reference to an unset variable becomes in a reply body.
const QVariant NONE = QVariant::fromValue(nullptr);

// What serve() makes of a reply frame. Without a frame the status stays 0 and the body empty, so a
// missing answer fails a status check instead of passing as a success.
struct Reply
{
    int status = 0;
    QVariantMap body;
};

// Each request goes from serve() through the workflow factory to the blocks, which find the store,
// the pool and the configuration loader in the service registry. Tests that depend on the mode
// call useMode() before their requests. stored() and auditRows() then look past the reply at what
// the database module really holds.
class ConfigBlocksIT : public testsupport::DbpgSuite<ConfigBlocksIT>
{
public:
    static constexpr const char* database = "configblocks_it";
    static constexpr const char* instance = "config-blocks";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        audit.init(manager);
        ASSERT_EQ(core.start(manager, setup, services), QString());
        pool.init();
        services.add<tesk::workflow::EvaluationPool>(&pool);
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/configblockstest"), &registry,
                                                                    QStringList());
        // The factory gets a pointer to the registry, not a snapshot, so a loader that useMode()
        // adds later is seen by the next request.
        factory->setServices(&services);
    }

    void TearDown() override
    {
        // The factory goes before the pool is shut down, since its workflows reach the pool
        // through the registry. Leaving this to the member destructors would turn the order round,
        // as they run after TearDown.
        factory.reset();
        pool.deinit();
    }

    // One request as the front end hands it over, the body (if any) given
    // in the pieces the run asks for; the first reply frame.
    Reply serve(FrontendMsg_Head::Method method, const Pairs& query, const std::string& body = {})
    {
        // The URL follows from the arguments: a GET without a query means "/dbmode", everything
        // else "/config". A read of the configuration must therefore carry its path.
        const std::string url = method == FrontendMsg_Head::HTTP_GET && query.empty() ? "/dbmode" : "/config";
        const std::optional<BackendMsg> message =
            exchangetest::serveRequestWithBody(factory.get(), exchangetest::headMessage(method, url, {}, query), body);
        Reply reply;
        if (message) {
            reply.status = message->response().code();
            reply.body = exchangetest::bodyObject(*message).toVariantMap();
        }
        return reply;
    }

    Reply dbMode() { return serve(FrontendMsg_Head::HTTP_GET, {}); }

    Reply get(const QString& path) { return serve(FrontendMsg_Head::HTTP_GET, {{"path", path.toStdString()}}); }

    Reply set(const QString& path, const QVariantMap& value, const QString& user = QStringLiteral("ann"))
    {
        Pairs query{{"path", path.toStdString()}};
        // An empty user leaves the parameter out altogether, which is how a test makes a change in
        // nobody's name.
        if (!user.isEmpty())
            query.emplace_back("user", user.toStdString());
        return serve(FrontendMsg_Head::HTTP_PUT, query,
                     QJsonDocument(QJsonObject::fromVariantMap(value)).toJson(QJsonDocument::Compact).toStdString());
    }

    // Makes the core run in the mode from now on.
    void useMode(DbModeType mode)
    {
        // The assignment destroys the previous loader while the registry still points to it. The
        // add below replaces that entry, so no request may run between the two lines.
        loader = coretest::coreConfigLoader(core.iniFiles, mode);
        services.add(loader.get());
    }

    QVariantMap stored(const QString& path) { return core.store().getConfiguration(path); }

    static qulonglong auditRows()
    {
        // Counts the whole log, so tests compare the number before and after a step and don't rely
        // on an absolute value.
        return testsupport::runSql(setup, QStringLiteral("SELECT count(*) FROM audit.log")).toULongLong();
    }

    tesk::audit::AuditLog audit{false};
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core{&audit};
    // Owned here; the registry holds just the raw pointer.
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::core::CoreWorkflowBlockRegistry registry;
    tesk::workflow::EvaluationPool pool{1};
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
};

// The mode is the number the file gives, which the definition's own
// transition compares; no loader is a fault of the server's.
TEST_F(ConfigBlocksIT, TheDatabaseModeReachesTheTransitionsAndNoLoaderAnswers500)
{
    useMode(DbModeType::Instance);
    Reply reply = dbMode();
    EXPECT_EQ(reply.status, 200);
    // The numbers in the body come from JSON, and QVariant compares numeric types by value, so the
    // plain int 2 matches. Mode 2 takes the transition that adds "instance"; mode 3 below does
    // not, and its body has the mode alone.
    EXPECT_EQ(reply.body, (QVariantMap{{"mode", 2}, {"instance", true}}));
    useMode(DbModeType::Impersistent);
    EXPECT_EQ(dbMode().body, (QVariantMap{{"mode", 3}}));

    testsupport::LogCapture capture;
    // The null entry takes the place of the loader that useMode() registered. The type must be
    // spelled out, as nullptr gives nothing to deduce it from.
    services.add<tesk::core::CoreConfigLoader>(nullptr);
    reply = dbMode();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, (QVariantMap{{"err", "Internal server error"}}));
    const QList<QString> lines = capture.linesWithId(4373);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Could not get core configloader")));
}

TEST_F(ConfigBlocksIT, ReadingAPathWithNothingStoredGivesAnEmptyObject)
{
    // An unknown path gives an empty object under "value", not null and not an error.
    EXPECT_EQ(get(QStringLiteral("/admin/config/nothing")).body, (QVariantMap{{"value", QVariantMap()}}));
    EXPECT_EQ(get(QStringLiteral("/admin/config/file/sync")).body,
              (QVariantMap{{"value", QVariantMap{{"timeout", 5}}}}));
}

// The path is the caller's to name through a variable only: a definition
// cannot bake one in.
TEST_F(ConfigBlocksIT, APathWrittenIntoTheDefinitionIsRefused)
{
    const QByteArray literal = R"({"triggers": {}, "blocks": {"start": {"type": "GetConfig",
        "options": {"config": "/admin/config/scan", "output": "value"}, "transition": {}}}})";
    // Only the check of the definition runs here, with no request. The test asks for some error
    // and leaves its wording open.
    const QStringList errors = factory->validateWorkflow(QJsonDocument::fromJson(literal).object());
    EXPECT_FALSE(errors.isEmpty());
}

TEST_F(ConfigBlocksIT, DeletingImportedUpdatesIsRefusedOnlyInTheSharedModes)
{
    const QString path = tesk::core::UPDATE_CONFIG_PATH;
    // The three variants start from the stored value and differ in one key, so a refusal can't
    // come from another key that is missing or malformed.
    const QVariantMap first = stored(path);
    ASSERT_FALSE(first.isEmpty());
    QVariantMap deleting = first;
    deleting.insert(QStringLiteral("deleteafterimport"), true);
    QVariantMap keeping = first;
    keeping.insert(QStringLiteral("deleteafterimport"), false);
    QVariantMap unsaid = first;
    unsaid.remove(QStringLiteral("deleteafterimport"));

    const struct
    {
        DbModeType mode;
        bool refused;
    } modes[] = {{DbModeType::Pelion, false},
                 {DbModeType::Standalone, false},
                 {DbModeType::Instance, true},
                 {DbModeType::Impersistent, false},
                 {DbModeType::Shared, true}};
    for (const auto& row : modes) {
        SCOPED_TRACE(int(row.mode));
        useMode(row.mode);
        // Puts the store in a known state for each row. The Standalone row, for example, leaves
        // true behind; only after this write of false does finding "keeping" in the Instance row
        // prove that the refused change wrote nothing. It also shows that false is accepted in
        // every mode.
        ASSERT_EQ(set(path, keeping).status, 200);
        const Reply reply = set(path, deleting);
        EXPECT_EQ(reply.status, 200);
        if (row.refused) {
            // A refusal by the mode rule still ends with 200 and "stored" true. Only the refusal
            // text and the unchanged store tell it from a success.
            EXPECT_EQ(reply.body, (QVariantMap{{"stored", true}, {"refusal", REFUSAL}}));
            EXPECT_EQ(stored(path), keeping);
        } else {
            EXPECT_EQ(reply.body, (QVariantMap{{"stored", true}, {"refusal", NONE}}));
            EXPECT_EQ(stored(path), deleting);
        }
    }

    // In a shared mode the rule looks at the key only, and at the exact
    // path; the rest is the store's to judge.
    useMode(DbModeType::Shared);
    // Without the key the mode rule has nothing to object to, so the value gets as far as the
    // store, whose validator reports the missing key.
    const Reply missing = set(path, unsaid);
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.body, (QVariantMap{{"code", 400}, {"text", "Missing key: deleteafterimport"}}));
    EXPECT_EQ(stored(path), keeping);
    // The value has the key set to true, yet no refusal text comes back: the capital A makes it a
    // different path for the rule. The store then refuses it without a code or a text, hence the
    // two nulls.
    const Reply otherCase = set(QStringLiteral("/Admin/config/update"), deleting);
    EXPECT_EQ(otherCase.status, 422) << "the store, which knows no such path, refuses it";
    EXPECT_EQ(otherCase.body, (QVariantMap{{"code", NONE}, {"text", NONE}}));
    EXPECT_EQ(stored(QStringLiteral("/Admin/config/update")), QVariantMap());
}

TEST_F(ConfigBlocksIT, AValidatorsRefusalLeaves400AndItsText)
{
    // 422 is the status of the HTTP reply, while the validator's own 400 travels in the body as
    // "code". The timeout of 5 from before must survive the refused 31.
    const Reply reply = set(QStringLiteral("/admin/config/file/sync"), {{"timeout", 31}});
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, (QVariantMap{{"code", 400}, {"text", "Invalid value: timeout"}}));
    EXPECT_EQ(stored(QStringLiteral("/admin/config/file/sync")), (QVariantMap{{"timeout", 5}}));
}

TEST_F(ConfigBlocksIT, AChangeIsAuditedOnlyInAUsersName)
{
    const QString path = QStringLiteral("/admin/config/file/sync");
    const qulonglong before = auditRows();
    // The change without a user must take effect, 7 being stored, and still leave the row count as
    // it was. The same kind of change by "ann" then has to raise it.
    ASSERT_EQ(set(path, {{"timeout", 7}}, QString()).status, 200);
    EXPECT_EQ(stored(path), (QVariantMap{{"timeout", 7}}));
    EXPECT_EQ(auditRows(), before);
    ASSERT_EQ(set(path, {{"timeout", 9}}, QStringLiteral("ann")).status, 200);
    EXPECT_GT(auditRows(), before);
}

} // namespace
