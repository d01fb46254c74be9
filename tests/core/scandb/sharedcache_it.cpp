/*
 * Runs a ScanDb in shared mode against a real database and checks what its SharedCachingWorker
 * leaves in the cached_scan tables, where other cores can see this core's requests. Inserting a
 * record and deleting old rows happen on the calling thread; the other writes are queued to an
 * updater, so tests call flush() before they look at the tables. The worker tracks the ids it has
 * recorded and the ids it has removed, and drops writes keyed by a data id that it has no record
 * of. Other tests call the database layer directly through d(), without the queue. Tables are
 * emptied and the ScanDb is rebuilt for each test.
 */
#include "core/scandb/sharedcachingworker.h"

#include "cachedrequesttestsupport.h"
#include "core/ownscandb.h"
#include "scantestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "core/scandb/scandb_p.h"

#include "support/qtprinters.h"

#include <QtCore/QMetaObject>
#include <QtCore/QMutexLocker>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tesk::core {

// The updater's queue and the worker's bookkeeping.
class SharedCachingWorkerTestAccess
{
public:
    // Returns once every write queued before the call has run.
    static void flush(SharedCachingWorker& worker)
    {
        // Posts an empty call to the updater's thread and waits for it. Qt delivers queued calls
        // to one object in the order they were posted, so the writes sent earlier have run by
        // then. Called from the updater's own thread this would deadlock, as the thread would wait
        // for itself.
        QMetaObject::invokeMethod(worker.updater.get(), [] {}, Qt::BlockingQueuedConnection);
    }
    static QList<QString> removedIds(SharedCachingWorker& worker)
    {
        // The list is copied under the worker's mutex, because workflow threads may change it at
        // the same time. The caller gets a snapshot, oldest removal first.
        QMutexLocker locker(&worker.mutex);
        return worker.removedIds;
    }
    static QSet<QString> recordedIds(SharedCachingWorker& worker)
    {
        // Taken under the same mutex as the removed list, but in a separate call, so the two
        // snapshots fit together only while no other thread is using the worker.
        QMutexLocker locker(&worker.mutex);
        return worker.recordedIds;
    }
    // Read with load() and without the mutex that guards the two id collections.
    static int cacheSize(const SharedCachingWorker& worker) { return worker.cacheSize.load(); }
};

} // namespace tesk::core

using tesk::Verdict;
using tesk::core::CachingWorker;
using tesk::core::CoreConfigLoader;
using tesk::core::DbModeType;
using tesk::core::ScanDb;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;
using tesk::core::ScanResult;
using tesk::core::SharedCachingWorker;
using tesk::core::SharedCachingWorkerTestAccess;

