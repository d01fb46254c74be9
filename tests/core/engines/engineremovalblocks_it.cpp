// The engine removal blocks run directly on a context of the real core
// update pool over PostgreSQL, the real status manager, the test build of
// our engine-kernel module and a schema configuration of the core's own
// schema; then the removal route through Debian's nginx.

#include "enginekernelblocksfixture.h"

#include "../shippedroutestestsupport.h"

#include "core/config/coreschematestsupport.h"
#include "core/engines/engineremovalblocks.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"

namespace engineremovalblocks_it {

using namespace enginekernelblockstest;

const QString EXCLUDED = QStringLiteral("scan.filescan.excluded_engines");
const QString MANDATORY = QStringLiteral("process_info.mandatory_engines.engines");
const QString IN_USE = QStringLiteral("The engine is used by a rule or template. Could not delete");

QVariantMap item(int id, const QString& name, const QVariantMap& options)
{
    return {{"id", id}, {"name", name}, {"description", ""}, {"active", true}, {"mutable", true},
            {"option_values", options}};
}

// The core's fresh configuration with these rules and, after the built-in
// workflows, these templates.
QVariantMap policyWith(const QVariantList& rules, const QVariantList& templates)
{
    QVariantMap document = coretest::schemaDocument(tesk::core::CORE_DEFAULT_CONFIG_RESOURCE);
    QVariantMap config = document.value("config").toMap();
    const QVariantMap defaultRule
        = config.value(tesk::core::RULE_LIST_PATH).toMap().value("items").toList().first().toMap();
    QVariantList ruleItems;
    QVariantList order;
    for (const QVariant& entry : rules) {
        QVariantMap rule = defaultRule;
        rule.insert(entry.toMap());
        ruleItems.append(rule);
        order.append(rule.value("id"));
    }
    config.insert(tesk::core::RULE_LIST_PATH, QVariantMap{{"items", ruleItems}, {"order", order}});
    const QVariantList builtIn = config.value(tesk::core::WORKFLOW_LIST_PATH).toMap().value("items").toList();
    QVariantList workflowItems = builtIn;
    for (const QVariant& entry : templates) {
        QVariantMap workflow = entry.toMap();
        workflow.insert("workflow", QVariantMap());
        workflowItems.append(workflow);
    }
    config.insert(tesk::core::WORKFLOW_LIST_PATH, QVariantMap{{"items", workflowItems}});
    document.insert("config", config);
    return document;
}

class EngineRemovalBlocksIT : public EngineKernelBlocksIT
{
protected:
    void SetUp() override
    {
        EngineKernelBlocksIT::SetUp();
        if (HasFatalFailure())
            return;
        services.add<tesk::schemaconfig::SchemaConfig>(&policy.store);
        context.m_services = &services;
        newLines();
    }

    void usePolicy(const QVariantList& rules, const QVariantList& templates)
    {
        policy.store.loadNewConfigurationVariant(policyWith(rules, templates));
    }

    // The block's answer on fresh variables; context.m_variables holds what
    // it left.
    template <typename Block>
    bool runBlock(const QVariantMap& variables, const QVariantMap& options)
    {
        context.m_variables = variables;
        return coretest::runBlockDirectly<Block>(context, options);
    }

    // "<status> <message>" of the REST refusal the block throws.
    template <typename Block>
    QString refusal(const QVariantMap& variables, const QVariantMap& options)
    {
        try {
            runBlock<Block>(variables, options);
        } catch (const tesk::RestException& e) {
            return QString::number(e.statusCode) + u' ' + e.message();
        }
        return QStringLiteral("no refusal");
    }

    QString dependencyInfo(const QString& engineId, const QString& version)
    {
        return testsupport::runSql(dbpg, QStringLiteral("SELECT info FROM engine.dependency_info WHERE engine_id = "
                                                        "'%1' AND version = '%2'")
                                             .arg(engineId, version));
    }

