// The schema configuration's shipped routes behind Debian's nginx on
// loopback, run by the REST backend over a store whose saves a handler takes,
// for callers the real user manager finds among the test's canned sessions.

#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "schemaconfig/module/schemaconfigmodule.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "schemaconfig/schemaconfigupgrader.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/thrown.h"
#include "workflow/evaluationpool.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

using tesk::schemaconfig::SchemaConfig;
using tesk::schemaconfig::SchemaConfigUpgrader;
using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;
using testsupport::jsonMap;

namespace {

// Rule, workflow and zone lists and a page of plain fields; version 6, to
// which a version 5 document upgrades. Rule 3 is immutable.
QVariantMap fixtureSchema()
{
    // A list page is reached by its last id, as in "/admin/config/rule", and a page with plain
    // fields by its dotted path, as in "/admin/page/policy.general". "audit" is the only field
    // with a default.
    return jsonMap(R"({"version": 6, "schema": [
        {"id": "policy", "type": "pagegroup", "display_name": "Policy", "fields": [
            {"id": "rule", "type": "page", "display_name": "Rules", "fields": [
                {"id": "rule", "type": "crudpage", "display_name": "Rules", "fields": [
                    {"id": "name", "type": "string"}, {"id": "enabled", "type": "bool"}]}]},
            {"id": "workflow", "type": "page", "display_name": "Workflows", "fields": [
                {"id": "workflow", "type": "crudpage", "display_name": "Workflows", "fields": [
                    {"id": "name", "type": "string"}, {"id": "workflow", "type": "object"}]}]},
            {"id": "zone", "type": "page", "display_name": "Zones", "fields": [
                {"id": "zone", "type": "crudpage", "display_name": "Zones", "fields": [
                    {"id": "name", "type": "string"}]}]},
            {"id": "general", "type": "page", "display_name": "General", "fields": [
                {"id": "timeout", "type": "number", "min": 1, "max": 600},
                {"id": "audit", "type": "bool", "default_value": false}]}]}]})");
}

// As stored: every saved item carries its "last_modified".
QVariantMap fixtureValues()
{
    // Items carry members that the schema does not declare, such as "active" and "mutable". The
    // false "mutable" of rule 3 is what makes the store refuse to change or delete it.
    return jsonMap(R"({"schema-version": 6, "config-serial": 1, "config": {
        "policy.general": {"values": {"timeout": 30, "audit": false}},
        "policy.rule.rule": {"items": [
            {"id": 1, "name": "first", "enabled": true, "active": true, "last_modified": 1700000000000},
            {"id": 2, "name": "second", "enabled": false, "active": true, "last_modified": 1700000000000},
            {"id": 3, "name": "fixed", "enabled": true, "active": true, "mutable": false,
             "last_modified": 1700000000000}]},
        "policy.workflow.workflow": {"items": [
            {"id": 1, "name": "scan", "active": true, "last_modified": 1700000000000}]},
        "policy.zone.zone": {"items": [{"id": 1, "name": "lan", "active": true, "last_modified": 1700000000000}]}}})");
}

// The role names the core would generate into the schema's "config".
class RoleNames : public SchemaConfig::SchemaConfigGenerator
{
public:
    // The result appears in the schema's "config" under the name the generator is registered with,
    // "roles" in this fixture.
    QVariantMap generate() override
    {
        return {{"labels", QVariantList{"Administrator"}}, {"values", QVariantList{"1"}}};
    }
};

// The keys the callers present: an administrator of the configuration, and
// one who may only read rules.
const QString ADMIN = QStringLiteral("a1");
const QString RULE_READER = QStringLiteral("b2");

// A body that is not JSON gives a null variant, so the comparison fails instead of the test
// crashing. Whole numbers arrive as 64-bit integers, and QVariant compares numbers by value, so
// plain ints can be expected.
QVariant replyJson(const HttpReply& reply)
{
    return QJsonDocument::fromJson(reply.body).toVariant();
}

