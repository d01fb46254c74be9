// The data-transfer base through a subclass whose chunks come from a script,
// on our engine-kernel module with a resource folder of the test's own; the
// kernel answers the module never gives on demand come from the scripted
// stand-in, whose received commands show what the block asked for.

#include "core/intake/transferfileabstractblock.h"

#include "../ekm/fakeekm.h"
#include "support/ekmtestsupport.h"

#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "core/engines/coreenginekernel.h"
#include "support/qtprinters.h"
#include "support/restsocketpeer.h"
#include "support/rowname.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <memory>
#include <limits>
#include <optional>

namespace transferfileabstractblock_it {

using tesk::core::Hashes;
using tesk::core::TransferFileAbstractBlock;
using Status = TransferFileAbstractBlock::TransferStatus;

// One step of the scripted stream.
struct Chunk
{
    // The rows fill this struct by position, so {"def", true, true} is a last chunk that is also
    // flagged aborted. Moving or inserting a field changes the meaning of existing rows, often
    // without a compile error.
    QByteArray bytes = {};
    bool last = false;
    bool aborted = false;
    // Throws as a lost front end does instead of giving a chunk.
    bool throws = false;
    // Asks the running thread to stop after handing the chunk out.
    bool stop = false;
};

// What the scripted subclass does at each hook. It is filled by position too: {{{"abc", false,
// true}}, 3, true, "SIZE"} is one aborted chunk, a declared size of 3 and an init that succeeds
// but leaves the reason "SIZE".
struct Script
{
    QList<Chunk> chunks = {};
    // Handed to the base as the data size and never compared here with the bytes of the chunks, so
    // a script may declare 42 and stream nothing.
    quint64 declaredSize = 0;
    bool initResult = true;
    // Set on the block even when init succeeds, which lets a test see whether a later failure
    // keeps or replaces a reason that was there before.
    QString initReason = {};
    int initCode = 0;
    bool skipHash = false;
    bool completedResult = true;
    bool hashResult = true;
};

// What the subclass was told.
struct Seen
{
    // Counts the reads and is also the index of the next chunk in the script. A read that throws
    // is counted as well.
    int chunksRead = 0;
    // One entry per call of the completion step, in order. Empty means the base never reached that
    // step.
    QList<Status> statuses;
    // Stays unset when the digests were never handed over, which is how a failed hashing differs
    // from digests the subclass refused.
    std::optional<Hashes> hashes;
    bool deinit = false;
};

// Plays the script through the base's virtual hooks and notes each outcome in Seen. The script is
// copied but Seen is held by reference, since the block is gone by the time the test looks at it;
// Seen must therefore outlive the block.
class ScriptedTransferBlock : public TransferFileAbstractBlock
{
public:
    ScriptedTransferBlock(tesk::workflow::WorkflowContext& context, const Script& script, Seen& seen)
        : TransferFileAbstractBlock(context)
        , m_script(script)
        , m_seen(seen)
    {
    }

protected:
    bool init() override
    {
        if (m_script.skipHash)
            setSkipHash();
        // Reason and code are set whatever init returns. With a false result they are what the
        // base writes out; with a true result they wait for a later failure.
        errorReason = m_script.initReason;
        errorCode = m_script.initCode;
        return m_script.initResult;
    }
    bool deinit() override
    {
        m_seen.deinit = true;
        return true;
    }
    quint64 getDataSize() override { return m_script.declaredSize; }
    QByteArray getDataChunk(bool* last, bool* aborted) override
    {
        // Reading past the end of the script gives an empty last chunk, so a loop that asks for
        // too much ends instead of spinning. The surplus read still shows in chunksRead.
        const Chunk chunk = m_script.chunks.value(m_seen.chunksRead++, Chunk{{}, true});
        // Thrown before the two flags are written, so the base gets neither bytes nor flags from
        // this read.
        if (chunk.throws)
            throw tesk::Exception(QStringLiteral("Cannot read message from Frontend"), 0);
        // The request is made while the chunk is still being handed out, so this chunk arrives
        // normally and the base can notice the stop only afterwards.
        if (chunk.stop)
            QThread::currentThread()->requestInterruption();
        *last = chunk.last;
        *aborted = chunk.aborted;
        return chunk.bytes;
    }
    bool handleHashResult(const Hashes& hashes) override
    {
        m_seen.hashes = hashes;
        return m_script.hashResult;
    }
    bool handleTransferCompleted(Status status) override
    {
        m_seen.statuses.append(status);
        return m_script.completedResult;
    }

private:
    const Script m_script;
    Seen& m_seen;
};

// Names the variables the block writes its file id, reason and code to. The file_info.* variables
// the tests check are not among these options.
const QVariantMap OPTIONS{{"file_id", "file.id"}, {"error_reason", "file.error"}, {"error_code", "file.code"}};

// Digests computed by Qt from the bytes the test sent, in lower-case hex, as a reference
// independent of the module's own hashing.
QString hex(const QByteArray& bytes, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
}

// Runs the block on a thread of its own, as an executor does (a stop request
// has no effect on the main thread); the transition it took.
bool runOnOwnThread(tesk::workflow::WorkflowContext& context, const Script& script, Seen& seen,
                    const QVariantMap& options = OPTIONS)
{
    // Starts as false, so a block that never gets to its end does not read as a success. The
    // worker writes it by reference and it is read after the wait.
    bool result = false;
    const std::unique_ptr<QThread> thread(QThread::create([&] {
        // The block is built and destroyed inside the thread, so whatever its destructor does has
        // happened before the wait returns and the test looks at files or commands.
        ScriptedTransferBlock block(context, script, seen);
        result = block.start(options);
    }));
    thread->start();
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns bool.
    EXPECT_TRUE(thread->wait(QDeadlineTimer(60000)));
    return result;
}

class TransferFileAbstractBlockIT : public ekmtest::EkmFixture
{
protected:
    void SetUp() override
    {
        EkmFixture::SetUp();
        // The block finds the kernel through the context's service registry; without this entry it
        // fails at once. The context keeps a plain pointer to the registry, so both are members of
        // the fixture.
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        context.m_services = &services;
    }

