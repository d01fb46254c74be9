// Quarantining a file from the engine kernel: the test build of our
// engine-kernel module, the real quarantine store and the real scan database.

#include "quarantineblockfixture.h"

#include "common/foundation/logtestsupport.h"
#include "core/coreconstants.h"
#include "support/ekmtestsupport.h"
#include "support/pgcluster.h"
#include "support/rowname.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtSql/QSqlQuery>

#include <sys/mount.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>

namespace addtoquarantineblock_it {

using tesk::core::AddToQuarantineTestAccess;
using testsupport::fileIdOf;
using testsupport::LogCapture;

const QString BLOCK = QStringLiteral("AddToQuarantine");
const QString DATA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString OTHER_DATA = QStringLiteral("fedcba9876543210fedcba9876543210");
// The names after the ampersand are those of context variables: variables() fills the first three,
// while skip is set only by the tests that want it, so the other runs go without.
const QVariantMap OPTIONS{{"resource_id", "&resource"},
                          {"file_id", "&quarantine_id"},
                          {"data_id", "&request"},
                          {"is_skip_hash", "&skip"}};

// This SetUp leaves the request of DATA in the cache and none for OTHER_DATA. A test that needs
// the second caches it itself, and the tests of an unknown request rely on its absence.
class AddToQuarantineIT : public coretest::QuarantineBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("addtoquarantine"), QStringLiteral("east")); }

    void SetUp() override
    {
        QuarantineBlockIT::SetUp();
        cache(DATA);
    }

    // The request of the data id, as intake leaves it, in the cache.
    void cache(const QString& dataId)
    {
        db->addToCache(testsupport::intakeFileRequest(dataId), false, false);
    }

    QVariantMap variables(const QString& resource, const QString& fileId, const QString& dataId = DATA) const
    {
        return {{"resource", resource}, {"quarantine_id", fileId}, {"request", dataId}};
    }

    bool quarantineOn(const QVariantMap& vars)
    {
        const auto on = contextWith(vars);
        return runBlock(BLOCK, OPTIONS, *on);
    }

    // Reads the request afresh on each call and hands over ownership, so request()->field is good
    // only until the end of the statement; a list that is looked at longer has to be copied.
    std::unique_ptr<tesk::core::ScanRequest> request(const QString& dataId = DATA) const
    {
        return db->queryScanRequest(dataId);
    }

    // A later run for the id claims it at once and quarantines the file.
    void expectALaterRunQuarantinesAtOnce(const QString& fileId)
    {
        EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileId));
        // A claim left behind would make the run sleep before it could go on, so an unchanged list
        // of sleeps shows that the id was free. The file must not be in quarantine yet, or its old
        // content would stay.
        const QList<quint16> before = sleeps();
        cache(OTHER_DATA);
        EXPECT_TRUE(quarantineOn(variables(storeInKernel("later"), fileId, OTHER_DATA)));
        EXPECT_EQ(sleeps(), before);
        EXPECT_EQ(readBack(fileId), "later");
    }
};

TEST_F(AddToQuarantineIT, ABigResourceIsCopiedInChunksOfSixtyFourMebibytesWithTheRequestsRecord)
{
    // 150 MiB in chunks of 67108864 bytes, or 64 MiB, makes two full chunks and one of 22 MiB,
    // hence the indexes 0, 1 and 2 below.
    const QByteArray content = ekmtest::randomBytes(150 * 1048576, 7);
    const QString resource = storeInKernel(content);
    // Dropping the messages collected so far keeps the storing of the resource out of the command
    // counts that follow.
    scripted->messages();
    QVariantMap vars = variables(resource, fileIdOf(1));
    vars.insert(QStringLiteral("rest.header.filename"), QStringLiteral("my%20file.exe"));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(quarantineOn(vars));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    QList<quint64> indexes;
    for (const QVariantMap& input : commandInputs(1007)) {
        EXPECT_EQ(input.value("chunk_size").toUInt(), 67108864u);
        indexes << input.value("chunk_index").toULongLong();
    }
    EXPECT_EQ(indexes, (QList<quint64>{0, 1, 2}));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 150 MiB arrays on a mismatch.
    EXPECT_TRUE(readBack(fileIdOf(1)) == content);

    const tesk::core::QuarantinedFile stored = record(fileIdOf(1));
    EXPECT_EQ(stored.id, fileIdOf(1));
    EXPECT_EQ(stored.dataId, DATA);
    EXPECT_EQ(stored.displayName, "my file.exe");
    EXPECT_EQ(stored.source, "10.0.0.9");
    // Wider than 16 bits: the record keeps the request's ids whole.
    EXPECT_EQ(stored.ruleId, 4000000001);
    // Cut to 16 bits the two ids would read 10241 and 10242, and as signed 32-bit numbers they
    // would turn negative.
    EXPECT_EQ(stored.userId, 4000000002u);
    EXPECT_GE(stored.quarantineTime, before);
    EXPECT_LE(stored.quarantineTime, after);
    const QVariantMap details = QJsonDocument::fromJson(stored.scanDetails.toUtf8()).object().toVariantMap();
    EXPECT_EQ(details.value("data_id"), DATA);
    EXPECT_EQ(details.value("process_info").toMap().value("post_processing").toMap().value("actions_ran"),
              " | Quarantined");

    EXPECT_EQ(request()->actionRan, "Quarantined");
    EXPECT_EQ(request()->actionFailed, "");
    EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileIdOf(1)));
    EXPECT_EQ(storedFiles().size(), 1);
}

