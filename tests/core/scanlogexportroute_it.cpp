// The scan-history export route as a client meets it: files scanned through
// the scan road, then exported through Debian's nginx in front of the
// shipped definition.

#include "scanharness.h"

#include "export/exportxmltestsupport.h"
#include "support/pgcluster.h"
#include "support/samplefiles.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <iostream>

namespace scanlogexportroute_it {

namespace {

using testsupport::CannedCallers;
using testsupport::HttpReply;

// Callers: one who may export the whole history, one who may export only
// their own, one without the history right, one without the fetch right.
const QString READER = QStringLiteral("a1");
// The key strings double as API keys: SetUp registers a caller under each, and get() hands the key
// to CannedCallers::as, which turns it into curl arguments. An empty QString in a table below
// means a request without credential.
const QString OWN_READER = QStringLiteral("b2");
const QString NO_HISTORY = QStringLiteral("c3");
const QString NO_FETCH = QStringLiteral("d4");

// In milliseconds, the unit of currentMSecsSinceEpoch: 60 * 60 * 1000. 25 * HOUR is 90,000,000,
// which puts a file just outside a window of 24 hours but inside one of 48.
constexpr qint64 HOUR = 3600000;

class ScanLogExportRouteIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // start() returns its error text, so the comparison with an empty QString prints the
        // reason when it fails. A fatal failure or a skip in SetUp keeps the test body from
        // running, but TearDown still runs and calls road.stop().
        ASSERT_EQ(road.start(QStringLiteral("scanlogexportroute_it"),
                             coretest::oneRulePolicy(1, QStringLiteral("open"))),
                  QString());
        const QStringList read{QStringLiteral("read")};
        road.callers->add(READER, QStringLiteral("reader"), {{"scanlog", read}, {"fetch", QStringList{"anyone"}}});
        road.callers->add(OWN_READER, QStringLiteral("own"), {{"scanlog", read}, {"fetch", QStringList{"selfonly"}}});
        road.callers->add(NO_HISTORY, QStringLiteral("nohistory"), {{"fetch", QStringList{"anyone"}}});
        road.callers->add(NO_FETCH, QStringLiteral("nofetch"), {{"scanlog", read}});
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
        road.stop();
    }

    HttpReply get(const QString& query, const QString& key) const
    {
        return road.request(CannedCallers::as(key), QStringLiteral("/admin/scanlog/export") + query);
    }

    // The data ids of a CSV download's rows, in order, after checking that
    // it came whole with both headers.
    static QStringList exported(const HttpReply& reply)
    {
        // The exit code is checked beside the status because a stream cut half way still has the
        // status 200; ABrokenSearchCutsTheDownload meets exactly that pair.
        EXPECT_EQ(reply.curlExit, 0);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(reply.header("content-type"), QByteArray("text/csv"));
        EXPECT_EQ(reply.header("content-disposition"), QByteArray("attachment; filename=\"scanhistory-csv.csv\""));
        QStringList lines = QString::fromUtf8(reply.body).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // takeFirst() also removes the header line, so the loop below sees rows alone. The
        // isEmpty() test has to stay on the left: with an empty body the && then skips
        // takeFirst(), which needs an element to take.
        EXPECT_TRUE(!lines.isEmpty() && lines.takeFirst().startsWith(QStringLiteral("\"File name\",\"Data ID\",")))
            << reply.body.toStdString();
        QStringList ids;
        // Cutting at the quote, comma, quote between two fields gives the second field free of its
        // quotes: in "eicar.com","id1","x" section 0 is "eicar.com with its opening quote and
        // section 1 is id1.
        for (const QString& line : lines)
            ids.append(line.section(QStringLiteral("\",\""), 1, 1));
        return ids;
    }

    coretest::ScanHarness road;
};

TEST_F(ScanLogExportRouteIT, TheHistoryStreamsAsCsvOrAsAStixPackage)
{
    const QString clean = road.scanned("a clean file\n", QStringLiteral("clean.txt"), READER);
    const QString infected = road.scanned(testsupport::eicar(), QStringLiteral("eicar.com"), OWN_READER);

    // The later upload comes first. READER holds "anyone" and so also gets the row of the file
    // OWN_READER uploaded.
    EXPECT_EQ(exported(get(QStringLiteral("?format=csv&hours=24"), READER)), (QStringList{infected, clean}));

    const HttpReply stix = get(QStringLiteral("?format=stix&version=1.2"), READER);
    EXPECT_EQ(stix.curlExit, 0);
    EXPECT_EQ(stix.status, 200) << stix.body.toStdString();
    EXPECT_EQ(stix.header("content-type"), QByteArray("application/xml"));
    EXPECT_EQ(stix.header("content-disposition"), QByteArray("attachment; filename=\"scanhistory-stix.xml\""));
    EXPECT_EQ(exporttest::xmllintErrors(stix.body), QString());
    EXPECT_EQ(exporttest::attributeValues(stix.body, QStringLiteral("stix:STIX_Package"), QStringLiteral("version")),
              QStringList{QStringLiteral("1.2")});
    // Two files were scanned but the list has one entry: the clean file adds no TTP to the
    // package.
    EXPECT_EQ(exporttest::attributeValues(stix.body, QStringLiteral("stix:TTP"), QStringLiteral("id")),
              QStringList{QStringLiteral("vantrel:ttp-dataid-") + infected});
}

