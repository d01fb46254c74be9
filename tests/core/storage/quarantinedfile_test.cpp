/*
 * Runs on plain values, checking which path texts count as a network storage id, how a list of
 * column values becomes a QuarantinedFile, and what the builder and the cloud request states
 * yield. Columns carry no names, so row() has to keep the order in which createQuarantinedFile()
 * reads them. The tests pass its twelve values as they are or with two instance values appended.
 * Each test fills a record of its own, so they can run in any order.
 */
#include "core/cloud/cloudrequeststate.h"
#include "core/nas/nasfile.h"
#include "core/storage/quarantinedfile.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::core::QuarantinedFile;

namespace {

const QString NasId = QString(64, QLatin1Char('a'));

struct NasCase
{
    // Becomes the suffix of the test's name, so it must be unique in the list and hold only
    // letters, digits or underscores.
    const char* name;
    QString path;
    bool nas;
};

class NasFileIdTest : public testing::TestWithParam<NasCase>
{
};

TEST_P(NasFileIdTest, OnlySixtyFourLowerCaseHexDigitsNameANetworkStorageFile)
{
    EXPECT_EQ(tesk::core::nas::isNasFile(GetParam().path), GetParam().nas) << GetParam().path.toStdString();
}

// The accepted case is 16 digits repeated 4 times, 64 in all; 63 and 65 sit on either side of that
// length. AbsolutePath ends in a valid id, so a check that searches the text instead of matching
// all of it would fail here. TrailingNewline catches a pattern ending in "$", which can match
// before a final newline.
INSTANTIATE_TEST_SUITE_P(
    Paths, NasFileIdTest,
    testing::Values(NasCase{"Digits", QStringLiteral("0123456789abcdef").repeated(4), true},
                    NasCase{"UpperCase", QStringLiteral("0123456789ABCDEF").repeated(4), false},
                    NasCase{"SixtyThree", QString(63, QLatin1Char('a')), false},
                    NasCase{"SixtyFive", QString(65, QLatin1Char('a')), false},
                    NasCase{"NonHexLetter", QString(63, QLatin1Char('a')) + QLatin1Char('g'), false},
                    NasCase{"TrailingNewline", QString(64, QLatin1Char('a')) + QLatin1Char('\n'), false},
                    NasCase{"TrailingSpace", QString(64, QLatin1Char('a')) + QLatin1Char(' '), false},
                    NasCase{"AbsolutePath", QStringLiteral("/var/lib/quarantine/ab/cd/") + NasId, false},
                    NasCase{"Empty", QString(), false}),
    [](const testing::TestParamInfo<NasCase>& info) { return std::string(info.param.name); });

// The numbers are picked to show narrowing: 70000 does not fit 16 bits and 5000000000 does not fit
// 32. The pinned column is 2, not 1, and cloud is a comma-separated list.
QVariantList row(const QString& path, const QString& cloud)
{
    return {QStringLiteral("id1"), QStringLiteral("data1"), QStringLiteral("name.exe"), QStringLiteral("note"),
            QStringLiteral("src"), 2, path, qint64(1700000000123), QStringLiteral("{}"), qlonglong(70000),
            qlonglong(5000000000), cloud};
}

TEST(QuarantinedFileRowTest, ADefaultRecordHasNoRuleAndNoInstance)
{
    const QuarantinedFile record;
    EXPECT_EQ(record.ruleId, -1);
    EXPECT_EQ(record.instanceId, 0);
    EXPECT_FALSE(record.pinned);
    EXPECT_FALSE(record.nasFile);
    EXPECT_EQ(record.quarantineTime, 0);
}

TEST(QuarantinedFileRowTest, TwelveColumnsLeaveTheInstanceAtItsDefaultsAndIdsKeepTheirWidth)
{
    QuarantinedFile record;
    // No column carries this list, so a value set beforehand shows that filling the record leaves
    // it alone.
    record.sandboxProcesses = QStringList{QStringLiteral("sb")};
    tesk::core::createQuarantinedFile(row(QStringLiteral("/q/ab/cd/x"), QStringLiteral("p1,,p2")), record);
    EXPECT_EQ(record.id, QStringLiteral("id1"));
    EXPECT_EQ(record.dataId, QStringLiteral("data1"));
    EXPECT_EQ(record.displayName, QStringLiteral("name.exe"));
    EXPECT_EQ(record.comment, QStringLiteral("note"));
    EXPECT_EQ(record.source, QStringLiteral("src"));
    EXPECT_TRUE(record.pinned);
    EXPECT_EQ(record.path, QStringLiteral("/q/ab/cd/x"));
    EXPECT_EQ(record.quarantineTime, 1700000000123);
    EXPECT_EQ(record.scanDetails, QStringLiteral("{}"));
    EXPECT_EQ(record.userId, 70000u);
    EXPECT_EQ(record.ruleId, qint64(5000000000));
    // The empty piece between the two commas of "p1,,p2" is dropped.
    EXPECT_EQ(record.cloudProcesses, (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
    EXPECT_EQ(record.sandboxProcesses, QStringList{QStringLiteral("sb")});
    EXPECT_TRUE(record.instanceName.isEmpty());
    EXPECT_EQ(record.instanceId, 0);
    EXPECT_FALSE(record.nasFile);
}

TEST(QuarantinedFileRowTest, FourteenColumnsFillTheInstanceAndANetworkStorageIdIsMarked)
{
    QuarantinedFile record;
    tesk::core::createQuarantinedFile(row(NasId, QString()) + QVariantList{QStringLiteral("core-a"), 300}, record);
    EXPECT_EQ(record.instanceName, QStringLiteral("core-a"));
    EXPECT_EQ(record.instanceId, 300);
    // An empty column gives an empty list, not a list holding one empty string.
    EXPECT_TRUE(record.cloudProcesses.isEmpty());
    // No column holds this flag; it follows from the path being a 64-digit id.
    EXPECT_TRUE(record.nasFile);
}

TEST(QuarantinedFileRowTest, TheBuilderSetsEachFieldAndChains)
{
    const QuarantinedFile record = tesk::core::QuarantinedFileBuilder()
                                       .setId(QStringLiteral("i"))
                                       .setDataId(QStringLiteral("d"))
                                       .setDisplayName(QStringLiteral("n"))
                                       .setComment(QStringLiteral("c"))
                                       .setSource(QStringLiteral("s"))
                                       .setPinned(true)
                                       .setQuarantineTime(42)
                                       .setPath(QStringLiteral("p"))
                                       .setScanDetails(QStringLiteral("j"))
                                       .setUserId(4000000000u)
                                       .setRuleId(-7)
                                       .build();
    // Seven different texts, so two setters writing to each other's field would show up.
    EXPECT_EQ(QStringList({record.id, record.dataId, record.displayName, record.comment, record.source, record.path,
                           record.scanDetails}),
              QStringList({"i", "d", "n", "c", "s", "p", "j"}));
    EXPECT_TRUE(record.pinned);
    EXPECT_EQ(record.quarantineTime, 42);
    // Above 2147483647, so a signed 32-bit step on the way would change it.
    EXPECT_EQ(record.userId, 4000000000u);
    EXPECT_EQ(record.ruleId, -7);
}

TEST(QuarantinedFileRowTest, CloudRequestStatesAreTheStoredTexts)
{
    namespace S = tesk::core::CloudRequestState;
    EXPECT_EQ(QStringList({S::INVALID, S::UPLOADING, S::ANALYZING, S::FINISHED, S::FAILED, S::NOT_ANALYZED}),
              QStringList({"INVALID", "UPLOADING", "ANALYZING", "FINISHED", "FAILED", "NOT_ANALYZED"}));
}

} // namespace
