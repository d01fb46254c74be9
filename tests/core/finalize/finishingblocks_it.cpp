// "StoreScanFinishedTime", "FinalizeProcess", "StoreEngineStat" and
// "AddToCacheIds" on a real scan database.

#include "../coreblockrun.h"
#include "../ownscandb.h"
#include "../sharedcache/sharedcacheclient.h"
#include "../status/statustestsupport.h"

#include "common/foundation/serviceregistry.h"
#include "core/status/corestatusmanager.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

namespace finishingblocks_it {

using tesk::Verdict;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;

// Runs the finalizing blocks one at a time by name and checks what each leaves in the cache, in
// the database rows and in the list of calls the worker recorded. SetUp puts the scan database and
// the status manager into a registry that the workflow context points to, and start gives the
// context new variables before it runs a block. Variables therefore do not carry over between
// runs, while the cache, the database, the eviction queue and the engine statuses do. The derived
// fixture adds a shared cache, in which a finalized file reports its outcome to its archive.
class FinishingBlocksIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("finishingblocks_it"), QStringLiteral("finishing-core")); }

    void SetUp() override
    {
        // The base set-up comes first, because the next lines hand the raw pointer of its database
        // to the registry.
        OwnScanDbIT::SetUp();
        services.add<tesk::core::ScanDb>(db.get());
        services.add<tesk::core::CoreStatusManager>(&status);
        context.m_services = &services;
    }

    // The variables are assigned and not merged, so a run sees nothing of an earlier run's
    // variables. An option value that begins with an ampersand names a variable: "&on" makes the
    // block read the variable "on".
    bool start(const QString& block, const QVariantMap& variables, const QVariantMap& options = {})
    {
        context.m_variables = variables;
        return coretest::startBlock(block, options, context);
    }

    // A file inserted into the database and cached.
    ScanRequest insertedFile(const QString& dataId)
    {
        // The object that went through the insert is the one returned, since callers take
        // requestId from it. An insert error marks the test as failed but does not stop it, as a
        // fatal assertion cannot be used in a function that returns a value.
        ScanRequest request = testsupport::scanRequest(dataId);
        QString error;
        db->insertScanRequest(error, request, true);
        EXPECT_EQ(error, QString());
        return request;
    }

    // Declared before the registry and the context, so it is destroyed after them; the registry is
    // given its address.
    tesk::core::CoreStatusManager status;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(FinishingBlocksIT, TheFinishTimeIsTheTimeSinceTheScanStarted)
{
    // This run has no "scan_start_timestamp", so there is nothing to count from and the duration
    // stays 0.
    db->addToCache(testsupport::scanRequest(QStringLiteral("unstarted")), false, false);
    EXPECT_TRUE(start(QStringLiteral("StoreScanFinishedTime"), {{"data_id", "unstarted"}}));
    EXPECT_EQ(cachedRequest(QStringLiteral("unstarted"))->duration, 0);

    db->addToCache(testsupport::scanRequest(QStringLiteral("started")), false, false);
    // The block reads the clock somewhere between before and after, which bounds the stored time
    // on both sides. With before 10000, a start of 8500, a block that reads 10007 and an after of
    // 10010, the duration is 1507 and must lie between 1500 and 1510.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_TRUE(start(QStringLiteral("StoreScanFinishedTime"),
                      {{"data_id", "started"}, {"scan_start_timestamp", quint64(before - 1500)}}));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const qint64 stored = cachedRequest(QStringLiteral("started"))->duration;
    EXPECT_GE(stored, 1500);
    EXPECT_LE(stored, after - before + 1500);

    // An uncached id changes nothing and still follows the default transition.
    const QStringList callsBefore = worker->calls();
    EXPECT_TRUE(start(QStringLiteral("StoreScanFinishedTime"), {{"data_id", "unknown"}, {"scan_start_timestamp", 1}}));
    // Equal call lists show that the worker was not called at all for the unknown id, which the
    // cache lookup below could not tell.
    EXPECT_EQ(worker->calls(), callsBefore);
    EXPECT_EQ(cachedRequest(QStringLiteral("unknown")), nullptr);
}

