// "FinalizeExtract" against archive requests cached by a real scan database
// and the real core status manager.

#include "../coreblockrun.h"
#include "../ownscandb.h"
#include "../sharedcache/sharedcacheclient.h"
#include "../status/statustestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/status/corestatusmanager.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>


namespace finalizeextractblock_it {

using tesk::Verdict;

// Drives the "FinalizeExtract" block once per table row and compares what it leaves behind with
// the row. A run starts in finalize(), which caches the archive and its root afresh, lays the
// row's variables over a set of defaults and starts the block. The outcome is then read from two
// places: the workflow variables and the cached requests. The derived suite repeats parts of this
// with the distributed option on, where a hash in the shared cache holds the tree's state and the
// context's own copy must be ignored. The block's services have to be registered before it is
// started, which the two SetUp() methods do.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"root_data_id", "&archive"},
                          {"root_archive", "&is_root"},
                          {"extract_result", "&result"},
                          {"is_encrypted_documents", "&encrypted"},
                          {"output", "status"},
                          {"extraction_time", "&extraction_time"},
                          {"wait_child_files_time", "&wait_time"},
                          {"failed_by_extraction", "failed_by_extraction"},
                          {"is_extract_task_failed", "&fail_switch"},
                          {"is_invalid_fileStructure", "&invalid"},
                          {"is_extracted_partially", "&partially"},
                          {"is_unsupported_archive", "&unsupported"},
                          {"is_other_errors", "&other"}};

// Which extraction problem of the tree is kept: the stored one or the
// engine's result, by rank. The context and the shared cache rank alike.
struct RankingRow
{
    // The problem the tree already holds when the block starts. The rows put 7 ahead of 2, 2 ahead
    // of 3 and 3 ahead of 8, so the rank does not follow the size of the number.
    int stored;
    int result;
    // What must remain afterwards. With 3 stored and a result of 2 the result wins, so 2 is kept;
    // with 7 stored and a result of 2 the stored 7 stays.
    int kept;
    // Belongs to the problem that is kept, not to the engine's result: the first row has result 2
    // and still expects the text of 7.
    QString description;
};
const RankingRow RANKING_ROWS[] = {
    {7, 2, 7, "Partially Extracted Archive"},
    {3, 2, 2, "Corrupted Archive"},
    {2, 2, 2, "Corrupted Archive"},
    {8, 3, 3, "Unsupported Archive"},
};