namespace {

// SetUp() empties these tables in this order. The scan tables belong to the list because tests
// that go through ScanDb, and not straight to the worker, may leave rows there too.
const QString TABLES[] = {"scan.file", "scan.batch", "scan.result", "scan.archive_link", "scan.batch_link",
                          "cached_scan.request", "cached_scan.result", "cached_scan.estimate_size"};

// The columns that the keyed writes of the worker set.
const QString KEYED_COLUMNS = QStringLiteral(
    "filetype_details, sanitized_details, dlp_details, latest_processed_name, extracted_num, download_progress, "
    "callback_status, sanitized_callback_status, sanitized_callback_retry, user_data, md5, parent_data_id");

// A core in the shared database mode whose instance id is 300, above a
// byte, beside a second core of the same database, instance 44 (300's low
// byte). A process loads one database module, so the second core's rows are
// written and read with plain SQL. Every test starts from empty tables.
class SharedCacheIT : public testsupport::OwnScanDbIT
{
protected:
    // Starts the module once for the suite. The second core exists merely as a registered row; no
    // process runs behind instance 44.
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("sharedcache_it"), QStringLiteral("shared-core"));
        sql(QStringLiteral("INSERT INTO register.instance (instance_id, instance_name) VALUES (44, 'other-core')"));
    }

    void SetUp() override
    {
        // The database outlives the single test, so rows of the previous one are removed here,
        // before the new ScanDb starts and could see them.
        for (const QString& table : TABLES)
            sql(QStringLiteral("DELETE FROM ") + table);
        db = started(DbModeType::Shared);
        // The worker belongs to db and is only borrowed here. The cast gives null if the mode led
        // to another kind of worker, in which case the tests would have nothing to check. The
        // pointer dangles as soon as db is reset or replaced.
        worker = dynamic_cast<SharedCachingWorker*>(ScanDbTestAccess::worker(*db));
        ASSERT_NE(worker, nullptr);
    }

    // Ends the ScanDb, and the worker with it, before the next SetUp() empties the tables.
    void TearDown() override { db.reset(); }

    std::unique_ptr<ScanDb> started(DbModeType mode)
    {
        // The mode goes into the ini file as its number, since the ScanDb takes its settings from
        // a loaded configuration and not from a parameter.
        const QString path = files.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode="
                                            + QByteArray::number(int(mode)) + "\ninstance_name=shared-core\n");
        // Kept as a member because the registry receives a plain pointer to it. Assigning a new
        // one destroys the old, so a running db has to be reset before this function is called
        // again.
        config = std::make_unique<CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
        registry.add(manager);
        registry.add(config.get());
        auto started = std::make_unique<ScanDb>(&registry);
        started->init();
        return started;
    }

    static int count(const QString& table, const QString& where)
    {
        // The condition is pasted into the statement as it stands, so text values in it need their
        // own quotes.
        return sql(QStringLiteral("SELECT count(*) FROM %1 WHERE %2").arg(table, where)).toInt();
    }
    // Columns of this core's cached row of a data id as one text; empty
    // when there is no row.
    static QString row(const QString& dataId, const QString& columns)
    {
        // Postgres writes a row as text in parentheses: (a,b). A value with a space, comma or
        // quote is put in double quotes, quotes inside it are doubled, and an empty text appears
        // as "". The expected strings in the tests follow this form.
        return sql(QStringLiteral("SELECT row(%1)::text FROM cached_scan.request "
                                  "WHERE instance_id = 300 AND data_id = '%2'")
                       .arg(columns, dataId));
    }
    // A cached row of this core written behind the worker's back.
    static void seedRow(const QString& dataId, quint64 requestId)
    {
        // The worker does not learn of this row, so the data id is in neither of its collections,
        // although the database has it.
        sql(QStringLiteral("INSERT INTO cached_scan.request (instance_id, request_id, data_id) VALUES (300, %1, '%2')")
                .arg(requestId)
                .arg(dataId));
    }

    void flush() { SharedCachingWorkerTestAccess::flush(*worker); }

    // Every write of the worker that is keyed by a data id, each with a
    // value made from tag.
    void sendKeyedWrites(const QString& dataId, quint64 requestId, int tag)
    {
        // For tag 5 the three JSON columns get {"tag":5}, the names "name 5" and "parent 5", and
        // the numbers 5.
        const QString json = QStringLiteral(R"({"tag":%1})").arg(tag);
        ScanRequest request = testsupport::scanRequest(dataId);
        request.requestId = requestId;
        request.userData = QStringLiteral("user %1").arg(tag);
        request.md5 = QStringLiteral("md5 %1").arg(tag);
        // The whole-request writes first: they would overwrite the others.
        worker->updateCachingRecord(request);
        // Unlike the data-id calls below, this one finds its row by the request id, so the request
        // id passed in has to be that of the cached row.
        worker->updateCacheOnFileDownloaded(request);
        worker->updateFiletypeCR(dataId, json);
        worker->updateDSDetailsCR(dataId, json);
        worker->updateDLPDetailsCR(dataId, json);
        worker->setCachedLatestProcessedName(dataId, QStringLiteral("name %1").arg(tag));
        // The exception to the tag: each call adds one to the counter, so a single round raises it
        // by 1 whatever the tag is.
        worker->increaseCachedExtractedNum(dataId);
        worker->updateCachedDownloadProgress(dataId, tag);
        worker->updateCachedCallbackStatus(dataId, tag);
        worker->updateCachedSanitizedCallbackStatus(dataId, tag);
        worker->updateCachedSanitizedCallbackRetry(dataId, tag);
        worker->updateCachedParentDataId(dataId, requestId, QStringLiteral("parent %1").arg(tag));
    }

    // Writes that are kept by request id, whatever the data id.
    void sendRequestIdWrites(const QString& dataId, quint64 requestId)
    {
        // filledScanResult() carries a request id of its own, 12, which has to be replaced for the
        // result to be stored under the wanted request.
        ScanResult result = testsupport::filledScanResult();
        result.requestId = requestId;
        worker->updateCachedScanResults(dataId, {result}, 1);
        // The estimate has to exist before its current size can be updated. Together the two calls
        // leave 1000/400, the text that estimateOf() answers.
        worker->insertSizeEstmate(requestId, dataId, 1000);
        worker->updateCurrentExtractedSize(requestId, dataId, 400);
    }
    static QString estimateOf(quint64 requestId)
    {
        // Estimated and current size in one text, such as 1000/400. Without a row the text is
        // empty.
        return sql(QStringLiteral("SELECT estimated_size || '/' || current_size FROM cached_scan.estimate_size "
                                  "WHERE instance_id = 300 AND request_id = %1")
                       .arg(requestId));
    }
    static int resultsOf(quint64 requestId)
    {
        // Results are counted under the instance and the request id; the data id plays no part.
        return count(QStringLiteral("cached_scan.result"),
                     QStringLiteral("instance_id = 300 AND request_id = %1").arg(requestId));
    }

    // Hides the base's recording worker: this suite keeps the real one.
    SharedCachingWorker* worker = nullptr;
};

