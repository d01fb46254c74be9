/*
 * Runs the history queries of the scan database against real PostgreSQL tables and compares what
 * they return with rows each test has just inserted. Tests write file, batch, result and link rows
 * with explicit request ids, then call the public methods on db, or the private part through d()
 * where a success flag or an appended list has to be seen. Searches take a caller's map of named
 * filters, and that map is both input and output, so tests build a new one or copy it when they
 * need the original. Rows of instance 44 lie beside those of OWN to show which queries stay within
 * this instance and which cross instances.
 */
#include "core/ownscandb.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

using tesk::Verdict;
using testsupport::LogCapture;
using tesk::core::BriefScanRequestInfo;
using tesk::core::FilteredFilesInfo;
using tesk::core::HistoryExportResults;
using tesk::core::ScanRequest;
using tesk::core::ScanResult;

namespace {

using Requests = QList<std::shared_ptr<ScanRequest>>;
using testsupport::dataIdsOf;

class ScanHistoryIT : public testsupport::OwnScanDbIT
{
protected:
    // The module is started once for the whole suite. The second name is the one rows read back as
    // their instanceName, as the field test further down checks.
    static void SetUpTestSuite() { startModule(QStringLiteral("scanhistory_it"), QStringLiteral("history-core")); }
};

// Covers three ways to walk the same 25 rows: by offset, from the far end with last_page, and by
// an upper request id. All must agree with one list built while inserting.
TEST_F(ScanHistoryIT, PagingThroughTwentyFiveRequestsGivesEachOnceNewestFirst)
{
    QStringList newestFirst;
    // Request ids run from 1001 to 1025 and data ids from r01 to r25, padded to two digits.
    // Prepending makes the expected list start with r25, the highest request id.
    for (int i = 1; i <= 25; ++i) {
        const QString id = QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0'));
        insertFile(1000 + i, id);
        newestFirst.prepend(id);
    }

    QStringList paged;
    // Offsets 0, 10 and 20 with a limit of 10 give pages of 10, 10 and 5. Comparing the joined
    // pages with the whole list catches a row repeated or lost at a page border as well as a wrong
    // order.
    for (const quint64 offset : {0, 10, 20}) {
        // Built anew for each page, since the search writes into the map it is given.
        QVariantMap filters{{QStringLiteral("view"), QVariant()},
                            {QStringLiteral("limit"), quint32(10)},
                            {QStringLiteral("offset"), offset},
                            {QStringLiteral("last_page"), false}};
        paged += dataIdsOf(db->queryScanRequests(filters));
    }
    EXPECT_EQ(paged, newestFirst);

    // The listing sizes the last page by the count: 25 modulo 10.
    QVariantMap counted{{QStringLiteral("view"), QVariant()}};
    EXPECT_EQ(db->getScanRequestCount(counted), 25u);
    // With last_page set and offset 0 the search returns the oldest five rows, not the newest
    // five, and still lists them newest first: r05 down to r01, which is newestFirst.mid(20).
    QVariantMap last{{QStringLiteral("view"), QVariant()},
                     {QStringLiteral("limit"), quint32(5)},
                     {QStringLiteral("offset"), quint64(0)},
                     {QStringLiteral("last_page"), true}};
    EXPECT_EQ(dataIdsOf(db->queryScanRequests(last)), newestFirst.mid(20));

    // The exporters' passes, each bounded by the last request id of the one before.
    QVariantMap pass{{QStringLiteral("view"), QVariant()},
                     {QStringLiteral("limit"), 10},
                     {QStringLiteral("starttime_from"), quint64(0)}};
    // The flag starts true because a pass only ever clears it, when it finds no rows. The bound of
    // 10 passes keeps a flag that is never cleared from looping forever.
    bool more = true;
    QStringList exported;
    int passes = 0;
    while (more && passes < 10) {
        const Requests rows = db->queryScanRequestsFromHour(pass, &more);
        // An empty pass has no last row to read, so the bound is moved only when rows came back.
        // The bound is exclusive: after r25 to r16 it is 1016, and the next pass starts at r15.
        if (!rows.isEmpty())
            pass.insert(QStringLiteral("request_id_upper"), rows.constLast()->requestId);
        exported += dataIdsOf(rows);
        ++passes;
    }
    EXPECT_EQ(exported, newestFirst);
    // Rows come in passes of 10, 10 and 5. The short third pass does not end the walk; it takes a
    // fourth, empty pass to clear the flag.
    EXPECT_EQ(passes, 4);
    EXPECT_FALSE(more);
}

// Each case runs one filter through both the listing and the count, so that the two cannot drift
// apart. The four rows of this instance are built so that a filter read too loosely picks up a
// wrong row.
TEST_F(ScanHistoryIT, EachFilterSelectsAsItsKeySaysAndTheCountAgrees)
{
    const QString columns = QStringLiteral(
        "display_name, md5, sha1, sha256, source, blocked, action_ran, action_failed, start_time, rule_id, verdict, "
        "user_id, request_type");
    // The doubled quote is SQL escaping: the stored name is Report 100%_final's.PDF. Its
    // action_ran holds two elements separated by a bar, so a filter has to find Sanitized in
    // second place.
    insertFile(1, QStringLiteral("f1"), columns,
               QStringLiteral("'Report 100%_final''s.PDF', 'AB12', 's1', 's256', 'web', false, "
                              "'Quarantine | Sanitized', '', 1000, 7, 0, 11, 'rest'"));
    // A near miss for the name filters. If the percent sign were a wildcard, 100% would also match
    // the 1000 in this name, and if the underscore were one, t_1 would match the "t 1" in it.
    insertFile(2, QStringLiteral("f2"), columns,
               QStringLiteral("'report 1000 final.pdf', 'cd34', '', '', 'cli', true, 'Quarantine', 'Sanitized', "
                              "2000, 8, 1, 12, 'extracted'"));
    // The sha256 AB12FF begins with the md5 of f1, so a search for ab12 that compared prefixes
    // would return this row too. The failed action "Quarantine Copy" is one element and must not
    // answer a filter for Quarantine.
    insertFile(3, QStringLiteral("f3"), columns,
               QStringLiteral("'Xreport_1', '', '', 'AB12FF', 'web', true, '', 'Quarantine Copy', 3000, 7, 1, 13, "
                              "'batched'"));
    // The batch starts at 2500, between f2 and f3, yet is expected first in the listings: the
    // order follows the request id, not the start time.
    insertBatch(4, QStringLiteral("b4"),
                QStringLiteral("source, blocked, start_time, rule_id, verdict, user_id"),
                QStringLiteral("'web', false, 2500, 9, 0, 11"));
    // Another instance's request matches every filter of f1 and is never listed.
    insertFile(5, QStringLiteral("other"), columns,
               QStringLiteral("'Report 100%_final''s.PDF', 'AB12', 's1', 's256', 'web', false, "
                              "'Quarantine | Sanitized', '', 1000, 7, 0, 11, 'rest'"),
               44);

    // One filter map with the data ids it must select, newest first. The name goes into the trace
    // of a failing case.
    struct Case
    {
        const char* name;
        QVariantMap filters;
        QStringList expected;
    };
    const QString all = QStringLiteral("b4,f3,f2,f1");
    // Both ends of the start time range are included: 2000 to 3000 takes f2 at 2000, b4 at 2500
    // and f3 at 3000. The upper request id is excluded: 3 leaves f2 and f1. A user list matches
    // any of its ids, so 11 and 13 select b4, f3 and f1. The actions key looks in both action
    // columns, while actions_ran and actions_failed look in one each.
    const Case cases[] = {
        {"no filter", {}, all.split(',')},
        {"an empty view", {{"view", QString()}}, all.split(',')},
        {"a percent sign is no wildcard", {{"filename", "100%"}}, {"f1"}},
        {"an underscore is no wildcard", {{"filename", "t_1"}}, {"f3"}},
        {"a quote is a quote", {{"filename", "'s."}}, {"f1"}},
        {"the name without case", {{"filename", "REPORT"}}, {"f3", "f2", "f1"}},
        {"any digest without case", {{"hash", "ab12"}}, {"f1"}},
        {"the whole digest", {{"hash", "ab12ff"}}, {"f3"}},
        {"source", {{"source", "web"}}, {"b4", "f3", "f1"}},
        {"blocked", {{"blocked", false}}, {"b4", "f1"}},
        {"an action that ran", {{"actions_ran", "Quarantine"}}, {"f2", "f1"}},
        {"an action that failed", {{"actions_failed", "Sanitized"}}, {"f2"}},
        {"an action either way", {{"actions", "Sanitized"}}, {"f2", "f1"}},
        {"an action is a whole element", {{"actions", "Quarantine"}}, {"f2", "f1"}},
        {"start times inclusive",
         {{"starttime_from", quint64(2000)}, {"starttime_to", quint64(3000)}},
         {"b4", "f3", "f2"}},
        {"up to a start time", {{"starttime_to", quint64(2000)}}, {"f2", "f1"}},
        {"rule", {{"rule", quint64(7)}}, {"f3", "f1"}},
        {"verdict", {{"verdict", 1}}, {"f3", "f2"}},
        {"users", {{"user_ids", QStringList{"11", "13"}}}, {"b4", "f3", "f1"}},
        {"extracted files left out", {{"skip_extracted", true}}, {"b4", "f3", "f1"}},
        {"below a request id", {{"request_id_upper", quint64(3)}}, {"f2", "f1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's filters are copied for the search and again for the count, because each call
        // changes the map it receives.
        QVariantMap search = c.filters;
        // A limit of 50 is far above the four rows, so the page is never cut and its size can be
        // compared with the count, which gets neither limit nor offset.
        search.insert(QStringLiteral("limit"), quint32(50));
        search.insert(QStringLiteral("offset"), quint64(0));
        EXPECT_EQ(dataIdsOf(db->queryScanRequests(search)), c.expected);
        QVariantMap count = c.filters;
        EXPECT_EQ(db->getScanRequestCount(count), quint64(c.expected.size()));
    }
}

// A caller cannot pick the instance of a search: whatever instance_id the map holds is replaced by
// this core's own id, and the caller sees the replacement afterwards.
TEST_F(ScanHistoryIT, TheSearchPutsThisInstancesIdIntoTheCallersMap)
{
    insertFile(1, QStringLiteral("mine"));
    insertFile(2, QStringLiteral("theirs"), QString(), QString(), 44);
    // Asks for instance 44, which does have a row, so that a search honouring the caller's value
    // would return "theirs".
    QVariantMap filters{{QStringLiteral("instance_id"), 44}};
    // The second round passes the map as the first left it, which shows that a map already
    // rewritten can be used again with the same result.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(dataIdsOf(db->queryScanRequests(filters)), QStringList{QStringLiteral("mine")});
        // The value is compared as a qint16 inside the QVariant, so the type written into the map
        // is pinned along with the number.
        EXPECT_EQ(filters.value(QStringLiteral("instance_id")), QVariant(qint16(OWN)));
    }
    // The count follows the same rule. Of the two stored rows it sees one, and it too writes its
    // own id over the 44.
    QVariantMap counted{{QStringLiteral("instance_id"), 44}};
    EXPECT_EQ(db->getScanRequestCount(counted), 1u);
    EXPECT_EQ(counted.value(QStringLiteral("instance_id")), QVariant(qint16(OWN)));
}

// Checks how a refused view shows up in each of the three entry points, and then how the flag of
// the hourly pass tells a failure from the end of the rows.
TEST_F(ScanHistoryIT, AViewOtherThanNoneIsRefusedWithoutAQuery)
{
    insertFile(1, QStringLiteral("f1"));
    // The capture is created before the calls whose lines it has to count.
    LogCapture log;
    QVariantMap named{{QStringLiteral("view"), QStringLiteral("instance")}};
    EXPECT_TRUE(db->queryScanRequests(named).isEmpty());
    // The refused search returns an empty list, which looks the same as no match; only the log
    // tells them apart. The reason is in the 4241 line.
    const QList<QString> failed = log.linesWithId(4241);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.constFirst().contains(QLatin1String("Unknown view"))) << failed.constFirst().toStdString();
    EXPECT_EQ(log.countId(465), 1);
    // The count reports its refusal as 0 and logs it under 4242, an id of its own.
    EXPECT_EQ(db->getScanRequestCount(named), 0u);
    EXPECT_EQ(log.countId(4242), 1);

    // A failed pass leaves the flag; an empty one clears it.
    bool more = true;
    // An empty list with the flag still set means the pass failed; an empty list with the flag
    // cleared means there is nothing left to read.
    EXPECT_TRUE(db->queryScanRequestsFromHour(named, &more).isEmpty());
    EXPECT_TRUE(more);
    QVariantMap none{{QStringLiteral("filename"), QStringLiteral("nothing")}};
    Requests requests;
    // Called on the private part because it returns success separately from the rows. A query that
    // matches nothing is a success: it returns true and clears the flag.
    EXPECT_TRUE(d().getScanRequestsFromHour(none, requests, &more));
    EXPECT_FALSE(more);
    // Set again by hand, since the pass above cleared it. The next pass finds a row and must leave
    // the flag set, even though that row is the last one.
    more = true;
    QVariantMap some;
    EXPECT_EQ(db->queryScanRequestsFromHour(some, &more).size(), 1);
    EXPECT_TRUE(more);
}

// The two methods treat the list they are given differently, and callers depend on it: one adds to
// the rows already there, the other drops them.
TEST_F(ScanHistoryIT, ASearchAppendsWhileTheOpenBatchListingStartsAfresh)
{
    insertFile(1, QStringLiteral("f1"));
    insertBatch(2, QStringLiteral("open"));
    // The extra arguments are a column list and its values, here open = false. The batch named
    // "open" gets no such value and is open without it.
    insertBatch(3, QStringLiteral("closed"), QStringLiteral("open"), QStringLiteral("false"));
    insertBatch(4, QStringLiteral("theirs"), QString(), QString(), 44);
    const auto earlier = std::make_shared<ScanRequest>(testsupport::scanRequest(QStringLiteral("earlier")));

    // The list already holds an entry that is in no table, so its presence afterwards can only
    // come from the list having been kept.
    Requests found{earlier};
    QVariantMap filters;
    QString error;
    // The found rows follow the earlier entry, newest first by request id: 3, 2, 1. Batch 4
    // belongs to instance 44 and is left out.
    ASSERT_TRUE(d().searchRequests(filters, found, error));
    EXPECT_EQ(dataIdsOf(found), (QStringList{"earlier", "closed", "open", "f1"}));

    Requests batches{earlier};
    // The earlier entry is gone, and so are the closed batch and the one of instance 44, leaving
    // the single open batch of this instance.
    ASSERT_TRUE(d().getInprogressBatches(batches, error));
    EXPECT_EQ(dataIdsOf(batches), QStringList{QStringLiteral("open")});
    EXPECT_EQ(batches.constFirst()->requestType, QStringLiteral("batch"));
    EXPECT_EQ(dataIdsOf(db->queryBatchesInProgress()), QStringList{QStringLiteral("open")});
}

// Pins the mapping from columns to ScanRequest fields for a full file row, a bare file row and a
// batch, all read by one search.
TEST_F(ScanHistoryIT, ASearchRowCarriesTheListedFieldsOfFilesAndBatches)
{
    // Nearly every column gets a value of its own, so two swapped columns show up. Some values
    // test width: user id 4000000001 does not fit a signed 32-bit integer, and size 5000000000
    // does not fit an unsigned one.
    insertFile(7, QStringLiteral("full"),
               QStringLiteral("request_type, user_agent, upload_timestamp, start_time, duration, verdict, blocked, "
                              "blocked_reason, source, rule, user_id, md5, sha1, sha256, display_name, size, workflow, "
                              "scan_duration, action_ran, action_failed, filetype_details, is_skip_hash, "
                              "av_engine_count, download_url, download_status, download_error, current_av_verdict, "
                              "receive_data_timestamp, hash_time"),
               QStringLiteral("'rest', 'curl/8', 1700000000001, 1700000000002, 33, 1003, false, '[1,8]', 'web', "
                              "'rule', 4000000001, 'm', 's1', 's2', 'a.txt', 5000000000, 'wf', 44, 'Quarantine', "
                              "'Copy', '{\"t\":1}', true, 3, 'http://x', 1, 'none', 2, 1700000000003, 9"));
    // Only the ids are given, so the optional columns read back as they do for a file that has not
    // been finished.
    insertFile(8, QStringLiteral("unfinished"));
    insertBatch(9, QStringLiteral("batch"), QStringLiteral("user_data"), QStringLiteral("'mine'"));

    QVariantMap filters;
    const Requests found = db->queryScanRequests(filters);
    ASSERT_EQ(dataIdsOf(found), (QStringList{"batch", "unfinished", "full"}));
    // Rows come newest first, so the file with the lowest request id, 7, is at index 2.
    const ScanRequest& full = *found.at(2);
    EXPECT_EQ(full.requestId, 7u);
    EXPECT_EQ(full.requestType, QStringLiteral("rest"));
    EXPECT_EQ(full.userAgent, QStringLiteral("curl/8"));
    EXPECT_EQ(full.uploadTimestamp, 1700000000001u);
    EXPECT_EQ(full.startTime, 1700000000002u);
    EXPECT_EQ(full.duration, 33);
    EXPECT_EQ(full.verdict, Verdict(1003));
    EXPECT_FALSE(full.blocked);
    // The column holds the text of a JSON array; it is read into a set, so order and repeats in
    // the column carry no meaning.
    EXPECT_EQ(full.blockedReason, (QSet<Verdict>{Verdict(1), Verdict(8)}));
    EXPECT_EQ(full.source, QStringLiteral("web"));
    EXPECT_EQ(full.rule, QStringLiteral("rule"));
    EXPECT_EQ(full.userId, 4000000001u);
    // Joining the digests checks all three at once. They differ from each other, so reading two of
    // them in swapped order would change the joined string.
    EXPECT_EQ(full.md5 + full.sha1 + full.sha256, QStringLiteral("ms1s2"));
    EXPECT_EQ(full.displayName, QStringLiteral("a.txt"));
    EXPECT_EQ(full.size, 5000000000u);
    EXPECT_EQ(full.workflow, QStringLiteral("wf"));
    EXPECT_EQ(full.scanDuration, 44);
    EXPECT_EQ(full.actionRan, QStringLiteral("Quarantine"));
    EXPECT_EQ(full.actionFailed, QStringLiteral("Copy"));
    EXPECT_EQ(full.filetypeDetails, QStringLiteral("{\"t\":1}"));
    EXPECT_TRUE(full.isSkipHash);
    EXPECT_EQ(full.avEngineCount, 3u);
    EXPECT_FALSE(full.open);
    // Not among the inserted columns: the search adds the name under which the instance is
    // registered.
    EXPECT_EQ(full.instanceName, QStringLiteral("history-core"));
    EXPECT_EQ(full.downloadUrl, QStringLiteral("http://x"));
    EXPECT_EQ(full.downloadStatus, 1);
    EXPECT_EQ(full.downloadError, QStringLiteral("none"));
    EXPECT_EQ(full.currentAvVerdict, Verdict(2));
    EXPECT_EQ(full.receiveDataTimestamp, 1700000000003);
    EXPECT_EQ(full.hashTime, 9);
    EXPECT_EQ(full.instanceId, OWN);

    // Neither duration was inserted. Both read back as -1, which keeps a missing duration apart
    // from a stored 0.
    EXPECT_EQ(found.at(1)->duration, -1);
    EXPECT_EQ(found.at(1)->scanDuration, -1);
    EXPECT_EQ(found.at(0)->requestType, QStringLiteral("batch"));
    // User data is carried by the batch row, and open is true although the insert did not mention
    // it.
    EXPECT_EQ(found.at(0)->userData, QStringLiteral("mine"));
    EXPECT_TRUE(found.at(0)->open);
}

// The brief lookup goes by request id alone, keeps the order of the ids it is given, and reports
// through its error string whether an empty list means no match or a failed query.
TEST_F(ScanHistoryIT, BriefRecordsComeInTheOrderOfTheIdsWithTheDetectedType)
{
    const QString columns = QStringLiteral("display_name, blocked_reason, verdict, filetype_details, action_ran");
    // The detected type is taken from filetype_info.type inside the JSON of filetype_details, not
    // from the file name.
    insertFile(11, QStringLiteral("a"), columns,
               QStringLiteral("'a.exe', '[1]', 1, '{\"filetype_info\":{\"type\":\"EXE\"},\"filetype_time\":3}', 'Q'"));
    insertFile(12, QStringLiteral("b"), columns, QStringLiteral("'b.txt', '[]', 0, '{}', ''"));
    // This row belongs to instance 44 and is still expected in the answer: unlike the searches,
    // this lookup is not limited to this instance.
    insertFile(13, QStringLiteral("c"), columns, QStringLiteral("'c.pdf', '[]', 0, '{}', ''"), 44);
    // Details that are not JSON leave only their own row without a type.
    insertFile(14, QStringLiteral("d"), columns, QStringLiteral("'d.bin', '[]', 0, 'not {json', ''"));

    QString error;
    // The ids are deliberately out of order. The answer follows them, so index 0 is c, 1 is a, 2
    // is b and 3 is d.
    const QList<BriefScanRequestInfo> infos = db->getFilesBriefInfo({13, 11, 12, 14}, error);
    EXPECT_EQ(error, QString());
    ASSERT_EQ(infos.size(), 4);
    EXPECT_EQ(infos.at(3).dataId, QStringLiteral("d"));
    EXPECT_EQ(infos.at(3).fileType, QString());
    EXPECT_EQ(infos.at(0).dataId, QStringLiteral("c"));
    EXPECT_EQ(infos.at(1).requestId, 11u);
    EXPECT_EQ(infos.at(1).displayName, QStringLiteral("a.exe"));
    // The stored array [1] and the stored verdict 1 both read back as Infected.
    EXPECT_EQ(infos.at(1).blockedReason, QSet<Verdict>{Verdict::Infected});
    EXPECT_EQ(infos.at(1).verdict, Verdict::Infected);
    EXPECT_EQ(infos.at(1).fileType, QStringLiteral("EXE"));
    EXPECT_EQ(infos.at(1).actionRan, QStringLiteral("Q"));
    EXPECT_EQ(infos.at(2).fileType, QString());

    LogCapture log;
    // An id without a row gives an empty list and the fixed text "result empty", logged under
    // 4831. The id 4830 is kept for queries that fail.
    EXPECT_TRUE(db->getFilesBriefInfo({99}, error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("result empty"));
    EXPECT_EQ(log.countId(4831), 1);
    EXPECT_EQ(log.countId(4830), 0);

    // A failed query reports the database's reason, not an empty answer.
    const testsupport::ScopedSql gone(setup, QStringLiteral("ALTER TABLE scan.file RENAME TO file_gone"),
                                      QStringLiteral("ALTER TABLE scan.file_gone RENAME TO file"));
    // Still holds "result empty" from the lookup before; without clearing it the checks below
    // could be reading the old text.
    error.clear();
    EXPECT_TRUE(db->getFilesBriefInfo({11}, error).isEmpty());
    EXPECT_TRUE(error.contains(QLatin1String("file"))) << error.toStdString();
    EXPECT_NE(error, QStringLiteral("result empty"));
    EXPECT_EQ(log.countId(4830), 1);
    // The single 4831 line is the one from the unknown id, so the failed query added none.
    EXPECT_EQ(log.countId(4831), 1);
}

// Archives and batches keep their children in different link tables, and is_batch selects which
// one is read. The total returned beside the page counts all matches, not just the rows on the
// page.
TEST_F(ScanHistoryIT, ChildListingsPageAndFilterTheChildrenOfAnArchiveOrABatch)
{
    const QString columns =
        QStringLiteral("display_name, verdict, blocked, action_ran, filetype_details, extracted_num");
    insertFile(10, QStringLiteral("archive"));
    // The three children differ in verdict, actions and details so that each filter picks one. An
    // extracted_num of -1 makes the listing count links instead, while the 4 of c3 is reported as
    // stored.
    insertFile(11, QStringLiteral("c1"), columns,
               QStringLiteral("'one', 1, true, '', '{\"filetype_info\":{\"type\":\"ZIP\"}}', -1"));
    insertFile(12, QStringLiteral("c2"), columns, QStringLiteral("'two', 255, true, '', '{}', 0"));
    insertFile(13, QStringLiteral("c3"), columns,
               QStringLiteral("'three', 0, false, 'sanitized | Quarantine', '[]', 4"));
    // Children 11, 12 and 13 belong to archive 10, while 14 and 15 belong to 11, which makes c1 an
    // archive of two. Those two have no file row; their links alone are enough to be counted.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (300, 11, 10), (300, 12, 10), (300, 13, 10), (300, 14, 11), (300, 15, 11)"));
    insertBatch(20, QStringLiteral("batch"));
    insertFile(21, QStringLiteral("b1"));
    // The values are the instance and request id of the file, then those of its batch.
    sql(QStringLiteral("INSERT INTO scan.batch_link VALUES (300, 21, 300, 20)"));

    // The extra entries are laid over a common filter, so a case names only what differs. The
    // total is listed apart from the expected ids because a page may be shorter than the match.
    struct Case
    {
        const char* name;
        QVariantMap extra;
        bool batch;
        QStringList expected;
        quint64 total;
    };
    // With a first index of 1 and a page size of 1 the page is c2 alone, but the total stays 3. In
    // the last case the request id 10 is right and the data id is not: both must name the same
    // parent, and a mismatch gives an empty answer without an error.
    const Case cases[] = {
        {"every child of the archive", {}, false, {"c1", "c2", "c3"}, 3},
        {"a page of one", {{"first_index", quint64(1)}, {"page_size", quint32(1)}}, false, {"c2"}, 3},
        {"in progress", {{"verdict", 255}}, false, {"c2"}, 1},
        {"sanitized", {{"actions_ran", "sanitized"}}, false, {"c3"}, 1},
        {"the batch's files", {}, true, {"b1"}, 1},
        {"another data id names no parent", {{"data_id", "batch"}}, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap filter{{QStringLiteral("data_id"), c.batch ? QStringLiteral("batch") : QStringLiteral("archive")},
                           {QStringLiteral("request_id"), quint64(c.batch ? 20 : 10)},
                           {QStringLiteral("instance_id"), OWN},
                           {QStringLiteral("is_batch"), c.batch},
                           {QStringLiteral("first_index"), quint64(0)},
                           {QStringLiteral("page_size"), quint32(50)}};
        // Inserting under a key that is already present replaces its value, which is how a case
        // changes the paging or the data id.
        for (auto it = c.extra.cbegin(); it != c.extra.cend(); ++it)
            filter.insert(it.key(), it.value());
        QString error;
        const auto [children, total] = db->getFilterChildFilesIds(filter, error);
        EXPECT_EQ(error, QString());
        QStringList ids;
        for (const FilteredFilesInfo& child : children)
            ids.append(child.dataId);
        EXPECT_EQ(ids, c.expected);
        EXPECT_EQ(total, c.total);
    }

    // The same filter as above but with plain int values, which are accepted in place of the wider
    // unsigned types.
    QVariantMap archive{{QStringLiteral("data_id"), QStringLiteral("archive")}, {QStringLiteral("request_id"), 10},
                        {QStringLiteral("instance_id"), OWN},          {QStringLiteral("is_batch"), false},
                        {QStringLiteral("first_index"), 0},            {QStringLiteral("page_size"), 50}};
    QString error;
    const QList<FilteredFilesInfo> children = db->getFilterChildFilesIds(archive, error).first;
    // An assertion rather than an expectation, because the lines below index into the list.
    ASSERT_EQ(children.size(), 3);
    EXPECT_EQ(children.at(0).fileType, QStringLiteral("ZIP"));
    // The result text follows the blocked column: c1 is blocked and c3 is not.
    EXPECT_EQ(children.at(0).result, QStringLiteral("Blocked"));
    EXPECT_EQ(children.at(0).filesExtractedCount, 2u); // never summed up: its links count
    EXPECT_EQ(children.at(0).displayName, QStringLiteral("one"));
    EXPECT_EQ(children.at(1).fileType, QString());
    EXPECT_EQ(children.at(2).fileType, QString()); // not an object
    EXPECT_EQ(children.at(2).result, QStringLiteral("Allowed"));
    EXPECT_EQ(children.at(2).filesExtractedCount, 4u);
    EXPECT_EQ(children.at(2).actionRan, QStringLiteral("sanitized | Quarantine"));
}

// Both listings clip a page to 1000 rows, so a caller that wants more has to page for it. The
// child total is not clipped.
TEST_F(ScanHistoryIT, APageHoldsAtMostAThousandRowsWhateverTheCallerAsks)
{
    insertFile(1, QStringLiteral("archive"));
    // One statement creates the 1005 children c2 to c1006, which with the archive makes 1006 rows.
    // The matching links to request 1 are made the same way below.
    sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id) "
                       "SELECT %1, g, 'c' || g FROM generate_series(2, 1006) g")
            .arg(OWN));
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "SELECT %1, g, 1 FROM generate_series(2, 1006) g")
            .arg(OWN));

    // The null variant stands for a map without any limit key, which must be clipped just like a
    // limit that is too high.
    for (const QVariant& limit : {QVariant(quint32(5000)), QVariant()}) {
        SCOPED_TRACE(limit.isNull() ? "no limit" : "a limit of 5000");
        QVariantMap filters{{QStringLiteral("view"), QVariant()}, {QStringLiteral("offset"), quint64(0)}};
        if (!limit.isNull())
            filters.insert(QStringLiteral("limit"), limit);
        const Requests page = db->queryScanRequests(filters);
        ASSERT_EQ(page.size(), 1000);
        // The newest row leads the page, so what falls off the end are the oldest rows.
        EXPECT_EQ(page.constFirst()->dataId, QStringLiteral("c1006"));
    }

    QVariantMap children{{QStringLiteral("data_id"), QStringLiteral("archive")},
                         {QStringLiteral("request_id"), quint64(1)},
                         {QStringLiteral("instance_id"), OWN},
                         {QStringLiteral("is_batch"), false},
                         {QStringLiteral("first_index"), quint64(0)},
                         {QStringLiteral("page_size"), quint32(5000)}};
    QString error;
    const auto [listed, total] = db->getFilterChildFilesIds(children, error);
    EXPECT_EQ(error, QString());
    EXPECT_EQ(listed.size(), 1000);
    // All 1005 links are counted although 1000 children are listed, so a caller can tell from the
    // total that more pages exist.
    EXPECT_EQ(total, 1005u);
}

