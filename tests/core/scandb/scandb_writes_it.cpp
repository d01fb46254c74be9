/*
 * Checks what the scan database service writes at intake, after a download, on messages from the
 * hub and at finalization. A request lives in up to three places: the service's cache, a recording
 * worker that notes what it is handed, and the rows of a real database. The tests drive the
 * service, then compare all three, reading the rows past the cache. Processing details gather in
 * the cached copy and reach the row when the request is finalized, so a request has to be
 * inserted, filled in and finalized in that order. Failures are provoked in the database itself
 * with temporary constraints, triggers and renames.
 */
#include "core/scandb/scandb.h"

#include "core/scandbtestaccess.h"
#include "scantestsupport.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace scandb_writes_it {

using tesk::Verdict;
using tesk::core::CoreConfigLoader;
using tesk::core::DbModeType;
using tesk::core::ScanDb;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;
using tesk::core::ScanResult;
using testsupport::RecordingWorker;

namespace {

// SetUp() deletes every row of these tables. A test that writes to another table has to add it
// here, or its rows stay for the tests that follow.
const QString TABLES[] = {"scan.file", "scan.batch", "scan.result", "scan.archive_link", "scan.batch_link"};

// The columns of a file row that intake writes or later steps would.
const QString FILE_COLUMNS = QStringLiteral(
    "instance_id, request_type, user_agent, upload_timestamp, start_time, duration, verdict, source, rule_id, rule, "
    "user_id, md5, sha1, sha256, display_name, size, workflow, scan_duration, action_ran, action_failed, "
    "filetype_details, extraction_details, vulnerability_details, sanitized_details, dlp_details, yara_details, "
    "metadata, is_skip_hash, total_extracted_num, callback_url, sanitized_callback_url, download_url, "
    "download_status, download_error, cloud_details, current_av_verdict, receive_data_timestamp, hash_time, "
    "signer_infos, engine_stat");

// A core whose instance id is 300, above a byte, on the real database
// module; every test starts from empty scan tables with a started service
// whose worker records what it is handed.
class ScanDbWritesIT : public testing::Test
{
protected:
    // Runs once for the suite. An instance id of 300 cut to one byte would read 300 - 256 = 44, so
    // the expectations of 300 throughout the tests catch a narrowing anywhere on the way.
    static void SetUpTestSuite()
    {
        // The module registers a new name with the next free id: register
        // the core's name as 300 first, then start the module under it.
        setup = testsupport::dbpgSetup(QStringLiteral("scanwrites_it"), QStringLiteral("intake-bootstrap"));
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        manager = testsupport::startDbpgModule(setup);
        sql(QStringLiteral("INSERT INTO register.instance (instance_id, instance_name) VALUES (300, 'intake-core')"));
        // The module has to be stopped before it is started again under the other name, as the
        // same static pointer holds both runs.
        testsupport::stopDbpgModule(manager);
        // insert() replaces the bootstrap name already in the map, and the map is also what sql()
        // and the scoped statements use later.
        setup.insert(QStringLiteral("instance_name"), QStringLiteral("intake-core"));
        manager = testsupport::startDbpgModule(setup);
    }

    static void TearDownTestSuite() { testsupport::stopDbpgModule(manager); }

    // The module and the configuration are registered before the service is built on the registry
    // and initialized.
    void SetUp() override
    {
        for (const QString& table : TABLES)
            sql(QStringLiteral("DELETE FROM ") + table);
        const QString path = files.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode="
                                            + QByteArray::number(int(DbModeType::Standalone))
                                            + "\ninstance_name=intake-core\n");
        config = std::make_unique<CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
        registry.add(manager);
        registry.add(config.get());
        db = std::make_unique<ScanDb>(&registry);
        db->init();
        auto owned = std::make_unique<RecordingWorker>();
        // The service takes ownership of the worker, and the plain pointer is kept only to read
        // the recording. It is valid as long as db is.
        worker = owned.get();
        // The worker is set after init(), so its recording starts empty and holds only what the
        // test causes.
        ScanDbTestAccess::setWorker(*db, std::move(owned));
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // The file row of a request id as one text, every column that matters.
    static QString fileRow(quint64 requestId)
    {
        // The column list goes in first and contains no percent sign, so the second arg() finds
        // only the place of the id. Casting the whole row to text lets a test compare all columns
        // before and after with one string.
        return sql(QStringLiteral("SELECT row(%1)::text FROM scan.file WHERE request_id = %2")
                       .arg(FILE_COLUMNS)
                       .arg(requestId));
    }

    // The request of a data id as the database has it, past the cache.
    std::unique_ptr<ScanRequest> stored(const QString& dataId)
    {
        // Stays null when there is no such row, so callers check it before use. A missing row is
        // not an error here, while a failed query is.
        std::unique_ptr<ScanRequest> request;
        QString error;
        ScanDbTestAccess::privatePart(*db).getScanRequestByDataId(dataId, request, error);
        EXPECT_EQ(error, QString());
        return request;
    }

    std::unique_ptr<ScanRequest> cached(const QString& dataId)
    {
        // The callback does not run for an id that is not cached, and the result stays null. The
        // request is copied inside the callback, so the test holds a snapshot that later updates
        // do not change.
        std::unique_ptr<ScanRequest> copy;
        ScanDbTestAccess::update(*db, dataId, [&](tesk::core::CachedScanRequest& entry) {
            copy = std::make_unique<ScanRequest>(*entry.request);
        });
        return copy;
    }

    // fileRequest() inserted without an error; cached when cache is set.
    ScanRequest insertedFile(const QString& dataId, bool cache)
    {
        // insertScanRequest() writes the new id and instance into its argument, so the returned
        // request carries the values the database gave. Tests use its request id to find the row.
        ScanRequest request = fileRequest(dataId);
        QString error;
        db->insertScanRequest(error, request, cache);
        EXPECT_EQ(error, QString());
        return request;
    }

    // A batch of fileRequest()'s fields, inserted without an error.
    ScanRequest insertedBatch(const QString& dataId)
    {
        // There is no cache flag for a batch: the insert caches it and hands it to the worker by
        // itself.
        ScanRequest batch = fileRequest(dataId);
        batch.requestType = QStringLiteral("batch");
        QString error;
        db->insertBatchRequest(error, batch);
        EXPECT_EQ(error, QString());
        return batch;
    }

    static ScanRequest fileRequest(const QString& dataId) { return testsupport::intakeFileRequest(dataId); }

    // Static because the module runs for the whole suite, while the members below are new for each
    // test.
    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;