// Every field that the cached row holds, compared one by one.
void expectSameCachedFields(const ScanRequest& actual, const ScanRequest& expected)
{
    // Expectations, not assertions, so that one run lists all the fields that differ. estimateSize
    // and currentSize are left out: they are kept in cached_scan.estimate_size and not in the
    // request's row.
    EXPECT_EQ(actual.requestId, expected.requestId);
    EXPECT_EQ(actual.requestType, expected.requestType);
    EXPECT_EQ(actual.userAgent, expected.userAgent);
    EXPECT_EQ(actual.dataId, expected.dataId);
    EXPECT_EQ(actual.uploadTimestamp, expected.uploadTimestamp);
    EXPECT_EQ(actual.startTime, expected.startTime);
    EXPECT_EQ(actual.duration, expected.duration);
    EXPECT_EQ(actual.verdict, expected.verdict);
    EXPECT_EQ(actual.blocked, expected.blocked);
    EXPECT_EQ(actual.blockedReason, expected.blockedReason);
    EXPECT_EQ(actual.source, expected.source);
    EXPECT_EQ(actual.ruleId, expected.ruleId);
    EXPECT_EQ(actual.userId, expected.userId);
    EXPECT_EQ(actual.md5, expected.md5);
    EXPECT_EQ(actual.sha1, expected.sha1);
    EXPECT_EQ(actual.sha256, expected.sha256);
    EXPECT_EQ(actual.displayName, expected.displayName);
    EXPECT_EQ(actual.size, expected.size);
    EXPECT_EQ(actual.workflow, expected.workflow);
    EXPECT_EQ(actual.scanDuration, expected.scanDuration);
    EXPECT_EQ(actual.actionRan, expected.actionRan);
    EXPECT_EQ(actual.actionFailed, expected.actionFailed);
    EXPECT_EQ(actual.filetypeDetails, expected.filetypeDetails);
    EXPECT_EQ(actual.extractionDetails, expected.extractionDetails);
    EXPECT_EQ(actual.vulnerabilityDetails, expected.vulnerabilityDetails);
    EXPECT_EQ(actual.sanitizedDetails, expected.sanitizedDetails);
    EXPECT_EQ(actual.dlpDetails, expected.dlpDetails);
    EXPECT_EQ(actual.yaraDetails, expected.yaraDetails);
    EXPECT_EQ(actual.metadata, expected.metadata);
    EXPECT_EQ(actual.isSkipHash, expected.isSkipHash);
    EXPECT_EQ(actual.userData, expected.userData);
    EXPECT_EQ(actual.open, expected.open);
    EXPECT_EQ(actual.callbackUrl, expected.callbackUrl);
    EXPECT_EQ(actual.callbackStatus, expected.callbackStatus);
    EXPECT_EQ(actual.callbackRetry, expected.callbackRetry);
    EXPECT_EQ(actual.latestProcessedName, expected.latestProcessedName);
    EXPECT_EQ(actual.parentDataId, expected.parentDataId);
    EXPECT_EQ(actual.totalExtractedNum, expected.totalExtractedNum);
    EXPECT_EQ(actual.extractedNum, expected.extractedNum);
    EXPECT_EQ(actual.avEngineCount, expected.avEngineCount);
    EXPECT_EQ(actual.downloadProgress, expected.downloadProgress);
    EXPECT_EQ(actual.downloadedBytes, expected.downloadedBytes);
    EXPECT_EQ(actual.downloadStatus, expected.downloadStatus);
    EXPECT_EQ(actual.downloadUrl, expected.downloadUrl);
    EXPECT_EQ(actual.downloadError, expected.downloadError);
    EXPECT_EQ(actual.avScanTime, expected.avScanTime);
    EXPECT_EQ(actual.worstRequestId, expected.worstRequestId);
    EXPECT_EQ(actual.issues, expected.issues);
    EXPECT_EQ(actual.rule, expected.rule);
    EXPECT_EQ(actual.allowedResults, expected.allowedResults);
    EXPECT_EQ(actual.cloudDetails, expected.cloudDetails);
    EXPECT_EQ(actual.sanitizedCallbackUrl, expected.sanitizedCallbackUrl);
    EXPECT_EQ(actual.sanitizedCallbackStatus, expected.sanitizedCallbackStatus);
    EXPECT_EQ(actual.sanitizedCallbackRetry, expected.sanitizedCallbackRetry);
    EXPECT_EQ(actual.currentAvVerdict, expected.currentAvVerdict);
    EXPECT_EQ(actual.receiveDataTimestamp, expected.receiveDataTimestamp);
    EXPECT_EQ(actual.hashTime, expected.hashTime);
    EXPECT_EQ(actual.signerInfos, expected.signerInfos);
    EXPECT_EQ(actual.instanceId, expected.instanceId);
    EXPECT_EQ(actual.engineStat, expected.engineStat);
}

TEST_F(SharedCacheIT, AWrittenRequestReadsBackColumnForColumnWithInstance300AndVerdict1003)
{
    // The calls through d() do their work before they return and report into error, so this test
    // needs no flush().
    const ScanRequest fixture = testsupport::filledCachedRequest();
    QString error;
    ASSERT_TRUE(d().newCachedScanRequest(fixture, error)) << error.toStdString();
    // The insert leaves the verdict and the other processing values to the update.
    ASSERT_TRUE(d().updateCachedScanRequest(fixture, error)) << error.toStdString();
    // The three values with commands of their own.
    ASSERT_TRUE(d().updateFiletypeCR(fixture.dataId, fixture.filetypeDetails, error));
    ASSERT_TRUE(d().setCachedLatestProcessedName(fixture.dataId, fixture.latestProcessedName, error));
    // The counter can only be raised one at a time. It starts at 0 after the insert, so twelve
    // calls bring it to 12, the value the fixture holds.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(d().increaseCachedExtractedNum(fixture.dataId, error));

    std::unique_ptr<ScanRequest> read;
    ASSERT_TRUE(d().getCachedScanRequest(fixture.dataId, read, error)) << error.toStdString();
    ASSERT_NE(read, nullptr);
    // A match also shows that neither the instance nor the verdict was cut to a byte: 300 would
    // come back as 44 and 1003 as 235.
    expectSameCachedFields(*read, fixture);
    EXPECT_EQ(error, QString());
}

