// "FileWebHook" against the real scan database, fixture rules, the real user
// manager with canned callers and the delivery service posting to a loopback
// receiver: what document goes out, to whom it is cut, and what is stored.

#include "core/webhook/filewebhookblock.h"

#include "../results/resultqueryfixture.h"
#include "webhooksigning.h"
#include "webhooktestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace filewebhookblock_it {

namespace {

using namespace resultquerytest;
using webhooktest::Receiver;
using webhooktest::Running;

// 1 everyone sees all, 2 no entries, 3 only role 9, 4 role 2 sees 2.
const char* const RULES = R"({"items": [
    {"id": 1, "name": "EveryoneFull", "active": true, "result_allowed": [{"role": "#", "visibility": 3}]},
    {"id": 2, "name": "Open", "active": true},
    {"id": 3, "name": "Closed", "active": true, "result_allowed": [{"role": "9", "visibility": 3}]},
    {"id": 4, "name": "Graded", "active": true, "result_allowed": [{"role": "2", "visibility": 2}]}]})";

// run() returns when the block has ended, but the delivery goes on in the service's own time.
// Tests therefore poll: delivered() waits for the request and stored() is polled for the status,
// which is written later still.
class FileWebhookIT : public ResultQueryIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("filewebhook_it"), QStringLiteral("filewebhook-core")); }

    void SetUp() override
    {
        ResultQueryIT::SetUp();
        usePolicy(RULES);
        registry.add<tesk::core::WebhookResponser>(responder.responder.get());
    }

    void TearDown() override
    {
        // The delivery service stores its results in the scan database, so it is ended before the
        // base fixture goes.
        responder.destroy();
        ResultQueryIT::TearDown();
    }

    // Runs the block for the file under the rule as the caller (empty: no
    // "session_id" option), the callback going to url.
    bool run(const QString& dataId, quint32 ruleId, const QString& caller, const QString& url)
    {
        // "&data_id" is read from the context variable set below, and the prefix is what the block
        // finds the rule id under, here "_workflow.rule_id".
        QVariantMap options{{"url", url}, {"data_id", "&data_id"}, {"prefix", "_workflow"}};
        newRequest(caller, QString(), options, {});
        options.remove(QStringLiteral("input"));
        // Without a caller the option is left out altogether, which is not the same as passing an
        // empty session.
        if (!caller.isEmpty())
            options.insert(QStringLiteral("session_id"), QStringLiteral("&rest.header.apikey"));
        context->insert(QStringLiteral("data_id"), dataId);
        context->insert(QStringLiteral("_workflow.rule_id"), ruleId);
        return runBlock(QStringLiteral("FileWebHook"), options);
    }

    // The body of the receiver's only request once it is there.
    std::optional<QVariantMap> delivered(const Receiver& receiver)
    {
        if (!testsupport::spinUntil([&] { return receiver.requestCount() > 0; }, 20000))
            return std::nullopt;
        // An EXPECT, so a second request is reported as a failure while the first body still goes
        // back to the test.
        EXPECT_EQ(receiver.requestCount(), 1);
        return QJsonDocument::fromJson(receiver.requests().first().body).object().toVariantMap();
    }

    // The stored callback status and retry count of the file.
    static QString stored(const QString& dataId)
    {
        return sql(QStringLiteral("SELECT callback_status || '/' || callback_retry FROM scan.file WHERE data_id = '%1'")
                       .arg(dataId));
    }

    // With no retries allowed the first answer is final, so "200/0" is all a good delivery can
    // store.
    Running<tesk::core::WebhookResponser> responder{webhooktest::settings(0, 100, 100)};
    testsupport::LogCapture log;
};

TEST_F(FileWebhookIT, TheDocumentIsCutToWhatTheRuleGrantsTheCaller)
{
    const struct
    {
        const char* name;
        quint32 rule;
        QString caller;
        // Whether "scan_results" is in the document: it is from visibility level 2 upwards and is
        // cut at level 1.
        bool engineResults;
    } rows[] = {
        {"no session: the rule's everyone entry", 1, NOBODY, true},
        {"no visibility entries: everything", 2, NOBODY, true},
        {"roles granted nothing: level 1", 3, GRADED, false},
        {"no session under a rule for one role: level 1", 3, NOBODY, false},
        {"role 2 under its level-2 entry", 4, GRADED, true},
    };
    // Raised for each row, so every case has a file of its own, "cut-1" to "cut-5", and the stored
    // status can't come from an earlier case.
    quint64 requestId = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString dataId = QStringLiteral("cut-%1").arg(++requestId);
        insertRequest(requestId, dataId, 0, row.rule, QStringLiteral("r"));
        // A new receiver for each row, because delivered() expects exactly one request.
        Receiver receiver({200});
        ASSERT_TRUE(run(dataId, row.rule, row.caller, receiver.url()));
        const std::optional<QVariantMap> body = delivered(receiver);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->value("data_id"), dataId);
        // Present at every level, so a level 1 document is a cut one and not an empty one.
        EXPECT_TRUE(body->contains("file_info"));
        EXPECT_EQ(body->contains("scan_results"), row.engineResults);
        ASSERT_TRUE(testsupport::spinUntil([&] { return stored(dataId) == "200/0"; }, 20000)) << stored(dataId).toStdString();
    }
}

