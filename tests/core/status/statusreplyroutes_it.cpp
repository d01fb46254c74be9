// The issues, agents, instances and statistics routes as a client meets
// them: Debian's nginx on loopback in front of the shipped definitions, the
// core's own configuration store, the real status manager, agent pool, core
// update pool and statistics warehouse on the test database, and callers
// the user manager finds among the test's canned sessions.

#include "../statisticsroutesfixture.h"

#include "common/foundation/logtestsupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

namespace statusreplyroutes_it {

using testsupport::HttpReply;

// Each constant is one caller: SetUp registers it under this id with its rights, and a test passes
// the same id to get to act as that caller.
const QString STATISTICS_READER = QStringLiteral("s1");
const QString AGENTS_READER = QStringLiteral("a2");
const QString HEALTH_READER = QStringLiteral("h3");
const QString DASHBOARD_READER = QStringLiteral("d4");

// A body that is no JSON parses to a null document and so to an invalid variant, on which toMap
// and toList give empty containers: a wrong reply ends in failed comparisons, not in a crash.
QVariant json(const HttpReply& reply)
{
    return QJsonDocument::fromJson(reply.body).toVariant();
}

// Parsing and printing again removes the server's spacing. Object keys come out sorted, so an
// expected text with several keys has to list them alphabetically.
std::string compact(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).toJson(QJsonDocument::Compact).toStdString();
}

class StatusReplyRoutesIT : public coretest::StatisticsRoutesIT
{
protected:
    // The base makes the core that the callers are added to, so it runs first; where isServed() is
    // false, no caller is registered.
    void SetUp() override
    {
        StatisticsRoutesIT::SetUp();
        if (!isServed())
            return;
        const QStringList read{QStringLiteral("read")};
        core.callers.add(STATISTICS_READER, QStringLiteral("statistics"), {{"statistics", read}});
        core.callers.add(AGENTS_READER, QStringLiteral("agents"), {{"agents", read}});
        core.callers.add(HEALTH_READER, QStringLiteral("health"), {{"healthcheck", read}});
        // Holds two rights because one test reads both /admin/status and /stat/info as this
        // caller.
        core.callers.add(DASHBOARD_READER, QStringLiteral("dashboard"), {{"statistics", read}, {"agents", read}});
    }
};

TEST_F(StatusReplyRoutesIT, EachRouteAnswersItsRightAndRefusesOthersAndStrangers)
{
    // The status is what the allowed caller gets, which need not be 200; an empty refused caller
    // skips the 403 check.
    const struct
    {
        const char* path;
        QString allowed;
        QString refused;
        int status;
    } cases[] = {
        {"/admin/agents", AGENTS_READER, HEALTH_READER, 200},
        {"/admin/agents/ids", AGENTS_READER, STATISTICS_READER, 200},
        // A standalone core has no instances to list.
        {"/admin/status/instances", AGENTS_READER, STATISTICS_READER, 400},
        {"/stat/general", STATISTICS_READER, AGENTS_READER, 200},
        {"/stat/scan", STATISTICS_READER, HEALTH_READER, 200},
        {"/stat/info", STATISTICS_READER, AGENTS_READER, 200},
        {"/stat/performance", STATISTICS_READER, AGENTS_READER, 200},
        {"/stat/rules", STATISTICS_READER, HEALTH_READER, 200},
        // Every user has issues of its own.
        {"/admin/issues", HEALTH_READER, QString(), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QString path = QString::fromLatin1(c.path);
        // Without a caller the answer is 401; a known caller lacking the right gets 403 below, so
        // the two refusals stay apart.
        EXPECT_EQ(get(path).status, 401);
        if (!c.refused.isEmpty()) {
            const HttpReply refused = get(path, c.refused);
            EXPECT_EQ(refused.status, 403);
            EXPECT_EQ(compact(refused.body), R"({"err":"Permission denied"})");
        }
        const HttpReply reply = get(path, c.allowed);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
    }
    EXPECT_EQ(compact(get("/admin/agents", AGENTS_READER).body), R"({"statuses":[]})");
    EXPECT_EQ(compact(get("/admin/agents/ids", AGENTS_READER).body), "[]");
    EXPECT_EQ(compact(get("/admin/status/instances", AGENTS_READER).body),
              R"({"err":"Instances information can only be queried in shared mode"})");
    EXPECT_TRUE(json(get("/admin/issues", HEALTH_READER)).canConvert<QVariantList>());
}

TEST_F(StatusReplyRoutesIT, TheHoursRangeOfTheQueryReachesBackAndOneThatIsNoNumberIsRefused)
{
    // Whole hours since the epoch, at 3600000 ms each. The entry goes 30 hours back: beyond the
    // range used without the option, which must count 0, and within the 48 hours asked for next,
    // which must count 1.
    const qint64 hour = QDateTime::currentMSecsSinceEpoch() / 3600000;
    file(1, hour - 30);
    const auto processed = [&](const char* path) {
        const HttpReply reply = get(QString::fromLatin1(path), STATISTICS_READER);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return json(reply).toMap().value("data").toMap().value("statistics").toMap().value("summary").toMap().value(
            "total_processed");
    };
    EXPECT_EQ(processed("/stat/general"), QVariant(0));
    EXPECT_EQ(processed("/stat/general?hours_range=48"), QVariant(1));

    for (const char* path : {"/stat/general?hours_range=abc", "/stat/scan?hours_range=abc"}) {
        SCOPED_TRACE(path);
        const HttpReply reply = get(QString::fromLatin1(path), STATISTICS_READER);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(compact(reply.body), R"({"err":"Invalid value type for option 'hours_range'"})");
    }
}

TEST_F(StatusReplyRoutesIT, AnUnknownViewGivesEmptyScanStatisticsAndIsRefusedBeforeAnyQuery)
{
    // Capturing starts before the request, or the line it logs would be missed.
    testsupport::LogCapture capture;
    // The value closes a quote and appends a second statement. Had it reached the database as SQL
    // text, the count at the end of the test would find no table.
    const HttpReply reply = get(QStringLiteral("/stat/scan?view=x%27%3B%20DROP%20TABLE%20scan.file"), STATISTICS_READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QVariantMap body = json(reply).toMap();
    EXPECT_TRUE(body.value("statistics").isNull());
    EXPECT_EQ(body.value("dlp"), QVariant(QVariantMap{{"configured", false}}));
    // The module refused the view as input; the first query's failure names it.
    const QList<QString> lines = capture.linesWithId(4353);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("view"))) << lines.first().toStdString();
    EXPECT_EQ(testsupport::runSql(dbpg, "SELECT count(*) FROM scan.file"), QStringLiteral("0"));
}