// Keeps the order of the items, which the reordering tests rely on. A reply that is not a list,
// such as an error object, gives no names, and an item without a name gives an empty text in its
// place.
QStringList namesOf(const QVariant& items)
{
    QStringList names;
    for (const QVariant& item : items.toList())
        names.append(item.toMap().value(QStringLiteral("name")).toString());
    return names;
}

// Generic and schema-configuration blocks, every definition under
// ":/workflows", the store, the user manager, the script pool for
// transitions, and the REST backend running nginx on a free loopback port.
class SchemaConfigRoutesIT : public testsupport::DbpgSuite<SchemaConfigRoutesIT>
{
public:
    static constexpr const char* database = "schemaconfigroutes_it";
    static constexpr const char* instance = "schemaconfig-routes";

protected:
    // Builds the chain from the bottom up: callers, store, blocks, workflow definitions, services,
    // and the server last, so that no request can arrive before its handlers have what they need.
    void SetUp() override
    {
        // The skip comes before anything is started. TearDown() still runs after it and has to
        // cope with members that were not set up.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        // Errors come back as text here, and an empty text means success.
        ASSERT_EQ(callers.start(manager, setup, m_services), QString());
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        // The administrator holds both rights on the three list types and on "maintain", which
        // covers the remaining sections. The reader below gets a single right, so each refusal in
        // the rights test can be put down to a missing one.
        callers.add(ADMIN, QStringLiteral("admin"),
                    {{"rule", readWrite}, {"workflow", readWrite}, {"zone", readWrite}, {"maintain", readWrite}});
        callers.add(RULE_READER, QStringLiteral("reader"), {{"rule", QStringList{QStringLiteral("read")}}});

        // The single step raises version 5 to 6 without touching the content. Documents older than
        // 5 have no step to start from, which the upgrade test uses.
        policy.store.setConfigUpgrader(
            new SchemaConfigUpgrader({new SchemaConfigUpgrader::EmptyUpgrader(5, 6)}));
        policy.store.registerSchemaConfigGenerator(QStringLiteral("roles"), new RoleNames);
        policy.store.start();
        // Waits for the store to be ready, so the first request does not meet a store without
        // values.
        policy.store.waitForInitialized();

        // Definitions and blocks have to be in place before the factory is built over
        // ":/workflows" and this registry, since validation checks the definitions against the
        // registered blocks.
        tesk::workflow::initShippedWorkflows();
        tesk::schemaconfig::SchemaConfigModule::init(&m_registry);
        m_factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/workflows"), &m_registry,
                                                                      QStringList());
        // "no exception" is what thrownMessage() answers when nothing was thrown. A broken shipped
        // definition shows its own message here instead.
        ASSERT_EQ(testsupport::thrownMessage([&] { m_factory->validateWorkflows(); }), QStringLiteral("no exception"));
        m_pool.init();
        // Set right after init(), so that TearDown() also stops the pool when a later assertion
        // ends the set-up early.
        m_poolStarted = true;
        m_services.add<tesk::workflow::EvaluationPool>(&m_pool);
        m_services.add<tesk::workflow::WorkflowFactory>(m_factory.get());
        // The blocks find the store through these services. Without this entry they answer 500, as
        // the last test of the file shows.
        m_services.add<SchemaConfig>(&policy.store);
        m_factory->setServices(&m_services);
        m_manager = std::make_unique<tesk::workflow::WorkflowManager>(m_factory.get());

