/*
 * Runs the workflow blocks that fetch a file from network storage, delete it there or delete its
 * local copy, and checks the block's result, the context variables, the log lines and the folders
 * left behind. A test puts its inputs into the shared context, starts a block through run() or
 * get() and reads the outcome back from that same context. One derived fixture works against the
 * module on a temporary folder; the other against a scripted peer whose answers must be set before
 * the block starts. A failed fetch still returns true and reports through its error variable,
 * whereas a failed delete returns false.
 */
#include "core/coreblockrun.h"
#include "core/ekm/fakeekm.h"
#include "core/nas/nsh2answers.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/nsh2wire.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nasfile.h"
#include "core/nas/nasfile_p.h"
#include "support/patternedbytes.h"
#include "support/sandboxfolder.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

namespace nasfileblocks_it {

using ekmtest::EkmControl;
using nastest::ack;
using nastest::failed;
using nastest::head;
using nastest::piece;
using tesk::core::CoreNetWorkedStorage;
using tesk::core::CoreNetworkedStorageRequest;
using tesk::core::nas::NASProcessFileType;
namespace nas = tesk::core::nas;
namespace key = tesk::nsh2::key;
namespace mid = tesk::nsh2::mid;

const QString DATA_ID = QStringLiteral("0123456789abcdef0123456789abcdef");
// A value with a leading '&' is read from the context variable of that name, so get() steers a run
// by setting file_id and max_size. The values of output and error are names of variables the block
// writes. The two differing texts tell a fetch stopped by the size limit from one that failed
// otherwise.
const QVariantMap GET_OPTIONS{{"file", "&file_id"},       {"max_file_size", "&max_size"},
                              {"data_id", "&data_id"},    {"output", "local_path"},
                              {"error", "nas_error"},     {"error_reject", "rejected by storage"},
                              {"error_failed", "too large for the rule"}};

// A file that can't be opened gives a marker text instead of an empty array, so a missing copy
// can't pass for an empty one in a comparison.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// True needs both the opening and a write of the full length. The local QFile closes on return, so
// the content is there for the next reader.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// The storage client in the run's registry and the context of a message
// workflow for DATA_ID; the stand-in the client speaks to is the derived
// fixture's.
class NasBlocksFixture : public testing::Test
{
protected:
    // Registers the client but gives it nothing to talk to. A derived SetUp calls this first and
    // then connects storage to its own peer.
    void SetUp() override
    {
        services.add(&storage);
        context.m_services = &services;
        context.insert({{"data_id", DATA_ID}});
    }

    bool run(const QString& block, const QVariantMap& options) { return coretest::startBlock(block, options, context); }
    // Fetches under the context's current data_id, which stays as the test set it. An invalid
    // maxSize means the variable is absent altogether, which is a different case from a limit of
    // zero. Since true comes back for a rejected fetch too, callers have to look at local_path and
    // nas_error.
    bool get(const QString& fileId, const QVariant& maxSize = QVariant())
    {
        context.insert("file_id", fileId);
        // The context lives through the whole test, so a limit from an earlier pass of a loop
        // would otherwise still apply to this one.
        context.m_variables.remove("max_size");
        if (maxSize.isValid())
            context.insert("max_size", maxSize);
        // Both results are cleared so that whichever is present afterwards was set by this run;
        // the checks for an absent variable depend on it.
        context.m_variables.remove("local_path");
        context.m_variables.remove("nas_error");
        return run("GetFileFromNAS", GET_OPTIONS);
    }
    // Built from DATA_ID, not from the context's data_id. A test that changes data_id has to look
    // at the folder in another way.
    QString localCopy() const { return data.path() + "/nas/" + DATA_ID; }
    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    QString lineOf(quint64 id) { return lines.of(id); }

    // After a failed fetch: the reject text, the 5032 line and no copy.
    void expectRejected(const char* errorText = "rejected by storage")
    {
        EXPECT_EQ(variable("nas_error"), QVariant(errorText));
        EXPECT_FALSE(context.m_variables.contains("local_path"));
        EXPECT_FALSE(QFileInfo::exists(localCopy()));
        EXPECT_EQ(lineOf(5032), "[WARNING] (core.workflow) Failed to get file from NAS, data_id='" + DATA_ID
                                    + "' [msgid: 5032]");
    }

