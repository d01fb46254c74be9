/*
 * Exercises the compression manager, which keeps one map of file records for each of two types,
 * `Dlp` and `Sanitized`, and decides whether a type is worth compressing. Records go in through
 * `addFileToMap` and are read back by `takeFileMap` or `moveFileMap` until `release` hands over
 * both maps and closes the manager for good. Two tests run adds from eight threads, against
 * readers and against competing releases, and check that no record is lost. The last tests cover
 * lifetime: a manager travels inside a `QVariant` as a shared pointer, and contexts holding that
 * value keep it alive.
 */
#include "core/scansupport/compressionmanager.h"

#include "common/extension/ekmwire.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using tesk::core::CompressionManager;
using tesk::core::CompressMapType;
using tesk::core::DynamicCompressionManager;

namespace compressionmanager_test {

// Builds the record expected for one file, under the same key functions the wire format uses. Map
// comparison is exact, so an empty `extraInfo` still has to be present as an entry. The order
// differs from `addFileToMap`, which takes the map key between the file name and the extra info.
QVariantMap record(const QString& fileId, const QString& fileName, const QString& extraInfo)
{
    return {{tesk::ekm::key::fileId(), fileId},
            {tesk::ekm::key::fileName(), fileName},
            {tesk::ekm::key::extraInfo(), extraInfo}};
}

// With no call to `setDisallowEmptyMap`, a type without records still counts as something to
// compress.
TEST(CompressionManagerTest, ANewManagerCompressesBothTypesWithEmptyMaps)
{
    DynamicCompressionManager manager;
    EXPECT_TRUE(manager.shouldCompress(CompressMapType::Dlp));
    EXPECT_TRUE(manager.shouldCompress(CompressMapType::Sanitized));
    EXPECT_TRUE(manager.takeFileMap(CompressMapType::Dlp).isEmpty());
    EXPECT_TRUE(manager.moveFileMap(CompressMapType::Sanitized).isEmpty());
}

// The ban on empty maps is held per type: it changes the answer for `Dlp` and leaves `Sanitized`
// at its default.
TEST(CompressionManagerTest, ADisallowedEmptyMapIsNotCompressedUntilARecordArrives)
{
    DynamicCompressionManager manager;
    manager.setDisallowEmptyMap(CompressMapType::Dlp);
    EXPECT_FALSE(manager.shouldCompress(CompressMapType::Dlp));
    EXPECT_TRUE(manager.shouldCompress(CompressMapType::Sanitized));

    // A record of the other type does not count.
    manager.addFileToMap(CompressMapType::Sanitized, "s1", "s.txt", "k", "");
    EXPECT_FALSE(manager.shouldCompress(CompressMapType::Dlp));

    manager.addFileToMap(CompressMapType::Dlp, "f1", "a.txt", "k", "");
    EXPECT_TRUE(manager.shouldCompress(CompressMapType::Dlp));
    // Repeating the ban once a record is there changes nothing, since it only matters while the
    // map is empty.
    manager.setDisallowEmptyMap(CompressMapType::Dlp);
    EXPECT_TRUE(manager.shouldCompress(CompressMapType::Dlp));
}

// Three adds share the key "entry". The second replaces the first within `Dlp`, leaving f2 alone,
// while f3 lives in the other map. The escaped name and the JSON text must come back exactly as
// given, neither decoded nor parsed.
TEST(CompressionManagerTest, TheLaterRecordOfAKeyWinsAndEachTypeKeepsItsOwn)
{
    DynamicCompressionManager manager;
    const QString link = QStringLiteral(R"({"symlink":true,"target":"a.txt"})");
    manager.addFileToMap(CompressMapType::Dlp, "f1", "a.txt", "entry", "");
    manager.addFileToMap(CompressMapType::Dlp, "f2", "b%20c.txt", "entry", link);
    manager.addFileToMap(CompressMapType::Sanitized, "f3", "a.txt", "entry", "");

    // The parentheses around the expected map keep the macro from splitting it at the commas
    // inside its braces.
    EXPECT_EQ(manager.takeFileMap(CompressMapType::Dlp),
              (QVariantMap{{"entry", record("f2", "b%20c.txt", link)}}));
    EXPECT_EQ(manager.takeFileMap(CompressMapType::Sanitized), (QVariantMap{{"entry", record("f3", "a.txt", "")}}));
}

TEST(CompressionManagerTest, ATakenCopyDoesNotFollowLaterAddsAndReadingTheMovedMapKeepsTheRecords)
{
    DynamicCompressionManager manager;
    manager.addFileToMap(CompressMapType::Sanitized, "f1", "a.txt", "one", "");
    const QVariantMap taken = manager.takeFileMap(CompressMapType::Sanitized);
    manager.addFileToMap(CompressMapType::Sanitized, "f2", "b.txt", "two", "");
    EXPECT_EQ(taken.keys(), QStringList{"one"});

    const QVariantMap moved = manager.moveFileMap(CompressMapType::Sanitized);
    // `QVariantMap` sorts by key, so this order does not depend on the order of the adds.
    EXPECT_EQ(moved.keys(), (QStringList{"one", "two"}));
    EXPECT_EQ(manager.takeFileMap(CompressMapType::Sanitized), moved);
}

TEST(CompressionManagerTest, EightThreadsAddingToBothTypesKeepEveryKey)
{
    DynamicCompressionManager manager;
    // With empty maps banned, `shouldCompress` depends on whether records exist, so the workers'
    // calls to it read state that other threads are changing.
    manager.setDisallowEmptyMap(CompressMapType::Dlp);
    manager.setDisallowEmptyMap(CompressMapType::Sanitized);
    constexpr int threads = 8;
    constexpr int perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&manager, t] {
            const CompressMapType type = t % 2 ? CompressMapType::Sanitized : CompressMapType::Dlp;
            for (int i = 0; i < perThread; ++i) {
                // Thread 3 at step 17 uses "3-17". No two adds share a key, so a missing entry
                // means a lost write and not a replacement.
                const QString key = QStringLiteral("%1-%2").arg(t).arg(i);
                manager.addFileToMap(type, key, key + QStringLiteral(".txt"), key, QString());
                // Readers run beside the writers of both types.
                manager.shouldCompress(type);
                // True at steps 0, 50, 100 and 150, when a worker reads both maps whatever type it
                // writes itself.
                if (i % 50 == 0) {
                    manager.takeFileMap(CompressMapType::Dlp);
                    manager.moveFileMap(CompressMapType::Sanitized);
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    for (const CompressMapType type : {CompressMapType::Dlp, CompressMapType::Sanitized}) {
        const QVariantMap files = manager.takeFileMap(type);
        // Even threads wrote to `Dlp` and odd ones to `Sanitized`: four threads of 200 records, so
        // 800 in each map.
        EXPECT_EQ(files.size(), threads / 2 * perThread);
        for (int t = type == CompressMapType::Dlp ? 0 : 1; t < threads; t += 2) {
            for (int i = 0; i < perThread; ++i) {
                const QString key = QStringLiteral("%1-%2").arg(t).arg(i);
                // A missing key would give an empty map and so an empty id, which fails here as
                // well.
                EXPECT_EQ(files.value(key).toMap().value(tesk::ekm::key::fileId()).toString(), key);
            }
        }
    }
}

// An empty `replaced` means the key was new; otherwise it carries the whole earlier record, extra
// info included.
TEST(CompressionManagerTest, AnAdditionReportsTheRecordItReplaced)
{
    DynamicCompressionManager manager;
    const CompressionManager::Addition first = manager.addFileToMap(CompressMapType::Dlp, "f1", "a.txt", "k", "x");
    EXPECT_TRUE(first.added);
    EXPECT_TRUE(first.replaced.isEmpty());
    const CompressionManager::Addition second = manager.addFileToMap(CompressMapType::Dlp, "f2", "b.txt", "k", "");
    EXPECT_TRUE(second.added);
    EXPECT_EQ(second.replaced, record("f1", "a.txt", "x"));
    // The other map has its own keys.
    EXPECT_TRUE(manager.addFileToMap(CompressMapType::Sanitized, "f3", "c.txt", "k", "").replaced.isEmpty());
}

TEST(CompressionManagerTest, OnlyTheFirstReleaseGetsTheRecordsAndAReleasedManagerTakesAndCompressesNothing)
{
    DynamicCompressionManager manager;
    manager.addFileToMap(CompressMapType::Dlp, "f1", "a.txt", "one", "");
    manager.addFileToMap(CompressMapType::Sanitized, "f2", "b.txt", "two", "");

    const CompressionManager::ReleasedMaps released = manager.release();
    EXPECT_EQ(released.dlp, (QVariantMap{{"one", record("f1", "a.txt", "")}}));
    EXPECT_EQ(released.sanitized, (QVariantMap{{"two", record("f2", "b.txt", "")}}));

    const CompressionManager::ReleasedMaps again = manager.release();
    EXPECT_TRUE(again.dlp.isEmpty());
    EXPECT_TRUE(again.sanitized.isEmpty());

    // The key "one" was in use before the release. Nothing is reported as replaced, because the
    // add is refused and the old record has already been handed out.
    const CompressionManager::Addition late = manager.addFileToMap(CompressMapType::Dlp, "f3", "c.txt", "one", "");
    EXPECT_FALSE(late.added);
    EXPECT_TRUE(late.replaced.isEmpty());
    for (const CompressMapType type : {CompressMapType::Dlp, CompressMapType::Sanitized}) {
        // Empty maps were allowed, yet a released manager compresses nothing.
        EXPECT_FALSE(manager.shouldCompress(type));
        EXPECT_TRUE(manager.takeFileMap(type).isEmpty());
        EXPECT_TRUE(manager.moveFileMap(type).isEmpty());
    }
    // The refused add of f3 must not surface in a later release either.
    EXPECT_TRUE(manager.release().dlp.isEmpty());
}

// Every record is either handed out by the one release or refused, never
// both and never lost, however the adds and the releases interleave.
TEST(CompressionManagerTest, AddsRacingTwoReleasesAreEachHandedOutOnceOrRefused)
{
    DynamicCompressionManager manager;
    constexpr int threads = 8;
    constexpr int perThread = 300;
    std::vector<std::thread> workers;
    // Sized before the threads start and never grown, so each worker can append to its own element
    // without a lock.
    std::vector<QStringList> refused(threads);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&manager, &refused, t] {
            const CompressMapType type = t % 2 ? CompressMapType::Sanitized : CompressMapType::Dlp;
            for (int i = 0; i < perThread; ++i) {
                const QString key = QStringLiteral("%1-%2").arg(t).arg(i);
                if (!manager.addFileToMap(type, key, key, key, QString()).added)
                    refused[size_t(t)].append(key);
            }
        });
    }
    CompressionManager::ReleasedMaps first;
    CompressionManager::ReleasedMaps second;
    // The releases start while workers may still be adding, so how many adds are refused varies
    // from run to run. The checks below rely only on totals and on keys being disjoint.
    std::thread releaser([&] { first = manager.release(); });
    std::thread other([&] { second = manager.release(); });
    for (std::thread& worker : workers)
        worker.join();
    releaser.join();
    other.join();