    // The files the module holds in its resource folder.
    QStringList heldFiles() const { return ekmtest::heldResources(resourceRoot); }

    // A variable that was never written comes back as an invalid QVariant, which the row tests
    // compare with directly.
    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(TransferFileAbstractBlockIT, ChunksBecomeOneStoredFileWhoseIdDigestsAndTimesAreHandedOn)
{
    const QByteArray body = ekmtest::randomBytes(3 * 65536, 91);
    Script script;
    script.declaredSize = quint64(body.size());
    // Three pieces of 65536 bytes at offsets 0, 65536 and 131072; the last mid() runs to the end
    // of the body and carries the last flag. A lost, doubled or reordered piece would change the
    // digests and the stored bytes.
    script.chunks = {{body.left(65536)}, {body.mid(65536, 65536)}, {body.mid(131072), true}};
    Seen seen;
    // Taken around the whole run, so the start time the block writes must lie between the two
    // readings.
    const quint64 before = quint64(QDateTime::currentMSecsSinceEpoch());
    ASSERT_TRUE(runOnOwnThread(context, script, seen));
    const quint64 after = quint64(QDateTime::currentMSecsSinceEpoch());

    EXPECT_EQ(seen.statuses, QList<Status>{TransferFileAbstractBlock::Completed});
    EXPECT_TRUE(seen.deinit);
    ASSERT_TRUE(seen.hashes);
    EXPECT_EQ(seen.hashes->md5, hex(body, QCryptographicHash::Md5));
    EXPECT_EQ(seen.hashes->sha1, hex(body, QCryptographicHash::Sha1));
    EXPECT_EQ(seen.hashes->sha256, hex(body, QCryptographicHash::Sha256));

    // The id written is the stored file's, which holds the bytes.
    const QString fileId = variable("file.id").toString();
    // The path is looked up by the very id the block wrote, which proves that the id is usable
    // with the kernel and not merely present.
    QVariantMap path;
    QString error;
    ASSERT_TRUE(kernel.getResourcePath(fileId, path, error)) << error.toStdString();
    QFile stored(path.value(QStringLiteral("resource_path")).toString());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), body);
    // The resource the chunks went into and the file that was stored leave a single file between
    // them.
    EXPECT_EQ(heldFiles().size(), 1);

    // The types are checked apart from the values, because toLongLong() and toULongLong() would
    // also convert a number of another type. The hash time is signed, the start time unsigned.
    EXPECT_EQ(variable("file_info.hash_time").typeId(), QMetaType::LongLong);
    // Zero is allowed, since hashing so small a body may take less than the clock can show.
    EXPECT_GE(variable("file_info.hash_time").toLongLong(), 0);
    EXPECT_EQ(variable("file_info.start_time").typeId(), QMetaType::ULongLong);
    EXPECT_GE(variable("file_info.start_time").toULongLong(), before);
    EXPECT_LE(variable("file_info.start_time").toULongLong(), after);
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("file.error")));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("file.code")));
}

