// "HandleExtractedFile" with real child workflow executors running test
// definitions for files, directories and fast symbolic links, the
// completed-workflow handler that starts and collects them, and, for whole
// archives, "NextExtract" on the real archive engine of our engine-kernel
// module.

#include "archivetaskfixture.h"
#include "../sharedcache/sharedcacheclient.h"
#include "completedhandlersteps.h"

#include "../scansettingstestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/scansupport/compressionmanager.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfigurationloader.h"

#include <QtCore/QWeakPointer>

namespace handleextractedfileblock_it {

using archivetest::ARCHIVE_ID;
using tesk::core::archiveTreeCounterOf;
using tesk::core::archiveTreeCounterValue;
using tesk::core::ArchiveTreeCounter;
using tesk::core::CompressionManager;
using tesk::core::compressionManagerOf;
using tesk::core::compressionManagerValue;
using tesk::core::CompressMapType;
using tesk::core::ExtractedWorkflowList;
using tesk::core::extractedWorkflowsOf;
using tesk::workflow::WorkflowContext;
using tesk::workflow::WorkflowExecutor;

// The leading ":/" makes these Qt resource paths, so the definitions come from the test binary and
// not from the disk. OPTIONS and NEXT_OPTIONS below copy these strings when they are initialised,
// and within one source file that happens in order of definition, so the constants have to stay
// above both maps.
const QString FILE_WORKFLOW = QStringLiteral(":/extracttest/workflows/extracted/file.workflow");
const QString DIR_WORKFLOW = QStringLiteral(":/extracttest/workflows/extracted/dir.workflow");
const QString LINK_WORKFLOW = QStringLiteral(":/extracttest/workflows/extracted/symlink.workflow");
const QString CREATED = QStringLiteral("created.file_id");

// A value with "&" is replaced by the context variable of that name when the block runs; a plain
// value is taken as it stands. "compress_list" therefore hands over the name of a variable, under
// which the block finds the archive's manager. Variables that the fixture does not set, such as
// "distributed" or "skip_fast_symlink", leave their option without a value until a test inserts
// them.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_id", "&file_id"},
                          {"created_file_info", "&created.file_id"},
                          {"compress_list", "_archive_compress_list"},
                          {"file_workflow", FILE_WORKFLOW},
                          {"dir_workflow", DIR_WORKFLOW},
                          {"file_name", "&file_name"},
                          {"extract_office", "&extract_office"},
                          {"file_type", "&file_type"},
                          {"fastsymlink_workflow", LINK_WORKFLOW},
                          {"next_extraction_result", "&next_description"},
                          {"skip_processing_fast_symlink", "&skip_fast_symlink"},
                          {"use_distributed_extraction", "&distributed"},
                          {"is_distribute_extracted_request", "&distributed_request"}};

// The two blocks meet in the context: "NextExtract" gets the bare names CREATED and
// "next_description" to write to, and OPTIONS reads the same two with "&". Renaming one side alone
// would leave "HandleExtractedFile" without the entry's file id or its extraction result. The
// limits and the extraction time have no default in the fixture, so a test that runs this block
// inserts them first.
const QVariantMap NEXT_OPTIONS{{"data_id", "&data_id"},
                               {"root_data_id", "&archive"},
                               {"file_id", "&file_id"},
                               {"timeout", 1},
                               {"created_file_info", CREATED},
                               {"max_files", "&max_files"},
                               {"max_size", "&max_size"},
                               {"output", "next_result"},
                               {"output_description", "next_description"},
                               {"extraction_time", "&extraction_time"}};

// The children's workflow: records which definition ran and, as the scan
// blocks of a real child do, touches what the archive tree shares from the
// child's own thread: it loads the tree's file counter and adds its file to
// the parent archive's compression manager.
class TestExtractedEntryBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    // "kind" is a required literal, so each definition that uses the block has to state its own
    // text. That text is what lets a test tell which of the three definitions a child ran.
    explicit TestExtractedEntryBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("kind"), tesk::workflow::BlockOption::Required,
                       tesk::workflow::BlockOption::Literal, tesk::workflow::BlockOption::String);
    }
    static QString blockName() { return QStringLiteral("TestExtractedEntry"); }
    // "variables" is a reference to the live map, not a copy, so the inserts below change the map
    // it refers to. Values are read from it by key each time, and no iterator is kept across an
    // insert.
    bool run() override
    {
        const QVariantMap& variables = m_context.m_variables;
        m_context.insert(QStringLiteral("test.kind"), getBlockOptionValue(QStringLiteral("kind")));
        m_context.insert(QStringLiteral("_verdict"), 0);
        // Without a counter in the child's variables the pointer is empty and "test.files_seen"
        // stays unset. The number seen depends on how far the archive's loop has come by then, so
        // no test compares it; the load itself is the point, as it happens beside the loop's own
        // additions.
        if (const auto files = archiveTreeCounterOf(variables.value(tesk::core::ALL_LEVELS_ARCHIVE_NUMBER)))
            m_context.insert(QStringLiteral("test.files_seen"), quint64(files->load()));
        // A child without a manager adds nothing and still succeeds. The file id serves as the
        // record's key, so children with different ids do not replace each other's records, and
        // the name stored is the percent-encoded one from the header variable.
        if (const auto manager = compressionManagerOf(variables.value(tesk::core::PARENT_ARCHIVE_COMPRESS_LIST))) {
            const QString fileId = variables.value(QStringLiteral("file_id")).toString();
            manager->addFileToMap(CompressMapType::Sanitized, fileId,
                                  variables.value(QStringLiteral("rest.header.filename")).toString(), fileId, QString());
        }
        return true;
    }
};

