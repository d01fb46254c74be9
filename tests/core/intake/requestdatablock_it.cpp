// The chunked copy out of the engine kernel that the output-storing blocks
// share: a recording block over the test build of our engine-kernel module,
// whose resource commands are scripted where a failure is wanted.

#include "../dispatch/kernelblockfixture.h"

#include "core/intake/requestdatablock.h"

#include "common/foundation/logtestsupport.h"
#include "support/ekmtestsupport.h"

#include <QtCore/QThread>

#include <algorithm>

namespace requestdatablock_it {

using ekmtest::EkmControl;
using testsupport::LogCapture;

constexpr int RESOURCE_INFO = 1006;
constexpr int RESOURCE_CHUNK = 1007;
constexpr qsizetype MIB = 1048576;

const QVariantMap OPTIONS{{"file_id", "&output.file_id"}, {"dataId", "&data_id"}};

// Records its hook calls as text ("before", "data <size> last|more",
// "error", "after true|false") and does what the test asks of each hook.
class RecordingBlock : public tesk::core::RequestDataBlock
{
public:
    using RequestDataBlock::RequestDataBlock;

    QStringList calls;
    QByteArray received;
    bool acceptBefore = true;
    // The chunk (by its order) that dataReceived refuses; -1 for none.
    int refuseChunk = -1;
    // The chunk during whose hand-over the thread is asked to stop.
    int interruptAtChunk = -1;
    quint64 sizeSeen = 0;

protected:
    bool beforeReceive() override
    {
        calls << QStringLiteral("before");
        return acceptBefore;
    }
    bool dataReceived(const QByteArray& data, bool last) override
    {
        const int index = int(std::count_if(calls.cbegin(), calls.cend(),
                                            [](const QString& c) { return c.startsWith(QLatin1String("data")); }));
        calls << QStringLiteral("data %1 %2").arg(data.size()).arg(last ? "last" : "more");
        sizeSeen = fileSize;
        received += data;
        if (index == interruptAtChunk)
            QThread::currentThread()->requestInterruption();
        return index != refuseChunk;
    }
    void errorReceiving() override { calls << QStringLiteral("error"); }
    void afterReceive(bool success) override
    {
        calls << QStringLiteral("after %1").arg(success ? "true" : "false");
    }
};

class RequestDataBlockIT : public coretest::KernelBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("requestdatablock"), QStringLiteral("east")); }

    // Runs the block on a thread of its own, as an executor does, over the
    // resource and the data id given (none for an empty one).
    bool runOn(RecordingBlock& block, const QString& resourceId, const QString& dataId = QStringLiteral("d-7"))
    {
        context.m_variables = {{"output.file_id", resourceId}};
        if (!dataId.isEmpty())
            context.m_variables.insert("data_id", dataId);
        QVariantMap options = OPTIONS;
        coretest::BlockThread thread([&] { return block.start(options); });
        bool result = false;
        EXPECT_TRUE(thread.finish(result)) << "the block did not end";
        return result;
    }

    // The chunk indexes the module was asked for since the last look.
    QList<qulonglong> chunkRequests() const
    {
        QList<qulonglong> indexes;
        for (const QVariant& message : scripted->messages()) {
            if (message.toMap().value(QStringLiteral("mid")).toInt() == RESOURCE_CHUNK)
                indexes << message.toMap().value(QStringLiteral("input")).toMap().value("chunk_index").toULongLong();
        }
        return indexes;
    }

    static QVariantMap failure(const QString& text = QStringLiteral("chunk lost"))
    {
        return {{"rc", -1}, {"error", text}};
    }
};