TEST_F(FinishingBlocksIT, AFinalizedRequestIsStoredWithItsResults)
{
    const ScanRequest file = insertedFile(QStringLiteral("finished"));
    tesk::core::ScanResult result;
    // The result is tied to its request by this id; the query further down uses the same id as the
    // key of its answer.
    result.requestId = file.requestId;
    result.engineName = QStringLiteral("ClamAV");
    result.engineId = QStringLiteral("clamav");
    result.scanDescription = QStringLiteral("Eicar-Test-Signature");
    result.verdict = Verdict::Infected;
    db->insertScanResult(file.dataId, result);
    // The verdict and the blocked state are set before the block runs, as these are the values
    // that must be found again afterwards.
    db->finishScanRequest(file.dataId, Verdict::Infected, Verdict::Infected);
    db->setIsBlocked(file.dataId, true, {Verdict::Infected});

    EXPECT_TRUE(start(QStringLiteral("FinalizeProcess"), {{"data_id", file.dataId}, {"request_id", file.requestId}}));

    // Without this the request could be answered from the cache, and the checks would pass even if
    // nothing had been written to the database.
    db->clearCache();
    const std::unique_ptr<ScanRequest> stored = db->queryScanRequest(file.dataId);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->verdict, Verdict::Infected);
    EXPECT_TRUE(stored->blocked);
    // Read from the database alone.
    const QList<tesk::core::ScanResult> results =
        db->queryScanResults(QString::number(file.requestId), OWN).value(file.requestId);
    // A fatal check, because first() must not be called on an empty list.
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().scanDescription, QStringLiteral("Eicar-Test-Signature"));
    // Finalizing also drops the caching record of the file, seen here as a worker call that names
    // the data id.
    EXPECT_TRUE(worker->calls().contains(QStringLiteral("removeCachingRecord finished")));
}

TEST_F(FinishingBlocksIT, TheFileNameBecomesTheLatestProcessedNameOfItsArchiveThenItsBatch)
{
    // The two parents are only put into the cache, and that is where their latest processed name
    // is read back.
    for (const char* id : {"archive", "batch"})
        db->addToCache(testsupport::scanRequest(QLatin1String(id)), false, false);
    const ScanRequest child = insertedFile(QStringLiteral("child"));
    // The file name arrives percent-encoded and is decoded before it is recorded:
    // "inner%20file.doc" becomes "inner file.doc".
    EXPECT_TRUE(start(QStringLiteral("FinalizeProcess"), {{"data_id", "child"},
                                                          {"request_id", child.requestId},
                                                          {"rest.header.filename", "inner%20file.doc"},
                                                          {"archive", "archive"},
                                                          {"batch", "batch"}}));
    EXPECT_EQ(cachedRequest(QStringLiteral("archive"))->latestProcessedName, QStringLiteral("inner file.doc"));
    EXPECT_EQ(cachedRequest(QStringLiteral("batch"))->latestProcessedName, QStringLiteral("inner file.doc"));
    // Finalizing makes other worker calls too, so only those for the name are kept. Comparing the
    // whole list then fixes the order, archive before batch, and rules out a third call.
    QStringList named;
    for (const QString& call : worker->calls()) {
        if (call.startsWith(QLatin1String("setCachedLatestProcessedName")))
            named.append(call);
    }
    EXPECT_EQ(named, (QStringList{QStringLiteral("setCachedLatestProcessedName archive inner file.doc"),
                                  QStringLiteral("setCachedLatestProcessedName batch inner file.doc")}));
}

TEST_F(FinishingBlocksIT, WithoutArchiveAndBatchNoLatestProcessedNameIsRecorded)
{
    const ScanRequest file = insertedFile(QStringLiteral("alone"));
    EXPECT_TRUE(start(QStringLiteral("FinalizeProcess"), {{"data_id", file.dataId},
                                                          {"request_id", file.requestId},
                                                          {"rest.header.filename", "alone.doc"}}));
    for (const QString& call : worker->calls())
        EXPECT_FALSE(call.startsWith(QLatin1String("setCachedLatestProcessedName"))) << call.toStdString();
    // The removal call proves that the block did work on this file, so the loop above did not pass
    // merely because nothing ran.
    EXPECT_TRUE(worker->calls().contains(QStringLiteral("removeCachingRecord alone")));
}

