/*
 * Records details of a scan request through ScanDb and compares two effects: the cached request as
 * read back, and the calls that reach the worker. The base fixture supplies one cached request, a
 * worker that notes its calls, and a log capture. Many tests put the request into a known state
 * with cacheD1(), make one call and look at both effects, because some details are passed on to
 * the worker and others stay in the cache. A threaded test then mixes these calls, and the last
 * test covers the pending requests of ScanDbPrivate on their own.
 */
#include "core/scandb/scandb.h"

#include "core/scandbtestaccess.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using tesk::core::ScanDbPrivate;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;
using testsupport::scanRequest;

namespace {

// The id of the request that the base fixture caches, as the check of cachedIds() below shows.
const QString D1 = QStringLiteral("d1");

class ScanDbDetails : public testsupport::OneCachedScanRequest
{
};

// An update for an id that is not cached must not create an entry or reach the worker. Of all the
// recorded details, one leaves a log line, id 4154.
TEST_F(ScanDbDetails, AnUncachedDataIdChangesNothingAndOnlyAMissingDownloadIsLogged)
{
    testsupport::recordEveryDetail(db, QStringLiteral("ghost"), 9);

    EXPECT_EQ(ScanDbTestAccess::cachedIds(db), QStringList{D1});
    EXPECT_EQ(worker->calls(), QStringList());
    const QList<QString> lines = log.sync();
    // The total is checked before the id, so a line from any other detail would fail here as well.
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(testsupport::linesOf(lines, 4154, QStringLiteral("dataId")).size(), 1);
}

// With status 0, values from -1 to 100 are stored, while 101 and -2 are refused and logged. With
// status 1 even 50 is dropped, and without a log line, since the value itself is in range.
TEST_F(ScanDbDetails, DownloadProgressIsTakenInRangeWhileDownloading)
{
    struct Case
    {
        qint32 status;
        qint32 progress;
        bool stored;
        bool rejected; // logged as 4153
    };
    const Case cases[] = {
        {0, -1, true, false}, {0, 0, true, false},  {0, 100, true, false},
        {0, 101, false, true}, {0, -2, false, true}, {1, 50, false, false},
    };
    for (const Case& c : cases) {
        cacheD1([&](ScanRequest& request) {
            request.downloadStatus = c.status;
            // No row sends 7 or 70, so finding them afterwards shows that nothing was written.
            request.downloadProgress = 7;
            request.downloadedBytes = 70;
        });
        // The worker's calls and the log build up over the rows, so each row compares with a count
        // taken after the request was prepared and just before the update.
        const QStringList before = worker->calls();
        const int rejectedBefore = log.countId(4153);

        db.updateDownloadProgress(D1, c.progress, 4096);

        const ScanRequest after = d1();
        const QString row = QStringLiteral("status %1 progress %2").arg(c.status).arg(c.progress);
        EXPECT_EQ(after.downloadProgress, c.stored ? c.progress : 7) << row.toStdString();
        // The byte count shares the fate of the progress: both are stored or both are dropped.
        EXPECT_EQ(after.downloadedBytes, c.stored ? 4096 : 70) << row.toStdString();
        const QStringList told = worker->calls().mid(before.size());
        EXPECT_EQ(told, c.stored ? QStringList{QStringLiteral("updateCachedDownloadProgress d1 %1").arg(c.progress)}
                                 : QStringList())
            << row.toStdString();
        const QList<QString> rejected = log.linesWithId(4153);
        EXPECT_EQ(rejected.size() - rejectedBefore, c.rejected ? 1 : 0) << row.toStdString();
        if (c.rejected) {
            const QString parameter = QStringLiteral("newProgress='%1'").arg(c.progress);
            EXPECT_TRUE(rejected.last().contains(parameter)) << rejected.last().toStdString();
        }
    }
}

// Each list is text joined with " | ". It is split, freed of empty parts, given the action if it
// lacks it and joined again. "Quarantine | " and " | Copy" with a failed "Move" become
// "Quarantine" and "Copy | Move", so both lists are tidied though one gets the action. The
// comparison is case-sensitive: "copy" does not stand for "Copy".
TEST_F(ScanDbDetails, AnActionIsAddedOnceToItsListAndEmptyPartsAreDropped)
{
    struct Case
    {
        QString ran;
        QString failed;
        QString action;
        bool didRun;
        QString ranAfter;
        QString failedAfter;
    };
    const Case cases[] = {
        {"Quarantine", "", "Quarantine", true, "Quarantine", ""},
        {"Quarantine", "", "Sanitize", true, "Quarantine | Sanitize", ""},
        {"Quarantine", "", "Quarantine", false, "Quarantine", "Quarantine"},
        {"Quarantine |  | Sanitize", "", "Quarantine", true, "Quarantine | Sanitize", ""},
        {"Quarantine | ", " | Copy", "Move", false, "Quarantine", "Copy | Move"},
        {"", "Copy", "Copy", false, "", "Copy"},
        {"copy", "", "Copy", true, "copy | Copy", ""},
        {"", "", "Copy", true, "Copy", ""},
    };
    for (const Case& c : cases) {
        cacheD1([&](ScanRequest& request) {
            request.actionRan = c.ran;
            request.actionFailed = c.failed;
        });
        // The worker must get exactly one more request in every row, even where the action was
        // already listed.
        const qsizetype given = worker->given().size();

        db.addAction(D1, c.action, c.didRun);

        const ScanRequest after = d1();
        const std::string row = QString(c.ran + " / " + c.failed + " + " + c.action).toStdString();
        EXPECT_EQ(after.actionRan, c.ranAfter) << row;
        EXPECT_EQ(after.actionFailed, c.failedAfter) << row;
        // The worker gets the request as changed.
        ASSERT_EQ(worker->given().size(), given + 1) << row;
        EXPECT_EQ(worker->given().last().actionFailed, c.failedAfter) << row;
    }
}

// The description alone decides, with case, and the first entry stays. Of the five issues, the
// second repeats the first despite its other severity and the fifth repeats the fourth, so three
// remain.
TEST_F(ScanDbDetails, AnIssueWhoseDescriptionIsKnownIsNotAddedAgain)
{
    const auto issue = [](const QVariant& description, const QString& severity) {
        QVariantMap map{{QStringLiteral("severity"), severity}};
        // An invalid variant leaves the key out, while a null QString is still a valid variant and
        // adds the key with empty text. That makes the fourth and fifth issue differ in their
        // keys.
        if (description.isValid())
            map.insert(QStringLiteral("description"), description);
        return map;
    };
    db.addProcessIssue(D1, issue(QStringLiteral("Engine timed out"), QStringLiteral("high")));
    db.addProcessIssue(D1, issue(QStringLiteral("Engine timed out"), QStringLiteral("low")));
    db.addProcessIssue(D1, issue(QStringLiteral("engine timed out"), QStringLiteral("low")));
    db.addProcessIssue(D1, issue(QVariant(), QStringLiteral("none")));
    // A missing description reads as empty text.
    db.addProcessIssue(D1, issue(QString(), QStringLiteral("empty")));

    const QVariantList issues = d1().issues;
    ASSERT_EQ(issues.size(), 3);
    EXPECT_EQ(issues.at(0).toMap(), issue(QStringLiteral("Engine timed out"), QStringLiteral("high")));
    EXPECT_EQ(issues.at(1).toMap().value(QStringLiteral("description")), QStringLiteral("engine timed out"));
    EXPECT_EQ(issues.at(2).toMap(), issue(QVariant(), QStringLiteral("none")));
    // Issues stay in the cache; the worker is not told about them.
    EXPECT_TRUE(worker->calls().isEmpty());
}

// The old details are replaced, not merged. A missing time is written as 0, but -1 leaves
// "filetype_time" out, so the two are not interchangeable. Raw data that is not a map gives an
// empty "filetype_info".
TEST_F(ScanDbDetails, FileTypeDetailsAreRebuiltFromTheDetectionResult)
{
    struct Case
    {
        QVariantMap result;
        QString stored;
    };
    const QVariantMap raw{{QStringLiteral("type"), QStringLiteral("PE")}};
    const Case cases[] = {
        {{{"rawData", raw}, {"fileTypeTime", 12}}, R"({"filetype_info":{"type":"PE"},"filetype_time":12})"},
        {{{"rawData", raw}}, R"({"filetype_info":{"type":"PE"},"filetype_time":0})"},
        {{{"rawData", raw}, {"fileTypeTime", -1}}, R"({"filetype_info":{"type":"PE"}})"},
        {{{"rawData", QStringLiteral("PE")}, {"fileTypeTime", -1}}, R"({"filetype_info":{}})"},
        {{}, R"({"filetype_info":{},"filetype_time":0})"},
    };
    for (const Case& c : cases) {
        // This old key must be gone afterwards, which shows that nothing is carried over.
        cacheD1([](ScanRequest& request) { request.filetypeDetails = R"({"old":true})"; });
        const QStringList before = worker->calls();

        db.updateScanRequestFileType(D1, c.result);

        EXPECT_EQ(d1().filetypeDetails, c.stored);
        EXPECT_EQ(worker->calls().mid(before.size()), QStringList{QString(QStringLiteral("updateFiletypeCR d1 ") + c.stored)});
    }
}

// Unlike a new detection result, the flag is merged in: "type" and "filetype_time" survive. Text
// that is not JSON, or a "filetype_info" that is not an object, counts as empty and leaves the
// flag alone. The result is indented and ends in a line break, so compare it as JSON, not with
// compact text.
TEST_F(ScanDbDetails, TheMismatchFlagGoesIntoTheFileTypeInfoOfIndentedDetails)
{
    struct Case
    {
        QString before;
        QString after;
    };
    const QString onlyFlag = "{\n    \"filetype_info\": {\n        \"is_file_type_mismatch\": true\n    }\n}\n";
    const Case cases[] = {
        {"{}", onlyFlag},
        {"not json", onlyFlag},
        {R"({"filetype_info":"PE"})", onlyFlag},
        {R"({"filetype_info":{"type":"PE"},"filetype_time":3})",
         "{\n    \"filetype_info\": {\n        \"is_file_type_mismatch\": true,\n        \"type\": \"PE\"\n    },\n"
         "    \"filetype_time\": 3\n}\n"},
    };
    for (const Case& c : cases) {
        cacheD1([&](ScanRequest& request) { request.filetypeDetails = c.before; });
        const QStringList before = worker->calls();

        db.updateScanRequestIsFileTypeMismatch(D1);

        EXPECT_EQ(d1().filetypeDetails, c.after) << c.before.toStdString();
        EXPECT_EQ(worker->calls().mid(before.size()), QStringList{QString(QStringLiteral("updateFiletypeCR d1 ") + c.after)});
    }
}

// A time of -1 means none and the details come out as given, while 0 is a real time and is
// written. An existing "cdr_time" is overwritten, here 1 by 250. An array cannot hold the key, so
// "[1,2]" is dropped and the time stands alone.
TEST_F(ScanDbDetails, SanitizationDetailsTakeTheCdrTimeUnlessItIsMinusOne)
{
    struct Case
    {
        QString json;
        qint64 time;
        QString stored;
    };
    const Case cases[] = {
        {R"({"status":"done"})", -1, R"({"status":"done"})"},
        {R"({"status":"done"})", 0, R"({"cdr_time":0,"status":"done"})"},
        {R"({"status":"done","cdr_time":1})", 250, R"({"cdr_time":250,"status":"done"})"},
        {"[1,2]", 5, R"({"cdr_time":5})"},
    };
    for (const Case& c : cases) {
        cacheD1([](ScanRequest& request) { request.sanitizedDetails = R"({"previous":1})"; });
        const QStringList before = worker->calls();

        db.setDSProcessDetails(D1, c.json, c.time);

        EXPECT_EQ(d1().sanitizedDetails, c.stored) << c.json.toStdString();
        EXPECT_EQ(worker->calls().mid(before.size()), QStringList{QString(QStringLiteral("updateDSDetailsCR d1 ") + c.stored)});
    }
}

// Details merge over several calls. "entries" stays 1 though the second call says 2, and the new
// "password" is added. The times follow the opposite rule: 10 becomes 30, while -1 leaves the
// earlier 20 in place.
TEST_F(ScanDbDetails, ArchiveDetailsKeepTheFirstValueOfAKeyWhileTimesAreOverwritten)
{
    db.setArchiveDetails(D1, R"({"entries":1,"format":"zip"})", 10, 20);
    EXPECT_EQ(d1().extractionDetails,
              R"({"entries":1,"extraction_time":10,"format":"zip","wait_child_files_time":20})");

    db.setArchiveDetails(D1, R"({"entries":2,"password":true})", 30, -1);
    EXPECT_EQ(d1().extractionDetails,
              R"({"entries":1,"extraction_time":30,"format":"zip","password":true,"wait_child_files_time":20})");

    // Unreadable text with both times at -1 has nothing to add, and must not wipe what earlier
    // calls collected.
    db.setArchiveDetails(D1, "not json", -1, -1);
    EXPECT_EQ(d1().extractionDetails,
              R"({"entries":1,"extraction_time":30,"format":"zip","password":true,"wait_child_files_time":20})");
    EXPECT_TRUE(worker->calls().isEmpty());
}

TEST_F(ScanDbDetails, OnlyATransferredFileIsMarkedUnfinishedAndOnlyALocalFileTellsTheWorker)
{
    // A known duration shows which of the two updates resets it.
    cacheD1([](ScanRequest& request) { request.duration = 500; });

    // The one time passed in lands in both uploadTimestamp and startTime. The duration keeps its
    // 500.
    db.updateScanRequestLocalFile(D1, 2048, 1700000000000);
    ScanRequest after = d1();
    EXPECT_EQ(after.size, 2048u);
    EXPECT_EQ(after.uploadTimestamp, 1700000000000u);
    EXPECT_EQ(after.startTime, 1700000000000u);
    EXPECT_EQ(after.duration, 500);
    ASSERT_EQ(worker->calls(), QStringList{"updateCachingRecord d1"});
    EXPECT_EQ(worker->given().last().size, 2048u);

    // Sets the same fields as the local update but also puts the duration back to -1, and the
    // worker's call count stays at one.
    db.updateScanRequestOnTransfered(D1, 4096, 1700000000999);
    after = d1();
    EXPECT_EQ(after.size, 4096u);
    EXPECT_EQ(after.uploadTimestamp, 1700000000999u);
    EXPECT_EQ(after.startTime, 1700000000999u);
    EXPECT_EQ(after.duration, -1);
    EXPECT_EQ(worker->calls().size(), 1);

    // Ends the unfinished state: the duration is filled in and the worker gets the whole request
    // again, with the new value in it.
    db.storeScanFinishedTime(D1, 812);
    EXPECT_EQ(d1().duration, 812);
    ASSERT_EQ(worker->calls(), (QStringList{"updateCachingRecord d1", "updateCachingRecord d1"}));
    EXPECT_EQ(worker->given().last().duration, 812);
}

// The values all differ, so a setter that wrote to a neighbouring field would show up.
TEST_F(ScanDbDetails, EachPlainDetailLandsInItsOwnField)
{
    const QVariantMap stat{{QStringLiteral("engine"), 3}};
    const QVariantList signers{QVariantMap{{QStringLiteral("signer"), QStringLiteral("Nimbra Ltd")}}};
    db.setStartTime(D1, 11);
    db.setScanDuration(D1, 22);
    db.setTotalExtractedFiles(D1, 33);
    db.insertScanWorkflow(D1, QStringLiteral("File process"));
    db.updateScanRequestYara(D1, QStringLiteral("yara"));
    db.updateScanRequestCloud(D1, QStringLiteral("cloud"));
    db.updateScanRequestVulnerability(D1, QStringLiteral("vulnerability"));
    db.updateScanRequestDLP(D1, QStringLiteral("dlp"));
    db.addEngineStat(D1, stat);
    db.addSignerInfos(D1, signers);
    db.setLatestProcessedName(D1, QStringLiteral("inner.doc"));

    const ScanRequest after = d1();
    EXPECT_EQ(after.startTime, 11u);
    EXPECT_EQ(after.scanDuration, 22);
    EXPECT_EQ(after.totalExtractedNum, 33u);
    EXPECT_EQ(after.workflow, QStringLiteral("File process"));
    EXPECT_EQ(after.yaraDetails, QStringLiteral("yara"));
    EXPECT_EQ(after.cloudDetails, QStringLiteral("cloud"));
    EXPECT_EQ(after.vulnerabilityDetails, QStringLiteral("vulnerability"));
    EXPECT_EQ(after.dlpDetails, QStringLiteral("dlp"));
    EXPECT_EQ(after.engineStat, stat);
    EXPECT_EQ(after.signerInfos, signers);
    EXPECT_EQ(after.latestProcessedName, QStringLiteral("inner.doc"));
    // Of the eleven setters, just the DLP details and the latest processed name reach the worker,
    // in the order of the calls.
    EXPECT_EQ(worker->calls(), (QStringList{"updateDLPDetailsCR d1 dlp", "setCachedLatestProcessedName d1 inner.doc"}));
}

// An estimate is a pair of expected size and bytes extracted so far, held for each request number.
// For 7, setting 1000, adding 250 and setting 2000 gives 2000 and 250: a new estimate replaces the
// first number and keeps the second.
TEST_F(ScanDbDetails, AnEstimateKeepsItsCurrentSizeAndNoBytesAddedTellNobody)
{
    db.setEstimatedExtractedSize(7, D1, 1000);
    EXPECT_EQ(ScanDbTestAccess::estimate(db, 7), std::make_pair(qint64(1000), qint64(0)));
    db.updateExtractedFileSize(7, D1, 250);
    db.setEstimatedExtractedSize(7, D1, 2000);
    EXPECT_EQ(ScanDbTestAccess::estimate(db, 7), std::make_pair(qint64(2000), qint64(250)));
    db.updateExtractedFileSize(7, D1, 0);
    // Without an estimate nothing is added and nobody is told.
    db.updateExtractedFileSize(8, D1, 10);
    // The pair of -1 stands for no estimate, so adding the 10 bytes did not create one.
    EXPECT_EQ(ScanDbTestAccess::estimate(db, 8), std::make_pair(qint64(-1), qint64(-1)));
    // A new estimate counts from zero, and zero added to zero tells nobody.
    db.setEstimatedExtractedSize(9, D1, 50);
    db.updateExtractedFileSize(9, D1, 0);

    // Four calls remain: the zero bytes for 7 and 9, and the bytes for 8 that has no estimate,
    // left no trace here.
    EXPECT_EQ(worker->calls(), (QStringList{"insertSizeEstmate 7 d1 1000", "updateCurrentExtractedSize 7 d1 250",
                                            "insertSizeEstmate 7 d1 2000", "insertSizeEstmate 9 d1 50"}));
}

// The request goes straight to the worker. With true as the second argument the record is updated
// and then removed, in that order, which makes three calls in all.
TEST_F(ScanDbDetails, ASharedCacheUpdateTellsOnlyTheWorker)
{
    ScanRequest request = scanRequest(D1);
    request.displayName = QStringLiteral("changed.exe");
    db.updateSharedCacheRequest(request, false);
    db.updateSharedCacheRequest(request, true);

    EXPECT_EQ(worker->calls(),
              (QStringList{"updateCachingRecord d1", "updateCachingRecord d1", "removeCachingRecord d1"}));
    // The changed name did not reach the cached copy, so this call cannot be used to update the
    // cache.
    EXPECT_EQ(d1().displayName, QString());
    EXPECT_EQ(ScanDbTestAccess::cachedIds(db), QStringList{D1});
}

// Many blocks record details of one request at once while others read it:
// run under ThreadSanitizer.
TEST_F(ScanDbDetails, SixteenThreadsRecordDetailsOfOneRequest)
{
    constexpr int threads = 16;
    constexpr int rounds = 50;
    cacheD1([](ScanRequest& request) { request.requestId = 5; });
    // The estimate must exist before the threads start, since bytes added without one are lost and
    // the total at the end would fall short.
    db.setEstimatedExtractedSize(5, D1, 1);

    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs.
        workers.emplace_back([&, i] {
            const QString own = QString::number(i);
            for (int round = 0; round < rounds; ++round) {
                // Even rounds count as run and odd ones as failed, so each thread's action must
                // end up in both lists, once in each.
                db.addAction(D1, QStringLiteral("action-") + own, round % 2 == 0);
                db.addProcessIssue(D1, {{QStringLiteral("description"), QString(QStringLiteral("issue-") + own)}});
                // Rounds start at 0 and the first value of a key stays, so each key must still
                // hold 0 at the end although 49 more values follow.
                db.setArchiveDetails(D1, QStringLiteral(R"({"key-%1":%2})").arg(i).arg(round), round, -1);
                db.updateScanRequestFileType(D1, {{QStringLiteral("fileTypeTime"), round}});
                db.updateScanRequestIsFileTypeMismatch(D1);
                db.setDSProcessDetails(D1, QStringLiteral("{}"), round);
                db.updateDownloadProgress(D1, round, round);
                db.setScanDuration(D1, round);
                db.storeScanFinishedTime(D1, quint64(round));
                // Alternates between requests 5 and 6. Setting the estimate of 5 again keeps its
                // extracted bytes, so the count made by the next line is not disturbed.
                db.setEstimatedExtractedSize(quint64(5 + round % 2), D1, 100);
                db.updateExtractedFileSize(5, D1, 1);
                db.queryScanRequest(D1);
            }
        });
    }
    // Joining first makes the checks below read a finished state.
    for (std::thread& thread : workers)
        thread.join();

