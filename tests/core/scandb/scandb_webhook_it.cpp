/*
 * Checks how the scan database service records the delivery of callbacks: final statuses, retry
 * counts and addresses. Rows are put into the database directly and requests into the cache
 * separately, so that a test can pick which of the two knows a data id. After each update the
 * tests compare three places: the cached request, the calls the recording worker received, and the
 * stored row. Two further tests read unfinished deliveries back after a restart and hand malformed
 * id lists to the lookups.
 */
#include "core/ownscandb.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

using tesk::core::CachedScanRequest;
using testsupport::LogCapture;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;
using testsupport::scanRequest;

namespace {

// The module is started once for the whole suite under its own names. The service and its worker
// come from the base fixture, whose helpers insert rows without touching the cache; a test that
// needs a cached request calls cache() as well.
class ScanWebhookIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("scanwebhook_it"), QStringLiteral("webhook-core")); }

    // A column of the file or batch row of a data id, as text.
    static QString stored(const char* table, const QString& dataId, const char* column)
    {
        // The three texts go in through one arg() call, which replaces the places in a single
        // pass, so a percent sign in a data id is not taken for another place. The data id is put
        // between quotes as it is and must not contain one.
        return sql(QStringLiteral("SELECT %1 FROM %2 WHERE data_id = '%3'")
                       .arg(QLatin1String(column), QLatin1String(table), dataId));
    }

    // Caches a request of the data id, type and request id.
    void cache(const QString& dataId, quint64 requestId, const QString& type = QStringLiteral("rest"))
    {
        // The request id has to be that of the row inserted beforehand, or updates that go by the
        // cached id miss that row.
        ScanRequest request = scanRequest(dataId, type);
        request.requestId = requestId;
        // With both flags false this hands nothing to the worker, which lets the tests compare its
        // complete list of calls.
        db->addToCache(request, false, false);
    }

    ScanRequest cached(const QString& dataId)
    {
        // For a data id that is not cached the callback does not run and a default-built request
        // comes back, so cache the id before reading it here.
        ScanRequest copy;
        ScanDbTestAccess::update(*db, dataId, [&](CachedScanRequest& entry) { copy = *entry.request; });
        return copy;
    }
};

TEST_F(ScanWebhookIT, AFinalStatusReachesTheCachedRequestTheWorkerAndTheRowAndAnUncachedOneOnlyTheRow)
{
    insertFile(1, QStringLiteral("cached"));
    insertFile(2, QStringLiteral("uncached"));
    insertBatch(3, QStringLiteral("batch"));
    cache(QStringLiteral("cached"), 1);

    db->updateCallbackStatus(QStringLiteral("cached"), 200);
    db->updateCallbackStatus(QStringLiteral("uncached"), 444);
    // The low 16 bits travel.
    db->updateCallbackStatus(QStringLiteral("batch"), 70000);

    // Three updates give one call: the file and the batch that are not cached do not reach the
    // worker.
    EXPECT_EQ(worker->calls(), QStringList{QStringLiteral("updateCachedCallbackStatus cached 200")});
    EXPECT_EQ(cached(QStringLiteral("cached")).callbackStatus, 200u);
    EXPECT_EQ(stored("scan.file", QStringLiteral("cached"), "callback_status"), QStringLiteral("200"));
    EXPECT_EQ(stored("scan.file", QStringLiteral("uncached"), "callback_status"), QStringLiteral("444"));
    // 70000 - 65536 = 4464, the part of the status that fits 16 bits.
    EXPECT_EQ(stored("scan.batch", QStringLiteral("batch"), "callback_status"), QStringLiteral("4464"));
}