// The fixture's context plays the archive, and the blocks under test run directly on it. Children
// live in the list inside that context's variables, so replacing or clearing the variables also
// drops the children, which the table tests use to begin each case without a list.
class HandleExtractedFileBlockIT : public archivetest::ArchiveTaskIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("handleextracted_it"), QStringLiteral("handleextracted-core"));
    }

    // The base class goes first because the services, the manager and the context used here are
    // its members. What is added to them has to be in place before the first child is made, since
    // a child takes over the context's services, registry and loader at that moment.
    void SetUp() override
    {
        ArchiveTaskIT::SetUp();
        blocks.addBlock<TestExtractedEntryBlock>();
        services.add<tesk::rest::ConfigDb>(&settings.store);
        // The context keeps the plain address of the fixture's registry, and each child copies
        // that address. The children therefore have to be gone before the fixture's members are
        // destroyed.
        context.m_blockRegistry = &blocks;
        context.m_loader = std::make_shared<tesk::workflow::WorkflowConfigurationLoader>();
        // The fixture and the context's variables share these counters and the manager. A test
        // reads through its own pointer what the block or a child changed through the map, and
        // putting back an older copy of the map does not set the counters back to zero.
        files = QSharedPointer<ArchiveTreeCounter>::create(0);
        bytes = QSharedPointer<ArchiveTreeCounter>::create(0);
        compressList = QSharedPointer<CompressionManager>(new tesk::core::DynamicCompressionManager);
        // An archive's context after "NextExtract" took an entry.
        context.m_variables = {{"data_id", ARCHIVE_ID},
                               {"archive", ARCHIVE_ID},
                               {"file_id", "archive-file-id"},
                               {"file_type", "zip"},
                               {"file_name", "b%20c.zip"},
                               {"root_file_name", "a.zip"},
                               {"current_archive_depth", quint64(1)},
                               {"all_levels_archive_number", archiveTreeCounterValue(files)},
                               {"all_levels_archive_size", archiveTreeCounterValue(bytes)},
                               {"_archive_compress_list", compressionManagerValue(compressList)},
                               {"extracted_file.file_size", quint64(42)},
                               {"extracted_file.file_name", "inner.txt"},
                               {"extracted_file.is_dir", false},
                               {"extracted_file.md5", "md5-of-entry"},
                               {"extracted_file.sha1", "sha1-of-entry"},
                               {"extracted_file.sha256", "sha256-of-entry"},
                               {"extracted_file.extra_info", "extra"},
                               {CREATED, "entry-file-id"},
                               {"next_description", "OK"}};
    }

    void TearDown() override
    {
        // The list and its children go with the archive's context, before
        // the services they were made with.
        handler.reset();
        // The map holds the lasting reference to the list. The pointers that tests take from
        // list() are locals and have ended by now, so clearing the map destroys the executors
        // here.
        context.m_variables.clear();
        ArchiveTaskIT::TearDown();
    }

    // Each call handles one entry as the context's variables describe it at that moment, and on
    // success appends one child and raises the counts. Calling it twice without a change gives two
    // children for the same entry.
    bool handle(const QVariantMap& options = OPTIONS)
    {
        return coretest::startBlock(QStringLiteral("HandleExtractedFile"), options, context);
    }

    // The result is null until an entry has been handled. It is a strong reference, so a test that
    // checks the list's lifetime has to keep a weak one instead.
    QSharedPointer<ExtractedWorkflowList> list() const
    {
        return extractedWorkflowsOf(context.m_variables.value(tesk::core::EXTRACTED_WORKFLOWS));
    }

    // The newest child's context, as it was made.
    const WorkflowContext& newestChild() const
    {
        // The local pointer ends with the method, but the list in the context still owns the
        // executor. The returned reference is good until that child is collected or the list is
        // removed from the variables.
        const auto children = list();
        EXPECT_TRUE(children && !children->executors.empty());
        return *children->executors.back()->getContext();
    }

    // Runs the newest child to its end; its context then.
    const WorkflowContext& runNewestChild()
    {
        // The child must not have been started yet, so this does not mix with tests in which the
        // wait blocks or the distributed mode start it. Once the wait has succeeded the child's
        // thread is over, and its context can be read here without a lock.
        WorkflowExecutor& child = *list()->executors.back();
        EXPECT_FALSE(child.isRunning() || child.isFinished());
        child.start();
        EXPECT_TRUE(child.wait(QDeadlineTimer(60000)));
        return *child.getContext();
    }

    // The handler is bound to the fixture's context, so it is made on first use and kept for the
    // rest of the test. Whoever clears the context by hand resets the handler first, as TearDown
    // does.
    archivetest::CompletedHandlerSteps& waitBlock()
    {
        if (!handler) {
            handler = std::make_unique<archivetest::CompletedHandlerSteps>(context);
            handler->setOptions({{"output", "extract.result"}, {"output_description", "extract.text"}});
        }
        return *handler;
    }

    // The initialiser uses a member of the base class, which is complete before the members of
    // this class are made. Members are destroyed in reverse order, so the handler goes before the
    // settings and the registry.
    coretest::ScanSettings settings{manager};
    tesk::workflow::WorkflowBlockRegistry blocks;
    QSharedPointer<ArchiveTreeCounter> files;
    QSharedPointer<ArchiveTreeCounter> bytes;
    QSharedPointer<CompressionManager> compressList;
    std::unique_ptr<archivetest::CompletedHandlerSteps> handler;
};

