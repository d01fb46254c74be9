// The scan history routes as a client meets them: files scanned through the
// scan road, then listed and cleaned up through Debian's nginx in front of
// the shipped definitions.

#include "scanharness.h"

#include "support/eventloopwait.h"
#include "support/samplefiles.h"
#include "users/defaultworkflowoptions.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

namespace scanlogroute_it {

namespace {

using testsupport::CannedCallers;
using testsupport::HttpReply;

// Callers: one who may read the whole history, one who may read only their
// own, one without the history right, one without the fetch right, one who
// may clean the history up.
const QString READER = QStringLiteral("a1");
const QString OWN_READER = QStringLiteral("b2");
const QString NO_HISTORY = QStringLiteral("c3");
const QString NO_FETCH = QStringLiteral("d4");
const QString RETENTION = QStringLiteral("e5");

// Milliseconds, like the upload_timestamp the clean-up test writes.
constexpr qint64 HOUR = 3600000;

class ScanLogRouteIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_EQ(road.start(QStringLiteral("scanlogroute_it"), coretest::oneRulePolicy(1, QStringLiteral("open"))),
                  QString());
        const QStringList read{QStringLiteral("read")};
        road.callers->add(READER, QStringLiteral("reader"), {{"scanlog", read}, {"fetch", QStringList{"anyone"}}});
        road.callers->add(OWN_READER, QStringLiteral("own"), {{"scanlog", read}, {"fetch", QStringList{"selfonly"}}});
        // This caller does hold a "fetch" right, so the 403 it gets below can come from nothing
        // but the missing "scanlog" entry.
        road.callers->add(NO_HISTORY, QStringLiteral("nohistory"), {{"fetch", read}});
        road.callers->add(NO_FETCH, QStringLiteral("nofetch"), {{"scanlog", read}});
        // Neither "scanlog" nor "fetch" is given: the clean-up succeeds below on "retention" with
        // "write" alone.
        road.callers->add(RETENTION, QStringLiteral("retention"), {{"retention", QStringList{"write"}}});
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
        road.stop();
    }

    HttpReply get(const QString& pathAndQuery, const QString& key) const
    {
        return road.request(CannedCallers::as(key), pathAndQuery);
    }

    HttpReply cleanUp(const QByteArray& body, const QString& key) const
    {
        // The body goes to curl as an argument, which suits the short JSON texts used here;
        // --data-binary sends it without changing line ends.
        return road.request(CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QStringLiteral("POST"),
                                                                 QStringLiteral("--data-binary"),
                                                                 QString::fromUtf8(body)},
                            QStringLiteral("/admin/scanlog/cleanup"));
    }

    // The data ids of a 200 reply's rows, in order.
    static QStringList listed(const HttpReply& reply, QVariantMap* history = nullptr)
    {
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QVariantMap page = QJsonDocument::fromJson(reply.body).toVariant().toMap();
        // The optional out parameter hands back the whole page, so that a test can look at the
        // counts and at single rows without a second request.
        if (history)
            *history = page;
        QStringList ids;
        for (const QVariant& row : page.value(QStringLiteral("scans")).toList())
            ids.append(row.toMap().value(QStringLiteral("data_id")).toString());
        return ids;
    }

    QStringList storedFiles() const
    {
        // Ordered by request_id, which gives the order of upload, the reverse of what the listing
        // shows. SkipEmptyParts turns an empty answer into an empty list; a plain split would give
        // a list of one empty string.
        return testsupport::runSql(road.setup,
                                   QStringLiteral("SELECT string_agg(data_id, ',' ORDER BY request_id) FROM scan.file"))
            .split(QLatin1Char(','), Qt::SkipEmptyParts);
    }

    coretest::ScanHarness road;
};

