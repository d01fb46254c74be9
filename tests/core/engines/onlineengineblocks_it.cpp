// "GetCoreOnlineEngine", "GetEngineIdIfOnlineByPrefix" and
// "GetEngineInterfaceVersion" over the real status manager, fed by our
// engine-kernel module through the core update pool and by fixture status
// maps; run through test definitions (":/onlineenginetest/") and, where a
// literal option varies by case, as a run starts a block.

#include "core/engines/onlineengineblocks.h"

#include "../coreblockrun.h"
#include "../status/statustestsupport.h"
#include "../update/coreupdatepoolfixture.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/coreworkflowblockregistry.h"
#include "core/status/statusconstants.h"
#include "support/qtprinters.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace onlineengineblocks_it {

using coreupdatetest::MODULE_ENGINES;
using tesk::core::DLP_ENGINE;
using tesk::core::DS_ENGINE;

// An engine status as our module reports it, with the versions and the
// interface version given.
QVariantMap reported(quint32 type, const char* version, const char* databaseVersion, int interfaceVersion = 1,
                     bool active = true)
{
    // The interface version goes in after the helper has built the map, because inserting into a
    // QVariantMap replaces a value that is already under that key.
    QVariantMap status = statustest::engineStatus(type, QString::fromLatin1(version), active, QString(),
                                                  QString::fromLatin1(databaseVersion));
    status.insert(tesk::ekm::status::engineInterfaceVersion(), interfaceVersion);
    return status;
}

// The tests here draw on two sources of engines: those that the module reports during SetUp, and
// statuses that a test writes into the status manager itself. alsoOnline() adds to the first,
// onlyOnline() drops them.
class OnlineEngineBlocksIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        // A fatal assertion inside a called function returns from that function alone. The wrapper
        // makes SetUp stop as well, so the lines below do not use a pool that failed to start.
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        ASSERT_NO_FATAL_FAILURE(startPool());
        tesk::core::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        // Tests that compare with MODULE_ENGINES need the module's engines in the status manager
        // before they add their own, so SetUp does not go on without them.
        ASSERT_TRUE(coreupdatetest::moduleEnginesReported(statusManager));
        services.add(&statusManager);
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/onlineenginetest"), &registry,
                                                                    QStringList());
        factory->validateWorkflows();
        factory->setServices(&services);
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the pool may not exist
        // yet. Where it does, it is stopped before the base class takes down what lies beneath it.
        if (pool)
            stopPool();
        CoreUpdatePoolIT::TearDown();
    }

    // Our module's engines and these besides them (id -> status), each told
    // as an update of its own.
    void alsoOnline(const QVariantMap& engines)
    {
        // Naming the engine in the first argument limits the update to that engine, so those told
        // earlier stay. onlyOnline() passes an empty name instead, and its map then replaces the
        // whole content, which is how onlyOnline({}) leaves no engine online.
        for (auto it = engines.cbegin(); it != engines.cend(); ++it)
            statusManager.setEngineStatus(it.key(), statustest::table(it.key(), it.value().toMap()));
    }

    // Only these engines (id -> status).
    void onlyOnline(const QVariantMap& engines) { statusManager.setEngineStatus(QString(), engines); }

    QVariantMap run(const char* event, const QVariantMap& data = {})
    {
        // The data become the variables of the run, and the variables at its end come back. A
        // value such as "before" that returns unchanged therefore proves that the block wrote
        // nothing under that name.
        return coretest::runEventWorkflow(*factory, QString::fromLatin1(event), data);
    }

    // Reads a version from the status manager instead of naming it in the test, so the
    // expectations follow whatever the module reports. An unknown id fails the test but still
    // returns the text of the status it got.
    QString moduleVersion(const QString& id, bool database) const
    {
        bool found = false;
        const tesk::core::CoreEngineStatus status = statusManager.getEngineStatus(id, &found);
        EXPECT_TRUE(found) << id.toStdString();
        return database ? status.databaseVersion : status.engineVersion;
    }

    // The factory is given pointers to the two members above it. Members are destroyed in reverse
    // order, so the factory has to stay declared last to go before the things it points to.
    tesk::ServiceRegistry services;
    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
};

