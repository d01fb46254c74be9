// The blocks that read and change an engine's configuration and schema, run
// through test definitions (":/enginetest/") against the real core update
// pool over PostgreSQL, with configurations and schemas stored through it.

#include "enginekernelblocksfixture.h"

#include "../shippedroutestestsupport.h"

#include "core/engines/engineconfigurationblocks.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"

namespace engineconfigurationblocks_it {

using namespace enginekernelblockstest;

// This id carries neither interface number nor platform, and the schema below uses it as its
// product id, so the page in a stored document is "engine.sigav.config".
const QString SIGNATURE = QStringLiteral("sigav");
// The setup stores under this user while runSet acts as "bob", so an audit line shows whether the
// setup or a block made the change.
const QString STORING_USER = QStringLiteral("ann");
// An engine schema as the engine reports it: one bounded number.
const QString SIGNATURE_SCHEMA = QStringLiteral(
    R"({"version": 3, "product": {"id": "sigav", "display_name": "Signature engine"},)"
    R"( "schema": [{"id": "max_file_size", "type": "number", "min": 1, "max": 1000, "display_name": "Max"}]})");

// The signature engine's schema as our kernel reports it for
// "sigav_1_linux": its page is the engine's configuration id, and each
// setting has a default.
const QString CONFIG_ID = QStringLiteral("sigav_linux");
// Its limits are wider than those of SIGNATURE_SCHEMA: 5000 is refused by both, but 1001 to 4000
// pass here alone. The default of 256 lies inside the range, which the test on default values
// relies on.
const QString KERNEL_SCHEMA = QStringLiteral(
    R"({"version": 1, "product": {"id": "sigav_linux", "display_name": "Signature Engine"},)"
    R"( "schema": [{"id": "max_file_size", "type": "number", "min": 1, "max": 4000, "default_value": 256,)"
    R"( "display_name": "Largest file scanned in MiB"},)"
    R"( {"id": "heuristic_alerts", "type": "bool", "min": false, "max": true, "default_value": false,)"
    R"( "display_name": "Heuristic alerts"}]})");

// The helpers work on two levels. The store functions go straight to the pool to arrange a state,
// while runGet and runSet go through a test definition, so that what a test checks was done by the
// block. After a run the returned map holds the workflow's variables and lastResult holds its
// outcome.
class EngineConfigurationBlocksIT : public EngineKernelBlocksIT
{
protected:
    // A failed ASSERT returns from this helper, not from the test that called it. The test is
    // marked as failed but runs on with nothing stored, so later failures in the same test may
    // just be consequences.
    void storeSchema(const QString& engineId, const QString& schema)
    {
        ASSERT_TRUE(pool->setEngineSchema(engineId, schema, STORING_USER));
    }
    void storeConfiguration(const QString& engineId, const QString& configuration)
    {
        ASSERT_TRUE(pool->setEngineConfiguration(engineId, configuration, STORING_USER));
    }

    // The engine configuration audit entries, oldest first: user|rows; and
    // every configuration entry's user in allUsers.
    QList<QString> engineConfigurationAudit(QList<QString>* allUsers = nullptr)
    {
        // Lines have the form submodule|source|message, for example edit|bob|[["plain","","42"]].
        // Prepending turns the order of the query round, which is what puts the oldest entry
        // first.
        QList<QString> lines;
        for (const tesk::audit::AuditLogItem& item : audit.queryAuditLog(
                 QStringLiteral("config"), 0, 100, -1, {}, -1, -1, {}, QStringLiteral("instance"), true)) {
            // Taken before the module is checked, so entries of other modules in the result count
            // too. That lets a test prove that a change left no second entry elsewhere. The list
            // is added to, not cleared.
            if (allUsers)
                allUsers->prepend(item.source);
            if (item.module == QStringLiteral("engine configuration"))
                lines.prepend(QStringLiteral("%1|%2|%3").arg(item.submodule, item.source, item.message));
        }
        return lines;
    }

    // The engine id is inserted after the extra variables and so replaces an "engine" among them.
    QVariantMap runGet(const char* event, const QString& engineId, const QVariantMap& extra = {})
    {
        QVariantMap data = extra;
        data.insert(QStringLiteral("engine"), engineId);
        return run(QString::fromLatin1(event), data);
    }

