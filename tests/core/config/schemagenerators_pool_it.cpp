// The engine choices of the configuration schema from the core update pool
// over records of the test database.

#include "core/config/schemagenerators.h"
#include "core/update/coreupdatepoolfixture.h"

#include <algorithm>

namespace schemagenerators_pool_it {

namespace {

using coreupdatetest::CoreUpdatePoolIT;
using tesk::update::PackageState;
using updatetest::Row;

// What both generators return without an engine: the two members are there, with empty lists.
const QVariantMap EMPTY{{QStringLiteral("labels"), QVariantList()}, {QStringLiteral("values"), QVariantList()}};

// "<label>=<value>" of each choice, sorted; empty when the lists differ in
// length or other members are present.
QStringList sortedChoices(const QVariantMap& output)
{
    const QVariantList labels = output.value(QStringLiteral("labels")).toList();
    const QVariantList values = output.value(QStringLiteral("values")).toList();
    // A malformed map gives the one entry "malformed". Real choices contain a '=', so it cannot be
    // taken for one of them.
    if (labels.size() != values.size() || output.size() != 2)
        return {QStringLiteral("malformed")};
    QStringList choices;
    for (qsizetype i = 0; i < labels.size(); ++i)
        choices.append(labels.at(i).toString() + u'=' + values.at(i).toString());
    // Sorting frees the comparison from the order of the records but keeps duplicates, so an
    // engine offered twice still shows as two entries.
    std::sort(choices.begin(), choices.end());
    return choices;
}

using SchemaEngineGeneratorsIT = CoreUpdatePoolIT;

// Five records go in. The engine generator offers "Alpha" and "Beta" once each, the mandatory one
// "Alpha" twice, for its production and its disabled record, and "Beta" once. The removed "Gamma"
// and "Delta", whose row starts with 2, show up in neither.
TEST_F(SchemaEngineGeneratorsIT, EnginesAreOfferedOnceByNameWhileEachEnginePackageRecordIsAMandatoryChoice)
{
    startPool();
    insert(QList<Row>{{1, "b_1_linux", "1", "b1", PackageState::production, 100, "", "Beta"},
                      {1, "a_1_linux", "1", "a1", PackageState::production, 100, "", "Alpha"},
                      {1, "a_1_linux", "2", "a2", PackageState::disabled, 200, "", "Alpha"},
                      {1, "c_1_linux", "1", "c1", PackageState::removed, 100, "", "Gamma"},
                      {2, "d_1_linux", "1", "d1", PackageState::production, 100, "", "Delta"}});

    // The engine ids as texts, in the order the pool's query gives them.
    EXPECT_EQ(tesk::core::CoreSchemaEngineGenerator(pool.get()).generate(),
              (QVariantMap{{QStringLiteral("labels"), QVariantList{QStringLiteral("Alpha"), QStringLiteral("Beta")}},
                           {QStringLiteral("values"),
                            QVariantList{QStringLiteral("a_1_linux"), QStringLiteral("b_1_linux")}}}));
    // Whatever the state, and an engine of two records twice.
    EXPECT_EQ(sortedChoices(tesk::core::CoreSchemaMandatoryEngineGenerator(pool.get()).generate()),
              (QStringList{QStringLiteral("Alpha=a_1_linux"), QStringLiteral("Alpha=a_1_linux"),
                           QStringLiteral("Beta=b_1_linux")}));
}

TEST_F(SchemaEngineGeneratorsIT, AnEmptyPoolOffersNoEngine)
{
    // No record is inserted here, so the empty lists come from queries that worked, unlike in the
    // failure test below.
    startPool();
    EXPECT_EQ(tesk::core::CoreSchemaEngineGenerator(pool.get()).generate(), EMPTY);
    EXPECT_EQ(tesk::core::CoreSchemaMandatoryEngineGenerator(pool.get()).generate(), EMPTY);
}

TEST_F(SchemaEngineGeneratorsIT, AFailedEngineNameQueryOffersNoEngineAfterThePoolsError)
{
    startPool();
    // With one engine on record, an empty result can only come from the failed query.
    insert(QList<Row>{{1, "a_1_linux", "1", "a1", PackageState::production, 100, "", "Alpha"}});
    testsupport::LogCapture log;
    QVariantMap output;
    {
        // The table is away for just the one generate() call and is back before the checks.
        const testsupport::ScopedSql broken(dbpg, QStringLiteral("ALTER TABLE engine.package RENAME TO package_gone"),
                                            QStringLiteral("ALTER TABLE engine.package_gone RENAME TO package"));
        output = tesk::core::CoreSchemaEngineGenerator(pool.get()).generate();
    }
    // The caller sees an ordinary empty selector; the failure itself shows in the log alone.
    EXPECT_EQ(output, EMPTY);
    const QList<QString> lines = log.linesWithId(4345);
    ASSERT_EQ(lines.size(), 1);
    // The prefix is left open after "ERROR", so whatever follows the level's name there is
    // accepted.
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[ERROR"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("(common.update) Getting all AVs name failed, error=")))
        << lines.first().toStdString();
}

} // namespace

} // namespace schemagenerators_pool_it
