// What the core update pool's removals send to the database module, read
// through a scripted "dbpg".

#include "core/update/coreupdatepool.h"

#include "common/extension/extensionmanager.h"
#include "support/rowname.h"
#include "support/scriptedmodule.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace coreupdatepool_scripted {

const QString Dbpg = QStringLiteral("dbpg");

struct PatternCase
{
    const char* name;
    const char* id;
    const char* pattern;
};

void PrintTo(const PatternCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolScriptedTest : public testing::TestWithParam<PatternCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        manager.init({{Dbpg, QVariantMap{{QStringLiteral("instance_id"), 300}}}});
        testsupport::scriptModuleRows(manager, Dbpg, QStringLiteral("utils.getSchemaVersion"),
                                      {QVariant(QVariantList{10})});
        // No thread: every call runs on the test's thread.
        pool.init(&manager, nullptr);
        testsupport::receivedModuleMessages(manager, Dbpg);
    }
    void TearDown() override { testsupport::resetScriptedModule(manager, Dbpg); }

    // The package queries sent since the last call, with their id argument.
    QStringList packageQueries()
    {
        QStringList queries;
        for (const QVariant& message : testsupport::receivedModuleMessages(manager, Dbpg)) {
            const QVariantMap input = message.toMap().value(QStringLiteral("input")).toMap();
            if (input.value(QStringLiteral("command")).toString() == QStringLiteral("engine.fetchPackageById"))
                queries.append(input.value(QStringLiteral("arguments")).toList().value(2).toString());
        }
        return queries;
    }

    tesk::Extension::ExtensionManager manager{QList<QString>{Dbpg}, QStringLiteral(SCRIPTED_DBPG_DIR)};
    QTemporaryDir folder;
    tesk::core::UpdatePool pool{folder.filePath(QStringLiteral("updates")), nullptr, nullptr, nullptr, nullptr, false};
};

// Only "_*_" is a wildcard; every other "%", "_" and backslash is escaped.
TEST_P(CoreUpdatePoolScriptedTest, RemovalsAskForTheEscapedPattern)
{
    const PatternCase& c = GetParam();
    const QString id = QString::fromLatin1(c.id);
    EXPECT_FALSE(pool.removeEngine(id, false));
    EXPECT_FALSE(pool.removeDatabase(id, false));
    pool.engineInstallFailed(id, QStringLiteral("1"));
    const QString pattern = QString::fromLatin1(c.pattern);
    EXPECT_EQ(packageQueries(), (QStringList{pattern, pattern, pattern}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolScriptedTest,
    testing::Values(PatternCase{"AnyInterfaceNumber", "x_*_linux", R"(x\_%\_linux)"},
                    PatternCase{"APercentSign", "%", R"(\%)"},
                    PatternCase{"APercentSignInsideTheId", "a%_1_linux", R"(a\%\_1\_linux)"},
                    PatternCase{"ABackslash", R"(a\_*_b)", R"(a\\\_%\_b)"},
                    PatternCase{"TwoWildcards", "x_*_y_*_z", R"(x\_%\_y\_%\_z)"}),
    testsupport::rowName<PatternCase>);

} // namespace coreupdatepool_scripted
