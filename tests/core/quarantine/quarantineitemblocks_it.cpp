// The ownership check and the removal of quarantine items: the real
// quarantine store of instance 300 over the test's folder.

#include "quarantineblockfixture.h"

#include "core/quarantine/quarantineitemblocks.h"
#include "core/nas/sharedfolder.h"

#include "common/foundation/logtestsupport.h"
#include "support/pgcluster.h"

#include <QtCore/QFile>

#include <optional>

namespace quarantineitemblocks_it {

using testsupport::fileIdOf;
using testsupport::LogCapture;

// Runs the CheckInstanceId and RemoveFromQuarantine blocks against the real store of instance 300.
// check() works on a context of the caller, who reads the error variables from it afterwards;
// remove() makes its own and gives back just the transition. The removal tests then compare the
// rows of the table with the files in the folder or on the network share, since an item consists
// of both.
class QuarantineItemBlocksIT : public coretest::QuarantineBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("quarantineitems"), QStringLiteral("east")); }

    // A whole quarantined file of this instance; its stored path.
    QString quarantined(const QString& fileId, const QByteArray& bytes)
    {
        // Filled by addFile(); with it a test can look for the file on disk after the record,
        // which also holds the path, is gone.
        QString path;
        EXPECT_TRUE(quarantine->addFile(tesk::core::QuarantinedFileBuilder().setId(fileId).setDataId(fileId).build(),
                                        QStringLiteral("writer"), path));
        EXPECT_TRUE(quarantine->addToFile(fileId, QStringLiteral("writer"), bytes));
        EXPECT_TRUE(quarantine->finalizeFile(fileId, QStringLiteral("writer")));
        return path;
    }

    // The check on the instance id given (none: the variable is missing).
    bool check(const std::optional<QString>& instanceId, tesk::workflow::WorkflowContext& on)
    {
        // The variable is left out altogether when there is no id, which is not the same as an
        // empty text; the table of cases has both.
        if (instanceId)
            on.insert(QStringLiteral("asked"), *instanceId);
        return coretest::startBlock(QStringLiteral("CheckInstanceId"), {{"instance_id", "&asked"}}, on);
    }

    bool remove(const QString& fileId)
    {
        const auto on = contextWith({{"id", fileId}});
        return coretest::startBlock(QStringLiteral("RemoveFromQuarantine"), {{"file_id", "&id"}}, *on);
    }

    static QString records()
    {
        // Over an empty table string_agg gives NULL, which the tests compare with an empty
        // QString().
        return sql(QStringLiteral("SELECT string_agg(instance_id || ':' || file_id, ',' ORDER BY instance_id, file_id) "
                                  "FROM quarantine.file"));
    }
};

// A text that is no plain 16-bit number is the caller's mistake (400), while a proper number of
// another instance is refused as foreign (403). Leading zeros do no harm: "00300" is 300.
TEST_F(QuarantineItemBlocksIT, OnlyThisInstancesIdInPlainDigitsPasses)
{
    // The cases below are written for 300, so they mean nothing if the store runs as another
    // instance.
    ASSERT_EQ(quarantine->getInstanceId(), OWN);
    const QString other = QStringLiteral("The quarantine item belongs to another instance");
    const QString invalid = QStringLiteral("Invalid value type for option 'instance_id'");
    // 65535 is the highest 16-bit number and so a proper but foreign id; 65536 is already out of
    // range. The two long numbers do the same for 32 bits: 4294967296 would be cut to 0 and
    // 4294967596 to 300, which would pass. "0x12c" is 300 in hexadecimal.
    const struct
    {
        std::optional<QString> asked;
        // 0: passes.
        int code;
    } cases[] = {
        {QStringLiteral("300"), 0},
        {QStringLiteral("00300"), 0},
        {std::nullopt, 400},
        {QStringLiteral("0"), 403},
        {QStringLiteral("44"), 403},
        {QStringLiteral("65535"), 403},
        // Neither read as 0 nor cut to its low 16 bits (65836 is 300 there).
        {QStringLiteral("abc"), 400},
        {QStringLiteral("65836"), 400},
        {QStringLiteral("65536"), 400},
        {QStringLiteral("4294967296"), 400},
        {QStringLiteral("4294967596"), 400},
        {QStringLiteral("-1"), 400},
        {QStringLiteral("+300"), 400},
        {QStringLiteral(" 300"), 400},
        {QStringLiteral("300 "), 400},
        {QStringLiteral("300.0"), 400},
        {QStringLiteral("0x12c"), 400},
        {QString(), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked ? ("\"" + c.asked->toStdString() + "\"") : std::string("absent"));
        const auto on = contextWith({});
        LogCapture log;
        EXPECT_EQ(check(c.asked, *on), c.code == 0);
        const QList<QString> refused = log.linesWithId(4403);
        // An id that passes must leave no trace: no log line, and no error code that a later block
        // could take for its own.
        if (c.code == 0) {
            EXPECT_TRUE(refused.isEmpty());
            EXPECT_FALSE(on->m_variables.contains(QStringLiteral("_errorCode")));
            continue;
        }
        ASSERT_EQ(refused.size(), 1);
        EXPECT_TRUE(refused.first().contains(QLatin1String("[ERROR "))) << refused.first().toStdString();
        EXPECT_EQ(on->m_variables.value(QStringLiteral("_errorCode")), QVariant(c.code));
        EXPECT_EQ(on->m_variables.value(QStringLiteral("_errorMsgString")).toString(),
                  c.code == 403 ? other : invalid);
    }
}