// A batch's result carries "batch_id" and goes whole even under a rule that
// grants the caller nothing.
TEST_F(FileWebhookIT, TheWholeDocumentGoesForFullVisibilityAndForABatchsResult)
{
    insertRequest(1, QStringLiteral("open"), 0, 2, QStringLiteral("Open"));
    // The batch and its member are both under rule 3, which grants only role 9. Anything cut by
    // the rule would therefore show in the comparison below.
    insertBatch(10, QStringLiteral("batched"), QStringLiteral("rule_id"), QStringLiteral("3"));
    insertRequest(2, QStringLiteral("member"), 0, 3, QStringLiteral("Closed"));
    sql(QStringLiteral("INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, batch_request_id) "
                       "VALUES (%1, 2, %1, 10)")
            .arg(OWN));
    for (const QString& dataId : {QStringLiteral("open"), QStringLiteral("batched")}) {
        SCOPED_TRACE(dataId.toStdString());
        Receiver receiver({200});
        ASSERT_TRUE(run(dataId, dataId == "open" ? 2 : 3, NOBODY, receiver.url()));
        const std::optional<QVariantMap> body = delivered(receiver);
        ASSERT_TRUE(body);
        // The expected document goes through JSON and back, as the delivered one did. Otherwise
        // equal numbers could differ in their integer types and the maps would not match.
        const QVariantMap whole =
            QJsonDocument::fromJson(QJsonDocument::fromVariant(documentOf(dataId, tesk::core::ScanLookUpType::DataId))
                                        .toJson())
                .object()
                .toVariantMap();
        // Full equality, for a rule without visibility entries and for the batch's result under
        // the closed rule alike.
        EXPECT_EQ(*body, whole);
        EXPECT_EQ(body->contains("batch_id"), dataId == "batched");
    }
}

TEST_F(FileWebhookIT, AnArchiveReportListsTheFirstFiftyOfItsChildren)
{
    insertRequest(1, QStringLiteral("arch"), 0, 2, QStringLiteral("Open"));
    // Request 1 is the archive, so 2 to 121 gives 120 children, more than two pages of 50.
    for (quint64 child = 2; child <= 121; ++child) {
        insertFile(child, QStringLiteral("child-%1").arg(child), QStringLiteral("request_type"),
                   QStringLiteral("'extracted'"));
        linkToArchive(child, 1);
    }
    Receiver receiver({200});
    ASSERT_TRUE(run(QStringLiteral("arch"), 2, NOBODY, receiver.url()));
    const std::optional<QVariantMap> body = delivered(receiver);
    ASSERT_TRUE(body);
    const QVariantMap extracted = body->value("extracted_files").toMap();
    // The first 50 of the 120; the report holds one page and the rest is not sent.
    EXPECT_EQ(extracted.value("files_in_archive").toList().size(), 50);
    EXPECT_EQ(extracted.value("first_index"), 0);
    EXPECT_EQ(extracted.value("page_size"), 50);
}

TEST_F(FileWebhookIT, TheStatusAndRetriesLandOnTheOptionsDataId)
{
    insertRequest(1, QStringLiteral("reported"), 0, 2, QStringLiteral("Open"));
    insertRequest(2, QStringLiteral("stored-on"), 0, 2, QStringLiteral("Open"));
    // Allows one retry, which the fixture's service does not. It takes that service's place in the
    // registry until the end of the test.
    Running<tesk::core::WebhookResponser> retrying(webhooktest::settings(1, 100, 100));
    registry.add<tesk::core::WebhookResponser>(retrying.responder.get());
    Receiver receiver({503});
    // "stored-on" is a literal, while the context's "data_id" variable names the other file. The
    // two ids differ so that the test can tell which of them the status is stored under.
    QVariantMap options{{"url", receiver.url()}, {"data_id", "stored-on"}, {"prefix", "_workflow"}};
    newRequest(NOBODY, QString(), options, {});
    options.remove(QStringLiteral("input"));
    context->insert(QStringLiteral("data_id"), QStringLiteral("reported"));
    context->insert(QStringLiteral("_workflow.rule_id"), 2);
    ASSERT_TRUE(runBlock(QStringLiteral("FileWebHook"), options));
    // The first 503 uses no retry and the second comes from the one allowed, so the final state is
    // "503/1" after two requests.
    ASSERT_TRUE(testsupport::spinUntil([] { return stored(QStringLiteral("stored-on")) == "503/1"; }, 20000))
        << stored(QStringLiteral("stored-on")).toStdString();
    EXPECT_EQ(receiver.requestCount(), 2);
    // The file named only by the context variable keeps its untouched status.
    EXPECT_EQ(stored(QStringLiteral("reported")), "0/0");
    retrying.destroy();
    // The local service is about to go out of scope, so the fixture's one is registered again.
    registry.add<tesk::core::WebhookResponser>(responder.responder.get());
}