    nastest::NewLines lines;
    // Declared before storage, whose initializer takes its path. Destruction runs in reverse, so
    // the client is gone before the folder is removed, and the context and the registry go before
    // the client they point to.
    QTemporaryDir data;
    CoreNetWorkedStorage storage{data.path()};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// Our module on a temporary shared folder.
class NasFileBlocksIT : public NasBlocksFixture
{
protected:
    // The module is set up before the client is connected to the manager. A failed ASSERT here
    // makes googletest skip the test body, but TearDown still runs.
    void SetUp() override
    {
        NasBlocksFixture::SetUp();
        ASSERT_TRUE(root.isValid());
        manager.init({{tesk::nsh2::moduleName(), QVariantMap{{"host", root.path()}, {"worker_count", 2}}}});
        ASSERT_TRUE(storage.init(&manager));
    }
    // Also runs after a test that has already called deinit() itself, so a second call has to be
    // harmless.
    void TearDown() override { manager.deinit(); }

    // Uploads content in three steps that share one request: open it with the exact size, write
    // the bytes, then finalize to learn the storage id that get() and the delete block take. It
    // uses storage directly and not the registry, so it works even while the context has no client
    // to offer.
    QString stored(const QByteArray& content)
    {
        std::shared_ptr<CoreNetworkedStorageRequest> request;
        nas::initializePostNasRequest(&storage, NASProcessFileType::ORIGIN, "f", DATA_ID, quint64(content.size()),
                                      "application/octet-stream", request);
        nas::writeFileUsingNasStorage(request, content);
        QString id;
        nas::finalizeFileUsingNasStorage(request, id);
        return id;
    }

    // The shared folder of the module, apart from the client's data folder. A stored file lies in
    // it as files/ followed by its id.
    QTemporaryDir root;
    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::nsh2::moduleName()},
                                              QStringLiteral(QUILLON_MODULE_DIR)};
};

// Fetches the same file over three different leftovers at the destination. Writing through an
// existing link would change the outside file, so the copy has to end up as a regular file of its
// own.
TEST_F(NasFileBlocksIT, TheStoredFileIsWrittenUnderItsDataIdReplacingWhatAnEarlierDeliveryLeft)
{
    const QByteArray content = testsupport::patternedBytes(1536 * 1024, 9);
    const QString id = stored(content);
    const QString outside = data.path() + "/outside.bin";
    ASSERT_TRUE(writeFile(outside, "not to be touched"));
    enum class Left { Nothing, LongerFile, LinkOutside };
    for (const Left left : {Left::Nothing, Left::LongerFile, Left::LinkOutside}) {
        SCOPED_TRACE(int(left));
        // Clears the copy made by the pass before. There is none on the first pass, so the result
        // isn't checked; a link would be removed without its target.
        QFile::remove(localCopy());
        if (left == Left::LongerFile) {
            // The leftover is 3 MiB and the fetched file 1.5 MiB, so overwriting without
            // truncation would leave a tail of old bytes and fail the content check.
            ASSERT_TRUE(writeFile(localCopy(), testsupport::patternedBytes(3 * 1024 * 1024, 1)));
        }
        if (left == Left::LinkOutside) {
            ASSERT_TRUE(QFile::link(outside, localCopy()));
        }
        EXPECT_TRUE(get(id));
        EXPECT_EQ(variable("local_path"), QVariant(localCopy()));
        EXPECT_FALSE(context.m_variables.contains("nas_error"));
        const QFileInfo copy(localCopy());
        EXPECT_FALSE(copy.isSymLink());
        EXPECT_TRUE(contentOf(localCopy()) == content);
        // Qt reports the current user's rights in separate bits beside the owner's. With those
        // masked out, the comparison is of owner, group and others alone: the copy must be mode
        // 0600, closed to everybody but its owner.
        EXPECT_EQ(copy.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                  QFile::ReadOwner | QFile::WriteOwner);
        EXPECT_EQ(contentOf(outside), "not to be touched");
        EXPECT_EQ(lineOf(5033), "[DEBUG] (core.workflow) NAS file processed, data_id='" + DATA_ID + "' [msgid: 5033]");
    }
}

