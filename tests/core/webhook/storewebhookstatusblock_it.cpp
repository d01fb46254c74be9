// "StoreWebhookStatus" against the real scan database and the real user
// manager with canned callers: who may read a request's webhook state, and
// what the state says before, during and after a delivery.

#include "core/webhook/storewebhookstatusblock.h"

#include "../results/resultqueryfixture.h"
#include "webhooktestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "core/webhook/webhookdelivery.h"
#include "support/eventloopwait.h"

#include <gtest/gtest.h>

namespace storewebhookstatusblock_it {

namespace {

using namespace resultquerytest;

// Callers beside the fixture's, by their "fetch" right: ["selfonly"] (ids 7
// and 11), ["anyone"] (8), ["selfonly", "anyone"] (9) and [] (10). The
// fixture's ROLELESS (4) holds no "fetch" at all.
const QString SELF = QStringLiteral("e7");
const QString ANY = QStringLiteral("f8");
const QString BOTH = QStringLiteral("a9");
const QString EMPTY = QStringLiteral("aa10");
const QString OTHER_SELF = QStringLiteral("bb11");
// SetUp registers no caller under this key, so a run with it shows what a credential that belongs
// to nobody gets.
const QString UNKNOWN_KEY = QStringLiteral("ffff");
// SetUp gives callers.add no id, so this number and EMPTY_ID have to agree with the ids the
// callers end up with. If they drift apart, the rows "owned" and "emptyowned" belong to somebody
// else and the expected codes no longer fit.
constexpr quint32 SELF_ID = 7;
constexpr quint32 EMPTY_ID = 10;

// Both URLs are only stored and read back as text. The one delivery in this suite goes to the URL
// of a live Receiver instead.
const QString HOOK = QStringLiteral("http://127.0.0.1:9/hook");
const QString SANITIZED_HOOK = QStringLiteral("http://127.0.0.1:9/sanitized");

// Puts requests with chosen owners and callback URLs into the scan database, runs the block on
// them as a chosen caller and hands back the two variables the block may leave.
class StoreWebhookStatusIT : public ResultQueryIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("webhookstatus_it"), QStringLiteral("webhookstatus-core"));
    }

    void SetUp() override
    {
        // The base goes first, because the lines below add to the callers it provides.
        ResultQueryIT::SetUp();
        // fetch({}) still puts the key "fetch" into the rights, with an empty list. That makes
        // EMPTY a different case from ROLELESS, which lacks the key.
        const auto fetch = [](QStringList levels) { return QVariantMap{{"fetch", levels}}; };
        callers.add(SELF, QStringLiteral("self"), fetch({"selfonly"}));
        callers.add(ANY, QStringLiteral("any"), fetch({"anyone"}));
        callers.add(BOTH, QStringLiteral("both"), fetch({"selfonly", "anyone"}));
        callers.add(EMPTY, QStringLiteral("empty"), fetch({}));
        callers.add(OTHER_SELF, QStringLiteral("otherself"), fetch({"selfonly"}));
    }

    // A file of the owner (0: none) with the callback URLs given.
    static void insertHooked(quint64 requestId, const QString& dataId, quint32 owner, const QString& url = HOOK,
                             const QString& sanitizedUrl = QString(), qint64 received = 1700000000123)
    {
        // A single arg() fills the lowest marker left: the owner goes to %1, the two-string form
        // then fills %2 and %3 in one pass, and the receive time ends up in %4.
        insertFile(requestId, dataId,
                   QStringLiteral("request_type, user_id, callback_url, sanitized_callback_url, "
                                  "receive_data_timestamp"),
                   QStringLiteral("'rest', %1, '%2', '%3', %4").arg(owner).arg(url, sanitizedUrl).arg(received));
    }

    // Holds both outcomes side by side, so a test can check that a run left either an error code
    // or a status and not both.
    struct Run
    {
        QString error; // the code left under "error"; empty when none
        // Invalid when the block wrote no status, as on each refusal.
        QVariant status;
    };

    // Runs the block for the data id as the caller (a key, COOKIE_SESSION
    // for a cookie session without its token, NOBODY for no credential).
    Run run(const QString& dataId, const QString& caller)
    {
        // A value with a leading "&" refers to a context variable, here the route parameter and
        // the API key header. "output" and "error" are the names of the variables the block
        // writes, which are read back below.
        QVariantMap options{{"data_id", "&rest.params.1"}, {"output", "status"}, {"error", "error"},
                            {"session_id", "&rest.header.apikey"}};
        newRequest(caller, QString(), options, {});
        // The block gets its data id through "data_id" alone, so no "input" option may reach it.
        options.remove(QStringLiteral("input"));
        // This is the variable "&rest.params.1" refers to, so it has to be in the context before
        // the block runs.
        context->insert(QStringLiteral("rest.params.1"), dataId);
        // Expected to be true for refused callers too: a refusal is an answer in the error
        // variable, not a failure of the block.
        EXPECT_TRUE(runBlock(QStringLiteral("StoreWebhookStatus"), options));
        return {variable(QStringLiteral("error")).toString(), variable(QStringLiteral("status"))};
    }

    // The status map as compact JSON, whose keys come out sorted.
    QString statusJson(const QString& dataId, const QString& caller = NOBODY)
    {
        // After an unexpected error the status is invalid and toMap() gives an empty map, so the
        // caller's comparison fails along with the check below.
        const Run result = run(dataId, caller);
        EXPECT_EQ(result.error, QString());
        return QString::fromUtf8(tesk::compactJson(result.status.toMap()));
    }

    testsupport::LogCapture log;
};