TEST_F(FileWebhookIT, AnUnknownFileSendsNothingAndStillEndsTheBlockNormally)
{
    Receiver receiver({200});
    // True although nothing was found: an unknown file is logged and does not fail the block.
    ASSERT_TRUE(run(QStringLiteral("nowhere"), 2, NOBODY, receiver.url()));
    EXPECT_EQ(log.linesWithId(3704).size(), 1);
    EXPECT_TRUE(log.linesWithId(3704).first().contains("failed to get current request, data_id='nowhere'"))
        << log.linesWithId(3704).first().toStdString();
    // A delivery queued now would reach the receiver before this one.
    Receiver later({200});
    insertRequest(1, QStringLiteral("known"), 0, 2, QStringLiteral("Open"));
    ASSERT_TRUE(run(QStringLiteral("known"), 2, NOBODY, later.url()));
    ASSERT_TRUE(delivered(later));
    // The later delivery has arrived, so one queued for the unknown file would have arrived too.
    EXPECT_EQ(receiver.requestCount(), 0);
}

TEST_F(FileWebhookIT, AStoppedResponderLeavesTheDatabaseUntouched)
{
    insertRequest(1, QStringLiteral("quiet"), 0, 2, QStringLiteral("Open"));
    // Stopped but still registered, so the block finds the service and the service takes no
    // delivery.
    responder.stop();
    Receiver receiver({200});
    ASSERT_TRUE(run(QStringLiteral("quiet"), 2, NOBODY, receiver.url()));
    EXPECT_EQ(receiver.requestCount(), 0);
    // No attempt is noted and no failure either, so the callback still counts as pending in the
    // database.
    EXPECT_EQ(stored(QStringLiteral("quiet")), "0/0");
}

TEST_F(FileWebhookIT, ASigningRuleSignsTheBodyAndAMissingKeySendsTheErrorObject)
{
    tesk::rest::AsymmetricKeyManager keys;
    const quint64 keyId = webhooktest::generateSigningKey(registry, manager, setup, keys);
    ASSERT_NE(keyId, 0u);
    const QByteArray rules = webhooktest::signingRules(keyId);
    // Replaces the rules from SetUp. Rule 5 signs with the key just made, and rule 6 names a key
    // that the manager doesn't have.
    policy.store.loadNewConfigurationVariant(policyWith(rules.constData()));

    insertRequest(1, QStringLiteral("signed"), 0, 5, QStringLiteral("Signed"));
    insertRequest(2, QStringLiteral("unsigned"), 0, 6, QStringLiteral("Unknown key"));
    for (const QString& dataId : {QStringLiteral("signed"), QStringLiteral("unsigned")}) {
        SCOPED_TRACE(dataId.toStdString());
        Receiver receiver({200});
        ASSERT_TRUE(run(dataId, dataId == "signed" ? 5 : 6, NOBODY, receiver.url()));
        // Used only for its wait and its check for a single request; the headers have to be read
        // from the request itself.
        ASSERT_TRUE(delivered(receiver));
        const testsupport::TestRequest sent = receiver.requests().first();
        const QVariantMap body = QJsonDocument::fromJson(sent.body).object().toVariantMap();
        if (dataId == "signed") {
            EXPECT_FALSE(sent.headers.value(QByteArrayLiteral("digital_signature")).isEmpty());
            EXPECT_EQ(body.value("data_id"), dataId);
        } else {
            // Sent empty: the receiver still sees the signing was asked for.
            EXPECT_TRUE(sent.headers.contains(QByteArrayLiteral("digital_signature")));
            // The error object goes out in place of the document, so the receiver gets an answer
            // but no unsigned result.
            EXPECT_EQ(body.value("error_code"), -1);
            EXPECT_EQ(body.value("error_description"), "Encryption key not found.");
        }
    }
    // The key manager is a local of this test, so the registry has to drop it first.
    registry.add<tesk::rest::AsymmetricKeyManager>(nullptr);
}

} // namespace

} // namespace filewebhookblock_it