TEST_F(SharedCacheIT, TheDownloadUpdateRewritesItsValuesOfTheRowOfTheRequestId)
{
    ScanRequest request = testsupport::filledCachedRequest();
    QString error;
    ASSERT_TRUE(d().newCachedScanRequest(request, error));
    // A second row with the same values but another data id and request id. It shows that the
    // update below reaches a single row and not the whole table.
    ScanRequest other = request;
    other.dataId = QStringLiteral("d-other");
    other.requestId = 5000000009;
    ASSERT_TRUE(d().newCachedScanRequest(other, error));

    // The new values all differ from those inserted, so a column that the update leaves out keeps
    // its old value and is noticed. 6000000000 is also beyond 32 bits.
    request.size = 6000000000;
    request.md5 = QStringLiteral("md5-new");
    request.sha1 = QStringLiteral("sha1-new");
    request.sha256 = QStringLiteral("sha256-new");
    request.verdict = Verdict(1003);
    request.downloadStatus = 3;
    request.downloadError = QStringLiteral("timed out");
    request.uploadTimestamp = 1700000000201;
    request.hashTime = 202;
    request.startTime = 1700000000203;
    ASSERT_TRUE(d().updateCacheOnFileDownloaded(request, error)) << error.toStdString();

    const QString columns = QStringLiteral("size, md5, sha1, sha256, verdict, download_status, download_error, "
                                           "upload_timestamp, hash_time, start_time");
    // The download error is quoted because of its space; the other values need no quotes.
    EXPECT_EQ(row(request.dataId, columns),
              QStringLiteral("(6000000000,md5-new,sha1-new,sha256-new,1003,3,\"timed out\",1700000000201,202,"
                             "1700000000203)"));
    // Unchanged. The 255 is the number of InProgress: the insert did not store the fixture's
    // verdict.
    EXPECT_EQ(row(other.dataId, columns),
              QStringLiteral("(5000000000,md5-value,sha1-value,sha256-value,255,1,\"no error\",1700000000101,106,"
                             "1700000000102)"));
}

TEST_F(SharedCacheIT, ADataIdNotCachedReadsAsFalseAndNullWithoutALogLine)
{
    testsupport::LogCapture capture;
    // Starts with an object so that the null checked below shows that the call itself cleared the
    // pointer.
    std::unique_ptr<ScanRequest> read = std::make_unique<ScanRequest>();
    QString error;
    EXPECT_FALSE(d().getCachedScanRequest(QStringLiteral("nobody"), read, error));
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(error, QString());

    QList<ScanResult> results;
    // Finding no results also answers false, with an empty error and an empty list.
    EXPECT_FALSE(d().getCachedScanResults(QStringLiteral("12"), results, 300, error));
    EXPECT_TRUE(results.isEmpty());

    quint64 estimated = 0;
    quint64 current = 0;
    // The estimate behaves differently: a missing row is no failure here but answers true, with
    // both sizes 0.
    EXPECT_TRUE(d().getEstSize(12, 300, estimated, current));
    EXPECT_EQ(estimated, 0u);
    EXPECT_EQ(current, 0u);
    // 4413 is the id under which the next test expects a failing read to be logged. A mere miss
    // must not produce that line, nor one with the other two ids.
    for (const int id : {4413, 4429, 4424})
        EXPECT_TRUE(capture.linesWithId(id).isEmpty()) << id;
}

TEST_F(SharedCacheIT, AFailingReadIsLoggedWithTheModulesText)
{
    // Renaming the table makes the read fail in the database itself. The guard renames it back at
    // the end of the scope, also when an assertion leaves the test early; otherwise the tests that
    // follow would find no table.
    const testsupport::ScopedSql gone(setup, QStringLiteral("ALTER TABLE cached_scan.request RENAME TO request_gone"),
                                      QStringLiteral("ALTER TABLE cached_scan.request_gone RENAME TO request"));
    testsupport::LogCapture capture;
    std::unique_ptr<ScanRequest> read;
    QString error;
    EXPECT_FALSE(d().getCachedScanRequest(QStringLiteral("any"), read, error));
    EXPECT_EQ(read, nullptr);
    // The database's message names the relation it could not find, and that text has to reach the
    // caller.
    EXPECT_TRUE(error.contains(QStringLiteral("request"))) << error.toStdString();
    const QList<QString> logged = capture.linesWithId(4413);
    // Asserted, because first() below needs an entry.
    ASSERT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged.first().startsWith(QStringLiteral("[ERROR"))) << logged.first().toStdString();
    EXPECT_TRUE(logged.first().contains(QStringLiteral("(core.db) Failed to get cached request, error='")));
}

TEST_F(SharedCacheIT, CachedResultsOfAnotherInstanceAreAppendedInTheirOrder)
{
    // All three rows share request id 9, which is unique merely within an instance. The row of
    // instance 300 must stay out when 44 is asked for.
    sql(QStringLiteral("INSERT INTO cached_scan.result (instance_id, request_id, engine_id, engine_name, verdict, "
                       "scan_duration, location) VALUES (44, 9, 'e1', 'First', 1003, 5000000000, 'Nimbra'), "
                       "(44, 9, 'e2', 'Second', 255, 7, 'local'), (300, 9, 'e3', 'Ours', 0, 1, 'local')"));
    // The list already holds one entry, so the test can tell appending from replacing: 1 + 2 gives
    // the 3 expected below.
    QList<ScanResult> results{testsupport::filledScanResult()};
    QString error;
    EXPECT_TRUE(d().getCachedScanResults(QStringLiteral("9"), results, 44, error));

    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results.at(0).engineName, QStringLiteral("Engine One"));
    EXPECT_EQ(results.at(1).engineName, QStringLiteral("First"));
    EXPECT_EQ(results.at(1).verdict, Verdict(1003));
    // Cached durations keep their full width here, beyond 32 bits.
    EXPECT_EQ(results.at(1).scanDuration, 5000000000);
    EXPECT_EQ(results.at(1).location, QStringLiteral("Nimbra"));
    EXPECT_EQ(results.at(1).requestId, 9u);
    EXPECT_NE(results.at(1).resultId, 0u);
    EXPECT_EQ(results.at(2).engineName, QStringLiteral("Second"));
    // The 255 written above is InProgress.
    EXPECT_EQ(results.at(2).verdict, Verdict::InProgress);
}