// The order matters beyond this test: newestChild() and runNewestChild() take the last executor of
// the list for the entry handled last.
TEST_F(HandleExtractedFileBlockIT, TheFirstEntryMakesTheListAndLaterOnesAppendInExtractionOrder)
{
    const QStringList ids{"first-id", "second-id", "third-id"};
    // An entry of size 0 is among them to show that an empty file still counts as a file while
    // adding nothing to the bytes. The values are quint64 because they are compared as variants
    // with what the block stores.
    const quint64 sizes[] = {42, 0, 1000};
    for (int i = 0; i < ids.size(); ++i) {
        context.insert(CREATED, ids[i]);
        context.insert("extracted_file.file_size", sizes[i]);
        ASSERT_TRUE(handle());
        if (i == 0) {
            ASSERT_TRUE(list());
        }
    }
    const auto children = list();
    ASSERT_EQ(children->executors.size(), 3u);
    for (int i = 0; i < ids.size(); ++i) {
        const WorkflowExecutor& child = *children->executors[size_t(i)];
        EXPECT_EQ(child.getContext()->m_variables.value("file_id"), QVariant(ids[i]));
        EXPECT_EQ(child.getContext()->m_variables.value("file_info.file_size"), QVariant(sizes[i]));
        EXPECT_FALSE(child.isRunning() || child.isFinished());
    }
    // The tree's counters get one per entry and the sum of the sizes, 42 + 0 + 1000 = 1042. The
    // archive's own two counts are kept apart from these, as plain numbers in its context.
    EXPECT_EQ(files->load(), 3u);
    EXPECT_EQ(bytes->load(), 1042u);
    EXPECT_EQ(context.m_variables.value("_total_extracted_count"), QVariant(quint64(3)));
    EXPECT_EQ(context.m_variables.value("direct_child_extracted_files"), QVariant(quint64(3)));
}

// The child starts from a copy of the archive's context: the same services,
// registry and loader, one level deeper, with the entry's variables.
TEST_F(HandleExtractedFileBlockIT, TheChildContextIsTheArchivesCopyWithTheEntrysVariables)
{
    context.m_depth = 2;
    context.insert("extracted_file.file_name", QStringLiteral("\u00e9 x"));
    context.insert("_wf_finished_wait_condition", QVariant::fromValue(quint64(77)));
    context.insert("allowed", false);
    // The capture has to exist before the block runs, as the messages counted at the end are
    // written during handle().
    testsupport::LogCapture capture;
    ASSERT_TRUE(handle());
    const WorkflowContext& child = newestChild();
    EXPECT_EQ(child.m_depth, 3);
    EXPECT_EQ(child.m_services, &services);
    EXPECT_EQ(child.m_blockRegistry, &blocks);
    EXPECT_EQ(child.m_loader, context.m_loader);

    const QVariantMap& v = child.m_variables;
    EXPECT_EQ(v.value("file_info.file_size"), QVariant(quint64(42)));
    // The two names are converted in opposite directions. The archive's own name is stored
    // percent-encoded and is decoded for the path, so "b%20c.zip" is appended to "a.zip" as
    // "a.zip/b c.zip". The entry's name is raw and is encoded as UTF-8 for the header, so the
    // accented letter becomes "%C3%A9" and the space "%20".
    EXPECT_EQ(v.value("root_file_name"), QVariant("a.zip/b c.zip"));
    EXPECT_EQ(v.value("rest.header.filename"), QVariant("%C3%A9%20x"));
    EXPECT_EQ(v.value("current_archive_depth"), QVariant(quint64(2)));
    EXPECT_EQ(v.value("file_info.md5"), QVariant("md5-of-entry"));
    EXPECT_EQ(v.value("file_info.sha1"), QVariant("sha1-of-entry"));
    EXPECT_EQ(v.value("file_info.sha256"), QVariant("sha256-of-entry"));
    EXPECT_EQ(v.value("file_info.extra_info"), QVariant("extra"));
    EXPECT_EQ(v.value("file_id"), QVariant("entry-file-id"));
    EXPECT_EQ(v.value("threat_found"), QVariant(false));
    EXPECT_EQ(v.value("threat_items"), QVariant(0));
    EXPECT_EQ(v.value("parent_archive_data_id"), QVariant(ARCHIVE_ID));
    EXPECT_EQ(v.value("parent_archive_file_id"), QVariant("archive-file-id"));
    // The same manager object arrives under the parent's key, while the child has nothing under
    // the archive's own key, as checked below. A child that inherited that key would take its
    // parent's map for its own.
    EXPECT_EQ(compressionManagerOf(v.value("parent_archive_compress_list")), compressList);
    EXPECT_EQ(v.value("direct_parent_archive_file_type"), QVariant("zip"));
    // What the whole tree shares passes on unchanged; a file child keeps
    // the archive's "allowed" until its own workflow sets it.
    EXPECT_EQ(archiveTreeCounterOf(v.value("all_levels_archive_number")), files);
    EXPECT_EQ(archiveTreeCounterOf(v.value("all_levels_archive_size")), bytes);
    for (const char* name : {"archive", "data_id", "_wf_finished_wait_condition", "allowed"})
        EXPECT_EQ(v.value(name), context.m_variables.value(name)) << name;
    // The list owns the child's executor, and the executor owns this context. A copy of the shared
    // list in here would close a circle of references, and neither the list nor its children would
    // ever be freed.
    EXPECT_FALSE(v.contains("extracted_workflows"));
    EXPECT_FALSE(v.contains("_archive_compress_list"));
    EXPECT_FALSE(v.contains("encrypt_after_sanitize"));
    EXPECT_FALSE(v.contains("not_supported_sanitization"));

    const QList<QString> lines = capture.linesWithId(595);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("entry-file-id")) << lines[0].toStdString();
    EXPECT_EQ(capture.countId(3684), 0);
}

