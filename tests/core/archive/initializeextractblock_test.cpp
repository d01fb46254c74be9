// "InitializeExtract" on a real, unstarted scan database that keeps the
// extracted-size estimate.

#include "core/archive/archivetask.h"

#include "../coreblockrun.h"
#include "../scandbtestaccess.h"
#include "../sharedcache/sharedcacheclient.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace initializeextractblock_test {

using tesk::core::archiveTreeCounterOf;
using tesk::core::archiveTreeCounterValue;
using tesk::core::ArchiveTreeCounter;
using tesk::core::ScanDbTestAccess;

// As the block's "data_id", this is the value a root archive must get back in "archive", so the
// root tests compare the two.
const QString DATA_ID = QStringLiteral("archive-1");
// Goes in as the "request_id" variable and is the key under which the size estimate is looked up
// afterwards.
constexpr quint64 REQUEST_ID = 77;

// A value that starts with "&" names a variable the block reads, while "output", "extraction_time"
// and the like hold the names of variables it writes. The tests therefore look for
// "extract_result" and "wait_child_time", not for the option names. In the two templates "%1"
// stands for the file type: with "zip" the block looks at "sanitize.zip.enabled".
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"archive", "&archive"},
                          {"file_id", "&file_id"},
                          {"file_type", "&file_type"},
                          {"file_groups", "&file_groups"},
                          {"max_depth", "&max_depth"},
                          {"enabled_template", "sanitize.%1.enabled"},
                          {"convert_to_template", "sanitize.%1.convert_to"},
                          {"output", "extract_result"},
                          {"output_description", "extract_description"},
                          {"output_root_archive", "root_archive"},
                          {"extraction_time", "extraction_time"},
                          {"skip_dlp_lookup_for_child", "skip_dlp_child"},
                          {"wait_child_files_time", "wait_child_time"},
                          {"use_distributed_extraction", "&distributed"}};

// Tests edit "variables" and call start(), which copies them into the context; results are read
// from the context. An edit therefore stays for the later runs of the same test, whereas what a
// run wrote is gone at the next start().
class InitializeExtractBlockTest : public testsupport::UnstartedScanDb
{
protected:
    // The base set-up has to come first, because the database it prepares is registered right
    // after it. With neither "archive" nor "distributed" among the variables, a run without
    // further changes is that of a root archive that leaves the shared cache alone.
    void SetUp() override
    {
        UnstartedScanDb::SetUp();
        registry.add(&db);
        context.m_services = &registry;
        // The size of 1000 is what the estimate test doubles, and group "A" is one that does not
        // count as an office document.
        variables = {{"data_id", DATA_ID},
                     {"file_id", "file-of-archive"},
                     {"file_type", "zip"},
                     {"file_groups", QStringList{"A"}},
                     {"max_depth", 5},
                     {"request_id", REQUEST_ID},
                     {"file_info.file_size", quint64(1000)}};
    }

    // Gives back the transition the block takes. A refused archive still takes the true one and
    // reports the refusal in its outputs; false stands for options that could not be read.
    bool start(const QVariantMap& options = OPTIONS)
    {
        // Replacing the whole map keeps the outputs of an earlier run from passing for those of
        // this one.
        context.m_variables = variables;
        return coretest::startBlock(QStringLiteral("InitializeExtract"), options, context);
    }

    // An absent variable comes back as an invalid QVariant, so a comparison with QVariant() also
    // passes when the name was never written.
    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    // The variables every level starts with.
    void expectLevelStart()
    {
        // QVariant compares numbers by value across integer types, so these checks fix the values
        // and not the exact width that is stored.
        EXPECT_EQ(variable("_overall_verdict"), QVariant(255));
        EXPECT_EQ(variable("_overall_allowed"), QVariant(true));
        EXPECT_EQ(variable("_total_extracted_count"), QVariant(0));
        EXPECT_EQ(variable("direct_child_extracted_files"), QVariant(0));
        EXPECT_EQ(variable("extraction_time"), QVariant(qint64(0)));
        // The wait starts at -1 and not at 0, unlike the extraction time above it.
        EXPECT_EQ(variable("wait_child_time"), QVariant(qint64(-1)));
    }

    // Declared before the context, which keeps a pointer to it: members are destroyed in reverse
    // order, so the context goes first.
    tesk::ServiceRegistry registry;
    tesk::workflow::WorkflowContext context;
    QVariantMap variables;
};