    // Members are destroyed in reverse order: the service goes first, then the registry and the
    // configuration it was built on. Keep db below them.
    testsupport::IniFiles files;
    std::unique_ptr<CoreConfigLoader> config;
    tesk::ServiceRegistry registry;
    std::unique_ptr<ScanDb> db;
    RecordingWorker* worker = nullptr;
};

TEST_F(ScanDbWritesIT, AnInsertedFileRequestReadsBackInProgressWithInstance300)
{
    ScanRequest request = fileRequest(QStringLiteral("inserted"));
    // 40 and 41 are there to be overwritten: the insert resets both durations to -1, in the
    // caller's request as well as in the cached copy.
    request.duration = 40;
    request.scanDuration = 41;
    QString error;
    db->insertScanRequest(error, request, true);

    EXPECT_EQ(error, QString());
    // The id is assigned by the database and differs between runs, so the test asks only that it
    // is not 0, the value left when no row was answered.
    EXPECT_NE(request.requestId, 0u);
    EXPECT_EQ(request.instanceId, 300);
    EXPECT_EQ(request.instanceName, QStringLiteral("intake-core"));
    EXPECT_EQ(request.duration, -1);
    EXPECT_EQ(request.scanDuration, -1);

    // Read from the database and not from the cache; otherwise the comparison would only show the
    // request its own copy.
    const std::unique_ptr<ScanRequest> row = stored(QStringLiteral("inserted"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->requestId, request.requestId);
    EXPECT_EQ(row->instanceId, 300);
    EXPECT_EQ(row->instanceName, QStringLiteral("intake-core"));
    EXPECT_EQ(row->requestType, QStringLiteral("rest"));
    EXPECT_EQ(row->userAgent, request.userAgent);
    EXPECT_EQ(row->uploadTimestamp, request.uploadTimestamp);
    // Stored In Progress whatever the request said.
    EXPECT_EQ(row->verdict, Verdict::InProgress);
    EXPECT_EQ(row->currentAvVerdict, Verdict::InProgress);
    EXPECT_EQ(row->source, request.source);
    EXPECT_EQ(row->ruleId, request.ruleId);
    EXPECT_EQ(row->rule, request.rule);
    EXPECT_EQ(row->userId, request.userId);
    EXPECT_EQ(row->md5, request.md5);
    EXPECT_EQ(row->sha1, request.sha1);
    EXPECT_EQ(row->sha256, request.sha256);
    EXPECT_EQ(row->displayName, request.displayName);
    EXPECT_EQ(row->size, request.size);
    EXPECT_EQ(row->metadata, request.metadata);
    EXPECT_EQ(row->callbackUrl, request.callbackUrl);
    EXPECT_EQ(row->sanitizedCallbackUrl, request.sanitizedCallbackUrl);
    EXPECT_EQ(row->downloadUrl, request.downloadUrl);
    // The test sets neither this 2 nor the 17 of the hash time below; both come with the request
    // builder.
    EXPECT_EQ(row->downloadStatus, 2);
    EXPECT_TRUE(row->isSkipHash);
    EXPECT_EQ(row->receiveDataTimestamp, request.receiveDataTimestamp);
    EXPECT_EQ(row->hashTime, 17);
    EXPECT_EQ(row->duration, -1);

    const std::unique_ptr<ScanRequest> copy = cached(QStringLiteral("inserted"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->requestId, request.requestId);
    EXPECT_EQ(copy->duration, -1);
    ASSERT_EQ(worker->calls(), QStringList{"insertCachingRecord inserted"});
    // The worker was given the id the database assigned, so it is called after the insert has
    // answered, not before.
    EXPECT_EQ(worker->given().last().requestId, request.requestId);
    EXPECT_EQ(worker->given().last().scanDuration, -1);
}

TEST_F(ScanDbWritesIT, AnInsertedBatchReadsBackWithInstance300)
{
    ScanRequest batch = fileRequest(QStringLiteral("batch"));
    batch.requestType = QStringLiteral("batch");
    batch.userData = QStringLiteral("nightly run");
    QString error;
    db->insertBatchRequest(error, batch);

    EXPECT_EQ(error, QString());
    EXPECT_NE(batch.requestId, 0u);
    EXPECT_EQ(batch.instanceId, 300);
    const std::unique_ptr<ScanRequest> row = stored(QStringLiteral("batch"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->requestId, batch.requestId);
    EXPECT_EQ(row->instanceId, 300);
    EXPECT_EQ(row->requestType, QStringLiteral("batch"));
    EXPECT_EQ(row->userAgent, batch.userAgent);
    EXPECT_EQ(row->uploadTimestamp, batch.uploadTimestamp);
    EXPECT_EQ(row->userId, batch.userId);
    EXPECT_EQ(row->verdict, Verdict::InProgress);
    EXPECT_EQ(row->source, batch.source);
    EXPECT_EQ(row->ruleId, batch.ruleId);
    EXPECT_EQ(row->rule, batch.rule);
    EXPECT_EQ(row->userData, batch.userData);
    EXPECT_EQ(row->receiveDataTimestamp, batch.receiveDataTimestamp);
    // A new batch is open; finalizeBatch() is what closes it.
    EXPECT_TRUE(row->open);
    ASSERT_NE(cached(QStringLiteral("batch")), nullptr);
    EXPECT_EQ(cached(QStringLiteral("batch"))->duration, -1);
    EXPECT_EQ(worker->calls(), QStringList{"insertCachingRecord batch"});
}

TEST_F(ScanDbWritesIT, AFailedInsertIsLoggedYetCachedAndHandedOver)
{
    // Adding a CHECK also tests the rows already there, which works because SetUp() emptied the
    // tables. The second text takes the constraints away again for the tests that follow, and IF
    // EXISTS lets it pass when one was not added.
    const testsupport::ScopedSql refuse(
        setup,
        QStringLiteral("ALTER TABLE scan.file ADD CONSTRAINT test_refuse CHECK (display_name <> 'refused'); "
                       "ALTER TABLE scan.batch ADD CONSTRAINT test_refuse CHECK (user_data <> 'refused')"),
        QStringLiteral("ALTER TABLE scan.file DROP CONSTRAINT IF EXISTS test_refuse; "
                       "ALTER TABLE scan.batch DROP CONSTRAINT IF EXISTS test_refuse"));
    testsupport::LogCapture log;

    ScanRequest request = fileRequest(QStringLiteral("refused-file"));
    request.displayName = QStringLiteral("refused");
    // A value the insert must not leave: after the failure it is 0, so the caller cannot take 99
    // for a stored id.
    request.requestId = 99;
    QString error;
    db->insertScanRequest(error, request, true);
    EXPECT_TRUE(error.contains(QStringLiteral("test_refuse"))) << error.toStdString();
    EXPECT_EQ(request.requestId, 0u);
    const QList<QString> failed = log.linesWithId(4044);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().contains(QStringLiteral("(core.db) Failed to insert new request, error='")));
    EXPECT_TRUE(failed.first().contains(QStringLiteral("test_refuse")));
    std::unique_ptr<ScanRequest> copy = cached(QStringLiteral("refused-file"));
    // The copy exists although the row does not, so a scan can go on. Its request id of 0 is the
    // sign that nothing was stored.
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->requestId, 0u);
    EXPECT_EQ(copy->duration, -1);

    // A failed batch keeps the id it had.
    ScanRequest batch = fileRequest(QStringLiteral("refused-batch"));
    batch.requestType = QStringLiteral("batch");
    batch.userData = QStringLiteral("refused");
    batch.requestId = 77;
    // The text still names test_refuse from the file's failure; without clearing it the check
    // below would pass even if the batch reported nothing.
    error.clear();
    db->insertBatchRequest(error, batch);
    EXPECT_TRUE(error.contains(QStringLiteral("test_refuse"))) << error.toStdString();
    EXPECT_EQ(batch.requestId, 77u);
    EXPECT_EQ(log.countId(4050), 1);
    copy = cached(QStringLiteral("refused-batch"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->duration, -1);

    // Both requests were handed over in spite of the failure, the file with request id 0.
    EXPECT_EQ(worker->calls(), (QStringList{"insertCachingRecord refused-file", "insertCachingRecord refused-batch"}));
    EXPECT_EQ(worker->given().first().requestId, 0u);
    // One sum for both tables: 0 means that neither insert left a row.
    EXPECT_EQ(sql(QStringLiteral("SELECT (SELECT count(*) FROM scan.file) + (SELECT count(*) FROM scan.batch)")),
              QStringLiteral("0"));
}

TEST_F(ScanDbWritesIT, ATakenDataIdIsRefusedAndLeavesTheStoredRequestItsCopyAndItsRecord)
{
    const ScanRequest first = insertedFile(QStringLiteral("taken"), true);
    testsupport::LogCapture log;

    ScanRequest second = fileRequest(QStringLiteral("taken"));
    second.displayName = QStringLiteral("second");
    // 42 has to disappear: a refused request comes back with id 0, so it cannot be mistaken for
    // the stored one.
    second.requestId = 42;
    QString error;
    db->insertScanRequest(error, second, true);

    // The text is a fixed constant, which lets a caller tell a data id already in use from other
    // failures, whose text comes from the database.
    EXPECT_EQ(error, tesk::core::DUPLICATE_DATA_ID_ERROR);
    EXPECT_EQ(second.requestId, 0u);
    // A conflict is the caller's to report, not a store failure.
    log.sync();
    EXPECT_EQ(log.countId(4044), 0);
    // The cached copy is still the first request's. Had the second replaced it, later updates by
    // data id would carry id 0 and the wrong display name.
    EXPECT_EQ(cached(QStringLiteral("taken"))->requestId, first.requestId);
    EXPECT_EQ(cached(QStringLiteral("taken"))->displayName, first.displayName);
    // Only the first insert reached the worker, unlike an insert that fails for another reason,
    // which is still handed over.
    EXPECT_EQ(worker->calls(), QStringList{"insertCachingRecord taken"});
    EXPECT_EQ(stored(QStringLiteral("taken"))->requestId, first.requestId);
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM scan.file WHERE data_id = 'taken'")), QStringLiteral("1"));
}

TEST_F(ScanDbWritesIT, AnInsertThatAnswersNoRowGivesIdZeroAndOnlyTheBatchLogsIt)
{
    // A trigger that silently skips the row: the insert succeeds without one.
    const testsupport::ScopedSql skip(
        setup,
        QStringLiteral("CREATE FUNCTION scan.test_skip() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RETURN NULL; END$$; "
                       "CREATE TRIGGER test_skip BEFORE INSERT ON scan.file FOR EACH ROW "
                       "EXECUTE FUNCTION scan.test_skip(); "
                       "CREATE TRIGGER test_skip BEFORE INSERT ON scan.batch FOR EACH ROW "
                       "EXECUTE FUNCTION scan.test_skip()"),
        QStringLiteral("DROP TRIGGER IF EXISTS test_skip ON scan.file; DROP TRIGGER IF EXISTS test_skip ON scan.batch; "
                       "DROP FUNCTION IF EXISTS scan.test_skip()"));
    testsupport::LogCapture log;

    ScanRequest request = fileRequest(QStringLiteral("skipped"));
    // The old id is replaced by 0 even though no error is reported, so callers have to look at the
    // id as well as at the error text.
    request.requestId = 5;
    QString error;
    db->insertScanRequest(error, request, false);
    EXPECT_EQ(error, QString());
    EXPECT_EQ(request.requestId, 0u);
    // The instance is filled in regardless of whether the database answered a row.
    EXPECT_EQ(request.instanceId, 300);
    EXPECT_TRUE(log.sync().isEmpty());
    EXPECT_EQ(cached(QStringLiteral("skipped")), nullptr);

    ScanRequest batch = fileRequest(QStringLiteral("skipped-batch"));
    batch.requestId = 6;
    db->insertBatchRequest(error, batch);
    EXPECT_EQ(error, QString());
    // Here a batch loses its id of 6. This differs from a batch insert that ends in an error,
    // which leaves the id as it was: the statement succeeded, so its empty answer counts.
    EXPECT_EQ(batch.requestId, 0u);
    const QList<QString> missed = log.linesWithId(4427);
    ASSERT_EQ(missed.size(), 1);
    EXPECT_TRUE(missed.first().contains(QStringLiteral("Missed id from response when inserting new batch")));
    // One line for both inserts together: the batch's. The file's missing id goes unlogged.
    EXPECT_EQ(log.sync().size(), 1);
}

TEST_F(ScanDbWritesIT, AFileInsertReplacesTheCachedCopyWhileABatchInsertKeepsIt)
{
    // Both ids are cached beforehand with an old display name and request id 0, so the two inserts
    // below start from the same state and differ only in how they treat it.
    for (const char* id : {"file", "batch"}) {
        ScanRequest old = testsupport::scanRequest(QString::fromLatin1(id));
        old.displayName = QStringLiteral("old");
        db->addToCache(old, false, false);
    }
    ScanRequest file = fileRequest(QStringLiteral("file"));
    file.displayName = QStringLiteral("new");
    ScanRequest batch = fileRequest(QStringLiteral("batch"));
    batch.displayName = QStringLiteral("new");
    QString error;
    db->insertScanRequest(error, file, true);
    db->insertBatchRequest(error, batch);

    EXPECT_EQ(cached(QStringLiteral("file"))->displayName, QStringLiteral("new"));
    EXPECT_EQ(cached(QStringLiteral("file"))->requestId, file.requestId);
    EXPECT_EQ(cached(QStringLiteral("batch"))->displayName, QStringLiteral("old"));
    // The row has a real id by now, but the kept copy still says 0. Code that looks up a batch's
    // id through the cache gets the id of whatever copy was there first.
    EXPECT_EQ(cached(QStringLiteral("batch"))->requestId, 0u);
    // Without the flag nothing is cached.
    ScanRequest uncached = fileRequest(QStringLiteral("uncached"));
    db->insertScanRequest(error, uncached, false);
    EXPECT_EQ(cached(QStringLiteral("uncached")), nullptr);
    EXPECT_EQ(error, QString());
}

TEST_F(ScanDbWritesIT, ADownloadOfACachedRequestMergesIntoTheCopyAndUpdatesTheRow)
{
    ScanRequest inserted = insertedFile(QStringLiteral("fetched"), true);
    QString error;
    // The workflow and the action are recorded after the insert and live only in the cached copy,
    // so the download's request cannot know them. They show whether the update merges or
    // overwrites.
    db->insertScanWorkflow(QStringLiteral("fetched"), QStringLiteral("File process"));
    db->addAction(QStringLiteral("fetched"), QStringLiteral("Quarantine"), true);

    // The download block's own request knows only what the download produced.
    ScanRequest downloaded = testsupport::scanRequest(QStringLiteral("fetched"));
    downloaded.displayName = QStringLiteral("stale");
    // Above 4294967295, the largest 32-bit value, so a size narrowed anywhere between the request
    // and the row would not read back.
    downloaded.size = 6000000000;
    downloaded.md5 = QStringLiteral("new-md5");
    downloaded.sha1 = QStringLiteral("new-sha1");
    downloaded.sha256 = QStringLiteral("new-sha256");
    downloaded.verdict = Verdict::InProgress;
    // 1003 does not fit a byte (it would become 235), so this also checks that the verdict column
    // and its binding are wide enough.
    downloaded.currentAvVerdict = Verdict(1003);
    downloaded.downloadStatus = 1;
    downloaded.downloadError = QStringLiteral("partial");
    downloaded.uploadTimestamp = 1700000009000;
    downloaded.hashTime = 88;
    downloaded.startTime = 1700000009500;
    db->updateScanRequestAfterDownload(error, downloaded);

    EXPECT_EQ(error, QString());
    // The request is changed in place: the download's fields go into the cached copy, and the
    // merged whole comes back to the caller. The id therefore comes from the cache, as the
    // downloaded request was built without it.
    EXPECT_EQ(downloaded.requestId, inserted.requestId);
    // The cached name wins over 'stale', as a name is not among the fields a download brings.
    EXPECT_EQ(downloaded.displayName, QStringLiteral("report.pdf"));
    EXPECT_EQ(downloaded.workflow, QStringLiteral("File process"));
    EXPECT_EQ(downloaded.actionRan, QStringLiteral("Quarantine"));
    EXPECT_EQ(downloaded.size, 6000000000u);
    EXPECT_EQ(downloaded.md5, QStringLiteral("new-md5"));
    EXPECT_EQ(downloaded.currentAvVerdict, Verdict(1003));
    EXPECT_EQ(downloaded.downloadStatus, 1);
    EXPECT_EQ(downloaded.downloadError, QStringLiteral("partial"));
    EXPECT_EQ(downloaded.uploadTimestamp, 1700000009000u);
    EXPECT_EQ(downloaded.hashTime, 88);
    EXPECT_EQ(downloaded.startTime, 1700000009500u);
    const std::unique_ptr<ScanRequest> copy = cached(QStringLiteral("fetched"));
    EXPECT_EQ(copy->md5, QStringLiteral("new-md5"));
    EXPECT_EQ(copy->startTime, 1700000009500u);
    EXPECT_EQ(worker->calls().last(), QStringLiteral("updateCacheOnFileDownloaded fetched"));
    // The worker gets the merged request, not the bare one the download produced.
    EXPECT_EQ(worker->given().last().workflow, QStringLiteral("File process"));

    // The row of instance 300 took the download's fields, and only those.
    const std::unique_ptr<ScanRequest> row = stored(QStringLiteral("fetched"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->size, 6000000000u);
    EXPECT_EQ(row->md5, QStringLiteral("new-md5"));
    EXPECT_EQ(row->sha1, QStringLiteral("new-sha1"));
    EXPECT_EQ(row->sha256, QStringLiteral("new-sha256"));
    EXPECT_EQ(row->verdict, Verdict::InProgress);
    EXPECT_EQ(row->currentAvVerdict, Verdict(1003));
    EXPECT_EQ(row->downloadStatus, 1);
    EXPECT_EQ(row->downloadError, QStringLiteral("partial"));
    // The workflow is in the copy but not yet in the row, as it is written with the finalization.
    EXPECT_EQ(row->workflow, QString());
    // The row keeps the upload time of the insert, while the merged request above carries the new
    // 1700000009000.
    EXPECT_EQ(row->uploadTimestamp, inserted.uploadTimestamp);
}

TEST_F(ScanDbWritesIT, ADownloadOfAnUncachedRequestIsWarnedCachedAsItIsAndWritten)
{
    // Inserted without the cache flag, so there is a row but no copy to merge into.
    ScanRequest inserted = insertedFile(QStringLiteral("lost"), false);
    QString error;
    testsupport::LogCapture log;

    // Starts from the whole inserted request. With nothing cached to fill the gaps, it has to
    // bring its own request id, or the row could not be found.
    ScanRequest downloaded = inserted;
    downloaded.md5 = QStringLiteral("after-download");
    downloaded.verdict = Verdict::InProgress;
    db->updateScanRequestAfterDownload(error, downloaded);

    EXPECT_EQ(error, QString());
    const QList<QString> warned = log.linesWithId(4293);
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned.first().contains(QStringLiteral("dataId='lost'"))) << warned.first().toStdString();
    EXPECT_EQ(cached(QStringLiteral("lost"))->md5, QStringLiteral("after-download"));
    // The copy made here is the request as given, with the fields it had from the insert.
    EXPECT_EQ(cached(QStringLiteral("lost"))->displayName, inserted.displayName);
    EXPECT_EQ(worker->calls().last(), QStringLiteral("updateCacheOnFileDownloaded lost"));
    EXPECT_EQ(stored(QStringLiteral("lost"))->md5, QStringLiteral("after-download"));
}

// The row is written when the verdict is In Progress and a request id is known. Another verdict
// skips the write silently, while a missing id is logged. The data id only decides whether cache
// and worker take part.
TEST_F(ScanDbWritesIT, TheRowFollowsADownloadOrMessageOnlyInProgressAndWithAnId)
{
    enum class Path { AfterDownload, Message };
    struct Case
    {
        // Which of the two update methods the case goes through; each logs a missing request id
        // under its own number.
        Path path;
        bool emptyDataId;
        Verdict verdict;
        bool keepId;
        bool written;
        // The log id expected, or 0 when nothing may be logged.
        int warning;
    };
    // The third case clears the data id along with the request id, because with a data id the
    // cached copy would supply the missing id in the merge. The last case keeps its data id and
    // still fails: a message is not merged, so its id of 0 stays.
    const Case cases[] = {
        {Path::AfterDownload, true, Verdict::InProgress, true, true, 0},
        {Path::AfterDownload, false, Verdict(0), true, false, 0},
        {Path::AfterDownload, true, Verdict::InProgress, false, false, 4155},
        {Path::Message, false, Verdict::InProgress, true, true, 0},
        {Path::Message, true, Verdict::InProgress, true, true, 0},
        {Path::Message, false, Verdict(1), true, false, 0},
        {Path::Message, false, Verdict::InProgress, false, false, 4975},
    };
    int round = 0;
    for (const Case& c : cases) {
        // The tables are emptied per test, not per round, so each case needs a data id of its own,
        // row-1 to row-7.
        const QString dataId = QStringLiteral("row-%1").arg(++round);
        SCOPED_TRACE(dataId.toStdString());
        ScanRequest inserted = insertedFile(dataId, true);
        QString error;
        // The worker's list grows over all rounds, so each case compares its length with what was
        // there before.
        const QStringList callsBefore = worker->calls();
        testsupport::LogCapture log;

        ScanRequest update = inserted;
        update.md5 = QStringLiteral("changed");
        update.verdict = c.verdict;
        if (c.emptyDataId)
            update.dataId.clear();
        if (!c.keepId)
            update.requestId = 0;
        if (c.path == Path::AfterDownload)
            db->updateScanRequestAfterDownload(error, update);
        else
            db->updateMessageScanRequest(error, update);

        EXPECT_EQ(error, QString());
        // 'md5' is the value the request builder gives, so it shows that the row is as inserted.
        EXPECT_EQ(stored(dataId)->md5, c.written ? QStringLiteral("changed") : QStringLiteral("md5"));
        const QList<QString> lines = log.sync();
        if (c.warning == 0) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
        } else {
            ASSERT_EQ(lines.size(), 1);
            EXPECT_EQ(testsupport::linesOf(lines, c.warning, QStringLiteral("Update scan request failed")).size(), 1);
        }
        // An empty data id touches neither the cache nor the worker.
        EXPECT_EQ(worker->calls().size() - callsBefore.size(), c.emptyDataId ? 0 : 1);
        // The cached copy changes even in the cases where the row is not written. Cache and row
        // can therefore differ after such an update.
        EXPECT_EQ(cached(dataId)->md5, c.emptyDataId ? QStringLiteral("md5") : QStringLiteral("changed"));
    }
}

TEST_F(ScanDbWritesIT, AMessageReplacesTheCachedCopyWhole)
{
    ScanRequest inserted = insertedFile(QStringLiteral("message"), true);
    QString error;
    // Recorded in the cached copy only. The message below is built from the request as it was
    // inserted and knows neither the workflow nor the issue, so both vanish if the copy is
    // replaced.
    db->insertScanWorkflow(QStringLiteral("message"), QStringLiteral("File process"));
    db->addProcessIssue(QStringLiteral("message"), {{QStringLiteral("description"), QStringLiteral("slow")}});

    ScanRequest message = inserted;
    message.md5 = QStringLiteral("from-the-hub");
    message.verdict = Verdict::InProgress;
    db->updateMessageScanRequest(error, message);

    const std::unique_ptr<ScanRequest> copy = cached(QStringLiteral("message"));
    EXPECT_EQ(copy->md5, QStringLiteral("from-the-hub"));
    // Unlike a download, a message is not merged: what it does not carry is lost from the copy.
    EXPECT_EQ(copy->workflow, QString());
    EXPECT_TRUE(copy->issues.isEmpty());
    EXPECT_EQ(worker->calls().last(), QStringLiteral("updateCacheOnFileDownloaded message"));
    EXPECT_EQ(stored(QStringLiteral("message"))->md5, QStringLiteral("from-the-hub"));
}

TEST_F(ScanDbWritesIT, ARequestFromTheHubIsTakenOverAsInstance300)
{
    // The row exists already and belongs to instance 5, so the call has to change a row of another
    // instance instead of inserting one.
    sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type) "
                       "VALUES (5, 900001, 'from-hub', 'rest')"));
    ScanRequest request = testsupport::scanRequest(QStringLiteral("from-hub"));
    request.requestId = 900001;
    request.instanceId = 5;
    // Above 2147483647, so an id bound as a signed 32-bit number would turn negative on its way to
    // the row. The user id below tests the same.
    request.ruleId = 4000000003u;
    request.rule = QStringLiteral("Hub rule");
    request.userId = 4000000004u;
    request.isSkipHash = true;
    QString error;

    // The first argument is not the request's data id; the copy is found under the id in the
    // request itself.
    EXPECT_TRUE(db->updateRequestFromHub(QStringLiteral("unused"), request, error));
    EXPECT_EQ(error, QString());
    EXPECT_EQ(request.instanceId, 300);
    EXPECT_EQ(cached(QStringLiteral("from-hub"))->instanceId, 300);
    EXPECT_EQ(worker->calls(), QStringList{"insertCachingRecord from-hub"});
    // PostgreSQL writes a row as one text, with true as t and quotes around a value that contains
    // a space.
    EXPECT_EQ(sql(QStringLiteral("SELECT row(instance_id, rule_id, rule, user_id, is_skip_hash)::text "
                                 "FROM scan.file WHERE request_id = 900001")),
              QStringLiteral("(300,4000000003,\"Hub rule\",4000000004,t)"));
}