TEST_F(AddToQuarantineIT, TheScanDetailsCarryAtMostAHundredExtractedFiles)
{
    insertFile(1, DATA);
    // The series 2 to 106 gives 105 children, five more than the details may list. Number 1 is the
    // archive itself, so the list checked below starts with child-2.
    sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type) "
                       "SELECT %1, g, 'child-' || g, 'extracted' FROM generate_series(2, 106) g")
            .arg(OWN));
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "SELECT %1, g, 1 FROM generate_series(2, 106) g")
            .arg(OWN));
    // The core counts each child it links in the cached archive; the links
    // above are written past it.
    ASSERT_TRUE(tesk::core::ScanDbTestAccess::update(
        *db, DATA, [](tesk::core::CachedScanRequest& entry) { entry.request->extractedNum = 105; }));
    ASSERT_TRUE(quarantineOn(variables(storeInKernel("archive"), fileIdOf(1))));
    const QVariantMap details =
        QJsonDocument::fromJson(record(fileIdOf(1)).scanDetails.toUtf8()).object().toVariantMap();
    const QVariantMap page = details.value("extracted_files").toMap();
    EXPECT_EQ(page.value("files_in_archive").toList().size(), 100);
    EXPECT_EQ(page.value("first_index").toInt(), 0);
    EXPECT_EQ(page.value("files_in_archive").toList().first().toMap().value("data_id"), "child-2");
}

struct NameRow
{
    const char* name;
    // Absent: no "filename" header.
    std::optional<QString> header;
    QString displayName;
};

void PrintTo(const NameRow& row, std::ostream* os)
{
    *os << row.name;
}

// The fixture already derives from a googletest test, so the parameters come in through
// WithParamInterface; TestWithParam would bring a second Test base.
class QuarantineDisplayNameIT : public AddToQuarantineIT, public ::testing::WithParamInterface<NameRow>
{
};

TEST_P(QuarantineDisplayNameIT, IsTheFileNameHeaderPercentDecoded)
{
    QVariantMap vars = variables(storeInKernel("named"), fileIdOf(2));
    if (GetParam().header)
        vars.insert(QStringLiteral("rest.header.filename"), *GetParam().header);
    ASSERT_TRUE(quarantineOn(vars));
    EXPECT_EQ(record(fileIdOf(2)).displayName, GetParam().displayName);
}

// %E2%82%AC is three bytes but one character, U+20AC, so the bytes have to be decoded together:
// taken one at a time they would give three characters.
INSTANTIATE_TEST_SUITE_P(
    Rows, QuarantineDisplayNameIT,
    ::testing::Values(NameRow{"an encoded blank", QStringLiteral("my%20file.exe"), QStringLiteral("my file.exe")},
                      NameRow{"no header", std::nullopt, QString()},
                      NameRow{"encoded UTF-8", QStringLiteral("%E2%82%AC.txt"), QStringLiteral("\u20ac.txt")},
                      // Not UTF-8: the decoder's replacement character stands in.
                      NameRow{"invalid UTF-8", QStringLiteral("a%FFb"), QStringLiteral("a\ufffdb")}),
    testsupport::rowName<NameRow>);

