// The children and blocked-leaf routes as a client meets them: Debian's
// nginx on loopback in front of the shipped definitions, stored requests in
// the real scan database, a quarantine the visibility block also looks in,
// and callers of the test's making.

#include "../scanharness.h"

#include "common/foundation/thread/ownerthreadcall.h"
#include "core/storage/quarantine.h"

#include "support/testeventloopthread.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace childqueryroutes_it {

namespace {

using testsupport::CannedCallers;
using testsupport::HttpReply;

// Callers by their API keys, with the user ids CannedCallers gives in the
// order they are added.
const QString OWNER = QStringLiteral("a1"); // user 2, sees only its own files
const QString READER = QStringLiteral("b2"); // user 3, sees every user's files
const QString STRANGER = QStringLiteral("c3"); // user 4, sees only its own files
// SetUp adds no caller under this key, so it serves the case of a request without a caller.
const QString NOBODY;
// This has to stay the id that the first added caller gets, since storeRequests() writes it as the
// owner of the rows. Adding another caller before OWNER in SetUp would turn the owner into a
// stranger to its own files.
constexpr quint32 OWNER_ID = 2;

// Data ids as the routes take them: 32 hexadecimal digits.
QString dataIdOf(int n)
{
    // The number is written in base 16 and padded with zeros to 32 digits, so request id 101
    // becomes 30 zeros followed by 65.
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}
const QString ARCHIVE = dataIdOf(0xa);
const QString BATCH = dataIdOf(0xb);
const QString RUNNING = dataIdOf(0xc);
// No row is stored under this id. The member ids start at 101, which is 65 in hexadecimal, so they
// do not meet the four small ids here.
const QString UNKNOWN = dataIdOf(0xd);

class ChildQueryRoutesIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here leaves out the test body but TearDown still runs, which is why TearDown has
        // to cope with a quarantine that was not built.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        const QByteArray none = R"({"items": []})";
        // start() gives back a text that is empty on success, so comparing it with an empty string
        // prints the reason when the start fails.
        ASSERT_EQ(road.start(QStringLiteral("childroutes_it"), userstest::scanPolicy(none, none, none)), QString());
        const QStringList selfOnly{QStringLiteral("selfonly")};
        // The order of these three calls decides the user ids, 2 for the owner, 3 for the reader
        // and 4 for the stranger.
        road.callers->add(OWNER, QStringLiteral("owner"), {{"fetch", selfOnly}});
        road.callers->add(READER, QStringLiteral("reader"), {{"fetch", QStringList{QStringLiteral("anyone")}}});
        road.callers->add(STRANGER, QStringLiteral("stranger"), {{"fetch", selfOnly}});