// The code tells apart why a caller is refused. On an owned request a stranger without "anyone"
// gets APIKEY_INVALID, while the owner without a usable "fetch" level gets PERMISSION_DENIED. On
// an ownerless request no credential is needed, yet a known caller without "anyone" is still
// denied.
TEST_F(StoreWebhookStatusIT, OnlyTheOwnerWithAFetchRightOrACallerOfAnyoneReadsAnOwnedRequest)
{
    insertHooked(1, QStringLiteral("owned"), SELF_ID);
    insertHooked(2, QStringLiteral("ownerless"), 0);
    insertHooked(3, QStringLiteral("emptyowned"), EMPTY_ID);
    // This owner and the next one hold their own request but no usable "fetch" level, which
    // separates the check of the right from the check of the ownership.
    insertHooked(4, QStringLiteral("rolelessowned"), ROLELESS_ID);
    // Owned by SELF but stored without callback columns, so the answer has to come from the
    // missing URL and not from the owner.
    insertFile(5, QStringLiteral("nohook"), QStringLiteral("request_type, user_id"),
               QStringLiteral("'rest', %1").arg(SELF_ID));

    const struct
    {
        const char* dataId;
        QString caller;
        QString expected; // empty: the status map
    } rows[] = {
        {"owned", SELF, {}},
        {"owned", ANY, {}},
        {"owned", BOTH, {}},
        {"owned", OTHER_SELF, "APIKEY_INVALID"},
        {"owned", EMPTY, "APIKEY_INVALID"},
        {"owned", ROLELESS, "APIKEY_INVALID"},
        {"owned", UNKNOWN_KEY, "APIKEY_INVALID"},
        {"owned", COOKIE_SESSION, "APIKEY_INVALID"},
        {"owned", NOBODY, "APIKEY_MISSING"},
        {"emptyowned", EMPTY, "PERMISSION_DENIED"},
        {"rolelessowned", ROLELESS, "PERMISSION_DENIED"},
        {"ownerless", NOBODY, {}},
        {"ownerless", ANY, {}},
        {"ownerless", BOTH, {}},
        {"ownerless", SELF, "PERMISSION_DENIED"},
        {"ownerless", EMPTY, "PERMISSION_DENIED"},
        {"ownerless", ROLELESS, "PERMISSION_DENIED"},
        {"ownerless", UNKNOWN_KEY, "APIKEY_INVALID"},
        {"ownerless", COOKIE_SESSION, "APIKEY_INVALID"},
        // Said before anybody is checked.
        {"nohook", UNKNOWN_KEY, "NO_CALLBACKURL_SET"},
        {"nohook", NOBODY, "NO_CALLBACKURL_SET"},
        {"0123456789abcdef0123456789abcdef", SELF, "DATAID_NOT_FOUND"},
        {"0123456789abcdef0123456789abcdef", ANY, "DATAID_NOT_FOUND"},
        {"0123456789abcdef0123456789abcdef", NOBODY, "DATAID_NOT_FOUND"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.dataId) + " as '" + row.caller.toStdString() + "'");
        const Run result = run(QString::fromLatin1(row.dataId), row.caller);
        EXPECT_EQ(result.error, row.expected);
        // A refused caller must not find a status beside the error code.
        EXPECT_EQ(result.status.isValid(), row.expected.isEmpty());
        if (row.expected.isEmpty()) {
            // Shows that the map belongs to the request asked for, as several readable ones are
            // stored at once.
            EXPECT_EQ(result.status.toMap().value(QStringLiteral("data_id")), QString::fromLatin1(row.dataId));
        }
    }
}

