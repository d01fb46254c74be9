// Callback URLs on POST "/file" through Debian's nginx and the scan road as
// the core wires it (coretest::ScanHarness), with the webhook delivery
// service posting to a loopback receiver.

#include "scanharness.h"

#include "webhook/webhooktestsupport.h"

#include "core/webhook/sanitizedwebhookresponser.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/textutils.h"
#include "support/eventloopwait.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

namespace webhookroad_it {

namespace {

using testsupport::HttpReply;

// SetUp starts nginx and the scan road first and then registers the two delivery services.
// TearDown stops the road before it destroys them, because the registry holds plain pointers to
// both.
class WebhookRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does, so
        // it has to cope with a road that was not started.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        // start() answers with an error text, so comparing it with an empty string prints the
        // reason when it fails.
        ASSERT_EQ(road.start(QStringLiteral("webhookroad_it"), coretest::oneRulePolicy(1, QStringLiteral("hooks"))),
                  QString());
        // The receivers of these tests listen on loopback, so loopback targets have to be allowed
        // before an upload names one.
        road.allowLoopback();
        road.services.add<tesk::core::WebhookResponser>(responder.responder.get());
        road.services.add<tesk::core::SanitizedWebhookResponser>(uploads.responder.get());
    }

    void TearDown() override
    {
        // Printed for failed tests alone, and before the road is stopped below. Of the captured
        // log just warnings and errors are shown, to keep the output readable.
        if (HasFailure()) {
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
            for (const QString& line : log.sync()) {
                if (line.contains(QLatin1String("WARNING")) || line.contains(QLatin1String("ERROR")))
                    std::cerr << line.toStdString() << std::endl;
            }
        }
        road.stop();
        responder.destroy();
        uploads.destroy();
    }

    // Passes the body to curl through a file, as "--data-binary @file" sends the bytes unchanged.
    // Each extra header is one "name: value" string. The same file is overwritten by every call,
    // so uploads of one test have to follow one another.
    HttpReply upload(const QByteArray& bytes, const QStringList& headers)
    {
        const QString file = folder.filePath(QStringLiteral("upload"));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        // Closing flushes what QFile still buffers; without it the request could send a shorter
        // body.
        out.close();
        QStringList arguments{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                              QLatin1Char('@') + file, QStringLiteral("-H"), QStringLiteral("filename: hooked.txt")};
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        return road.request(arguments, QStringLiteral("/file"));
    }

    // A POST of the path without body.
    HttpReply post(const QString& path) const
    {
        return road.request({QStringLiteral("-X"), QStringLiteral("POST")}, path);
    }

    // A body that is no JSON object gives an empty object, so a wrong reply shows up as a failed
    // comparison of empty values and not as a crash.
    static QJsonObject objectOf(const QByteArray& body) { return QJsonDocument::fromJson(body).object(); }

    // Declared first, so it is built before the services and the road and destroyed after them.
    testsupport::LogCapture log;
    QTemporaryDir folder;
    webhooktest::Running<tesk::core::WebhookResponser> responder{webhooktest::settings(0, 100, 100)};
    webhooktest::Running<tesk::core::SanitizedWebhookResponser> uploads{webhooktest::settings(0, 100, 100)};
    coretest::ScanHarness road;
};

TEST_F(WebhookRoadIT, TheResultGoesToTheCallbackUrlOnceTheScanEndsAndItsStatusIsStored)
{
    // The receiver answers 202 and not the usual 200, so the number found in the database later
    // can be told from a default success.
    webhooktest::Receiver receiver({202});
    const HttpReply reply = upload("hello", {QStringLiteral("callbackurl: ") + receiver.url()});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString dataId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
    ASSERT_NE(road.finishedRequest(dataId), nullptr);
    // Delivery runs beside the scan, so a finished request does not mean the callback has arrived.
    // The first() below needs at least one request in the list.
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.requestCount() > 0; }, 30000));
    const QJsonObject body = QJsonDocument::fromJson(receiver.requests().first().body).object();
    EXPECT_EQ(body.value(QStringLiteral("data_id")).toString(), dataId);
    EXPECT_TRUE(body.contains(QStringLiteral("process_info")));
    // The receiver counts the request before its answer is stored, so the database is polled as
    // well. The lambda tests the request before it reads the status from it.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            const auto request = road.scanDb->queryScanRequest(dataId);
            return request && request->callbackStatus == 202;
        },
        30000));
    EXPECT_EQ(receiver.requestCount(), 1);
}