        // The backend is created over the workflow manager and then started. Each step reports its
        // error as text, so a failure names its cause.
        ASSERT_EQ(m_served.create(m_manager.get()), QString());
        ASSERT_EQ(m_served.start(QStringLiteral("/version")), QString());
    }

    // Runs after failed and skipped set-ups too, so each step has to work when the set-up stopped
    // half-way.
    void TearDown() override
    {
        // The server's log is printed for failed tests and read before the server is stopped.
        if (HasFailure())
            std::cerr << "nginx log:\n" << m_served.log().toStdString() << std::endl;
        EXPECT_TRUE(m_served.stop());
        // Taken down in the reverse order of set-up: the backend uses the manager, so it goes
        // first, and the pool is stopped after both.
        m_served.backend.reset();
        m_manager.reset();
        if (m_poolStarted)
            m_pool.deinit();
    }

    QString url(const QString& path) const { return m_served.url(path); }

    HttpReply get(const QString& path, const QString& key = ADMIN) const
    {
        return curl(CannedCallers::as(key) + QStringList{url(path)});
    }

    // A request with a JSON body, or none when the body is empty.
    HttpReply send(const char* method, const QString& path, const QByteArray& body,
                   const QString& key = ADMIN) const
    {
        // The method is given explicitly because curl would otherwise choose it by itself, POST
        // with a body and GET without one.
        QStringList arguments = CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QString::fromLatin1(method)};
        // Without a body the content type is left out as well. The refusal table uses this to send
        // an order request with no input at all.
        if (!body.isEmpty()) {
            arguments += {QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                          QStringLiteral("--data-binary"), QString::fromUtf8(body)};
        }
        return curl(arguments + QStringList{url(path)});
    }

    // Asks over HTTP like a client would. A failed request has no such member and gives 0, which
    // differs from the fixture's starting serial of 1.
    int serial() const
    {
        return replyJson(get(QStringLiteral("/admin/schema/serial"))).toMap().value("config-serial").toInt();
    }

    // Declared before the members that hold the address of its store, so it is destroyed after
    // them.
    testsupport::PolicyStore policy{fixtureSchema(), fixtureValues()};
    tesk::ServiceRegistry m_services;
    CannedCallers callers;

private:
    // The factory keeps a pointer to this registry, so the registry is declared first and outlives
    // it.
    tesk::workflow::WorkflowBlockRegistry m_registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> m_factory;
    tesk::workflow::EvaluationPool m_pool{1};
    // Tells TearDown() whether there is a pool to stop, which is not the case when the set-up was
    // skipped or failed early.
    bool m_poolStarted = false;
    std::unique_ptr<tesk::workflow::WorkflowManager> m_manager;
    backendtest::ServedBackend m_served;
};

// Follows one zone through its whole life and counts the saves at the end.
TEST_F(SchemaConfigRoutesIT, AnItemIsCreatedListedReadChangedReorderedAndDeleted)
{
    // The starting serial is remembered, so the final check counts this test's own changes.
    const int before = serial();
    // The body asks for the id 7. The fixture has one zone with the id 1, so the new one gets 2.
    HttpReply reply = send("POST", QStringLiteral("/admin/config/zone"), R"({"name": "dmz", "id": 7})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // The store numbers items itself: a sent id is dropped.
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"id", 2}}));
    // A new item goes to the end of the list.
    EXPECT_EQ(namesOf(replyJson(get(QStringLiteral("/admin/config/zone")))), (QStringList{"lan", "dmz"}));
    EXPECT_EQ(replyJson(get(QStringLiteral("/admin/config/zone/2"))).toMap().value("name"), QVariant("dmz"));

    reply = send("PUT", QStringLiteral("/admin/config/zone/2"), R"({"name": "guest"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"result", "Success"}}));
    EXPECT_EQ(replyJson(get(QStringLiteral("/admin/config/zone/2"))).toMap().value("name"), QVariant("guest"));

    // An order names all ids of the list, here both zones. With 2 before 1 the list starts with
    // the renamed zone.
    reply = send("PUT", QStringLiteral("/admin/config/zone/order"), "[2, 1]");
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(namesOf(replyJson(get(QStringLiteral("/admin/config/zone")))), (QStringList{"guest", "lan"}));

    reply = send("DELETE", QStringLiteral("/admin/config/zone/2"), {});
    EXPECT_EQ(reply.status, 200);
    // The id is gone after the deletion, so reading it gives 404, and the other zone remains in
    // the list.
    EXPECT_EQ(get(QStringLiteral("/admin/config/zone/2")).status, 404);
    EXPECT_EQ(namesOf(replyJson(get(QStringLiteral("/admin/config/zone")))), (QStringList{"lan"}));
    // Create, change, reorder and delete each saved once.
    EXPECT_EQ(serial(), before + 4);
    // The saves taken by the handler must agree with the serial: four changes, four saves, and the
    // reads in between add none.
    EXPECT_EQ(policy.saved().size(), 4);
}

