// POST "/file" naming a file on the server by the header "filepath" instead
// of a body, through Debian's nginx and the scan road as the core wires it
// (coretest::ScanHarness): the rule's allow list, our engine-kernel module's
// verdict, and what is left behind.

#include "scanharness.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/verdict.h"
#include "support/pgcluster.h"
#include "support/samplefiles.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>

namespace localfileroad_it {

namespace {

using testsupport::HttpReply;

class LocalFileRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // A missing prerequisite skips the test and prints the reason. TearDown still runs after a
        // skip, so stop() is also called on a road that was never started.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // The folders must exist before the road starts, because policy() puts the path of "in"
        // into the rule's allow list.
        ASSERT_TRUE(tree.isValid());
        ASSERT_TRUE(QDir(tree.path()).mkpath(QStringLiteral("in")));
        ASSERT_TRUE(QDir(tree.path()).mkpath(QStringLiteral("outside")));
        // start() returns an empty string on success and otherwise a text, which the failed
        // comparison then prints.
        ASSERT_EQ(road.start(QStringLiteral("localfileroad_it"), policy()), QString());
    }

    void TearDown() override
    {
        // The logs are printed for a failed test alone, and before the road is stopped.
        if (HasFailure()) {
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
            for (const QString& line : log.sync()) {
                if (line.contains(QLatin1String("WARNING")) || line.contains(QLatin1String("ERROR")))
                    std::cerr << line.toStdString() << std::endl;
            }
        }
        road.stop();
    }

    // Rules of the loopback zone over the default scan definition: "local"
    // takes files of up to 1 MiB from the tree's "in" folder only, "no local"
    // (chosen by the header "rule") takes none.
    QVariantMap policy() const
    {
        const QVariantMap workflow{{"id", 1}, {"name", "default"}, {"active", true},
                                   {"workflow", coretest::defaultScanDefinition()},
                                   {"option_values", tesk::rest::DEFAULT_WF_OPTS}};
        // Zone and workflow are joined by id: zone_id 1 is the loopback zone and workflow_id 1 the
        // default workflow below. The maximum size of 1 counts MiB, so 1048576 bytes pass and
        // 1048577 do not.
        const QVariantMap local{{"id", 1}, {"name", "local"}, {"active", true}, {"zone_id", 1}, {"workflow_id", 1},
                                {"option_values", QVariantMap{{"scan.filescan.max_file_size", 1}}},
                                {"allow_local_files", true},
                                {"allow_local_files.local_files_white_list", true},
                                {"allow_local_files.local_paths", QStringList{tree.filePath(QStringLiteral("in"))}}};
        // Same zone and workflow as "local", differing in that local files are off, so a refusal
        // under this rule can be put down to that switch.
        const QVariantMap none{{"id", 2}, {"name", "no local"}, {"active", true}, {"zone_id", 1}, {"workflow_id", 1},
                               {"allow_local_files", false}};
        // Wraps a list as {"items": [...]}, the same shape as the zones written out as text below.
        const auto items = [](const QVariantList& list) {
            return QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray::fromVariantList(list)}}).toJson();
        };
        return userstest::scanPolicy(
            items({local, none}), items({workflow}),
            R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})");
    }

    // Returns the full path for use in a request. The file is closed when the function returns, so
    // its bytes are written out before a request can name it. The folder must already exist, as
    // open() does not create it.
    QString writeFile(const QString& relative, const QByteArray& bytes) const
    {
        QFile file(tree.filePath(relative));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return file.fileName();
    }

    // A POST naming the path, with the extra arguments (a body, headers).
    HttpReply postPath(const QString& path, const QStringList& more = {}) const
    {
        // The method is given explicitly because the request normally has no body. The path is
        // percent-encoded except for its slashes, so "/tmp/a b" travels as "/tmp/a%20b" and other
        // characters cannot break the header.
        return road.request(QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                        QStringLiteral("filepath: ")
                                            + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"))}
                                + more,
                            QStringLiteral("/file"));
    }

    testsupport::LogCapture log;
    // Declared before the road, so the folder is removed after the road has been destroyed.
    QTemporaryDir tree;
    coretest::ScanHarness road;
};

