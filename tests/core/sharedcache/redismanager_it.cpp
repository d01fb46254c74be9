// The shared-cache client against our module "cshrd" on the test Redis
// server and, for answer shapes our module never sends, against the scripted
// stand-in built as "cshrd"; and without the module at all.

#include "core/sharedcache/redismanager.h"
#include "core/sharedcache/redismanagerinternal.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/ekm/fakeekm.h"
#include "core/sharedcache/sharedcacheclient.h"

#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace redismanager_it {

namespace {

using tesk::Verdict;
using tesk::core::RedisManager;
using Completion = RedisManager::ChildrenCompletion;
namespace key = tesk::cshrd::key;
namespace mid = tesk::cshrd::mid;
namespace field = tesk::cshrd::field;

constexpr quint64 U64_MAX = std::numeric_limits<quint64>::max();
// 5368709120, more than 32 bits can hold: cut to 32 bits it would read as 1 GiB, so a narrowing
// anywhere on the way changes the result.
constexpr quint64 FIVE_GIB = 5ULL << 30;

// The list as "type: value" entries, so that two lists read the same only
// when their types agree too.
QStringList typed(const QVariantList& list)
{
    // Comparing the variants directly would not do, as QVariant treats an int 2 and a qulonglong 2
    // as equal. As text they differ: "int: 2" and "qulonglong: 2".
    QStringList entries;
    for (const QVariant& value : list)
        entries << QStringLiteral("%1: %2").arg(QLatin1String(value.typeName()), value.toString());
    return entries;
}

// The client on our module and a server of the test process; every key made
// by key() is removed when the test ends.
class RedisManagerCshrdIT : public testing::Test
{
protected:
    // A failed assertion in SetUp() keeps the test body from running, so the tests need not check
    // for the server themselves.
    void SetUp() override { ASSERT_TRUE(shared.start()); }
    void TearDown() override
    {
        for (const QString& made : m_keys)
            client.removeCachingKey(made);
    }

    // Asking twice for the same name gives the same key and notes it once.
    QString key(const QString& name)
    {
        const QString made = m_prefix + name;
        if (!m_keys.contains(made))
            m_keys.append(made);
        return made;
    }
    // A batch id whose "batch_cache:" key is removed at the end.
    QString batch(const QString& name)
    {
        // The id is returned without the "batch_cache:" prefix because the batch calls of the
        // client add it themselves; reads and writes of the raw fields have to add it.
        const QString id = m_prefix + name;
        m_keys.append(field::batchKeyPrefix() + id);
        return id;
    }
    void writeBatch(const QString& id, const QVariantMap& fields)
    {
        // A failed ASSERT leaves just this helper, not the calling test, which goes on with the
        // batch unwritten.
        ASSERT_TRUE(client.insertCachingValues(field::batchKeyPrefix() + id, QVariantMap(fields)));
    }
    QStringList read(const QString& name, const QStringList& fields)
    {
        return client.getCachingValues(name, QStringList(fields));
    }