// Item 2 is there to show that a removal takes no more than the item asked for. The second removal
// fails because the record is already gone.
TEST_F(QuarantineItemBlocksIT, RemovingTakesTheRecordAndTheFileAndASecondRemovalFails)
{
    const QString path = quarantined(fileIdOf(1), "blocked bytes");
    quarantined(fileIdOf(2), "another");
    // Makes sure the file was there, or its absence after the removal would prove nothing.
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_TRUE(remove(fileIdOf(1)));
    EXPECT_EQ(records(), QStringLiteral("300:") + fileIdOf(2));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(remove(fileIdOf(1)));
    EXPECT_EQ(records(), QStringLiteral("300:") + fileIdOf(2));
}

TEST_F(QuarantineItemBlocksIT, AnotherInstancesItemIsNeitherFoundNorTouched)
{
    const QString path = quarantined(fileIdOf(3), "theirs");
    // Item 3 is the only row, so this hands just that one to the other instance; its file stays
    // where it was.
    sql(QStringLiteral("UPDATE quarantine.file SET instance_id = 44"));
    LogCapture log;
    EXPECT_FALSE(remove(fileIdOf(3)));
    EXPECT_EQ(records(), QStringLiteral("44:") + fileIdOf(3));
    EXPECT_TRUE(QFile::exists(path));
    // Not found is no failure of the store.
    EXPECT_EQ(log.countId(1192), 0);
}

// Its id is no local path: the copy goes through network storage, after
// the record; a copy the storage cannot delete leaves the record removed.
TEST_F(QuarantineItemBlocksIT, AnItemOnNetworkStorageLosesItsRecordAndItsNetworkCopy)
{
    nastest::SharedFolder shared;
    registry.add(&shared.client);
    // Started anew after the client is registered, so that the store under test comes up with
    // network storage at hand.
    startQuarantine(quarantineFolder);
    const QString remote = shared.put("quarantined remotely");
    // put() leaves the file among the ordinary files of the share; moved to its quarantine folder
    // under the same id, it is where the store looks for it. The record then has this id in place
    // of a path.
    ASSERT_TRUE(QFile::rename(shared.path + "/files/" + remote, shared.path + "/quarantine/" + remote));
    insertRecord(fileIdOf(5), remote);
    EXPECT_TRUE(remove(fileIdOf(5)));
    EXPECT_EQ(records(), QString());
    EXPECT_TRUE(shared.stored("quarantine").isEmpty());

    // Nothing was put on the share under this id, so the deletion is answered with 404. The
    // removal still succeeds and only a warning tells of the copy.
    insertRecord(fileIdOf(6), fileIdOf(0xabc));
    LogCapture log;
    EXPECT_TRUE(remove(fileIdOf(6)));
    EXPECT_EQ(records(), QString());
    const QList<QString> lines = log.linesWithId(5142);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("[WARNING")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("file_id='" + fileIdOf(0xabc) + "'")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("http_code='404'")) << lines.first().toStdString();
    // The share is destroyed at the end of this body, before TearDown() runs. Its client is
    // therefore taken out of the registry and the store replaced by one started without it.
    registry.add<tesk::core::CoreNetWorkedStorage>(nullptr);
    startQuarantine(quarantineFolder);
}

// The item is removed between two writes, before finalizeFile(). The writer is not told at once;
// it learns of it when its next call returns false.
TEST_F(QuarantineItemBlocksIT, AFileStillBeingWrittenIsDroppedAndItsWriterFailsAtItsNextWrite)
{
    QString path;
    const QString writer = QStringLiteral("writer");
    ASSERT_TRUE(quarantine->addFile(
        tesk::core::QuarantinedFileBuilder().setId(fileIdOf(4)).setDataId(fileIdOf(4)).build(), writer, path));
    ASSERT_TRUE(quarantine->addToFile(fileIdOf(4), writer, "the first half"));
    EXPECT_TRUE(remove(fileIdOf(4)));
    EXPECT_EQ(records(), QString());
    EXPECT_TRUE(storedFiles().isEmpty()) << storedFiles().join(',').toStdString();
    EXPECT_FALSE(quarantine->addToFile(fileIdOf(4), writer, "the second half"));
    EXPECT_FALSE(quarantine->finalizeFile(fileIdOf(4), writer));
    // Looked at again because the two refused calls must not have brought the file back.
    EXPECT_TRUE(storedFiles().isEmpty()) << storedFiles().join(',').toStdString();
}

} // namespace quarantineitemblocks_it