TEST_F(SharedCacheIT, TwoInstancesEachSeeTheOthersRequestInProgressByDataId)
{
    // The other core's request, with its estimate, as it would write them.
    sql(QStringLiteral("INSERT INTO cached_scan.request (instance_id, request_id, data_id, request_type, "
                       "display_name) VALUES (44, 901, 'theirs', 'rest', 'their.exe')"));
    // Both instances have an estimate for request 901. The sizes must be those of the core that
    // owns the request, 5000 and 1200, and not this core's 1 and 1.
    sql(QStringLiteral("INSERT INTO cached_scan.estimate_size VALUES (44, 901, 5000, 1200), (300, 901, 1, 1)"));
    // The data id is all that is passed. The owner's instance id is found with the row and comes
    // back in the request.
    const std::unique_ptr<ScanRequest> theirs = db->queryScanRequest(QStringLiteral("theirs"));
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->instanceId, 44);
    EXPECT_EQ(theirs->requestId, 901u);
    EXPECT_EQ(theirs->displayName, QStringLiteral("their.exe"));
    // The row above was inserted without a verdict, so this comes from the column's default.
    EXPECT_EQ(theirs->verdict, Verdict::InProgress);
    EXPECT_EQ(theirs->estimateSize, 5000u);
    EXPECT_EQ(theirs->currentSize, 1200u);

    ScanRequest mine = testsupport::scanRequest(QStringLiteral("mine"));
    mine.displayName = QStringLiteral("my.exe");
    QString error;
    // The call writes the assigned request id back into mine, which is why mine is not const and
    // is checked right after.
    db->insertScanRequest(error, mine, true);
    ASSERT_EQ(error, QString());
    // No flush is needed before the row is read: the insert has written it by the time it returns.
    ASSERT_NE(mine.requestId, 0u);
    // The other core looks it up by its data id alone.
    EXPECT_EQ(sql(QStringLiteral("SELECT instance_id || '/' || request_id || '/' || display_name "
                                 "FROM cached_scan.request WHERE data_id = 'mine'")),
              QStringLiteral("300/%1/my.exe").arg(mine.requestId));
}

TEST_F(SharedCacheIT, KeyedWritesForAnIdWithoutARecordAreDroppedButRequestIdWritesAreSent)
{
    // The row exists in the database while the worker has no record of its id. An update that was
    // sent by mistake would therefore find a row to change.
    seedRow(QStringLiteral("ghost"), 70);
    const QString before = row(QStringLiteral("ghost"), KEYED_COLUMNS);
    sendKeyedWrites(QStringLiteral("ghost"), 70, 5);
    sendRequestIdWrites(QStringLiteral("ghost"), 70);
    flush();

    // An id that was never inserted counts as removed: isRemoved() means that the worker has no
    // live row for it, not that it once had one.
    EXPECT_TRUE(worker->isRemoved(QStringLiteral("ghost")));
    // None of the twelve columns moved, not even the counter, which would have gone up by one.
    EXPECT_EQ(row(QStringLiteral("ghost"), KEYED_COLUMNS), before);
    // Results and estimates are kept by request id and go out although the data id is unknown.
    EXPECT_EQ(resultsOf(70), 1);
    EXPECT_EQ(estimateOf(70), QStringLiteral("1000/400"));
}

// Removing a record marks its row as old but does not delete it yet. Until a later insert clears
// the row away in a batch, writes to it still count.
TEST_F(SharedCacheIT, AFinishedRecordTakesWritesUntilItsBatchDeletionAndNoneAfter)
{
    // With a cache size of 0, more than 100 removed ids make the next insert delete a batch.
    worker->setCacheSize(0);
    worker->insertCachingRecord(testsupport::scanRequest(QStringLiteral("kept")));
    // Gives the row the request id that sendKeyedWrites() uses below, as the writes that look for
    // the request id would miss it otherwise.
    sql(QStringLiteral("UPDATE cached_scan.request SET request_id = 71 WHERE data_id = 'kept'"));
    worker->removeCachingRecord(QStringLiteral("kept"));
    // Still false: the id is on the removed list, but its row is present.
    EXPECT_FALSE(worker->isRemoved(QStringLiteral("kept")));
    sendKeyedWrites(QStringLiteral("kept"), 71, 6);
    flush();
    // Tag 6 throughout, except for the 1 of the counter, which was raised once. The JSON texts
    // have their inner quotes doubled by the row format.
    EXPECT_EQ(row(QStringLiteral("kept"), KEYED_COLUMNS),
              QStringLiteral("(\"{\"\"tag\"\":6}\",\"{\"\"tag\"\":6}\",\"{\"\"tag\"\":6}\",\"name 6\",1,6,6,6,6,"
                             "\"user 6\",\"md5 6\",\"parent 6\")"));

    // Ids never inserted still join the removed list; 101 of them are due.
    for (int i = 0; i < 100; ++i)
        worker->removeCachingRecord(QStringLiteral("never-%1").arg(i));
    // The list holds "kept" and 100 others, 101 in all. This insert deletes that batch before it
    // writes its own row, and "kept" is the oldest in it.
    worker->insertCachingRecord(testsupport::scanRequest(QStringLiteral("trigger")));
    EXPECT_EQ(row(QStringLiteral("kept"), QStringLiteral("data_id")), QString());
    // Now that the row is gone, the id is treated like one that was never recorded.
    EXPECT_TRUE(worker->isRemoved(QStringLiteral("kept")));

    // A row of the id written behind the worker's back is left alone now.
    seedRow(QStringLiteral("kept"), 71);
    // The new row has the same data id and request id as the deleted one, so keyed writes would
    // reach it if the worker still sent them.
    const QString before = row(QStringLiteral("kept"), KEYED_COLUMNS);
    sendKeyedWrites(QStringLiteral("kept"), 71, 7);
    sendRequestIdWrites(QStringLiteral("kept"), 71);
    flush();
    EXPECT_EQ(row(QStringLiteral("kept"), KEYED_COLUMNS), before);
    EXPECT_EQ(resultsOf(71), 1);
    EXPECT_EQ(estimateOf(71), QStringLiteral("1000/400"));
}