    // Must stay declared before the reference below, which points into it.
    coretest::SharedCacheClient shared;
    RedisManager& client = shared.cache;

private:
    // A new random prefix for each test object keeps runs that share one server from touching each
    // other's keys.
    const QString m_prefix = QStringLiteral("test:%1:").arg(QUuid::createUuid().toString(QUuid::Id128));
    QStringList m_keys;
};

TEST_F(RedisManagerCshrdIT, StoredValuesReadAsTextInTheOrderAskedAndARemovedKeyReadsEmpty)
{
    const QString record = key(QStringLiteral("record"));
    ASSERT_TRUE(client.insertCachingValues(record, {{"big", qulonglong(FIVE_GIB)}, {"text", "x"}, {"negative", -3}}));
    // The second write changes "text" and leaves the other fields alone, so a write merges into
    // the record and does not replace it.
    ASSERT_TRUE(client.insertCachingValues(record, {{"text", "y"}}));
    // A missing field still takes its place as an empty string, so results can be matched to
    // fields by position.
    EXPECT_EQ(read(record, {"negative", "big", "missing", "text"}), (QStringList{"-3", "5368709120", "", "y"}));
    EXPECT_TRUE(client.removeCachingKey(record));
    EXPECT_EQ(read(record, {"big", "text"}), (QStringList{"", ""}));
}

TEST_F(RedisManagerCshrdIT, APreCachedRequestFillsTheRequestMapAndAddsToTheExtras)
{
    struct Case
    {
        const char* what;
        QVariantMap cached;
        int result;
        QVariantMap request;
        QVariantMap extras;
    };
    const QVariantMap before{{"old", 1}};
    const QVariantMap extrasBefore{{"kept", "k"}, {"source", "earlier"}};
    // Result 0 replaces the request map as a whole, so "old" is gone even when the cached request
    // is not JSON, and merges "source" and "file_id" into the extras. Other entries of "static"
    // are not taken over. An empty file id counts as nothing cached: result 2, and both maps stay
    // as they were.
    const Case cases[] = {
        {"three values",
         {{"request", R"({"content-type":"text/plain","filename":"a.txt"})"},
          {"static", R"({"source":"hub","other":1})"},
          {"file_id", "f1"}},
         0,
         {{"content-type", "text/plain"}, {"filename", "a.txt"}},
         {{"kept", "k"}, {"source", "hub"}, {"file_id", "f1"}}},
        {"an empty file id", {{"request", R"({"a":"b"})"}, {"static", R"({"source":"hub"})"}, {"file_id", ""}}, 2,
         before, extrasBefore},
        {"nothing cached", {}, 2, before, extrasBefore},
        {"a request that is not JSON", {{"request", "not json"}, {"static", R"({"source":"s"})"}, {"file_id", "f2"}}, 0,
         {}, {{"kept", "k"}, {"source", "s"}, {"file_id", "f2"}}},
        {"a static without source", {{"request", "{}"}, {"static", R"({"x":1})"}, {"file_id", "f3"}}, 0, {},
         {{"kept", "k"}, {"source", ""}, {"file_id", "f3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString dataId = key(QString::fromLatin1(c.what));
        // The row with nothing cached skips the write, so its key does not exist on the server at
        // all.
        if (!c.cached.isEmpty()) {
            ASSERT_TRUE(client.insertCachingValues(dataId, QVariantMap(c.cached)));
        }
        // A capture per row, so the count below covers just this row: one warning for result 2,
        // none for result 0.
        testsupport::LogCapture log;
        QVariantMap request = before;
        QVariantMap extras = extrasBefore;
        EXPECT_EQ(client.getPreCachingValues(dataId, request, extras), c.result);
        EXPECT_EQ(request, c.request);
        EXPECT_EQ(extras, c.extras);
        const QList<QString> warnings = log.linesWithId(4964);
        ASSERT_EQ(warnings.size(), c.result == 2 ? 1 : 0);
        if (c.result == 2) {
            EXPECT_TRUE(warnings[0].startsWith("[WARNING]")) << warnings[0].toStdString();
            EXPECT_TRUE(warnings[0].contains("(core.caching) No cached results found"));
            EXPECT_TRUE(warnings[0].contains("data_id='" + dataId + "'")) << warnings[0].toStdString();
        }
    }
}

TEST_F(RedisManagerCshrdIT, ABatchsIdentifiersComeBackUnchangedAndAMissingStaticIsUnknownWithoutALog)
{
    const QString withStatic = key(QStringLiteral("batch"));
    const QString withoutStatic = key(QStringLiteral("other"));
    // 4294967301 is 2^32 + 5 and would come back as 5 if it passed through a 32-bit number.
    ASSERT_TRUE(client.insertCachingValues(withStatic, {{"static", R"({"request_id":4294967301,"instance_id":300})"}}));
    ASSERT_TRUE(client.insertCachingValues(withoutStatic, {{"something", "else"}}));
    testsupport::LogCapture log;
    EXPECT_EQ(client.getBatchRequestIdAndInstanceId(withStatic), std::make_pair(quint64(4294967301ULL), qint64(300)));
    // Request id 0 with instance id -1 means unknown. The key exists here but has no "static"
    // field, which is an ordinary answer and logs nothing; a read that fails gives the same pair
    // but does log.
    EXPECT_EQ(client.getBatchRequestIdAndInstanceId(withoutStatic), std::make_pair(quint64(0), qint64(-1)));
    EXPECT_EQ(log.countId(5090), 0);
    EXPECT_EQ(log.countId(5084), 0);
}

// The limit check through the script and through the archive blocks'
// in-process rule, on the same counters.
TEST_F(RedisManagerCshrdIT, TheLimitCheckAnswers13Before14AtTheCountsOfTheInProcessRule)
{
    struct Case
    {
        const char* what;
        quint64 doneFiles, doneBytes, files, bytes, maxFiles, maxBytes;
        int expected;
    };
    // The two limits treat equality differently. Files fail when the sum is above the limit: 9 + 1
    // = 10 passes, 10 + 1 = 11 gives 13. Bytes fail as soon as the sum reaches it: 989 + 10 = 999
    // passes, 990 + 10 = 1000 gives 14. Adding zero skips the check even when the counter is
    // already past its limit. Near the top of 64 bits, U64_MAX + 1 would wrap to 0 and look small,
    // so such a sum must count as exceeded.
    const Case cases[] = {
        {"within both", 5, 100, 1, 10, 10, 1000, 0},
        {"files reach the limit exactly", 9, 0, 1, 0, 10, 1000, 0},
        {"files pass the limit", 10, 0, 1, 0, 10, 1000, 13},
        {"bytes reach the limit", 0, 990, 0, 10, 10, 1000, 14},
        {"bytes stay below the limit", 0, 989, 0, 10, 10, 1000, 0},
        {"both: files first", 10, 990, 1, 10, 10, 1000, 13},
        {"no file to add skips the file check", 11, 0, 0, 1, 10, 1000, 0},
        {"no byte to add skips the size check", 0, 1000, 1, 0, 10, 1000, 0},
        {"sizes past 4 GiB", 0, FIVE_GIB, 1, FIVE_GIB, 100, 2 * FIVE_GIB, 14},
        {"sizes past 4 GiB within", 0, FIVE_GIB, 1, FIVE_GIB - 1, 100, 2 * FIVE_GIB, 0},
        {"a file count past 64 bits", U64_MAX, 0, 1, 0, U64_MAX, U64_MAX, 13},
        {"a size past 64 bits", 0, U64_MAX - 1, 0, 2, 10, U64_MAX, 14},
        {"the largest limits", 0, 0, U64_MAX, U64_MAX - 1, U64_MAX, U64_MAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString root = key(QString::fromLatin1(c.what));
        // Writes the counters straight into the record, so each row starts from exact totals
        // without adding files one by one.
        ASSERT_TRUE(client.insertCachingValues(root, {{tesk::core::ALL_LEVELS_ARCHIVE_NUMBER, qulonglong(c.doneFiles)},
                                                      {tesk::core::ALL_LEVELS_ARCHIVE_SIZE, qulonglong(c.doneBytes)}}));
        int inProcess = 0;
        // The last argument chooses whether reaching the limit already counts: false for files,
        // true for bytes. The else keeps the order of the codes, files before size, as the script
        // must.
        if (c.files != 0 && tesk::core::exceedsTreeLimit(c.doneFiles, c.files, c.maxFiles, false))
            inProcess = 13;
        else if (c.bytes != 0 && tesk::core::exceedsTreeLimit(c.doneBytes, c.bytes, c.maxBytes, true))
            inProcess = 14;
        EXPECT_EQ(inProcess, c.expected);

        // A value that is no result code, to show that the output argument is left alone when
        // nothing is exceeded.
        int result = -7;
        EXPECT_EQ(client.checkArchiveExceedNumberOrSize(root, c.files, c.bytes, c.maxFiles, c.maxBytes, result),
                  c.expected != 0);
        EXPECT_EQ(result, c.expected != 0 ? c.expected : -7);
        // Nothing is written.
        EXPECT_EQ(read(root, {tesk::core::ALL_LEVELS_ARCHIVE_NUMBER, tesk::core::ALL_LEVELS_ARCHIVE_SIZE}),
                  (QStringList{QString::number(c.doneFiles), QString::number(c.doneBytes)}));
    }
}

TEST_F(RedisManagerCshrdIT, ExtractedFilesAddUpUnderTheRootAndTheirParentWithSizesPast4GiB)
{
    const QString root = key(QStringLiteral("root"));
    const QString nested = key(QStringLiteral("nested"));
    // The first file lies directly in the root, which is therefore both root and parent; the next
    // two lie in the nested archive. The root counts 3 files and 5368709120 + 7 + 0 bytes over all
    // levels, but 1 direct child. The nested archive counts its 2 direct children and gets no
    // totals over all levels.
    client.updateExtractedFilesAndSize(root, root, FIVE_GIB, false);
    client.updateExtractedFilesAndSize(root, nested, 7, true);
    client.updateExtractedFilesAndSize(root, nested, 0, false);
    const QStringList counters{tesk::core::ALL_LEVELS_ARCHIVE_NUMBER, tesk::core::ALL_LEVELS_ARCHIVE_SIZE,
                               tesk::core::ARCHIVE_TOTAL_EXTRACTED_COUNT, tesk::core::DIRECT_CHILD_EXTRACTED_FILES};
    EXPECT_EQ(read(root, counters), (QStringList{"3", "5368709127", "1", "1"}));
    EXPECT_EQ(read(nested, counters), (QStringList{"", "", "2", "2"}));

    // A size sum past 64 bits stays at the largest value, so the limit check
    // still sees it exceeded.
    client.updateExtractedFilesAndSize(root, nested, U64_MAX, false);
    EXPECT_EQ(read(root, {tesk::core::ALL_LEVELS_ARCHIVE_SIZE}), QStringList{QString::number(U64_MAX)});
    int result = 0;
    // No file is added, so the file check is skipped and the size check alone has to give 14. A
    // wrapped total would let it pass.
    EXPECT_TRUE(client.checkArchiveExceedNumberOrSize(root, 0, 1, 100, U64_MAX, result));
    EXPECT_EQ(result, 14);
}

TEST_F(RedisManagerCshrdIT, AnArchiveIsCompleteOnceEveryDirectChildHasCompleted)
{
    const QString archive = key(QStringLiteral("archive"));
    const QString child = key(QStringLiteral("child"));
    // No record (a cache restarted empty): nobody can say the children ended.
    EXPECT_EQ(client.checkAllChildExtractedFilesCompleted(archive), Completion::Lost);
    // With a record in place, zero children of which zero have completed is a finished archive;
    // without one the answer was Lost.
    ASSERT_TRUE(client.insertCachingValues(archive, {{tesk::core::DIRECT_CHILD_EXTRACTED_FILES, 0},
                                                     {tesk::core::CHILD_FILES_COMPLETED, 0}}));
    EXPECT_EQ(client.checkAllChildExtractedFilesCompleted(archive), Completion::Completed);
    // The archive is passed as root and as parent, so its count of direct children goes from 0 to
    // 2 and it is no longer complete.
    client.updateExtractedFilesAndSize(archive, archive, 1, false);
    client.updateExtractedFilesAndSize(archive, archive, 1, false);
    EXPECT_EQ(client.checkAllChildExtractedFilesCompleted(archive), Completion::Pending);
    // The finalizing call gets just the child's key. This field of the child's record leads it to
    // the archive whose completed count has to go up.
    ASSERT_TRUE(client.insertCachingValues(child, {{tesk::core::PARENT_ARCHIVE_DATA_ID, archive}}));
    const QVariantList values{0, 0, 0, 0, 0, 20, 1, "[]", "", 0, 0, 0};
    client.finallizeDistributeExtractedRequest(child, QVariantList(values));
    // One of two children has completed. The second call uses the same child key and still counts,
    // so calls are counted here and not distinct children.
    EXPECT_EQ(client.checkAllChildExtractedFilesCompleted(archive), Completion::Pending);
    client.finallizeDistributeExtractedRequest(child, QVariantList(values));
    EXPECT_EQ(client.checkAllChildExtractedFilesCompleted(archive), Completion::Completed);
}

TEST_F(RedisManagerCshrdIT, TheExtractionDetailsKeepTheCodeOfTheSmallestPriorityTheEarlierOnATie)
{
    const QString archive = key(QStringLiteral("archive"));
    // The steps act on one record, so each kept code depends on the steps before it. The order of
    // priority is not that of the numbers: 2 replaces 3, 7 then replaces 2, and the last step
    // shows that 2 cannot take the place back from 7.
    const struct
    {
        int code;
        int kept;
    } steps[] = {{8, 8}, {3, 3}, {255, 3}, {2, 2}, {7, 7}, {7, 7}, {2, 7}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.code);
        client.updateExtractedFileDetails(archive, step.code, tesk::core::archiveDetailsPriority(step.code));
        EXPECT_EQ(read(archive, {tesk::core::EXTRACTED_FILE_DETAILS}), QStringList{QString::number(step.kept)});
    }
}

TEST_F(RedisManagerCshrdIT, AFileLinksOnlyToAnOpenBatchThatExists)
{
    const QString open = batch(QStringLiteral("open"));
    const QString closed = batch(QStringLiteral("closed"));
    const QString missing = batch(QStringLiteral("missing"));
    writeBatch(open, {{"open", 1}, {"pending", 0}, {"has_files", 0}});
    writeBatch(closed, {{"open", 0}, {"pending", 4}, {"has_files", 1}});
    // 2 means linked, and each link adds one to "pending" and sets "has_files". 0 means that the
    // batch is closed or does not exist.
    EXPECT_EQ(client.fileLinkToBatch(open), 2);
    EXPECT_EQ(client.fileLinkToBatch(open), 2);
    EXPECT_EQ(client.fileLinkToBatch(closed), 0);
    EXPECT_EQ(client.fileLinkToBatch(missing), 0);
    EXPECT_EQ(read(field::batchKeyPrefix() + open, {"pending", "has_files"}), (QStringList{"2", "1"}));
    EXPECT_EQ(read(field::batchKeyPrefix() + closed, {"pending", "has_files"}), (QStringList{"4", "1"}));
    // A refused link must not create the record, or a later look-up would find a batch that nobody
    // opened. The same holds for a finished file, which answers -1 here.
    EXPECT_EQ(read(field::batchKeyPrefix() + missing, {"pending"}), QStringList{""});
    EXPECT_EQ(client.fileDoneInBatch(missing, Verdict::NoThreatDetected, false), -1);
    EXPECT_EQ(read(field::batchKeyPrefix() + missing, {"pending"}), QStringList{""});
}

TEST_F(RedisManagerCshrdIT, ABatchWithoutVerdictFieldsFoldsAsOneOfPriority255ThatIsNotBlocked)
{
    const QString id = batch(QStringLiteral("bare"));
    writeBatch(id, {{"open", 1}});
    ASSERT_EQ(client.fileLinkToBatch(id), 2);
    ASSERT_EQ(client.fileLinkToBatch(id), 2);
    // The answer is the number of files still pending, 1 of 2. The verdict does not beat the
    // assumed priority of 255, so no verdict field is written at all.
    EXPECT_EQ(client.fileDoneInBatch(id, Verdict::HasVulnerability, false), 1);
    EXPECT_EQ(read(field::batchKeyPrefix() + id, {"verdict", "priority", "blocked"}), (QStringList{"", "", ""}));
    // Priority 6 is smaller than 255, so verdict and priority are now stored. "blocked" stays
    // absent because no blocked file has been reported yet.
    EXPECT_EQ(client.fileDoneInBatch(id, Verdict::Suspicious, false), 0);
    EXPECT_EQ(read(field::batchKeyPrefix() + id, {"verdict", "priority", "blocked"}), (QStringList{"2", "6", ""}));
    // Nothing pending: the count stays at 0.
    EXPECT_EQ(client.fileDoneInBatch(id, Verdict::Infected, true), 0);
    // The verdict is folded in even though nothing was pending: the batch becomes infected and
    // blocked, while the count does not drop to -1.
    EXPECT_EQ(read(field::batchKeyPrefix() + id, {"pending", "verdict", "blocked"}), (QStringList{"0", "1", "1"}));
}

// Keys and arguments are data of the command, never part of a script: text
// that would be code in a script's text stays a name and a value.
TEST_F(RedisManagerCshrdIT, KeysAndArgumentsThatLookLikeScriptTextStayData)
{
    // Closes a string, a bracket and a call, adds a command that would empty the database, and
    // turns the rest into a comment. Pasted into a script's text it would run.
    const QString hostile = QStringLiteral("x\"]) redis.call('FLUSHDB') --'\n");
    const QString id = batch(hostile);
    // A key that the calls below do not touch: if the database were emptied, its value would be
    // gone at the end.
    const QString bystander = key(QStringLiteral("bystander"));
    ASSERT_TRUE(client.insertCachingValues(bystander, {{"kept", "yes"}}));
    writeBatch(id, {{"open", 1}, {"pending", 0}});
    EXPECT_EQ(client.fileLinkToBatch(id), 2);
    EXPECT_EQ(client.fileDoneInBatch(id, Verdict::Infected, true), 0);

    const QString parent = key(hostile + QStringLiteral("parent"));
    const QString child = key(hostile + QStringLiteral("child"));
    ASSERT_TRUE(client.insertCachingValues(child, {{tesk::core::PARENT_ARCHIVE_DATA_ID, parent}}));
    // The odd text goes in twice, once where a JSON list belongs and once as a data id, besides
    // being part of both keys.
    client.finallizeDistributeExtractedRequest(
        child, {0, 0, 0, 0, 1, 2, 0, "[1]) redis.call('FLUSHDB') --", hostile, "12", 3, 0});
    // The broken list ends up as an empty one in the parent, while the data id is stored character
    // for character.
    EXPECT_EQ(read(parent, {tesk::core::WORST_DATA_ID_STRING, tesk::core::ARCHIVE_BLOCKED_REASON}),
              (QStringList{hostile, "[]"}));
    EXPECT_EQ(read(bystander, {"kept"}), QStringList{"yes"});
}

// The shared batch's fields as the hub writes them when it opens a batch.
QVariantMap openedBatch()
{
    // 255 as priority lets the first finished file with a smaller one set the verdict.
    return {{"open", 1}, {"pending", 0}, {"has_files", 0}, {"verdict", 255}, {"priority", 255}, {"blocked", 0}};
}

TEST_F(RedisManagerCshrdIT, HundredConcurrentDoneReportsSeeEveryCountFrom99To0Once)
{
    constexpr int files = 100;
    const QString id = batch(QStringLiteral("concurrent"));
    writeBatch(id, openedBatch());
    // Every file is linked before the first thread starts, so the count begins at 100 and the
    // reports can see exactly 99 down to 0.
    for (int i = 0; i < files; ++i)
        ASSERT_EQ(client.fileLinkToBatch(id), 2);

    // One counter per possible answer, each starting at zero. The threads just count; the checks
    // run later on the main thread.
    std::vector<std::atomic<int>> seen(files);
    std::atomic<int> outOfRange{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < files; ++i) {
        threads.emplace_back([&, i] {
            // A failed call has no value and becomes -2, which the range check below counts as
            // wrong instead of using it as an index.
            const int left =
                client.fileDoneInBatch(id, i == 42 ? Verdict::Infected : Verdict::NoThreatDetected, i == 42).value_or(-2);
            if (left < 0 || left >= files)
                ++outOfRange;
            else
                ++seen[size_t(left)];
        });
    }
    // The counters are complete only after every thread has ended, so the joins must come before
    // the checks.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(outOfRange.load(), 0);
    // If counting down and reading were two steps, two files could see the same number, and the
    // last file of the batch would be found twice or not at all.
    for (int count = 0; count < files; ++count)
        EXPECT_EQ(seen[size_t(count)].load(), 1) << "count " << count;
    // Just file 42 is infected and blocked, so this result must come out whatever order the
    // threads ran in.
    EXPECT_EQ(read(field::batchKeyPrefix() + id, {"pending", "verdict", "blocked"}), (QStringList{"0", "1", "1"}));
}

TEST_F(RedisManagerCshrdIT, FiftyConcurrentExtractedFilesLeaveExactTotals)
{
    constexpr int files = 50;
    const QString root = key(QStringLiteral("root"));
    const QString parent = key(QStringLiteral("parent"));
    std::vector<std::thread> threads;
    // Sizes differ from file to file, so a lost or doubled update shows in the sum. The directory
    // flag alternates and must not change the counts.
    for (int i = 0; i < files; ++i)
        threads.emplace_back([&, i] { client.updateExtractedFilesAndSize(root, parent, FIVE_GIB + quint64(i), i % 2); });
    for (std::thread& thread : threads)
        thread.join();
    // 50 x 5368709120 plus 0 + 1 + ... + 49 = 1225, which makes 268435457225. The first product is
    // 64 bits wide because FIVE_GIB is.
    const quint64 bytes = files * FIVE_GIB + quint64(files * (files - 1) / 2);
    EXPECT_EQ(read(root, {tesk::core::ALL_LEVELS_ARCHIVE_NUMBER, tesk::core::ALL_LEVELS_ARCHIVE_SIZE}),
              (QStringList{"50", QString::number(bytes)}));
    EXPECT_EQ(read(parent, {tesk::core::ARCHIVE_TOTAL_EXTRACTED_COUNT, tesk::core::DIRECT_CHILD_EXTRACTED_FILES}),
              (QStringList{"50", "50"}));
}

// The server forgets its scripts when it restarts: the next call runs the
// script's text and loads it again.
class RedisManagerCshrdOutageIT : public RedisManagerCshrdIT
{
protected:
    // Asks for the server that the test is able to restart.
    void SetUp() override { ASSERT_TRUE(shared.start(true)); }
};

TEST_F(RedisManagerCshrdOutageIT, AScriptTheServerForgotRunsAgainFromItsText)
{
    const QString id = batch(QStringLiteral("forgotten"));
    writeBatch(id, openedBatch());
    // Runs the script once before the restart, so that the later call is a repeat and not a first
    // use.
    ASSERT_EQ(client.fileLinkToBatch(id), 2);
    QString log;
    ASSERT_TRUE(testsupport::redisServers()->restartable->restart(log)) << log.toStdString();
    // Written anew with "pending" at 0, so the two links below bring it to 2 whatever the restart
    // kept, and one finished file leaves 1.
    writeBatch(id, openedBatch());
    // The first call after the restart may meet a pooled connection that the
    // restart broke; the pool replaces it within the call.
    EXPECT_EQ(client.fileLinkToBatch(id), 2);
    EXPECT_EQ(client.fileLinkToBatch(id), 2);
    EXPECT_EQ(client.fileDoneInBatch(id, Verdict::NoThreatDetected, false), 1);
}

// The answers our module never sends, from the scripted stand-in.
class RedisManagerScriptedTest : public testing::Test
{
protected:
    // The order matters: the module has to be loaded before the control can reach it, and its
    // record is cleared before the client may send anything.
    RedisManagerScriptedTest()
    {
        manager.init({});
        control.reset();
        client.init(&manager);
    }
    ~RedisManagerScriptedTest() override
    {
        // Clears the scripted answers while the module is still loaded, so they do not carry over
        // into the next test.
        control.reset();
        manager.deinit();
    }

    // The one message the module received since the last look.
    QVariantMap onlyMessage()
    {
        // Reading the messages also empties the record, so each look covers just the calls made
        // since the one before.
        const QVariantList messages = control.messages();
        // An ASSERT is not possible in a function that returns a value. An empty map is returned
        // instead, and the caller's comparisons fail without a crash.
        EXPECT_EQ(messages.size(), 1);
        return messages.isEmpty() ? QVariantMap() : messages.first().toMap();
    }

    // Declared first because the control holds a pointer to it; members are destroyed in reverse
    // order, so the manager outlives its users.
    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::cshrd::moduleName()},
                                              QStringLiteral(FAKE_CSHRD_DIR)};
    ekmtest::EkmControl control{&manager, tesk::cshrd::moduleName()};
    RedisManager client{{{"host", "cache"}, {"port", 6379}}};
};

TEST_F(RedisManagerScriptedTest, EachScriptSendsItsExactKeysAndArguments)
{
    struct Case
    {
        const char* what;
        int mid;
        std::function<void(RedisManager&)> call;
        QStringList keys;
        // Null: no "args" entry at all.
        std::optional<QStringList> args;
    };
    // The types are part of what is checked: counts and sizes go out as qulonglong, flags and
    // codes as int. The limit check sends the codes 13 and 14 along as arguments. The completion
    // check sends an empty argument list and the batch link sends none, which is why the expected
    // arguments are optional. A finished file sends verdict, priority and blocked flag, such as 0,
    // 20, 0 for an allowed one.
    const Case cases[] = {
        {"limit check", mid::CheckArchiveLimits,
         [](RedisManager& c) {
             int result = 0;
             c.checkArchiveExceedNumberOrSize("root", 2, FIVE_GIB, 100, U64_MAX, result);
         },
         {"root"},
         QStringList{"qulonglong: 2", "qulonglong: 5368709120", "qulonglong: 100",
                     "qulonglong: 18446744073709551615", "int: 13", "int: 14"}},
        {"extracted file", mid::AddExtractedFile,
         [](RedisManager& c) { c.updateExtractedFilesAndSize("root", "parent", FIVE_GIB, true); }, {"root", "parent"},
         QStringList{"qulonglong: 5368709120", "int: 1"}},
        {"extracted file, not a directory", mid::AddExtractedFile,
         [](RedisManager& c) { c.updateExtractedFilesAndSize("root", "parent", 3, false); }, {"root", "parent"},
         QStringList{"qulonglong: 3", "int: 0"}},
        {"fold", mid::FoldExtractedFile,
         [](RedisManager& c) { c.finallizeDistributeExtractedRequest("file", {1, "[2]", qulonglong(9)}); }, {"file"},
         QStringList{"int: 1", "QString: [2]", "qulonglong: 9"}},
        {"completion", mid::ChildrenCompleted, [](RedisManager& c) { c.checkAllChildExtractedFilesCompleted("arch"); },
         {"arch"}, QStringList{}},
        {"details", mid::KeepExtractionDetails, [](RedisManager& c) { c.updateExtractedFileDetails("arch", 7, 1); },
         {"arch"}, QStringList{"int: 7", "int: 1"}},
        {"link", mid::LinkToBatch, [](RedisManager& c) { c.fileLinkToBatch("b1"); }, {"batch_cache:b1"},
         std::nullopt},
        {"done, blocked infected", mid::FileDoneInBatch,
         [](RedisManager& c) { c.fileDoneInBatch("b1", Verdict::Infected, true); }, {"batch_cache:b1"},
         QStringList{"int: 1", QStringLiteral("int: %1").arg(tesk::verdictToPriority(Verdict::Infected)), "int: 1"}},
        {"done, allowed", mid::FileDoneInBatch,
         [](RedisManager& c) { c.fileDoneInBatch("b2", Verdict::NoThreatDetected, false); }, {"batch_cache:b2"},
         QStringList{"int: 0", "int: 20", "int: 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly one message per call is expected, so an operation may not split its work over
        // several commands.
        c.call(client);
        const QVariantMap message = onlyMessage();
        EXPECT_EQ(message.value(key::module()), QVariant(tesk::cshrd::moduleName()));
        EXPECT_EQ(message.value(key::mid()), QVariant(c.mid));
        const QVariantMap input = message.value(key::input()).toMap();
        EXPECT_EQ(input.value(key::keys()), QVariant(c.keys));
        EXPECT_EQ(input.contains(key::args()), c.args.has_value());
        if (c.args) {
            EXPECT_EQ(typed(input.value(key::args()).toList()), *c.args);
        }
        // Rules out entries beyond the keys and the optional arguments.
        EXPECT_EQ(input.size(), c.args ? 2 : 1);
    }
}

TEST_F(RedisManagerScriptedTest, TheValueCallsSendTheirKeysAndFieldsAndTheClientKeepsItsConfiguration)
{
    EXPECT_EQ(client.getInitConfig(), (QVariantMap{{"host", "cache"}, {"port", 6379}}));
    client.getCachingValues("k", {"a", "b"});
    EXPECT_EQ(ekmtest::describe(onlyMessage().value(key::input()).toMap()),
              (QStringList{"fields (QStringList): a|b", "key (QString): k"}));
    client.insertCachingValues("k", {{"n", 1}});
    EXPECT_EQ(ekmtest::describe(onlyMessage().value(key::input()).toMap()),
              (QStringList{"key (QString): k", "value (QVariantMap):", "  n (int): 1"}));
    client.removeCachingKey("k");
    // Even a single key is sent as a list, under "keys" and not under "key" as in the other two
    // calls.
    EXPECT_EQ(ekmtest::describe(onlyMessage().value(key::input()).toMap()), (QStringList{"keys (QStringList): k"}));
    QVariantMap request;
    QVariantMap extras;
    client.getPreCachingValues("d", request, extras);
    // The three values are asked for in one read, and their order matters because the answer is
    // taken apart by position.
    EXPECT_EQ(ekmtest::describe(onlyMessage().value(key::input()).toMap()),
              (QStringList{"fields (QStringList): request|static|file_id", "key (QString): d"}));
}

TEST_F(RedisManagerScriptedTest, TheHelperReadsEachAnswerShape)
{
    struct Case
    {
        const char* what;
        QVariantMap answer;
        bool succeeds;
        QVariantMap output;
        QString error;
    };
    const QVariantMap results{{key::results(), "r"}};
    // Success depends on "rc" alone: a missing one counts as success, and an error text inside the
    // output is handed on without making the call fail. A negative one fails the call, is added to
    // the output as "error_rc", and the error beside it wins over the one inside.
    const Case cases[] = {
        {"no rc is a success", {{key::output(), results}}, true, results, ""},
        {"no output is an empty one", {{key::rc(), 0}}, true, {}, ""},
        {"an error inside the output", {{key::output(), QVariantMap{{key::error(), "inner"}}}}, true,
         {{key::error(), "inner"}}, "inner"},
        {"a negative rc takes the top-level error",
         {{key::rc(), -1}, {key::error(), "refused"}, {key::output(), QVariantMap{{key::error(), "inner"}}}}, false,
         {{key::error(), "inner"}, {"error_rc", -1}}, "refused"},
        {"a negative rc without output", {{key::rc(), -4}, {key::error(), "down"}}, false, {{"error_rc", -4}}, "down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control.scriptCommand(mid::GetFields, c.answer);
        // Old contents must be gone afterwards, in the failing rows too, so a caller can reuse its
        // variables without clearing them.
        QVariantMap output{{"stale", 1}};
        QString error = "stale";
        EXPECT_EQ(tesk::core::Internal::invokeFunction(&manager, mid::GetFields, {{key::key(), "k"}}, output, error),
                  c.succeeds);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(RedisManagerScriptedTest, AnswersWithoutOutputOrWithAnErrorGiveEachOperationsValue)
{
    // The scripted answer stays until it is replaced, so it serves both reads below.
    control.scriptCommand(mid::GetFields, {{key::rc(), 0}});
    QVariantMap request{{"old", 1}};
    QVariantMap extras{{"kept", 1}};
    // Without results the list is empty, not one empty string per field, so a caller cannot count
    // on an entry for each field it asked for.
    EXPECT_EQ(client.getCachingValues("k", {"a"}), QStringList());
    EXPECT_EQ(client.getPreCachingValues("d", request, extras), 2);
    EXPECT_EQ(request, (QVariantMap{{"old", 1}}));
    EXPECT_EQ(extras, (QVariantMap{{"kept", 1}}));

    // A fourth value is ignored.
    control.scriptCommand(mid::GetFields,
                          {{key::output(), QVariantMap{{key::results(), QVariantList{R"({"h":"v"})", R"({"source":"s"})",
                                                                                      "f", "extra"}}}}});
    // The request map is replaced and loses "old", while the extras keep "kept" and gain two
    // entries. The map argument is touched here for the first time, as the call above left it
    // alone.
    EXPECT_EQ(client.getPreCachingValues("d", request, extras), 0);
    EXPECT_EQ(request, (QVariantMap{{"h", "v"}}));
    EXPECT_EQ(extras, (QVariantMap{{"kept", 1}, {"source", "s"}, {"file_id", "f"}}));

    testsupport::LogCapture log;
    control.scriptCommand(mid::GetFields, {{key::rc(), -1}, {key::error(), "refused by the server"}});
    EXPECT_EQ(client.getCachingValues("k", {"a"}), QStringList());
    EXPECT_EQ(client.getBatchRequestIdAndInstanceId("b"), std::make_pair(quint64(0), qint64(-1)));
    // A finished file the cache could not count leaves its batch open.
    control.scriptCommand(mid::FileDoneInBatch, {{key::rc(), -1}, {key::error(), "refused by the server"}});
    // No value is different from 0: a 0 would mean that this was the last pending file.
    EXPECT_EQ(client.fileDoneInBatch("b", Verdict::NoThreatDetected, false), std::nullopt);
    EXPECT_EQ(log.linesWithId(5092).size(), 1);
    const QList<QString> errors = log.linesWithId(5084);
    // One error from the plain read and one from the read inside the batch look-up. The look-up
    // also logs the warning checked below, so a failed look-up leaves two lines.
    ASSERT_EQ(errors.size(), 2);
    for (const QString& line : errors) {
        EXPECT_TRUE(line.startsWith("[ERROR  ]")) << line.toStdString();
        EXPECT_TRUE(line.contains("(core.caching) Error occur while getting cached values")) << line.toStdString();
        EXPECT_TRUE(line.contains("error='refused by the server'")) << line.toStdString();
    }
    const QList<QString> warnings = log.linesWithId(5090);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith("[WARNING]")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("No batch request id found")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("data_id='b'")) << warnings[0].toStdString();
}

TEST_F(RedisManagerScriptedTest, ScriptResultsReadAsIntegersAndAMissingResultAsZero)
{
    struct Case
    {
        const char* what;
        QVariantMap output;
        bool exceeded;
        int code;
    };
    // Text and number are read alike. Just 13 and 14 mean exceeded; with another value, or none,
    // the answer is false and the code argument keeps its -5. That includes 15, which the client
    // reports on its own when the call itself fails.
    const Case cases[] = {
        {"13", {{key::results(), "13"}}, true, 13},
        {"14 as a number", {{key::results(), 14}}, true, 14},
        {"0", {{key::results(), "0"}}, false, -5},
        {"12", {{key::results(), 12}}, false, -5},
        {"15", {{key::results(), "15"}}, false, -5},
        {"no results", {}, false, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control.scriptCommand(mid::CheckArchiveLimits, {{key::output(), c.output}});
        int code = -5;
        EXPECT_EQ(client.checkArchiveExceedNumberOrSize("root", 1, 1, 1, 1, code), c.exceeded);
        EXPECT_EQ(code, c.code);
    }
    // One answer for three commands: the call succeeds but carries no result, which reads as 0.
    // For the completion check that means Pending, for a link not linked, and for a finished file
    // none left.
    for (const int method : {mid::ChildrenCompleted, mid::LinkToBatch, mid::FileDoneInBatch})
        control.scriptCommand(method, {{key::rc(), 0}, {key::output(), QVariantMap{}}});
    EXPECT_EQ(client.checkAllChildExtractedFilesCompleted("a"), Completion::Pending);
    EXPECT_EQ(client.fileLinkToBatch("b"), 0);
    EXPECT_EQ(client.fileDoneInBatch("b", Verdict::Infected, true), 0);
    control.scriptCommand(mid::FileDoneInBatch, {{key::output(), QVariantMap{{key::results(), "3"}}}});
    EXPECT_EQ(client.fileDoneInBatch("b", Verdict::Infected, true), 3);
}

// Every operation without the module: its failure value and its message, and
// nothing thrown.
TEST(RedisManagerWithoutModuleTest, EveryOperationFailsWithItsValueAndItsMessage)
{
    // The list of modules is empty, so no module is loaded and each call below has nobody to
    // answer it.
    tesk::Extension::ExtensionManager manager(QList<QString>{}, QStringLiteral(FAKE_CSHRD_DIR));
    RedisManager client({});
    client.init(&manager);
    testsupport::LogCapture log;

    EXPECT_EQ(client.getCachingValues("k", {"a"}), QStringList());
    EXPECT_FALSE(client.insertCachingValues("k", {{"a", 1}}));
    EXPECT_FALSE(client.removeCachingKey("k"));
    QVariantMap request{{"old", 1}};
    QVariantMap extras{{"kept", 1}};
    // 1 says that the cache could not be asked, as opposed to 2 for a cache that answered but held
    // nothing. The maps stay untouched in both cases.
    EXPECT_EQ(client.getPreCachingValues("data-1", request, extras), 1);
    EXPECT_EQ(request, (QVariantMap{{"old", 1}}));
    EXPECT_EQ(extras, (QVariantMap{{"kept", 1}}));
    EXPECT_EQ(client.getBatchRequestIdAndInstanceId("batch-0"), std::make_pair(quint64(0), qint64(-1)));
    int code = 0;
    // The check answers "exceeded" when it cannot be made, so a lost cache does not lift the
    // limits. Code 15 sets this apart from 13 and 14.
    EXPECT_TRUE(client.checkArchiveExceedNumberOrSize("root", 1, 1, 1, 1, code));
    EXPECT_EQ(code, 15);
    client.updateExtractedFilesAndSize("root", "parent", 1, false);
    client.finallizeDistributeExtractedRequest("file", {});
    // Unknown is kept apart from Lost, where the cache did answer but has no record of the
    // archive.
    EXPECT_EQ(client.checkAllChildExtractedFilesCompleted("archive"), Completion::Unknown);
    client.updateExtractedFileDetails("archive", 7, 1);
    // 1 stands for a failed call, next to 0 for refused and 2 for linked.
    EXPECT_EQ(client.fileLinkToBatch("batch-1"), 1);
    EXPECT_EQ(client.fileDoneInBatch("batch-2", Verdict::Infected, true), std::nullopt);

    struct Message
    {
        int id;
        const char* level;
        const char* text;
        const char* parameters;
    };
    // The error texts are empty because no module was there to supply one. Each operation has an
    // id of its own, and the calls that return nothing can be told to have failed by their line
    // alone.
    const Message messages[] = {
        {5084, "[ERROR  ]", "Error occur while getting cached values", "error=''"},
        {4963, "[WARNING]", "Failed to get cached value from caching server", "data_id='data-1', error=''"},
        {5090, "[WARNING]", "No batch request id found", "data_id='batch-0'"},
        {5085, "[ERROR  ]", "Error occur while checking archive exceed number or size", "error=''"},
        {5086, "[ERROR  ]", "Error occur while updating extracted files and size", "error=''"},
        {5087, "[ERROR  ]", "Error occur while finalizing distribute extracted request", "error=''"},
        {5088, "[ERROR  ]", "Error occur while checking extraction complete", "error=''"},
        {5089, "[ERROR  ]", "Error occur while updating extracted file details", "error=''"},
        {5091, "[ERROR  ]", "Error occur while linking file to batch", "data_id='batch-1'"},
        {5092, "[ERROR  ]", "Error occur while finalizing file in batch", "data_id='batch-2'"},
    };
    const QList<QString> lines = log.sync();
    for (const Message& m : messages) {
        SCOPED_TRACE(m.id);
        // One line has to match in level, text, parameters and category together; parts spread
        // over several lines do not count.
        const auto count = std::count_if(lines.cbegin(), lines.cend(), [&](const QString& line) {
            return line.startsWith(QLatin1String(m.level)) && line.contains(QLatin1String(m.text))
                && line.contains(QLatin1String(m.parameters)) && line.contains(QLatin1String("(core.caching)"));
        });
        // The batch look-up's failed read logs 5084 a second time.
        EXPECT_EQ(count, m.id == 5084 ? 2 : 1) << lines.join('\n').toStdString();
    }
}

} // namespace

} // namespace redismanager_it