TEST_F(AddToQuarantineIT, WithSkipHashTheIdIsTheDataIdAndThirtyTwoLettersFWhateverTheFileId)
{
    QVariantMap vars = variables(storeInKernel("unhashed"), QStringLiteral("not-read"));
    vars.insert(QStringLiteral("skip"), true);
    ASSERT_TRUE(quarantineOn(vars));
    const QString expected = DATA + QString(32, QLatin1Char('f'));
    EXPECT_EQ(expected.size(), 64);
    EXPECT_EQ(record(expected).id, expected);
    EXPECT_EQ(readBack(expected), "unhashed");

    // Without a file id at all: the option is not read.
    cache(OTHER_DATA);
    // The second data id is needed: with DATA again the id would be the one stored above, and the
    // run would end with the file already in quarantine.
    vars = variables(storeInKernel("unhashed"), QString(), OTHER_DATA);
    vars.remove(QStringLiteral("quarantine_id"));
    vars.insert(QStringLiteral("skip"), true);
    ASSERT_TRUE(quarantineOn(vars));
    EXPECT_EQ(record(OTHER_DATA + QString(32, QLatin1Char('f'))).dataId, OTHER_DATA);
}

TEST_F(AddToQuarantineIT, AFileAlreadyInQuarantineIsNotCopiedAgainAndOnlyTheActionIsRecorded)
{
    ASSERT_TRUE(quarantineOn(variables(storeInKernel("first"), fileIdOf(3))));
    cache(OTHER_DATA);
    const QString second = storeInKernel("second");
    scripted->messages();
    LogCapture log;
    EXPECT_TRUE(quarantineOn(variables(second, fileIdOf(3), OTHER_DATA)));
    // Command 1006 asks the kernel for a resource's size and chunk count. None was sent, so the
    // second run stopped before it even looked at its resource.
    EXPECT_TRUE(commandInputs(1006).isEmpty());
    EXPECT_EQ(log.countId(4261), 1);
    EXPECT_EQ(request(OTHER_DATA)->actionRan, "Quarantined");
    EXPECT_EQ(record(fileIdOf(3)).dataId, DATA);
    EXPECT_EQ(readBack(fileIdOf(3)), "first");
}

TEST_F(AddToQuarantineIT, ARunThatStoredTheFileBetweenAnotherRunsLookAndClaimLeavesItOnlyTheAction)
{
    cache(OTHER_DATA);
    const QString second = storeInKernel("second");
    // The hook runs a whole quarantine for the same file id inside the outer run, after its first
    // look found nothing and before it claims the id. Only a second look under the claim can then
    // notice the stored file.
    AddToQuarantineTestAccess::beforeNextClaim(
        [&] { EXPECT_TRUE(quarantineOn(variables(storeInKernel("first"), fileIdOf(4)))); });
    LogCapture log;
    EXPECT_TRUE(quarantineOn(variables(second, fileIdOf(4), OTHER_DATA)));
    EXPECT_EQ(log.countId(1134), 0);
    EXPECT_EQ(log.countId(4261), 1);
    EXPECT_EQ(request(OTHER_DATA)->actionRan, "Quarantined");
    EXPECT_EQ(record(fileIdOf(4)).dataId, DATA);
    EXPECT_EQ(readBack(fileIdOf(4)), "first");
    EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileIdOf(4)));
}

TEST_F(AddToQuarantineIT, AFileAlreadyInQuarantineFailsWithoutAScanRequest)
{
    ASSERT_TRUE(quarantineOn(variables(storeInKernel("first"), fileIdOf(3))));
    LogCapture log;
    // OTHER_DATA was never cached here, the one difference from the tests above: the file is
    // found, but there is no request to record the action in, so the run fails.
    EXPECT_FALSE(quarantineOn(variables(storeInKernel("second"), fileIdOf(3), OTHER_DATA)));
    EXPECT_EQ(log.countId(4261), 1);
    EXPECT_EQ(log.countId(4262), 1);
    EXPECT_EQ(readBack(fileIdOf(3)), "first");
}

