// Closing a batch with a callback URL, POST "/file/batch/<id>/close" with the
// header "callbackurl", through Debian's nginx and the scan road as the core
// wires it (coretest::ScanHarness), with the webhook delivery service posting
// to a loopback receiver. Every scan passes an external scanner that answers
// once the file named "released" exists, so a test can hold its files.

#include "heldscans.h"
#include "scanharness.h"

#include "webhook/webhooktestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/samplefiles.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace batchcallbackroad_it {

namespace {

using testsupport::HttpReply;

// The batch's owner and another user, both with "fetch" "read".
const QString OWNER = QStringLiteral("a7");
// Has the same right as the owner, so a refusal of this user comes from who owns the batch and not
// from a missing right.
const QString OTHER = QStringLiteral("b7");

// Wires the road, the scanner that can be held and the delivery service together. A test opens a
// batch, uploads into it, closes it and reads what the receiver was sent.
class BatchCallbackRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // GoogleTest calls TearDown even after this skip or a failed assertion, so the steps there
        // have to cope with a road that was not started.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(road.start(QStringLiteral("batchcallbackroad_it"),
                             coretest::oneRulePolicy(1, QStringLiteral("held"), coretest::HeldScans::ruleSettings())),
                  QString());
        held.configure(road);
        const QStringList read{QStringLiteral("read")};
        road.callers->add(OWNER, QStringLiteral("owner"), {{"fetch", read}});
        road.callers->add(OTHER, QStringLiteral("other"), {{"fetch", read}});
        road.allowLoopback();
        // The service is registered as a plain pointer. The fixture keeps owning it and destroys
        // it only after the road has stopped.
        road.services.add<tesk::core::WebhookResponser>(responder.responder.get());
    }

    void TearDown() override
    {
        // Comes first: a test that fails while it holds its files would otherwise leave their
        // scans waiting for the scanner's answer while the road stops.
        held.release();
        if (HasFailure())
            coretest::printRoadLogs(road, log);
        road.stop();
        responder.destroy();
    }


    // A POST of the path without body as the caller of the key, with the headers.
    HttpReply post(const QString& path, const QString& key = QString(), const QStringList& headers = {}) const
    {
        // Each header gets its own "-H" argument. The default empty key is how a test sends a
        // request without a credential.
        QStringList arguments = testsupport::CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QStringLiteral("POST")};
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        return road.request(arguments, path);
    }

    // Uploads the bytes into the batch as the owner; the data id.
    QString upload(const QByteArray& bytes, const QString& name, const QString& batchId)
    {
        // The counter gives each upload its own file on disk. The name that the server sees
        // travels in the "filename" header, so two uploads may share it.
        const QString file = folder.filePath(QStringLiteral("upload-%1").arg(++uploads));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        // Closing flushes the buffered bytes, which must be on disk before the request reads the
        // file by its path.
        out.close();
        const HttpReply reply = road.request(
            testsupport::CannedCallers::as(OWNER)
                + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                              QLatin1Char('@') + file, QStringLiteral("-H"), QStringLiteral("filename: ") + name,
                              QStringLiteral("-H"), QStringLiteral("batch: ") + batchId},
            QStringLiteral("/file"));
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        // An empty text when the upload was refused. The check above does not end the test, so
        // callers look at HasFailure() before they use the ids.
        return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
    }

    // Returns an empty text when the reply carries no id, so the tests check for 32 characters
    // before they go on.
    QString openBatch(const QString& key)
    {
        const HttpReply reply = post(QStringLiteral("/file/batch"), key);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("batch_id")).toString();
    }

    static QString closePath(const QString& batchId) { return QStringLiteral("/file/batch/%1/close").arg(batchId); }

    // Used both to show that nothing was sent and to count what was, so that a late or a second
    // delivery is not missed.
    QList<testsupport::TestRequest> settled(const webhooktest::Receiver& receiver)
    {
        return webhooktest::settledRequests(*responder, receiver);
    }

    testsupport::LogCapture log;
    QTemporaryDir folder;
    // Its path comes from the folder, so the folder has to be declared before it.
    coretest::HeldScans held{folder.filePath(QStringLiteral("released"))};
    webhooktest::Running<tesk::core::WebhookResponser> responder{webhooktest::settings(0, 100, 100)};
    coretest::ScanHarness road;
    int uploads = 0;
};