TEST_F(RequestDataBlockIT, AResourceOfThreeChunksArrivesWholeInOrderAndSucceeds)
{
    const QByteArray bytes = ekmtest::randomBytes(2 * MIB + 10, 3);
    const QString resource = resourceWith(bytes);
    scripted->messages();
    RecordingBlock block(context);
    EXPECT_TRUE(runOn(block, resource));
    EXPECT_EQ(block.calls, (QStringList{"before", "data 1048576 more", "data 1048576 more", "data 10 last",
                                        "after true"}));
    EXPECT_TRUE(block.received == bytes);
    EXPECT_EQ(block.sizeSeen, quint64(bytes.size()));
    EXPECT_EQ(chunkRequests(), (QList<qulonglong>{0, 1, 2}));
}

TEST_F(RequestDataBlockIT, AChunkCountOfZeroOrNoneFetchesChunkZeroOnceAsTheLast)
{
    const QString resource = resourceWith("tiny");
    for (const QVariantMap& info : {QVariantMap{{"chunk_number", 0}, {"file_size", 4}}, QVariantMap{{"file_size", 4}}}) {
        SCOPED_TRACE(info.contains("chunk_number") ? "zero" : "absent");
        scripted->scriptCommand(RESOURCE_INFO, {{"rc", 0}, {"output", info}});
        scripted->messages();
        LogCapture log;
        RecordingBlock block(context);
        EXPECT_TRUE(runOn(block, resource));
        EXPECT_EQ(block.calls, (QStringList{"before", "data 4 last", "after true"}));
        EXPECT_EQ(chunkRequests(), QList<qulonglong>{0});
        const QList<QString> empty = log.linesWithId(4718);
        ASSERT_EQ(empty.size(), 1);
        EXPECT_TRUE(empty.first().contains("Number of chunk is empty")) << empty.first().toStdString();
    }
}

TEST_F(RequestDataBlockIT, AChunkThatFailsTwiceIsAskedAgainAndTheCountStartsAfreshForTheNext)
{
    const QByteArray bytes = ekmtest::randomBytes(2 * MIB + 1, 5);
    const QString resource = resourceWith(bytes);
    // Chunk 0, then two failures of chunk 1, then the module again.
    scripted->scriptCommands(RESOURCE_CHUNK, {EkmControl::passOn(), failure(), failure(), EkmControl::passOn()});
    scripted->messages();
    RecordingBlock block(context);
    EXPECT_TRUE(runOn(block, resource));
    EXPECT_EQ(chunkRequests(), (QList<qulonglong>{0, 1, 1, 1, 2}));
    EXPECT_EQ(block.calls, (QStringList{"before", "data 1048576 more", "data 1048576 more", "data 1 last",
                                        "after true"}));
    EXPECT_TRUE(block.received == bytes);
}

TEST_F(RequestDataBlockIT, AChunkThatFailsThreeTimesEndsTheTransferAfterItsOutcomeIsRecorded)
{
    const QString resource = resourceWith(ekmtest::randomBytes(MIB + 1, 6));
    scripted->scriptCommands(RESOURCE_CHUNK, {EkmControl::passOn(), failure(), failure(), failure(), failure()});
    scripted->messages();
    LogCapture log;
    RecordingBlock block(context);
    EXPECT_FALSE(runOn(block, resource));
    EXPECT_EQ(chunkRequests(), (QList<qulonglong>{0, 1, 1, 1}));
    EXPECT_EQ(block.calls, (QStringList{"before", "data 1048576 more", "after false", "error"}));
    const QList<QString> failed = log.linesWithId(1176);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().contains("error='Can't received data chunk'")) << failed.first().toStdString();
    EXPECT_TRUE(failed.first().contains("dataId='d-7'")) << failed.first().toStdString();
    EXPECT_FALSE(failed.first().contains("chunk lost")) << "the kernel's text of a try is dropped";
}