// The three blocks treat an empty store differently: the list block succeeds and writes empty
// lists, the prefix block takes the error path, and the interface block succeeds but writes
// nothing.
TEST_F(OnlineEngineBlocksIT, WithoutEnginesTheListsAreEmptyNoPrefixMatchesAndNoInterfaceVersionIsWritten)
{
    testsupport::LogCapture capture;
    onlyOnline({});

    QVariantMap variables = run("TEST_ONLINE_ENGINES");
    EXPECT_EQ(variables.value("path"), QVariant("default"));
    // A missing variable would be an invalid QVariant, which does not equal one holding an empty
    // QStringList. The comparison thus proves that the lists were written and not just left out.
    for (const char* name : {"online.ids", "online.versions", "online.dbversions"})
        EXPECT_EQ(variables.value(name), QVariant(QStringList())) << name;
    const struct
    {
        quint64 id;
        const char* text;
    } logged[] = {{4568, "Online engine ids"}, {4569, "Online engine version"}, {4570, "Online database version"}};
    // Paired with the rows above by index: 4568 goes with engine_ids, 4569 with engine_versions
    // and 4570 with database_versions. A new row needs its entry at the same place here, and the
    // loop bound raised.
    const char* parameters[] = {"engine_ids='QList()'", "engine_versions='QList()'", "database_versions='QList()'"};
    for (qsizetype i = 0; i < 3; ++i) {
        SCOPED_TRACE(logged[i].id);
        const QList<QString> lines = capture.linesWithId(logged[i].id);
        ASSERT_EQ(lines.size(), 1);
        for (const char* part : {"DEBUG", "core.workflow", logged[i].text, parameters[i]})
            EXPECT_TRUE(lines.first().contains(QLatin1String(part))) << part << " in " << lines.first().toStdString();
    }

    variables = run("TEST_ENGINE_BY_PREFIX", {{"engine_id", "before"}});
    EXPECT_EQ(variables.value("path"), QVariant("error"));
    EXPECT_EQ(variables.value("engine_id"), QVariant("before"));
    // Finding no match is an ordinary answer on the error path and carries no code, unlike a
    // refused option, which sets _errorCode to 400.
    EXPECT_FALSE(variables.contains("_errorCode"));

    variables = run("TEST_ENGINE_INTERFACE", {{"interface", "before"}});
    EXPECT_EQ(variables.value("path"), QVariant("default"));
    EXPECT_EQ(variables.value("interface"), QVariant("before"));
}

TEST_F(OnlineEngineBlocksIT, IdsComeInCodeUnitOrderWithTheirVersionsAtTheSamePositions)
{
    testsupport::LogCapture capture;
    // The engines are given out of order, with versions that do not follow the ids, so a list
    // sorted by itself or kept in order of arrival would not match. By code unit 'B' is 66, 'Z' is
    // 90 and 'y' is 121.
    alsoOnline({{"Zeta_1_linux", reported(1, "9.1", "db-z")},
                {"Beta_1_linux", reported(1, "9.2", "db-b", 1, false)},
                {"yield_1_linux", reported(1, "9.3", "db-y")}});

    const QVariantMap variables = run("TEST_ONLINE_ENGINES");
    ASSERT_EQ(variables.value("path"), QVariant("default"));
    // Capitals first, whatever the letters; the inactive engine is listed.
    const QStringList ids = QStringList{"Beta_1_linux", "Zeta_1_linux"} + MODULE_ENGINES + QStringList{"yield_1_linux"};
    EXPECT_EQ(variables.value("online.ids"), QVariant(ids));
    // Built in the order of the ids, not in that of the call above: Beta's "9.2" stands before
    // Zeta's "9.1", then come the module's versions, then yield's.
    QStringList versions{"9.2", "9.1"};
    QStringList databases{"db-b", "db-z"};
    for (const QString& id : MODULE_ENGINES) {
        versions.append(moduleVersion(id, false));
        databases.append(moduleVersion(id, true));
    }
    versions.append("9.3");
    databases.append("db-y");
    EXPECT_EQ(variables.value("online.versions"), QVariant(versions));
    EXPECT_EQ(variables.value("online.dbversions"), QVariant(databases));
    // Flat names: nothing under the output's own name.
    EXPECT_FALSE(variables.contains("online"));

    const QList<QString> lines = capture.linesWithId(4568);
    ASSERT_EQ(lines.size(), 1);
    // The separator closes one quoted id and opens the next, while the outer quotes come from the
    // template. Two ids a and b give QList("a", "b").
    const QString logged = QStringLiteral("engine_ids='QList(\"%1\")'").arg(ids.join(QStringLiteral("\", \"")));
    EXPECT_TRUE(lines.first().contains(logged)) << lines.first().toStdString();
}