TEST_F(LocalFileRoadIT, AnAllowedFileIsScannedFromItsPathAndLeftInPlace)
{
    // The EICAR test file is harmless content that virus scanners report as infected by agreement,
    // which makes the verdict predictable.
    const QString file = writeFile(QStringLiteral("in/sample.com"), testsupport::eicar());
    const HttpReply reply = postPath(file);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    // The answer holds the data id and nothing else; an extra key would fail here.
    ASSERT_EQ(answer.keys(), QStringList{QStringLiteral("data_id")});
    const QString dataId = answer.value(QStringLiteral("data_id")).toString();
    ASSERT_EQ(dataId.size(), 32);

    const std::unique_ptr<tesk::core::ScanRequest> request = road.finishedRequest(dataId);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->verdict, tesk::Verdict::Infected);
    EXPECT_TRUE(request->blocked);
    // The request has no body, so the size must have been taken from the file itself.
    EXPECT_EQ(request->size, quint64(testsupport::eicar().size()));

    // Asks for the result over HTTP as a client would, after the stored request was checked
    // directly.
    const HttpReply shown = road.request({}, QStringLiteral("/file/") + dataId);
    ASSERT_EQ(shown.status, 200) << shown.body.toStdString();
    const QJsonObject document = QJsonDocument::fromJson(shown.body).object();
    EXPECT_EQ(document.value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_all_result_a")),
              tesk::verdictToString(tesk::Verdict::Infected, false));
    EXPECT_EQ(document.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")),
              QStringLiteral("Blocked"));

    // The kernel held no copy and let the file be.
    EXPECT_TRUE(testsupport::spinUntil([&] { return road.kernelFiles().isEmpty(); }, 10000))
        << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
    // The verdict was Blocked, yet the file belongs to whoever put it there and must keep its
    // bytes.
    QFile kept(file);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), testsupport::eicar());
}

TEST_F(LocalFileRoadIT, RefusedPathsAreAnsweredByTheirCodeAndNothingIsScanned)
{
    struct Row
    {
        const char* name;
        QString path;
        QStringList more;
        int status;
        QByteArray body;
    };
    // Passes the allow list and the size limit, so the rows that use it are refused for the body
    // or the rule and not for the path.
    const QString allowed = writeFile(QStringLiteral("in/clean.txt"), "clean");
    const QStringList body{QStringLiteral("--data-binary"), QStringLiteral("body bytes")};
    const QStringList notLocal{QStringLiteral("-H"), QStringLiteral("rule: no local")};
    // A path outside the list and one that does not exist get the same answer, so a client cannot
    // tell from it whether a file outside exists. The large file has 1024 * 1024 + 1 = 1048577
    // bytes, one more than the limit.
    const Row rows[] = {
        {"a path outside the rule's list", writeFile(QStringLiteral("outside/clean.txt"), "clean"), {}, 400,
         R"({"err":"The file cannot be scanned from its path"})"},
        {"a path that does not exist", tree.filePath(QStringLiteral("in/none")), {}, 400,
         R"({"err":"The file cannot be scanned from its path"})"},
        {"a file over the rule's size limit", writeFile(QStringLiteral("in/large.bin"), QByteArray(1048577, 'x')), {},
         400, R"({"err":"The file is larger than the allowed size"})"},
        {"a path and a body", allowed, body, 400, R"({"err":"A request cannot carry both a file path and a body"})"},
        {"a rule without local files", allowed, notLocal, 403, R"({"err":"Scanning of local files is disabled"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpReply reply = postPath(row.path, row.more);
        EXPECT_EQ(reply.status, row.status) << reply.body.toStdString();
        EXPECT_EQ(reply.body, row.body);
    }
    // Checked after all rows together: a refused path leaves no database row, nothing in the scan
    // queue and no file with the kernel.
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT count(*) FROM scan.file")), QStringLiteral("0"));
    EXPECT_EQ(road.status.getScanQueueInformation(), 0);
    EXPECT_TRUE(road.kernelFiles().isEmpty());
    // The three counts add up to 3 + 1 + 1 = 5, the number of rows above, so a new row is likely
    // to change one of them.
    EXPECT_EQ(log.linesWithId(1064).size(), 3);
    EXPECT_EQ(log.linesWithId(2337).size(), 1);
    EXPECT_EQ(log.linesWithId(1215).size(), 1);
}

TEST_F(LocalFileRoadIT, TheDataIdIsAnsweredOnlyOnceItsRowIsStored)
{
    const QString file = writeFile(QStringLiteral("in/held.txt"), "clean");
    // The request's row waits for the test's advisory lock before it is written.
    const testsupport::ScopedSql wait(
        road.setup,
        QStringLiteral("CREATE FUNCTION scan.test_wait() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN PERFORM pg_advisory_lock_shared(4713); PERFORM pg_advisory_unlock_shared(4713); "
                       "RETURN NEW; END$$; "
                       "CREATE TRIGGER test_wait BEFORE INSERT ON scan.file FOR EACH ROW "
                       "EXECUTE FUNCTION scan.test_wait()"),
        QStringLiteral("DROP TRIGGER IF EXISTS test_wait ON scan.file; DROP FUNCTION IF EXISTS scan.test_wait()"));
    // Declared after the trigger's guard, so it is let go first. Dropping the trigger needs the
    // table to itself and would wait for an insert still stuck on this lock.
    testsupport::HeldAdvisoryLock lock(road.setup, 4713);
    ASSERT_TRUE(lock.held());

    // The request has to run on another thread, as it does not return until this one releases the
    // lock.
    auto posting = std::async(std::launch::async, [&] { return postPath(file); });
    // Makes sure the insert has reached the trigger. Without it, a request that was merely slow to
    // start would also look like an answer being held back.
    ASSERT_TRUE(lock.waitForWaiter());
    // A client holding a data id whose row a crash could still take away.
    EXPECT_EQ(posting.wait_for(std::chrono::seconds(2)), std::future_status::timeout)
        << "answered before the row was stored";
    lock.release();

    const HttpReply reply = posting.get();
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    ASSERT_EQ(answer.keys(), QStringList{QStringLiteral("data_id")});
    const QString dataId = answer.value(QStringLiteral("data_id")).toString();
    // Read once, without polling: the row has to be there as soon as the client has its answer.
    EXPECT_EQ(testsupport::runSql(road.setup,
                                  QStringLiteral("SELECT count(*) FROM scan.file WHERE data_id = '%1'").arg(dataId)),
              QStringLiteral("1"));
    // Once released, the scan runs to its normal end, so the delay did no harm to the request.
    const std::unique_ptr<tesk::core::ScanRequest> request = road.finishedRequest(dataId);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->verdict, tesk::Verdict::NoThreatDetected);
}