// The requests here have no owner, so statusJson can read them as NOBODY. Whole JSON texts are
// compared, so an added, missing or renamed key fails as well.
TEST_F(StoreWebhookStatusIT, TheMapCarriesBothUrlsTheirStatusesAndTheReceiveTimeInUtc)
{
    // A receive time of 0 is a real time and has to come out as the start of 1970, not as an empty
    // text.
    insertHooked(1, QStringLiteral("epoch"), 0, HOOK, QString(), 0);
    // Without a receive time of its own this row takes the default 1700000000123 ms, which is
    // 2023-11-14T22:13:20.123Z with the milliseconds kept.
    insertHooked(2, QStringLiteral("sanitizedonly"), 0, QString(), SANITIZED_HOOK);
    insertHooked(3, QStringLiteral("both"), 0, HOOK, SANITIZED_HOOK);
    // insertHooked leaves the status columns alone. Two different values, 202 and 444, show that
    // neither status is reported in the other's place.
    sql(QStringLiteral("UPDATE scan.file SET callback_status = 202, sanitized_callback_status = 444 "
                       "WHERE data_id = 'both'"));
    // A batch is found by its data id just as a file is. 86400000 ms is exactly one day, hence
    // 1970-01-02T00:00:00.000Z.
    insertBatch(4, QStringLiteral("batch"), QStringLiteral("callback_url, receive_data_timestamp"),
                QStringLiteral("'%1', 86400000").arg(HOOK));

    EXPECT_EQ(statusJson(QStringLiteral("epoch")),
              QStringLiteral(R"({"data_id":"epoch","request_time":"1970-01-01T00:00:00.000Z",)"
                             R"("sanitization_callback":{"status_code":0,"url":""},"status_code":0,)"
                             R"("url":"http://127.0.0.1:9/hook"})"));
    EXPECT_EQ(statusJson(QStringLiteral("sanitizedonly")),
              QStringLiteral(R"({"data_id":"sanitizedonly","request_time":"2023-11-14T22:13:20.123Z",)"
                             R"("sanitization_callback":{"status_code":0,"url":"http://127.0.0.1:9/sanitized"},)"
                             R"("status_code":0,"url":""})"));
    EXPECT_EQ(statusJson(QStringLiteral("both")),
              QStringLiteral(R"({"data_id":"both","request_time":"2023-11-14T22:13:20.123Z",)"
                             R"("sanitization_callback":{"status_code":444,"url":"http://127.0.0.1:9/sanitized"},)"
                             R"("status_code":202,"url":"http://127.0.0.1:9/hook"})"));
    EXPECT_EQ(statusJson(QStringLiteral("batch")),
              QStringLiteral(R"({"data_id":"batch","request_time":"1970-01-02T00:00:00.000Z",)"
                             R"("sanitization_callback":{"status_code":0,"url":""},"status_code":0,)"
                             R"("url":"http://127.0.0.1:9/hook"})"));
}

// The first attempt fails and the receiver holds the retry open: the
// delivery is not final, so both statuses read 0; once the receiver is gone
// the retry fails too and its final status is there.
TEST_F(StoreWebhookStatusIT, BothStatusesReadZeroWhileTheDeliveryIsRetryingAndTheFinalStatusAfterwards)
{
    // One retry after 100 ms, and a transfer time-out of 600000 ms, so that the retry held open
    // cannot time out while the test looks at the status.
    webhooktest::Running<tesk::core::WebhookResponser> responder{webhooktest::settings(1, 100, 100, 600000)};
    // Answers 503 first and leaves the second request without a reply. Held by pointer so that the
    // test can take the receiver away in the middle of the delivery.
    auto receiver = std::make_unique<webhooktest::Receiver>(QList<int>{503, 0});
    insertHooked(1, QStringLiteral("retried"), 0, receiver->url(), SANITIZED_HOOK);
    tesk::core::webhookdelivery::deliver(*db, *responder, QStringLiteral("retried"), receiver->url(),
                                         QByteArrayLiteral("{}"), {});

    // The second request is the retry, so from here on the first attempt has failed and the
    // delivery is still open.
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver->requestCount() == 2; }, webhooktest::waitMs));
    const QVariantMap during = run(QStringLiteral("retried"), NOBODY).status.toMap();
    EXPECT_EQ(during.value(QStringLiteral("status_code")).toUInt(), 0u);
    EXPECT_EQ(during.value(QStringLiteral("sanitization_callback")).toMap().value(QStringLiteral("status_code")).toUInt(),
              0u);
    // Ends the open retry with a network error. With the only retry used up, the delivery becomes
    // final with 444.
    receiver.reset();

    // The sanitized status is written as its delivery would write it.
    db->updateSanitizedCallbackStatus(QStringLiteral("retried"), 1, 201);
    // The final status arrives in the database some time after the receiver is gone, so the block
    // is run again until it shows.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            return run(QStringLiteral("retried"), NOBODY).status.toMap().value(QStringLiteral("status_code")).toUInt()
                == 444;
        },
        webhooktest::waitMs));
    // Read once more after the 444 has arrived: the sanitized status must still be 201, untouched
    // by the other delivery's end.
    const QVariantMap after = run(QStringLiteral("retried"), NOBODY).status.toMap();
    EXPECT_EQ(after.value(QStringLiteral("sanitization_callback")).toMap().value(QStringLiteral("status_code")).toUInt(),
              201u);
    responder.destroy();
}

} // namespace

} // namespace storewebhookstatusblock_it