// Every way a transfer ends, with what the subclass is told, the reason
// written and whether the module keeps a file.
struct EndRow
{
    const char* name;
    Script script;
    // Empty when the transfer ends before the completion step, as with a refused init or a chunk
    // that throws.
    QList<Status> statuses;
    // Absent: no reason written.
    std::optional<QString> reason;
    // Stands for two things at once: that a file id was written and that the module holds exactly
    // one file.
    bool stored;
    // What start() returns. A transfer that fails or is aborted still takes the normal transition
    // and reports through the reason; of these rows, just the exception gives false.
    bool transition = true;
    std::optional<int> code = std::nullopt;
};

// Lets GoogleTest name a failing row; without it the parameter would be printed as raw bytes.
void PrintTo(const EndRow& row, std::ostream* os)
{
    *os << row.name;
}

class TransferEndsIT : public TransferFileAbstractBlockIT, public ::testing::WithParamInterface<EndRow>
{
};

// Runs one row and compares everything a transfer can leave behind: transition, statuses, reason,
// code, file id, files on disk and log lines.
TEST_P(TransferEndsIT, LeaveTheReasonTheStatusAndAFileOnlyWhenComplete)
{
    const EndRow& row = GetParam();
    Seen seen;
    EXPECT_EQ(runOnOwnThread(context, row.script, seen), row.transition);
    EXPECT_EQ(seen.statuses, row.statuses);
    // Invalid: not written.
    EXPECT_EQ(variable("file.error"), row.reason ? QVariant(*row.reason) : QVariant());
    EXPECT_EQ(variable("file.code"), row.code ? QVariant(*row.code) : QVariant());
    EXPECT_EQ(context.m_variables.contains(QStringLiteral("file.id")), row.stored);
    EXPECT_EQ(heldFiles().size(), row.stored ? 1 : 0) << heldFiles().join(QLatin1Char(' ')).toStdString();
    // The one row that stores a file streams no bytes, so the digest expected here is that of
    // empty input. A stored row with content would need its own digest.
    if (row.stored) {
        ASSERT_TRUE(seen.hashes);
        EXPECT_EQ(seen.hashes->md5, hex(QByteArray(), QCryptographicHash::Md5));
    }
    const bool aborted = row.statuses == QList<Status>{TransferFileAbstractBlock::Aborted};
    // The rows where init refuses have no chunks, and last() must not be called on an empty list.
    const bool flagged = !row.script.chunks.isEmpty() && row.script.chunks.last().aborted;
    // An abort flagged by the chunk source is logged under 4728, while one caused by a stop
    // request is not, although both end with the same status.
    EXPECT_EQ(log.countId(4728), aborted && flagged ? 1 : 0);
    // Logged once when the completion step returns false. A refusal of the digests does not count
    // here.
    EXPECT_EQ(log.countId(4731), row.script.completedResult ? 0 : 1);
}

const Status COMPLETED = TransferFileAbstractBlock::Completed;
const Status ABORTED = TransferFileAbstractBlock::Aborted;

// Expected values follow the script in the order statuses, reason, stored, transition, code. A
// reason set by init survives an abort, while an abort without one writes "ABORTED"; a refused
// completion falls back to "UNKNOWN". Rows that do not set transition expect true.
INSTANTIATE_TEST_SUITE_P(
    Rows, TransferEndsIT,
    ::testing::Values(
        EndRow{"an empty stream is created closed and hashed", {{{{}, true}}}, {COMPLETED}, std::nullopt, true},
        EndRow{"a chunk marked last and aborted is an abort", {{{"abc"}, {"def", true, true}}, 6}, {ABORTED},
               QStringLiteral("ABORTED"), false},
        EndRow{"an abort keeps the reason set before", {{{"abc", false, true}}, 3, true, QStringLiteral("SIZE")},
               {ABORTED}, QStringLiteral("SIZE"), false},
        EndRow{"a stop request before the last chunk is an abort", {{{"abc", false, false, false, true}, {"def", true}}},
               {ABORTED}, QStringLiteral("ABORTED"), false},
        EndRow{"a refused completion fails the transfer",
               {{{"", true}}, 0, true, QString(), 0, false, false}, {COMPLETED}, QStringLiteral("UNKNOWN"), false},
        // The kernel made the file before the subclass refused its digests.
        EndRow{"refused digests destroy the stored file and say HASH",
               {{{"abc", true}}, 3, true, QString(), 0, false, true, false}, {COMPLETED}, QStringLiteral("HASH"),
               false},
        EndRow{"init refusing without a reason writes UNKNOWN", {{}, 0, false}, {}, QStringLiteral("UNKNOWN"),
               false},
        EndRow{"a code of 0 is not written", {{}, 0, false, QStringLiteral("SIZE"), 0}, {}, QStringLiteral("SIZE"),
               false},
        EndRow{"a code other than 0 is written", {{}, 0, false, QStringLiteral("SIZE"), 7}, {},
               QStringLiteral("SIZE"), false, true, 7},
        // The open resource goes although the base writes nothing.
        EndRow{"a chunk that throws takes the error transition", {{{"abc"}, {{}, false, false, true}}, 6}, {},
               std::nullopt, false, false}),
    testsupport::rowName<EndRow>);