TEST_F(HandleExtractedFileBlockIT, NamesDepthAndSizeOfTheChildFollowTheArchive)
{
    struct Case
    {
        const char* name;
        QVariantMap set;
        QStringList removed;
        QString rootFileName;
        quint64 depth;
        quint64 size;
    };
    // Depth is the archive's plus one, so 1 gives 2, and a missing depth counts as 0 and gives 1.
    // A root name that is missing or no text leaves the decoded archive name alone, without a
    // leading slash. An escaped slash, "%2F", is decoded like any other character and ends up as a
    // separator in the path.
    const Case cases[] = {
        {"inside a named archive", {}, {}, "a.zip/b c.zip", 2, 42},
        {"an outermost archive", {}, {"root_file_name"}, "b c.zip", 2, 42},
        {"a root name that is no text", {{"root_file_name", 5}}, {}, "b c.zip", 2, 42},
        {"names decoded as UTF-8", {{"file_name", "%C3%A9%20x%2Fy.zip"}}, {}, "a.zip/\u00e9 x/y.zip", 2, 42},
        {"no depth", {}, {"current_archive_depth"}, "a.zip/b c.zip", 1, 42},
        {"no entry size", {}, {"extracted_file.file_size"}, "a.zip/b c.zip", 2, 0},
    };
    const QVariantMap archive = context.m_variables;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The saved map was taken before any entry was handled, so assigning it also drops the
        // previous case's list and child.
        context.m_variables = archive;
        context.insert(c.set);
        for (const QString& name : c.removed)
            context.m_variables.remove(name);
        // The byte counter is shared and runs on over the cases, so each case is measured by the
        // difference. The case without an entry size has to add 0.
        const quint64 bytesBefore = bytes->load();
        ASSERT_TRUE(handle());
        const QVariantMap& v = newestChild().m_variables;
        EXPECT_EQ(v.value("root_file_name"), QVariant(c.rootFileName));
        EXPECT_EQ(v.value("current_archive_depth"), QVariant(c.depth));
        EXPECT_EQ(v.value("file_info.file_size"), QVariant(c.size));
        EXPECT_EQ(bytes->load() - bytesBefore, c.size);
    }
}

TEST_F(HandleExtractedFileBlockIT, EveryArchiveOnlyKeyIsAbsentFromANewChildUnlessSetAgain)
{
    // Every key gets a value first; otherwise a key that the archive never had would be absent
    // from the child without having been removed.
    for (const QString& key : tesk::core::REMOVE_FROM_DATASTORE_STRINGS)
        context.insert(key, QStringLiteral("the archive's"));
    // The archive's engine results, which a member's scan would go on from.
    for (const QString& key : tesk::core::CARRIED_SCAN_STATE_VARIABLES)
        context.insert(key, 1);
    // What the block sets again, with the child's own value.
    const QVariantMap setAgain{{"parent_archive_data_id", ARCHIVE_ID},
                               {"parent_archive_file_id", "archive-file-id"},
                               {"direct_parent_archive_file_type", "zip"}};
    ASSERT_TRUE(handle());
    const QVariantMap& v = newestChild().m_variables;
    // The sizes are fixed so that a shortened or empty list cannot make the loops pass with less
    // checked. Adding a key to either list means changing the number here as well.
    ASSERT_EQ(tesk::core::REMOVE_FROM_DATASTORE_STRINGS.size(), 20);
    for (const QString& key : tesk::core::REMOVE_FROM_DATASTORE_STRINGS) {
        if (setAgain.contains(key)) {
            EXPECT_EQ(v.value(key), setAgain.value(key)) << key.toStdString();
        } else {
            EXPECT_FALSE(v.contains(key)) << key.toStdString();
        }
    }
    ASSERT_EQ(tesk::core::CARRIED_SCAN_STATE_VARIABLES.size(), 6);
    for (const QString& key : tesk::core::CARRIED_SCAN_STATE_VARIABLES)
        EXPECT_FALSE(v.contains(key)) << key.toStdString();
}