// A page is changed in part: fields that are not sent keep their values, and a change that alters
// nothing is reported but not saved.
TEST_F(SchemaConfigRoutesIT, APageIsReadAndChangedWithinItsFields)
{
    EXPECT_EQ(replyJson(get(QStringLiteral("/admin/page/policy.general"))),
              QVariant(QVariantMap{{"timeout", 30}, {"audit", false}}));

    // Sends the time-out alone. "audit" must still be false afterwards.
    HttpReply reply = send("PUT", QStringLiteral("/admin/page/policy.general"), R"({"timeout": 60})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"result", "Success"}}));
    EXPECT_EQ(replyJson(get(QStringLiteral("/admin/page/policy.general"))),
              QVariant(QVariantMap{{"timeout", 60}, {"audit", false}}));

    // The same body again finds 60 already stored. The answer is "SAME" with status 200.
    reply = send("PUT", QStringLiteral("/admin/page/policy.general"), R"({"timeout": 60})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"result", "SAME"}}));

    // 6000 lies above the field's maximum of 600. The test asks for some error text without fixing
    // its wording.
    reply = send("PUT", QStringLiteral("/admin/page/policy.general"), R"({"timeout": 6000})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(replyJson(reply).toMap().value("err").toString().isEmpty());
    EXPECT_EQ(get(QStringLiteral("/admin/page/policy.nothing")).status, 404);
    // Four changes or reads later there is one save, the one for the first request: the repeated,
    // the refused and the unknown page did not reach the database.
    EXPECT_EQ(policy.saved().size(), 1);
}

TEST_F(SchemaConfigRoutesIT, TheSchemaIsReadWholeAndConfigurationOnlyWithGeneratedMembers)
{
    // The same labels and values that RoleNames returns, as they must appear under the registered
    // name.
    const QVariantMap roles{{"labels", QVariantList{"Administrator"}}, {"values", QVariantList{"1"}}};
    const QVariantMap whole = replyJson(get(QStringLiteral("/admin/schema"))).toMap();
    EXPECT_EQ(whole.value("version"), QVariant(6));
    EXPECT_EQ(whole.value("schema"), fixtureSchema().value("schema"));
    // The fixture's schema has no "config" of its own, so the generated roles are all that this
    // member holds.
    EXPECT_EQ(whole.value("config"), QVariant(QVariantMap{{"roles", roles}}));

    // The reply keeps the "config" wrapper and leaves out the version and the pages.
    EXPECT_EQ(replyJson(get(QStringLiteral("/admin/schema/config"))),
              QVariant(QVariantMap{{"config", QVariantMap{{"roles", roles}}}}));
    // The front end's own copy is the whole schema too.
    EXPECT_EQ(replyJson(get(QStringLiteral("/kpack-config/1/config"))), QVariant(whole));
    // The serial the fixture starts with. Reading the schema does not raise it.
    EXPECT_EQ(serial(), 1);

    const QVariantMap defaults = replyJson(get(QStringLiteral("/admin/schema/default"))).toMap();
    EXPECT_EQ(defaults.value("schema-version"), QVariant(6));
    EXPECT_EQ(namesOf(defaults.value("config").toMap().value("policy.rule.rule").toMap().value("items")),
              (QStringList{"first", "second", "fixed"}));
}

// Sends requests the store cannot fulfil and checks both the status and the body, then looks at a
// refused value and a failed save.
TEST_F(SchemaConfigRoutesIT, RefusalsOfTheStoreBecomeStatuses)
{
    // One request with the status and the complete JSON body it must be answered with.
    struct Case
    {
        const char* method;
        const char* path;
        QByteArray body;
        int status;
        QVariantMap reply;
    };
    const QVariantMap missing{{"err", "Item does not exist"}};
    const QVariantMap immutable{{"err", "IMMUTABLE"}};
    const QVariantMap badOrder{{"err", "Invalid order"}};
    const QVariantMap wrongType{{"err", "Invalid value type for option 'input'"}};
    // An order must name each of the rules 1, 2 and 3 exactly once, as whole numbers. The table
    // tries an id missing, one repeated, an unknown 4, one too many, a text, a fraction and a
    // negative number. "scan" is no list of the schema: changing an item in it reports a missing
    // item, while ordering it reports an unknown list.
    const Case cases[] = {
        {"GET", "/admin/config/rule/99", {}, 404, missing},
        {"PUT", "/admin/config/rule/99", R"({"name": "x"})", 404, missing},
        {"DELETE", "/admin/config/rule/99", {}, 404, missing},
        {"PUT", "/admin/config/scan/1", R"({"name": "x"})", 404, missing},
        {"PUT", "/admin/config/rule/3", R"({"name": "x"})", 403, immutable},
        {"DELETE", "/admin/config/rule/3", {}, 403, immutable},
        {"PUT", "/admin/config/rule/1", R"({"id": 1})", 400, {{"err", "Invalid key(s) sent: id"}}},
        {"PUT", "/admin/config/rule/1", R"({"name": "first"})", 200, {{"result", "SAME"}}},
        {"GET", "/admin/config/mailbox", {}, 404, {{"err", "Unknown configuration list: mailbox"}}},
        {"PUT", "/admin/config/scan/order", "[]", 404, {{"err", "Unknown configuration list: scan"}}},
        {"PUT", "/admin/config/rule/order", "[1, 2]", 400, badOrder},
        {"PUT", "/admin/config/rule/order", "[1, 2, 2]", 400, badOrder},
        {"PUT", "/admin/config/rule/order", "[1, 2, 3, 4]", 400, badOrder},
        {"PUT", "/admin/config/rule/order", "[1, 2, 3, 3]", 400, badOrder},
        {"PUT", "/admin/config/rule/order", R"([1, "2", 3])", 400, badOrder},
        {"PUT", "/admin/config/rule/order", "[1, 2.5, 3]", 400, badOrder},
        {"PUT", "/admin/config/rule/order", "[-1, 2, 3]", 400, badOrder},
        // Bodies of the wrong JSON type are the caller's fault too.
        {"PUT", "/admin/config/rule/1", "[1, 2]", 400, wrongType},
        {"POST", "/admin/config/rule", R"(["x"])", 400, wrongType},
        {"PUT", "/admin/config/rule/order", R"({"order": [1, 2, 3]})", 400, wrongType},
        {"PUT", "/admin/config/rule/order", {}, 400, wrongType},
    };
    // The cases share one store without resetting it. This works because none of them changes it,
    // not even the accepted one that sends the name rule 1 already has.
    for (const Case& c : cases) {
        const QString label = QStringLiteral("%1 %2 %3").arg(c.method, c.path, QString::fromUtf8(c.body));
        const HttpReply reply = send(c.method, QString::fromLatin1(c.path), c.body);
        EXPECT_EQ(reply.status, c.status) << label.toStdString();
        EXPECT_EQ(replyJson(reply), QVariant(c.reply)) << label.toStdString() << ": " << reply.body.toStdString();
    }
    // Covers the whole table at once: neither a refusal nor the "SAME" answer led to a save.
    EXPECT_TRUE(policy.saved().isEmpty());

    // A value its field refuses is the client's fault; the text is the store's.
    HttpReply reply = send("POST", QStringLiteral("/admin/config/rule"), R"({"name": "x", "enabled": "yes"})");
    // Compares the beginning of the message, which names the item type, and leaves the part about
    // the field open.
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(replyJson(reply).toMap().value("err").toString().startsWith("Invalid item for type: rule"))
        << reply.body.toStdString();

    // A save the database does not take is the server's.
    policy.refuse(1);
    reply = send("PUT", QStringLiteral("/admin/config/rule/1"), R"({"name": "renamed"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"err", "DB"}}));
    // The failed save must not leave its change behind in memory: the rule still has its old name
    // when read again.
    EXPECT_EQ(replyJson(get(QStringLiteral("/admin/config/rule/1"))).toMap().value("name"), QVariant("first"));

    // The refusal applied to one save, so this one succeeds. Rule 3 is immutable in its content
    // but can still be moved within the list.
    reply = send("PUT", QStringLiteral("/admin/config/rule/order"), "[3, 1, 2]");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(namesOf(replyJson(get(QStringLiteral("/admin/config/rule")))), (QStringList{"fixed", "first", "second"}));
}

// The route converts a document sent by the caller and returns it. The store's own configuration
// is not involved.
TEST_F(SchemaConfigRoutesIT, UpgradeAnswersTheUpgradedMapOrTheReason)
{
    HttpReply reply = send("POST", QStringLiteral("/admin/schema/upgrade"), "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"err", "Schema version is missing"}}));

    // The fixture's chain has one step, which starts at version 5, so nothing can take a document
    // of version 4.5.
    reply = send("POST", QStringLiteral("/admin/schema/upgrade"), R"({"schema-version": 4.5, "config": {}})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"err", "No upgrader available for version 4.5"}}));

    // The same content marked as version 5. The step changes nothing but the version, so both
    // documents must give the same answer.
    QVariantMap older = fixtureValues();
    older.insert(QStringLiteral("schema-version"), 5);
    // A document that already has version 6 is returned as it is and not refused.
    for (const QVariantMap& document : {fixtureValues(), older}) {
        reply = send("POST", QStringLiteral("/admin/schema/upgrade"),
                     QJsonDocument::fromVariant(document).toJson(QJsonDocument::Compact));
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QVariantMap upgraded = replyJson(reply).toMap();
        EXPECT_EQ(upgraded.value("schema-version"), QVariant(6));
        EXPECT_EQ(upgraded.value("config").toMap().value("policy.general").toMap().value("values"),
                  QVariant(QVariantMap{{"timeout", 30}, {"audit", false}}));
        EXPECT_EQ(namesOf(upgraded.value("config").toMap().value("policy.zone.zone").toMap().value("items")),
                  QStringList{"lan"});
    }
    // Upgrading answers the caller without saving, even when it succeeds.
    EXPECT_TRUE(policy.saved().isEmpty());
}

// The definition inside a workflow item is validated before the item is stored.
TEST_F(SchemaConfigRoutesIT, AWorkflowItemIsStoredOnlyWhenItsDefinitionValidates)
{
    HttpReply reply = send("POST", QStringLiteral("/admin/config/workflow"),
                           R"({"name": "broken", "workflow": {"triggers": {}, "blocks": {}}})");
    EXPECT_EQ(reply.status, 400);
    // The problems come as a plain list of texts, unlike the other refusals, which are objects
    // with an "err" member.
    const QVariantList problems = replyJson(reply).toList();
    EXPECT_FALSE(problems.isEmpty()) << reply.body.toStdString();
    for (const QVariant& line : problems)
        EXPECT_EQ(line.typeId(), QMetaType::QString);
    // Neither the list nor the database may show a trace of the refused item.
    EXPECT_EQ(namesOf(replyJson(get(QStringLiteral("/admin/config/workflow")))), QStringList{"scan"});
    EXPECT_TRUE(policy.saved().isEmpty());

    // A definition with no triggers and a single block "start" without a transition is enough to
    // pass.
    reply = send("POST", QStringLiteral("/admin/config/workflow"),
                 R"({"name": "plain", "workflow": {"triggers": {},
                     "blocks": {"start": {"type": "Empty", "transition": {}}}}})");
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    // The refused item did not use up an id: after the fixture's workflow 1 the next one is still
    // 2.
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"id", 2}}));
    EXPECT_EQ(namesOf(replyJson(get(QStringLiteral("/admin/config/workflow")))), (QStringList{"scan", "plain"}));
}