TEST_F(ScanDbWritesIT, ProcessingDetailsLeaveTheRowAsInsertedUntilFinalization)
{
    const ScanRequest request = insertedFile(QStringLiteral("details"), true);
    // Taken after the insert, so any column that one of the detail calls wrote early would make
    // the two texts differ.
    const QString before = fileRow(request.requestId);
    // An empty text would equal another empty text below and prove nothing.
    ASSERT_FALSE(before.isEmpty());

    db->setEstimatedExtractedSize(request.requestId, request.dataId, 13);
    testsupport::recordEveryDetail(*db, request.dataId, request.requestId);

    EXPECT_EQ(fileRow(request.requestId), before);
    const std::unique_ptr<ScanRequest> copy = cached(request.dataId);
    // The calls did take effect, only in the copy; the unchanged row is not the result of calls
    // that did nothing.
    EXPECT_EQ(copy->workflow, QStringLiteral("wf"));
    EXPECT_EQ(copy->size, 7u);
    EXPECT_EQ(copy->actionRan, QStringLiteral("Quarantine"));
}

TEST_F(ScanDbWritesIT, AFinalizedRequestOf300WithVerdict1003ReadsBackWithResultsAndChildren)
{
    ScanRequest request = insertedFile(QStringLiteral("final"), true);
    const QString id = request.dataId;
    // Sets both verdicts to 1. Only the first is overwritten below, so the two columns end up
    // different and cannot be confused when they are read back.
    db->finishScanRequest(id, Verdict(1), Verdict(1));
    // No step sets Sanitized as the verdict; a verdict above a byte must
    // still travel whole.
    ScanDbTestAccess::update(*db, id,
                             [](tesk::core::CachedScanRequest& entry) { entry.request->verdict = Verdict::Sanitized; });
    testsupport::recordEveryDetail(*db, id, request.requestId);
    // The 4 given here is what the row shows as its duration after finalization.
    db->storeScanFinishedTime(id, 4);
    db->setIsBlocked(id, true, {Verdict(1)});
    ScanResult first = testsupport::filledScanResult();
    // The result has to carry the request id itself, as its row is looked up by that id below. The
    // second result is a copy that differs only in its engine.
    first.requestId = request.requestId;
    ScanResult second = first;
    second.engineId = QStringLiteral("eng_2");
    db->insertScanResult(id, first);
    db->insertScanResult(id, second);
    db->setWorstChildrenId(id, 77, QString());
    // The child is neither cached nor stored, only named with its id 78, which is enough for the
    // link and for the count of 1 child.
    db->linkExtractedToArchive(id, QStringLiteral("child"), 78);

    db->finalizeProcess(id, request.requestId);

    const std::unique_ptr<ScanRequest> row = stored(id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->instanceId, 300);
    EXPECT_EQ(row->verdict, Verdict::Sanitized);
    EXPECT_EQ(row->currentAvVerdict, Verdict(1));
    EXPECT_EQ(row->duration, 4);
    EXPECT_EQ(row->workflow, QStringLiteral("wf"));
    EXPECT_EQ(row->actionRan, QStringLiteral("Quarantine"));
    EXPECT_EQ(row->yaraDetails, QStringLiteral(R"({"y":1})"));
    EXPECT_EQ(row->sanitizedDetails, QStringLiteral(R"({"cdr_time":9,"s":1})"));
    EXPECT_TRUE(row->blocked);
    EXPECT_EQ(row->blockedReason, QSet<Verdict>{Verdict(1)});
    EXPECT_EQ(row->avEngineCount, 2u);
    EXPECT_EQ(row->signerInfos, QVariantList{QStringLiteral("signer")});
    EXPECT_EQ(row->engineStat, (QVariantMap{{QStringLiteral("e"), 1}}));
    EXPECT_EQ(row->worstRequestId, 77u);
    EXPECT_EQ(row->extractedNum, 1);
    // Ordered by result id, so the text also shows that the results were stored in the order they
    // were added.
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(engine_id || ':' || instance_id, ',' ORDER BY result_id) "
                                 "FROM scan.result WHERE request_id = %1")
                      .arg(request.requestId)),
              QStringLiteral("eng_1:300,eng_2:300"));
    // A new link counts as clean: nothing has finalized the child's link here.
    EXPECT_EQ(sql(QStringLiteral("SELECT row(instance_id, archive_request_id, clean)::text FROM scan.archive_link "
                                 "WHERE request_id = 78")),
              QStringLiteral("(300,%1,t)").arg(request.requestId));
    const QStringList calls = worker->calls();
    ASSERT_GE(calls.size(), 2);
    // The order matters: the worker gets the final state first and is told to drop its record
    // after that.
    EXPECT_EQ(calls.mid(calls.size() - 2),
              (QStringList{"updateCachingRecord final", "removeCachingRecord final"}));
    EXPECT_TRUE(calls.contains(QStringLiteral("deleteSizeEstmate %1 final").arg(request.requestId)));
    // -1 stands for no estimate, so the one set for this request is gone.
    EXPECT_EQ(ScanDbTestAccess::estimate(*db, request.requestId).first, -1);
    // The entry stays until it is evicted.
    EXPECT_NE(cached(id), nullptr);

    // Without children no summary is written: the row keeps counting them.
    const ScanRequest childless = insertedFile(QStringLiteral("childless"), true);
    // Finalized without any link. The -1 in its row is the value from the insert, where the
    // request with a child above got its real count.
    db->finalizeProcess(childless.dataId, childless.requestId);
    EXPECT_EQ(sql(QStringLiteral("SELECT extracted_num FROM scan.file WHERE request_id = %1").arg(childless.requestId)),
              QStringLiteral("-1"));
}