TEST_F(HandleExtractedFileBlockIT, AnOfficeDocumentsChildIsEncryptedAfterSanitizingAndNamedByTheDocument)
{
    struct Case
    {
        const char* name;
        QVariant extractOffice;
        QVariant fileName;
        QVariant unsupported;
        QVariant encrypt;
        QVariant header;
        QVariant childUnsupported;
    };
    // An invalid variant has two uses: as an input it means that the variable is unset, and as an
    // expectation that the child lacks the key, because value() returns an invalid variant for a
    // missing key.
    const QVariant none;
    // Only a boolean true makes the archive an office document; the text "true" gives the ordinary
    // header with the entry's name. The document's name is passed on as stored, so "doc%20x.docx"
    // is not encoded a second time. The unsupported flag reaches the child just when the archive
    // is no office document and the flag is a boolean true.
    const Case cases[] = {
        {"office, named", true, "doc%20x.docx", true, true, "doc%20x.docx", none},
        {"office, no name", true, none, none, true, "", none},
        {"office, a name that is no text", true, 7, none, true, "", none},
        {"office as a text", "true", "doc.docx", true, none, "inner.txt", true},
        {"no office, unsupported", false, "doc.docx", true, none, "inner.txt", true},
        {"no office, supported", false, "doc.docx", false, none, "inner.txt", none},
        {"no office, unsupported as a text", none, "doc.docx", "true", none, "inner.txt", none},
    };
    const QVariantMap archive = context.m_variables;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context.m_variables = archive;
        // Unset inputs are removed, not merely skipped, because the fixture's variables already
        // hold a "file_name" that would otherwise stand in for the missing one.
        for (const auto& [name, value] : {std::pair{"extract_office", c.extractOffice},
                                          std::pair{"file_name", c.fileName},
                                          std::pair{"not_supported_sanitization", c.unsupported}}) {
            if (value.isValid())
                context.insert(name, value);
            else
                context.m_variables.remove(name);
        }
        ASSERT_TRUE(handle());
        const QVariantMap& v = newestChild().m_variables;
        EXPECT_EQ(v.value("encrypt_after_sanitize"), c.encrypt);
        EXPECT_EQ(v.value("rest.header.filename"), c.header);
        EXPECT_EQ(v.value("not_supported_sanitization"), c.childUnsupported);
    }
}

// Each kind of entry runs its own definition on a real child executor.
TEST_F(HandleExtractedFileBlockIT, EachKindOfEntryRunsItsWorkflow)
{
    struct Case
    {
        const char* name;
        bool isDir;
        QVariant skipFastSymlink;
        const char* result;
        const char* kind;
        QVariant allowed;
    };
    // The archive's "allowed" is false in all cases, so a child that ends with false has kept the
    // inherited value, while directory and link children end with true.
    const QVariant inherited(false);
    // The link workflow needs both the exact result text and a wish to skip, and then it wins over
    // the directory flag. If either is missing, the directory flag alone decides between the other
    // two. Unlike the distributed flag, the skip flag also counts when it is the text "true".
    const Case cases[] = {
        {"a file", false, QVariant(), "OK", "file", inherited},
        {"a directory", true, QVariant(), "OK", "dir", true},
        {"a fast link to skip", false, true, "EXTRACT_FAST_SYMLINK", "symlink", true},
        {"a fast link to skip, asked by a text", false, "true", "EXTRACT_FAST_SYMLINK", "symlink", true},
        {"a fast link in a directory entry", true, true, "EXTRACT_FAST_SYMLINK", "symlink", true},
        {"a fast link not to skip", false, false, "EXTRACT_FAST_SYMLINK", "file", inherited},
        {"a fast link not to skip, as a directory", true, false, "EXTRACT_FAST_SYMLINK", "dir", true},
        {"a fast link's text in other letters", false, true, "extract_fast_symlink", "file", inherited},
        {"another result to skip", false, true, "EXTRACT_PERSISTENT_SYMLINK", "file", inherited},
    };
    context.insert("allowed", false);
    const QVariantMap archive = context.m_variables;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context.m_variables = archive;
        context.insert("extracted_file.is_dir", c.isDir);
        context.insert("next_description", c.result);
        if (c.skipFastSymlink.isValid())
            context.insert("skip_fast_symlink", c.skipFastSymlink);
        testsupport::LogCapture capture;
        ASSERT_TRUE(handle());
        // The reference points into the child's context, which the list keeps until the next case
        // replaces the variables.
        const QVariantMap& v = runNewestChild().m_variables;
        EXPECT_EQ(v.value("test.kind"), QVariant(c.kind));
        EXPECT_EQ(v.value("allowed"), c.allowed);
        EXPECT_EQ(capture.countId(3684), QString(c.kind) == "dir" ? 1 : 0);
    }
}

