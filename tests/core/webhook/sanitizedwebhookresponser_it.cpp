// The sanitized-file upload responder against loopback receivers: the file
// is the body, whole on every attempt, with no time limit and no headers of
// its own beyond the User-Agent.

#include "core/webhook/sanitizedwebhookresponser.h"

#include "webhooktestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "support/patternedbytes.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace sanitizedwebhookresponser_it {

using tesk::core::SanitizedWebhookResponser;
using webhooktest::Call;
using webhooktest::Calls;
using webhooktest::Receiver;
using webhooktest::Running;
using webhooktest::settings;

class SanitizedWebhookResponserIT : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    // The bytes in a file of the folder, opened for reading.
    std::unique_ptr<QFile> fileOf(const QByteArray& bytes)
    {
        const QString path = folder.filePath(QStringLiteral("sanitized_%1.bin").arg(++m_files));
        QFile writer(path);
        EXPECT_TRUE(writer.open(QIODevice::WriteOnly));
        writer.write(bytes);
        writer.close();
        auto file = std::make_unique<QFile>(path);
        EXPECT_TRUE(file->open(QIODevice::ReadOnly));
        return file;
    }

    QTemporaryDir folder;
    testsupport::LogCapture log;

private:
    int m_files = 0;
};

TEST_F(SanitizedWebhookResponserIT, AnUploadFailingOnceIsSentAgainWholeFromItsFirstByte)
{
    const QByteArray content = testsupport::patternedBytes(300 * 1024);
    Receiver receiver({500, 200});
    Running<SanitizedWebhookResponser> running(settings(1, 50, 0));
    Calls calls;
    std::unique_ptr<QFile> file = fileOf(content);
    ASSERT_TRUE(
        running->response(receiver.url(), file.release(), calls.status(), calls.retry(), 0, {{"dataid", "d1"}}));
    ASSERT_TRUE(calls.waitForCount(3));
    running.stop();

    EXPECT_EQ(calls.calls(), (QList<Call>{{'r', 1}, {'s', 200}, {'r', 1}}));
    const QList<testsupport::TestRequest> requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2);
    for (const testsupport::TestRequest& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_TRUE(request.body == content) << request.body.size();
        EXPECT_EQ(request.headers.value("user-agent"), "Vantrel Corvane Core");
        EXPECT_EQ(request.headers.value("dataid"), "d1");
        EXPECT_EQ(request.headers.value("content-length"), QByteArray::number(content.size()));
        // Nothing of the JSON responder's defaults.
        for (const char* absent : {"content-type", "accept-charset"})
            EXPECT_FALSE(request.headers.contains(absent)) << absent;
    }
    EXPECT_EQ(log.linesWithId(4532).size(), 1);
    EXPECT_EQ(testsupport::linesOf(log.sync(), 4533, QStringLiteral("request_id='")).size(), 2);
    EXPECT_TRUE(log.linesWithId(3923).isEmpty());
    EXPECT_TRUE(log.linesWithId(3924).isEmpty());
}

TEST_F(SanitizedWebhookResponserIT, TheCallersHeadersDescribeTheFile)
{
    Receiver receiver({200});
    Running<SanitizedWebhookResponser> running(settings(0, 50, 0));
    Calls calls;
    ASSERT_TRUE(running->response(receiver.url(), fileOf("%PDF-1.7").release(), calls.status(), calls.retry(), 0,
                                  {{"Content-Type", "application/pdf"},
                                   {"Content-Disposition", "attachment; filename=\"report.pdf\""},
                                   {"sanitized-file-hash", "abc"}}));
    ASSERT_TRUE(calls.waitForCount(1));
    running.stop();
    ASSERT_EQ(receiver.requestCount(), 1);
    const testsupport::TestRequest request = receiver.requests().first();
    EXPECT_EQ(request.headers.value("content-type"), "application/pdf");
    EXPECT_EQ(request.headers.value("content-disposition"), "attachment; filename=\"report.pdf\"");
    EXPECT_EQ(request.headers.value("sanitized-file-hash"), "abc");
    EXPECT_EQ(request.body, "%PDF-1.7");
}

