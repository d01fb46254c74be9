// Callback URLs on POST "/file" through Debian's nginx and the scan road as
// the core wires it (coretest::ScanHarness), with the webhook delivery
// service posting to a loopback receiver.

#include "scanharness.h"

#include "webhook/webhooktestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

namespace webhookroad_it {

namespace {

using testsupport::HttpReply;

class WebhookRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(road.start(QStringLiteral("webhookroad_it"), coretest::oneRulePolicy(1, QStringLiteral("hooks"))),
                  QString());
        road.services.add<tesk::core::WebhookResponser>(responder.responder.get());
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
            for (const QString& line : log.sync()) {
                if (line.contains(QLatin1String("WARNING")) || line.contains(QLatin1String("ERROR")))
                    std::cerr << line.toStdString() << std::endl;
            }
        }
        road.stop();
        responder.destroy();
    }

    HttpReply upload(const QByteArray& bytes, const QStringList& headers)
    {
        const QString file = folder.filePath(QStringLiteral("upload"));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        QStringList arguments{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                              QLatin1Char('@') + file, QStringLiteral("-H"), QStringLiteral("filename: hooked.txt")};
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        return road.request(arguments, QStringLiteral("/file"));
    }

    testsupport::LogCapture log;
    QTemporaryDir folder;
    webhooktest::Running<tesk::core::WebhookResponser> responder{webhooktest::settings(0, 100, 100)};
    coretest::ScanHarness road;
};

TEST_F(WebhookRoadIT, TheResultGoesToTheCallbackUrlOnceTheScanEndsAndItsStatusIsStored)
{
    webhooktest::Receiver receiver({202});
    const HttpReply reply = upload("hello", {QStringLiteral("callbackurl: ") + receiver.url()});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString dataId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
    ASSERT_NE(road.finishedRequest(dataId), nullptr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.requestCount() > 0; }, 30000));
    const QJsonObject body = QJsonDocument::fromJson(receiver.requests().first().body).object();
    EXPECT_EQ(body.value(QStringLiteral("data_id")).toString(), dataId);
    EXPECT_TRUE(body.contains(QStringLiteral("process_info")));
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
    for (const char* header : {"callbackurl: mailto:x", "sanitizedurl: mailto:x"}) {
        SCOPED_TRACE(header);
        const HttpReply reply = upload("hello", {QString::fromLatin1(header)});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"err":"Invalid callback URL"})");
        EXPECT_TRUE(testsupport::spinUntil([&] { return road.status.getScanQueueInformation() == 0; }, 30000));
        EXPECT_EQ(road.kernelFiles(), QStringList());
    }
}

} // namespace

} // namespace webhookroad_it