    testsupport::PolicyStore policy{coretest::schemaDocument(tesk::core::CORE_SCHEMA_RESOURCE), policyWith({}, {})};
    tesk::workflow::WorkflowContext context;
};

const QVariantMap CHECK_OPTIONS{{"engine", "&engine"}, {"type", "&type"}};

TEST_F(EngineRemovalBlocksIT, TheUseCheckNamesEveryRuleAndTemplateThatHoldsTheWholeEngineId)
{
    usePolicy({item(1, "alpha", {{EXCLUDED, QStringList{"av1_2_linux"}}}),
               item(2, "beta", {{MANDATORY, QStringList{"av1_10_linux"}}}),
               item(3, "gamma", {{EXCLUDED, QStringList{"av1_2_linux", "av1_10_linux"}}}),
               item(4, "delta", {{EXCLUDED, QStringList{"x_3_linux"}}, {MANDATORY, QStringList{"x_3_linux"}}}),
               item(5, "twin", {{EXCLUDED, QStringList{"y_1_linux"}}}),
               item(6, "twin", {{MANDATORY, QStringList{"y_1_linux"}}}),
               item(7, "empty", {}),
               // Ids that only resemble av1_2_linux and av1_2.0_linux.
               item(8, "lookalike",
                    {{EXCLUDED, QStringList{"xav1_2_linux64", "av1_2x0_linux", "av1_2_linux64", "av1__linux"}}})},
              {item(10, "template z", {{MANDATORY, QStringList{"z_1_linux"}}})});
    struct Case
    {
        const char* engine;
        const char* type;
        bool passes;
        QStringList rules;
        QStringList templates;
    };
    const Case cases[] = {
        {"av1_*_linux", "*", false, {"alpha", "beta", "gamma", "gamma"}, {}},
        {"av1_2_linux", "engine", false, {"alpha", "gamma"}, {}},
        {"av1_10_linux", "engine", false, {"beta", "gamma"}, {}},
        // A dot is a dot and the id is whole: no look-alike blocks a removal.
        {"av1_2.0_linux", "engine", true, {}, {}},
        {"av1_*_linux6", "engine", true, {}, {}},
        {"av1_(2)_linux", "*", true, {}, {}},
        {"x_3_linux", "*", false, {"delta"}, {}},
        {"x_*_linux", "engine", false, {"delta"}, {}},
        {"y_1_linux", "engine", false, {"twin", "twin"}, {}},
        {"z_1_linux", "*", false, {}, {"template z"}},
        {"q_1_linux", "*", true, {}, {}},
        {"av1_2_linux", "database", true, {}, {}},
        {"av1_2_linux", "Engine", true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " / " + c.type);
        EXPECT_EQ(runBlock<tesk::core::CheckEngineConfigBlock>({{"engine", c.engine}, {"type", c.type}},
                                                               CHECK_OPTIONS),
                  c.passes);
        if (c.passes) {
            EXPECT_TRUE(context.m_variables.value("reply.body").isNull());
        } else {
            const QVariantMap body{{"error", QVariantMap{{"err", IN_USE},
                                                          {"workflow_rules", c.rules},
                                                          {"workflow_templates", c.templates}}}};
            EXPECT_EQ(context.m_variables.value("reply.body"), QVariant(body));
        }
        EXPECT_FALSE(context.m_variables.contains("error_header"));
    }
}

TEST_F(EngineRemovalBlocksIT, TheUseCheckRefusesAMissingOrEmptyRequestAndNeedsTheConfigurationOnlyForEngines)
{
    usePolicy({item(1, "alpha", {{EXCLUDED, QStringList{"av1_2_linux"}}})}, {});
    const QVariantMap invalid[] = {{{"type", "*"}}, {{"engine", ""}, {"type", "*"}}, {{"engine", "av1_2_linux"}},
                                   {{"engine", "av1_2_linux"}, {"type", ""}}};
    for (const QVariantMap& variables : invalid) {
        EXPECT_FALSE(runBlock<tesk::core::CheckEngineConfigBlock>(variables, CHECK_OPTIONS));
        QVariantMap expected = variables;
        expected.insert("error_header", "validateError");
        EXPECT_EQ(context.m_variables, expected);
    }

    // Without the configuration a database removal passes; an engine
    // removal cannot be checked, so it is refused.
    tesk::ServiceRegistry bare;
    context.m_services = &bare;
    EXPECT_TRUE(runBlock<tesk::core::CheckEngineConfigBlock>({{"engine", "av1_2_linux"}, {"type", "database"}},
                                                             CHECK_OPTIONS));
    EXPECT_FALSE(runBlock<tesk::core::CheckEngineConfigBlock>({{"engine", "q_1_linux"}, {"type", "engine"}},
                                                              CHECK_OPTIONS));
    EXPECT_FALSE(context.m_variables.contains("reply.body"));
    EXPECT_EQ(capture.countId(4756), 1);
}

const QVariantMap PREPARE_OPTIONS{{"engine", "&engine"}, {"type", "&type"}, {"keep_advanced_config", "&keep"}};

TEST_F(EngineRemovalBlocksIT, PreparationResolvesTheRequestToTheProductionPackageItNames)
{
    insert(QList<Row>{{1, "x_5_linux", "5.0", "x5", PackageState::production, 100},
                      {1, "x_4_linux", "4.0", "x4", PackageState::downloaded, 200},
                      {1, "y_2_linux", "2.0", "y2", PackageState::downloaded, 100}});
    struct Case
    {
        QVariantMap variables;
        bool result;
        QVariant engineId;    // invalid: not written
    };
    const Case cases[] = {
        {{{"engine", "x_*_linux"}, {"type", "*"}}, true, "x_5_linux"},
        {{{"engine", "x_5_linux"}, {"type", "engine"}, {"keep", 1}}, true, "x_5_linux"},
        {{{"engine", "x_5_linux"}, {"type", "database"}, {"keep", "0"}}, true, "x_5_linux"},
        {{{"engine", "x_4_linux"}, {"type", "engine"}}, true, {}},
        {{{"engine", "y_*_linux"}, {"type", "*"}, {"engineId", "earlier"}}, true, "earlier"},
        {{{"engine", "x_*_linux"}, {"type", "Engine"}}, false, {}},
        {{{"engine", "x_*_linux"}, {"type", "all"}}, false, {}},
        {{{"engine", "x_*_linux"}, {"type", "*"}, {"keep", 2}}, false, {}},
        {{{"engine", "x_*_linux"}, {"type", "*"}, {"keep", -1}}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument::fromVariant(c.variables).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(runBlock<tesk::core::PrepareRemovalInfoBlock>(c.variables, PREPARE_OPTIONS), c.result);
        EXPECT_EQ(context.m_variables.value("engineId"), c.engineId);
    }
    // A value that is no number is the caller's fault.
    EXPECT_EQ(refusal<tesk::core::PrepareRemovalInfoBlock>({{"engine", "x_*_linux"}, {"type", "*"}, {"keep", "x"}},
                                                          PREPARE_OPTIONS),
              QStringLiteral("400 Invalid value type for option 'keep_advanced_config'"));
}

TEST_F(EngineRemovalBlocksIT, TheKernelRemovalSendsTheRequestAndClearsADisabledEnginesIssues)
{
    const QString engine = QStringLiteral("x_5_linux");
    const auto withIssues = [&] {
        statusManager.addEngineIssue(engine);
        statusManager.addEngineDependencyIssue(engine, tesk::core::EngineIssues(engine, "5.0", {}));
        pool->updateEngineDependencyInfo(engine, "5.0", R"({"needs":"x"})");
        pool->updateEngineDependencyInfo(engine, "4.0", R"({"needs":"y"})");
    };
    const QVariantMap options{{"engine", "&engine"}, {"engine_version", "&version"}, {"state", "&state"},
                              {"disabled", "&disabled"}, {"timeout", 2}};
    withIssues();
    scripted->scriptCommand(mid::RemoveEngine, success());
    EXPECT_TRUE(runBlock<tesk::core::RemoveEngineBlock>({{"engine", engine}, {"version", "5.0"}}, options));
    EXPECT_TRUE(runBlock<tesk::core::RemoveEngineBlock>(
        {{"engine", engine}, {"version", "5.0"}, {"state", "staging"}, {"disabled", false}},
        coretest::withOption(options, "timeout", 0.5)));
    EXPECT_TRUE(runBlock<tesk::core::RemoveEngineBlock>({{"engine", engine}, {"version", 5}, {"state", 3}},
                                                        options));
    const auto sent = [&](const char* version, int timeout, const char* state) {
        return QVariantMap{{"engine_id", engine}, {"target_version", version}, {"timeout", timeout}, {"state", state}};
    };
    EXPECT_EQ(commands(mid::RemoveEngine),
              (QList<QVariantMap>{sent("5.0", 120000, "production"), sent("5.0", 0, "staging"),
                                  sent("5", 120000, "production")}));
    // Not disabled: the issues and the dependency information stay.
    EXPECT_EQ(statusManager.getEngineIssues().size(), 1);
    EXPECT_EQ(statusManager.getEngineDependencyIssues().size(), 1);
    EXPECT_EQ(dependencyInfo(engine, "5.0"), QStringLiteral(R"({"needs":"x"})"));
    EXPECT_EQ(capture.countId(4813), 3);

    // A failure touches nothing, also for a disabled engine.
    scripted->scriptCommand(mid::RemoveEngine, failure(-5, QStringLiteral("no such engine")));
    EXPECT_FALSE(runBlock<tesk::core::RemoveEngineBlock>({{"engine", engine}, {"version", "5.0"}, {"disabled", true}},
                                                         options));
    EXPECT_EQ(statusManager.getEngineIssues().size(), 1);
    EXPECT_EQ(dependencyInfo(engine, "5.0"), QStringLiteral(R"({"needs":"x"})"));
    const QList<QString> warnings = capture.linesWithId(325);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("[WARNING"))) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("engine_id='x_5_linux', version='5.0'")));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("block='RemoveEngineBlock', error='no such engine'")));

    // Removed while disabled: both issue entries go and that version's
    // dependency information is emptied.
    scripted->scriptCommand(mid::RemoveEngine, success());
    EXPECT_TRUE(runBlock<tesk::core::RemoveEngineBlock>({{"engine", engine}, {"version", "5.0"}, {"disabled", true}},
                                                        options));
    EXPECT_TRUE(statusManager.getEngineIssues().isEmpty());
    EXPECT_TRUE(statusManager.getEngineDependencyIssues().isEmpty());
    EXPECT_EQ(dependencyInfo(engine, "5.0"), QStringLiteral("{}"));
    EXPECT_EQ(dependencyInfo(engine, "4.0"), QStringLiteral(R"({"needs":"y"})"));
}