// Only a boolean asks for the shared cache: anything else counts in the
// tree's own counters and leaves the child to the wait blocks.
TEST_F(HandleExtractedFileBlockIT, ANonBooleanDistributedFlagCountsLocallyAndLeavesTheChildUnstarted)
{
    const QVariantMap archive = context.m_variables;
    quint64 counted = 0;
    // Restoring the variables drops the previous child but not the counts, so the second value is
    // expected to bring the counters to 2 files and 84 bytes.
    for (const QVariant& distributed : {QVariant("true"), QVariant(1)}) {
        SCOPED_TRACE(distributed.toString().toStdString());
        context.m_variables = archive;
        context.insert("distributed", distributed);
        context.insert("distributed_request", "true");
        ASSERT_TRUE(handle());
        ++counted;
        EXPECT_EQ(files->load(), counted);
        EXPECT_EQ(bytes->load(), 42 * counted);
        const WorkflowExecutor& child = *list()->executors.back();
        EXPECT_FALSE(child.isRunning() || child.isFinished());
    }
}

// A hub counts the entry in the root's and the parent's hashes, and hands
// the child out at once; a distributed request alone only counts.
class HandleExtractedFileCshrdIT : public HandleExtractedFileBlockIT
{
protected:
    // The cache has to be running before it is offered as a service. The fixture's fixed archive
    // ids are replaced by this test's own keys, because the counts are expected to start from
    // nothing in the cache.
    void SetUp() override
    {
        HandleExtractedFileBlockIT::SetUp();
        ASSERT_TRUE(shared.start());
        services.add(&shared.cache);
        context.insert("archive", root);
        context.insert("data_id", parent);
    }
    // The values come back as texts in the order of the requested fields, which is what the
    // comparisons with string lists rely on.
    QStringList cached(const QString& key, QStringList&& fields) { return shared.cache.getCachingValues(key, std::move(fields)); }

    // The order of these members is needed: the keys are made from the cache, and the two names
    // from the keys.
    coretest::SharedCacheClient shared;
    coretest::OwnCacheKeys keys{shared.cache};
    const QString root = keys.key(QStringLiteral("handleextracted:root"));
    const QString parent = keys.key(QStringLiteral("handleextracted:parent"));
};

TEST_F(HandleExtractedFileCshrdIT, AFileAndADirectoryRaiseTheRootAndParentCountersInTheCache)
{
    struct Case
    {
        const char* name;
        QVariant distributed;
        QVariant distributedRequest;
        bool isDir;
        bool started;
    };
    // Either flag moves the counting into the cache, but only the distributed one starts the child
    // at once. With the request alone the child stays in the list, unstarted.
    const Case cases[] = {
        {"a file, distributed", true, {}, false, true},
        {"a directory, distributed", true, {}, true, true},
        {"a distributed request alone", {}, true, false, false},
    };
    const QVariantMap archive = context.m_variables;
    int counted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context.m_variables = archive;
        if (c.distributed.isValid())
            context.insert("distributed", c.distributed);
        if (c.distributedRequest.isValid())
            context.insert("distributed_request", c.distributedRequest);
        context.insert("extracted_file.is_dir", c.isDir);
        testsupport::LogCapture capture;
        ASSERT_TRUE(handle());
        ++counted;
        // The cache keeps its totals over the cases, so after the third one it holds 3 files and
        // 126 bytes. The archive's variables are restored each time, which is why its own two
        // counts further down are 1 in every case.
        EXPECT_EQ(cached(root, {"all_levels_archive_number", "all_levels_archive_size"}),
                  QStringList({QString::number(counted), QString::number(42 * counted)}));
        EXPECT_EQ(cached(parent, {"_total_extracted_count", "direct_child_extracted_files"}),
                  QStringList({QString::number(counted), QString::number(counted)}));
        EXPECT_EQ(files->load(), 0u);
        EXPECT_EQ(bytes->load(), 0u);
        EXPECT_EQ(variable("_total_extracted_count"), QVariant(quint64(1)));
        EXPECT_EQ(variable("direct_child_extracted_files"), QVariant(quint64(1)));
        WorkflowExecutor& child = *list()->executors.back();
        // A started child may already have finished when it is looked at, so either state proves
        // the start.
        EXPECT_EQ(child.isRunning() || child.isFinished(), c.started);
        // The next case replaces the variables and with them the list, so a child that runs is
        // waited for before its executor can be destroyed.
        if (c.started)
            ASSERT_TRUE(child.wait(QDeadlineTimer(60000)));
        EXPECT_EQ(capture.countId(4681), 0);
    }
}