TEST_F(SharedCacheIT, WithCacheSize10The111thRemovedIdMakesTheNextInsertDeleteTheOldest101First)
{
    // The limit is the cache size plus 100. Up to 110 removed ids stay on the list; the 111th
    // makes the next insert delete the oldest 101, which leaves the 10 that the cache size allows.
    worker->setCacheSize(10);
    QList<QString> prepared;
    for (int i = 0; i < 111; ++i) {
        // Padded to three digits, p000 to p110, so that the order as text equals the order of
        // removal and min(data_id) below finds the oldest row left.
        prepared.append(QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0')));
        worker->insertCachingRecord(testsupport::scanRequest(prepared.last()));
    }
    // The triggers fire once per statement and log how many rows it touched. Statement triggers
    // also fire when no row is affected, so the log shows whether a DELETE ran at all. They are
    // created after the 111 inserts, which therefore do not appear. The guard drops them with
    // their functions and table at the end, as the database is shared by the suite.
    const testsupport::ScopedSql log(
        setup,
        QStringLiteral(
            "CREATE TABLE cached_scan.test_log (seq serial, what text, rows bigint); "
            "CREATE FUNCTION cached_scan.test_log_deleted() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN INSERT INTO cached_scan.test_log (what, rows) SELECT 'delete', count(*) FROM gone; "
            "RETURN NULL; END$$; "
            "CREATE FUNCTION cached_scan.test_log_inserted() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN INSERT INTO cached_scan.test_log (what, rows) SELECT 'insert', count(*) FROM added; "
            "RETURN NULL; END$$; "
            "CREATE TRIGGER test_log_deleted AFTER DELETE ON cached_scan.request REFERENCING OLD TABLE AS gone "
            "FOR EACH STATEMENT EXECUTE FUNCTION cached_scan.test_log_deleted(); "
            "CREATE TRIGGER test_log_inserted AFTER INSERT ON cached_scan.request REFERENCING NEW TABLE AS added "
            "FOR EACH STATEMENT EXECUTE FUNCTION cached_scan.test_log_inserted()"),
        QStringLiteral("DROP TRIGGER IF EXISTS test_log_deleted ON cached_scan.request; "
                       "DROP TRIGGER IF EXISTS test_log_inserted ON cached_scan.request; "
                       "DROP FUNCTION IF EXISTS cached_scan.test_log_deleted(); "
                       "DROP FUNCTION IF EXISTS cached_scan.test_log_inserted(); "
                       "DROP TABLE IF EXISTS cached_scan.test_log"));
    const auto statements = [] {
        return sql(QStringLiteral("SELECT string_agg(what || ' ' || rows, ', ' ORDER BY seq) FROM cached_scan.test_log"));
    };

    // 110 removals, exactly 10 + 100: the limit is reached but not exceeded.
    for (int i = 0; i < 110; ++i)
        worker->removeCachingRecord(prepared.at(i));
    worker->insertCachingRecord(testsupport::scanRequest(QStringLiteral("new-1")));
    // A lone insert: no DELETE was sent, not even one that matched nothing.
    EXPECT_EQ(statements(), QStringLiteral("insert 1"));

    worker->removeCachingRecord(prepared.at(110));
    // Clears the log so that the next check sees the statements of the second insert alone.
    sql(QStringLiteral("DELETE FROM cached_scan.test_log"));
    worker->insertCachingRecord(testsupport::scanRequest(QStringLiteral("new-2")));
    // Done before the insert returned, with no write queued: on this thread.
    EXPECT_EQ(statements(), QStringLiteral("delete 101, insert 1"));
    // The first 101 ids, p000 to p100, have left the list; p101 to p110 stay in their order.
    EXPECT_EQ(SharedCachingWorkerTestAccess::removedIds(*worker), prepared.mid(101));
    EXPECT_EQ(count(QStringLiteral("cached_scan.request"), QStringLiteral("data_id LIKE 'p%'")), 10);
    EXPECT_EQ(sql(QStringLiteral("SELECT min(data_id) FROM cached_scan.request WHERE data_id LIKE 'p%'")),
              QStringLiteral("p101"));
}

TEST_F(SharedCacheIT, ASecondInsertOfARecordedIdUpdatesItsRow)
{
    // Captures from before the first insert, so that the check at the end covers both.
    testsupport::LogCapture capture;
    ScanRequest request = testsupport::scanRequest(QStringLiteral("twice"));
    request.userData = QStringLiteral("first");
    worker->insertCachingRecord(request);
    request.userData = QStringLiteral("second");
    request.verdict = Verdict(1003);
    // The id is already recorded, so this call becomes an update of the row. Updates are queued,
    // which makes the flush() below necessary.
    worker->insertCachingRecord(request);
    flush();

    // The verdict changes too, although a first insert leaves that column to the update.
    EXPECT_EQ(row(QStringLiteral("twice"), QStringLiteral("user_data, verdict")), QStringLiteral("(second,1003)"));
    EXPECT_EQ(count(QStringLiteral("cached_scan.request"), QStringLiteral("data_id = 'twice'")), 1);
    EXPECT_TRUE(capture.linesWithId(4405).isEmpty());
}

TEST_F(SharedCacheIT, ANegativeCacheSizeLeavesTheSizeAsItWas)
{
    worker->setCacheSize(10);
    // Negative sizes are ignored and the 10 stays. Zero, tried next, is a valid size and is taken.
    worker->setCacheSize(-1);
    EXPECT_EQ(SharedCachingWorkerTestAccess::cacheSize(*worker), 10);
    worker->setCacheSize(0);
    EXPECT_EQ(SharedCachingWorkerTestAccess::cacheSize(*worker), 0);
}

TEST_F(SharedCacheIT, DroppingASizeEstimateAlsoDropsTheCachedResultsOfTheRequest)
{
    // Two requests with the same data, so that the two kinds of deletion can be compared side by
    // side. No record exists for the data id, and the calls work all the same.
    sendRequestIdWrites(QStringLiteral("none"), 55);
    sendRequestIdWrites(QStringLiteral("none"), 56);
    flush();
    ASSERT_EQ(resultsOf(55), 1);
    ASSERT_EQ(estimateOf(55), QStringLiteral("1000/400"));

    // Drops both the estimate and the results of request 55, whereas the call after it drops the
    // results of 56 and keeps the estimate.
    worker->deleteSizeEstmate(55, QStringLiteral("none"));
    worker->deleteCachedScanResults(56, QStringLiteral("none"));
    flush();
    EXPECT_EQ(resultsOf(55), 0);
    // An empty text means that no row is left.
    EXPECT_EQ(estimateOf(55), QString());
    EXPECT_EQ(resultsOf(56), 0);
    EXPECT_EQ(estimateOf(56), QStringLiteral("1000/400"));
}

TEST_F(SharedCacheIT, OutputFileClassificationAndWorstChildCallsChangeNothing)
{
    worker->insertCachingRecord(testsupport::scanRequest(QStringLiteral("outputs")));
    // Takes the whole row as one text, so a change in any column would show. There is a single row
    // in the table, since SetUp() emptied it.
    const QString columns = QStringLiteral("row(r.*)::text");
    const QString before = sql(QStringLiteral("SELECT %1 FROM cached_scan.request r").arg(columns));
    // The four calls go through the base type, the interface that callers use without knowing
    // which worker is behind it. In shared mode they have to be accepted and do nothing.
    CachingWorker& base = *worker;
    base.removeSanitizedFileFromCache(QStringLiteral("outputs"));
    base.removeDlpFileFromCache(QStringLiteral("outputs"));
    base.updateCachedSanitizeClassification(QStringLiteral("outputs"), 3);
    base.updateCachedWorstDataId(QStringLiteral("outputs"), 99, QStringLiteral("worst"));
    // Without this, a write that was queued by mistake could still be waiting when the row is
    // compared.
    flush();
    EXPECT_EQ(sql(QStringLiteral("SELECT %1 FROM cached_scan.request r").arg(columns)), before);
}

TEST_F(SharedCacheIT, QueuedWritesReachTheDatabaseInTheOrderTheyWereSent)
{
    worker->insertCachingRecord(testsupport::scanRequest(QStringLiteral("ordered")));
    // Three kinds of write take turns. If any of them overtook another of its kind, the name or
    // the progress could end below 200, and a lost write would leave the counter short.
    for (int i = 1; i <= 200; ++i) {
        worker->setCachedLatestProcessedName(QStringLiteral("ordered"), QStringLiteral("n%1").arg(i));
        worker->updateCachedDownloadProgress(QStringLiteral("ordered"), i);
        worker->increaseCachedExtractedNum(QStringLiteral("ordered"));
    }
    flush();
    EXPECT_EQ(row(QStringLiteral("ordered"), QStringLiteral("latest_processed_name, download_progress, extracted_num")),
              QStringLiteral("(n200,200,200)"));
}

TEST_F(SharedCacheIT, LinkingAChildSetsItsParentByRequestIdAndCountsItForTheArchive)
{
    QString error;
    ScanRequest archive = testsupport::scanRequest(QStringLiteral("archive"));
    // Both inserts fill in the request id of the request passed in; the child's is needed for the
    // link.
    db->insertScanRequest(error, archive, true);
    ScanRequest child = testsupport::scanRequest(QStringLiteral("child"), QStringLiteral("extracted"));
    db->insertScanRequest(error, child, true);
    ASSERT_EQ(error, QString());

    // The call does two things: it sets the parent in the child's row, found by the child's
    // request id, and raises the counter in the archive's row.
    db->linkExtractedToArchive(QStringLiteral("archive"), QStringLiteral("child"), child.requestId);
    flush();
    EXPECT_EQ(row(QStringLiteral("child"), QStringLiteral("parent_data_id, extracted_num")),
              QStringLiteral("(archive,0)"));
    // The "" is an empty text: the archive has no parent. The counter went from 0 to 1.
    EXPECT_EQ(row(QStringLiteral("archive"), QStringLiteral("parent_data_id, extracted_num")), QStringLiteral("(\"\",1)"));
}

TEST_F(SharedCacheIT, HandingTheResultsOverTwiceLeavesOneRowPerEngine)
{
    QString error;
    ScanRequest request = testsupport::scanRequest(QStringLiteral("scanned"));
    db->insertScanRequest(error, request, true);
    ASSERT_EQ(error, QString());
    ScanResult first = testsupport::filledScanResult();
    first.requestId = request.requestId;
    // Differs from the first in engine and verdict and belongs to the same request.
    ScanResult second = first;
    second.engineId = QStringLiteral("eng_2");
    second.verdict = Verdict::NoThreatDetected;
    db->insertScanResult(QStringLiteral("scanned"), first);
    // Hands over one result now and both after the second insert. The first engine is thus sent
    // twice and must still have one row.
    db->updateCachedScanResults(QStringLiteral("scanned"));
    db->insertScanResult(QStringLiteral("scanned"), second);
    db->updateCachedScanResults(QStringLiteral("scanned"));
    // An unknown data id has to pass without any effect on the rows checked below.
    db->updateCachedScanResults(QStringLiteral("not cached"));
    flush();

    // The verdicts appear as numbers: 1 is Infected and 0 is NoThreatDetected.
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(engine_id || ':' || verdict, ',' ORDER BY engine_id) "
                                 "FROM cached_scan.result WHERE instance_id = 300 AND request_id = %1")
                      .arg(request.requestId)),
              QStringLiteral("eng_1:1,eng_2:0"));
    // Two engines, not the three results that were sent in total.
    EXPECT_EQ(row(QStringLiteral("scanned"), QStringLiteral("av_engine_count")), QStringLiteral("(2)"));
    QList<ScanResult> read;
    EXPECT_TRUE(d().getCachedScanResults(QString::number(request.requestId), read, 300, error));
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read.at(0).engineId, QStringLiteral("eng_1"));
    EXPECT_EQ(read.at(0).scanDescription, first.scanDescription);
    EXPECT_EQ(read.at(0).waitTime, first.waitTime);
}