// The store's two failures on this road, forced by a trigger on the row's
// insert: a taken data id is refused before any answer; any other database
// error is answered and then recorded as the file's failure, as on the
// upload road.
TEST_F(LocalFileRoadIT, AStoreThatFailsIsAnsweredAsTheUploadRoadAnswersIt)
{
    // Either way no data id goes out without its record.
    struct Row
    {
        const char* name;
        // A PL/pgSQL statement placed between BEGIN and END of the trigger function.
        const char* raise;
    };
    const Row rows[] = {
        {"a taken data id", "RAISE unique_violation"},
        {"another database error", "RAISE EXCEPTION 'refused by the test'"},
    };
    const QString file = writeFile(QStringLiteral("in/refused.txt"), "clean");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Lives for one pass of the loop. Both passes create a function and a trigger of the same
        // names, so the first pair must be dropped before the second is created.
        const testsupport::ScopedSql refuse(
            road.setup,
            QStringLiteral("CREATE FUNCTION scan.test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$BEGIN %1; END$$; "
                           "CREATE TRIGGER test_refuse BEFORE INSERT ON scan.file FOR EACH ROW "
                           "EXECUTE FUNCTION scan.test_refuse()")
                .arg(QLatin1String(row.raise)),
            QStringLiteral("DROP TRIGGER IF EXISTS test_refuse ON scan.file; "
                           "DROP FUNCTION IF EXISTS scan.test_refuse()"));
        const HttpReply reply = postPath(file);
        // The client gets the same answer for both failures and no data id in either.
        EXPECT_EQ(reply.status, 500) << reply.body.toStdString();
        EXPECT_EQ(reply.body, R"({"err":"Upload failed"})");
    }
    // The trigger refuses every insert into the table while it exists, so neither pass may leave a
    // row.
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT count(*) FROM scan.file")), QStringLiteral("0"));
    // A failed request must leave the named file in place, just as a finished scan does.
    EXPECT_TRUE(QFile::exists(file));
}

} // namespace

} // namespace localfileroad_it