// The prefix is compared without regard to case and has to match at the start of the id, and the
// variable receives the id as it was reported, not as the prefix was spelled.
TEST_F(OnlineEngineBlocksIT, TheFirstIdInStoreKeyOrderThatBeginsWithThePrefixIsFoundInItsOwnCase)
{
    // Our module's signature engine, found through the definition's "SIGAV".
    QVariantMap variables = run("TEST_ENGINE_BY_PREFIX");
    EXPECT_EQ(variables.value("path"), QVariant("default"));
    EXPECT_EQ(variables.value("engine_id"), QVariant("sigav_1_linux"));

    // The store keys of "multi_9_linux" and "multi_10_mac" read "multi_#_linux"
    // and "multi_#_mac": store-key order is not id order.
    alsoOnline({{"multi_9_linux", reported(1, "1", "1")},
                {"multi_10_mac", reported(1, "1", "1")},
                {"Idle_1_linux", reported(1, "1", "1", 1, false)}});
    // "MULTI_" fits both multi engines and yields the linux one, since "multi_#_linux" sorts
    // before "multi_#_mac", although "multi_10_mac" is the smaller id. "multi_1" fits just the mac
    // one, so the real id is compared and not the store key. An inactive engine and a prefix equal
    // to the whole id are found too.
    const struct
    {
        const char* prefix;
        std::optional<const char*> found;
    } rows[] = {
        {"MULTI_", "multi_9_linux"},
        {"multi_1", "multi_10_mac"},
        {"idle", "Idle_1_linux"},
        {"sigav_1_linux", "sigav_1_linux"},
        {"sigav_1_linux_", std::nullopt},
        {"igav", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.prefix);
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        // Each row gets a new context with this mark, so an id found by an earlier row cannot pass
        // for a result. A row without a match has to return false and keep the mark.
        context.m_variables.insert("found", "before");
        const bool matched = coretest::startBlock("GetEngineIdIfOnlineByPrefix",
                                                  {{"prefix", row.prefix}, {"output", "found"}}, context);
        EXPECT_EQ(matched, row.found.has_value());
        EXPECT_EQ(context.m_variables.value("found"), QVariant(row.found.value_or("before")));
    }
}