        // The thread has to run before work is handed to it below. The quarantine is built and
        // initialised on that thread, and TearDown destroys it there as well.
        quarantineThread.start();
        ASSERT_TRUE(quarantineFolder.isValid());
        tesk::runOnOwnerThread(&quarantineThread, [this] {
            quarantine =
                std::make_unique<tesk::core::Quarantine>(&road.services, quarantineFolder.path(), nullptr);
            quarantine->init();
        });
        // The registry is given a plain pointer while the fixture keeps the ownership, so the
        // fixture has to end the use of the quarantine before it frees it.
        road.services.add(quarantine.get());
        // The rows written by the tests carry this instance id, in the request tables as well as
        // in the archive links.
        instance = road.scanDb->getInstanceId();
    }

    void TearDown() override
    {
        // The log is printed before the harness is stopped, and only for a failed test.
        if (HasFailure())
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
        // No run may reach the quarantine once it is gone, and it goes before
        // the database module it uses.
        road.served.stop();
        road.routes.manager.reset();
        // The pointer is still null when SetUp skipped or failed before building the quarantine.
        if (quarantine)
            tesk::runOnOwnerThread(&quarantineThread, [this] { quarantine.reset(); });
        road.stop();
    }

    void sql(const QString& statement) const { testsupport::runSql(road.setup, statement); }

    // A request row of the table with the request id, the data id and
    // further columns and values.
    void insert(const char* table, quint64 requestId, const QString& dataId, const QString& columns,
                const QString& values) const
    {
        // The data id and the values are filled in last and in one call, so a percent sign with a
        // digit inside the values is not taken for a placeholder. The data id is quoted here,
        // while the values go in as they are and must bring their own quotes.
        sql(QStringLiteral("INSERT INTO %1 (instance_id, request_id, data_id, %2) VALUES (%3, %4, '%5', %6)")
                .arg(QLatin1String(table), columns)
                .arg(instance)
                .arg(requestId)
                .arg(dataId, values));
    }

    // A finished file extracted from the archive of the request id.
    void insertMember(quint64 archive, quint64 id, const QString& name, const QString& columns,
                      const QString& values) const
    {
        // The data id is derived from the request id, so a test finds member 101 again as
        // dataIdOf(101). The duration of 5 is what makes the member a finished one.
        insert("scan.file", id, dataIdOf(int(id)),
               QStringLiteral("request_type, display_name, duration, ") + columns,
               QStringLiteral("'extracted', '%1', 5, ").arg(name) + values);
        // This row is what makes the file a child of the archive. The file row alone does not name
        // its parent.
        sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                           "VALUES (%1, %2, %3)")
                .arg(instance)
                .arg(id)
                .arg(archive));
    }

    // sample.zip of the owner, blocked for its one infected member, beside
    // a clean and a sanitized member; a batch, and a file still running.
    void storeRequests() const
    {
        // The archive belongs to the owner, so the owner's "selfonly" right is enough for it and
        // the stranger's is not.
        insert("scan.file", 100, ARCHIVE,
               QStringLiteral("request_type, display_name, user_id, duration, verdict, blocked, blocked_reason"),
               QStringLiteral("'rest', 'sample.zip', %1, 20, 1, true, '[1]'").arg(OWNER_ID));
        // The stored reason [1] comes back from the routes as "Infected", and the type inside the
        // JSON text comes back as the file type "COM".
        insertMember(100, 101, QStringLiteral("eicar.com"),
                     QStringLiteral("verdict, blocked, blocked_reason, filetype_details"),
                     QStringLiteral("1, true, '[1]', '{\"filetype_info\": {\"type\": \"COM\"}}'"));
        insertMember(100, 102, QStringLiteral("readme.txt"), QStringLiteral("verdict, blocked"),
                     QStringLiteral("0, false"));
        // This is the one member with an action, so it alone answers the filter for sanitized
        // files.
        insertMember(100, 103, QStringLiteral("report.docx"), QStringLiteral("verdict, blocked, action_ran"),
                     QStringLiteral("0, false, 'Sanitized'"));
        // The batch is finished and gets no owner here. The tests ask for it as the reader, so its
        // refusal does not come from missing rights.
        insert("scan.batch", 200, BATCH, QStringLiteral("duration, verdict, open"), QStringLiteral("20, 0, false"));
        // The row has no duration and the verdict 255, which together make it a file in progress.
        insert("scan.file", 300, RUNNING, QStringLiteral("request_type, user_id, verdict"),
               QStringLiteral("'rest', %1, 255").arg(OWNER_ID));
    }

    HttpReply get(const QString& pathAndQuery, const QString& key) const
    {
        return road.request(CannedCallers::as(key), pathAndQuery);
    }

    static QVariantMap bodyOf(const HttpReply& reply)
    {
        // A body that is not a JSON object gives an empty map, so a wrong reply shows up as failed
        // comparisons of its members.
        return QJsonDocument::fromJson(reply.body).toVariant().toMap();
    }

    static QStringList dataIdsOf(const QVariantMap& body)
    {
        // The ids keep the order of the reply, so comparing the list also checks the sorting. A
        // body without details gives an empty list.
        QStringList ids;
        for (const QVariant& file : body.value(QStringLiteral("details")).toList())
            ids.append(file.toMap().value(QStringLiteral("data_id")).toString());
        return ids;
    }

    // What the call gives while the archive links are gone.
    template<typename Call>
    HttpReply withoutLinks(Call&& call) const
    {
        // The renamed table makes the queries on the links fail while the rest of the database
        // stays usable. The guard undoes the renaming when it goes out of scope, so later requests
        // find the table again.
        const testsupport::ScopedSql gone(road.setup,
                                          QStringLiteral("ALTER TABLE scan.archive_link RENAME TO archive_link_gone"),
                                          QStringLiteral("ALTER TABLE scan.archive_link_gone RENAME TO archive_link"));
        // The reply is complete before the guard is destroyed, so the whole request is served
        // while the table is away.
        return call();
    }

    struct Refusal
    {
        const char* what;
        QString pathAndQuery;
        QString key;
        int status;
        // The body is compared byte for byte, so spacing and member order count as well as the
        // code.
        QByteArray body;
    };

    void expectRefusals(const QList<Refusal>& refusals) const
    {
        // The checks in this loop do not end the test, so one wrong refusal does not hide the ones
        // after it.
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.what);
            const HttpReply reply = get(r.pathAndQuery, r.key);
            EXPECT_EQ(reply.status, r.status);
            EXPECT_EQ(reply.body, r.body);
        }
    }

    coretest::ScanHarness road;
    QTemporaryDir quarantineFolder;
    testsupport::TestEventLoopThread quarantineThread;
    // Declared after the harness, the folder and the thread, so it is destroyed before them even
    // if TearDown did not get to it.
    std::unique_ptr<tesk::core::Quarantine> quarantine;
    quint16 instance = 0;
};