// Holds the final statement of one request inside the database, and meanwhile uses the cache from
// a second thread. If the service held a cache lock across that statement, the second thread could
// not finish.
TEST_F(ScanDbWritesIT, AFinalizationWaitingInTheDatabaseHoldsUpNeitherTheCacheNorPollsOfItsFile)
{
    // Inserted before the trigger exists, because the trigger's condition needs the request id and
    // so slows only this row.
    ScanRequest slow = insertedFile(QStringLiteral("slow"), true);
    db->storeScanFinishedTime(slow.dataId, 4);
    // The file's final update waits for the test's advisory lock.
    const testsupport::ScopedSql wait(
        setup,
        QStringLiteral("CREATE FUNCTION scan.test_wait() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN PERFORM pg_advisory_lock_shared(4712); PERFORM pg_advisory_unlock_shared(4712); "
                       "RETURN NEW; END$$; "
                       "CREATE TRIGGER test_wait BEFORE UPDATE ON scan.file FOR EACH ROW "
                       "WHEN (OLD.request_id = %1) EXECUTE FUNCTION scan.test_wait()")
            .arg(slow.requestId),
        QStringLiteral("DROP TRIGGER IF EXISTS test_wait ON scan.file; DROP FUNCTION IF EXISTS scan.test_wait()"));
    // The trigger asks for the same lock in shared mode, which cannot be granted while the test
    // holds it. Releasing it lets the update go on.
    testsupport::HeldAdvisoryLock lock(setup, 4712);
    ASSERT_TRUE(lock.held());
    tesk::core::CacheStamp before;
    // The query fills in a stamp, and a document is kept under it. The stamp is what later tells
    // whether the document still matches the request.
    ASSERT_NE(db->queryScanRequest(slow.dataId, before), nullptr);
    db->keepDocument(slow.dataId, before, std::make_shared<const tesk::core::KeptDocument>());

    // A thread of its own, since the call does not return until the lock is released.
    auto finalizing = std::async(std::launch::async, [&] { db->finalizeProcess(slow.dataId, slow.requestId); });
    // Going on earlier could let the second thread finish before the update has reached the
    // database, and the test would then show nothing.
    ASSERT_TRUE(lock.waitForWaiter());
    // A wait of zero seconds only asks for the state: the finalization must still be running here.
    ASSERT_EQ(finalizing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Another file's intake and eviction (the fixture's cache keeps no
    // queued id), and a poll of the file being finalized, each take the
    // cache's locks.
    tesk::core::CacheStamp during;
    // Run in a second thread so that a blocked cache shows up as a timeout below instead of
    // hanging the test itself.
    auto meanwhile = std::async(std::launch::async, [&] {
        db->addToCache(fileRequest(QStringLiteral("passing")), false, true);
        db->addToCacheIds(QStringLiteral("passing"));
        db->addToCache(fileRequest(QStringLiteral("next")), false, true);
        const std::unique_ptr<ScanRequest> polled = db->queryScanRequest(slow.dataId, during);
        if (polled)
            db->keepDocument(slow.dataId, during, std::make_shared<const tesk::core::KeptDocument>());
        return polled != nullptr && db->queryScanRequest(QStringLiteral("next")) != nullptr;
    });
    // The answer is stored and checked later. A fatal check here would leave the function with the
    // lock still held, and the destructor of the future waits for its thread. Twenty seconds is
    // only the upper limit; normally the wait ends as soon as the thread is done.
    const bool answered = meanwhile.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The order is fixed: release the lock first, then wait for the finalization, which cannot end
    // before that, and only then use checks that may leave the test.
    lock.release();
    finalizing.get();
    ASSERT_TRUE(answered) << "the cache waited for the finalization's statement";
    EXPECT_TRUE(meanwhile.get());
    // The eviction really happened while the statement was waiting; otherwise the thread would not
    // have tested that path.
    EXPECT_EQ(cached(QStringLiteral("passing")), nullptr);

    EXPECT_EQ(sql(QStringLiteral("SELECT duration FROM scan.file WHERE request_id = %1").arg(slow.requestId)),
              QStringLiteral("4"));
    // Documents kept before and while the row was written are not served once it is final.
    EXPECT_EQ(db->keptDocument(slow.dataId, before), nullptr);
    EXPECT_EQ(db->keptDocument(slow.dataId, during), nullptr);
    // The counterpart of the two checks above: a document kept under a fresh stamp is served, so
    // the earlier ones were turned away as outdated and not because nothing is ever kept.
    tesk::core::CacheStamp after;
    ASSERT_NE(db->queryScanRequest(slow.dataId, after), nullptr);
    db->keepDocument(slow.dataId, after, std::make_shared<const tesk::core::KeptDocument>());
    EXPECT_NE(db->keptDocument(slow.dataId, after), nullptr);
    EXPECT_EQ(worker->calls().mid(worker->calls().size() - 2),
              (QStringList{"updateCachingRecord slow", "removeCachingRecord slow"}));
}

TEST_F(ScanDbWritesIT, FinalizingAnUncachedRequestWritesNothingButDropsTheEstimate)
{
    const ScanRequest request = insertedFile(QStringLiteral("gone"), false);
    // The estimate is stored by request id and needs no cached request, so it exists even though
    // this file was not cached.
    db->setEstimatedExtractedSize(request.requestId, request.dataId, 10);
    const QString before = fileRow(request.requestId);

    db->finalizeProcess(request.dataId, request.requestId);

    EXPECT_EQ(fileRow(request.requestId), before);
    EXPECT_EQ(ScanDbTestAccess::estimate(*db, request.requestId).first, -1);
    // The estimate has to go on this path too, or it would outlive its request.
    EXPECT_EQ(worker->calls().last(), QStringLiteral("deleteSizeEstmate %1 gone").arg(request.requestId));
}

TEST_F(ScanDbWritesIT, AFailedFinalizeWritesNoResultsNorSummaryYetRetiresTheRecord)
{
    ScanRequest request = insertedFile(QStringLiteral("refused"), true);
    ScanResult result = testsupport::filledScanResult();
    result.requestId = request.requestId;
    db->insertScanResult(request.dataId, result);
    // The link itself is made before the trigger below exists and touches another table, so only
    // the final update of the file row is refused.
    db->linkExtractedToArchive(request.dataId, QStringLiteral("child"), 79);
    const testsupport::ScopedSql refuse(
        setup,
        QStringLiteral("CREATE FUNCTION scan.test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$; "
                       "CREATE TRIGGER test_refuse BEFORE UPDATE ON scan.file FOR EACH ROW "
                       "EXECUTE FUNCTION scan.test_refuse()"),
        QStringLiteral("DROP TRIGGER IF EXISTS test_refuse ON scan.file; DROP FUNCTION IF EXISTS scan.test_refuse()"));
    testsupport::LogCapture log;

    // The exception raised by the trigger undoes the whole statement, and the results are not
    // tried again on their own.
    db->finalizeProcess(request.dataId, request.requestId);

    const QList<QString> warned = log.linesWithId(4049);
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned.first().contains(QStringLiteral("Could not finalize scan requests, reason='")));
    EXPECT_TRUE(warned.first().contains(QStringLiteral("refused by the test")));
    EXPECT_EQ(log.countId(4444), 0);
    // Counts the whole table, which SetUp() emptied, so 0 means the result of this request was not
    // stored.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM scan.result")), QStringLiteral("0"));
    // The worker's record is retired even though the row was not finalized, so it does not stay
    // behind for a request that is over.
    EXPECT_EQ(worker->calls().mid(worker->calls().size() - 2),
              (QStringList{"updateCachingRecord refused", "removeCachingRecord refused"}));
}