const QVariantMap REMOVE_ALL_OPTIONS{{"engine", "&engine"}, {"type", "&type"},
                                     {"keep_advanced_config", "&keep"}, {"all_type_output", "removal"}};

QVariantMap part(bool succeeded, const char* failure)
{
    return {{"succeed", succeeded}, {"err", succeeded ? "" : failure}};
}
const char* const NO_ENGINE = "Engine package is not found!";
const char* const NO_DATABASE = "Database package is not found!";

TEST_F(EngineRemovalBlocksIT, RemovingAllAnswersPerPartAndClearsIssuesOnlyWhenSomethingWent)
{
    const QString engine = QStringLiteral("x_5_linux");
    stored({{2, "x_5_linux", "2026.1", "d1", PackageState::production, 100}});
    statusManager.addEngineIssue(engine);
    statusManager.addEngineDependencyIssue(engine, tesk::core::EngineIssues(engine, "5.0", {}));

    // Nothing of the kind: false, and the issues stay.
    EXPECT_FALSE(runBlock<tesk::core::RemoveAllFromEngineBlock>({{"engine", engine}, {"type", "engine"}},
                                                                REMOVE_ALL_OPTIONS));
    EXPECT_EQ(context.m_variables.value("removal"), QVariant(QVariantMap{{"engine", part(false, NO_ENGINE)}}));
    EXPECT_EQ(statusManager.getEngineIssues().size(), 1);

    EXPECT_TRUE(runBlock<tesk::core::RemoveAllFromEngineBlock>({{"engine", engine}, {"type", "*"}},
                                                               REMOVE_ALL_OPTIONS));
    EXPECT_EQ(context.m_variables.value("removal"),
              QVariant(QVariantMap{{"database", part(true, NO_DATABASE)}, {"engine", part(false, NO_ENGINE)}}));
    EXPECT_TRUE(statusManager.getEngineIssues().isEmpty());
    EXPECT_TRUE(statusManager.getEngineDependencyIssues().isEmpty());
    EXPECT_EQ(states(2), QString());
    EXPECT_FALSE(QFileInfo::exists(db(QStringLiteral("d1"))));

    // Any other type removes nothing and leaves an empty map.
    stored({{1, "x_5_linux", "5.0", "x5", PackageState::production, 100}});
    for (const char* type : {"Engine", "all"}) {
        EXPECT_FALSE(runBlock<tesk::core::RemoveAllFromEngineBlock>({{"engine", engine}, {"type", type}},
                                                                    REMOVE_ALL_OPTIONS));
        EXPECT_EQ(context.m_variables.value("removal"), QVariant(QVariantMap()));
    }
    EXPECT_EQ(states(1), QStringLiteral("x5=3"));
    const QList<QString> lines = capture.linesWithId(4278);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[INFO"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("type='*', result='true', output='QMap(")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("block='RemoveAllFromEngineBlock'")));
    EXPECT_TRUE(lines[3].contains(QStringLiteral("type='all', result='false', output='QMap()'")));
}

TEST_F(EngineRemovalBlocksIT, RemovingAllTakesEveryVersionAndKeepsTheConfigurationOnlyWhenAsked)
{
    const QString any = QStringLiteral("x_*_linux");
    const auto store = [&] {
        stored({{1, "x_4_linux", "4.0", "x4", PackageState::downloaded, 100},
                {1, "x_5_linux", "5.0", "x5", PackageState::production, 200},
                {2, "x_5_linux", "2026.1", "d1", PackageState::production, 100}});
        ASSERT_TRUE(pool->setEngineConfiguration(QStringLiteral("x_5_linux"), QStringLiteral("level=2"), "ann"));
        ASSERT_TRUE(pool->setPackagePinned(QStringLiteral("x_5_linux"), tesk::update::ContentType::Engine, true));
    };
    const auto configuration = [&] { return pool->getEngineConfiguration(QStringLiteral("x_5_linux")).first; };
    const auto pinned
        = [&] { return pool->isPinned(QStringLiteral("x_5_linux"), tesk::update::ContentType::Engine); };

    // The database alone: engine packages and configuration stay.
    store();
    EXPECT_TRUE(runBlock<tesk::core::RemoveAllFromEngineBlock>({{"engine", any}, {"type", "database"}, {"keep", 0}},
                                                               REMOVE_ALL_OPTIONS));
    EXPECT_EQ(context.m_variables.value("removal"), QVariant(QVariantMap{{"database", part(true, NO_DATABASE)}}));
    EXPECT_EQ(states(1), QStringLiteral("x4=1,x5=3"));
    EXPECT_EQ(states(2), QString());
    EXPECT_EQ(configuration(), QStringLiteral("level=2"));

    // Both versions in one call; "1" keeps the configuration and unpins.
    EXPECT_TRUE(runBlock<tesk::core::RemoveAllFromEngineBlock>({{"engine", any}, {"type", "engine"}, {"keep", "1"}},
                                                               REMOVE_ALL_OPTIONS));
    EXPECT_EQ(context.m_variables.value("removal"), QVariant(QVariantMap{{"engine", part(true, NO_ENGINE)}}));
    EXPECT_EQ(states(1), QString());
    EXPECT_FALSE(QFileInfo::exists(av(QStringLiteral("x4"))));
    EXPECT_FALSE(QFileInfo::exists(av(QStringLiteral("x5"))));
    EXPECT_EQ(configuration(), QStringLiteral("level=2"));
    EXPECT_FALSE(pinned());

    // Without keep_advanced_config the configuration goes with the packages.
    resetRow();
    store();
    EXPECT_TRUE(runBlock<tesk::core::RemoveAllFromEngineBlock>({{"engine", any}, {"type", "*"}}, REMOVE_ALL_OPTIONS));
    EXPECT_EQ(states(1), QString());
    EXPECT_EQ(configuration(), QString());

    // A keep value out of range refuses before anything is removed.
    resetRow();
    store();
    for (const QVariant& keep : {QVariant(2), QVariant("x"), QVariant(-1)}) {
        EXPECT_EQ(refusal<tesk::core::RemoveAllFromEngineBlock>({{"engine", any}, {"type", "*"}, {"keep", keep}},
                                                               REMOVE_ALL_OPTIONS),
                  QStringLiteral("400 Invalid value type for option 'keep_advanced_config'"));
    }
    EXPECT_EQ(states(1), QStringLiteral("x4=1,x5=3"));
    EXPECT_EQ(states(2), QStringLiteral("d1=3"));
}

TEST_F(EngineRemovalBlocksIT, TheRegistryMakesEveryBlock)
{
    const auto made = [&](const char* name) {
        return std::unique_ptr<tesk::workflow::BaseWorkflowBlock>(
            registry.createWorkflowBlock(QString::fromLatin1(name), context));
    };
    EXPECT_TRUE(dynamic_cast<tesk::core::CheckEngineConfigBlock*>(made("CheckEngineConfig").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::PrepareRemovalInfoBlock*>(made("PrepareRemovalInfo").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::RemoveEngineBlock*>(made("RemoveEngine").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::RemoveAllFromEngineBlock*>(made("RemoveAllFromEngine").get()));
}

// The removal route as a client meets it: Debian's nginx on loopback in
// front of the shipped definitions, our kernel running the signature engine
// it installed from packages the test signs.
class EngineRemovalRouteIT : public EngineRemovalBlocksIT
{
protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        EngineRemovalBlocksIT::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(callers.start(manager(), dbpg, services), QString());
        callers.add(ADMIN, QStringLiteral("admin"), {{"engines", QStringList{"read", "write"}}});
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
        EngineRemovalBlocksIT::TearDown();
    }

    testsupport::HttpReply remove(const QString& query) const
    {
        return testsupport::curl(testsupport::CannedCallers::as(ADMIN)
                                 + QStringList{QStringLiteral("-X"), QStringLiteral("DELETE"),
                                               served.url(QStringLiteral("/admin/engine/sigav_*_linux") + query)});
    }

    // Version 2 of the signature engine installed, tested and loaded from
    // staged packages, which then count as production.
    void engineOnline()
    {
        const updatetest::SignedPackage engine = updatetest::writeSignaturePackage(
            av(QStringLiteral("sigav2")), "engine", QStringLiteral("2"),
            {updatetest::fileEntry(QStringLiteral("engine.json"), R"({"kind": "signature"})")});
        const updatetest::SignedPackage database = updatetest::writeSignaturePackage(
            db(QStringLiteral("sigdb9")), "database", QStringLiteral("2026.12.9"),
            {updatetest::fileEntry(QStringLiteral("package.ndb"),
                                   "Update.Eicar:0:*:" + testsupport::eicar().toHex() + "\n")});
        insert(QList<Row>{{1, "sigav_1_linux", "2", "sigav2", PackageState::staging, 100, "package.zip"},
                          {2, "sigav_1_linux", "2026.12.9", "sigdb9", PackageState::staging, 100, "package.zip"}});
        run(QStringLiteral("TEST_ENGINE_UPDATE"),
            {{"engine", SIGNATURE_ENGINE}, {"version", "2"}, {"engine_archive", engine.archive},
             {"engine_descriptor", engine.descriptor}, {"db_archive", database.archive},
             {"db_folder", database.folder}, {"db_descriptor", database.descriptor}, {"generated", false},
             {"db_version", "2026.12.9"}, {"db_state", "staging"}});
        ASSERT_TRUE(lastResult);
        ASSERT_TRUE(testsupport::spinUntil(
            [&] { return statusManager.isEngineActive(SIGNATURE_ENGINE, QStringLiteral("2")); }, 60000));
        testsupport::runSql(dbpg, QStringLiteral("UPDATE engine.package SET state = 3"));
    }

    const QString ADMIN = QStringLiteral("a1");
    testsupport::CannedCallers callers{&audit};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(EngineRemovalRouteIT, AnUnusedEngineIsUnloadedAndItsPackagesGo)
{
    updatetest::ScopedSignerCertificate signer;
    ASSERT_NO_FATAL_FAILURE(engineOnline());
    usePolicy({item(1, "uses sigav", {{EXCLUDED, QStringList{SIGNATURE_ENGINE}}})}, {});

    testsupport::HttpReply reply = remove(QStringLiteral("?type=*"));
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"error":{"err":"The engine is used by a rule or template. Could not delete",)"
                          R"("workflow_rules":["uses sigav"],"workflow_templates":[]}})");

    // A bad keep value is refused before anything is checked or removed.
    usePolicy({item(1, "uses sigav", {{EXCLUDED, QStringList{"other_1_linux"}}})}, {});
    reply = remove(QStringLiteral("?type=*&keep_advanced_config=x"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Invalid value type for option 'keep_advanced_config'"})");
    EXPECT_TRUE(commands(mid::RemoveEngine).isEmpty());
    EXPECT_TRUE(statusManager.isEngineActive(SIGNATURE_ENGINE, QStringLiteral("2")));
    EXPECT_EQ(states(1), QStringLiteral("sigav2=3"));
    EXPECT_TRUE(QFileInfo::exists(av(QStringLiteral("sigav2"))));

    reply = remove(QStringLiteral("?type=*"));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).toVariant(),
              QVariant(QVariantMap{{"database", part(true, NO_DATABASE)}, {"engine", part(true, NO_ENGINE)}}));
    const QList<QVariantMap> removals = commands(mid::RemoveEngine);
    ASSERT_EQ(removals.size(), 1);
    EXPECT_EQ(removals.first().value("target_version"), QVariant("2"));
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            bool found = true;
            statusManager.getEngineStatus(SIGNATURE_ENGINE, &found);
            return !found;
        },
        60000));
    EXPECT_EQ(states(1), QString());
    EXPECT_EQ(states(2), QString());
    EXPECT_FALSE(QFileInfo::exists(av(QStringLiteral("sigav2"))));
    EXPECT_FALSE(QFileInfo::exists(db(QStringLiteral("sigdb9"))));

    // Nothing left to remove.
    reply = remove(QStringLiteral("?type=engine"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).toVariant(),
              QVariant(QVariantMap{{"engine", part(false, NO_ENGINE)}}));
}

TEST_F(EngineRemovalRouteIT, ARequestWithoutATypeOrWithAnUnknownOneIsRefused)
{
    testsupport::HttpReply reply = remove(QString());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"validateError"})");
    reply = remove(QStringLiteral("?type=all"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Invalid value type for option 'type'"})");
    reply = testsupport::curl(QStringList{QStringLiteral("-X"), QStringLiteral("DELETE"),
                                          served.url(QStringLiteral("/admin/engine/sigav_*_linux?type=*"))});
    EXPECT_EQ(reply.status, 401);
}

} // namespace engineremovalblocks_it