TEST_F(ChildQueryRoutesIT, TheChildrenOfAnArchiveArePagedAndFilteredByTheQuery)
{
    storeRequests();
    const QString children = QStringLiteral("/file/%1/children").arg(ARCHIVE);
    struct Case
    {
        const char* query;
        QString key;
        QStringList listed;
        // The total counts the children that match the filter and not those on the page, so a page
        // of one child still reports 3. A first index past the last child reports 0.
        int total;
    };
    // The owner and the reader see the same list, one by ownership and one by the right "anyone".
    // With first_index=1 and page_size=1 the child 101 is skipped and 102 listed. The lower-case
    // "sanitized" finds the stored "Sanitized", and no child is in progress because all three have
    // a duration.
    const Case cases[] = {
        {"", OWNER, {dataIdOf(101), dataIdOf(102), dataIdOf(103)}, 3},
        {"", READER, {dataIdOf(101), dataIdOf(102), dataIdOf(103)}, 3},
        {"?first_index=1&page_size=1", OWNER, {dataIdOf(102)}, 3},
        {"?first_index=5", OWNER, {}, 0},
        {"?actions_ran=sanitized", OWNER, {dataIdOf(103)}, 1},
        {"?verdict=In%20Progress", OWNER, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpReply reply = get(children + QLatin1String(c.query), c.key);
        // The status is asserted first, with the body as the message, because the comparisons
        // below say little about an error reply.
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        const QVariantMap body = bodyOf(reply);
        EXPECT_EQ(dataIdsOf(body), c.listed);
        EXPECT_EQ(body.value(QStringLiteral("total")).toInt(), c.total);
    }
    // The infected member has the lowest request id, 101, and so comes first. An empty list would
    // give an empty map here and fail the comparisons below without a crash.
    const QVariantMap infected =
        bodyOf(get(children, OWNER)).value(QStringLiteral("details")).toList().value(0).toMap();
    EXPECT_EQ(infected.value(QStringLiteral("parent_data_id")).toString(), ARCHIVE);
    EXPECT_EQ(infected.value(QStringLiteral("display_name")).toString(), QStringLiteral("eicar.com"));
    EXPECT_EQ(infected.value(QStringLiteral("file_type")).toString(), QStringLiteral("COM"));
    EXPECT_EQ(infected.value(QStringLiteral("blocked_reasons")).toStringList(), QStringList{"Infected"});
}

TEST_F(ChildQueryRoutesIT, TheChildrenRouteAnswersEachRefusalWithItsStatus)
{
    storeRequests();
    const QString children = QStringLiteral("/file/%1/children").arg(ARCHIVE);
    // The unknown id is asked for by the reader, so the 404 cannot come from missing rights. Each
    // of the two filters is accepted on its own, and only the pair is refused. "SANITIZED" is
    // refused although "Sanitized" and "sanitized" are taken.
    expectRefusals({
        {"an unknown data id", QStringLiteral("/file/%1/children").arg(UNKNOWN), READER, 404,
         R"({"err":"INVALIDDATAID"})"},
        {"another user's file", children, STRANGER, 403, R"({"err":"PERMISSION"})"},
        {"no caller", children, NOBODY, 403, R"({"err":"PERMISSION"})"},
        {"both filters", children + QStringLiteral("?actions_ran=Sanitized&verdict=inprogress"), OWNER, 400,
         R"({"err":"INVALIDINPUT"})"},
        {"an unknown action", children + QStringLiteral("?actions_ran=SANITIZED"), OWNER, 400,
         R"({"err":"INVALIDACTIONS"})"},
        {"an unknown verdict", children + QStringLiteral("?verdict=Processing"), OWNER, 400,
         R"({"err":"INVALIDVERDICT"})"},
        {"a page size that is no number", children + QStringLiteral("?page_size=abc"), OWNER, 400,
         R"({"err":"Invalid value type for option 'page_size'"})"},
        {"a negative first index", children + QStringLiteral("?first_index=-1"), OWNER, 400,
         R"({"err":"Invalid value type for option 'first_index'"})"},
    });

    // A database failure has no code of its own.
    const HttpReply failed = withoutLinks([&] { return get(children, OWNER); });
    // The same request by the same caller gives 200 while the links are in place, so the missing
    // table alone accounts for this status.
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, QByteArray(R"({"err":"Internal error"})"));
}