TEST_F(ScanLogExportRouteIT, TheFetchRightAndTheWindowDecideWhichRequestsAreExported)
{
    const QString old = road.scanned("an old file\n", QStringLiteral("old.txt"), READER);
    const QString theirs = road.scanned("their file\n", QStringLiteral("theirs.txt"), READER);
    const QString mine = road.scanned("my file\n", QStringLiteral("mine.txt"), OWN_READER);
    // Ages the file by 25 hours without any waiting. The other two keep their real start time and
    // stay inside the windows asked for below.
    testsupport::runSql(road.setup, QStringLiteral("UPDATE scan.file SET start_time = %1 WHERE data_id = '%2'")
                                        .arg(QDateTime::currentMSecsSinceEpoch() - 25 * HOUR)
                                        .arg(old));

    struct Case
    {
        const char* query;
        QString caller;
        QStringList ids;
    };
    // The table is built after the scans because its rows hold data ids made at run time. Without
    // hours the 25-hour-old file is left out, 48 brings it back as the last row, blocked=1 matches
    // none of three clean files, and an empty view counts as no view.
    const Case cases[] = {
        {"?format=csv", READER, {mine, theirs}},
        {"?format=csv&hours=48", READER, {mine, theirs, old}},
        {"?format=csv&hours=48", OWN_READER, {mine}},
        {"?format=csv&hours=48&filename=theirs", READER, {theirs}},
        {"?format=csv&blocked=1", READER, {}},
        {"?format=csv&view=", READER, {mine, theirs}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " as " + c.caller.toStdString());
        EXPECT_EQ(exported(get(QString::fromLatin1(c.query), c.caller)), c.ids);
    }
}

TEST_F(ScanLogExportRouteIT, RefusalsAnswerBeforeAnyFileBegins)
{
    struct Case
    {
        const char* query;
        QString caller;
        int status;
        QByteArray body;
    };
    // The first three rows fail on the caller, the others on a value. A missing format and one in
    // the wrong case get the same answer as each other.
    const Case cases[] = {
        {"?format=csv", QString(), 401, R"({"err":"Authentication required"})"},
        {"?format=csv", NO_HISTORY, 403, R"({"err":"Permission denied"})"},
        {"?format=csv", NO_FETCH, 403, R"({"err":"Permission denied"})"},
        {"?format=csv&view=x", READER, 400, R"({"err":"Unknown view"})"},
        {"?format=Csv", READER, 400, R"({"err":"INVALID_FORMAT"})"},
        {"", READER, 400, R"({"err":"INVALID_FORMAT"})"},
        {"?format=csv&hours=abc", READER, 400, R"({"err":"Invalid value type for option 'hours'"})"},
        {"?format=csv&blocked=abc", READER, 400, R"({"err":"Invalid value type for option 'blocked'"})"},
        {"?format=csv&starttime_from=soon", READER, 400, R"({"err":"Invalid value type for option 'starttime_from'"})"},
        // The exporter writes nothing for a STIX version it has no package for.
        {"?format=stix&version=1.3", READER, 400, R"({"err":"Invalid value type for option 'version'"})"},
        {"?format=stix&version=", READER, 400, R"({"err":"Invalid value type for option 'version'"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " as " + c.caller.toStdString());
        const HttpReply reply = get(QString::fromLatin1(c.query), c.caller);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // An absent header reads as an empty QByteArray here: a refusal is a plain JSON reply and
        // offers no file to save.
        EXPECT_EQ(reply.header("content-disposition"), QByteArray());
    }
}

// The header line has gone out when the first page is asked for: a search
// that fails then can only cut the connection, never end a file that looks
// whole.
TEST_F(ScanLogExportRouteIT, ABrokenSearchCutsTheDownload)
{
    // The scan has to finish while the table still has its name. ScopedSql then holds the rename
    // for the rest of the test and undoes it on leaving the scope, also after a failed check.
    road.scanned("a file\n", QStringLiteral("file.txt"), READER);
    const testsupport::ScopedSql broken(road.setup, QStringLiteral("ALTER TABLE scan.batch RENAME TO batch_gone"),
                                        QStringLiteral("ALTER TABLE scan.batch_gone RENAME TO batch"));
    const HttpReply reply = get(QStringLiteral("?format=csv"), READER);
    // curl's "partial file": the chunked body never got its end.
    EXPECT_EQ(reply.curlExit, 18);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.startsWith("\"File name\",")) << reply.body.toStdString();
    // One newline means the header line arrived and no row after it.
    EXPECT_EQ(reply.body.count('\n'), 1) << reply.body.toStdString();
}

} // namespace

} // namespace scanlogexportroute_it