// An extracted file of a distributed extraction is folded into its
// archive's hash by the cache's script, which finds the archive in the
// file's own hash as the hub's intake left it.
class FinalizeProcessCshrdIT : public FinishingBlocksIT
{
protected:
    void SetUp() override
    {
        FinishingBlocksIT::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the shared cache.
        ASSERT_TRUE(shared.start());
        // The context already points to this registry, so a service added now is found by the
        // blocks as well.
        services.add(&shared.cache);
        ASSERT_TRUE(shared.cache.insertCachingValues(file, {{"parent_archive_data_id", archive}}));
    }
    bool finalize(const QVariantMap& variables)
    {
        QVariantMap run{{"data_id", file}, {"request_id", requestId}};
        // Inserting a map overwrites equal keys, so a caller can replace the default data id; the
        // table test below depends on this.
        run.insert(variables);
        return start(QStringLiteral("FinalizeProcess"), run,
                     {{"is_distribute_extracted_request", "&distributed_request"}});
    }
    // Values come back in the order of the field names, and a field the archive does not have
    // comes back as an empty string. The expected lists below are read by position: completed
    // children, verdict, allowed, threat items, blocked reasons.
    QStringList archiveFields()
    {
        return shared.cache.getCachingValues(archive, {"child_files_completed", "_overall_verdict", "_overall_allowed",
                                                       "threat_items", "archive_blocked_reason"});
    }

    // The order of these members matters: keys is built on the cache inside shared, and the file
    // and archive keys are made by keys.
    coretest::SharedCacheClient shared;
    coretest::OwnCacheKeys keys{shared.cache};
    const QString file = keys.key(QStringLiteral("finalizeprocess:file"));
    const QString archive = keys.key(QStringLiteral("finalizeprocess:archive"));
    // Zero means that no request has been inserted yet. finalize reads this member, so a test has
    // to set it first.
    quint64 requestId = 0;
};

TEST_F(FinalizeProcessCshrdIT, TheFinalizedVerdictAndTheRunsValuesReachTheArchive)
{
    // The database row is made under the same key as the file's hash in the shared cache, so the
    // block can match the two.
    requestId = insertedFile(file).requestId;
    db->finishScanRequest(file, Verdict::Infected, Verdict::Infected);
    db->setIsBlocked(file, true, {Verdict::Infected});
    ASSERT_TRUE(finalize({{"distributed_request", true},
                          {"threat_found", true},
                          {"threat_items", 2},
                          {"_blocked_reason", QVariantList{1}}}));
    // One child is completed with verdict 1, it is not allowed because it was blocked, and the two
    // threat items and the reason list [1] come from the variables of the run.
    EXPECT_EQ(archiveFields(), QStringList({"1", "1", "0", "2", "[1]"}));
}

// The list the final verdict block prepared goes as it is: the stored
// request is not read back.
TEST_F(FinalizeProcessCshrdIT, APreparedListGoesUnchanged)
{
    // The stored request is infected and blocked, while the list says the opposite. Had the block
    // read the request back, the archive would show verdict 1 and allowed 0, as in the test above,
    // instead of 0 and 1.
    requestId = insertedFile(file).requestId;
    db->finishScanRequest(file, Verdict::Infected, Verdict::Infected);
    db->setIsBlocked(file, true, {Verdict::Infected});
    const QVariantList prepared{0, 0, 0, 0, 0, tesk::verdictToPriority(Verdict(0)), 1, "[]", "", quint64(0), 0u, 0u};
    ASSERT_TRUE(finalize({{"distributed_request", true}, {"values_to_finalize_distribute_extracted", prepared}}));
    EXPECT_EQ(archiveFields(), QStringList({"1", "0", "1", "", "[]"}));
}