TEST_F(SharedCacheIT, TheReplayersCleanUpRunsOnlyThroughTheSharedWorker)
{
    for (const DbModeType mode : {DbModeType::Shared, DbModeType::Standalone}) {
        SCOPED_TRACE(int(mode));
        // The old ScanDb has to go first, since started() replaces the configuration it uses. From
        // here on the fixture's worker pointer dangles, so this test works through db alone.
        db.reset();
        db = started(mode);
        // Written after the start, so that whatever remains below is due to
        // clearIncompleteRequests() and not to start-up.
        sql(QStringLiteral("INSERT INTO cached_scan.request (instance_id, data_id) VALUES (300, 'left'), (44, 'left')"));
        sql(QStringLiteral("INSERT INTO cached_scan.estimate_size (instance_id, request_id) VALUES (300, 1), (44, 1)"));
        db->clearIncompleteRequests();
        // In shared mode this core's rows are gone, in standalone mode the cached tables are left
        // alone and the one row stays.
        const int left = mode == DbModeType::Shared ? 0 : 1;
        EXPECT_EQ(count(QStringLiteral("cached_scan.request"), QStringLiteral("instance_id = 300")), left);
        EXPECT_EQ(count(QStringLiteral("cached_scan.estimate_size"), QStringLiteral("instance_id = 300")), left);
        // The other core may still be working on its request, so its row survives in both modes.
        EXPECT_EQ(count(QStringLiteral("cached_scan.request"), QStringLiteral("instance_id = 44")), 1);
        // SetUp() does not run between the two rounds, so the tables are emptied here for the next
        // one.
        sql(QStringLiteral("DELETE FROM cached_scan.request; DELETE FROM cached_scan.estimate_size"));
    }
    db.reset();
}