// Skipping the hash does not skip the kernel's hash step, whose answer carries the file id; what
// goes missing is the time variable. So the id must still be written here.
TEST_F(TransferFileAbstractBlockIT, WithSkipHashNoHashTimeIsWrittenButTheStartTimeIs)
{
    Script script;
    script.skipHash = true;
    script.chunks = {{"abc", true}};
    Seen seen;
    ASSERT_TRUE(runOnOwnThread(context, script, seen));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("file_info.hash_time")));
    EXPECT_TRUE(context.m_variables.contains(QStringLiteral("file_info.start_time")));
    EXPECT_TRUE(context.m_variables.contains(QStringLiteral("file.id")));
}

TEST_F(TransferFileAbstractBlockIT, WithoutTheKernelServiceTheBlockFailsBeforeAnything)
{
    // Replaces the fixture's registry with an empty one for this test.
    tesk::ServiceRegistry empty;
    context.m_services = &empty;
    Seen seen;
    EXPECT_FALSE(runOnOwnThread(context, Script{}, seen));
    EXPECT_EQ(seen.chunksRead, 0);
    // Not even the start time or a reason is written, so the false transition is the one sign of
    // this failure.
    EXPECT_TRUE(context.m_variables.isEmpty());
}

// The kernel answers the real module never gives on demand.
class TransferKernelFailuresIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kernel.init(fake.manager.get());
        // Reading the messages also uses them up, so this drops whatever init sent and the tests
        // see the block's commands alone.
        fake.messages();
        // The tests below tie the numbers to steps: 1001 creates the resource, 1002 appends, 1003
        // closes, 1101 hashes and 1004 destroys. Creation answers with the resource id "r-1",
        // hashing with the different file id "f-1", so mixing the two up would show.
        fake.scriptCommand(1001, {{"rc", 0}, {"output", QVariantMap{{"resource_id", "r-1"}}}});
        fake.scriptCommand(1101, {{"rc", 0},
                                  {"output", QVariantMap{{"md5", "m"}, {"sha1", "s1"}, {"sha256", "s256"},
                                                         {"file_id", "f-1"}}}});
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        context.m_services = &services;
    }

    // The commands the module received since the last look, as "mid" or
    // "mid:resource_id".
    QStringList commands() const { return commandsOf(fake.messages()); }
    // Works on messages already fetched, for a test that needs both the command list and the
    // content of a command; a second fetch would find them gone.
    static QStringList commandsOf(const QVariantList& messages)
    {
        QStringList seen;
        for (const QVariant& message : messages) {
            const QVariantMap map = message.toMap();
            // A command without input or without a resource id gives an empty string here, as 1001
            // does because the id does not exist yet. Such a command is listed as "1001", a later
            // one as "1002:r-1".
            const QString resource =
                map.value(QStringLiteral("input")).toMap().value(QStringLiteral("resource_id")).toString();
            seen.append(map.value(QStringLiteral("mid")).toString()
                        + (resource.isEmpty() ? QString() : QLatin1Char(':') + resource));
        }
        return seen;
    }

    // The "timeout" of the hash command the module received.
    QVariant hashTimeout() const
    {
        // This fetch uses up the messages too, so commands() called afterwards for the same run
        // would not list them.
        for (const QVariant& message : fake.messages()) {
            const QVariantMap map = message.toMap();
            if (map.value(QStringLiteral("mid")).toInt() == 1101)
                return map.value(QStringLiteral("input")).toMap().value(QStringLiteral("timeout"));
        }
        // Without a hash command the result is invalid and equals no expected time-out, so the
        // comparison fails rather than passing by chance.
        return {};
    }

    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    testsupport::LogCapture log;
    // Declared before the kernel, which is given a plain pointer to its manager, so that it is
    // destroyed after the kernel.
    ekmtest::FakeEkm fake;
    tesk::core::CoreEngineKernel kernel{QVariantMap()};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(TransferKernelFailuresIT, AnEmptyStreamIsCreatedWithItsDeclaredSizeClosedAndHashedWithoutAnAppend)
{
    Seen seen;
    ASSERT_TRUE(runOnOwnThread(context, {{{{}, true}}, 42}, seen));
    // Fetched once and kept, because both the order of the commands and the input of the first one
    // are checked.
    const QVariantList messages = fake.messages();
    EXPECT_EQ(commandsOf(messages), (QStringList{"1001", "1003:r-1", "1101:r-1"}));
    // The 42 is the declared size, sent although the stream turns out to hold nothing.
    EXPECT_EQ(messages.first().toMap().value(QStringLiteral("input")),
              QVariant(QVariantMap{{"file_size", quint64(42)}, {"is_skip_hash", false}}));
    EXPECT_EQ(seen.statuses, QList<Status>{TransferFileAbstractBlock::Completed});
    EXPECT_EQ(variable("file.id"), QVariant(QStringLiteral("f-1")));
}