// An export must be accepted by the import unchanged, and an edited export must replace what is
// stored.
TEST_F(SchemaConfigRoutesIT, AnExportImportedAgainIsTheSameAndAChangedOneTakesEffect)
{
    const HttpReply exported = get(QStringLiteral("/admin/export"));
    ASSERT_EQ(exported.status, 200);
    // The body is passed on exactly as received, so the test covers the exported text itself and
    // not a rebuilt document.
    HttpReply reply = send("POST", QStringLiteral("/admin/schema/import"), exported.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"result", "SAME"}}));
    EXPECT_TRUE(policy.saved().isEmpty());

    // Each level is taken out as a copy, so after the name is changed the maps and the list are
    // put back one by one, from the rule up to the document.
    QVariantMap document = replyJson(exported).toMap();
    QVariantMap config = document.value("config").toMap();
    QVariantMap rules = config.value("policy.rule.rule").toMap();
    QVariantList items = rules.value("items").toList();
    QVariantMap first = items.first().toMap();
    // Makes sure that the first item is rule 1, the one that is read again below.
    ASSERT_EQ(first.value("id"), QVariant(1));
    first.insert(QStringLiteral("name"), QStringLiteral("imported"));
    items.replace(0, first);
    rules.insert(QStringLiteral("items"), items);
    config.insert(QStringLiteral("policy.rule.rule"), rules);
    document.insert(QStringLiteral("config"), config);
    reply = send("POST", QStringLiteral("/admin/schema/import"),
                 QJsonDocument::fromVariant(document).toJson(QJsonDocument::Compact));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(replyJson(reply), QVariant(QVariantMap{{"result", "Success"}}));
    EXPECT_EQ(replyJson(get(QStringLiteral("/admin/config/rule/1"))).toMap().value("name"), QVariant("imported"));
    // One save for both imports: the identical one was recognised and not written.
    EXPECT_EQ(policy.saved().size(), 1);
}

