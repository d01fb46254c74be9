// GET "/stat/info/export" as a client meets it: Debian's nginx on loopback
// in front of the shipped definitions, the real status manager, agent pool,
// core update pool and statistics warehouse on the test database with scan
// rows of the test's own, and the real converter behind the test one, which
// keeps a copy of the page. The PDF is read back with pdftotext.

#include "../statisticsroutesfixture.h"
#include "fakeconverter.h"
#include "pdftext.h"

#include "core/coreconstants.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <thread>

namespace executivereportroute_it {

using testsupport::HttpReply;

// The keys of two callers that differ in what they may read. The second is a known caller without
// the right to the statistics, which separates the 403 answer from the 401 given when no key is
// sent.
const QString STATISTICS_READER = QStringLiteral("s1");
const QString AGENTS_READER = QStringLiteral("a2");

// Parses the body and prints it again, so a comparison does not depend on spaces or line breaks. A
// body that is not JSON comes out empty and so fails against the expected text.
std::string compact(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).toJson(QJsonDocument::Compact).toStdString();
}

class ExecutiveReportRouteIT : public coretest::StatisticsRoutesIT
{
protected:
    void SetUp() override
    {
        // The tools are looked for before anything is started, so a machine without them skips the
        // tests instead of failing them. The path found here is also what the test converter runs.
        const QString real = QStandardPaths::findExecutable(QStringLiteral("wkhtmltopdf"));
        if (real.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            GTEST_SKIP() << "wkhtmltopdf or pdftotext is not installed (scripts/setup installs them)";
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(converter.isValid());
        ASSERT_TRUE(converter.runReal(real));
        // A skip or a fatal failure in the base SetUp() returns from that function only, so
        // isServed() is asked before the set-up goes on.
        StatisticsRoutesIT::SetUp();
        if (!isServed())
            return;
        const QStringList read{QStringLiteral("read")};
        core.callers.add(STATISTICS_READER, QStringLiteral("statistics"), {{"statistics", read}});
        core.callers.add(AGENTS_READER, QStringLiteral("agents"), {{"agents", read}});
        // The report's folders: its work files under a data folder of the
        // test's own, the converter in a library folder of its own.
        const QString ini = core.iniFiles.writeNew(
            "[global]\ndbmode=" + QByteArray::number(int(tesk::core::DbModeType::Standalone))
            + "\ninstance_name=report-route\n[internal]\ndata_directory=" + QFile::encodeName(data.path())
            + "\nlibrary_path=" + QFile::encodeName(converter.libraryPath()) + '\n');
        // The fixture owns the loader and the registry gets a plain pointer to it, so the loader
        // has to stay in place for as long as requests are served.
        reportLoader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        services.add(reportLoader.get());
    }

    // Hides the base get() so that every request of these tests is made with the same third
    // argument.
    HttpReply get(const QString& path, const QString& key = QString()) const
    {
        return StatisticsRoutesIT::get(path, key, 120);
    }

    // A folder that does not exist lists as empty too, so an empty result means that no file is
    // left, whether the folder was made or not.
    QStringList workFiles() const
    {
        return QDir(QDir(data.path()).filePath(tesk::core::REPORT_PDF_DIR_NAME)).entryList(QDir::Files);
    }

    QTemporaryDir data;
    reporttest::FakeConverter converter;
    std::unique_ptr<tesk::core::CoreConfigLoader> reportLoader;
};

TEST_F(ExecutiveReportRouteIT, TheReportIsAPdfDownloadOfThePeriodWithTheRuleEscapedInThePage)
{
    // Whole hours since the epoch, as 3600000 ms make one hour. Rows two and three hours back lie
    // well inside the 24 hours asked for.
    const qint64 hour = QDateTime::currentMSecsSinceEpoch() / 3600000;
    file(1, hour - 2);
    file(2, hour - 3);

    const HttpReply reply = get(QStringLiteral("/stat/info/export?hours_range=24"), STATISTICS_READER);
    ASSERT_EQ(reply.status, 200) << reply.body.left(300).toStdString();
    EXPECT_EQ(reply.header("content-type"), QByteArrayLiteral("application/pdf;charset=UTF-8"));
    // The hour has one or two digits, with no leading zero, while minutes and seconds have two
    // each: 9:05:07 ends the name in 90507.
    const QRegularExpression name(
        QStringLiteral("^attachment; filename=CorvaneCore_ExecutiveReport_20[0-9]{6}[0-9]{1,2}[0-9]{4}\\.pdf$"));
    EXPECT_TRUE(name.match(QString::fromLatin1(reply.header("content-disposition"))).hasMatch())
        << reply.header("content-disposition").toStdString();
    EXPECT_TRUE(reply.body.startsWith("%PDF-"));
    const QString text = reporttest::pdfText(reply.body, {QStringLiteral("-layout")});
    for (const char* expected : {"EXECUTIVE REPORT", "All workflows", "SUMMARY", "DETECTION AND PREVENTION",
                                 "PROCESSED OBJECTS"})
        EXPECT_TRUE(text.contains(QLatin1String(expected))) << expected << "\n" << text.toStdString();
    EXPECT_EQ(workFiles(), QStringList());

    // %3C is the encoded "<" of the rule name. The page has to hold it as an entity, and the
    // converter turns that back into the character, so the PDF shows the name as it was given.
    const HttpReply scoped = get(QStringLiteral("/stat/info/export?hours_range=24&rule_name=a%3Cb"), STATISTICS_READER);
    ASSERT_EQ(scoped.status, 200) << scoped.body.left(300).toStdString();
    EXPECT_TRUE(converter.html().contains(QLatin1String("a&lt;b workflows")));
    EXPECT_FALSE(converter.html().contains(QLatin1String("a<b")));
    EXPECT_TRUE(reporttest::pdfText(scoped.body, {QStringLiteral("-layout")}).contains(QLatin1String("a<b workflows")));
    EXPECT_EQ(workFiles(), QStringList());
}

TEST_F(ExecutiveReportRouteIT, RefusalsNameTheirCauseAndAFailedReportIsAServerError)
{
    // A null body means that only the status is compared.
    const struct
    {
        const char* path;
        QString key;
        int status;
        const char* body;
    } cases[] = {
        {"/stat/info/export?hours_range=0", STATISTICS_READER, 400, R"({"err":"Invalid / Missing hours range"})"},
        {"/stat/info/export?hours_range=abc", STATISTICS_READER, 400, R"({"err":"Invalid / Missing hours range"})"},
        {"/stat/info/export", AGENTS_READER, 403, R"({"err":"Permission denied"})"},
        {"/stat/info/export", QString(), 401, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpReply reply = get(QString::fromLatin1(c.path), c.key);
        EXPECT_EQ(reply.status, c.status);
        if (c.body) {
            EXPECT_EQ(compact(reply.body), c.body);
        }
    }
    // Asked before the next request, which does run the converter. Up to here each request was
    // refused before a report was begun.
    EXPECT_FALSE(converter.ran());

    // A converter that leaves no whole PDF: nothing of it reaches the client.
    ASSERT_TRUE(converter.setMode("noeof 4096"));
    // Without a period the report covers 24 hours, so this request passes the checks and fails
    // only at the conversion. The status can still be 500 because no part of the PDF has been
    // sent.
    const HttpReply failed = get(QStringLiteral("/stat/info/export"), STATISTICS_READER);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(compact(failed.body), R"({"err":"Failed to generate report"})");
    EXPECT_EQ(workFiles(), QStringList());
}

TEST_F(ExecutiveReportRouteIT, TwoReportsAtOnceEachGetTheirOwnPeriod)
{
    // Thirty hours back is outside a window of 12 hours and inside one of 72, so the two reports
    // must differ in what they say.
    const qint64 hour = QDateTime::currentMSecsSinceEpoch() / 3600000;
    for (quint64 id = 1; id <= 3; ++id)
        file(id, hour - 30);
    // Each thread writes a reply of its own and both are read only after the joins, so no lock is
    // needed.
    HttpReply hours;
    HttpReply days;
    std::thread first([&] { hours = get(QStringLiteral("/stat/info/export?hours_range=12"), STATISTICS_READER); });
    // The front end lets one export through at a time, so the second one
    // starts while the first one's page is converted.
    QElapsedTimer clock;
    clock.start();
    // Waits for the first report's work file, for 30 seconds at most, and then starts the second
    // request in any case.
    while (workFiles().isEmpty() && !clock.hasExpired(30000))
        QThread::msleep(5);
    std::thread second([&] { days = get(QStringLiteral("/stat/info/export?hours_range=72"), STATISTICS_READER); });
    // Both threads are joined before the first ASSERT. A failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    first.join();
    second.join();
    ASSERT_EQ(hours.status, 200) << hours.body.left(300).toStdString();
    ASSERT_EQ(days.status, 200) << days.body.left(300).toStdString();
    // Twelve hours hold none of the files, three days all of them.
    const QString hoursText = reporttest::pdfText(hours.body, {QStringLiteral("-layout")}).simplified();
    const QString daysText = reporttest::pdfText(days.body, {QStringLiteral("-layout")}).simplified();
    EXPECT_TRUE(hoursText.contains(QLatin1String("No objects have been processed in the last 0 day")))
        << hoursText.toStdString();
    EXPECT_TRUE(daysText.contains(QLatin1String("objects per day"))) << daysText.toStdString();
    // Each text is checked for the sentence of its own period, so replies or pages that got mixed
    // up between the two requests would show.
    EXPECT_FALSE(daysText.contains(QLatin1String("No objects have been processed")));
    EXPECT_EQ(workFiles(), QStringList());
}

} // namespace executivereportroute_it
