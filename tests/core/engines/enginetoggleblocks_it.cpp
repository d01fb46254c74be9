// Switching engines off and on and pinning them, as the REST routes' blocks
// do it: the blocks through the core's registry against the real core update
// pool over PostgreSQL, its real package rows, pins and dependency records,
// and the real status manager.

#include "../coreblockrun.h"
#include "../update/coreupdatepoolfixture.h"

#include "core/status/coreenginestatus.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

namespace enginetoggleblocks_it {

using tesk::update::PackageState;
using updatetest::Row;

const QString X = QStringLiteral("x_1_linux");

// Runs a block against a core update pool that was started on chosen package rows. Input reaches
// the block through its options and the context's variables; the tests then read the outcome from
// the block's result, those variables and the database tables.
class EngineToggleBlocksIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    // The pool is stopped before the records are deleted, so it cannot write to the table
    // afterwards. The base class comes last because the deletion still needs its database
    // connection.
    void TearDown() override
    {
        stop();
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM engine.dependency_info"));
        CoreUpdatePoolIT::TearDown();
    }

    // Gives a case a fresh start and may be called repeatedly within one test. The registry holds
    // a plain pointer to the pool, so the entry is cleared before the restart and then set to the
    // pool that the restart leaves. Clearing the variables keeps one case's output from being
    // taken for the next one's, so a test must insert its own variables after this call.
    void startWith(const QList<Row>& rows)
    {
        services.add<tesk::core::UpdatePool>(nullptr);
        ASSERT_NO_FATAL_FAILURE(restartWith(rows));
        services.add<tesk::core::UpdatePool>(pool.get());
        services.add<tesk::core::CoreStatusManager>(&statusManager);
        context.m_variables.clear();
        context.m_services = &services;
    }

    // Takes the pool out of the registry first, so that no block can look it up while it stops. A
    // null pool or one that is not running is left alone.
    void stop()
    {
        services.add<tesk::core::UpdatePool>(nullptr);
        if (pool && pool->isRunning())
            stopPool();
    }

    // In the options, a value such as "&id" refers to the context variable "id", while an output
    // option such as "engine_state" holds the plain name of the variable to write.
    bool run(const char* block, const QVariantMap& options)
    {
        return coretest::startBlock(QString::fromLatin1(block), options, context);
    }

    // max() makes the query return one row even when no record matches; its NULL then becomes
    // "(none)", which tells a missing record from an empty one. A null version is put in as '' and
    // so finds the record stored without a version.
    QString stored(const QString& engineId, const QString& version)
    {
        return testsupport::runSql(dbpg, QStringLiteral("SELECT coalesce(max(info), '(none)') FROM "
                                                        "engine.dependency_info WHERE engine_id = '%1' AND "
                                                        "version = '%2'")
                                             .arg(engineId, version));
    }

    // "<store>=<pinned>" of the engine's pin records, by store.
    QString pins()
    {
        // Stores are numbered 1 for the engine and 2 for the database, so pinning both reads
        // "1=true,2=true". Without records string_agg yields NULL, which the tests see as an empty
        // string. The query does not filter by engine, so a stray record of another engine would
        // show as well.
        return testsupport::runSql(dbpg, QStringLiteral("SELECT string_agg(package_type || '=' || pinned, ',' "
                                                        "ORDER BY package_type) FROM engine.pin"));
    }

    tesk::ServiceRegistry services;
    // Points to services, and is declared after it so that it is destroyed first.
    tesk::workflow::WorkflowContext context;
};

// The block returns true in each of these cases, even for a missing or failed package; what was
// found is told by the state variable. That variable stays unset when the pool did the enabling,
// which moves a disabled package (9) back to downloaded (1).
TEST_F(EngineToggleBlocksIT, EnablingWritesTheStateOfTheFirstPackageOfTheExactIdOrEnablesADisabledOne)
{
    const QVariantMap options{{"engine", "&id"}, {"engine_state", "state"}};
    const struct
    {
        const char* name;
        QList<Row> rows;
        // Differs from the row's id by a capital letter in one case, where the disabled package
        // must stay at 9.
        const char* engine;
        bool result;
        const char* state;  // nullptr: the variable stays unset
        const char* states; // the engine store afterwards
    } cases[] = {
        {"a disabled engine is enabled by the pool",
         {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100}}, "x_1_linux", true, nullptr, "x1=1"},
        {"no package of the id", {}, "x_1_linux", true, "NOT_EXISTS", ""},
        // The first package is in production: the newer disabled one stays.
        {"production is already enabled",
         {{1, "x_1_linux", "1", "x1", PackageState::production, 100},
          {1, "x_1_linux", "2", "x2", PackageState::disabled, 200}},
         "x_1_linux", true, "ALREADY_ENABLED", "x1=3,x2=9"},
        {"another letter case is another engine",
         {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100}}, "X_1_linux", true, "NOT_EXISTS", "x1=9"},
        {"a downloaded package", {{1, "x_1_linux", "1", "x1", PackageState::downloaded, 100}}, "x_1_linux", true,
         "ENABLING", "x1=1"},
        {"a staging package", {{1, "x_1_linux", "1", "x1", PackageState::staging, 100}}, "x_1_linux", true,
         "ENABLING", "x1=2"},
        {"a failed package", {{1, "x_1_linux", "1", "x1", PackageState::permanently_failed, 100}}, "x_1_linux",
         true, "FAILED", "x1=6"},
        {"an invalid package", {{1, "x_1_linux", "1", "x1", PackageState::content_invalid, 100}}, "x_1_linux",
         true, "OTHERS", "x1=7"},
        {"a removed package is none", {{1, "x_1_linux", "1", "x1", PackageState::removed, 100}}, "x_1_linux", true,
         "NOT_EXISTS", "x1=4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startWith(c.rows));
        context.insert(QStringLiteral("id"), QString::fromLatin1(c.engine));
        EXPECT_EQ(run("EnableEngine", options), c.result);
        // value() gives an invalid QVariant for a missing key, which equals the QVariant()
        // expected where the variable stays unset.
        EXPECT_EQ(context.m_variables.value(QStringLiteral("state")),
                  c.state ? QVariant(QString::fromLatin1(c.state)) : QVariant());
        EXPECT_EQ(states(1), QString::fromLatin1(c.states));
    }
}