TEST_F(WebhookRoadIT, ACallbackUrlThatIsNoUrlIsRefusedBeforeAnythingIsScanned)
{
    // "mailto:x" has a scheme but no host to post to. Both headers have to be refused with the
    // same status and body.
    for (const char* header : {"callbackurl: mailto:x", "sanitizedurl: mailto:x"}) {
        SCOPED_TRACE(header);
        const HttpReply reply = upload("hello", {QString::fromLatin1(header)});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"err":"Invalid callback URL"})");
        // A refused upload must not stay counted as a file in process, nor leave a file with the
        // kernel. These are EXPECTs, so the second header is still tried when the first one fails.
        EXPECT_TRUE(testsupport::spinUntil([&] { return road.status.getScanQueueInformation() == 0; }, 30000));
        EXPECT_EQ(road.kernelFiles(), QStringList());
    }
}

TEST_F(WebhookRoadIT, ASanitizedUrlGetsTheSanitizationOutcomeOnceTheScanEnds)
{
    webhooktest::Receiver receiver({201});
    const HttpReply reply = upload("hello", {QStringLiteral("sanitizedurl: ") + receiver.url()});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString dataId = objectOf(reply.body).value(QStringLiteral("data_id")).toString();
    ASSERT_NE(road.finishedRequest(dataId), nullptr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.requestCount() > 0; }, 30000));
    const testsupport::TestRequest sent = receiver.requests().first();
    // The outcome travels in the request's headers, read here by lower case names; the body stays
    // empty.
    EXPECT_EQ(sent.headers.value("dataid"), dataId.toUtf8());
    // The road's rule sanitizes nothing.
    EXPECT_EQ(sent.headers.value("sanitization-result"), "Sanitization Not Configured");
    EXPECT_EQ(sent.body, QByteArray());
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            const auto request = road.scanDb->queryScanRequest(dataId);
            // This status has a field of its own beside callbackStatus, and 201 is the answer this
            // test's receiver was given.
            return request && request->sanitizedCallbackStatus == 201;
        },
        30000));
    EXPECT_EQ(receiver.requestCount(), 1);
}

// Each file of a batch is counted done once: a second count of a file whose
// batch has no callback to finalize would fold it in as failed and blocked.
TEST_F(WebhookRoadIT, EachFileOfABatchIsCountedOnceAndAReportGoesToTheBatchsUrl)
{
    const HttpReply opened = post(QStringLiteral("/file/batch"));
    ASSERT_EQ(opened.status, 200) << opened.body.toStdString();
    const QString batchId = objectOf(opened.body).value(QStringLiteral("batch_id")).toString();
    // The id becomes part of the paths requested below; with an empty one they would name another
    // resource.
    ASSERT_EQ(batchId.size(), 32);
    webhooktest::Receiver receiver({200});
    // The URL is stored directly, after the batch exists and before its first file is uploaded, so
    // that a report of any of the three files can find it.
    road.scanDb->insertCallbackUrl(batchId, receiver.url());

    QStringList files;
    for (int file = 0; file < 3; ++file) {
        const HttpReply reply = upload("hello", {QStringLiteral("batch: ") + batchId});
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        files << objectOf(reply.body).value(QStringLiteral("data_id")).toString();
    }
    for (const QString& dataId : files)
        ASSERT_NE(road.finishedRequest(dataId), nullptr);
    // The count reaches 0 whenever the files in process so far are done.
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.requestCount() > 0; }, 30000));
    EXPECT_TRUE(testsupport::spinUntil([&] { return road.status.getScanQueueInformation() == 0; }, 30000));
    // Every report the files queued, delivered: one still on its way when the
    // receiver goes would reach whatever listens on its port next.
    const QList<testsupport::TestRequest> reports = webhooktest::settledRequests(*responder, receiver);
    // The number of reports depends on timing. If each file ends before the next one is counted,
    // the count falls to 0 three times and three reports go out; if the files overlap, it may fall
    // to 0 just once. That at least one came is settled by the wait above.
    EXPECT_LE(reports.size(), files.size());
    for (const testsupport::TestRequest& report : reports)
        EXPECT_EQ(objectOf(report.body).value(QStringLiteral("batch_id")).toString(), batchId);

    // Closing needs no file pending: the count ended at 0.
    const HttpReply closed = post(QStringLiteral("/file/batch/%1/close").arg(batchId));
    EXPECT_EQ(closed.status, 200) << closed.body.toStdString();
    const HttpReply read = road.request({}, QStringLiteral("/file/batch/") + batchId);
    ASSERT_EQ(read.status, 200) << read.body.toStdString();
    const QJsonObject report = objectOf(read.body);
    // A file folded in a second time as failed and blocked would spoil this result, although all
    // three uploads are the same harmless text.
    EXPECT_EQ(report.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")).toString(),
              QStringLiteral("Allowed"));
    EXPECT_EQ(report.value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_all_result_a")),
              QStringLiteral("No Threat Detected"));
    // The log is searched as well, since a surplus count is reported there even where the batch's
    // result does not show it.
    int overCounted = 0;
    for (const QString& line : log.sync())
        overCounted += line.contains(QLatin1String("which has no pending file")) ? 1 : 0;
    EXPECT_EQ(overCounted, 0);
}