TEST_F(ScanDbWritesIT, ARequestOfOneResultIsFinalizedWithItAndARefusedResultStillLeavesTheRequestFinalized)
{
    struct Case
    {
        // Shown in the trace and, with its space replaced by a dash, used as the data id.
        const char* name;
        bool refuseResults;
        // The engine and instance of the stored result, or 0 when none was stored.
        QString resultsStored;
        int resultWarnings;
        // The module's notes of failed statements: the one of both, then
        // the result's alone.
        int failedStatements;
    };
    // The refused case fails twice: request and result go out together first, and the refusal of
    // the result takes the request's update down with it. Both are then written separately, where
    // the request succeeds and the result fails again, which gives two failed statements but one
    // warning.
    const Case cases[] = {
        {"both stored", false, QStringLiteral("eng_1:300"), 0, 0},
        {"result refused", true, QStringLiteral("0"), 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dataId = QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-'));
        ScanRequest request = insertedFile(dataId, true);
        db->finishScanRequest(dataId, Verdict(1), Verdict(1));
        db->storeScanFinishedTime(dataId, 4);
        ScanResult result = testsupport::filledScanResult();
        result.requestId = request.requestId;
        db->insertScanResult(dataId, result);
        // Declared inside the loop, so the trigger is removed at the end of its round. A pointer
        // is used because only some cases need one.
        std::unique_ptr<testsupport::ScopedSql> refuse;
        if (c.refuseResults) {
            refuse = std::make_unique<testsupport::ScopedSql>(
                setup,
                QStringLiteral("CREATE FUNCTION scan.test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                               "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$; "
                               "CREATE TRIGGER test_refuse BEFORE INSERT ON scan.result FOR EACH ROW "
                               "EXECUTE FUNCTION scan.test_refuse()"),
                QStringLiteral("DROP TRIGGER IF EXISTS test_refuse ON scan.result; "
                               "DROP FUNCTION IF EXISTS scan.test_refuse()"));
        }
        testsupport::LogCapture log;

        db->finalizeProcess(dataId, request.requestId);

        const std::unique_ptr<ScanRequest> row = stored(dataId);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->verdict, Verdict(1));
        EXPECT_EQ(row->duration, 4);
        // The log has no warning about the request itself: its update succeeded in the end.
        EXPECT_EQ(log.countId(4049), 0);
        EXPECT_EQ(log.countId(4045), c.resultWarnings);
        EXPECT_EQ(log.countId(4110), c.failedStatements);
        const QString results =
            sql(QStringLiteral("SELECT coalesce(string_agg(engine_id || ':' || instance_id, ','), '0') "
                               "FROM scan.result WHERE request_id = %1")
                    .arg(request.requestId));
        EXPECT_EQ(results, c.resultsStored);
    }
}