    int handedOut = 0;
    for (const CompressionManager::ReleasedMaps* maps : {&first, &second})
        handedOut += int(maps->dlp.size() + maps->sanitized.size());
    int refusedCount = 0;
    for (const QStringList& keys : refused) {
        refusedCount += int(keys.size());
        for (const QString& key : keys)
            for (const CompressionManager::ReleasedMaps* maps : {&first, &second})
                EXPECT_FALSE(maps->dlp.contains(key) || maps->sanitized.contains(key)) << key.toStdString();
    }
    // The sum is 2400 for any interleaving: with 1500 records handed out, 900 must have been
    // refused.
    EXPECT_EQ(handedOut + refusedCount, threads * perThread);
    // One of the two releases came second and got nothing.
    EXPECT_TRUE((first.dlp.isEmpty() && first.sanitized.isEmpty())
                || (second.dlp.isEmpty() && second.sanitized.isEmpty()));
}

// Counts its destruction, which must come after the last context lets go.
class CountingManager : public DynamicCompressionManager
{
public:
    explicit CountingManager(int& destroyed)
        : m_destroyed(destroyed)
    {
    }
    ~CountingManager() override { ++m_destroyed; }

private:
    // Refers to a counter owned by the test, which has to outlive the manager so that it can be
    // read after the destruction.
    int& m_destroyed;
};