// The limit counts MiB, and the type held by the QVariant decides whether it counts at all. A
// limit of 1 allows 1048576 bytes and rejects 1048577, while a double or a signed zero is ignored
// and lets the larger file through.
TEST_F(NasFileBlocksIT, OnlyAnUnsignedSixtyFourBitReferenceSetsALimitAndALengthEqualToItPasses)
{
    // Keyed by length, so a case picks its file by size. A size without an entry here would give
    // an empty id and fail for another reason.
    const QMap<int, QString> ids{{0, stored(QByteArray())},
                                 {1048576, stored(testsupport::patternedBytes(1048576, 2))},
                                 {1048577, stored(testsupport::patternedBytes(1048577, 3))}};
    // The casts in the limit column are the point of the cases: a plain 0 becomes an int and sets
    // no limit, qulonglong(0) allows just an empty file. In the overflow case 2^60 MiB are 2^80
    // bytes, which wrap to 0 in 64 bits; a limit computed that way would reject the file instead
    // of passing it.
    const struct
    {
        const char* what;
        int size;
        QVariant limit;
        bool tooBig;
    } cases[] = {
        {"no limit", 1048577, QVariant(), false},
        {"a double", 1048577, 0.5, false},
        {"a signed 64-bit integer", 1048577, qlonglong(0), false},
        {"an int", 1048577, 0, false},
        {"a limit in MiB too large to count in bytes", 1048577, qulonglong(1) << 60, false},
        {"a length equal to the limit", 1048576, qulonglong(1), false},
        {"an empty file under a limit of nothing", 0, qulonglong(0), false},
        {"one byte more", 1048577, qulonglong(1), true},
        {"a byte over a limit of nothing", 1048576, qulonglong(0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy left by an accepted case would make expectRejected() fail in a later one, and
        // would make a fetch that wrote nothing look successful.
        QFile::remove(localCopy());
        EXPECT_TRUE(get(ids.value(c.size), c.limit));
        if (c.tooBig) {
            EXPECT_EQ(lineOf(5037), "[WARNING] (core.workflow) Request exceed max file size [msgid: 5037]");
            expectRejected("too large for the rule");
        } else {
            EXPECT_EQ(variable("local_path"), QVariant(localCopy()));
            EXPECT_EQ(QFileInfo(localCopy()).size(), c.size);
            EXPECT_FALSE(context.m_variables.contains("nas_error"));
        }
    }
}

TEST_F(NasFileBlocksIT, AnUnknownIdAndARefusedOpeningGiveTheRejectText)
{
    // The id has the required 64 digits, so it gets past the check on its form and the storage
    // itself answers. The error text in the line is empty because an answer did arrive and just
    // its status was wrong.
    EXPECT_TRUE(get(QString(64, 'a')));
    EXPECT_EQ(lineOf(5036),
              "[WARNING] (core.workflow) Getting request headers failed, http_code='404', error='' [msgid: 5036]");
    expectRejected();

    // A module that is not set up refuses every opening.
    manager.deinit();
    EXPECT_TRUE(get(QString(64, 'a')));
    EXPECT_EQ(lineOf(5034), "[WARNING] (core.workflow) Failed to initiate request to NAS server, "
                            "error='The nsh2 module is not set up' [msgid: 5034]");
    expectRejected();
}

// The second delete is a complete exchange answered with 404, and still counts as a failure: the
// block doesn't treat an already missing file as deleted.
TEST_F(NasFileBlocksIT, ADeleteOfAStoredFileSucceedsOnceAndThenFindsNothing)
{
    const QString id = stored("to be deleted");
    context.insert("stored_id", id);
    const QVariantMap options{{"file_id", "&stored_id"}};
    EXPECT_TRUE(run("DeleteFileFromNAS", options));
    EXPECT_EQ(lineOf(5008), "[DEBUG] (core.workflow) Delete request successfully, http_code='200', file_id='" + id
                                + "' [msgid: 5008]");
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/files/" + id));
    // Same options and same id as before, so the changed result comes from the stored file being
    // gone.
    EXPECT_FALSE(run("DeleteFileFromNAS", options));
    EXPECT_EQ(lineOf(5007),
              "[WARNING] (core.workflow) Delete request failed, http_code='404', file_id='" + id + "' [msgid: 5007]");
}

TEST_F(NasFileBlocksIT, TheLocalCopyIsRemovedAndALinkGoesWithoutItsTarget)
{
    // The fetch puts a real copy in the work folder, so the first removal is of a file the get
    // block itself has written.
    ASSERT_TRUE(get(stored("fetched")));
    context.insert("copy", localCopy());
    const QVariantMap options{{"nas_local_file_path", "&copy"}};
    EXPECT_TRUE(run("DeleteNasLocalFile", options));
    EXPECT_FALSE(QFileInfo::exists(localCopy()));

    // A path with nothing behind it is a failure with a warning, not a silent success.
    EXPECT_FALSE(run("DeleteNasLocalFile", options));
    EXPECT_EQ(lineOf(4920), "[WARNING] (core.workflow) Failed to delete local source NAS file, file_path='"
                                + localCopy() + "' [msgid: 4920]");

    const QString target = data.path() + "/target.bin";
    ASSERT_TRUE(writeFile(target, "target"));
    // Readable by group and others, unlike a fetched copy. If the block changed the mode through
    // the link before removing it, the comparison at the end would show it.
    const QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    ASSERT_TRUE(QFile::setPermissions(target, permissions));
    ASSERT_TRUE(QFile::link(target, localCopy()));
    EXPECT_TRUE(run("DeleteNasLocalFile", options));
    // isSymLink() looks at the link itself, whereas exists() follows it to the target.
    EXPECT_FALSE(QFileInfo(localCopy()).isSymLink());
    EXPECT_EQ(contentOf(target), "target");
    EXPECT_EQ(QFileInfo(target).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), permissions);
}

// The block may delete files below the work folder and nothing else. The cases cover paths whose
// text seems to lie inside while the file doesn't, and folders, which are refused even inside. An
// accepted deletion comes last, since it changes the tree that the loop compares with.
TEST_F(NasFileBlocksIT, APathOutsideTheWorkFolderIsNeverTouched)
{
    const QString work = data.path() + "/nas";
    const QString outside = data.path() + "/outside.bin";
    ASSERT_TRUE(writeFile(outside, "outside"));
    ASSERT_TRUE(QFile::setPermissions(outside, QFile::ReadOwner | QFile::WriteOwner));
    // The link leads from the work folder back to its parent, so work/up/outside.bin is the
    // outside file although its path begins with the work folder's. It can be made here before any
    // fetch because the work folder already exists after SetUp.
    ASSERT_TRUE(QFile::link(data.path(), work + "/up"));
    ASSERT_TRUE(QDir().mkpath(work + "/sub"));
    const QString inSubfolder = work + "/sub/kept.bin";
    ASSERT_TRUE(writeFile(inSubfolder, "inner"));
    // A folder whose name only begins with the work folder's is outside it.
    ASSERT_TRUE(QDir().mkpath(work + "X"));
    ASSERT_TRUE(writeFile(work + "X/kept.bin", "beside"));
    // Taken once everything has been laid out; a file or folder created after this would make each
    // comparison in the loop fail.
    const QStringList before = testsupport::treeOf(data.path());
    const struct
    {
        const char* what;
        QString path;
    } cases[] = {
        {"beside the work folder", outside},
        {"up and out", work + "/../outside.bin"},
        {"through a linked folder", work + "/up/outside.bin"},
        {"relative", "outside.bin"},
        {"the work folder itself", work},
        {"the work folder with a trailing dot", work + "/."},
        {"a folder inside", work + "/sub"},
        {"a folder named by its parent", work + "/sub/.."},
        {"in a sibling folder whose name begins with the work folder's", work + "X/kept.bin"},
        {"up and into that sibling", work + "/../nasX/kept.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        context.insert("copy", c.path);
        EXPECT_FALSE(run("DeleteNasLocalFile", {{"nas_local_file_path", "&copy"}}));
        // The line carries the path as it was given, with its dots and links unresolved.
        EXPECT_EQ(lineOf(4920), "[WARNING] (core.workflow) Failed to delete local source NAS file, file_path='"
                                    + c.path + "' [msgid: 4920]");
        EXPECT_EQ(contentOf(outside), "outside");
        // Every entry keeps its mode too: nothing is prepared for removal.
        EXPECT_EQ(testsupport::treeOf(data.path()), before);
    }
    // Below the work folder is inside it.
    context.insert("copy", inSubfolder);
    // Shows that the refusals above aren't a refusal of everything: a file in a real subfolder is
    // accepted.
    EXPECT_TRUE(run("DeleteNasLocalFile", {{"nas_local_file_path", "&copy"}}));
    EXPECT_FALSE(QFileInfo::exists(inSubfolder));
}

TEST_F(NasFileBlocksIT, WithoutTheStorageClientEveryBlockFailsAfterTheRegistrysWarning)
{
    tesk::ServiceRegistry none;
    // An empty registry replaces the fixture's. The upload in the next statement still works, as
    // stored() doesn't go through the context.
    context.m_services = &none;
    EXPECT_TRUE(get(stored("unreachable")));
    expectRejected();
    context.insert("name", localCopy());
    // file_id still holds the id that get() put there, and that file does exist in the storage, so
    // the failure comes from the missing client.
    EXPECT_FALSE(run("DeleteFileFromNAS", {{"file_id", "&file_id"}}));
    // The fetch left no local copy, so this would fail with a client too. The registry's warning
    // counted below is what shows where the block stopped.
    EXPECT_FALSE(run("DeleteNasLocalFile", {{"nas_local_file_path", "&name"}}));
    const QList<QString> warnings = lines.capture().linesWithId(4756);
    // The total and the count of one per block belong together: a block that warned twice can't
    // make up for one that didn't warn.
    ASSERT_EQ(warnings.size(), 3);
    for (const char* block : {"GetFileFromNAS", "DeleteFileFromNAS", "DeleteNasLocalFile"}) {
        EXPECT_EQ(std::count_if(warnings.cbegin(), warnings.cend(),
                                [&](const QString& line) {
                                    return line.contains(QStringLiteral("block='%1', service='tesk::core::"
                                                                        "CoreNetWorkedStorage'")
                                                             .arg(QLatin1String(block)));
                                }),
                  1)
            << block;
    }
}

// The answers our module never gives, from the scripted stand-in.
class NasFileBlocksScriptedIT : public NasBlocksFixture
{
protected:
    // The client has to be registered before the scripted peer is connected to it, and answers are
    // set later by each test.
    void SetUp() override
    {
        NasBlocksFixture::SetUp();
        scripted.start(storage);
    }
    void TearDown() override { scripted.stop(); }

    void answerStreams(const QVariantList& answers) const { scripted.answerStreams(answers); }

    // The request bookings and the cancellations since the last look.
    std::pair<int, int> openedAndCancelled()
    {
        // First is the number of openings, second the number of cancellations. A fetch stopped by
        // its size gives (1, 1), an id refused beforehand (0, 0).
        std::pair<int, int> counts{0, 0};
        for (const QVariant& message : nsh2.messages()) {
            const QVariantMap map = message.toMap();
            const int id = map.value(key::mid()).toInt();
            // An opening counts just when the message has a context entry, and an end just when
            // its input asks for cancellation, so a stream that ends normally adds nothing to the
            // second number.
            if (id == mid::OpenRequest && map.contains("context"))
                ++counts.first;
            if (id == mid::EndRequest && map.value(key::input()).toMap().value(key::cancel()).toBool())
                ++counts.second;
        }
        return counts;
    }

    nastest::ScriptedNsh2 scripted;
    EkmControl& nsh2 = scripted.control;
};

using ShortWaits = tesk::core::nas::internal::WaitTimeoutOverride;
// Long enough for an answer that comes on a loaded machine.
constexpr int SHORT_WAIT_MS = 1500;

TEST_F(NasFileBlocksScriptedIT, TheFetchAsksForAnOriginFileAndWritesABodyWithoutALength)
{
    // The first argument of a piece tells whether more follows. The empty piece in the middle is
    // marked 1 and so must not end the body, and "ab" and "cd" are joined to "abcd".
    answerStreams({ack(1, 0), head(200), piece(1, "ab"), piece(1, ""), piece(0, "cd")});
    // No announced length is never over a limit.
    EXPECT_TRUE(get(QString(64, '7'), qulonglong(0)));
    EXPECT_EQ(contentOf(localCopy()), "abcd");
    EXPECT_EQ(variable("local_path"), QVariant(localCopy()));
    const QList<QVariantMap> opened = nastest::openedInputs(nsh2);
    ASSERT_EQ(opened.size(), 1);
    // The full description is compared, so an additional header or a changed address fails the
    // test as well as a missing one.
    EXPECT_EQ(ekmtest::describe(opened.first()),
              QStringList({"headers (QVariantMap):", "  file_process_type (QString): ORIGIN", "method (QString): GET",
                           "url (QString): /file/" + QString(64, '7')}));
}

TEST_F(NasFileBlocksScriptedIT, AnOversizedFileIsCancelledBeforeAnythingIsWritten)
{
    // The head announces 1048577 bytes but the body has a single one. The rejection can therefore
    // come from the announced length alone, not from counting what arrives.
    answerStreams({ack(1, 0), head(200, {{"content-length", qulonglong(1048577)}}), piece(0, "x")});
    EXPECT_TRUE(get(QString(64, '7'), qulonglong(1)));
    EXPECT_EQ(lineOf(5037), "[WARNING] (core.workflow) Request exceed max file size [msgid: 5037]");
    expectRejected("too large for the rule");
    // One opening and one cancellation: the fetch gives the stream up explicitly rather than
    // reading it to its end.
    EXPECT_EQ(openedAndCancelled(), std::make_pair(1, 1));
}

TEST_F(NasFileBlocksScriptedIT, AnErrorStatusWithABodyLeavesNoLocalFile)
{
    // The body has exactly the five bytes announced and is complete, so the status is the sole
    // reason for the failure.
    answerStreams({ack(1, 0), head(500, {{"content-length", 5}}), piece(0, "oops!")});
    EXPECT_TRUE(get(QString(64, '7')));
    EXPECT_EQ(lineOf(5036),
              "[WARNING] (core.workflow) Getting request headers failed, http_code='500', error='' [msgid: 5036]");
    expectRejected();
}

// Each case fails one stage later than the one before: opening, acknowledgement, head, body. The
// stage decides the log line, while the reject text is the same for all.
TEST_F(NasFileBlocksScriptedIT, AFetchThatFailsOnTheWayGivesTheRejectTextAndRemovesAPartialCopy)
{
    // Two of the cases end by a wait running out, so the override has to stay alive for the whole
    // loop.
    const ShortWaits shortWaits(SHORT_WAIT_MS);
    // In the last case six bytes are announced and three arrive, marked as having more to come, so
    // a partial copy has to be cleaned up. A head that never came is logged as http_code 0 with an
    // error text, unlike a bad status, which has a code and no text.
    const struct
    {
        const char* what;
        QVariantMap bookingReply;
        QVariantList answers;
        quint64 id;
        const char* line;
    } cases[] = {
        {"a refused opening", {{key::rc(), -1}, {key::error(), "no room for streams"}}, {}, 5034,
         "[WARNING] (core.workflow) Failed to initiate request to NAS server, error='no room for streams' [msgid: 5034]"},
        {"no acknowledgement", {{key::rc(), 0}}, {failed(-1, "stream refused")}, 5035,
         "[WARNING] (core.workflow) Request to NAS server failed, error='stream refused' [msgid: 5035]"},
        {"no head", {{key::rc(), 0}}, {ack(1, 0)}, 5036,
         "[WARNING] (core.workflow) Getting request headers failed, http_code='0', error='wait timeout' [msgid: 5036]"},
        {"a lost chunk", {{key::rc(), 0}}, {ack(1, 0), head(200, {{"content-length", 6}}), piece(1, "abc")}, 5038,
         "[WARNING] (core.workflow) Request to NAS server failed, error='wait timeout' [msgid: 5038]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Scripts the reply to the opening together with the stream after it, because here the
        // opening itself may be refused. A refused one has no stream answers.
        nsh2.scriptBooking(mid::OpenRequest, c.bookingReply, {EkmControl::streamOf(c.answers)});
        EXPECT_TRUE(get(QString(64, '7')));
        EXPECT_EQ(lineOf(c.id), c.line);
        expectRejected();
    }
}

TEST_F(NasFileBlocksScriptedIT, IdsThatCouldSteerAPathAreRefusedBeforeAnyRequest)
{
    // A fetch that slipped past the check would succeed and write a file, so the script makes a
    // missing refusal visible.
    answerStreams({ack(1, 0), head(200), piece(0, "body")});
    const QString storageId(64, '7');
    // Several bad ids have the right length, so a check of length alone would pass them: the
    // escaping data id has 32 characters, and "../files/" with 55 digits or 60 digits with "?a=b"
    // make 64. The others are off by one digit or differ in case.
    const struct
    {
        const char* what;
        QString dataId;
        QString fileId;
    } cases[] = {
        {"a data id leaving the folder", "../escape0123456789abcdef0123456", storageId},
        {"an upper-case data id", DATA_ID.toUpper(), storageId},
        {"a data id of 31 digits", DATA_ID.left(31), storageId},
        {"a data id of 33 digits", DATA_ID + "0", storageId},
        {"a data id with a slash", DATA_ID.left(31) + "/", storageId},
        {"a storage id with a path", DATA_ID, "../files/" + storageId.left(55)},
        {"a storage id of 63 digits", DATA_ID, storageId.left(63)},
        {"a storage id with a query", DATA_ID, storageId.left(60) + "?a=b"},
    };
    // The whole data folder is compared, since localCopy() knows just DATA_ID and an escaping id
    // would write next to the work folder, not in it.
    const QStringList before = testsupport::treeOf(data.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        context.insert("data_id", c.dataId);
        EXPECT_TRUE(get(c.fileId));
        EXPECT_EQ(variable("nas_error"), QVariant("rejected by storage"));
        EXPECT_FALSE(context.m_variables.contains("local_path"));
        // Neither an opening nor a cancellation: the ids are turned down before the peer hears of
        // them.
        EXPECT_EQ(openedAndCancelled(), std::make_pair(0, 0));
        EXPECT_EQ(testsupport::treeOf(data.path()), before);
    }
}

// Follows the same stages as the fetch, but the block returns false and its lines name the storage
// id. Status 204 is a success in HTTP and is still a failure here, as 200 alone is accepted.
TEST_F(NasFileBlocksScriptedIT, ADeleteFailsForEveryAnswerButStatus200)
{
    const ShortWaits shortWaits(SHORT_WAIT_MS);
    const QString id(64, '5');
    const QString named = "file_id='" + id + "'";
    const struct
    {
        const char* what;
        QVariantMap bookingReply;
        QVariantList answers;
        quint64 logId;
        QString line;
    } cases[] = {
        {"a refused opening", {{key::rc(), -1}, {key::error(), "no room for streams"}}, {}, 5004,
         "[WARNING] (core.workflow) Failed to initiate request to NAS server, " + named
             + ", error='no room for streams' [msgid: 5004]"},
        {"no acknowledgement", {{key::rc(), 0}}, {failed(-1, "stream refused")}, 5005,
         "[WARNING] (core.workflow) Request to NAS server failed, " + named + ", error='stream refused' [msgid: 5005]"},
        {"no head", {{key::rc(), 0}}, {ack(1, 0)}, 5006,
         "[WARNING] (core.workflow) Getting response code and headers failed, http_code='0', " + named
             + ", error='wait timeout' [msgid: 5006]"},
        {"status 204", {{key::rc(), 0}}, {ack(1, 0), head(204)}, 5007,
         "[WARNING] (core.workflow) Delete request failed, http_code='204', " + named + " [msgid: 5007]"},
    };
    context.insert("stored_id", id);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nsh2.scriptBooking(mid::OpenRequest, c.bookingReply, {EkmControl::streamOf(c.answers)});
        nsh2.messages();
        EXPECT_FALSE(run("DeleteFileFromNAS", {{"file_id", "&stored_id"}}));
        EXPECT_EQ(lineOf(c.logId), c.line);
    }
    // The delete carries no headers.
    answerStreams({ack(1, 0), head(200)});
    // Discards the messages recorded by the loop, so that the list of openings below holds this
    // delete alone.
    nsh2.messages();
    EXPECT_TRUE(run("DeleteFileFromNAS", {{"file_id", "&stored_id"}}));
    const QList<QVariantMap> opened = nastest::openedInputs(nsh2);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(ekmtest::describe(opened.first()),
              QStringList({"headers (QVariantMap):", "method (QString): DELETE", "url (QString): /file/" + id}));
}

} // namespace nasfileblocks_it