    const ScanRequest after = d1();
    const QVariantMap archive = tesk::jsonToMap(after.extractionDetails);
    for (int i = 0; i < threads; ++i) {
        const QString own = QString::number(i);
        EXPECT_TRUE(after.actionRan.split(QStringLiteral(" | ")).contains(QStringLiteral("action-") + own)) << i;
        EXPECT_TRUE(after.actionFailed.split(QStringLiteral(" | ")).contains(QStringLiteral("action-") + own)) << i;
        // Each thread's first value stays.
        EXPECT_EQ(archive.value(QStringLiteral("key-") + own).toInt(), 0) << i;
    }
    // Exactly 16 names: with several threads adding at once, an action may be neither lost nor
    // doubled. This is stricter than the check of the issues.
    EXPECT_EQ(after.actionRan.split(QStringLiteral(" | ")).size(), threads);
    // Two threads adding one description at the same moment may both add it;
    // every description is there.
    EXPECT_GE(after.issues.size(), threads);
    // 16 threads add one byte in each of 50 rounds, so a single lost update would give less than
    // 800.
    EXPECT_EQ(ScanDbTestAccess::estimate(db, 5).second, qint64(threads * rounds));
}

// Pending requests are kept by data id, one for each. The object takes over the request it is
// given, and a later one for the same id takes its place without touching the others.
TEST(ScanDbPrivatePending, ASecondRequestForADataIdReplacesTheFirst)
{
    ScanDbPrivate d;
    // The display name is the mark by which pending() tells the requests apart.
    const auto named = [](const QString& name) {
        auto request = std::make_unique<ScanRequest>();
        request->displayName = name;
        return request;
    };
    d.addPendingDataId(D1, named(QStringLiteral("first")));
    d.addPendingDataId(QStringLiteral("d2"), named(QStringLiteral("other")));
    d.addPendingDataId(D1, named(QStringLiteral("second")));
    EXPECT_EQ(ScanDbTestAccess::pending(d), (QMap<QString, QString>{{"d1", "second"}, {"d2", "other"}}));

    // Removing an id that was not added changes nothing, so callers need not check first.
    d.removePendingDataId(QStringLiteral("never"));
    EXPECT_EQ(ScanDbTestAccess::pending(d).size(), 2);
    d.removePendingDataId(D1);
    EXPECT_EQ(ScanDbTestAccess::pending(d), (QMap<QString, QString>{{"d2", "other"}}));
}

} // namespace