TEST_F(AddToQuarantineIT, AnUnknownDataIdRecordsNothingStoresNothingAndReleasesTheClaim)
{
    LogCapture log;
    EXPECT_FALSE(quarantineOn(variables(storeInKernel("orphan"), fileIdOf(4), OTHER_DATA)));
    EXPECT_EQ(log.countId(4265), 1);
    EXPECT_EQ(record(fileIdOf(4)).id, QString());
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_EQ(request()->actionRan, "");
    EXPECT_EQ(request()->actionFailed, "");
    expectALaterRunQuarantinesAtOnce(fileIdOf(4));
}

TEST_F(AddToQuarantineIT, AResourceWithoutChunksGivesAnEmptyFinalizedFile)
{
    struct Case
    {
        const char* what;
        QVariantMap info;
    };
    const Case cases[] = {{"a chunk count of 0", {{"file_size", 0}, {"chunk_number", 0}}},
                          {"no chunk count", {{"file_size", 0}}}};
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString resource = storeInKernel("ignored");
        // The scripted answer is tied to this resource and hides that the kernel really holds the
        // word "ignored", so a copy that went past the chunk count would show up in readBack.
        scripted->scriptCommand(1006, {{"output", c.info}}, {{"file_id", resource}});
        // n gives 11 and then 12, apart from each other and from the 20 used after the loop, as an
        // id already in quarantine would not be copied again.
        ASSERT_TRUE(quarantineOn(variables(resource, fileIdOf(++n))));
        EXPECT_EQ(readBack(fileIdOf(n)), QByteArray());
        EXPECT_FALSE(record(fileIdOf(n)).path.isEmpty());
    }
    // And a real empty resource, whose count the kernel gives as 0.
    ASSERT_TRUE(quarantineOn(variables(storeInKernel(QByteArray()), fileIdOf(20))));
    EXPECT_EQ(readBack(fileIdOf(20)), QByteArray());
}

// A record whose file is gone holds nothing: the next run for the id
// replaces it and quarantines the file.
TEST_F(AddToQuarantineIT, ARecordWhoseFileIsMissingGivesWayToTheNextRun)
{
    insertRecord(fileIdOf(5), QStringLiteral("/nonexistent/quarantined"));
    LogCapture log;
    EXPECT_TRUE(quarantineOn(variables(storeInKernel("again"), fileIdOf(5))));
    // 4264 is the message for a record the database refuses, so its absence shows that the old row
    // was out of the way before the new one was inserted.
    EXPECT_EQ(log.countId(4264), 0);
    EXPECT_EQ(request()->actionRan, "Quarantined");
    EXPECT_EQ(request()->actionFailed, "");
    EXPECT_FALSE(AddToQuarantineTestAccess::isClaimed(fileIdOf(5)));
    EXPECT_NE(record(fileIdOf(5)).path, "/nonexistent/quarantined");
    EXPECT_EQ(readBack(fileIdOf(5)), "again");
}

TEST_F(AddToQuarantineIT, ThreeTimedOutWaitsForAClaimThatStaysGiveUpWithQuarantineFailed)
{
    ASSERT_TRUE(AddToQuarantineTestAccess::claim(fileIdOf(6)));
    // The claim belongs to no object of the fixture and would outlast the test, so the guard frees
    // it even if an ASSERT below leaves early.
    const auto release = qScopeGuard([] { AddToQuarantineTestAccess::release(fileIdOf(6)); });
    LogCapture log;
    EXPECT_FALSE(quarantineOn(variables(storeInKernel("stuck"), fileIdOf(6))));

    const QList<quint16> slept = sleeps();
    // One wait sleeps 1, 2, 3 and 5 seconds, 11 in all, then 8 seconds 149 times, which is 1192:
    // together 153 sleeps and 1203 seconds. Three waits make 459 entries.
    ASSERT_EQ(slept.size(), 3 * 153);
    EXPECT_EQ(slept.mid(0, 7), (QList<quint16>{1, 2, 3, 5, 8, 8, 8}));
    for (int attempt = 0; attempt < 3; ++attempt) {
        int total = 0;
        for (quint16 seconds : slept.mid(attempt * 153, 153))
            total += seconds;
        EXPECT_EQ(total, 1203) << "attempt " << attempt;
    }
    EXPECT_EQ(log.countId(4270), 3);
    EXPECT_EQ(log.countId(4263), 1);
    EXPECT_EQ(request()->actionFailed, "Quarantine Failed");
    EXPECT_EQ(record(fileIdOf(6)).id, QString());
    EXPECT_TRUE(storedFiles().isEmpty());
}