TEST_F(TransferKernelFailuresIT, ARefusedAppendStopsTheLoopAndDestroysTheResource)
{
    fake.scriptCommand(1002, {{"rc", -1}, {"error", "disk full"}});
    Seen seen;
    ASSERT_TRUE(runOnOwnThread(context, {{{"abc"}, {"def", true}}}, seen));
    EXPECT_EQ(seen.statuses, QList<Status>{TransferFileAbstractBlock::StoreFailed});
    // The second chunk is never asked for once the first could not be stored.
    EXPECT_EQ(seen.chunksRead, 1);
    // The resource is closed before it is destroyed, and no hash command is sent for it.
    EXPECT_EQ(commands(), (QStringList{"1001", "1002:r-1", "1003:r-1", "1004:r-1"}));
    // The module's own text, "disk full", goes to the log but not into the reason. A refused
    // creation differs: there the text becomes the reason.
    EXPECT_EQ(variable("file.error"), QVariant(QStringLiteral("UNKNOWN")));
    const QList<QString> lines = log.linesWithId(4729);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Store data chunk for disk issuse")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("disk full")));
}

TEST_F(TransferKernelFailuresIT, AFailedCloseIsLoggedAndTheTransferGoesOn)
{
    fake.scriptCommand(1003, {{"rc", -1}, {"error", "close failed"}});
    Seen seen;
    ASSERT_TRUE(runOnOwnThread(context, {{{"abc", true}}}, seen));
    // Hashing follows even though the close was refused, and its answer supplies the file id.
    EXPECT_EQ(commands(), (QStringList{"1001", "1002:r-1", "1003:r-1", "1101:r-1"}));
    EXPECT_EQ(variable("file.id"), QVariant(QStringLiteral("f-1")));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("file.error")));
    const QList<QString> lines = log.linesWithId(4730);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Close resource failed")));
}

TEST_F(TransferKernelFailuresIT, AFailedHashingStillWritesTheTimesDestroysTheResourceAndSaysHash)
{
    fake.scriptCommand(1101, {{"rc", -1}, {"error", "hash failed"}});
    for (const bool skipHash : {false, true}) {
        SCOPED_TRACE(skipHash ? "skip hash" : "hash");
        // The context is shared by both passes, so variables from the first would otherwise
        // satisfy the checks of the second.
        context.m_variables.clear();
        Seen seen;
        Script script{{{"abc", true}}};
        // Unlike an abort, a failed hashing overwrites a reason that was set before: "HASH" is
        // expected, not "EARLIER".
        script.initReason = QStringLiteral("EARLIER");
        script.skipHash = skipHash;
        ASSERT_TRUE(runOnOwnThread(context, script, seen));
        EXPECT_EQ(commands(), (QStringList{"1001", "1002:r-1", "1003:r-1", "1101:r-1", "1004:r-1"}));
        EXPECT_FALSE(seen.hashes);
        // After a failed hashing the block ends without calling deinit, so a subclass cannot rely
        // on it for clean-up on this path.
        EXPECT_FALSE(seen.deinit);
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("file.id")));
        EXPECT_EQ(variable("file.error"), QVariant(QStringLiteral("HASH")));
        EXPECT_TRUE(context.m_variables.contains(QStringLiteral("file_info.start_time")));
        EXPECT_EQ(context.m_variables.contains(QStringLiteral("file_info.hash_time")), !skipHash);
    }
}

