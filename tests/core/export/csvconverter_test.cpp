/*
 * Checks the text that CsvConverter writes for the header and for single scan requests, cell by
 * cell. Most tests fill a ScanRequest, let lineOf() convert it and split the line with cellsOf(),
 * then pick cells by the positions in Column. Cells with double quotes or line breaks in them are
 * checked on the raw line instead, because the split relies on quotes standing only around cells.
 * The scan start depends on the local time zone, so it has a fixture of its own that sets the zone
 * and puts it back.
 */
#include "core/export/csvconverter.h"

#include "support/rowname.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace csvconverter_test {

namespace {

using tesk::core::CsvConverter;
using tesk::core::ScanRequest;
using tesk::core::ScanResult;

// Column positions (0-based) of the written order.
enum Column {
    // These numbers index the split line, so they must follow the order of the header.
    // InstanceName is there only when the converter was built with the flag.
    FileName = 0,
    DataId = 1,
    ScanStarted = 2,
    Duration = 3,
    Result = 4,
    Details = 5,
    ThreatFound = 6,
    TotalEngines = 7,
    DetectedBy = 8,
    Rule = 9,
    Source = 10,
    FileType = 11,
    FileTypeId = 12,
    FileTypeDescription = 13,
    Md5 = 14,
    Sha1 = 15,
    Sha256 = 16,
    FileSize = 17,
    Threats = 18,
    UserName = 19,
    InstanceName = 20,
};

ScanResult engineResult(const QString& engine, const QString& threat)
{
    ScanResult result;
    result.engineName = engine;
    result.scanDescription = threat;
    return result;
}

// The cells of one line whose cells hold no double quote, as written
// between their quotes; the line must end with exactly one line feed.
QStringList cellsOf(const QString& line)
{
    // Both a missing and a doubled line feed fail here, since rows are simply written one after
    // the other.
    EXPECT_TRUE(line.endsWith('\n') && !line.endsWith(QStringLiteral("\n\n"))) << line.toStdString();
    // The line feed goes first, then the outer quotes, and the rest is split at the
    // quote-comma-quote between cells. For example "a","","b" becomes the three cells a, an empty
    // one and b. A double quote inside a cell could form a false separator, hence the
    // precondition.
    QString body = line.chopped(1);
    EXPECT_TRUE(body.startsWith('"') && body.endsWith('"')) << line.toStdString();
    return body.mid(1, body.size() - 2).split(QStringLiteral("\",\""));
}

// The users are keyed by user id, and the request's userId picks the one whose name is written.
// With the defaults the line has no results, no user name and no instance name.
QString lineOf(const ScanRequest& request, const QList<ScanResult>& results = {},
               const QMap<quint64, tesk::rest::User>& users = {}, bool withInstanceName = false)
{
    return CsvConverter(withInstanceName).fromScanRequest(request, results, users);
}

QString cellOf(const ScanRequest& request, Column column, const QList<ScanResult>& results = {})
{
    // value() gives an empty string for a position past the end, so a line that is too short shows
    // up as a wrong cell and not as a crash.
    return cellsOf(lineOf(request, results)).value(column);
}

TEST(CsvConverter, TheHeaderHasTwentyColumnsAndTheInstanceNameOnlyWithTheFlag)
{
    // The raw strings need the x delimiter because the header contains a closing parenthesis
    // followed by a quote, as after "sec", which would end a plain raw string early.
    const QString twenty = QStringLiteral(
        R"x("File name","Data ID","Scan started","Process duration (sec)","Scan result","Scan result details",)x"
        R"x("Threat found","Total AVS engines","Threat detected by","Profile/policy applied","Source","File type",)x"
        R"x("File type id","File type description","MD5","SHA1","SHA256","File size (KB)","Threats","Username")x");
    EXPECT_EQ(CsvConverter(false).createHeader(), twenty + '\n');
    EXPECT_EQ(CsvConverter(true).createHeader(), twenty + QStringLiteral(",\"Instance name\"\n"));
}

TEST(CsvConverter, ALineFillsEveryColumnFromTheRequestItsResultsAndItsUser)
{
    ScanRequest request;
    // Each field gets a value of its own so that a swapped column shows. Some are converted on the
    // way: the duration 2500 becomes 2.5 seconds, the size 2000 becomes 2, and Whitelisted is
    // written as Allowlisted. The one engine result gives the "1" of threats found, while the 4
    // comes from avEngineCount.
    request.displayName = QStringLiteral("report.docx");
    request.dataId = QStringLiteral("0123abcd");
    request.duration = 2500;
    request.blocked = false;
    request.verdict = tesk::Verdict::Whitelisted;
    request.avEngineCount = 4;
    request.rule = QStringLiteral("Default");
    request.source = QStringLiteral("10.1.2.3");
    request.filetypeDetails = QStringLiteral(R"({"type": "DOCX", "description": "Word document", "id": 12})");
    request.md5 = QStringLiteral("m");
    request.sha1 = QStringLiteral("s1");
    request.sha256 = QStringLiteral("s256");
    request.size = 2000;
    request.userId = 3;
    request.instanceName = QStringLiteral("core-b");
    tesk::rest::User user;
    user.name = QStringLiteral("LOCAL/ann");
    const QStringList cells =
        cellsOf(lineOf(request, {engineResult("E", "t")}, {{3, user}}, true));
    ASSERT_EQ(cells.size(), 21);
    // Column 2, the scan start, is left out because its text depends on the time zone of the
    // machine.
    EXPECT_EQ(cells.mid(0, 2), (QStringList{"report.docx", "0123abcd"}));
    EXPECT_EQ(cells.mid(3), (QStringList{"2.5", "Allowed", "Allowlisted", "1", "4", "E", "Default", "10.1.2.3", "DOCX",
                                         "12", "Word document", "m", "s1", "s256", "2", "t", "LOCAL/ann", "core-b"}));
    // The request still has its instance name here; without the flag the column is missing, not
    // empty.
    EXPECT_EQ(cellsOf(lineOf(request)).size(), 20);
}

TEST(CsvConverter, ScanResultAndDetailsFollowTheBlockedFlagAndTheVerdictName)
{
    ScanRequest request;
    request.blocked = true;
    request.verdict = tesk::Verdict::Blacklisted;
    EXPECT_EQ(cellOf(request, Result), "Blocked");
    EXPECT_EQ(cellOf(request, Details), "Blocklisted");
    // 4321 stands for a verdict that has no name; the cell then gets a fixed word and is not left
    // empty.
    request.verdict = tesk::Verdict(4321);
    EXPECT_EQ(cellOf(request, Details), "Unknown");
}

TEST(CsvConverter, EnginesAreListedOnceInNameOrderWithTheirLastThreatText)
{
    // The count is that of the results, not of the engines: E twice gives "2" but one name, with
    // the later text y. The texts follow the order of the engine names, so B with x and A with y
    // give "A,B" and "y,x". An empty text keeps its place, as in ",x". Sorting goes by character
    // code, which puts B before b.
    const struct
    {
        QList<ScanResult> results;
        const char* count;
        const char* engines;
        const char* threats;
    } cases[] = {
        {{}, "0", "", ""},
        {{engineResult("B", "x"), engineResult("A", "y")}, "2", "A,B", "y,x"},
        {{engineResult("E", "x"), engineResult("E", "y")}, "2", "E", "y"},
        {{engineResult("A", ""), engineResult("B", "x")}, "2", "A,B", ",x"},
        {{engineResult("b", "1"), engineResult("B", "2")}, "2", "B,b", "2,1"},
    };
    for (const auto& row : cases) {
        const QStringList cells = cellsOf(lineOf(ScanRequest(), row.results));
        EXPECT_EQ(cells.value(ThreatFound), row.count);
        EXPECT_EQ(cells.value(DetectedBy), row.engines);
        EXPECT_EQ(cells.value(Threats), row.threats);
    }
    // Checked on the raw line: with no results the two counts are written as quoted zeros, and the
    // empty engine list still has its pair of quotes.
    const QString line = lineOf(ScanRequest());
    EXPECT_TRUE(line.contains(QStringLiteral(",\"0\",\"0\",\"\",")));
}

// One text and what every guarded column must make of it; the name labels the row in the test
// output.
struct FormulaRow
{
    const char* name;
    QString text;
    QString expected;
};

class CsvFormulaGuardTest : public testing::TestWithParam<FormulaRow>
{
};

// Every text column of the line: the file name, the engines and their
// threats, the rule, the source, the file type's name, id and description,
// the user name and the instance name.
TEST_P(CsvFormulaGuardTest, EveryTextColumnIsGuardedAlike)
{
    const FormulaRow& row = GetParam();
    ScanRequest request;
    request.displayName = row.text;
    request.rule = row.text;
    request.source = row.text;
    request.instanceName = row.text;
    request.userId = 3;
    // The JSON is built by Qt and not pasted together, because the tab and carriage return rows
    // need escaping to be valid inside a JSON string.
    request.filetypeDetails = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", row.text}, {"id", row.text}, {"description", row.text}}).toJson());
    tesk::rest::User user;
    user.name = row.text;
    const QStringList cells = cellsOf(lineOf(request, {engineResult(row.text, row.text)}, {{3, user}}, true));
    // Ten columns hold the same text, so one expected value serves them all. The column number in
    // the message tells which one went without the guard.
    for (const Column column : {FileName, DetectedBy, Rule, Source, FileType, FileTypeId, FileTypeDescription,
                                Threats, UserName, InstanceName})
        EXPECT_EQ(cells.value(column).toStdString(), row.expected.toStdString()) << "column " << int(column);
}

// The guard is one apostrophe in front of a cell whose first character is an equals, plus, minus,
// at or pipe sign, a full-width form of these, a tab or a carriage return. Only the first
// character counts: a sign after a blank or inside the text changes nothing, and a leading
// apostrophe is not doubled. No text here may hold a double quote, since cellsOf() could not split
// the line.
INSTANTIATE_TEST_SUITE_P(
    Cells, CsvFormulaGuardTest,
    testing::Values(FormulaRow{"equals", "=SUM(A1)", "'=SUM(A1)"}, FormulaRow{"plus", "+1+2", "'+1+2"},
                    FormulaRow{"minus", "-2+3", "'-2+3"}, FormulaRow{"at", "@cmd", "'@cmd"},
                    FormulaRow{"pipe", "|calc!A1", "'|calc!A1"}, FormulaRow{"tab", "\t=x", "'\t=x"},
                    FormulaRow{"carriage return", "\r=x", "'\r=x"},
                    FormulaRow{"full-width equals", QStringLiteral("\uff1d1+5"), QStringLiteral("'\uff1d1+5")},
                    FormulaRow{"full-width plus", QStringLiteral("\uff0b1"), QStringLiteral("'\uff0b1")},
                    FormulaRow{"full-width minus", QStringLiteral("\uff0d1"), QStringLiteral("'\uff0d1")},
                    FormulaRow{"full-width at", QStringLiteral("\uff20cmd"), QStringLiteral("'\uff20cmd")},
                    FormulaRow{"full-width pipe", QStringLiteral("\uff5ccalc"), QStringLiteral("'\uff5ccalc")},
                    FormulaRow{"a sign after a blank", " =SUM(A1)", " =SUM(A1)"},
                    FormulaRow{"a sign inside", "a=b", "a=b"}, FormulaRow{"an apostrophe", "'=x", "'=x"},
                    FormulaRow{"plain text", "report.pdf", "report.pdf"}, FormulaRow{"empty", "", ""}),
    testsupport::rowName<FormulaRow>);

// A file type id is a number; as text it may hold anything.
TEST(CsvConverter, AFileTypeIdThatIsNoNumberIsGuarded)
{
    // A signed number such as -5 or +7 stays as it is, while -1+cmd is no number and gets the
    // guard. A blank in front means the text does not begin with a sign, so " -5" is left alone; a
    // blank behind it makes "-5 " fail as a number, so that one is guarded. Naming std::pair once
    // gives the other braces their type.
    for (const auto& [id, expected] : {std::pair{"-5", "-5"}, {"+7", "+7"}, {"-1+cmd", "'-1+cmd"}, {" -5", " -5"},
                                       {"-5 ", "'-5 "}}) {
        ScanRequest request;
        request.filetypeDetails = QString::fromUtf8(QJsonDocument(QJsonObject{{"id", id}}).toJson());
        EXPECT_EQ(cellOf(request, FileTypeId), expected) << id;
    }
}

TEST(CsvConverter, HashesIdsAndNumbersNeverGetTheGuard)
{
    // These values begin with the same signs that get the guard elsewhere. In the id, hash and
    // number columns an added apostrophe would change the value for whoever reads the file, so
    // they must come out untouched.
    ScanRequest request;
    request.dataId = QStringLiteral("-id");
    request.md5 = QStringLiteral("=m");
    request.sha1 = QStringLiteral("+s");
    request.sha256 = QStringLiteral("@s");
    request.duration = -1;
    request.rule = QStringLiteral("-rule");
    request.filetypeDetails = QStringLiteral(R"({"type": "=T", "id": "-5"})");
    const QStringList cells = cellsOf(lineOf(request));
    EXPECT_EQ(cells.value(DataId), "-id");
    EXPECT_EQ(cells.value(Md5), "=m");
    EXPECT_EQ(cells.value(Sha1), "+s");
    EXPECT_EQ(cells.value(Sha256), "@s");
    // Minus one millisecond gives a cell that begins with a minus sign and still has no
    // apostrophe.
    EXPECT_EQ(cells.value(Duration), "-0.001");
    EXPECT_EQ(cells.value(FileTypeId), "-5");
}

TEST(CsvConverter, QuotesBecomeApostrophesAndSeparatorsAndLineBreaksStayInsideTheCell)
{
    ScanRequest request;
    // The name holds a comma, a line break and a tab. They survive because the cell is quoted, so
    // one row can span several lines of text and a reader must not split rows at line feeds alone.
    // Only the double quotes change, each into an apostrophe.
    request.displayName = QStringLiteral("say \"hi\", then\r\nleave\t.txt");
    request.source = QStringLiteral("\"");
    const QString line = lineOf(request);
    EXPECT_TRUE(line.startsWith(QStringLiteral("\"say 'hi', then\r\nleave\t.txt\",\""))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral(",\"'\",")));
    // Every double quote left is a cell's own: 20 cells, 40 quotes.
    EXPECT_EQ(line.count('"'), 40);
}