TEST_F(RequestDataBlockIT, ARefusedChunkStopsAtOnceWithoutAskingAgain)
{
    const QString resource = resourceWith(ekmtest::randomBytes(MIB + 1, 7));
    scripted->messages();
    LogCapture log;
    RecordingBlock block(context);
    block.refuseChunk = 0;
    EXPECT_FALSE(runOn(block, resource));
    EXPECT_EQ(chunkRequests(), QList<qulonglong>{0});
    EXPECT_EQ(block.calls, (QStringList{"before", "data 1048576 more", "after false", "error"}));
    const QList<QString> failed = log.linesWithId(1176);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().contains("error='Error occurred processing received data'"))
        << failed.first().toStdString();
}

TEST_F(RequestDataBlockIT, AStopAskedDuringTheFirstOfTwoChunksEndsAfterItButNotASingleChunk)
{
    const QString two = resourceWith(ekmtest::randomBytes(MIB + 1, 8));
    scripted->messages();
    LogCapture log;
    RecordingBlock stopped(context);
    stopped.interruptAtChunk = 0;
    EXPECT_FALSE(runOn(stopped, two));
    EXPECT_EQ(chunkRequests(), QList<qulonglong>{0});
    EXPECT_EQ(stopped.calls, (QStringList{"before", "data 1048576 more", "after false", "error"}));
    const QList<QString> failed = log.linesWithId(1176);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().contains("error=''")) << failed.first().toStdString();

    // The last chunk completes whatever is asked meanwhile.
    RecordingBlock single(context);
    single.interruptAtChunk = 0;
    EXPECT_TRUE(runOn(single, resourceWith("one")));
    EXPECT_EQ(single.calls, (QStringList{"before", "data 3 last", "after true"}));
}

TEST_F(RequestDataBlockIT, ARefusalBeforeTheTransferAsksTheKernelNothing)
{
    const QString resource = resourceWith("unwanted");
    scripted->messages();
    LogCapture log;
    RecordingBlock block(context);
    block.acceptBefore = false;
    EXPECT_FALSE(runOn(block, resource));
    EXPECT_EQ(block.calls, QStringList{"before"});
    EXPECT_TRUE(scripted->messages().isEmpty());
    const QList<QString> aborted = log.linesWithId(1172);
    ASSERT_EQ(aborted.size(), 1);
    EXPECT_TRUE(aborted.first().contains("Requesting file from agent aborted")) << aborted.first().toStdString();
}

TEST_F(RequestDataBlockIT, AFailedInformationQueryUndoesTwiceThenRecordsTheFailure)
{
    scripted->scriptCommand(RESOURCE_INFO, failure(QStringLiteral("no such resource")));
    LogCapture log;
    RecordingBlock block(context);
    EXPECT_FALSE(runOn(block, QStringLiteral("gone"), QString()));
    EXPECT_EQ(block.calls, (QStringList{"before", "error", "error", "after false"}));
    const QList<QString> lines = log.sync();
    const auto position = [&](int id) {
        const QString tag = QStringLiteral("[msgid: %1]").arg(id);
        return std::find_if(lines.cbegin(), lines.cend(), [&](const QString& l) { return l.endsWith(tag); })
            - lines.cbegin();
    };
    ASSERT_LT(position(4717), lines.size());
    ASSERT_LT(position(1173), lines.size());
    EXPECT_LT(position(4717), position(1173));
    const QString info = lines.at(position(4717));
    EXPECT_TRUE(info.contains("error='no such resource'")) << info.toStdString();
    // Without "dataId" every line shows it empty.
    EXPECT_TRUE(info.contains("dataId=''")) << info.toStdString();
    EXPECT_TRUE(lines.at(position(1173)).contains("dataId=''"));
    EXPECT_TRUE(lines.at(position(1173)).contains("block='RequestDataBlock'"));
}

TEST_F(RequestDataBlockIT, AMissingResourceIdIsAnOptionErrorBeforeAnyHook)
{
    RecordingBlock block(context);
    context.m_variables = {};
    EXPECT_FALSE(block.start(OPTIONS));
    EXPECT_TRUE(block.calls.isEmpty());
}

} // namespace requestdatablock_it