TEST_F(BatchCallbackRoadIT, ABatchClosedWithACallbackWhileItsFilesScanIsReportedOnceWhenTheLastHasFinished)
{
    webhooktest::Receiver receiver({200});
    const QString batchId = openBatch(OWNER);
    ASSERT_EQ(batchId.size(), 32);
    // Held before the first upload, so that none of the three files can finish before the batch is
    // closed.
    held.hold();
    QStringList files;
    // One infected file between two harmless ones: the report has to take the batch's result from
    // the worst file and not from the first or the last.
    files << upload("the first file of the batch\n", QStringLiteral("first.txt"), batchId)
          << upload(testsupport::eicar(), QStringLiteral("eicar.com"), batchId)
          << upload("the last file of the batch\n", QStringLiteral("last.txt"), batchId);
    ASSERT_FALSE(HasFailure());

    const HttpReply set =
        post(closePath(batchId), OWNER, {QStringLiteral("callbackurl: ") + receiver.url()});
    EXPECT_EQ(set.status, 200) << set.body.toStdString();
    EXPECT_EQ(set.body, QStringLiteral(R"({"%1":"Callback url set"})").arg(batchId).toUtf8());
    // The batch is closed by now, but its files still scan, so no report may have gone out.
    EXPECT_TRUE(settled(receiver).isEmpty());

    held.release();
    for (const QString& dataId : files)
        ASSERT_NE(road.finishedRequest(dataId), nullptr) << dataId.toStdString();
    // Finished scans do not mean that the report has arrived, as the delivery runs on its own.
    // Spinning lets the event loop serve it in the meantime.
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.requestCount() > 0; }, webhooktest::waitMs));
    const QList<testsupport::TestRequest> sent = settled(receiver);
    // One report for the whole batch, not one for each of the three files.
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject report = QJsonDocument::fromJson(sent.first().body).object();
    EXPECT_EQ(report.value(QStringLiteral("batch_id")).toString(), batchId);
    EXPECT_TRUE(report.value(QStringLiteral("is_closed")).toBool());
    EXPECT_EQ(report.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")).toString(),
              QStringLiteral("Blocked"));
    EXPECT_EQ(
        report.value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_all_result_a")).toString(),
        QStringLiteral("Infected"));
    EXPECT_EQ(report.value(QStringLiteral("batch_files"))
                  .toObject()
                  .value(QStringLiteral("batch_count"))
                  .toInt(),
              3);
    // The status is stored only after the receiver's answer has come back, which can be later than
    // the moment the receiver counted the request. Hence a wait and not a single look.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            const auto batch = road.scanDb->getScanBatch(batchId);
            return batch && batch->callbackStatus == 200;
        },
        webhooktest::waitMs));

    // Closed: a second callback is refused.
    const HttpReply again =
        post(closePath(batchId), OWNER, {QStringLiteral("callbackurl: ") + receiver.url()});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"err":"CLOSED"})");
    // Still the one report from before: the refused close did not trigger another.
    EXPECT_EQ(settled(receiver).size(), 1);
}

TEST_F(BatchCallbackRoadIT, ACallbackIsRefusedForABadUrlAnotherUserOrNoCredentialAndACloseWithoutOneIsAsBefore)
{
    webhooktest::Receiver receiver({200});
    const QString owned = openBatch(OWNER);
    ASSERT_EQ(owned.size(), 32);
    const QString callback = QStringLiteral("callbackurl: ") + receiver.url();
    // The replies are part of the table, so all four requests are sent, in this order, before the
    // loop checks the first. They must leave the batch open, because the same batch is closed
    // properly at the end.
    const struct
    {
        const char* what;
        HttpReply reply;
        int status;
        QByteArray body;
    } cases[] = {
        {"a URL that is no URL", post(closePath(owned), OWNER, {QStringLiteral("callbackurl: mailto:x")}), 400,
         R"({"err":"Invalid callback URL"})"},
        {"another user's key", post(closePath(owned), OTHER, {callback}), 403, R"({"err":"APIKEY_INVALID"})"},
        {"no credential", post(closePath(owned), QString(), {callback}), 401, R"({"err":"APIKEY_MISSING"})"},
        {"an unknown batch", post(closePath(QString(32, QLatin1Char('0'))), OWNER, {callback}), 404,
         R"({"err":"Batch not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.status, c.status);
        EXPECT_EQ(c.reply.body, c.body);
    }
    // A refused callback must leave no trace: the batch is still open and has not kept the URL,
    // not even the valid one sent with the wrong key or with none.
    const auto batch = road.scanDb->getScanBatch(owned);
    ASSERT_NE(batch, nullptr);
    EXPECT_TRUE(batch->open);
    EXPECT_EQ(batch->callbackUrl, QString());

    // Without the header the close answers with another body than "Callback url set", and the
    // receiver hears nothing.
    const HttpReply closed = post(closePath(owned), OWNER);
    EXPECT_EQ(closed.status, 200) << closed.body.toStdString();
    EXPECT_EQ(closed.body, R"({"result":"Success"})");
    EXPECT_TRUE(settled(receiver).isEmpty());
}

} // namespace

} // namespace batchcallbackroad_it