TEST_F(EngineToggleBlocksIT, DisablingClearsTheDependencyIssueAndInformationOnlyWhenThePoolDisabled)
{
    const QVariantList messages{QVariantMap{{"message", "needs libfoo"}, {"level", "error"}}};
    const struct
    {
        const char* name;
        QList<Row> rows;
        bool result;
        const char* states;
        // Whether the status manager still holds the issue that was added before the block ran.
        bool issueLeft;
        const char* reset; // the stored information without a version
    } cases[] = {
        {"live packages are disabled",
         {{1, "x_1_linux", "1", "x1", PackageState::production, 100},
          {1, "x_1_linux", "2", "x2", PackageState::downloaded, 200}},
         true, "x1=9,x2=9", false, "{}"},
        {"the pool refuses without a live package", {{1, "x_1_linux", "1", "x1", PackageState::removed, 100}}, false,
         "x1=4", true, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startWith(c.rows));
        // The first case leaves "{}" stored without a version, and the second expects "(none)"
        // from the same query, so each case must begin with an empty table.
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM engine.dependency_info"));
        // Goes through the pool, so it must follow startWith. Together with the issue added next,
        // it gives the block something to clear: a refusal must leave both as they are.
        pool->updateEngineDependencyInfo(X, QStringLiteral("2"), QStringLiteral(R"({"messages":["needs libfoo"]})"));
        statusManager.addEngineDependencyIssue(X, tesk::core::EngineIssues(X, QStringLiteral("2"), messages));
        context.insert(QStringLiteral("id"), X);

        EXPECT_EQ(run("DisableEngine", {{"engine", "&id"}}), c.result);
        EXPECT_EQ(states(1), QString::fromLatin1(c.states));
        // The issues are keyed by store id, so the engine id has to be converted before the
        // lookup.
        EXPECT_EQ(statusManager.getEngineDependencyIssues().contains(
                      tesk::core::CoreStatusManager::engineIdToStoreId(X)),
                  c.issueLeft);
        EXPECT_EQ(stored(X, QString()), QString::fromLatin1(c.reset));
        // The version's own record is the dependency check's to replace.
        EXPECT_EQ(stored(X, QStringLiteral("2")), QStringLiteral(R"({"messages":["needs libfoo"]})"));
        // The refused case keeps its issue, and the status manager is not renewed by startWith, so
        // the issue is taken out by hand.
        statusManager.removeEngineDependencyIssue(X, QString());
    }
}

// Without a type both stores are pinned and "ALL_TYPE" is reported. Unpinning writes a record with
// false instead of deleting it, hence "1=false". A type must match as a whole: "eng" and
// "databases" both fail.
TEST_F(EngineToggleBlocksIT, PinningTakesTheTypeInAnyLetterCaseAndAnUnknownTypeTouchesNothing)
{
    const struct
    {
        const char* type; // nullptr: no type option
        bool pinned;
        bool result;
        const char* pinnedType;
        const char* pins;
    } cases[] = {
        {"Engine", true, true, "ENGINE", "1=true"},
        {"DATABASE", true, true, "DATABASE", "2=true"},
        {nullptr, true, true, "ALL_TYPE", "1=true,2=true"},
        {"engine", false, true, "ENGINE", "1=false"},
        {"eng", true, false, nullptr, ""},
        {"databases", true, false, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(none)");
        // The engine has a package in each store, so a pin that reached the wrong store would show
        // up in the pin records.
        ASSERT_NO_FATAL_FAILURE(startWith({{1, "x_1_linux", "1", "x1", PackageState::production, 100},
                                           {2, "x_1_linux", "7", "d7", PackageState::production, 100}}));
        QVariantMap options{{"engine", "&id"}, {"pinned", c.pinned}, {"pinnedType", "pinType"},
                            {"errorOutput", "pinError"}};
        context.insert(QStringLiteral("id"), X);
        if (c.type) {
            context.insert(QStringLiteral("kind"), QString::fromLatin1(c.type));
            options.insert(QStringLiteral("type"), QStringLiteral("&kind"));
        }
        EXPECT_EQ(run("PinEngine", options), c.result);
        EXPECT_EQ(context.m_variables.value(QStringLiteral("pinType")),
                  c.pinnedType ? QVariant(QString::fromLatin1(c.pinnedType)) : QVariant());
        // Holds for the unknown types too: they fail through the block's result alone, without an
        // error text.
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("pinError")));
        EXPECT_EQ(pins(), QString::fromLatin1(c.pins));
    }
}

