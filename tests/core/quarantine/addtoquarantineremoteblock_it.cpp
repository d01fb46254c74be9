// Quarantining a file held on network storage: our network-storage module on
// a temporary shared folder, the real quarantine store and the real scan
// database.

#include "quarantineblockfixture.h"
#include "../nas/sharedfolder.h"

#include "common/foundation/logtestsupport.h"
#include "support/ekmtestsupport.h"
#include "support/pgcluster.h"
#include "support/rowname.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>

namespace addtoquarantineremoteblock_it {

using tesk::core::AddToQuarantineTestAccess;
using testsupport::fileIdOf;
using testsupport::LogCapture;

const QString REMOTE = QStringLiteral("AddToQuarantineRemote");
const QString LOCAL = QStringLiteral("AddToQuarantine");
const QString DATA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString OTHER_DATA = QStringLiteral("fedcba9876543210fedcba9876543210");
const QVariantMap REMOTE_OPTIONS{{"remote_file_id", "&remote"},
                                 {"file_id", "&quarantine_id"},
                                 {"data_id", "&request"},
                                 {"is_skip_hash", "&skip"}};
const QVariantMap LOCAL_OPTIONS{{"resource_id", "&resource"},
                                {"file_id", "&quarantine_id"},
                                {"data_id", "&request"},
                                {"is_skip_hash", "&skip"}};

class AddToQuarantineRemoteIT : public coretest::QuarantineBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("addtoquarantineremote"), QStringLiteral("east")); }

    void SetUp() override
    {
        // The quarantine finds its storage client when it starts.
        registry.add(&shared.client);
        QuarantineBlockIT::SetUp();
        cache(DATA);
    }

    void cache(const QString& dataId) { db->addToCache(testsupport::intakeFileRequest(dataId), false, false); }

    // The variables of a remote run for the file on network storage.
    static QVariantMap remoteRun(const QString& remoteId, const QString& fileId, const QString& dataId = DATA)
    {
        return {{"remote", remoteId}, {"quarantine_id", fileId}, {"request", dataId}};
    }

    bool quarantineOn(const QString& type, const QVariantMap& vars)
    {
        const auto on = contextWith(vars);
        return runBlock(type, type == REMOTE ? REMOTE_OPTIONS : LOCAL_OPTIONS, *on);
    }

    std::unique_ptr<tesk::core::ScanRequest> request(const QString& dataId = DATA) const
    {
        return db->queryScanRequest(dataId);
    }

    // The whole content of the quarantined file as network storage hands it.
    QByteArray readBackRemote(const tesk::core::QuarantinedFile& file)
    {
        std::shared_ptr<tesk::core::CoreNetworkedStorageRequest> transfer;
        QByteArray content;
        bool last = false;
        for (int calls = 0; calls < 100 && !last; ++calls) {
            QByteArray chunk;
            QString error;
            if (!quarantine->readFromNAS(file, chunk, last, error, transfer)) {
                ADD_FAILURE() << error.toStdString();
                break;
            }
            content += chunk;
        }
        return content;
    }

    nastest::SharedFolder shared;
};

TEST_F(AddToQuarantineRemoteIT, TheStoredFileMovesIntoQuarantineAndTheRecordNamesItsStorageId)
{
    const QString remote = shared.put("held on the storage");
    QVariantMap vars = remoteRun(remote, fileIdOf(1));
    vars.insert(QStringLiteral("rest.header.filename"), QStringLiteral("my%20file.exe"));
    LogCapture log;
    ASSERT_TRUE(quarantineOn(REMOTE, vars));

    const tesk::core::QuarantinedFile stored = record(fileIdOf(1));
    EXPECT_EQ(stored.path, remote);
    EXPECT_TRUE(stored.nasFile);
    EXPECT_EQ(stored.dataId, DATA);
    EXPECT_EQ(stored.displayName, "my file.exe");
    EXPECT_EQ(stored.source, "10.0.0.9");
    const QVariantMap details = QJsonDocument::fromJson(stored.scanDetails.toUtf8()).object().toVariantMap();
    EXPECT_EQ(details.value("process_info").toMap().value("post_processing").toMap().value("actions_ran"),
              " | Quarantined");
    EXPECT_EQ(shared.stored("quarantine"), QStringList{remote});
    EXPECT_TRUE(shared.stored("files").isEmpty());
    EXPECT_EQ(readBackRemote(stored), "held on the storage");
    // Nothing went through the core's own folder.
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_EQ(request()->actionRan, "Quarantined");
    EXPECT_EQ(log.countId(4980), 1);
    EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileIdOf(1)));
}