TEST_F(ChildQueryRoutesIT, AnArchiveWithOneInfectedMemberListsThatMemberAsBlocked)
{
    storeRequests();
    const HttpReply reply = get(QStringLiteral("/file/%1/blocked").arg(ARCHIVE), OWNER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // The whole body is compared as a JSON document, so member order and spacing do not matter,
    // but a missing or additional member fails the test. The path joins the display names of the
    // archive and the member, and the parent is named "parent_id" here, where the children route
    // says "parent_data_id".
    const QJsonDocument expected = QJsonDocument::fromJson(QStringLiteral(R"({"total": 1, "limit_reached": false,
        "details": [{"data_id": "%1", "parent_id": "%2", "display_name": "eicar.com", "path": "sample.zip/eicar.com",
                     "blocked_reasons": ["Infected"], "verdicts": ["Infected"], "file_type": "COM",
                     "process_info": {"post_processing": {"actions_ran": "", "actions_failed": ""}}}]})")
                                                               .arg(dataIdOf(101), ARCHIVE)
                                                               .toUtf8());
    EXPECT_EQ(QJsonDocument::fromJson(reply.body), expected) << reply.body.toStdString();
}

TEST_F(ChildQueryRoutesIT, TheBlockedRouteAnswersEachRefusalWithItsStatus)
{
    storeRequests();
    const QString blocked = QStringLiteral("/file/%1/blocked").arg(ARCHIVE);
    // This route answers an unknown id with INVALID, where the children route says INVALIDDATAID,
    // and it gives the same answer for a batch although the reader may see every user's files. The
    // running file is asked for by a stranger and still gives 409, so its state is reported ahead
    // of the missing right.
    expectRefusals({
        {"an unknown data id", QStringLiteral("/file/%1/blocked").arg(UNKNOWN), READER, 404, R"({"err":"INVALID"})"},
        {"a batch", QStringLiteral("/file/%1/blocked").arg(BATCH), READER, 404, R"({"err":"INVALID"})"},
        {"a file in progress", QStringLiteral("/file/%1/blocked").arg(RUNNING), STRANGER, 409,
         R"({"err":"IN_PROGRESS"})"},
        {"another user's file", blocked, STRANGER, 403, R"({"err":"PERMISSION"})"},
    });

    // A database failure has no code of its own.
    const HttpReply failed = withoutLinks([&] { return get(blocked, OWNER); });
    // With the links in place the owner gets 200 for this request, so the failure comes from the
    // renamed table.
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, QByteArray(R"({"err":"Internal error"})"));
}

} // namespace

} // namespace childqueryroutes_it