// The two pins are not undone together: the engine's record is kept when the database's is
// refused. The error text therefore names the state of each part, and the type is still reported
// as "ALL_TYPE".
TEST_F(EngineToggleBlocksIT, AFailedPinOfBothTellsWhichPartChanged)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{1, "x_1_linux", "1", "x1", PackageState::production, 100},
                                       {2, "x_1_linux", "7", "d7", PackageState::production, 100}}));
    // The database server refuses the database's pin record only.
    testsupport::runSql(dbpg, QStringLiteral(
                                  "CREATE FUNCTION engine.refuse_pin() RETURNS trigger LANGUAGE plpgsql AS "
                                  "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$; "
                                  "CREATE TRIGGER refuse_database_pin BEFORE INSERT OR UPDATE ON engine.pin "
                                  "FOR EACH ROW WHEN (NEW.package_type = 2) EXECUTE FUNCTION engine.refuse_pin()"));
    context.insert(QStringLiteral("id"), X);
    const bool result = run("PinEngine", {{"engine", "&id"}, {"pinned", true}, {"pinnedType", "pinType"},
                                          {"errorOutput", "pinError"}});
    // Dropped before the checks, because the trigger refuses database pins for as long as it
    // exists. The trigger goes first, since PostgreSQL will not drop a function that a trigger
    // depends on.
    testsupport::runSql(dbpg, QStringLiteral("DROP TRIGGER refuse_database_pin ON engine.pin; "
                                             "DROP FUNCTION engine.refuse_pin()"));
    EXPECT_FALSE(result);
    EXPECT_EQ(context.m_variables.value(QStringLiteral("pinType")), QVariant(QStringLiteral("ALL_TYPE")));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("pinError")),
              QVariant(QStringLiteral("Error has occurred. Engine is pinned, Database is unpinned")));
    EXPECT_EQ(pins(), QStringLiteral("1=true"));
}

TEST_F(EngineToggleBlocksIT, AMissingServiceFailsTheBlockBeforeAnythingChanges)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{1, "x_1_linux", "1", "x1", PackageState::production, 100}}));
    context.insert(QStringLiteral("id"), X);
    const QVariantMap pin{{"engine", "&id"}, {"pinned", true}, {"pinnedType", "pinType"}, {"errorOutput", "e"}};
    const struct
    {
        const char* block;
        QVariantMap options;
        // True leaves the status manager as the one service missing. DisableEngine must then fail
        // before it asks the pool to disable anything, or x1 would end at 9 instead of 3.
        bool withPool;
        const char* service;
    } cases[] = {
        {"DisableEngine", {{"engine", "&id"}}, false, "tesk::core::UpdatePool"},
        {"DisableEngine", {{"engine", "&id"}}, true, "tesk::core::CoreStatusManager"},
        {"EnableEngine", {{"engine", "&id"}, {"engine_state", "state"}}, false, "tesk::core::UpdatePool"},
        {"PinEngine", pin, false, "tesk::core::UpdatePool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        // Replaces the fixture's full registry for one run. The pool itself keeps running, so an
        // unchanged database shows that the block stopped early, not that there was no pool to do
        // the work.
        tesk::ServiceRegistry partial;
        if (c.withPool)
            partial.add<tesk::core::UpdatePool>(pool.get());
        context.m_services = &partial;
        // A new capture for each case, so the single line expected under id 4756 belongs to this
        // run and names the service it lacked.
        testsupport::LogCapture log;
        EXPECT_FALSE(run(c.block, c.options));
        const QList<QString> lines = testsupport::linesOf(log.sync(), 4756);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QStringLiteral("service='%1'").arg(QLatin1String(c.service))))
            << lines.first().toStdString();
    }
    // Checked once after the loop, which covers the four runs together: they share the same pool,
    // rows and context.
    EXPECT_EQ(states(1), QStringLiteral("x1=3"));
    EXPECT_EQ(pins(), QString());
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("state")));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("pinType")));
}

} // namespace enginetoggleblocks_it