TEST(CsvConverter, DurationsAndSizesHaveSixSignificantDigits)
{
    // Milliseconds are divided by 1000 and written in the shorter of the plain and the exponent
    // form. 1234567890 is 1234567.89 seconds, which six digits round to 1.23457e+06, while 3600000
    // stays 3600.
    const struct
    {
        qint64 duration;
        const char* expected;
    } durations[] = {
        {1500, "1.5"}, {0, "0"}, {3600000, "3600"}, {1000000000, "1e+06"}, {1234567890, "1.23457e+06"}, {-1, "-0.001"},
    };
    for (const auto& row : durations) {
        ScanRequest request;
        request.duration = row.duration;
        EXPECT_EQ(cellOf(request, Duration), row.expected) << row.duration;
    }
    // Sizes are divided by 1000 and not by 1024, so 1024 bytes give 1.024. The value 999.999 just
    // fits into six digits.
    const struct
    {
        quint64 size;
        const char* expected;
    } sizes[] = {{1024, "1.024"}, {5000000000, "5e+06"}, {0, "0"}, {999999, "999.999"}};
    for (const auto& row : sizes) {
        ScanRequest request;
        request.size = row.size;
        EXPECT_EQ(cellOf(request, FileSize), row.expected) << row.size;
    }
}

// Runs the body with the process's local time zone set to UTC.
class CsvConverterInUtc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv() may no longer hold
        // it once setenv() has run. The flag keeps an unset zone apart from one set to an empty
        // text.
        const char* zone = std::getenv("TZ");
        hadZone = zone != nullptr;
        if (hadZone)
            savedZone = zone;
        setenv("TZ", "UTC", 1);
        // tzset() makes the C library read the changed variable again; it is needed after the
        // restore in TearDown as well.
        tzset();
    }

    void TearDown() override
    {
        if (hadZone)
            setenv("TZ", savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    bool hadZone = false;
    std::string savedZone;
};

TEST_F(CsvConverterInUtc, TheScanStartIsWrittenInLocalTimeToTheMinute)
{
    // The field is unsigned, so -1 is stored as the largest 64-bit value; the expected text shows
    // that it is read back as one millisecond before 1970. 1700000059999 is 22:14:19.999, and the
    // seconds are cut off, not rounded.
    const struct
    {
        qint64 start;
        const char* expected;
    } cases[] = {
        {-1, "12/31/1969 23:59"},
        {0, "01/01/1970 00:00"},
        {1700000059999, "11/14/2023 22:14"},
    };
    for (const auto& row : cases) {
        ScanRequest request;
        request.startTime = quint64(row.start);
        EXPECT_EQ(cellOf(request, ScanStarted), row.expected) << row.start;
    }
}

TEST(CsvConverter, TheFileTypeFormsGiveTheSameCells)
{
    // The details may come nested in two levels, in one level, or flat. The wrapped forms name the
    // id typeID and the flat one names it id, so an id inside filetype_info gives an empty cell. A
    // long number is written in full, without an exponent. Text that is no JSON object leaves all
    // three cells empty.
    const struct
    {
        const char* details;
        QStringList expected; // type, id, description
    } cases[] = {
        {R"({"filetype_info": {"file_info": {"type": "PE", "description": "Executable", "typeID": "7"}}})",
         {"PE", "7", "Executable"}},
        {R"({"filetype_info": {"type": "PE", "description": "Executable", "typeID": "7"}})", {"PE", "7", "Executable"}},
        {R"({"type": "PE", "description": "Executable", "id": 7})", {"PE", "7", "Executable"}},
        {R"({"filetype_info": {"type": "PE", "id": 7}})", {"PE", "", ""}},
        {R"({"id": 1234567890123})", {"", "1234567890123", ""}},
        {"", {"", "", ""}},
        {"not json", {"", "", ""}},
        {"[1, 2]", {"", "", ""}},
    };
    for (const auto& row : cases) {
        ScanRequest request;
        request.filetypeDetails = QString::fromUtf8(row.details);
        // Takes columns 11 to 13, which the written order keeps next to each other.
        EXPECT_EQ(cellsOf(lineOf(request)).mid(FileType, 3), row.expected) << row.details;
    }
}

// The request names user 9. With only user 8 in the map the cell stays empty, and the name of
// another user is not borrowed.
TEST(CsvConverter, AUserIdWithoutARecordGivesAnEmptyUserName)
{
    ScanRequest request;
    request.userId = 9;
    tesk::rest::User other;
    other.name = QStringLiteral("bob");
    EXPECT_EQ(cellsOf(lineOf(request, {}, {{8, other}})).value(UserName), "");
    EXPECT_EQ(cellsOf(lineOf(request, {}, {{9, other}})).value(UserName), "bob");
}

} // namespace

} // namespace csvconverter_test