TEST_F(ScanDbWritesIT, ABatchIsClosedOnlyWhenCachedAndItsEstimateGoesEitherWay)
{
    const ScanRequest batch = insertedBatch(QStringLiteral("batch"));
    QString error;
    db->setEstimatedExtractedSize(batch.requestId, batch.dataId, 10);
    const ScanRequest file = insertedFile(QStringLiteral("batched"), true);
    // The 0 is not the batch's real id; it is enough because the cached batch supplies that. The
    // link is what gives the batch its extracted number of 1 below.
    db->linkToBatch(file.dataId, batch.dataId, 0, -1);

    db->finalizeBatch(batch.dataId, Verdict::InProgress, true, error);

    EXPECT_EQ(error, QString());
    // The duration depends on how long the test took, so only its sign is compared: a batch starts
    // with -1, and 0 or more means that it was set.
    EXPECT_EQ(sql(QStringLiteral("SELECT row(instance_id, open, verdict, blocked, extracted_num, duration >= 0)::text "
                                 "FROM scan.batch WHERE request_id = %1")
                      .arg(batch.requestId)),
              QStringLiteral("(300,f,3,t,1,t)"));
    EXPECT_EQ(ScanDbTestAccess::estimate(*db, batch.requestId).first, -1);
    // The estimate is dropped last, after the worker's record has been updated and removed.
    EXPECT_EQ(worker->calls().mid(worker->calls().size() - 3),
              (QStringList{"updateCachingRecord batch", "removeCachingRecord batch",
                           QStringLiteral("deleteSizeEstmate %1 batch").arg(batch.requestId)}));

    // A text put in beforehand shows that the call does not touch the error when the batch is not
    // cached, so a caller has to clear it first.
    error = QStringLiteral("kept");
    db->finalizeBatch(QStringLiteral("uncached"), Verdict(0), false, error);
    EXPECT_EQ(error, QStringLiteral("kept"));
    // The estimate is dropped even here, under request id 0, because without a cached batch there
    // is no id to give.
    EXPECT_EQ(worker->calls().last(), QStringLiteral("deleteSizeEstmate 0 uncached"));
}