TEST_F(AddToQuarantineIT, ARunAskedToStopEndsItsWaitsAtOnceAndRecordsQuarantineFailed)
{
    ASSERT_TRUE(AddToQuarantineTestAccess::claim(fileIdOf(7)));
    const auto release = qScopeGuard([] { AddToQuarantineTestAccess::release(fileIdOf(7)); });
    // The sleeper runs in the thread of the block, so the interruption reaches the run right after
    // its first sleep. A single entry of 1 second, where the test above has 459, shows that
    // neither the rest of this wait nor the other two took place.
    AddToQuarantineTestAccess::setSleeper([this](quint16 seconds) {
        {
            std::lock_guard lock(sleepsMutex);
            recordedSleeps.append(seconds);
        }
        QThread::currentThread()->requestInterruption();
    });
    LogCapture log;
    EXPECT_FALSE(quarantineOn(variables(storeInKernel("stopped"), fileIdOf(7))));
    EXPECT_EQ(sleeps(), QList<quint16>{1});
    EXPECT_EQ(log.countId(4263), 1);
    EXPECT_EQ(request()->actionFailed, "Quarantine Failed");
}

// Two runs for one file id at once: the first is held at its registration by
// a lock another session takes on the record table, which lets the second's
// look-ups through; the second then waits for the first's claim.
class AddToQuarantineConcurrentIT : public AddToQuarantineIT
{
protected:
    void SetUp() override
    {
        AddToQuarantineIT::SetUp();
        cache(OTHER_DATA);
        // The sixth sleep parks the second run until letTheWaitGoOn(); later ones return at once.
        // wait_for gives up the mutex while it waits, so the test can read the list meanwhile, and
        // 60 seconds without a release fail the test instead of hanging it.
        AddToQuarantineTestAccess::setSleeper([this](quint16 seconds) {
            std::unique_lock lock(sleepsMutex);
            recordedSleeps.append(seconds);
            if (recordedSleeps.size() == 6) {
                EXPECT_TRUE(proceed.wait_for(lock, std::chrono::seconds(60), [this] { return released; }));
            }
        });
    }

    void TearDown() override
    {
        // Comes first so that a test that ended early does not leave a run parked while the base
        // takes down what it uses.
        letTheWaitGoOn();
        AddToQuarantineIT::TearDown();
    }

    void holdRegistrations()
    {
        locker = testsupport::openSqlConnection(setup, lockConnection);
        QSqlQuery query(locker);
        // The lock lasts only as long as its transaction. SHARE MODE conflicts with the lock that
        // INSERT, UPDATE and DELETE take, but not with that of a plain SELECT.
        ASSERT_TRUE(query.exec(QStringLiteral("BEGIN")));
        ASSERT_TRUE(query.exec(QStringLiteral("LOCK TABLE quarantine.file IN SHARE MODE")));
    }

    void letRegistrationsThrough()
    {
        QSqlQuery(locker).exec(QStringLiteral("COMMIT"));
        locker.close();
        // removeDatabase expects that no QSqlDatabase object holds the connection any more, so the
        // member is emptied first; the name is then free again.
        locker = QSqlDatabase();
        QSqlDatabase::removeDatabase(lockConnection);
    }

    void letTheWaitGoOn()
    {
        {
            // Set under the mutex so that the change cannot fall between the waiter's check of
            // released and its going to sleep, where the notification would be lost.
            std::lock_guard lock(sleepsMutex);
            released = true;
        }
        proceed.notify_all();
    }

    // Runs the first and the second run for fileIdOf(8): the first from the
    // resource given, the second from its own. Both results.
    std::pair<bool, bool> runBoth(const QString& firstResource)
    {
        holdRegistrations();
        // Both contexts are declared before the threads, which use them by reference, and so
        // outlive them.
        const auto firstContext = contextWith(variables(firstResource, fileIdOf(8)));
        const auto secondContext = contextWith(variables(storeInKernel("second"), fileIdOf(8), OTHER_DATA));
        coretest::BlockThread first([&] { return coretest::startBlock(BLOCK, OPTIONS, *firstContext); });
        // The second run starts only when the first has its claim, which fixes which of the two
        // goes ahead and which waits.
        EXPECT_TRUE(testsupport::spinUntil([] { return AddToQuarantineTestAccess::isClaimed(fileIdOf(8)); },
                                           60000));
        coretest::BlockThread second([&] { return coretest::startBlock(BLOCK, OPTIONS, *secondContext); });
        EXPECT_TRUE(testsupport::spinUntil([this] { return sleeps().size() == 6; }, 60000));
        // The first run is brought to its end before the second is let go, so the second wakes to
        // a settled outcome: the file stored, or the claim free again.
        letRegistrationsThrough();
        bool firstResult = false;
        EXPECT_TRUE(first.finish(firstResult));
        letTheWaitGoOn();
        bool secondResult = false;
        EXPECT_TRUE(second.finish(secondResult));
        return {firstResult, secondResult};
    }