TEST_F(HandleExtractedFileBlockIT, TheChildStaysUnstartedUntilTheWaitBlocksStartIt)
{
    settings.setCapacity(100);
    ASSERT_TRUE(handle());
    WorkflowExecutor& child = *list()->executors.back();
    EXPECT_FALSE(child.isRunning() || child.isFinished());
    // The call does more than answer the question: it starts waiting children while the queue has
    // room, which the capacity set above provides.
    ASSERT_TRUE(waitBlock()._canStartExtractedWorkflow());
    EXPECT_TRUE(child.isRunning() || child.isFinished());
    ASSERT_TRUE(child.wait(QDeadlineTimer(60000)));
    EXPECT_EQ(child.getContext()->m_variables.value("test.kind"), QVariant("file"));
    // The child was waited for first, so it is finished when the list is gone through, and it is
    // taken out. The result is false with nothing left to wait for.
    EXPECT_FALSE(waitBlock()._handleExtractedWorkflowList(false));
    EXPECT_TRUE(list()->executors.empty());
}

// The list and the compression manager are shared values, never addresses:
// a child keeps its archive's manager alive, and the list with the children
// it still holds goes with the archive's context.
TEST_F(HandleExtractedFileBlockIT, TheChildKeepsTheManagerAliveAndTheListGoesWithTheArchive)
{
    ASSERT_TRUE(handle());
    ASSERT_TRUE(handle());
    // Weak pointers watch the two objects without keeping them alive. After the fixture's pointer
    // and the archive's variable are dropped, the children's contexts are what still holds the
    // manager.
    const QWeakPointer<ExtractedWorkflowList> children = list();
    const QWeakPointer<CompressionManager> held = compressList;
    compressList.reset();
    context.m_variables.remove("_archive_compress_list");
    EXPECT_FALSE(held.isNull());
    EXPECT_EQ(compressionManagerOf(newestChild().m_variables.value("parent_archive_compress_list")), held.toStrongRef());

    // Removing the variable releases the last strong reference to the list. Its destruction takes
    // the executors with their contexts, and these release the manager, so both weak pointers turn
    // null in one step.
    context.m_variables.remove("extracted_workflows");
    EXPECT_TRUE(children.isNull());
    EXPECT_TRUE(held.isNull());

    // An address is no manager: the child gets none.
    context.insert("_archive_compress_list", quint64(0x1000));
    ASSERT_TRUE(handle());
    EXPECT_TRUE(compressionManagerOf(newestChild().m_variables.value("parent_archive_compress_list")).isNull());
}

TEST_F(HandleExtractedFileBlockIT, AMissingDefinitionFailsTheBlockWithoutAChild)
{
    QVariantMap options = OPTIONS;
    options.insert("file_workflow", ":/extracttest/workflows/extracted/none.workflow");
    EXPECT_FALSE(handle(options));
    // The failure leaves no list behind, not even an empty one, so the wait blocks find nothing to
    // start or collect.
    EXPECT_FALSE(list());
}