TEST_F(InitializeExtractBlockTest, ARootArchiveStartsTheTreeWhateverTheDepthLimit)
{
    // A limit of 0 refuses a nested archive at depth 1, but the root is at depth 0 and must pass
    // under both limits.
    for (int maxDepth : {0, 5}) {
        SCOPED_TRACE(maxDepth);
        variables.insert("max_depth", maxDepth);
        ASSERT_TRUE(start());
        EXPECT_EQ(variable("archive"), QVariant(DATA_ID));
        EXPECT_EQ(variable("current_archive_depth"), QVariant(quint64(0)));
        EXPECT_EQ(variable("root_archive"), QVariant(true));
        EXPECT_EQ(variable("extract_result"), QVariant(0));
        EXPECT_EQ(variable("extract_description"), QVariant("OK"));
        for (const char* name : {"all_levels_archive_number", "all_levels_archive_size"}) {
            // The variable yields a null pointer when it holds no counter, so the assertion has to
            // come before load().
            const QSharedPointer<ArchiveTreeCounter> counter = archiveTreeCounterOf(variable(name));
            ASSERT_TRUE(counter) << name;
            EXPECT_EQ(counter->load(), 0u) << name;
        }
        // These compare pointers: one counter under both names would mix file counts with byte
        // counts.
        EXPECT_NE(archiveTreeCounterOf(variable("all_levels_archive_number")),
                  archiveTreeCounterOf(variable("all_levels_archive_size")));
        expectLevelStart();
    }
}

// Too great a depth is an outcome and no failure of the block: the transition is still true, the
// code is 12, and the level's variables are reset as for an accepted archive.
TEST_F(InitializeExtractBlockTest, ANestedArchiveKeepsTheTreeAndMeetsTheDepthLimit)
{
    struct Case
    {
        const char* name;
        QVariant depth;
        int maxDepth;
        int code;
        const char* description;
    };
    // The depth may equal the limit: 3 against 3 passes, 3 against 2 gives 12, and 1 against 0
    // gives 12. A missing depth passes even with the limit 0 and is left as it was.
    const Case cases[] = {
        {"at the limit", quint64(3), 3, 0, "OK"},
        {"beyond the limit", quint64(3), 2, 12, "EXTRACT_EXCEED_MAX_DEPTH"},
        {"no limit below the root", quint64(1), 0, 12, "EXTRACT_EXCEED_MAX_DEPTH"},
        {"without a depth", QVariant(), 0, 0, "OK"},
    };
    // Values other than zero make a reset visible, and the same two objects serve all four cases.
    const auto files = QSharedPointer<ArchiveTreeCounter>::create(4);
    const auto bytes = QSharedPointer<ArchiveTreeCounter>::create(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A text here is what makes the archive a nested one.
        variables.insert("archive", "root-archive");
        variables.insert("current_archive_depth", c.depth);
        variables.insert("max_depth", c.maxDepth);
        variables.insert("all_levels_archive_number", archiveTreeCounterValue(files));
        variables.insert("all_levels_archive_size", archiveTreeCounterValue(bytes));
        // What the parent's level left must not stay.
        variables.insert("_overall_verdict", 1);
        variables.insert("_overall_allowed", false);
        variables.insert("_total_extracted_count", quint64(9));
        variables.insert("direct_child_extracted_files", quint64(9));
        variables.insert("extraction_time", qint64(1234));
        variables.insert("wait_child_time", qint64(50));
        ASSERT_TRUE(start());
        EXPECT_EQ(variable("extract_result"), QVariant(c.code));
        EXPECT_EQ(variable("extract_description"), QVariant(c.description));
        EXPECT_EQ(variable("root_archive"), QVariant(false));
        EXPECT_EQ(variable("archive"), QVariant("root-archive"));
        EXPECT_EQ(variable("current_archive_depth"), c.depth);
        // Pointer equality: the nested level must go on with the very counters of its parent,
        // since copies with equal values would split the tree's count.
        EXPECT_EQ(archiveTreeCounterOf(variable("all_levels_archive_number")), files);
        EXPECT_EQ(archiveTreeCounterOf(variable("all_levels_archive_size")), bytes);
        EXPECT_EQ(files->load(), 4u);
        EXPECT_EQ(bytes->load(), 4096u);
        expectLevelStart();
    }
}