TEST_F(OnlineEngineBlocksIT, TheEngineNameChoosesTheTypeAndTheFirstActiveEngineOfItGivesTheVersion)
{
    // Store keys "dlp_#_linux" before "dlp_#_mac", though "dlp_10_mac" is
    // the smaller id; the inactive one comes first of all.
    const QVariantMap dlp{{"dlp_9_linux", reported(DLP_ENGINE, "1", "1", 3)},
                          {"dlp_10_mac", reported(DLP_ENGINE, "1", "1", 4)},
                          {"dlp_1_aaa", reported(DLP_ENGINE, "1", "1", 9, false)}};
    const QVariantMap ds{{"ds_1_linux", reported(DS_ENGINE, "1", "1", 5)}};
    const QVariantMap inactive{{"dlp_1_linux", reported(DLP_ENGINE, "1", "1", 6, false)},
                               {"ds_1_linux", reported(DS_ENGINE, "1", "1", 7, false)}};
    QVariantMap both = dlp;
    both.insert(ds);
    const QVariant none;
    const struct
    {
        const char* name;
        QVariantMap engines;
        // The run's "engine"; the definition's "engineName" is "dlp".
        QVariant engine;
        // Without a value the variable must still read "before". The block takes the default path
        // in these rows as well, so the untouched variable is the one sign that no engine was
        // found.
        std::optional<int> written;
    } rows[] = {
        {"engineName holds without a reference", both, none, 3},
        {"an empty reference leaves engineName", both, "", 3},
        {"a reference wins over engineName", both, "ds", 5},
        {"capitals hold neither text", both, "DLP", std::nullopt},
        {"dlp comes before ds", both, "ds-dlp", 3},
        {"ds inside another word", both, "words", 5},
        {"the rest of the name chooses no engine", both, "dlp_10_mac", 3},
        {"neither text", both, "sigav", std::nullopt},
        {"no active engine of the type", inactive, none, std::nullopt},
        {"no active sanitization engine", inactive, "ds", std::nullopt},
        {"no engine of the type", ds, none, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        onlyOnline(row.engines);
        QVariantMap data{{"interface", "before"}};
        // An invalid QVariant leaves "engine" out of the run altogether, while the row with ""
        // passes a valid but empty text. These are separate cases, though both fall back to
        // engineName.
        if (row.engine.isValid())
            data.insert("engine", row.engine);
        const QVariantMap variables = run("TEST_ENGINE_INTERFACE", data);
        EXPECT_EQ(variables.value("path"), QVariant("default"));
        EXPECT_EQ(variables.value("interface"), row.written ? QVariant(*row.written) : QVariant("before"));
    }
}

TEST_F(OnlineEngineBlocksIT, AnEngineReferenceThatIsNoTextIsRefusedAndWritesNothing)
{
    // An active dlp engine is online on purpose: if the block ignored the bad reference and fell
    // back to engineName, it would write 3 over "before".
    onlyOnline({{"dlp_1_linux", reported(DLP_ENGINE, "1", "1", 3)}});
    // The list holds the very text that would choose an engine, yet it is refused, so the type of
    // the value counts and a list is not turned into text.
    const QVariantMap variables =
        run("TEST_ENGINE_INTERFACE", {{"interface", "before"}, {"engine", QVariantList{"dlp"}}});
    EXPECT_EQ(variables.value("path"), QVariant("error"));
    EXPECT_EQ(variables.value("interface"), QVariant("before"));
    EXPECT_EQ(variables.value("_errorCode"), QVariant(400));
    EXPECT_EQ(variables.value("_errorMsgString"), QVariant("Invalid value type for option 'engine'"));
}

TEST_F(OnlineEngineBlocksIT, WithoutTheStatusManagerEachBlockFailsAndWritesNothing)
{
    const struct
    {
        const char* type;
        QVariantMap options;
    } rows[] = {
        {"GetCoreOnlineEngine", {{"output", "out"}}},
        {"GetEngineIdIfOnlineByPrefix", {{"prefix", "sig"}, {"output", "out"}}},
        {"GetEngineInterfaceVersion", {{"engineName", "dlp"}, {"output", "out"}}},
    };
    // The context points to a real registry with nothing in it, so the case tested is a service
    // that cannot be found, not a missing registry.
    tesk::ServiceRegistry empty;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        tesk::workflow::WorkflowContext context;
        context.m_services = &empty;
        EXPECT_FALSE(coretest::startBlock(row.type, row.options, context));
        // Looks for names that begin with "out" because the list block writes flat names such as
        // "out.ids"; a check for "out" alone would miss them.
        for (const QString& name : context.m_variables.keys())
            EXPECT_FALSE(name.startsWith("out")) << name.toStdString();
    }
}

} // namespace onlineengineblocks_it