    const QString lockConnection = QStringLiteral("quarantine-lock");
    QSqlDatabase locker;
    std::condition_variable proceed;
    bool released = false;
};

TEST_F(AddToQuarantineConcurrentIT, TwoRunsForOneFileIdCopyOnceAndBothRecordQuarantined)
{
    const QByteArray content = ekmtest::randomBytes(1048576, 3);
    const QString resource = storeInKernel(content);
    scripted->messages();
    const auto [first, second] = runBoth(resource);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(sleeps().mid(0, 6), (QList<quint16>{1, 2, 3, 5, 8, 8}));
    // One copy: the first run's resource.
    EXPECT_EQ(commandInputs(1006).size(), 1);
    EXPECT_TRUE(readBack(fileIdOf(8)) == content);
    EXPECT_EQ(record(fileIdOf(8)).dataId, DATA);
    EXPECT_EQ(request(DATA)->actionRan, "Quarantined");
    EXPECT_EQ(request(OTHER_DATA)->actionRan, "Quarantined");
}

TEST_F(AddToQuarantineConcurrentIT, WhenTheFirstRunFailsTheWaitingRunCopiesTheFileItself)
{
    // A resource the kernel does not know: the first run fails once registered.
    const auto [first, second] = runBoth(QStringLiteral("00000000000000000000000000000000"));
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(readBack(fileIdOf(8)), "second");
    EXPECT_EQ(record(fileIdOf(8)).dataId, OTHER_DATA);
    EXPECT_EQ(request(DATA)->actionFailed, "Quarantine Failed");
    EXPECT_EQ(request(OTHER_DATA)->actionRan, "Quarantined");
}

// A failure of the table of failures: how the test brings it about, and the
// message id it ends with.
struct FailureRow
{
    const char* name;
    int messageId;
    // The resource to copy is unknown to the kernel.
    bool unknownResource = false;
    // The kernel refuses every chunk read of the resource.
    bool chunkReadsFail = false;
    // SQL that breaks the database for the run, and its undo.
    QString breakSql = {};
    // Must undo all that breakSql did, because the rows that follow use the same database. Both
    // stay empty in the rows that fail in the kernel.
    QString undoSql = {};
};

void PrintTo(const FailureRow& row, std::ostream* os)
{
    *os << row.name;
}

class AddToQuarantineFailureIT : public AddToQuarantineIT, public ::testing::WithParamInterface<FailureRow>
{
};

TEST_P(AddToQuarantineFailureIT, LeavesNoRecordNoFileAndNoClaim)
{
    const FailureRow& row = GetParam();
    const QString resource = row.unknownResource ? QStringLiteral("00000000000000000000000000000000")
                                                 : storeInKernel(ekmtest::randomBytes(65536, 5));
    if (row.chunkReadsFail)
        scripted->scriptCommand(1007, {{"rc", -1}, {"error", "disk gone"}}, {{"file_id", resource}});
    LogCapture log;
    {
        // The inner scope ends the breakage before the checks, and above all before the later run
        // at the end, which has to register its file.
        const testsupport::ScopedSql broken(setup, row.breakSql, row.undoSql);
        EXPECT_FALSE(quarantineOn(variables(resource, fileIdOf(9))));
    }
    EXPECT_EQ(log.countId(row.messageId), 1);
    EXPECT_EQ(request()->actionFailed, "Quarantine Failed");
    EXPECT_EQ(request()->actionRan, "");
    EXPECT_EQ(record(fileIdOf(9)).id, QString());
    EXPECT_TRUE(storedFiles().isEmpty()) << storedFiles().join(QLatin1Char(' ')).toStdString();
    const QVariantList issues = request()->issues;
    if (row.messageId == 4721) {
        ASSERT_EQ(issues.size(), 1);
        EXPECT_EQ(issues.first().toMap().value("severity"), "fatal");
        EXPECT_FALSE(issues.first().toMap().value("description").toString().isEmpty());
    } else {
        EXPECT_TRUE(issues.isEmpty());
    }
    scripted->reset();
    expectALaterRunQuarantinesAtOnce(fileIdOf(9));
}