TEST_F(SanitizedWebhookResponserIT, ASlowUploadIsNotCutOffByTheTransferTimeOut)
{
    // The reply takes two seconds, twice the configured transfer time-out.
    Receiver receiver({200}, std::nullopt, [](int) {
        testsupport::TestResponse slow("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
        slow.pieces = {"o", "k", "!", "!"};
        slow.pieceIntervalMs = 500;
        return slow;
    });
    Running<SanitizedWebhookResponser> running(settings(0, 50, 0, 1000));
    Calls calls;
    ASSERT_TRUE(running->response(receiver.url(), fileOf(testsupport::patternedBytes(64 * 1024)).release(),
                                  calls.status(), calls.retry(), 0, {}));
    ASSERT_TRUE(calls.waitForCount(1));
    running.stop();
    EXPECT_EQ(calls.calls(), (QList<Call>{{'s', 200}}));
    EXPECT_TRUE(log.linesWithId(5112).isEmpty());
}

TEST_F(SanitizedWebhookResponserIT, WithoutAFileTheBodyIsEmpty)
{
    Receiver receiver({200});
    Running<SanitizedWebhookResponser> running(settings(0, 50, 0));
    Calls calls;
    ASSERT_TRUE(running->response(receiver.url(), nullptr, calls.status(), calls.retry(), 0, {}));
    ASSERT_TRUE(calls.waitForCount(1));
    running.stop();
    EXPECT_EQ(calls.calls(), (QList<Call>{{'s', 200}}));
    ASSERT_EQ(receiver.requestCount(), 1);
    EXPECT_TRUE(receiver.requests().first().body.isEmpty());
    EXPECT_EQ(receiver.requests().first().headers.value("content-length"), "0");
    EXPECT_FALSE(receiver.requests().first().headers.contains("content-type"));
}

// The upload shares the delivery service's rules: a redirect is not
// followed, and a refused address gets nothing.
TEST_F(SanitizedWebhookResponserIT, AnUploadFollowsNoRedirectAndSendsNothingToARefusedAddress)
{
    Receiver inside({200});
    Receiver turning({307}, std::nullopt, [&inside](int status) {
        return testsupport::httpResponse(status, QByteArray(), "Location: " + inside.url().toUtf8() + "\r\n");
    });
    Running<SanitizedWebhookResponser> running(settings(2, 50, 0));
    Calls redirected;
    ASSERT_TRUE(running->response(turning.url(), fileOf("cleaned").release(), redirected.status(), redirected.retry(), 0, {}));
    ASSERT_TRUE(redirected.waitForStatusAnd(1));
    EXPECT_EQ(redirected.calls(), (QList<Call>{{'s', 307}}));

    running.outbound.setAllowList(tesk::OutboundUse::Webhook, {});
    Calls refused;
    ASSERT_TRUE(running->response(inside.url(), fileOf("cleaned").release(), refused.status(), refused.retry(), 0, {}));
    ASSERT_TRUE(refused.waitForStatusAnd(1));
    running.stop();
    EXPECT_EQ(refused.calls(), (QList<Call>{{'s', 444}}));
    EXPECT_EQ(turning.requestCount(), 1);
    EXPECT_EQ(inside.requestCount(), 0);
}

TEST_F(SanitizedWebhookResponserIT, ARefusedUploadLeavesTheFileOpenAndTheCallers)
{
    Receiver receiver({200});
    Calls calls;
    SanitizedWebhookResponser responder;
    std::unique_ptr<QFile> file = fileOf("kept");
    ASSERT_TRUE(file->seek(2));
    EXPECT_FALSE(responder.response(receiver.url(), file.get(), calls.status(), calls.retry(), 0, {}));
    EXPECT_TRUE(file->isOpen());
    EXPECT_EQ(file->readAll(), "pt");
    EXPECT_TRUE(calls.calls().isEmpty());
    EXPECT_TRUE(log.linesWithId(4532).isEmpty());
}

} // namespace sanitizedwebhookresponser_it