TEST_F(ScanDbWritesIT, ABatchLinkTakesItsIdsFromTheCacheWhereItCan)
{
    const ScanRequest batch = insertedBatch(QStringLiteral("batch"));
    const ScanRequest file = insertedFile(QStringLiteral("file"), true);

    // -1 is this instance; the cached batch's id wins over the one given.
    db->linkToBatch(file.dataId, batch.dataId, 12345, -1);
    // An uncached file is linked as request 0 to the batch given.
    db->linkToBatch(QStringLiteral("uncached"), QStringLiteral("other-batch"), 555, 7);

    // Ordered by request id, so the link of the uncached file, with id 0, comes first. It keeps
    // the 555 and 7 it was given, while in the other link the 12345 gave way to the cached batch's
    // id and -1 became 300.
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(row(instance_id, request_id, batch_instance_id, "
                                 "batch_request_id)::text, ',' ORDER BY request_id) FROM scan.batch_link")),
              QStringLiteral("(300,0,7,555),(300,%1,300,%2)").arg(file.requestId).arg(batch.requestId));
    EXPECT_EQ(cached(file.dataId)->parentDataId, batch.dataId);
    // The batch had no children before, and the one link makes it 1; the link to the other batch
    // is not counted here.
    EXPECT_EQ(cached(batch.dataId)->extractedNum, 1);
    EXPECT_TRUE(worker->calls().contains(
        QStringLiteral("updateCachedParentDataId file %1 batch").arg(file.requestId)));
    // The worker is told of the new child even though that batch is not cached.
    EXPECT_TRUE(worker->calls().contains(QStringLiteral("increaseCachedExtractedNum other-batch")));
}