// Gives the block a service registry holding a scan database of its own and a status manager, plus
// a context that the tests read after the run. The tests with several rows share these objects
// across their rows, so finalize() has to reset whatever an earlier row could leave.
class FinalizeExtractBlockIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("finalizeextract_it"), QStringLiteral("finalizeextract-core")); }

    void SetUp() override
    {
        // The base class comes first, because the next line already takes the database from db.
        OwnScanDbIT::SetUp();
        services.add<tesk::core::ScanDb>(db.get());
        services.add<tesk::core::CoreStatusManager>(&status);
        context.m_services = &services;
        // Online is the default because a zero extraction time is stored only then; the test about
        // that time switches it per row.
        setArchiveEngine(true);
    }

    // Replaces the whole set of engines, so passing false after true leaves none online.
    void setArchiveEngine(bool online)
    {
        status.setEngineStatus(QString(), online ? QVariantMap{{"archive_1_linux", statustest::engineStatus(0)}}
                                                 : QVariantMap{});
    }

    // Caches the nested archive "arc" and its root "root" as in progress and
    // runs the block on the archive's variables; the transition it takes.
    bool finalize(const QVariantMap& variables, const QVariantMap& extraOptions = {})
    {
        // Caching both again puts them back to in progress with fresh details. Without it a row
        // after "too many files" would still find verdict 14 on the root, and an extraction time
        // stored by one row would show up in the next.
        for (const char* id : {"arc", "root"})
            db->addToCache(testsupport::scanRequest(QString::fromLatin1(id)), false, true);
        // The map is replaced, not amended, so outputs of an earlier run such as "status" or
        // "failed_by_extraction" cannot satisfy or break the next row. Verdict 255 with allowed
        // true is the state of an archive whose children have folded nothing worse.
        context.m_variables = {{"data_id", "arc"},         {"archive", "root"},  {"is_root", false},
                               {"encrypted", false},       {"extraction_time", qint64(30)},
                               {"wait_time", qint64(40)},  {"_overall_verdict", 255},
                               {"_overall_allowed", true}};
        // A valid value overrides the default, while an invalid QVariant takes the variable away.
        // That is how a row expresses "never set": {"_overall_verdict", QVariant()} removes the
        // 255, and the block is then expected to report 0.
        for (auto it = variables.cbegin(); it != variables.cend(); ++it) {
            if (it.value().isValid())
                context.m_variables.insert(it.key(), it.value());
            else
                context.m_variables.remove(it.key());
        }
        // Works on a copy, as OPTIONS is shared by the tests; an extra option replaces one of the
        // same name.
        QVariantMap options = OPTIONS;
        options.insert(extraOptions);
        // True means the default way and false the error way, which is taken here only when an
        // extraction problem is set to fail the archive.
        return coretest::startBlock(QStringLiteral("FinalizeExtract"), options, context);
    }

    QVariant value(const char* key) const { return context.m_variables.value(QString::fromLatin1(key)); }
    // Dereferences the cached request directly, so the id must have been cached, which finalize()
    // does for "arc" and "root".
    Verdict storedVerdict(const char* id) { return cachedRequest(QString::fromLatin1(id))->verdict; }
    // Reads the request "arc" only. The distributed tests run on another key and therefore parse
    // that request's details themselves.
    QVariantMap details() { return tesk::jsonToMap(cachedRequest(QStringLiteral("arc"))->extractionDetails); }

    // The context points to the registry, and the registry to the status manager. Members are
    // destroyed in reverse order, so this order lets the users go before what they use.
    tesk::core::CoreStatusManager status;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// Walks the engine's results through to the status, the folded verdict and the two stored