// 42 and true could be converted to text, yet they do not count as an archive id: the type
// decides. Depth 7 with limit 1 would give code 12 for a nested archive, so the code 0 and depth 0
// below show that a new tree was started.
TEST_F(InitializeExtractBlockTest, AnArchiveOptionThatIsNoTextMakesARoot)
{
    for (const QVariant& archive : {QVariant(42), QVariant(true), QVariant(QVariantList{"root"}), QVariant()}) {
        SCOPED_TRACE(archive.toString().toStdString());
        variables.insert("archive", archive);
        variables.insert("current_archive_depth", quint64(7));
        variables.insert("max_depth", 1);
        ASSERT_TRUE(start());
        EXPECT_EQ(variable("root_archive"), QVariant(true));
        EXPECT_EQ(variable("archive"), QVariant(DATA_ID));
        EXPECT_EQ(variable("current_archive_depth"), QVariant(quint64(0)));
        EXPECT_EQ(variable("extract_result"), QVariant(0));
        EXPECT_TRUE(archiveTreeCounterOf(variable("all_levels_archive_number")));
    }
}

// Two conditions must hold for the file's own type: enabled is true and the conversion target is
// not empty. Otherwise "not_supported_sanitization" is set.
TEST_F(InitializeExtractBlockTest, OnlyAnEnabledTypeWithAConversionTargetIsSanitizedWhole)
{
    struct Case
    {
        const char* name;
        QVariantMap given;
        bool unsupported;
    };
    // The file type is "zip" throughout, so the settings for "rar" must have no effect. The last
    // case shows that a mark inherited from above stays even when this level's own settings are
    // complete.
    const Case cases[] = {
        {"no enabled variable", {{"sanitize.zip.convert_to", "zip"}}, true},
        {"enabled, no target", {{"sanitize.zip.enabled", true}}, true},
        {"enabled, empty target", {{"sanitize.zip.enabled", true}, {"sanitize.zip.convert_to", ""}}, true},
        {"disabled with a target", {{"sanitize.zip.enabled", false}, {"sanitize.zip.convert_to", "zip"}}, true},
        {"another type's settings", {{"sanitize.rar.enabled", true}, {"sanitize.rar.convert_to", "zip"}}, true},
        {"enabled with a target", {{"sanitize.zip.enabled", true}, {"sanitize.zip.convert_to", "zip"}}, false},
        {"enabled with a target, unsupported above",
         {{"sanitize.zip.enabled", true}, {"sanitize.zip.convert_to", "zip"}, {"not_supported_sanitization", true}},
         true},
    };
    // The cases add different keys, so each one starts from this copy; otherwise
    // "sanitize.zip.enabled" of one case would still be there in the next.
    const QVariantMap plain = variables;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variables = plain;
        variables.insert(c.given);
        ASSERT_TRUE(start());
        // In the supported case the variable has to be absent, not merely false.
        if (c.unsupported)
            EXPECT_EQ(variable("not_supported_sanitization"), QVariant(true));
        else
            EXPECT_FALSE(context.m_variables.contains("not_supported_sanitization"));
    }
}

