/*
 * Checks the conversion of package states to and from their names, and the two rewrites of an
 * engine id, one into a LIKE pattern and one into a configuration id. The table tests call the
 * functions directly and compare exact strings. The fixture at the end sends the patterns to a
 * PostgreSQL connection, so that the escaping is judged by the database's own LIKE and not only by
 * its spelling.
 */
#include "update/updatecommon.h"

#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace updatecommontest {

using tesk::update::PackageState;

TEST(PackageStateTest, NamesMapToTheirStatesExactly)
{
    // The values are plain numbers, so reordering the enumerators fails here. The last four rows
    // show that the lookup neither folds case nor trims blanks: an unmatched name gives -1.
    const std::pair<const char*, int> cases[] = {
        {"downloading", 0},
        {"downloaded", 1},
        {"staging", 2},
        {"production", 3},
        {"removed", 4},
        {"temporarily_failed", 5},
        {"permanently_failed", 6},
        {"content_invalid", 7},
        {"download_failed", 8},
        {"disabled", 9},
        {"exporting", 10},
        {"ready", 11},
        {"Production", -1},
        {" production", -1},
        {"production ", -1},
        {"", -1},
    };
    for (const auto& [name, value] : cases)
        EXPECT_EQ(int(tesk::update::stateStringToValue(QString::fromLatin1(name))), value) << '"' << name << '"';
    // Twelve entries are the named states 0 to 11; a name added to the map without a row above
    // fails here.
    EXPECT_EQ(tesk::update::stringToEngineState.size(), 12);
}

TEST(PackageStateTest, StatesGiveTheirNamesAndUnknownOnesContentInvalid)
{
    // The way back loses information: "Production" reads as -1, and -1 is written as
    // "content_invalid".
    const std::pair<int, const char*> cases[] = {
        {0, "downloading"},        {1, "downloaded"},       {2, "staging"},
        {3, "production"},         {4, "removed"},          {5, "temporarily_failed"},
        {6, "permanently_failed"}, {7, "content_invalid"},  {8, "download_failed"},
        {9, "disabled"},           {10, "exporting"},       {11, "ready"},
        {12, "content_invalid"},   {-1, "content_invalid"},
    };
    for (const auto& [value, name] : cases)
        EXPECT_EQ(tesk::update::stateValueToString(PackageState(value)), QString::fromLatin1(name)) << value;
}

struct EngineIdCase
{
    const char* id;
    // The expected pattern: % replaces the version digits, while a literal underscore, percent
    // sign or backslash has a backslash before it.
    const char* query;
    const char* configId;
};

// Arabic-Indic digits one and two.
const char* const nonAsciiDigits = "av_\u0661\u0662_linux";

// In "av_12_linux" the run "_12_" becomes an escaped underscore, % and another escaped underscore
// for the query, but a single underscore for the configuration id. In "av_1__2_linux" both runs
// match and leave one underscore apiece, hence "av__linux". Digits outside ASCII are no version
// and stay.
const EngineIdCase engineIdCases[] = {
    {"av_12_linux", R"(av\_%\_linux)", "av_linux"},
    {"av_linux", R"(av\_linux)", "av_linux"},
    // The runs share an underscore: the first match takes it.
    {"av_1_2_linux", R"(av\_%\_2\_linux)", "av_2_linux"},
    {"av_1__2_linux", R"(av\_%\_\_%\_linux)", "av__linux"},
    {"a%v_3_lin\\ux", R"(a\%v\_%\_lin\\ux)", "a%v_lin\\ux"},
    {"av__linux", R"(av\_\_linux)", "av__linux"},
    {nonAsciiDigits, "av\\_\u0661\u0662\\_linux", nonAsciiDigits},
};

TEST(EngineIdRewriteTest, VersionRunsAreDroppedAndTheRestIsMatchedLiterally)
{
    for (const EngineIdCase& c : engineIdCases) {
        // The last row holds UTF-8 bytes; Latin-1 decoding would turn each of its digits into two
        // characters.
        const QString id = QString::fromUtf8(c.id);
        EXPECT_EQ(tesk::update::engineIdForQuery(id), QString::fromUtf8(c.query)) << c.id;
        EXPECT_EQ(tesk::update::engineIdToConfigId(id), QString::fromUtf8(c.configId)) << c.id;
    }
}

// The patterns as the package store's LIKE reads them.
class EngineIdQueryIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_setup = testsupport::dbpgSetup(QStringLiteral("unused"), QStringLiteral("update"));
        ASSERT_FALSE(m_setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        // The query reads bound values and no table, so the postgres database is enough.
        m_setup.insert(QStringLiteral("dbname"), QStringLiteral("postgres"));
        m_db = testsupport::openSqlConnection(m_setup, m_name);
    }
    void TearDown() override
    {
        // Qt wants no handle left on a connection when it is removed, so the member is emptied
        // first.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }

    bool matches(const QString& storedId, const QString& pattern)
    {
        QSqlQuery query(m_db);
        // The casts give the bare parameters a type. EXPECT is used because ASSERT cannot stand in
        // a function that returns a value.
        EXPECT_TRUE(query.prepare(QStringLiteral("SELECT ?::text LIKE ?::text")));
        query.addBindValue(storedId);
        query.addBindValue(pattern);
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
        return query.next() && query.value(0).toBool();
    }

    QVariantMap m_setup;
    const QString m_name = QStringLiteral("engineidquery");
    QSqlDatabase m_db;
};

TEST_F(EngineIdQueryIT, AnIdMatchesItsOwnEngineInEveryVersionAndNoOtherEngine)
{
    struct Case
    {
        const char* id;
        const char* stored;
        bool matches;
    };
    // Without escaping, the underscore in "av_linux" would accept "avXlinux", the percent sign in
    // "a%v" would accept "abcv", and the backslash in "a\v" would be taken as an escape and accept
    // "av".
    const Case cases[] = {
        {"av_12_linux", "av_12_linux", true},     {"av_12_linux", "av_7_linux", true},
        {"av_12_linux", "av_123456_linux", true}, {"av_12_linux", "avx_12_linux", false},
        {"av_12_linux", "av_12_windows", false},  {"av_linux", "av_linux", true},
        {"av_linux", "avXlinux", false},          {"a%v_3_linux", "a%v_9_linux", true},
        {"a%v_3_linux", "abcv_9_linux", false},   {"a\\v_3_linux", "a\\v_4_linux", true},
        {"a\\v_3_linux", "av_4_linux", false},
    };
    for (const Case& c : cases) {
        const QString pattern = tesk::update::engineIdForQuery(QString::fromLatin1(c.id));
        EXPECT_EQ(matches(QString::fromLatin1(c.stored), pattern), c.matches) << c.id << " against " << c.stored;
    }
}

} // namespace updatecommontest