// requests. Result and verdict are separate scales: result 13 gives verdict 14, while result 14
// gives verdict 13. Reaching a limit, timing out or failing also marks the root, whereas a missing
// password stays with the archive itself.
TEST_F(FinalizeExtractBlockIT, EachResultGivesItsStatusAndVerdict)
{
    struct Row
    {
        const char* name;
        int result;
        QVariantMap variables;
        QString status; // null: none written
        // The folded verdict after the run. A verdict already folded can outrank the result's own:
        // an infected archive with too many files keeps 1, although its root receives 14.
        int overall;
        bool allowed;
        QVariant scanResult; // invalid: not written
        // What the database holds, which can differ from the variable: 255 and 1003 both leave the
        // request in progress.
        Verdict archiveStored;
        Verdict rootStored;
    };
    // The state left by an infected child, laid over the defaults by the row that uses it.
    const QVariantMap infected{{"_overall_verdict", 1}, {"_overall_allowed", false}};
    const Verdict open = Verdict::InProgress;
    const Row rows[] = {
        {"done without children", 4, {}, "DONE", 255, true, 255, open, open},
        {"done without a folded verdict", 4, {{"_overall_verdict", QVariant()}}, "DONE", 0, true, 0,
         Verdict::NoThreatDetected, open},
        {"too many files", 13, {}, "MAX_NUM_REACHED", 14, false, 14, Verdict(14), Verdict(14)},
        {"too many files in an infected archive", 13, infected, "MAX_NUM_REACHED", 1, false, 1, Verdict(1),
         Verdict(14)},
        {"too large", 14, {}, "MAX_SIZE_REACHED", 13, false, 13, Verdict(13), Verdict(13)},
        {"too deep", 12, {}, "MAX_DEPTH_REACHED", 9, false, 9, Verdict(9), Verdict(9)},
        {"timed out", 5, {}, "TIMEOUT_REACHED", 16, false, 16, Verdict(16), Verdict(16)},
        {"failed", 15, {}, "FAILED", 3, false, 3, Verdict(3), Verdict(3)},
        {"password missing", 6, {}, "PASSWORD_MISSING", 12, false, 12, Verdict(12), open},
        {"not an archive", 1, {}, "NOT ARCHIVE", 255, true, 255, open, open},
        // Sanitized ranks as In Progress, which the database keeps.
        {"sanitized stays against an allowed in-progress tie", 4,
         {{"_overall_verdict", 1003}, {"_overall_allowed", true}}, "DONE", 1003, true, 1003, open, open},
        {"fast symlink", 10, {}, "DONE", 255, true, QVariant(), open, open},
        {"persistent symlink", 11, {}, "DONE", 255, true, QVariant(), open, open},
        {"ok", 0, {}, QString(), 255, true, QVariant(), open, open},
        {"symlink file", 9, {}, QString(), 255, true, QVariant(), open, open},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap variables = row.variables;
        variables.insert("result", row.result);
        EXPECT_TRUE(finalize(variables));
        // A null text stands for a variable that was not written, which value() returns as an
        // invalid QVariant; an empty but written status would not match it.
        EXPECT_EQ(value("status"), row.status.isNull() ? QVariant() : QVariant(row.status));
        EXPECT_EQ(value("_overall_verdict").toInt(), row.overall);
        EXPECT_EQ(value("_overall_allowed").toBool(), row.allowed);
        EXPECT_EQ(value("_result.scan_result"), row.scanResult);
        EXPECT_EQ(storedVerdict("arc"), row.archiveStored);
        EXPECT_EQ(storedVerdict("root"), row.rootStored);
        // No row here sets "fail_switch", so even result 15, which ends with verdict Failed, must
        // not write this variable and still takes the default way.
        EXPECT_FALSE(context.m_variables.contains("failed_by_extraction"));
        // The times reach the details in every run.
        EXPECT_EQ(details().value("extraction_time"), QVariant(30));
        EXPECT_EQ(details().value("wait_child_files_time"), QVariant(40));
    }
}