TEST_F(TransferKernelFailuresIT, TheHashTimeOutGrowsWithWholeKibibytesBetweenOneDayAndTheCap)
{
    struct Row
    {
        const char* name;
        QVariant size;
        int frontendTimeout;
        quint64 timeout;
    };
    // The floor is 1440 times the front-end time-out: 60000 gives 86400000 ms, one day. Above it
    // the value grows by about 0.0328 ms per whole KiB on a base of about 87878, so 10000 KiB give
    // 87878 + 328 = 88206, more than the floor of 14400 for a time-out of 10. The cap is the
    // largest signed 32-bit number. Adding 1023 bytes stays just short of the next KiB.
    const Row rows[] = {
        {"no size", QVariant(), 60000, 86400000},
        {"a size that is no number", QStringLiteral("big"), 60000, 86400000},
        {"1023 bytes are no whole KiB", quint64(1023), 60000, 86400000},
        {"the last size on the floor", quint64(2631467140) * 1024 + 1023, 60000, 86400000},
        {"one KiB more", quint64(2631467141) * 1024, 60000, 86400001},
        {"the last size below the cap", quint64(65469383176) * 1024 + 1023, 60000, 2147483646},
        {"the cap", quint64(65469383177) * 1024, 60000, 2147483647},
        {"the largest size", std::numeric_limits<quint64>::max(), 60000, 2147483647},
        {"the floor follows the front-end time-out", QVariant(), 1000, 1440000},
        {"a short floor lets the size count", quint64(10000) * 1024, 10, 87878 + 328},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const exchangetest::ScopedFrontendTimeout frontend(row.frontendTimeout);
        // Without this the size of one row would leak into the next: the floor row after the
        // largest size sets none of its own and would get the cap.
        context.m_variables.clear();
        // An invalid size means the variable is absent. The time-out is taken from this variable,
        // as the size the script declares is 0 in every row.
        if (row.size.isValid())
            context.insert(QStringLiteral("file_info.file_size"), row.size);
        Seen seen;
        ASSERT_TRUE(runOnOwnThread(context, {{{"", true}}}, seen));
        EXPECT_EQ(hashTimeout(), QVariant(row.timeout));
    }
}

TEST_F(TransferKernelFailuresIT, ACompletionThatThrowsLeavesNoResourceBehind)
{
    // The subclass's completion step may reply to a client that is gone.
    class ThrowingCompletion : public ScriptedTransferBlock
    {
    public:
        using ScriptedTransferBlock::ScriptedTransferBlock;

    protected:
        // Does not record the status, so seen.statuses stays empty in this test.
        bool handleTransferCompleted(Status) override
        {
            throw tesk::Exception(QStringLiteral("Cannot send message to Frontend"), 0);
        }
    };
    Seen seen;
    // Starts as true, so that the false checked below must come from start() itself.
    bool result = true;
    // Repeats the thread handling of runOnOwnThread, which can build just the plain scripted
    // block.
    const std::unique_ptr<QThread> thread(QThread::create([&] {
        ThrowingCompletion block(context, {{{"abc", true}}}, seen);
        result = block.start(OPTIONS);
    }));
    thread->start();
    ASSERT_TRUE(thread->wait(QDeadlineTimer(60000)));
    EXPECT_FALSE(result);
    // No 1101 between close and destroy: the completion step runs after the close and before the
    // hashing.
    EXPECT_EQ(commands(), (QStringList{"1001", "1002:r-1", "1003:r-1", "1004:r-1"}));
    // The start time is missing too, so the time variables are written later than the completion
    // step.
    EXPECT_TRUE(context.m_variables.isEmpty());
}

TEST_F(TransferKernelFailuresIT, AResourceTheKernelCannotCreateLeavesItsTextAsTheReason)
{
    fake.scriptCommand(1001, {{"rc", -1}, {"error", "no room for resources"}});
    Seen seen;
    ASSERT_TRUE(runOnOwnThread(context, {{{"abc", true}}}, seen));
    EXPECT_EQ(seen.chunksRead, 0);
    // No destroy command follows, since a refused creation gives no resource id to destroy.
    EXPECT_EQ(commands(), QStringList{"1001"});
    EXPECT_EQ(variable("file.error"), QVariant(QStringLiteral("no room for resources")));
}

} // namespace transferfileabstractblock_it