// Results are fetched for many requests at once and handed back in a map keyed by request id and
// instance together.
TEST_F(ScanHistoryIT, ExportResultsAreGroupedByRequestAndWholeInstance)
{
    insertFile(1, QStringLiteral("d1"));
    insertFile(2, QStringLiteral("d2"));
    // Request id 1 again, under instance 44. Keyed by request id alone, its results would fall
    // into the group of d1.
    insertFile(1, QStringLiteral("d44"), QString(), QString(), 44);
    insertFile(3, QStringLiteral("unasked"));
    // The first two arg calls fill in the instance and the request; the two-string call then fills
    // the engine name and the description.
    const QString result =
        QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_name, scan_description, verdict, "
                       "location) VALUES (%1, %2, '%3', '%4', 1, 'cloud')");
    // The rows of request 1 are inserted with one of request 2 between them, so grouping cannot
    // rely on neighbouring rows.
    sql(result.arg(OWN).arg(1).arg(QStringLiteral("first"), QStringLiteral("EICAR")));
    sql(result.arg(OWN).arg(2).arg(QStringLiteral("other"), QString()));
    sql(result.arg(OWN).arg(1).arg(QStringLiteral("second"), QString()));
    sql(result.arg(44).arg(1).arg(QStringLiteral("theirs"), QString()));
    sql(result.arg(OWN).arg(3).arg(QStringLiteral("unasked"), QString()));

    // The argument is the finished inside of an SQL list: the caller supplies the quotes and
    // commas.
    const HistoryExportResults results = db->queryScanResultsForHistoryExport(QStringLiteral("'d1','d2','d44'"));
    // Looks up one group by the full key and lists its engine names. A missing key gives an empty
    // list, so a lost group shows as a mismatch.
    const auto names = [&](quint64 requestId, quint16 instance) {
        QStringList engines;
        for (const ScanResult& r : results.value({requestId, instance}))
            engines.append(r.engineName);
        return engines;
    };
    // One group each for request 1 and 2 of this instance and request 1 of instance 44. Request 3
    // has a result but its data id was not asked for.
    EXPECT_EQ(results.size(), 3);
    EXPECT_EQ(names(1, OWN), (QStringList{"first", "second"}));
    EXPECT_EQ(names(2, OWN), QStringList{QStringLiteral("other")});
    EXPECT_EQ(names(1, 44), QStringList{QStringLiteral("theirs")});

    const ScanResult first = results.value({1, OWN}).value(0);
    EXPECT_EQ(first.requestId, 1u);
    EXPECT_EQ(first.scanDescription, QStringLiteral("EICAR"));
    // The stored row has verdict 1 and location cloud, and neither comes through here. An export
    // result carries the ids, engine name and description; its verdict, location and engine id say
    // nothing about the stored row.
    EXPECT_EQ(first.verdict, Verdict::InProgress);
    EXPECT_EQ(first.location, QStringLiteral("local"));
    EXPECT_EQ(first.engineId, QString());

    EXPECT_TRUE(db->queryScanResultsForHistoryExport(QStringLiteral("'none'")).isEmpty());
}

} // namespace