const QString REFUSE_FUNCTION = QStringLiteral(
    "CREATE FUNCTION quarantine.refuse() RETURNS trigger LANGUAGE plpgsql AS "
    "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$; ");
// The trigger goes first, since PostgreSQL refuses to drop a function that a trigger depends on.
const QString DROP_REFUSAL = QStringLiteral(
    "DROP TRIGGER refuse ON quarantine.file; DROP FUNCTION quarantine.refuse()");

// Refusing INSERT stops the run at its registration (4264). Refusing UPDATE lets the record in and
// fails the run at the finalization (4724), so that row also shows that a record and a file
// already made are removed again; DELETE is refused in neither.
INSTANTIATE_TEST_SUITE_P(
    Rows, AddToQuarantineFailureIT,
    ::testing::Values(
        FailureRow{"the kernel cannot describe the resource", 4721, true},
        FailureRow{"the kernel cannot read a chunk", 4722, false, true},
        FailureRow{"the database refuses the record", 4264, false, false,
                   REFUSE_FUNCTION
                       + QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON quarantine.file "
                                        "FOR EACH ROW EXECUTE FUNCTION quarantine.refuse()"),
                   DROP_REFUSAL},
        FailureRow{"the database refuses the finalization", 4724, false, false,
                   REFUSE_FUNCTION
                       + QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON quarantine.file "
                                        "FOR EACH ROW EXECUTE FUNCTION quarantine.refuse()"),
                   DROP_REFUSAL}),
    testsupport::rowName<FailureRow>);

// A quarantine folder on a tmpfs too small for the file: the write fails.
class AddToQuarantineFolderFullIT : public AddToQuarantineIT
{
protected:
    void SetUp() override
    {
        AddToQuarantineIT::SetUp();
        mountPoint = folder.filePath(QStringLiteral("small"));
        ASSERT_TRUE(QDir().mkpath(mountPoint));
        // Mounting needs privileges, so a refusal skips the test. The 256 KiB are a quarter of the
        // 1 MiB the test stores.
        if (::mount("tmpfs", mountPoint.toLocal8Bit().constData(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs at " << mountPoint.toStdString() << ": " << std::strerror(errno);
        // Set after success only, because TearDown runs after a skip too and must not unmount a
        // folder that was never mounted.
        mounted = true;
        // Puts the store onto the mount and so has to follow it; started earlier, its folder would
        // lie on the disk beneath.
        startQuarantine(mountPoint + QStringLiteral("/q"));
    }

    void TearDown() override
    {
        // The store goes before the mount it writes to; MNT_DETACH then takes the mount out of the
        // tree even if something still holds a file in it.
        quarantine.reset();
        if (mounted) {
            EXPECT_EQ(::umount2(mountPoint.toLocal8Bit().constData(), MNT_DETACH), 0) << std::strerror(errno);
        }
        AddToQuarantineIT::TearDown();
    }

    QString mountPoint;
    bool mounted = false;
};

TEST_F(AddToQuarantineFolderFullIT, AChunkThatCannotBeWrittenLeavesNoRecordNoPartialFileAndNoClaim)
{
    LogCapture log;
    EXPECT_FALSE(quarantineOn(variables(storeInKernel(ekmtest::randomBytes(1048576, 9)), fileIdOf(10))));
    EXPECT_EQ(log.countId(4723), 1);
    EXPECT_EQ(request()->actionFailed, "Quarantine Failed");
    EXPECT_EQ(record(fileIdOf(10)).id, QString());
    EXPECT_TRUE(storedFiles().isEmpty()) << storedFiles().join(QLatin1Char(' ')).toStdString();
    // The five bytes of "later" go into the same small folder, so they could fail to fit if the
    // partial file still took up the space.
    expectALaterRunQuarantinesAtOnce(fileIdOf(10));
}

} // namespace addtoquarantineblock_it