TEST_F(StatusReplyRoutesIT, TheDashboardCountsTheEnginesOfTheCoreStatusAndNamesItsOwnRefusals)
{
    // The expected numbers come from the core status itself, so the test is not tied to a fixed
    // set of engines.
    const HttpReply status = get(QStringLiteral("/admin/status"), DASHBOARD_READER);
    ASSERT_EQ(status.status, 200) << status.body.toStdString();
    int antiMalware = 0;
    int active = 0;
    for (const QVariant& engine :
         json(status).toMap().value("statuses").toList().value(0).toMap().value("engines").toList()) {
        if (engine.toMap().value("engine_type") == QVariant("av")) {
            ++antiMalware;
            active += engine.toMap().value("active").toBool() ? 1 : 0;
        }
    }
    // A missing key reads as 0 through toInt, so with no engine the comparison below could pass on
    // a reply without the field.
    ASSERT_GT(antiMalware, 0);

    const HttpReply reply = get(QStringLiteral("/stat/info?hours_range=48"), DASHBOARD_READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QVariantMap body = json(reply).toMap();
    const QVariantMap files = body.value("statistics").toMap().value("veltrix").toMap();
    EXPECT_EQ(files.value("total_engines").toInt(), antiMalware);
    EXPECT_EQ(files.value("total_enable_engines").toInt(), active);
    // Adding half an hour before the division rounds to the nearest hour: 10:40 becomes 11, 10:20
    // becomes 10. The tolerance of one hour takes up the rounding and an hour that turns between
    // request and check.
    const qint64 hour = (QDateTime::currentMSecsSinceEpoch() + 1800000) / 3600000;
    EXPECT_NEAR(double(body.value("from_time").toLongLong()), double((hour - 48) * 3600000), 3600000.0);

    // The same bad value gets a different text by route: /stat/info answers hours_range=abc with
    // its own wording, /stat/performance with the one that names the option.
    const struct
    {
        const char* path;
        const char* body;
    } refused[] = {
        {"/stat/info?hours_range=0", R"({"err":"Invalid / Missing hours range"})"},
        {"/stat/info?hours_range=abc", R"({"err":"Invalid / Missing hours range"})"},
        {"/stat/info?rule_name=", R"({"err":"Invalid value type for option 'rule_name'"})"},
        {"/stat/performance?hours_range=abc", R"({"err":"Invalid value type for option 'hours_range'"})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        // This caller holds the statistics right, so a 400 comes from the option and not from a
        // missing permission.
        const HttpReply answer = get(QString::fromLatin1(c.path), STATISTICS_READER);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(compact(answer.body), c.body);
    }
    EXPECT_EQ(compact(get(QStringLiteral("/stat/rules"), STATISTICS_READER).body), "[]");
}

} // namespace statusreplyroutes_it