// Several workflow threads at once: run under ThreadSanitizer too.
TEST_F(SharedCacheIT, ConcurrentInsertsUpdatesAndRemovalsKeepTheRowsAndTheRemovedListInStep)
{
    // With size 0 a batch is due as soon as 101 ids are on the removed list, so the 240 removals
    // of this test make inserts delete rows while other threads are writing.
    worker->setCacheSize(0);
    constexpr int threads = 4;
    constexpr int perThread = 60;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i) {
                // The thread number is part of the id, so no two threads work on the same row;
                // they meet only in the worker's collections and its queue.
                ScanRequest request = testsupport::scanRequest(QStringLiteral("t%1-%2").arg(t).arg(i));
                worker->insertCachingRecord(request);
                request.userData = QStringLiteral("updated");
                worker->updateCachingRecord(request);
                worker->setCachedLatestProcessedName(request.dataId, QStringLiteral("inner"));
                // The updates before this may still be queued when the id joins the removed list.
                // That is allowed, as writes are accepted until the batch deletes the row.
                worker->removeCachingRecord(request.dataId);
            }
        });
    }
    // The threads have to be done before flush(), which covers only what was queued before it.
    for (std::thread& thread : running)
        thread.join();
    flush();

    // Each inserted id was also removed, so no record may be left over.
    EXPECT_TRUE(SharedCachingWorkerTestAccess::recordedIds(*worker).isEmpty());
    const QList<QString> removed = SharedCachingWorkerTestAccess::removedIds(*worker);
    // Every row that no batch deleted is on the removed list, and only those.
    EXPECT_EQ(count(QStringLiteral("cached_scan.request"), QStringLiteral("instance_id = 300")), removed.size());
    // The ids consist of letters, digits and a hyphen, so plain quotes are enough.
    QStringList quoted;
    for (const QString& id : removed)
        quoted.append(QLatin1Char('\'') + id + QLatin1Char('\''));
    // The remaining rows must also carry both queued updates. A row that lacks one would mean that
    // a write was dropped while its row was still there.
    EXPECT_EQ(count(QStringLiteral("cached_scan.request"),
                    QStringLiteral("instance_id = 300 AND user_data = 'updated' AND latest_processed_name = 'inner' "
                                   "AND data_id IN (%1)")
                        .arg(quoted.join(QLatin1Char(',')))),
              removed.size());
    // Rows are deleted on insert, and the last removal comes after the last insert, so at least
    // that id has to remain.
    EXPECT_GT(removed.size(), 0);
    // Fewer than 240 means that at least one batch was deleted during the run; without that the
    // test would not have covered deletion at all.
    EXPECT_LT(removed.size(), threads * perThread);
}

} // namespace