// The archive loop as the workflow runs it, on the real archive engine:
// each entry is taken, handed to a child, started while the queue has room
// and collected when it has finished; the children run beside the loop on
// threads of their own and share the tree's counters and the archive's
// compression manager. Written to run under the sanitizers: every wait is
// on a condition.
TEST_F(HandleExtractedFileBlockIT, ChildrenOfA200EntryArchiveAreCreatedAndCollected)
{
    constexpr int ENTRIES = 200;
    QList<testsupport::ArchiveEntry> entries;
    quint64 total = 0;
    for (int i = 0; i < ENTRIES; ++i) {
        // The sizes run from 64 to 860 bytes and add up to 92400, so no two entries have the same
        // size. Inside this loop "bytes" is the entry's content and hides the fixture's counter of
        // that name, which the checks after the loop mean again.
        const QByteArray bytes = ekmtest::randomBytes(64 + 4 * i, quint32(i + 1));
        // The number is padded to three digits, as in "entry-007.bin", so that sorting the names
        // as text gives the order in which they were added. The comparison at the end depends on
        // it.
        entries.append({QStringLiteral("entry-%1.bin").arg(i, 3, 10, QLatin1Char('0')), bytes, {}});
        total += quint64(bytes.size());
    }
    useRealEngine();
    // The capacity is well above the 200 entries, so a call that starts children is expected to
    // succeed at every turn of the loop, however slowly the children finish.
    settings.setCapacity(1000);
    variables = context.m_variables;
    // The fixture's own manager is taken out, so that the one found after "OpenExtract" is not
    // simply the one put in by SetUp.
    variables.remove("_archive_compress_list");
    variables.insert("file_id", storeArchive(entries));
    variables.insert("max_files", 1000);
    variables.insert("max_size", 100);
    variables.insert("extraction_time", qint64(0));
    QVariantMap openOptions = archivetest::OPEN_OPTIONS;
    openOptions.insert("max_files", "&max_files");
    ASSERT_TRUE(start(QStringLiteral("OpenExtract"), openOptions));
    ASSERT_EQ(variable("open_result"), QVariant(0));
    const QWeakPointer<CompressionManager> archiveManager
        = compressionManagerOf(variable("_archive_compress_list")).toWeakRef();
    ASSERT_FALSE(archiveManager.isNull());

    int extracted = 0;
    // "NextExtract" succeeds as a block also at the end of the archive, so the loop is ended by
    // its result variable: 0 means that an entry was taken. Any other value stops the loop, and
    // the check behind it accepts 4 alone, so an engine error fails the test instead of repeating.
    for (;;) {
        ASSERT_TRUE(coretest::startBlock(QStringLiteral("NextExtract"), NEXT_OPTIONS, context));
        if (variable("next_result") != QVariant(0))
            break;
        ASSERT_TRUE(handle());
        ++extracted;
        EXPECT_TRUE(waitBlock()._canStartExtractedWorkflow());
        // The return value is ignored here because children may well be running still; the call
        // just takes out those that have finished.
        waitBlock()._handleExtractedWorkflowList(false);
    }
    EXPECT_EQ(variable("next_result"), QVariant(4));
    EXPECT_EQ(extracted, ENTRIES);

    // What remains is collected as each one finishes.
    const QWeakPointer<ExtractedWorkflowList> children = list();
    // Waiting for the front child makes sure that each turn has at least one finished child to
    // collect, so the loop gets shorter without polling. One turn can also take out several.
    while (!list()->executors.empty()) {
        ASSERT_TRUE(list()->executors.front()->wait(QDeadlineTimer(120000)));
        waitBlock()._handleExtractedWorkflowList(false);
    }
    // Collecting a child takes nothing back from the counts, so they still cover the whole archive
    // although the list is empty.
    EXPECT_EQ(files->load(), quint64(ENTRIES));
    EXPECT_EQ(bytes->load(), total);
    EXPECT_EQ(variable("_total_extracted_count"), QVariant(quint64(ENTRIES)));
    EXPECT_EQ(variable("direct_child_extracted_files"), QVariant(quint64(ENTRIES)));
    // All children have finished by now, so the map is complete. A size of 200 shows that no
    // record was lost while several threads added to the one manager. The strong reference lasts
    // for this statement only and does not disturb the lifetime check at the end.
    const QVariantMap added = archiveManager.toStrongRef()->takeFileMap(CompressMapType::Sanitized);
    EXPECT_EQ(added.size(), ENTRIES);
    QStringList names;
    for (const QVariant& record : added)
        names.append(record.toMap().value("file_name").toString());
    // The records are kept by file id and not by name, so their order says nothing about the order
    // in the archive.
    names.sort();
    QStringList expected;
    for (const testsupport::ArchiveEntry& entry : entries)
        expected.append(entry.name);
    EXPECT_EQ(names, expected);

    // Nothing outlives the archive's context.
    handler.reset();
    // Both maps are cleared, since each can hold shared pointers of its own, and one left over
    // would keep an object alive and fail the checks below.
    context.m_variables.clear();
    variables.clear();
    EXPECT_TRUE(children.isNull());
    EXPECT_TRUE(archiveManager.isNull());
}

// A link in a zip is a fast symbolic link to our engine; its child runs the
// link workflow only when asked to skip such links.
TEST_F(HandleExtractedFileBlockIT, ALinkInAZipRunsTheLinkWorkflowOnlyWhenLinksAreSkipped)
{
    for (const QVariant& skip : {QVariant(true), QVariant(false)}) {
        SCOPED_TRACE(skip.toString().toStdString());
        useRealEngine();
        variables = context.m_variables;
        // Each round uses a data id of its own, "link-archive-true" and "link-archive-false", so
        // the two archives are not taken for one.
        variables.insert("data_id", QStringLiteral("link-archive-%1").arg(skip.toString()));
        // The second entry has no content but a link target, which is what makes it a link in the
        // zip.
        variables.insert("file_id", storeArchive({{"target.txt", "aim\n", {}}, {"link", {}, "target.txt"}}));
        variables.insert("max_files", 10);
        variables.insert("max_size", 1);
        variables.insert("skip_fast_symlink", skip);
        ASSERT_TRUE(start(QStringLiteral("OpenExtract"), archivetest::OPEN_OPTIONS));
        ASSERT_EQ(variable("open_result"), QVariant(0));
        QStringList kinds;
        for (;;) {
            ASSERT_TRUE(coretest::startBlock(QStringLiteral("NextExtract"), NEXT_OPTIONS, context));
            if (variable("next_result") == QVariant(4))
                break;
            ASSERT_TRUE(handle());
            // Each child is run to its end before the next entry is taken, so the kinds come in
            // the archive's order and no wait block is needed. Finished children stay in the list,
            // which does no harm as the newest one is used.
            kinds.append(runNewestChild().m_variables.value("test.kind").toString());
        }
        // The ordinary file comes first and gives "file" in both rounds. The link gives "symlink"
        // when links are skipped and is handled as a file otherwise.
        EXPECT_EQ(kinds, skip.toBool() ? QStringList({"file", "symlink"}) : QStringList({"file", "file"}));
    }
}

} // namespace handleextractedfileblock_it
