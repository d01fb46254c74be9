/*
 * Checks how a chain of upgrade steps takes a document from its own version to a target version.
 * Most cases run recording steps and compare the trail they leave; others define a local step that
 * throws or writes a wrong version. The rest cover which step is picked for a version and who
 * deletes the steps.
 */
#include "schemaconfig/schemaconfigupgrader.h"

#include "schemaconfig/schemaconfigtestsupport.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <memory>

using tesk::schemaconfig::SchemaConfigUpgrader;
using testsupport::jsonMap;
using testsupport::thrownMessage;

namespace {

const QString VERSION = QStringLiteral("schema-version");
const QString TRAIL = QStringLiteral("trail");

// Documents differ only in their starting version. From 1 to 5.1 the trail is "1>2", "2>5",
// "5>5.1"; starting 1e-13 above 2 gives the same trail without its first entry.
TEST(SchemaConfigUpgraderTest, RunsTheStepsFromTheDocumentsVersionToTheTarget)
{
    struct Case
    {
        const char* what;
        const char* values;
        double target;
        QStringList trail; // the steps run, when it succeeds
        QString error;
    };
    const QList<Case> cases{
        {"from the first version every step runs in order", R"({"schema-version": 1})", 5.1,
         {"1>2", "2>5", "5>5.1"}, {}},
        {"a version within the fuzzy range of a step's is that step's", R"({"schema-version": 2.0000000000001})",
         5.1, {"2>5", "5>5.1"}, {}},
        {"a version within the fuzzy range of the target needs no step", R"({"schema-version": 5.2000000000001})",
         5.2, {}, {}},
        {"a version no step starts from", R"({"schema-version": 4.5})", 5.1, {},
         QStringLiteral("No upgrader available for version 4.5")},
        {"a missing version counts as 0", R"({"config": {}})", 5.1, {},
         QStringLiteral("No upgrader available for version 0")},
        {"a version given as text is read as a number", R"({"schema-version": "3"})", 5.1, {},
         QStringLiteral("No upgrader available for version 3")},
    };
    const std::unique_ptr<SchemaConfigUpgrader> chain(testsupport::recordingChain());
    for (const Case& c : cases) {
        const QVariantMap values = jsonMap(c.values);
        if (!c.error.isEmpty()) {
            // The 0 is the code expected with the message; a step's own exception further down
            // carries 42.
            EXPECT_EQ(thrownMessage([&] { chain->upgradeConfiguration(c.target, values); }, 0), c.error) << c.what;
            continue;
        }
        const QVariantMap upgraded = chain->upgradeConfiguration(c.target, values);
        EXPECT_EQ(upgraded.value(TRAIL).toStringList(), c.trail) << c.what;
        if (c.trail.isEmpty()) {
            // With no step to run the document comes back as it was: 5.2000000000001 is not
            // rounded to the target 5.2.
            EXPECT_EQ(upgraded, values) << c.what;
        } else {
            EXPECT_EQ(upgraded.value(VERSION).typeId(), QMetaType::Double) << c.what;
            EXPECT_EQ(upgraded.value(VERSION).toDouble(), c.target) << c.what;
        }
    }
}

TEST(SchemaConfigUpgraderTest, AStepsExceptionPassesUnchanged)
{
    class RefusingStep : public SchemaConfigUpgrader::EmptyUpgrader
    {
    public:
        RefusingStep()
            : EmptyUpgrader(2, 5)
        {
        }
        QVariantMap upgrade(QVariantMap) override
        {
            throw tesk::Exception(QStringLiteral("Rule list of version 2 is damaged"), 42);
        }
    };
    // The step from 1 to 2 succeeds first, so the exception leaves from the middle of a run. Both
    // its message and its code 42 must reach the caller.
    SchemaConfigUpgrader chain({new testsupport::RecordingStep(1, 2), new RefusingStep});
    EXPECT_EQ(thrownMessage([&] { chain.upgradeConfiguration(5, jsonMap(R"({"schema-version": 1})")); }, 42),
              QStringLiteral("Rule list of version 2 is damaged"));
}

TEST(SchemaConfigUpgraderTest, UpgradeConfigSetsTheStepsTargetAsADouble)
{
    class VersionWritingStep : public SchemaConfigUpgrader::EmptyUpgrader
    {
    public:
        VersionWritingStep()
            : EmptyUpgrader(1, 2)
        {
        }
        QVariantMap upgrade(QVariantMap values) override
        {
            // Text that is no number: the check for 2.0 can pass only if upgradeConfig() sets the
            // version after upgrade() has returned.
            values.insert(VERSION, QStringLiteral("seven"));
            return values;
        }
    };
    VersionWritingStep step;
    const QVariantMap upgraded = step.upgradeConfig(jsonMap(R"({"schema-version": 1})"));
    EXPECT_EQ(upgraded.value(VERSION).typeId(), QMetaType::Double);
    EXPECT_EQ(upgraded.value(VERSION).toDouble(), 2.0);
}

TEST(SchemaConfigUpgraderTest, EmptyUpgraderMovesOnlyTheVersion)
{
    SchemaConfigUpgrader::EmptyUpgrader step(3, 4.5);
    EXPECT_EQ(step.getFromVersion(), 3.0);
    EXPECT_EQ(step.getToVersion(), 4.5);
    // Entries besides the version are there to show that they pass through untouched.
    QVariantMap expected = jsonMap(R"({"config-serial": 9, "config": {"policy.rule.rule": {"items": []}}})");
    QVariantMap values = expected;
    values.insert(VERSION, 3);
    expected.insert(VERSION, 4.5);
    EXPECT_EQ(step.upgradeConfig(values), expected);
}

TEST(SchemaConfigUpgraderTest, TheFirstStepForAVersionIsChosen)
{
    auto* first = new testsupport::RecordingStep(2, 3);
    auto* second = new testsupport::RecordingStep(2, 4);
    // The chain owns the steps from here on; `first` and `second` are kept only to compare
    // addresses.
    SchemaConfigUpgrader chain({new testsupport::RecordingStep(1, 2), first, second});
    // Both steps start from 2, so list order decides. No step starts near 2.5, which gives a null
    // pointer.
    EXPECT_EQ(chain.getUpgraderForVersion(2.0000000000001), first);
    EXPECT_EQ(chain.getUpgraderForVersion(2.5), nullptr);
}

TEST(SchemaConfigUpgraderTest, TheChainDeletesEveryStep)
{
    // Declared outside the block because the steps write to it as the chain goes out of scope.
    int destroyed = 0;
    {
        const std::unique_ptr<SchemaConfigUpgrader> chain(testsupport::recordingChain(&destroyed));
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 3);
}

} // namespace