// The decryption status depends on the result and on the encrypted flag together. Result 4 with
// the flag gives "Succeed" and a valid password, result 1 with the same flag gives "Failed", and
// result 4 without it records nothing. Result 6 gives "Failed" even without the flag.
TEST_F(FinalizeExtractBlockIT, APasswordErrorAndEncryptedDocumentsRecordTheirDecryption)
{
    struct Row
    {
        const char* name;
        int result;
        bool encrypted;
        // Null when no "decrypted_status" may appear in the details.
        QString decrypted;
        // Invalid when the variable must stay absent; a failed decryption does not write false.
        QVariant passwordValid;
    };
    const Row rows[] = {
        {"password missing", 6, false, "Failed", QVariant()},
        {"decrypted document", 4, true, "Succeed", QVariant(true)},
        {"document that is no archive", 1, true, "Failed", QVariant()},
        {"plain archive", 4, false, QString(), QVariant()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(finalize({{"result", row.result},
                              {"encrypted", row.encrypted},
                              {"extracted_file.error_info", R"({"err_category":"c","err_details":"d"})"}}));
        // Parsed once, since the decryption status and the engine's error info must both be found
        // in the same stored details.
        const QVariantMap stored = details();
        EXPECT_EQ(stored.value("decrypted_status"), row.decrypted.isNull() ? QVariant() : QVariant(row.decrypted));
        EXPECT_EQ(stored.value("err_category"), QVariant("c"));
        EXPECT_EQ(value("password_valid"), row.passwordValid);
    }
}

// The general switch and the one belonging to the result must both be true as booleans. Result 2
// goes with "invalid", 3 with "unsupported", 7 with "partially" and 8 with "other"; so result 2
// with only "partially" set does not fail, and neither does a switch holding the text "true".
TEST_F(FinalizeExtractBlockIT, AnExtractionProblemFailsTheArchiveOnlyWhenBothSwitchesAreTrue)
{
    struct Row
    {
        const char* name;
        int result;
        QVariantMap flags;
        // Whether the block takes its error way; the expected verdict, permission and
        // "failed_by_extraction" follow from it.
        bool fails;
        QString description; // null: none
    };
    const Row rows[] = {
        {"corrupted, failing", 2, {{"fail_switch", true}, {"invalid", true}}, true, "Corrupted Archive"},
        {"corrupted, switch off", 2, {{"fail_switch", false}, {"invalid", true}}, false, "Corrupted Archive"},
        {"corrupted, switch a text", 2, {{"fail_switch", "true"}, {"invalid", true}}, false, "Corrupted Archive"},
        {"corrupted, option a text", 2, {{"fail_switch", true}, {"invalid", "true"}}, false, "Corrupted Archive"},
        {"corrupted, another option", 2, {{"fail_switch", true}, {"partially", true}}, false, "Corrupted Archive"},
        {"partially, failing", 7, {{"fail_switch", true}, {"partially", true}}, true, "Partially Extracted Archive"},
        {"unsupported, failing", 3, {{"fail_switch", true}, {"unsupported", true}}, true, "Unsupported Archive"},
        {"other error, switch off", 8, {{"other", true}}, false, QString()},
        {"other error, failing", 8, {{"fail_switch", true}, {"other", true}}, true, QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap variables = row.flags;
        variables.insert("result", row.result);
        EXPECT_EQ(finalize(variables), !row.fails);
        // Results 2 and 3 leave nothing that counts as an archive, while 7 and 8 end as "DONE".
        // The status is the same whether or not the switches fail the archive.
        EXPECT_EQ(value("status"), QVariant(row.result <= 3 ? "NOT ARCHIVE" : "DONE"));
        // The problem is recorded for the tree even when it does not fail the archive.
        EXPECT_EQ(value("_extracted_file_details"), QVariant(row.result));
        EXPECT_EQ(details().value("description"), row.description.isNull() ? QVariant() : QVariant(row.description));
        EXPECT_EQ(value("failed_by_extraction"), row.fails ? QVariant(true) : QVariant());
        // Failed is stored before the block takes its error way.
        EXPECT_EQ(value("_overall_verdict").toInt(), row.fails ? 3 : 255);
        EXPECT_EQ(value("_overall_allowed").toBool(), !row.fails);
        // With the switches off the request stays in progress, because the folded verdict is still
        // the default 255.
        EXPECT_EQ(storedVerdict("arc"), row.fails ? Verdict::Failed : Verdict::InProgress);
    }
}

// Here the stored problem comes from the context's variable. No switch is set, so the block is
// expected to take the default way in all rows.
TEST_F(FinalizeExtractBlockIT, TheBetterRankedExtractionProblemOfTheTreeIsKept)
{
    for (const RankingRow& row : RANKING_ROWS) {
        SCOPED_TRACE(row.stored);
        ASSERT_TRUE(finalize({{"result", row.result}, {"_extracted_file_details", row.stored}}));
        EXPECT_EQ(value("_extracted_file_details"), QVariant(row.kept));
        EXPECT_EQ(details().value("description"), QVariant(row.description));
    }
}

TEST_F(FinalizeExtractBlockIT, TheFoldedWorstChildAndTheEngineErrorReachTheArchiveRequest)
{
    // The request id is above 4294967295, the largest 32-bit value, so a narrowing on the way from
    // the variable to the request would change it.
    ASSERT_TRUE(finalize({{"result", 2},
                          {"worst_request_id", quint64(9000000000ull)},
                          {"worst_data_id", "worst"},
                          {"extracted_file.error_info", R"({"err_category":"broken","err_details":"crc"})"}}));
    EXPECT_EQ(cachedRequest(QStringLiteral("arc"))->worstRequestId, 9000000000ull);
    const QVariantMap stored = details();
    EXPECT_EQ(stored.value("err_category"), QVariant("broken"));
    EXPECT_EQ(stored.value("err_details"), QVariant("crc"));
    // The description from the result and the engine's own error fields stand side by side;
    // neither replaces the other.
    EXPECT_EQ(stored.value("description"), QVariant("Corrupted Archive"));
}

// Only a zero depends on the engine: 12 is stored with none online, and -1, the mark for no
// measurement, is not stored even with one online. The waiting time follows no such rule, so its 5
// is stored in both zero rows.
TEST_F(FinalizeExtractBlockIT, AZeroExtractionTimeIsRecordedOnlyWithAnArchiveEngineOnline)
{
    struct Row
    {
        const char* name;
        bool online;
        qint64 extraction;
        qint64 wait;
        // Invalid when the details must lack the entry, which is different from a stored zero.
        QVariant storedExtraction;
        QVariant storedWait;
    };
    const Row rows[] = {
        {"zero, engine online", true, 0, 5, QVariant(0), QVariant(5)},
        {"zero, no engine", false, 0, 5, QVariant(), QVariant(5)},
        {"measured, no engine", false, 12, 5, QVariant(12), QVariant(5)},
        {"never measured", true, -1, -1, QVariant(), QVariant()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setArchiveEngine(row.online);
        ASSERT_TRUE(finalize({{"result", 0}, {"extraction_time", row.extraction}, {"wait_time", row.wait}}));
        EXPECT_EQ(details().value("extraction_time"), row.storedExtraction);
        EXPECT_EQ(details().value("wait_child_files_time"), row.storedWait);
    }
}

// The two counters shared as the archive blocks share them.
QVariantMap treeOf(const QSharedPointer<tesk::core::ArchiveTreeCounter>& counter, int result, bool root)
{
    // Both variables share one counter, so it is freed only once both are removed and no other
    // holder is left.
    return {{"all_levels_archive_number", tesk::core::archiveTreeCounterValue(counter)},
            {"all_levels_archive_size", tesk::core::archiveTreeCounterValue(counter)},
            {"result", result},
            {"is_root", root}};
}

// Runs the block first below the root, where the bookkeeping must survive for the other archives
// of the tree, and then as the root, which removes both counters and the root's id.
TEST_F(FinalizeExtractBlockIT, OnlyTheRootLetsGoOfTheTreeBookkeeping)
{
    ASSERT_TRUE(finalize(treeOf(QSharedPointer<tesk::core::ArchiveTreeCounter>::create(5), 4, false)));
    for (const char* key : {"all_levels_archive_number", "all_levels_archive_size", "archive"})
        EXPECT_TRUE(context.m_variables.contains(key)) << key;

    // Observes the counter without keeping it alive, so it can tell after the run whether any
    // holder remained.
    QWeakPointer<tesk::core::ArchiveTreeCounter> counter;
    // Begun after the first run, so the single line expected below belongs to the root's run.
    testsupport::LogCapture log;
    {
        // The inner scope ends this strong reference before the checks; if it lived on, the weak
        // pointer could not become null.
        const auto shared = QSharedPointer<tesk::core::ArchiveTreeCounter>::create(5);
        counter = shared;
        ASSERT_TRUE(finalize(treeOf(shared, 4, true)));
    }
    for (const char* key : {"all_levels_archive_number", "all_levels_archive_size", "archive"})
        EXPECT_FALSE(context.m_variables.contains(key)) << key;
    EXPECT_EQ(log.countId(4727), 1);
    // The counters go with the last context that shares them.
    EXPECT_TRUE(counter.isNull());

    // A root without counters is cleaned up all the same.
    ASSERT_TRUE(finalize({{"result", 4}, {"is_root", true}}));
    EXPECT_FALSE(context.m_variables.contains("archive"));
}


// A hub keeps the archive's extraction problem and verdict state in the
// archive's hash, where its children on every instance folded theirs.
class FinalizeExtractCshrdIT : public FinalizeExtractBlockIT
{
protected:
    // The cache has to be started before the registry offers it to the block.
    void SetUp() override
    {
        FinalizeExtractBlockIT::SetUp();
        ASSERT_TRUE(shared.start());
        services.add(&shared.cache);
    }
    // The block on the archive "arc" of the other suite's, keyed as ours in
    // the cache.
    bool finalizeDistributed(QVariantMap variables)
    {
        // finalize() caches only "arc" and "root", so the request under this suite's own key has
        // to be cached here. The variables are taken by value, and the new "data_id" overrides the
        // default one.
        db->addToCache(testsupport::scanRequest(arc), false, true);
        variables.insert("data_id", arc);
        return finalize(variables, {{"use_distributed_extraction", true}});
    }
    // Values come back in the order of the requested fields, with an empty text for a field the
    // hash lacks.
    QStringList cached(QStringList&& fields) { return shared.cache.getCachingValues(arc, std::move(fields)); }

    // Order matters: the keys are built on the cache, and the archive's key is made from the keys,
    // so each member needs the one declared before it.
    coretest::SharedCacheClient shared;
    coretest::OwnCacheKeys keys{shared.cache};
    const QString arc = keys.key(QStringLiteral("finalizeextract"));
};

// The same ranking as the context's, kept by the cache's script; the
// description comes from what the hash then holds.
TEST_F(FinalizeExtractCshrdIT, TheBetterRankedExtractionProblemIsKeptInTheHash)
{
    for (const RankingRow& row : RANKING_ROWS) {
        SCOPED_TRACE(row.stored);
        // Removes what the previous row left, otherwise its kept problem would compete with the
        // one stored next.
        shared.cache.removeCachingKey(arc);
        // The rank is handed over with the problem, so the hash starts out as if a child had
        // folded it.
        shared.cache.updateExtractedFileDetails(arc, row.stored, tesk::core::archiveDetailsPriority(row.stored));
        testsupport::LogCapture capture;
        // The context's own value is not the hub's.
        ASSERT_TRUE(finalizeDistributed({{"result", row.result}, {"_extracted_file_details", 8}}));
        EXPECT_EQ(cached({"_extracted_file_details"}), QStringList{QString::number(row.kept)});
        EXPECT_EQ(tesk::jsonToMap(cachedRequest(arc)->extractionDetails).value("description"),
                  QVariant(row.description));
        EXPECT_EQ(capture.countId(4681), 0);
    }
}

// The verdict the children folded into the hash decides, by the block's
// rule, and goes back to the hash; the worst child is the hash's.
TEST_F(FinalizeExtractCshrdIT, TheVerdictIsDecidedFromTheHashAndWrittenBack)
{
    struct Row
    {
        const char* name;
        // The folded state as it lies in the hash before the run, where the permission is 0 or 1
        // rather than a boolean.
        QVariantMap hash;
        int result;
        Verdict verdict;
        QString allowed;
    };
    const Row rows[] = {
        {"an infected child blocked the archive",
         {{"_overall_verdict", 1}, {"_overall_allowed", 0}, {"worst_request_id", "77"}}, 4, Verdict::Infected, "0"},
        {"clean children", {{"_overall_verdict", 0}, {"_overall_allowed", 1}, {"worst_request_id", "0"}}, 4,
         Verdict(0), "1"},
        {"a limit over clean children", {{"_overall_verdict", 0}, {"_overall_allowed", 1}, {"worst_request_id", "5"}},
         13, Verdict(14), "0"},
    };
    // The context is given verdict 2 and not allowed, which contradicts the hash. For clean
    // children a block reading the context would miss the expected 0 and "1". The third row shows
    // the result still counting: clean children with result 13 end at 14 and "0".
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        shared.cache.removeCachingKey(arc);
        ASSERT_TRUE(shared.cache.insertCachingValues(arc, QVariantMap(row.hash)));
        // The context's folded state is not the hub's.
        ASSERT_TRUE(finalizeDistributed({{"result", row.result}, {"_overall_verdict", 2}, {"_overall_allowed", false}}));
        EXPECT_EQ(value("_result.scan_result"), QVariant(int(row.verdict)));
        EXPECT_EQ(cachedRequest(arc)->verdict, row.verdict);
        // The priority must be written along with the verdict, so that the two in the hash keep
        // matching.
        EXPECT_EQ(cached({"_overall_verdict", "_overall_verdict_priority", "_overall_allowed"}),
                  QStringList({QString::number(int(row.verdict)),
                               QString::number(tesk::verdictToPriority(row.verdict)), row.allowed}));
        // The id is text in the hash and a number in the request: "77" becomes 77.
        EXPECT_EQ(cachedRequest(arc)->worstRequestId, row.hash.value("worst_request_id").toULongLong());
    }
}

// Members' verdicts the cache cannot give are no clean result: they are
// asked for again until the deadline the members' wait left, then the
// archive ends Failed and blocked however clean its own result; a hash that
// lost its record is not asked again. Nothing is written back to the cache.
TEST_F(FinalizeExtractCshrdIT, MembersVerdictsTheCacheCannotGiveFailTheArchiveBlocked)
{
    // Made without settings, it plays the cache that cannot be reached, while shared.cache stays
    // usable for checking the hash.
    tesk::core::RedisManager unreachable({});
    struct Row
    {
        const char* name;
        tesk::core::RedisManager* cache;
        // Relative to the start of the row; a negative value gives a deadline that has already
        // passed, which allows one attempt and no waiting.
        qint64 deadlineInMs; // from now
        qint64 minimumMs;
        quint64 logId;
        // Whether more than one attempt is expected; compared only for the rows with log id 4686.
        bool askedAgain;
    };
    const Row rows[] = {
        {"unreachable until the members' deadline", &unreachable, 400, 400, 4686, true},
        {"unreachable, the members' deadline passed", &unreachable, -1000, 0, 4686, false},
        {"the record lost", &shared.cache, 600000, 0, 4689, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Leaves no hash for the archive, which by itself makes up the "record lost" case.
        shared.cache.removeCachingKey(arc);
        // Takes the place of the cache registered by SetUp() or by the previous row.
        services.add<tesk::core::RedisManager>(row.cache);
        testsupport::LogCapture capture;
        // Started before the deadline is read off the wall clock, whose
        // milliseconds and the timer's round apart by one each.
        QElapsedTimer took;
        took.start();
        QVariantMap variables{{"result", 4}};
        variables.insert("_archive_members_deadline", QDateTime::currentMSecsSinceEpoch() + row.deadlineInMs);
        ASSERT_TRUE(finalizeDistributed(variables));
        // The allowance of 2 ms covers the rounding described above: for a 400 ms deadline, 398 ms
        // are enough.
        EXPECT_GE(took.elapsed(), row.minimumMs - 2);
        EXPECT_EQ(value("_result.scan_result"), QVariant(int(Verdict::Failed)));
        EXPECT_EQ(cachedRequest(arc)->verdict, Verdict::Failed);
        // The status follows the engine's result 4 and stays "DONE"; only the verdict tells of the
        // failure.
        EXPECT_EQ(value("status"), QVariant("DONE"));
        const QList<QString> failed = capture.linesWithId(row.logId);
        ASSERT_EQ(failed.size(), 1);
        // The two ids exclude each other, so an unreachable cache is not reported as a lost
        // record, nor the reverse.
        EXPECT_EQ(capture.countId(row.logId == 4686 ? 4689 : 4686), 0);
        if (row.logId == 4686) {
            // The closing quote belongs to the search text, so a count such as 12 is not taken for
            // 1.
            EXPECT_EQ(failed.first().contains(QLatin1String("attempts='1'")), !row.askedAgain)
                << failed.first().toStdString();
        }
        // Read through the reachable cache whichever one the block was given. The hash was removed
        // before the run, so an empty value shows that nothing was written.
        EXPECT_EQ(shared.cache.getCachingValues(arc, {"_overall_verdict"}), QStringList{QString()});
    }
}

} // namespace finalizeextractblock_it