// The block may turn the flag on but does not turn it off: group "D" overrides an inherited false,
// and without that group the inherited value stays as it is.
TEST_F(InitializeExtractBlockTest, ChildrenOfAnOfficeDocumentSkipTheLeakLookup)
{
    struct Case
    {
        const char* name;
        QStringList groups;
        QVariant inherited;
        QVariant expected;
    };
    // The group has to match as a whole entry, so "DX" does not count as "D". An invalid expected
    // value means that the variable is not written at all.
    const Case cases[] = {
        {"office group", {"A", "D"}, QVariant(), QVariant(true)},
        {"office group, false inherited", {"D"}, QVariant(false), QVariant(true)},
        {"no office group", {"A", "DX"}, QVariant(), QVariant()},
        {"no office group, false inherited", {"A"}, QVariant(false), QVariant(false)},
        {"no office group, true inherited", {"A"}, QVariant(true), QVariant(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variables.insert("file_groups", c.groups);
        // An inherited value inserted for one case would otherwise reach the next one through
        // "variables".
        variables.remove("skip_dlp_child");
        if (c.inherited.isValid())
            variables.insert("skip_dlp_child", c.inherited);
        ASSERT_TRUE(start());
        EXPECT_EQ(variable("skip_dlp_child"), c.expected);
    }
}

TEST_F(InitializeExtractBlockTest, TheExtractedSizeIsEstimatedAtTwiceTheArchive)
{
    ASSERT_TRUE(start());
    // The pair is the estimated and the already extracted size: 1000 bytes give 2 * 1000 = 2000,
    // with nothing extracted yet.
    EXPECT_EQ(ScanDbTestAccess::estimate(db, REQUEST_ID), std::make_pair(qint64(2000), qint64(0)));
}

// A hub keeps the archive's bookkeeping in its hash in the shared cache:
// the tree's fields only for the root, the level's for every archive.
class InitializeExtractCshrdIT : public InitializeExtractBlockTest
{
protected:
    // When the cache cannot be started, the fatal assertion in SetUp keeps the test body from
    // running.
    void SetUp() override
    {
        InitializeExtractBlockTest::SetUp();
        ASSERT_TRUE(shared.start());
        registry.add(&shared.cache);
        // The block uses the data id as the key of the hash, so the fixed id is replaced by a key
        // made for this test.
        variables.insert("data_id", dataId);
    }

    // The order of these three matters: the keys are built on the cache client and the id on the
    // keys, and members are initialized in the order of their declaration.
    coretest::SharedCacheClient shared;
    coretest::OwnCacheKeys keys{shared.cache};
    const QString dataId = keys.key(QStringLiteral("initializeextract"));
};

TEST_F(InitializeExtractCshrdIT, OnlyTheRootsHashHasTheTreesFields)
{
    const QStringList level{"_overall_verdict",       "_overall_verdict_priority",    "_overall_allowed",
                            "_total_extracted_count", "direct_child_extracted_files", "child_files_completed"};
    // Runs parallel to the field names above. The cache returns text, so the allowed flag reads
    // "1"; the priority is computed from verdict 255 instead of being written out.
    const QStringList levelStart{"255", QString::number(tesk::verdictToPriority(tesk::Verdict(255))), "1", "0", "0",
                                 "0"};
    const QStringList tree{"archive", "all_levels_archive_number", "all_levels_archive_size"};
    struct Case
    {
        const char* name;
        QVariant archive;
        QStringList treeFields;
    };
    // A field that the hash does not have reads as an empty string, so the nested case expects
    // three of them, while the root names itself as "archive" and starts both counts at 0.
    const Case cases[] = {
        {"a root", QVariant(), {dataId, "0", "0"}},
        {"a nested archive", QVariant("root-archive"), {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use the same key. Without the removal the root's tree fields would still be
        // there for the nested archive.
        shared.cache.removeCachingKey(dataId);
        variables.insert("archive", c.archive);
        variables.insert("distributed", true);
        testsupport::LogCapture capture;
        ASSERT_TRUE(start());
        EXPECT_EQ(shared.cache.getCachingValues(dataId, QStringList(level)), levelStart);
        EXPECT_EQ(shared.cache.getCachingValues(dataId, QStringList(tree)), c.treeFields);
        EXPECT_EQ(capture.countId(4681), 0);
        expectLevelStart();
    }
}

// Only the boolean true asks for the hash; a failing cache changes nothing
// of the run.
TEST_F(InitializeExtractCshrdIT, OnlyABooleanTrueWritesTheHashAndACacheFailureIsNoError)
{
    // The text "true" and the number 1 would both convert to true, but neither is the boolean the
    // block asks for. All three run before the first true, so no earlier write can fill the hash.
    for (const QVariant& flag : {QVariant("true"), QVariant(false), QVariant(1)}) {
        SCOPED_TRACE(flag.toString().toStdString());
        variables.insert("distributed", flag);
        ASSERT_TRUE(start());
        EXPECT_EQ(shared.cache.getCachingValues(dataId, {"_overall_verdict", "archive"}), QStringList({"", ""}));
    }
    tesk::core::RedisManager unreachable({});
    // Registered in place of the working client, so that the next run meets a cache that cannot
    // answer.
    registry.add(&unreachable);
    variables.insert("distributed", true);
    ASSERT_TRUE(start());
    EXPECT_EQ(variable("extract_result"), QVariant(0));
    EXPECT_EQ(variable("archive"), QVariant(dataId));
    expectLevelStart();
}

// Options are read before the first variable is written, so a failed read leaves no half-started
// level behind.
TEST_F(InitializeExtractBlockTest, AnUnreadableOptionWritesNothing)
{
    variables.remove("file_groups");
    EXPECT_FALSE(start());
    // Comparing the whole maps also catches a variable that was added, not just one that was
    // changed.
    EXPECT_EQ(context.m_variables, variables);
}

} // namespace initializeextractblock_test