// Rights guard each route before the store is asked: the list types
// "rule", "workflow" and "zone" are rights of their own, any other section
// and the whole configuration need "maintain", the schema only a caller.
TEST_F(SchemaConfigRoutesIT, EveryRouteNeedsACallerAndTheRightOfWhatItTouches)
{
    // One request and the status it gives without a caller and for the caller who may read rules.
    struct Case
    {
        const char* method;
        const char* path;
        QByteArray body;
        int anonymous;
        int reader;
    };
    // The right is checked before the request is examined. An import of an empty object gives the
    // reader 403 and not a complaint about the document, and the unknown list "scan" gives 403 and
    // not 404. Where the reader gets 200, the route needs either a caller alone or the right to
    // read rules.
    const Case cases[] = {
        {"GET", "/admin/schema", {}, 401, 200},
        {"GET", "/admin/schema/config", {}, 401, 200},
        {"GET", "/kpack-config/1/config", {}, 401, 200},
        {"GET", "/admin/schema/serial", {}, 401, 200},
        {"GET", "/admin/schema/default", {}, 401, 403},
        {"POST", "/admin/schema/upgrade", "{}", 401, 403},
        {"GET", "/admin/export", {}, 401, 403},
        {"POST", "/admin/schema/import", "{}", 401, 403},
        {"GET", "/admin/config/rule", {}, 401, 200},
        {"GET", "/admin/config/rule/1", {}, 401, 200},
        {"POST", "/admin/config/rule", R"({"name": "x"})", 401, 403},
        {"PUT", "/admin/config/rule/1", R"({"name": "x"})", 401, 403},
        {"DELETE", "/admin/config/rule/1", {}, 401, 403},
        {"PUT", "/admin/config/rule/order", "[3, 2, 1]", 401, 403},
        {"GET", "/admin/config/zone", {}, 401, 403},
        {"GET", "/admin/config/workflow/1", {}, 401, 403},
        {"GET", "/admin/config/scan", {}, 401, 403},
        {"GET", "/admin/page/policy.general", {}, 401, 403},
        {"PUT", "/admin/page/policy.general", R"({"timeout": 60})", 401, 403},
    };
    const QVariantMap unauthenticated{{"err", "Authentication required"}};
    const QVariantMap denied{{"err", "Permission denied"}};
    for (const Case& c : cases) {
        const std::string label = std::string(c.method) + " " + c.path;
        // An empty key stands for a request without a caller. It must be answered in the same way
        // on each route, whatever the body.
        HttpReply reply = send(c.method, QString::fromLatin1(c.path), c.body, QString());
        EXPECT_EQ(reply.status, c.anonymous) << label;
        EXPECT_EQ(replyJson(reply), QVariant(unauthenticated)) << label << ": " << reply.body.toStdString();
        // A key nobody holds is no caller either.
        EXPECT_EQ(send(c.method, QString::fromLatin1(c.path), c.body, QStringLiteral("ff")).status, 401) << label;

        reply = send(c.method, QString::fromLatin1(c.path), c.body, RULE_READER);
        EXPECT_EQ(reply.status, c.reader) << label << ": " << reply.body.toStdString();
        // The refusal has one fixed text. The accepted replies differ from route to route and are
        // judged by their status here.
        if (c.reader == 403) {
            EXPECT_EQ(replyJson(reply), QVariant(denied)) << label;
        }
    }
    // The reader's attempts to rename, delete and reorder rules have left names and sequence as
    // they were.
    EXPECT_EQ(namesOf(replyJson(get(QStringLiteral("/admin/config/rule"), RULE_READER))),
              (QStringList{"first", "second", "fixed"}));
    EXPECT_TRUE(policy.saved().isEmpty());
}

