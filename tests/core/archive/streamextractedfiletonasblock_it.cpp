// The copy of an extracted file into network storage: the test build of our
// engine-kernel module holds the resource, our network-storage module on a
// temporary shared folder (or its scripted stand-in, where a refusal is
// wanted) receives it.

#include "../dispatch/kernelblockfixture.h"

#include "core/archive/streamextractedfiletonasblock.h"

#include "common/foundation/logtestsupport.h"
#include "core/nas/nsh2answers.h"
#include "core/nas/sharedfolder.h"
#include "support/ekmtestsupport.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace streamextractedfiletonasblock_it {

using testsupport::LogCapture;
namespace key = tesk::nsh2::key;
namespace mid = tesk::nsh2::mid;

// The cases below take this as the chunk size: 2 * MIB + 9 bytes make two full chunks and a third
// of 9 bytes.
constexpr qsizetype MIB = 1048576;

// A value with a leading "&" refers to a workflow variable; stream() sets both variables before
// the block starts.
const QVariantMap OPTIONS{{"file_id", "&extracted.file_id"}, {"dataId", "&data_id"}};
// Another instance fetches the stored file by the id the block keeps.
const QVariantMap NAMING_OPTIONS{{"file_id", "&extracted.file_id"}, {"dataId", "&data_id"}, {"output", "stored_id"}};

// A test first registers its storage client in services, then calls stream(), which gives back the
// block's own result.
class StreamExtractedFileToNasIT : public coretest::KernelBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("streamtonas"), QStringLiteral("east")); }

    // The registered client is a local of the test body and already destroyed by now, so its
    // pointer has to leave the registry before the base class tears down.
    void TearDown() override
    {
        services.add<tesk::core::CoreNetWorkedStorage>(nullptr);
        KernelBlockIT::TearDown();
    }

    // Both maps are replaced as a whole on each call, so a "stored_id" from an earlier run cannot
    // satisfy or spoil a later check. A block that does not end also returns false; the EXPECT on
    // finish() tells that apart from a refusal.
    bool stream(const QString& resource, const QVariantMap& options = OPTIONS)
    {
        variables = {{"extracted.file_id", resource}, {"data_id", "d-9"}};
        context.m_variables = variables;
        coretest::BlockThread thread([&] { return coretest::startBlock(QStringLiteral("StreamExtractedFileToNas"), options, context); });
        bool result = false;
        EXPECT_TRUE(thread.finish(result)) << "the block did not end";
        return result;
    }
};

TEST_F(StreamExtractedFileToNasIT, OneUploadTakesEveryChunkInOrder)
{
    nastest::SharedFolder shared;
    services.add(&shared.client);
    const struct
    {
        const char* what;
        qsizetype size;
        bool keepsId;
    } cases[] = {{"one chunk", 5, false}, {"three chunks", 2 * MIB + 9, false}, {"its id kept", 7, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = ekmtest::randomBytes(c.size, quint32(++n));
        LogCapture log;
        EXPECT_TRUE(stream(resourceWith(bytes), c.keepsId ? NAMING_OPTIONS : OPTIONS));
        // Failures of the block are logged under this id, as the next test shows.
        EXPECT_EQ(log.countId(5127), 0);
        const QStringList stored = shared.stored("files");
        ASSERT_EQ(stored.size(), 1);
        if (c.keepsId)
            EXPECT_EQ(context.m_variables.value("stored_id").toString(), stored.first());
        else
            EXPECT_FALSE(context.m_variables.contains("stored_id"));
        QFile file(shared.path + "/files/" + stored.first());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == bytes);
        // All cases share one folder: without the removal the next case would find two files and
        // fail the count above.
        ASSERT_TRUE(file.remove());
    }
}

// The scripted stand-in records what the client sent.
TEST_F(StreamExtractedFileToNasIT, ARefusedOpeningOrCompletionFailsWithTheStoragesText)
{
    QTemporaryDir work;
    // The client works in the temporary folder, so the folder is declared first and outlives it.
    tesk::core::CoreNetWorkedStorage client{work.path()};
    nastest::ScriptedNsh2 scripted;
    scripted.start(client);
    services.add(&client);
    const QByteArray bytes = ekmtest::randomBytes(3 * MIB, 4);

    scripted.control.scriptBooking(mid::OpenRequest, {{key::rc(), -1}, {key::error(), "no room"}}, {});
    LogCapture refusedLog;
    EXPECT_FALSE(stream(resourceWith(bytes)));
    const QList<QString> refused = refusedLog.linesWithId(5127);
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused.first().contains("[ERROR")) << refused.first().toStdString();
    EXPECT_TRUE(refused.first().contains("reason='Could not init request to NAS server'")) << refused.first().toStdString();
    // Counted before the later runs, whose accepted openings let pieces through. A refused opening
    // must send none of the 3 MiB.
    int pieces = 0;
    for (const QVariant& message : scripted.control.messages())
        pieces += message.toMap().value(key::mid()).toInt() == mid::SendBodyPiece ? 1 : 0;
    EXPECT_EQ(pieces, 0);

    // Here the opening is accepted and only the final answer refuses; its 507 must reappear in the
    // logged reason.
    scripted.answerStreams({nastest::ack(1, 0), nastest::head(507)});
    // A fresh capture for each run keeps the expected single line apart from the refusal logged
    // before.
    LogCapture completionLog;
    EXPECT_FALSE(stream(resourceWith(bytes)));
    const QList<QString> completion = completionLog.linesWithId(5127);
    ASSERT_EQ(completion.size(), 1);
    EXPECT_TRUE(completion.first().contains("reason='Finalize request failed, code: 507, error: '"))
        << completion.first().toStdString();

    // A completion that names no id leaves a file nobody can fetch.
    scripted.answerStreams({nastest::ack(1, 0), nastest::head(200)});
    LogCapture unnamedLog;
    EXPECT_FALSE(stream(resourceWith(bytes), NAMING_OPTIONS));
    const QList<QString> unnamed = unnamedLog.linesWithId(5127);
    ASSERT_EQ(unnamed.size(), 1);
    EXPECT_TRUE(unnamed.first().contains("reason='The network storage named no id for the stored file'"))
        << unnamed.first().toStdString();
    // No empty id may be left for a later reader to take for a stored file.
    EXPECT_FALSE(context.m_variables.contains("stored_id"));
    // Unregistered while client and server still exist. If an ASSERT above returns early, TearDown
    // does this instead.
    services.add<tesk::core::CoreNetWorkedStorage>(nullptr);
    scripted.stop();
}

} // namespace streamextractedfiletonasblock_it