TEST(CompressionManagerTest, ChildContextsShareTheManagerUntilTheLastOneLetsGo)
{
    int destroyed = 0;
    auto archive = std::make_unique<tesk::workflow::WorkflowContext>();
    archive->insert(tesk::core::archiveCompressListKey(),
                    tesk::core::compressionManagerValue(
                        QSharedPointer<CompressionManager>(new CountingManager(destroyed))));
    auto child = std::make_unique<tesk::workflow::WorkflowContext>(*archive);
    // The copied context already carries the archive's value; storing it under the parent key as
    // well adds another reference to the same manager, not a second manager.
    child->insert(tesk::core::parentArchiveCompressListKey(),
                  child->m_variables.value(tesk::core::archiveCompressListKey()));

    // The archive is done first, as after a time-out; the child still adds.
    archive.reset();
    EXPECT_EQ(destroyed, 0);
    {
        // The block ends this local reference before the child goes. Were it still alive,
        // resetting the child would not destroy the manager.
        const QSharedPointer<CompressionManager> shared =
            tesk::core::compressionManagerOf(child->m_variables.value(tesk::core::parentArchiveCompressListKey()));
        ASSERT_FALSE(shared.isNull());
        shared->addFileToMap(CompressMapType::Dlp, "f1", "a.txt", "k", "");
        EXPECT_EQ(shared->takeFileMap(CompressMapType::Dlp).size(), 1);
    }
    EXPECT_EQ(destroyed, 0);

    child.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(CompressionManagerTest, OnlyASharedManagerValueYieldsAManager)
{
    int destroyed = 0;
    {
        // The temporary shared pointer is gone after this statement, so the value alone keeps the
        // manager until the block ends.
        const QVariant value = tesk::core::compressionManagerValue(
            QSharedPointer<CompressionManager>(new CountingManager(destroyed)));
        EXPECT_FALSE(tesk::core::compressionManagerOf(value).isNull());
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(tesk::core::compressionManagerOf(QVariant()).isNull());
    // A number, or text that reads like an address, must give a null pointer and never be taken
    // for a manager.
    EXPECT_TRUE(tesk::core::compressionManagerOf(QVariant::fromValue(quint64(0x1000))).isNull());
    EXPECT_TRUE(tesk::core::compressionManagerOf(QStringLiteral("0x1000")).isNull());
    // This check goes by the type of the value, so one wrapping a null pointer still passes.
    EXPECT_TRUE(tesk::core::isCompressionManagerValue(
        tesk::core::compressionManagerValue(QSharedPointer<CompressionManager>())));
    EXPECT_FALSE(tesk::core::isCompressionManagerValue(QVariant::fromValue(quint64(0x1000))));
    EXPECT_FALSE(tesk::core::isCompressionManagerValue(QVariant()));
}

} // namespace compressionmanager_test