TEST_F(ScanDbWritesIT, AnArchiveLinkTurnsUncleanOnlyForAChildThatIsNotClean)
{
    const ScanRequest archive = insertedFile(QStringLiteral("archive"), true);
    struct Case
    {
        QString child;
        int verdict;
        // The expected column as PostgreSQL writes it, t or f.
        QString clean;
    };
    const Case cases[] = {{QStringLiteral("clean-child"), 0, QStringLiteral("t")},
                          {QStringLiteral("infected-child"), 1, QStringLiteral("f")}};
    for (const Case& c : cases) {
        const ScanRequest child = insertedFile(c.child, true);
        db->linkExtractedToArchive(archive.dataId, child.dataId, child.requestId);
        // The verdict has to be set before the link is finalized, since that step decides from it:
        // 0 leaves the link clean, 1 turns it unclean.
        db->finishScanRequest(child.dataId, Verdict(quint16(c.verdict)), Verdict::InProgress);
        db->linkExtractedToArchiveFinalize(child.dataId);
        EXPECT_EQ(sql(QStringLiteral("SELECT row(instance_id, archive_request_id, clean)::text FROM scan.archive_link "
                                     "WHERE request_id = %1")
                          .arg(child.requestId)),
                  QStringLiteral("(300,%1,%2)").arg(archive.requestId).arg(c.clean))
            << c.child.toStdString();
        EXPECT_EQ(cached(child.dataId)->parentDataId, archive.dataId);
    }
    // Each child added one, whatever its verdict.
    EXPECT_EQ(cached(archive.dataId)->extractedNum, 2);
}

TEST_F(ScanDbWritesIT, TheAllowedStatusOfAnUncachedRequestIsTheStoredBlockedFlag)
{
    // The rows are written directly and the ids are far above what the test needs, so only the
    // database can answer for them.
    sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, blocked) "
                       "VALUES (300, 800001, 'allowed', false), (300, 800002, 'blocked', true), "
                       "(5, 800003, 'other-instance', false)"));
    struct Case
    {
        quint64 requestId;
        bool allowed;
    };
    // Allowed means that a row of this instance exists and is not blocked. Id 800003 is not
    // blocked but belongs to instance 5, and 800004 has no row at all; both give false.
    for (const Case& c : {Case{800001, true}, Case{800002, false}, Case{800003, false}, Case{800004, false}})
        EXPECT_EQ(db->getAllowedStatus(QStringLiteral("uncached"), c.requestId), c.allowed) << c.requestId;

    // A cached request answers from the cache.
    ScanRequest cachedOne = testsupport::scanRequest(QStringLiteral("cached"));
    // The id passed below is that of the blocked row, so true can only come from this copy, found
    // by its data id.
    cachedOne.blocked = false;
    db->addToCache(cachedOne, false, false);
    EXPECT_TRUE(db->getAllowedStatus(QStringLiteral("cached"), 800002));

    const testsupport::ScopedSql broken(setup, QStringLiteral("ALTER TABLE scan.file RENAME COLUMN blocked TO gone"),
                                        QStringLiteral("ALTER TABLE scan.file RENAME COLUMN gone TO blocked"));
    // The same id was allowed above. With the column renamed the query fails, and a failure counts
    // as not allowed.
    EXPECT_FALSE(db->getAllowedStatus(QStringLiteral("uncached"), 800001));
}

TEST_F(ScanDbWritesIT, TheNumberOfDirectChildrenIsMinusOneWhenItCannotBeCounted)
{
    // Two links name request 1 as their archive. No file rows are needed, as the count comes from
    // the links alone.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (300, 2, 1), (300, 3, 1)"));
    tesk::core::ScanDbPrivate& d = ScanDbTestAccess::privatePart(*db);
    EXPECT_EQ(d._updateRequestIdNumberOfDirectChild(1), 2);

    const testsupport::ScopedSql broken(
        setup, QStringLiteral("ALTER TABLE scan.archive_link RENAME TO archive_link_gone"),
        QStringLiteral("ALTER TABLE scan.archive_link_gone RENAME TO archive_link"));
    testsupport::LogCapture log;
    // With the table renamed the count fails. The -1 keeps that apart from 0, which would mean an
    // archive without children, and the failure is logged once.
    EXPECT_EQ(d._updateRequestIdNumberOfDirectChild(1), -1);
    EXPECT_EQ(log.countId(4450), 1);
}

} // namespace

}  // namespace scandb_writes_it