// GET "/file/<id>/webhook": the state of a file's callbacks once its scan has
// ended, to the callers who may read it, and the error codes as statuses.
TEST_F(WebhookRoadIT, AFilesWebhookStateIsServedWithTheStatusTheReceiverAnswered)
{
    const QString owner = QStringLiteral("c0ffee01");
    const QString other = QStringLiteral("c0ffee02");
    const QString noFetch = QStringLiteral("c0ffee03");
    // Two users may fetch their own files. The third has a right too, but not this one, so its
    // refusal comes from the missing right and not from an unknown key.
    road.callers->add(owner, QStringLiteral("owner"), {{"fetch", QStringList{"selfonly"}}});
    road.callers->add(other, QStringLiteral("other"), {{"fetch", QStringList{"selfonly"}}});
    road.callers->add(noFetch, QStringLiteral("nofetch"), {{"scanlog", QStringList{"read"}}});

    webhooktest::Receiver receiver({202});
    // Uploads one file, waits for its scan and returns its data id. It uses EXPECT throughout
    // because the ASSERT macros return without a value, which a lambda returning a string does not
    // allow.
    const auto submitted = [&](const QString& key, bool withCallback) {
        QStringList headers;
        if (!key.isEmpty())
            headers << QStringLiteral("apikey: ") + key;
        if (withCallback)
            headers << QStringLiteral("callbackurl: ") + receiver.url();
        const HttpReply reply = upload("hello", headers);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QString dataId = objectOf(reply.body).value(QStringLiteral("data_id")).toString();
        EXPECT_NE(road.finishedRequest(dataId), nullptr);
        // Without this wait the state could be read before the receiver's 202 is stored, and the
        // expected text would not match.
        if (withCallback) {
            EXPECT_TRUE(testsupport::spinUntil(
                [&] {
                    const auto request = road.scanDb->queryScanRequest(dataId);
                    return request && request->callbackStatus == 202;
                },
                30000));
        }
        return dataId;
    };
    const QString ownerless = submitted(QString(), true);
    const QString owned = submitted(owner, true);
    const QString ownedWithoutFetch = submitted(noFetch, true);
    const QString withoutCallback = submitted(QString(), false);
    // The rows below depend on this file belonging to the owner's user; stored without one, it
    // would be readable without a credential like the first file.
    ASSERT_EQ(road.scanDb->queryScanRequest(owned)->userId, 2u);

    // The reply is compared as text, so the order of the keys matters: it is alphabetical, as
    // QJsonObject keeps them.
    const QString state = QStringLiteral(R"({"data_id":"%1","request_time":"%2",)"
                                         R"("sanitization_callback":{"status_code":0,"url":""},"status_code":202,)"
                                         R"("url":"%3"})");
    // The time is taken from the stored request, so it matches to the millisecond. All three
    // values go into one arg() call, which does not look for place markers inside the values it
    // has inserted.
    const auto stateOf = [&](const QString& dataId) {
        const auto request = road.scanDb->queryScanRequest(dataId);
        return state.arg(dataId, tesk::convertTimestampFromMsecToString(quint64(request->receiveDataTimestamp)),
                         receiver.url());
    };
    // The rows also fix which answer wins: a missing credential and a wrong one are both 401 but
    // differ in the code, a known owner lacking the right gets 403, and a file without an owner
    // can be asked for with any valid key, as the 404 for its missing URL shows.
    const struct
    {
        const char* name;
        QString dataId;
        QString key;
        int status;
        QString body;
    } rows[] = {
        {"nobody's file, no credential", ownerless, {}, 200, stateOf(ownerless)},
        {"the owner", owned, owner, 200, stateOf(owned)},
        {"an owned file without a credential", owned, {}, 401, R"({"err":"APIKEY_MISSING"})"},
        {"another user", owned, other, 401, R"({"err":"APIKEY_INVALID"})"},
        {"an unknown key", owned, QStringLiteral("c0ffee09"), 401, R"({"err":"APIKEY_INVALID"})"},
        {"the owner without the fetch right", ownedWithoutFetch, noFetch, 403, R"({"err":"PERMISSION_DENIED"})"},
        {"no callback URL", withoutCallback, owner, 404, R"({"err":"NO_CALLBACKURL_SET"})"},
        {"an unknown data id", QStringLiteral("0123456789abcdef0123456789abcdef"), owner, 404,
         R"({"err":"DATAID_NOT_FOUND"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpReply reply = road.request(testsupport::CannedCallers::as(row.key),
                                             QStringLiteral("/file/%1/webhook").arg(row.dataId));
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(QString::fromUtf8(reply.body), row.body);
    }
}

} // namespace

} // namespace webhookroad_it