    // The configuration goes in as one nested map under its own variable, so its keys cannot
    // collide with "engine" or "user". The user is fixed, and the audit checks below expect "bob".
    QVariantMap runSet(const char* event, const QString& engineId, const QVariantMap& configuration)
    {
        return run(QString::fromLatin1(event),
                   {{"engine", engineId}, {"configuration", configuration}, {"user", "bob"}});
    }
};

TEST_F(EngineConfigurationBlocksIT, TheReadGivesTheFormThatFitsTheStoredEngine)
{
    struct Case
    {
        const char* name;
        // Just its being empty or not is looked at. The "S" in the rows is a mark, and the schema
        // stored for it is SIGNATURE_SCHEMA.
        const char* schema;    // "" for a legacy engine
        // A null pointer and a text are different cases: with nullptr the store is not touched, so
        // the engine has no configuration at all.
        const char* configuration;    // nullptr stores none
        const char* event;
        bool result;
        QVariant out;
        // When false, the variable must be missing altogether, not merely empty. A read the pool
        // did not make leaves no "raw", while a read that was made but refused for its form or
        // content still does.
        bool raw;    // whether "raw" holds the stored text
    };
    // Three causes share this answer: the stored text "invalid", a form name in the wrong case,
    // and a form that does not fit the engine. "raw" tells the first from the other two.
    const QVariantMap invalidQuery{{"err", "Invalid engine configuration query"}};
    const QVariantMap badConfiguration{{"err", "Invalid configuration from engine"}};
    // The two rows with entries a and b belong together. JSON objects are walked in key order, so
    // a is first wherever it stands in the text. With a holding a list the read fails although b
    // is good; with a holding {"n":1} it succeeds although b, written first, holds a list.
    const Case cases[] = {
        // The pool's word for a read it did not make, whatever the form.
        {"the stored text invalid, schema", "S", "invalid", "TEST_GET_ENGINE_CONFIGURATION_SCHEMA", false,
         invalidQuery, false},
        {"the stored text invalid, legacy", "", "invalid", "TEST_GET_ENGINE_CONFIGURATION_LEGACY", false,
         invalidQuery, false},
        {"another capitalisation is a text", "", "Invalid", "TEST_GET_ENGINE_CONFIGURATION_LEGACY", true,
         QVariantMap{{"config", "Invalid"}}, true},
        {"the form in another case", "S", R"({"config":{"a":{"values":{}}}})", "TEST_GET_ENGINE_CONFIGURATION_CASE",
         false, invalidQuery, true},
        {"schema for a legacy engine", "", "text", "TEST_GET_ENGINE_CONFIGURATION_SCHEMA", false, invalidQuery, true},
        {"legacy for a schema engine", "S", "{}", "TEST_GET_ENGINE_CONFIGURATION_LEGACY", false, invalidQuery, true},
        {"no stored configuration", "S", nullptr, "TEST_GET_ENGINE_CONFIGURATION_SCHEMA", false,
         QVariantMap{{"err", "Engine is not schema based"}}, true},
        {"only the first entry counts", "S",
         R"({"config":{"a":{"values":[1]},"b":{"values":{"n":1}}}})", "TEST_GET_ENGINE_CONFIGURATION_SCHEMA", false,
         badConfiguration, true},
        {"entries in key order", "S", R"({"config":{"b":{"values":[1]},"a":{"values":{"n":1}}}})",
         "TEST_GET_ENGINE_CONFIGURATION_SCHEMA", true, QVariantMap{{"n", 1}}, true},
        {"empty values", "S", R"({"config":{"a":{"values":{}}}})", "TEST_GET_ENGINE_CONFIGURATION_SCHEMA", true,
         QVariantMap(), true},
        {"an empty config", "S", R"({"config":{}})", "TEST_GET_ENGINE_CONFIGURATION_SCHEMA", false, badConfiguration,
         true},
        {"a config that is a list", "S", R"({"config":[{"values":{}}]})", "TEST_GET_ENGINE_CONFIGURATION_SCHEMA",
         false, badConfiguration, true},
        {"a top-level array", "S", R"([{"config":{"a":{"values":{}}}}])", "TEST_GET_ENGINE_CONFIGURATION_SCHEMA",
         false, badConfiguration, true},
        {"legacy without configuration", "", nullptr, "TEST_GET_ENGINE_CONFIGURATION_LEGACY", true,
         QVariantMap{{"config", ""}}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stores are not cleared between rows, so a new id per row (e1, e2, and so on) keeps a
        // schema or configuration of an earlier row from deciding a later one.
        const QString engineId = QStringLiteral("e%1").arg(++n);
        if (*c.schema)
            storeSchema(engineId, SIGNATURE_SCHEMA);
        if (c.configuration)
            storeConfiguration(engineId, QString::fromUtf8(c.configuration));
        const QVariantMap variables = runGet(c.event, engineId);
        EXPECT_EQ(lastResult, c.result);
        EXPECT_EQ(variables.value(QStringLiteral("out")), c.out);
        if (c.raw) {
            // A row that stored nothing still expects "raw", equal to an empty text.
            EXPECT_EQ(variables.value(QStringLiteral("raw")),
                      QVariant(c.configuration ? QString::fromUtf8(c.configuration) : QString()));
        } else {
            EXPECT_FALSE(variables.contains(QStringLiteral("raw")));
        }
    }
}

TEST_F(EngineConfigurationBlocksIT, AStoppingPoolAndAMissingPoolAnswerWithTheirErrors)
{
    storeSchema(SIGNATURE, SIGNATURE_SCHEMA);
    // Declared before the factory that is given its address, so it is destroyed after it.
    tesk::ServiceRegistry empty;
    // Same definitions and same block registry as the fixture's own factory, but with a service
    // registry that holds nothing. The blocks are made as usual and find no pool when they run.
    tesk::workflow::WorkflowFactory partial(QStringLiteral(":/enginetest"), &registry, QStringList());
    partial.setServices(&empty);
    QVariantMap variables = run(QStringLiteral("TEST_GET_ENGINE_CONFIGURATION_SCHEMA"), {{"engine", SIGNATURE}},
                                &partial);
    // A missing pool and a stopped one give different texts: this one here, and "Invalid engine
    // configuration query" once the pool is stopped.
    EXPECT_FALSE(lastResult);
    EXPECT_EQ(variables.value(QStringLiteral("out")),
              QVariant(QVariantMap{{"err", "No schema based configuration found for engine"}}));
    EXPECT_FALSE(variables.contains(QStringLiteral("raw")));
    // "out" is filled beforehand so that the comparison of whole maps shows that the schema block
    // neither overwrites nor removes it, and adds no variable, when it cannot ask the pool.
    const QVariantMap earlier{{"engine", SIGNATURE}, {"out", "earlier"}};
    EXPECT_EQ(run(QStringLiteral("TEST_GET_ENGINE_SCHEMA"), earlier, &partial), earlier);
    EXPECT_FALSE(lastResult);

    // From here on the runs use the fixture's own factory again, whose pool is there but refuses.
    stopPool();
    variables = runGet("TEST_GET_ENGINE_CONFIGURATION_LEGACY", SIGNATURE);
    EXPECT_FALSE(lastResult);
    EXPECT_EQ(variables.value(QStringLiteral("out")),
              QVariant(QVariantMap{{"err", "Invalid engine configuration query"}}));
    EXPECT_FALSE(variables.contains(QStringLiteral("raw")));
    EXPECT_EQ(run(QStringLiteral("TEST_GET_ENGINE_SCHEMA"), earlier), earlier);
    EXPECT_FALSE(lastResult);
    variables = runSet("TEST_SET_ENGINE_CONFIGURATION_LEGACY", SIGNATURE, {{"config", "x"}});
    EXPECT_FALSE(lastResult);
    EXPECT_EQ(variables.value(QStringLiteral("cfg")),
              QVariant(QVariantMap{{"err", "error modifying engine configuration"}}));
    // The count covers the whole test, so the failed reads above must not have logged this id
    // either. The one line comes from the refused change.
    EXPECT_EQ(capture.countId(3048), 1);
}

TEST_F(EngineConfigurationBlocksIT, TheSchemaIsThePreparedPageGroupAndThePreferenceVersionIsMinusOne)
{
    storeSchema(SIGNATURE, SIGNATURE_SCHEMA);
    QVariantMap variables = runGet("TEST_GET_ENGINE_SCHEMA", SIGNATURE);
    EXPECT_TRUE(lastResult);
    const QVariantMap schema = variables.value(QStringLiteral("out")).toMap();
    // The number is compared as a double because it comes from JSON. QVariant compares numbers by
    // value, so an integer 3 would match as well.
    EXPECT_EQ(schema.value(QStringLiteral("version")), QVariant(3.0));
    const QVariantList groups = schema.value(QStringLiteral("schema")).toList();
    // The stored schema lists a bare setting, and the block answers with it wrapped in one group
    // named "engine". The size is asserted first because first() on an empty list is undefined.
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups.first().toMap().value(QStringLiteral("id")), QVariant(QStringLiteral("engine")));

    // For an engine without a schema the block does write "out", unlike the runs without a working
    // pool, where the earlier value stays.
    variables = runGet("TEST_GET_ENGINE_SCHEMA", X);
    EXPECT_FALSE(lastResult);
    EXPECT_EQ(variables.value(QStringLiteral("out")), QVariant(QVariantMap{{"err", "Engine has no schema"}}));

    // The answer is the text "-1", not a number, and the step succeeds for a type nobody knows
    // just as for "av".
    for (const char* type : {"av", "no such type"}) {
        variables = run(QStringLiteral("TEST_GET_PREF_SCHEMA_VERSION"), {{"enginetype", type}});
        EXPECT_TRUE(lastResult);
        EXPECT_EQ(variables.value(QStringLiteral("out")), QVariant(QStringLiteral("-1"))) << type;
    }
}

// The log id is what tells the reasons apart, since the caller gets the same error text for each
// of them. A row therefore checks the id, a fragment of the line, and that the stored text stayed
// as it was.
TEST_F(EngineConfigurationBlocksIT, ARefusedChangeLogsItsReasonAndStoresNothing)
{
    struct Case
    {
        const char* name;
        // Also picks the engine id: "sigav" with a schema stored, or "plain_1_linux" with none.
        bool schemaEngine;
        const char* event;
        QVariantMap configuration;
        quint64 id;    // 0: no line
        const char* fragment;
    };
    // Reasons by id: 3049 is the schema form for an engine without a schema, 3050 the legacy form
    // for an engine with one, 3052 a form name that is not known, 3051 a "config" that is absent
    // or cannot become a text, and 3053 values the schema refuses. Keys are matched by case, so
    // "Config" counts as absent. The 5000 breaks the maximum of 1000 in SIGNATURE_SCHEMA.
    const Case cases[] = {
        {"schema for an unknown engine", false, "TEST_SET_ENGINE_CONFIGURATION_SCHEMA", {{"max_file_size", 5}}, 3049,
         "engineId='"},
        {"legacy for a schema engine", true, "TEST_SET_ENGINE_CONFIGURATION_LEGACY", {{"config", "x"}}, 3050,
         "engineId='"},
        {"the type in another case", false, "TEST_SET_ENGINE_CONFIGURATION_CASE", {{"config", "x"}}, 3052,
         "config='QMap((\"config\", QVariant(QString, \"x\")))'"},
        {"legacy without config", false, "TEST_SET_ENGINE_CONFIGURATION_LEGACY", {{"Config", "x"}}, 3051,
         "configVariant='QVariant(Invalid)'"},
        {"legacy config as a map", false, "TEST_SET_ENGINE_CONFIGURATION_LEGACY", {{"config", QVariantMap{{"a", 1}}}},
         3051, "configVariant='QVariant(QVariantMap"},
        {"a value above the maximum", true, "TEST_SET_ENGINE_CONFIGURATION_SCHEMA", {{"max_file_size", 5000}}, 3053,
         "engineId='sigav'"},
        {"a value of the wrong type", true, "TEST_SET_ENGINE_CONFIGURATION_SCHEMA", {{"max_file_size", "big"}}, 3053,
         "engineId='sigav'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString engineId = c.schemaEngine ? SIGNATURE : QStringLiteral("plain_1_linux");
        if (c.schemaEngine)
            storeSchema(engineId, SIGNATURE_SCHEMA);
        const QString before = pool->getEngineConfiguration(engineId).first;
        // Called for its effect: it takes the lines written so far, so the call after the run
        // returns just those of this change.
        newLines();
        const QVariantMap variables = runSet(c.event, engineId, c.configuration);
        EXPECT_FALSE(lastResult);
        EXPECT_EQ(variables.value(QStringLiteral("cfg")),
                  QVariant(QVariantMap{{"err", "error modifying engine configuration"}}));
        // The engine id is set by a successful change alone, so after a refusal it must not exist
        // for a later step to pick up.
        EXPECT_FALSE(variables.contains(QStringLiteral("cfg.engine_id")));
        const QList<QString> found = testsupport::linesOf(newLines(), c.id);
        ASSERT_EQ(found.size(), 1);
        EXPECT_TRUE(found.first().contains(QStringLiteral("WARNING")));
        EXPECT_TRUE(found.first().contains(QString::fromUtf8(c.fragment))) << found.first().toStdString();
        EXPECT_EQ(pool->getEngineConfiguration(engineId).first, before);
    }
    // This holds although several rows stored a schema through the pool: that is not recorded as a
    // change of engine configuration.
    EXPECT_TRUE(engineConfigurationAudit().isEmpty());
}

TEST_F(EngineConfigurationBlocksIT, ASchemaThatIsNotJsonRefusesWithoutALogLine)
{
    // The pool hands out only JSON schemas; a text it cannot prepare reads
    // as no schema, so the refusal is the form mismatch, not 3053.
    storeSchema(SIGNATURE, QStringLiteral("not json"));
    newLines();
    runSet("TEST_SET_ENGINE_CONFIGURATION_SCHEMA", SIGNATURE, {{"max_file_size", 5}});
    EXPECT_FALSE(lastResult);
    EXPECT_EQ(capture.countId(3053), 0);
}

TEST_F(EngineConfigurationBlocksIT, ALegacyChangeStoresTheTextAndAuditsItForTheUser)
{
    const QString engine = QStringLiteral("plain_7_linux");
    // The production package is where "cfg.version" comes from. The second engine below has no
    // package row and gets an empty version, yet its change succeeds.
    insert(QList<Row>{{1, "plain_7_linux", "7", "p7", PackageState::production, 100}});
    // A number is accepted and stored as its text "42". A map has no text form and is refused, as
    // the table of refused changes shows.
    QVariantMap variables = runSet("TEST_SET_ENGINE_CONFIGURATION_LEGACY", engine, {{"config", 42}});
    EXPECT_TRUE(lastResult);
    EXPECT_EQ(pool->getEngineConfiguration(engine).first, QStringLiteral("42"));
    EXPECT_EQ(variables.value(QStringLiteral("cfg")), QVariant(QVariantMap{{"result", "ok"}}));
    EXPECT_EQ(variables.value(QStringLiteral("cfg.engine_id")), QVariant(engine));
    EXPECT_EQ(variables.value(QStringLiteral("cfg.version")), QVariant(QStringLiteral("7")));

    // An engine the pool holds nothing for takes a legacy text.
    variables = runSet("TEST_SET_ENGINE_CONFIGURATION_LEGACY", QStringLiteral("new_1_linux"), {{"config", "a b"}});
    EXPECT_TRUE(lastResult);
    EXPECT_EQ(variables.value(QStringLiteral("cfg.version")), QVariant(QString()));
    // The message is a JSON list of rows with name, old text and new text. The name is shortened,
    // "plain_7_linux" to "plain", and the old text is empty because nothing was stored before.
    EXPECT_EQ(engineConfigurationAudit(),
              (QList<QString>{R"(edit|bob|[["plain","","42"]])", R"(edit|bob|[["new","","a b"]])"}));
}

TEST_F(EngineConfigurationBlocksIT, ASchemaChangeStoresTheCompactDocumentAfterTheValuesValidate)
{
    storeSchema(SIGNATURE, SIGNATURE_SCHEMA);
    // The old text need not be a valid document for the change to go through. It is there to
    // appear as the old value in the audit entry.
    storeConfiguration(SIGNATURE, QStringLiteral("old"));
    // Empties the log after the setup, so that the entries counted below come from the block
    // alone.
    audit.doCleanup(0);
    // 1000 is exactly the maximum of SIGNATURE_SCHEMA, so this also shows that the bound is
    // inclusive.
    const QVariantMap values{{"max_file_size", 1000}};
    const QVariantMap variables = runSet("TEST_SET_ENGINE_CONFIGURATION_SCHEMA", SIGNATURE, values);
    ASSERT_TRUE(lastResult);
    // The page key is "engine." plus the product id of the schema plus ".config", and
    // "schema-version" is the schema's version, 3. The text is compared as a whole, so key order
    // and the lack of spaces matter.
    const QString document =
        QStringLiteral(R"({"config":{"engine.sigav.config":{"values":{"max_file_size":1000}}},)"
                       R"("config-serial":1,"schema-version":3})");
    EXPECT_EQ(pool->getEngineConfiguration(SIGNATURE).first, document);
    // The answer to a schema change is the values themselves, not the stored document, and not the
    // {"result": "ok"} of a legacy change.
    EXPECT_EQ(variables.value(QStringLiteral("cfg")), QVariant(values));
    EXPECT_EQ(variables.value(QStringLiteral("cfg.engine_id")), QVariant(SIGNATURE));
    EXPECT_EQ(variables.value(QStringLiteral("cfg.version")), QVariant(QString()));
    // One entry, the engine's, under the requesting user: the validation
    // import changed nothing anyone keeps and leaves no entry of its own.
    QList<QString> users;
    // The message is JSON that carries the document as a string, so the quotes inside it are
    // escaped. The document is copied first because replace() changes the string it is called on.
    EXPECT_EQ(engineConfigurationAudit(&users),
              QList<QString>{QStringLiteral(R"(edit|bob|[["sigav","old",")")
                             + QString(document).replace(u'"', QStringLiteral("\\\"")) + QStringLiteral("\"]]")});
    EXPECT_EQ(users, QList<QString>{QStringLiteral("bob")});

    // The block reads back what it stored.
    EXPECT_EQ(runGet("TEST_GET_ENGINE_CONFIGURATION_SCHEMA", SIGNATURE).value(QStringLiteral("out")),
              QVariant(values));
}

TEST_F(EngineConfigurationBlocksIT, TheDocumentNamesTheSchemasPageAndAVersionOfZeroWithoutOne)
{
    // The id has a dot and an interface number in it, while the product id in the schema has no
    // number. The key in the document follows the schema, so the 2 does not appear there.
    const QString odd = QStringLiteral("odd.id_2_linux");
    storeSchema(odd, QStringLiteral(R"({"product": {"id": "odd.id_linux"}, "schema": []})"));
    // This definition yields results under an empty variable name, which is why the keys checked
    // below are "", ".engine_id" and ".version". Empty values are a valid change and store an
    // empty "values" object.
    const QVariantMap variables = runSet("TEST_SET_ENGINE_CONFIGURATION_UNNAMED", odd, {});
    ASSERT_TRUE(lastResult);
    EXPECT_EQ(pool->getEngineConfiguration(odd).first,
              QStringLiteral(R"({"config":{"engine.odd.id_linux.config":{"values":{}}},)"
                             R"("config-serial":1,"schema-version":0})"));
    EXPECT_EQ(variables.value(QString()), QVariant(QVariantMap()));
    EXPECT_EQ(variables.value(QStringLiteral(".engine_id")), QVariant(odd));
    EXPECT_EQ(variables.value(QStringLiteral(".version")), QVariant(QString()));
}

// Values for a page the schema does not have would pass its checks
// unchecked, so they are refused.
TEST_F(EngineConfigurationBlocksIT, ValuesForAPageTheSchemaDoesNotHaveAreRefused)
{
    const QString odd = QStringLiteral("odd.id_2_linux");
    // The product id "other" has nothing to do with the engine's id, so the schema offers no page
    // that the values could be checked against.
    storeSchema(odd, QStringLiteral(R"({"product": {"id": "other"}, "schema": []})"));
    const QString before = pool->getEngineConfiguration(odd).first;
    newLines();
    const QVariantMap variables = runSet("TEST_SET_ENGINE_CONFIGURATION_UNNAMED", odd, {{"k", "v"}});
    EXPECT_FALSE(lastResult);
    EXPECT_EQ(variables.value(QString()), QVariant(QVariantMap{{"err", "error modifying engine configuration"}}));
    // It is logged as a failed validation, the same id as for a value out of range, not as a wrong
    // form.
    EXPECT_EQ(testsupport::linesOf(newLines(), 3053).size(), 1);
    EXPECT_EQ(pool->getEngineConfiguration(odd).first, before);
}

TEST_F(EngineConfigurationBlocksIT, TheRegistryMakesEveryBlock)
{
    tesk::workflow::WorkflowContext context;
    // The returned pointer owns the block. In the checks below it is a temporary that lives to the
    // end of the statement, so the cast sees a live block. A block of another type, or none at
    // all, gives a null pointer and fails the check.
    const auto made = [&](const char* name) {
        return std::unique_ptr<tesk::workflow::BaseWorkflowBlock>(
            registry.createWorkflowBlock(QString::fromLatin1(name), context));
    };
    EXPECT_TRUE(dynamic_cast<tesk::core::GetEngineConfigurationBlock*>(made("GetEngineConfiguration").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::GetEngineSchemaBlock*>(made("GetEngineSchema").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::GetPrefSchemaVerionBlock*>(made("GetPrefSchemaVerion").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::SetEngineConfigurationBlock*>(made("SetEngineConfiguration").get()));
}

// The engine configuration routes as a client meets them: Debian's nginx on
// loopback in front of the shipped definitions, the same pool and kernel,
// and canned callers.
class EngineConfigurationRoutesIT : public EngineConfigurationBlocksIT
{
protected:
    void SetUp() override
    {
        // Asked before the base class sets up, so that a machine that cannot serve spends no time
        // on the database. The skip returns from SetUp at once.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        EngineConfigurationBlocksIT::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the routes would be started over a half-built fixture.
        if (HasFatalFailure())
            return;
        // The start, load and serve calls return an error text that is empty on success, so a
        // failure prints its reason.
        ASSERT_EQ(callers.start(manager(), dbpg, services), QString());
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        // The three callers separate the reasons for a refusal: the reader lacks the write right
        // on engines, and the third has both rights, but for another area.
        callers.add(ADMIN, QStringLiteral("admin"), {{"engines", readWrite}});
        callers.add(READER, QStringLiteral("reader"), {{"engines", QStringList{QStringLiteral("read")}}});
        callers.add(OTHER, QStringLiteral("other"), {{"scan", readWrite}});
        ASSERT_EQ(routes.load(services), QString());
        // Serving takes the manager out of the loaded routes, so it has to come after load().
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    // googletest calls TearDown after a skipped or failed SetUp too, so both steps also run when
    // nothing was served. Serving ends before the base class takes its part down.
    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
        EngineConfigurationBlocksIT::TearDown();
    }

    // A null body, the default, sends neither data nor a content type, while an empty but non-null
    // one would send both. curl takes data that starts with @ as a file name, so a body must not
    // begin with that sign.
    testsupport::HttpReply send(const char* method, const QString& path, const QString& key,
                                const QByteArray& body = {}) const
    {
        QStringList arguments = testsupport::CannedCallers::as(key)
                              + QStringList{QStringLiteral("-X"), QLatin1String(method)};
        if (!body.isNull())
            arguments += {QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                          QStringLiteral("--data-binary"), QString::fromUtf8(body)};
        return testsupport::curl(arguments + QStringList{served.url(path)});
    }

    // A body that is not JSON gives an invalid value, so a check on it fails instead of crashing.
    static QVariant json(const testsupport::HttpReply& reply)
    {
        return QJsonDocument::fromJson(reply.body).toVariant();
    }

    const QString ADMIN = QStringLiteral("a1");
    const QString READER = QStringLiteral("b2");
    const QString OTHER = QStringLiteral("c3");
    const QString CONFIG = QStringLiteral("/admin/engine/sigav/config");
    const QString SCHEMA = QStringLiteral("/admin/engine/sigav/schema");
    const QString PREFSCHEMA = QStringLiteral("/admin/engine/sigav/prefschema");
    // Members are destroyed in reverse order, so the served backend goes before the routes whose
    // manager it was given, and the callers go last.
    testsupport::CannedCallers callers{&audit};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(EngineConfigurationRoutesIT, AnAdministratorChangesASchemaEnginesValuesAndReadsThemBack)
{
    storeSchema(SIGNATURE, SIGNATURE_SCHEMA);
    testsupport::HttpReply reply = send("GET", SCHEMA, READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(json(reply).toMap().value(QStringLiteral("version")), QVariant(3));
    // Having a schema is not enough for a read: until a first change is stored, the configuration
    // route answers 400 with this text.
    reply = send("GET", CONFIG, READER);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Engine is not schema based"})");

    audit.doCleanup(0);
    reply = send("PUT", CONFIG, ADMIN, R"({"max_file_size": 500})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // The request had a space after the colon and the reply has none: the answer is written anew
    // from the accepted values, not echoed.
    EXPECT_EQ(reply.body, R"({"max_file_size":500})");
    reply = send("GET", CONFIG, READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"max_file_size":500})");
    const QList<QString> entries = engineConfigurationAudit();
    ASSERT_EQ(entries.size(), 1);
    // The user in the entry is the name the caller was added with, not the key it sent.
    EXPECT_TRUE(entries.first().startsWith(QStringLiteral("edit|admin|")));

    // 5000 is above the maximum of 1000. The read after it shows that the 500 stored earlier is
    // still in force.
    reply = send("PUT", CONFIG, ADMIN, R"({"max_file_size": 5000})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"error modifying engine configuration"})");
    EXPECT_EQ(send("GET", CONFIG, READER).body, R"({"max_file_size":500})");
}

TEST_F(EngineConfigurationRoutesIT, ALegacyEngineTakesItsTextAndAProductionVersionIsReloaded)
{
    // The package id equals the id in the route, so the change concerns an engine in production
    // and has to reach the kernel.
    insert(QList<Row>{{1, "sigav", "7", "s7", PackageState::production, 100}});
    // The kernel's reply must be scripted before the request, because the reload happens while the
    // PUT is being handled.
    scripted->scriptCommand(mid::ReloadEngine, success());
    testsupport::HttpReply reply = send("PUT", CONFIG, ADMIN, R"({"config": "level=3"})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"ok"})");
    const QList<QVariantMap> reloads = commands(mid::ReloadEngine);
    ASSERT_EQ(reloads.size(), 1);
    // The reload carries the configuration just stored.
    EXPECT_EQ(reloads.first().value(QStringLiteral("engine_config")), QVariant(QStringLiteral("level=3")));
    reply = send("GET", CONFIG, READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"config":"level=3"})");

    reply = send("GET", SCHEMA, READER);
    // A missing schema is 404, while a configuration that cannot be read is 400.
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"err":"Engine has no schema"})");
    reply = send("GET", PREFSCHEMA, READER);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    // The text goes out as the body, as RestResponse sends a text.
    EXPECT_EQ(reply.body, "-1");

    // An object is not a text, so this is refused like the map in the block's own test, now seen
    // as a status.
    reply = send("PUT", CONFIG, ADMIN, R"({"config": {"a": 1}})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"error modifying engine configuration"})");
}

TEST_F(EngineConfigurationRoutesIT, AChangeUnderTheConfigurationIdReloadsTheProductionPackageOfAnyInterfaceNumber)
{
    struct Case
    {
        const char* name;
        QList<Row> rows;
        // Holds the full package id expected in the reload command, not the configuration id that
        // the route was given.
        const char* reloaded;    // nullptr: no reload
        const char* version;
    };
    // The route names "sigav_linux", and a package fits if its id is the same once the interface
    // number is left out. In the second row sigav_3_linux is reloaded with version 5, as version 6
    // of sigav_1_linux is newer but merely downloaded. "sigavx_1_linux" shows that a shared
    // beginning is not a match, and the last row that a database under a fitting id does not
    // count.
    const Case cases[] = {
        {"interface number 1", {{1, "sigav_1_linux", "2", "s2", PackageState::production, 100}}, "sigav_1_linux", "2"},
        {"another interface number beside a newer download",
         {{1, "sigav_3_linux", "5", "s5", PackageState::production, 100},
          {1, "sigav_1_linux", "6", "s6", PackageState::downloaded, 200}},
         "sigav_3_linux", "5"},
        {"only a download", {{1, "sigav_1_linux", "6", "s6", PackageState::downloaded, 200}}, nullptr, ""},
        {"another engine's production package", {{1, "sigavx_1_linux", "2", "x2", PackageState::production, 100}},
         nullptr, ""},
        {"a database of the engine", {{2, "sigav_1_linux", "2026.1", "d1", PackageState::production, 100}}, nullptr,
         ""},
    };
    const QString path = QStringLiteral("/admin/engine/%1/config").arg(CONFIG_ID);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing and resetting come first in each round. The schema, the packages and the
        // scripted reply are set up after them because they would be lost otherwise, and
        // commands() then counts the reloads of this row alone.
        updatetest::clearStores(dbpg);
        scripted->reset();
        storeSchema(CONFIG_ID, KERNEL_SCHEMA);
        insert(c.rows);
        scripted->scriptCommand(mid::ReloadEngine, success());
        const testsupport::HttpReply reply = send("PUT", path, ADMIN, R"({"max_file_size": 8})");
        // The change succeeds whether or not there is something to reload.
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(reply.body, R"({"max_file_size":8})");
        const QList<QVariantMap> reloads = commands(mid::ReloadEngine);
        if (!c.reloaded) {
            EXPECT_TRUE(reloads.isEmpty());
            continue;
        }
        ASSERT_EQ(reloads.size(), 1);
        EXPECT_EQ(reloads.first().value(QStringLiteral("engine_id")), QVariant(QString::fromLatin1(c.reloaded)));
        EXPECT_EQ(reloads.first().value(QStringLiteral("target_version")), QVariant(QString::fromLatin1(c.version)));
        // The reload carries the whole stored document. Its page stays "engine.sigav_linux.config"
        // whichever interface number the reloaded package has.
        EXPECT_EQ(reloads.first().value(QStringLiteral("engine_config")),
                  QVariant(QStringLiteral(R"({"config":{"engine.sigav_linux.config":{"values":{"max_file_size":8}}},)"
                                          R"("config-serial":1,"schema-version":1})")));
    }
}

// The full package id reaches the configuration of its engine: its values
// are checked against the schema's page and stored there.
TEST_F(EngineConfigurationRoutesIT, AChangeByTheFullPackageIdIsCheckedAgainstTheEnginesSchema)
{
    // Stored under the configuration id, while the requests use "sigav_1_linux". The 5000 can
    // therefore be refused as above 4000 only if the full id led to this schema.
    storeSchema(CONFIG_ID, KERNEL_SCHEMA);
    const QString path = QStringLiteral("/admin/engine/sigav_1_linux/config");
    testsupport::HttpReply reply = send("PUT", path, ADMIN, R"({"max_file_size": 5000})");
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"err":"error modifying engine configuration"})");
    reply = send("PUT", path, ADMIN, R"({"max_file_size": 8})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // Read under the configuration id, which shows that the change made by the full id did not
    // create a second configuration.
    EXPECT_EQ(pool->getEngineConfiguration(CONFIG_ID).first,
              QStringLiteral(R"({"config":{"engine.sigav_linux.config":{"values":{"max_file_size":8}}},)"
                             R"("config-serial":1,"schema-version":1})"));
}

TEST_F(EngineConfigurationRoutesIT, ValuesEqualToTheEnginesDefaultsAreTakenAndStored)
{
    storeSchema(CONFIG_ID, KERNEL_SCHEMA);
    // Starts from a value that is not the default, so that a change to 256 which was accepted but
    // not stored would show up as a 1 in the read.
    storeConfiguration(CONFIG_ID,
                       QStringLiteral(R"({"config":{"engine.sigav_linux.config":{"values":{"max_file_size":1}}},)"
                                      R"("config-serial":1,"schema-version":1})"));
    const QString path = QStringLiteral("/admin/engine/%1/config").arg(CONFIG_ID);
    // The replies are compared with these bodies byte for byte, so they are written without spaces
    // and with their keys in order.
    const struct
    {
        const char* name;
        QByteArray body;
    } rows[] = {
        {"one default", R"({"max_file_size":256})"},
        {"every default", R"({"heuristic_alerts":false,"max_file_size":256})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::HttpReply reply = send("PUT", path, ADMIN, row.body);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(reply.body, row.body);
        reply = send("GET", path, READER);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        // The first row reads back max_file_size alone: a value equal to its default is kept, and
        // a default that was not sent is not filled in.
        EXPECT_EQ(reply.body, row.body);
    }
    // The default is inside the range; one step past the range is not.
    testsupport::HttpReply reply = send("PUT", path, ADMIN, R"({"max_file_size": 4001})");
    EXPECT_EQ(reply.status, 400);
    // The refused 4001 is one above the maximum of 4000 and leaves the values of the last accepted
    // row in place.
    EXPECT_EQ(send("GET", path, READER).body, rows[1].body);
}

TEST_F(EngineConfigurationRoutesIT, EachRouteAsksForItsRight)
{
    // 401 stands for a request without a key, 403 for a known caller that lacks the right. The
    // reader's PUT shows that the read right does not cover a change.
    const struct
    {
        const char* method;
        QString path;
        QString key;
        int status;
    } rows[] = {
        {"GET", CONFIG, {}, 401},     {"GET", CONFIG, OTHER, 403},     {"PUT", CONFIG, {}, 401},
        {"PUT", CONFIG, READER, 403}, {"PUT", CONFIG, OTHER, 403},     {"GET", SCHEMA, {}, 401},
        {"GET", SCHEMA, OTHER, 403},  {"GET", PREFSCHEMA, {}, 401},    {"GET", PREFSCHEMA, OTHER, 403},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path.toStdString() + " as " + row.key.toStdString());
        // No schema is stored here, so {"config": "x"} would be a valid legacy change. A refusal
        // therefore comes from the missing right and not from the content. The GET rows pass a
        // null body, for which send() adds no data.
        EXPECT_EQ(send(row.method, row.path, row.key, row.method == std::string("PUT") ? QByteArray(R"({"config": "x"})")
                                                                                       : QByteArray())
                      .status,
                  row.status);
    }
    // The refused PUTs must have stopped before the pool: one that answered 403 but still stored
    // its text would leave "x" here.
    EXPECT_EQ(pool->getEngineConfiguration(SIGNATURE).first, QString());
}

} // namespace engineconfigurationblocks_it