TEST_F(ScanWebhookIT, AFilesRetryIsCountedInTheRowAloneASanitizedOutputsAlsoInTheCache)
{
    insertFile(7, QStringLiteral("d"));
    cache(QStringLiteral("d"), 7);

    db->updateCallbackRetry(QStringLiteral("d"), 3);
    // The row below holds 3 while the copy still says 0: code that needs a file's retry count has
    // to ask the database, not the cached request.
    EXPECT_EQ(cached(QStringLiteral("d")).callbackRetry, 0u);
    EXPECT_EQ(worker->calls(), QStringList());
    EXPECT_EQ(stored("scan.file", QStringLiteral("d"), "callback_retry"), QStringLiteral("3"));

    db->updateSanitizedCallbackRetry(QStringLiteral("d"), 7, 2);
    db->updateSanitizedCallbackStatus(QStringLiteral("d"), 7, 201);
    EXPECT_EQ(cached(QStringLiteral("d")).sanitizedCallbackRetry, 2u);
    EXPECT_EQ(cached(QStringLiteral("d")).sanitizedCallbackStatus, 201u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(worker->calls(), (QStringList{"updateCachedSanitizedCallbackRetry d 2",
                                            "updateCachedSanitizedCallbackStatus d 201"}));
    EXPECT_EQ(stored("scan.file", QStringLiteral("d"), "sanitized_callback_retry"), QStringLiteral("2"));
    EXPECT_EQ(stored("scan.file", QStringLiteral("d"), "sanitized_callback_status"), QStringLiteral("201"));
}

TEST_F(ScanWebhookIT, ABatchsCallbackAddressGoesUnderItsCachedRequestIdAndUnderZeroWhenUncached)
{
    insertBatch(5, QStringLiteral("cached"));
    insertBatch(6, QStringLiteral("uncached"));
    // Shows what an uncached batch sends: request id 0.
    insertBatch(0, QStringLiteral("zero"));
    cache(QStringLiteral("cached"), 5, QStringLiteral("batch"));

    db->insertCallbackUrl(QStringLiteral("cached"), QStringLiteral("http://a"));
    db->insertCallbackUrl(QStringLiteral("uncached"), QStringLiteral("http://b"));

    EXPECT_EQ(cached(QStringLiteral("cached")).callbackUrl, QStringLiteral("http://a"));
    EXPECT_EQ(stored("scan.batch", QStringLiteral("cached"), "callback_url"), QStringLiteral("http://a"));
    // The row of batch 6 stays without an address: its id is known only through the cache, so the
    // statement goes to request 0 and fills the row 'zero' instead.
    EXPECT_EQ(stored("scan.batch", QStringLiteral("uncached"), "callback_url"), QString());
    EXPECT_EQ(stored("scan.batch", QStringLiteral("zero"), "callback_url"), QStringLiteral("http://b"));
    EXPECT_EQ(worker->calls(), QStringList());
}

TEST_F(ScanWebhookIT, UnfinishedDeliveriesAndTheirRetryCountsSurviveARestart)
{
    // An unknown data id counts as no retries, not as an error.
    EXPECT_EQ(db->getCallbackRetry(QStringLiteral("none")), 0);
    insertFile(1, QStringLiteral("f"), QStringLiteral("callback_url"), QStringLiteral("'http://f'"));
    insertBatch(2, QStringLiteral("b"), QStringLiteral("callback_url"), QStringLiteral("'http://b'"));
    insertFile(3, QStringLiteral("delivered"), QStringLiteral("callback_url, callback_status"),
               QStringLiteral("'http://d', 200"));
    insertBatch(4, QStringLiteral("no address"));
    insertFile(5, QStringLiteral("theirs"), QStringLiteral("callback_url"), QStringLiteral("'http://t'"), 44);
    insertFile(6, QStringLiteral("s"), QStringLiteral("sanitized_callback_url, sanitized_callback_retry"),
               QStringLiteral("'http://s', 2"));
    insertFile(7, QStringLiteral("s done"), QStringLiteral("sanitized_callback_url, sanitized_callback_status"),
               QStringLiteral("'http://s2', 200"));
    // Never summed up: the file's children are counted from the links.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (300, 8, 1), (300, 9, 1)"));
    // Neither id is cached in this test, so the counts read after start() can only come from the
    // rows.
    db->updateCallbackRetry(QStringLiteral("f"), 4);
    db->updateCallbackRetry(QStringLiteral("b"), 1);

    start();

    EXPECT_EQ(db->getCallbackRetry(QStringLiteral("f")), 4);
    EXPECT_EQ(db->getCallbackRetry(QStringLiteral("b")), 1);
    const QList<QString> files = db->queryInCompletedFilesCallback();
    const QList<QString> batches = db->queryInCompletedBatchesCallback();
    // Request ids come back as text. Row 3 is left out because it has a final status, rows 6 and 7
    // because they carry only a sanitized address, and row 5, whose last argument is 44, is left
    // out too.
    EXPECT_EQ(files, QList<QString>{QStringLiteral("1")});
    EXPECT_EQ(batches, QList<QString>{QStringLiteral("2")});

    const QVariantList sanitized = db->queryInCompletedSanitizedCallback();
    // Fatal, because constFirst() below needs an element. Of the two sanitized addresses, the one
    // with status 200 is finished.
    ASSERT_EQ(sanitized.size(), 1);
    const QVariantMap callback = sanitized.constFirst().toMap();
    EXPECT_EQ(callback.keys(), (QStringList{"data_id", "retry", "url"}));
    EXPECT_EQ(callback.value(QStringLiteral("data_id")).toString(), QStringLiteral("s"));
    EXPECT_EQ(callback.value(QStringLiteral("url")).toString(), QStringLiteral("http://s"));
    EXPECT_EQ(callback.value(QStringLiteral("retry")).toInt(), 2);

    // The ids found above, joined by commas, are the input of this second lookup, which builds the
    // full requests.
    const auto fileRequests = db->queryInCompletedFileRequestsCallback(files.join(QLatin1Char(',')));
    ASSERT_EQ(fileRequests.size(), 1);
    EXPECT_EQ(fileRequests.constFirst()->dataId, QStringLiteral("f"));
    EXPECT_EQ(fileRequests.constFirst()->callbackRetry, 4u);
    EXPECT_EQ(fileRequests.constFirst()->parentDataId, QString());
    // The two links inserted above name request 1 as their archive, so the count is 2 although the
    // row itself was never given one.
    EXPECT_EQ(fileRequests.constFirst()->extractedNum, 2);
    // This lookup goes by the ids alone: batch 4 is returned although it has no address and was
    // missing from the list of unfinished batches.
    const auto batchRequests = db->queryInCompletedBatchRequestsCallback(QStringLiteral("2,4"));
    ASSERT_EQ(batchRequests.size(), 2);
    EXPECT_EQ(batchRequests.at(0)->dataId, QStringLiteral("b"));
    EXPECT_EQ(batchRequests.at(0)->callbackUrl, QStringLiteral("http://b"));
    EXPECT_EQ(batchRequests.at(1)->dataId, QStringLiteral("no address"));
}

TEST_F(ScanWebhookIT, AMalformedListOfIdsIsRefusedAndGivesNothing)
{
    insertFile(1, QStringLiteral("f"));
    LogCapture log;
    // A foreign separator, an empty element, an empty list and a piece of SQL. The whole list is
    // refused even where it starts with a valid id, so row 1 is not returned for it.
    for (const char* ids : {"1;x", "1,,2", "", "1) OR (1=1"}) {
        SCOPED_TRACE(ids);
        EXPECT_TRUE(db->queryInCompletedFileRequestsCallback(QString::fromLatin1(ids)).isEmpty());
        EXPECT_TRUE(db->queryInCompletedBatchRequestsCallback(QString::fromLatin1(ids)).isEmpty());
    }
    // Four lists through two lookups give four entries of each log id, so the empty list is
    // reported like the others.
    EXPECT_EQ(log.countId(4436), 4);
    EXPECT_EQ(log.countId(4437), 4);
}

} // namespace