TEST_F(AddToQuarantineRemoteIT, WithSkipHashTheFileIdIsTheDataIdFollowedByThirtyTwoLettersF)
{
    const QString remote = shared.put("unhashed");
    QVariantMap vars = remoteRun(remote, QStringLiteral("ignored"));
    vars.insert(QStringLiteral("skip"), true);
    ASSERT_TRUE(quarantineOn(REMOTE, vars));
    const QString expected = DATA + QString(32, QLatin1Char('f'));
    EXPECT_EQ(record(expected).path, remote);
    EXPECT_EQ(record(QStringLiteral("ignored")).id, QString());
}

// Such a record stays after a failed finalization: the next run for the id
// removes it and quarantines the file.
TEST_F(AddToQuarantineRemoteIT, ARecordWithoutAPathGivesWayToTheNextRun)
{
    insertRecord(fileIdOf(2), QString());
    const QString remote = shared.put("again");
    LogCapture log;
    EXPECT_TRUE(quarantineOn(REMOTE, remoteRun(remote, fileIdOf(2))));
    EXPECT_EQ(log.countId(4981), 0) << "not counted as quarantined before";
    EXPECT_EQ(log.countId(4984), 0);
    EXPECT_EQ(record(fileIdOf(2)).path, remote);
    EXPECT_EQ(request()->actionRan, "Quarantined");
    EXPECT_EQ(request()->actionFailed, "");
    EXPECT_EQ(shared.stored("quarantine"), QStringList{remote});
    EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileIdOf(2)));
}

TEST_F(AddToQuarantineRemoteIT, AFailedMoveRemovesTheRecordAndRecordsQuarantineFailed)
{
    // A storage id of the right form that the storage does not hold.
    const QString missing = QString(64, QLatin1Char('a'));
    LogCapture log;
    EXPECT_FALSE(quarantineOn(REMOTE, remoteRun(missing, fileIdOf(3))));
    EXPECT_EQ(log.countId(4978), 1);
    EXPECT_EQ(record(fileIdOf(3)).id, QString());
    EXPECT_EQ(request()->actionFailed, "Quarantine Failed");
    EXPECT_EQ(request()->actionRan, "");
    EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileIdOf(3)));

    // The next run for the id starts from scratch.
    const QString remote = shared.put("second try");
    EXPECT_TRUE(quarantineOn(REMOTE, remoteRun(remote, fileIdOf(3))));
    EXPECT_EQ(record(fileIdOf(3)).path, remote);
}

TEST_F(AddToQuarantineRemoteIT, AFailedFinalizationEndsInDefaultWithQuarantinedAndTheNextRunQuarantinesAnew)
{
    sql(QStringLiteral("CREATE OR REPLACE FUNCTION public.refuse_update() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$;"
                       "CREATE TRIGGER refuse_update BEFORE UPDATE ON quarantine.file "
                       "FOR EACH ROW EXECUTE FUNCTION public.refuse_update()"));
    auto dropTrigger = qScopeGuard([] {
        sql(QStringLiteral("DROP TRIGGER refuse_update ON quarantine.file; DROP FUNCTION public.refuse_update()"));
    });
    const QString remote = shared.put("moved, not finalized");
    LogCapture log;
    EXPECT_TRUE(quarantineOn(REMOTE, remoteRun(remote, fileIdOf(4))));
    EXPECT_EQ(log.countId(4979), 1);
    EXPECT_EQ(request()->actionRan, "Quarantined");
    EXPECT_EQ(shared.stored("quarantine"), QStringList{remote});
    EXPECT_EQ(record(fileIdOf(4)).path, QString());
    EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileIdOf(4)));

    // Once the store takes updates again, a later run of the file quarantines it.
    dropTrigger.dismiss();
    sql(QStringLiteral("DROP TRIGGER refuse_update ON quarantine.file; DROP FUNCTION public.refuse_update()"));
    cache(OTHER_DATA);
    const QString again = shared.put("moved again");
    EXPECT_TRUE(quarantineOn(REMOTE, remoteRun(again, fileIdOf(4), OTHER_DATA)));
    EXPECT_EQ(record(fileIdOf(4)).path, again);
    EXPECT_EQ(record(fileIdOf(4)).dataId, OTHER_DATA);
    EXPECT_EQ(request(OTHER_DATA)->actionRan, "Quarantined");
    EXPECT_EQ(request(OTHER_DATA)->actionFailed, "");
}