TEST_F(ScanLogRouteIT, AReaderPagesThroughTheHistoryWithFilters)
{
    const QString first = road.scanned("first file\n", QStringLiteral("first.txt"));
    const QString second = road.scanned(testsupport::eicar(), QStringLiteral("second.com"));
    const QString third = road.scanned("third file\n", QStringLiteral("third.txt"), OWN_READER);

    QVariantMap history;
    EXPECT_EQ(listed(get(QStringLiteral("/admin/scanlog"), READER), &history), (QStringList{third, second, first}));
    EXPECT_EQ(history.value(QStringLiteral("total_count")), QVariant(3));
    EXPECT_EQ(history.value(QStringLiteral("est_count")), QVariant(3));
    // Index 1 of the newest-first list is the second of three uploads, the infected one.
    const QVariantMap row = history.value(QStringLiteral("scans")).toList().value(1).toMap();
    EXPECT_EQ(row.value("file_info").toMap().value("display_name"), QVariant("second.com"));
    EXPECT_EQ(row.value("process_info").toMap().value("result"), QVariant("Blocked"));
    EXPECT_EQ(row.value("scan_results").toMap().value("scan_all_result_a"), QVariant("Infected"));
    EXPECT_EQ(row.value("scan_info").toMap().value("rule"), QVariant("open"));

    struct Case
    {
        const char* query;
        QString caller;
        QStringList ids;
    };
    // Three rows at a page size of 2: first_index=2 leaves the oldest upload alone, and
    // last_page=true reaches the same short page without an index. blocked=0 drops the infected
    // file. An unknown view gives 200 with no rows, where the export route refuses it with 400.
    // OWN_READER sees just the third file, the one uploaded under its key.
    const Case cases[] = {
        {"?page_size=2", READER, {third, second}},
        {"?page_size=2&first_index=2", READER, {first}},
        {"?page_size=2&last_page=true", READER, {first}},
        {"?filename=first", READER, {first}},
        {"?verdict=infected", READER, {second}},
        {"?blocked=0&rule=open", READER, {third, first}},
        {"?view=x", READER, {}},
        {"", OWN_READER, {third}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " as " + c.caller.toStdString());
        EXPECT_EQ(listed(get(QStringLiteral("/admin/scanlog") + QString::fromLatin1(c.query), c.caller)), c.ids);
    }
}

TEST_F(ScanLogRouteIT, RefusalsNameTheirReason)
{
    struct Case
    {
        const char* query;
        QString caller;
        int status;
        QByteArray body;
    };
    // The value checks are made as READER, who may list the history, so that a 400 cannot be
    // mistaken for a missing right.
    const Case cases[] = {
        {"", QString(), 401, R"({"err":"Authentication required"})"},
        {"", NO_HISTORY, 403, R"({"err":"Permission denied"})"},
        {"", NO_FETCH, 403, R"({"err":"Permission denied"})"},
        {"?page_size=abc", READER, 400, R"({"err":"Invalid value type for option 'page_size'"})"},
        {"?last_page=maybe", READER, 400, R"({"err":"Invalid value type for option 'last_page'"})"},
        {"?starttime_from=soon", READER, 400, R"({"err":"Invalid value type for option 'starttime_from'"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " as " + c.caller.toStdString());
        const HttpReply reply = get(QStringLiteral("/admin/scanlog") + QString::fromLatin1(c.query), c.caller);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(ScanLogRouteIT, CleaningUpTwentyFourHoursRemovesTheOlderRequestsAndKeepsTheNewer)
{
    const QString old = road.scanned("an old file\n", QStringLiteral("old.txt"));
    const QString recent = road.scanned("a recent file\n", QStringLiteral("recent.txt"));
    // The clean-up goes by upload_timestamp, so this is the column to age: 25 hours back is one
    // hour past the limit of 24 that the test sends.
    testsupport::runSql(road.setup, QStringLiteral("UPDATE scan.file SET upload_timestamp = %1 WHERE data_id = '%2'")
                                        .arg(QDateTime::currentMSecsSinceEpoch() - 25 * HOUR)
                                        .arg(old));

    struct Case
    {
        QByteArray body;
        QString caller;
        int status;
        QByteArray reply;
    };
    // READER may list the history but not shorten it. A text and a negative number are both a bad
    // range, while an absent key is named in its own message.
    const Case refusals[] = {
        {R"({"hours": 24})", QString(), 401, R"({"err":"Authentication required"})"},
        {R"({"hours": 24})", READER, 403, R"({"err":"Permission denied"})"},
        {R"({"hours": "abc"})", RETENTION, 400, R"({"err":"Invalid clean-up range"})"},
        {R"({"hours": -1})", RETENTION, 400, R"({"err":"Invalid clean-up range"})"},
        {R"({})", RETENTION, 400, R"({"err":"Missing key: hours"})"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.body.toStdString() + " as " + c.caller.toStdString());
        const HttpReply reply = cleanUp(c.body, c.caller);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }
    // Looked at after the refusals and before the valid request: if a refused clean-up had removed
    // the old file, the check at the end would pass for the wrong reason.
    EXPECT_EQ(storedFiles(), (QStringList{old, recent}));

    const HttpReply done = cleanUp(R"({"hours": 24})", RETENTION);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, R"({"result":"Success"})");
    // The reply may go out before the rows are gone, so the table is polled for up to 15 seconds.
    // Comparing with the exact list also fails when the recent file is removed as well.
    EXPECT_TRUE(testsupport::spinUntil([&] { return storedFiles() == QStringList{recent}; }, 15000))
        << storedFiles().join(',').toStdString();
}

} // namespace

} // namespace scanlogroute_it
