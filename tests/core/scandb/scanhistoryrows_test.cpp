/*
 * Turns hand-built column lists into scan records and checks which field each column reaches.
 * Columns are found by position alone, so the order of values in a row is the contract under test.
 * The fillers work on plain lists and need no database. The last test does go through a database
 * object, but one that was never started, so its calls have to finish before a command is sent.
 */
#include "core/scandb/scandb_p.h"

#include "core/scandbtestaccess.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::Verdict;
using tesk::core::BriefScanRequestInfo;
using tesk::core::FilteredFilesInfo;
using tesk::core::ScanRequest;
using tesk::core::ScanResult;
using namespace tesk::core::scanrows;

namespace {

TEST(ScanHistoryRowsTest, AShortSearchRowLeavesTheMissingFieldsWithoutAValue)
{
    // Up to the blocked flag; the durations hold no value.
    const QVariantList row{qulonglong(5), QStringLiteral("rest"), QStringLiteral("ua"), QStringLiteral("d"),
                           qulonglong(1), qulonglong(2), QVariant(), 1003, true};
    // Column 6 is a null value and the columns after index 8 are absent, yet both durations come
    // out as -1. A plain conversion of null would give 0, which would look like a measured time.
    const ScanRequest request = fillSearchRow(row);
    EXPECT_EQ(request.requestId, 5u);
    EXPECT_EQ(request.dataId, QStringLiteral("d"));
    EXPECT_EQ(request.duration, -1);
    EXPECT_EQ(request.verdict, Verdict(1003));
    EXPECT_TRUE(request.blocked);
    EXPECT_EQ(request.scanDuration, -1);
    EXPECT_EQ(request.filetypeDetails, QString());
    EXPECT_FALSE(request.open);
    EXPECT_EQ(request.instanceId, 0);
    EXPECT_EQ(request.hashTime, 0);
    EXPECT_EQ(request.size, 0u);
    // Not in a search row at all.
    EXPECT_EQ(request.ruleId, 0u);
    EXPECT_EQ(request.extractedNum, 0);
    EXPECT_EQ(request.metadata, QStringLiteral("{}"));

    // With no columns at all, a read by index must still be bounds-checked; duration ends at -1
    // just as for a null column.
    EXPECT_EQ(fillSearchRow({}).duration, -1);
    EXPECT_FALSE(fillSearchRow({}).blocked);
}

TEST(ScanHistoryRowsTest, TheFileTypeOfABriefRecordIsTopLevelAndOfAFilteredOneUnderFileTypeInfo)
{
    struct Case
    {
        const char* json;
        const char* brief;
        const char* filtered;
    };
    // The second case holds both keys, so a filler reading the wrong level would return the other
    // type. In the third, filetype_info is a string instead of an object, and in the fourth the
    // root is an array; like unparsable or empty text, these give an empty type.
    const Case cases[] = {
        {R"({"type":"EXE"})", "EXE", ""},
        {R"({"filetype_info":{"type":"ZIP"},"type":"TOP"})", "TOP", "ZIP"},
        {R"({"filetype_info":"ZIP"})", "", ""},
        {R"(["type"])", "", ""},
        {"not json", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const QVariantList row{qulonglong(1), QStringLiteral("d"), QStringLiteral("n"), QStringLiteral("[4]"), 1,
                               QString::fromUtf8(c.json), QStringLiteral("ran"), QStringLiteral("failed"), false,
                               qulonglong(3), qulonglong(9)};
        // A brief row is the first eight columns, indexes 0 to 7, of a filtered row.
        const BriefScanRequestInfo brief = fillBriefInfo(row.mid(0, 8));
        EXPECT_EQ(brief.fileType, QString::fromUtf8(c.brief));
        const FilteredFilesInfo filtered = fillFilteredInfo(row);
        EXPECT_EQ(filtered.fileType, QString::fromUtf8(c.filtered));
        for (const BriefScanRequestInfo& info : {brief, static_cast<const BriefScanRequestInfo&>(filtered)}) {
            EXPECT_EQ(info.requestId, 1u);
            EXPECT_EQ(info.displayName, QStringLiteral("n"));
            // The column holds the JSON text "[4]", which has to become a set with the single
            // verdict 4.
            EXPECT_EQ(info.blockedReason, QSet<Verdict>{Verdict(4)});
            EXPECT_EQ(info.verdict, Verdict::Infected);
            EXPECT_EQ(info.actionRan, QStringLiteral("ran"));
            EXPECT_EQ(info.actionFailed, QStringLiteral("failed"));
        }
        // Derived from the false in column 8; the 3 in column 9 is the extracted count.
        EXPECT_EQ(filtered.result, QStringLiteral("Allowed"));
        EXPECT_EQ(filtered.filesExtractedCount, 3u);
    }
}

TEST(ScanHistoryRowsTest, AnExportResultKeepsTheDefaultsOfAResult)
{
    const ScanResult result =
        fillExportResult({qulonglong(12), QStringLiteral("engine"), QStringLiteral("EICAR"), 300});
    EXPECT_EQ(result.requestId, 12u);
    EXPECT_EQ(result.engineName, QStringLiteral("engine"));
    EXPECT_EQ(result.scanDescription, QStringLiteral("EICAR"));
    EXPECT_EQ(result.verdict, Verdict::InProgress);
    EXPECT_EQ(result.location, QStringLiteral("local"));
    EXPECT_EQ(result.resultId, 0u);
    EXPECT_EQ(result.engineId, QString());
}

// Its database part is unbound: a command sent would crash the test.
class UnstartedScanDbHistory : public testsupport::UnstartedScanDb
{
};

TEST_F(UnstartedScanDbHistory, BriefRecordsOfNoIdsAreNoneAndSendNothing)
{
    QString error;
    EXPECT_TRUE(db.getFilesBriefInfo({}, error).isEmpty());
    EXPECT_EQ(error, QString());

    // The list starts with one entry so that the size check shows the call neither clears nor
    // appends. An empty id list counts as success, hence the true result.
    QList<BriefScanRequestInfo> infos{BriefScanRequestInfo()};
    EXPECT_TRUE(tesk::core::ScanDbTestAccess::privatePart(db).getFilesBriefInfo({}, infos, error));
    EXPECT_EQ(infos.size(), 1);
}

} // namespace