// Without the store the blocks fail with a text that says so.
TEST(SchemaConfigBlocksTest, EveryBlockFailsClearlyWithoutTheStore)
{
    // Works on the blocks directly, without cluster, server or workflow definitions, so it also
    // runs where the fixture above is skipped.
    tesk::workflow::WorkflowBlockRegistry registry;
    tesk::schemaconfig::SchemaConfigModule::init(&registry);
    // Left empty on purpose: the missing entry for the store is the condition being tested.
    tesk::ServiceRegistry services;
    for (const QString name : {"StoreSchema", "StoreSchemaSerial", "CreateItem", "ListItems", "GetItem",
                                "DeleteItem", "ModifyItem", "GetPage", "ModifyPage", "ExportConfig", "ReorderItem",
                                "ImportConfig", "StoreDefaultConfig", "UpgradeConfig"}) {
        // This block takes a list as its input, where the others that read one take a map. An
        // input of the wrong type would be refused for its type and would hide the error looked
        // for here.
        const bool reorder = name == QStringLiteral("ReorderItem");
        // One set of options serves all the blocks. A value such as "&order" refers to the context
        // variable of that name, which is filled in below.
        const QVariantMap options{{"type", "rule"},    {"id", "1"},
                                  {"page", "policy.general"}, {"output", "out"},
                                  {"input", reorder ? "&order" : "&values"}};
        // A new context for each block, so an error left by the previous one cannot satisfy the
        // checks.
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        context.insert(QStringLiteral("values"), QVariantMap{{"name", "x"}});
        context.insert(QStringLiteral("order"), QVariantList{1});
        const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(registry.createWorkflowBlock(name, context));
        // A name that is not registered gives no block. The test stops there, before the pointer
        // is used.
        ASSERT_NE(block, nullptr) << name.toStdString();
        // The failure is reported twice, by the return value and by the two context variables,
        // where a status of 500 marks it as the server's fault and not the caller's.
        EXPECT_FALSE(block->start(options)) << name.toStdString();
        EXPECT_EQ(context.m_variables.value("_errorCode"), QVariant(500)) << name.toStdString();
        EXPECT_EQ(context.m_variables.value("_errorMsgString"),
                  QVariant("Cannot find the schema configuration service"))
            << name.toStdString();
    }
}

} // namespace