TEST_F(AddToQuarantineRemoteIT, WithoutAScanRequestNothingIsRegisteredNorMoved)
{
    const QString remote = shared.put("no request");
    LogCapture log;
    EXPECT_FALSE(quarantineOn(REMOTE, remoteRun(remote, fileIdOf(5), QStringLiteral("unknown"))));
    EXPECT_EQ(log.countId(4985), 1);
    EXPECT_EQ(record(fileIdOf(5)).id, QString());
    EXPECT_EQ(shared.stored("files"), QStringList{remote});
    EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileIdOf(5)));
}

// Which block holds the claim first and which one waits for it.
struct ClaimRow
{
    const char* name;
    QString first;
    QString second;
};

void PrintTo(const ClaimRow& row, std::ostream* os)
{
    *os << row.name;
}

class QuarantineClaimIT : public AddToQuarantineRemoteIT, public ::testing::WithParamInterface<ClaimRow>
{
};

// The first run holds the claim while the second looks; it completes during
// the second's first sleep and lets go, after which the second finds the
// file in quarantine and only records the action.
TEST_P(QuarantineClaimIT, TheSecondRunSleepsUntilTheClaimIsReleasedAndDoesNotQuarantineAgain)
{
    const ClaimRow& row = GetParam();
    const QString fileId = fileIdOf(6);
    cache(OTHER_DATA);
    const auto varsOf = [&](const QString& dataId, const QByteArray& bytes) {
        QVariantMap vars = remoteRun(shared.put(bytes), fileId, dataId);
        vars.insert(QStringLiteral("resource"), storeInKernel(bytes));
        return vars;
    };
    const QVariantMap first = varsOf(OTHER_DATA, "first");
    const QVariantMap second = varsOf(DATA, "second");
    ASSERT_TRUE(AddToQuarantineTestAccess::claim(fileId));
    bool firstRan = false;
    AddToQuarantineTestAccess::setSleeper([&](quint16 seconds) {
        {
            std::lock_guard lock(sleepsMutex);
            recordedSleeps.append(seconds);
        }
        if (std::exchange(firstRan, true))
            return;
        AddToQuarantineTestAccess::release(fileId);
        const auto on = contextWith(first);
        EXPECT_TRUE(coretest::startBlock(row.first, row.first == REMOTE ? REMOTE_OPTIONS : LOCAL_OPTIONS, *on));
    });
    LogCapture log;
    EXPECT_TRUE(quarantineOn(row.second, second));

    EXPECT_EQ(sleeps(), QList<quint16>{1});
    EXPECT_EQ(log.countId(row.second == REMOTE ? 4981 : 4261), 1);
    EXPECT_EQ(request(DATA)->actionRan, "Quarantined");
    EXPECT_EQ(request(OTHER_DATA)->actionRan, "Quarantined");
    // Only the first run's file went into quarantine.
    const tesk::core::QuarantinedFile stored = record(fileId);
    EXPECT_EQ(stored.dataId, OTHER_DATA);
    EXPECT_EQ(shared.stored("files").size(), row.first == REMOTE ? 1 : 2);
    EXPECT_EQ(storedFiles().size(), row.first == REMOTE ? 0 : 1);
    EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileId));
}

INSTANTIATE_TEST_SUITE_P(Rows, QuarantineClaimIT,
                         ::testing::Values(ClaimRow{"remote after remote", REMOTE, REMOTE},
                                           ClaimRow{"remote after local", LOCAL, REMOTE},
                                           ClaimRow{"local after remote", REMOTE, LOCAL}),
                         testsupport::rowName<ClaimRow>);

} // namespace addtoquarantineremoteblock_it