TEST_F(FinalizeProcessCshrdIT, NothingReachesTheCacheForALocalOrAnUnknownRequest)
{
    // An invalid flag means that the variable is left out of the run. The stored field tells
    // whether the file has a row in the database.
    struct Case
    {
        const char* name;
        QVariant flag;
        bool stored;
    };
    // The text "true" counts as local here: unlike the boolean true of the tests above, it sends
    // nothing to the archive.
    const Case cases[] = {
        {"no flag", QVariant(), true},
        {"false", QVariant(false), true},
        {"a text true", QVariant("true"), true},
        {"a request the database no longer has", QVariant(true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap variables{{"threat_found", true}, {"threat_items", 2}};
        if (c.flag.isValid())
            variables.insert("distributed_request", c.flag);
        // The row is inserted once and shared by the first three cases. Its request id is still
        // passed in the last case, next to a data id that has no row.
        if (c.stored && requestId == 0)
            requestId = insertedFile(file).requestId;
        const QString dataId = c.stored ? file : keys.key(QStringLiteral("finalizeprocess:unknown"));
        // The unknown file gets a link to the archive too, so the archive stays empty because of
        // the missing row and not because of a missing link.
        if (!c.stored)
            ASSERT_TRUE(shared.cache.insertCachingValues(dataId, {{"parent_archive_data_id", archive}}));
        variables.insert("data_id", dataId);
        EXPECT_TRUE(finalize(variables));
        // The cases share one archive hash, so a write made by any case would also show up in
        // those after it.
        EXPECT_EQ(archiveFields(), QStringList({"", "", "", "", ""}));
    }
}

TEST_F(FinishingBlocksIT, OnlyTheTextOneTakesAnEngineSnapshot)
{
    // One engine is known from the start, so a snapshot that is taken cannot be empty, and an
    // empty one means that none was taken.
    status.setEngineStatus(QString(), {{"clamav", statustest::engineStatus(1)}});
    // "true" would pass as a boolean and "01" as the number 1, yet both are refused: the option is
    // compared as text with "1".
    for (const QVariant& value : {QVariant("true"), QVariant("yes"), QVariant("01"), QVariant("1")}) {
        const QString dataId = QStringLiteral("stat-") + value.toString();
        db->addToCache(testsupport::scanRequest(dataId), false, false);
        EXPECT_TRUE(start(QStringLiteral("StoreEngineStat"), {{"data_id", dataId}, {"on", value}},
                          {{"engine_stat", "&on"}}));
        EXPECT_EQ(cachedRequest(dataId)->engineStat.isEmpty(), value != QVariant("1")) << value.toString().toStdString();
    }
    db->addToCache(testsupport::scanRequest(QStringLiteral("absent")), false, false);
    // The referenced variable does not exist in this run. That is no error for this block: it
    // succeeds and takes no snapshot.
    EXPECT_TRUE(start(QStringLiteral("StoreEngineStat"), {{"data_id", "absent"}}, {{"engine_stat", "&on"}}));
    EXPECT_TRUE(cachedRequest(QStringLiteral("absent"))->engineStat.isEmpty());
}

TEST_F(FinishingBlocksIT, TheSnapshotGroupsEveryEngineByTypeInRegistryOrder)
{
    // The second engine differs from the first in name, version, activity and definition time, so
    // mixed-up records would be noticed.
    QVariantMap dated = statustest::engineStatus(1, QStringLiteral("2.0"), false);
    // The time is in milliseconds since the epoch. 1700000000123 becomes
    // "2023-11-14T22:13:20.123Z", in UTC and with the milliseconds kept.
    dated.insert(tesk::ekm::status::definitionTime(), quint64(1700000000123ull));
    dated.insert(tesk::ekm::status::engineName(), QStringLiteral("Eicar"));
    // Engines of type 1 are expected in the "av" list and those of type 2 in the "filetype" list.
    status.setEngineStatus(QString(), {{"clamav", statustest::engineStatus(1)},
                                       {"eicar", dated},
                                       {"magic", statustest::engineStatus(2, QStringLiteral("5.4"))}});
    db->addToCache(testsupport::scanRequest(QStringLiteral("snap")), false, false);
    EXPECT_TRUE(start(QStringLiteral("StoreEngineStat"), {{"data_id", "snap"}, {"on", "1"}}, {{"engine_stat", "&on"}}));

    // An engine without a definition time still has the "def_time" key, with an empty string as
    // its value.
    const auto record = [](const char* name, bool active, const char* version, const char* defTime, const char* id) {
        return QVariantMap{{"eng_name", name}, {"active", active}, {"eng_ver", version},
                           {"db_ver", "100"},   {"def_time", defTime}, {"eng_id", id}};
    };
    const QVariantMap expected{
        {"av", QVariantList{record("Engine", true, "1.0", "", "clamav"),
                            record("Eicar", false, "2.0", "2023-11-14T22:13:20.123Z", "eicar")}},
        {"filetype", QVariantList{record("Engine", true, "5.4", "", "magic")}},
    };
    // Lists are compared element by element, so "clamav" has to come before "eicar".
    EXPECT_EQ(cachedRequest(QStringLiteral("snap"))->engineStat, expected);
}

TEST_F(FinishingBlocksIT, NoEngineGivesAnEmptySnapshotAndASecondRunReplacesTheFirst)
{
    ScanRequest request = testsupport::scanRequest(QStringLiteral("again"));
    // The request starts with an old entry, so an empty result shows that the snapshot was
    // overwritten and not skipped.
    request.engineStat = {{"stale", 1}};
    db->addToCache(request, false, false);
    const QVariantMap variables{{"data_id", "again"}, {"on", "1"}};
    EXPECT_TRUE(start(QStringLiteral("StoreEngineStat"), variables, {{"engine_stat", "&on"}}));
    EXPECT_EQ(cachedRequest(QStringLiteral("again"))->engineStat, QVariantMap());

    status.setEngineStatus(QString(), {{"clamav", statustest::engineStatus(1)}});
    EXPECT_TRUE(start(QStringLiteral("StoreEngineStat"), variables, {{"engine_stat", "&on"}}));
    // The new status no longer has the "av" engine. A snapshot merged into the earlier one would
    // keep that key, while a replaced one has "filetype" alone.
    status.setEngineStatus(QString(), {{"magic", statustest::engineStatus(2)}});
    EXPECT_TRUE(start(QStringLiteral("StoreEngineStat"), variables, {{"engine_stat", "&on"}}));
    EXPECT_EQ(cachedRequest(QStringLiteral("again"))->engineStat.keys(), QStringList{"filetype"});
}

TEST_F(FinishingBlocksIT, EachRunQueuesACachedIdForEvictionAndAnUncachedOneChangesNothing)
{
    db->addToCache(testsupport::scanRequest(QStringLiteral("queued")), false, false);
    // The same id is queued twice on purpose: the queue keeps both entries, so repeated runs are
    // not folded into one.
    for (int run = 0; run < 2; ++run)
        EXPECT_TRUE(start(QStringLiteral("AddToCacheIds"), {{"dataId", "queued"}}, {{"id", "&dataId"}}));
    // The id is not in the cache, so it must be missing from the queue, although the block still
    // reports success.
    EXPECT_TRUE(start(QStringLiteral("AddToCacheIds"), {{"dataId", "uncached"}}, {{"id", "&dataId"}}));
    EXPECT_EQ(ScanDbTestAccess::evictionQueue(*db), (QList<QString>{"queued", "queued"}));
}

TEST_F(FinishingBlocksIT, ARequestNeverQueuedIsNeverEvicted)
{
    // Lowers the limit to 2, so that six additions are enough to cause evictions.
    db->notify(QStringLiteral("/admin/config/scan"), {{"max_queue_per_agent", 2}});
    // Cached before all the others and never queued. It would be the first to go if age in the
    // cache decided, but only queued ids are candidates.
    db->addToCache(testsupport::scanRequest(QStringLiteral("kept")), false, false);
    for (int n = 0; n < 6; ++n) {
        const QString dataId = QStringLiteral("evictable-%1").arg(n);
        db->addToCache(testsupport::scanRequest(dataId), false, false);
        EXPECT_TRUE(start(QStringLiteral("AddToCacheIds"), {{"dataId", dataId}}, {{"id", "&dataId"}}));
    }
    const QStringList ids = ScanDbTestAccess::cachedIds(*db);
    EXPECT_TRUE(ids.contains(QStringLiteral("kept")));
    // The queue outgrew the limit on the last add and the oldest went.
    EXPECT_FALSE(ids.contains(QStringLiteral("evictable-0")));
    // Six ids were queued, so at most three left means that at least three were taken off again.
    EXPECT_LE(ScanDbTestAccess::evictionQueue(*db).size(), 3);
}

TEST_F(FinishingBlocksIT, AddToCacheIdsNeedsItsReference)
{
    // Both a reference to a variable that does not exist and a missing option fail the block,
    // whereas an id that is merely not cached does not.
    EXPECT_FALSE(start(QStringLiteral("AddToCacheIds"), {}, {{"id", "&missing"}}));
    EXPECT_FALSE(start(QStringLiteral("AddToCacheIds"), {}, {}));
}

} // namespace finishingblocks_it
