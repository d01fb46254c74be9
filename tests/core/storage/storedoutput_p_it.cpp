/*
 * Checks the database part of both output stores against a real database: who may claim a
 * signature, when a claim ends, how records share a file, and how retention and the folder sweep
 * remove records and files. The fixture starts the database module once per suite; before each
 * test it empties the table and builds a new part with a folder and a clock that the test moves by
 * hand. The typed tests run once per store and reach the differing calls through its side type.
 * Two derived fixtures then cover what the stores do differently.
 */
#include "core/storage/storedoutput_p.h"

#include "storedoutputsides.h"
#include "storedoutputtestaccess.h"
#include "../owninstance.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/storage/filestoragewriter.h"

#include "support/qtprinters.h"
#include "support/sandboxfolder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace storedoutput_p_it {

using namespace storedoutputsides;
using tesk::core::ERROR_EXISTS;
using testsupport::LogCapture;

constexpr qint64 Start = 1700000000000;
constexpr qint64 Hour = 3600000;

// The database part of one store as instance 300 on the real database
// module, with its folder and clock; every test starts from an empty table.
template<typename Side>
class StoredOutputPrivateIT : public testing::Test
{
protected:
    using Private = typename Side::Private;
    using Record = typename Side::Record;

    static void SetUpTestSuite()
    {
        testsupport::startDbpgAsInstance(QStringLiteral("storedoutput_p_%1").arg(QLatin1String(Side::schema)), core(),
                                         Own, setup, manager);
    }

    static void TearDownTestSuite() { testsupport::stopDbpgModule(manager); }

    static QString core() { return QStringLiteral("output-core"); }

    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        sql(QStringLiteral("DELETE FROM %1.file").arg(QLatin1String(Side::schema)));
        config = testsupport::coreConfigOf(files, core());
        registry.add(manager);
        registry.add(config.get());
        d = std::make_unique<Private>();
        d->init(&registry);
        Side::setDir(*d, folder.path());
        // From here on a test moves the part's time by writing to *time. The clock has to be in
        // place before the first doCleanup, which notes the time that the first sweep is measured
        // from.
        time = tesk::core::StoredOutputPrivateTestAccess::installClock(*d, Start);
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    QString pathOf(const QString& id) const
    {
        return tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(id);
    }

    // A file at the place of the store's layout for the id.
    QString storedFile(const QString& id) const
    {
        const QString path = pathOf(id);
        // QFile::open creates no folders, so those of the layout are made first. The seven bytes
        // written below are the fileSize of 7 that the look-up tests expect.
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write("content");
        return path;
    }

    // Adds the request's record; the error text it answered.
    QString add(qint64 request, const QString& id)
    {
        // addFile returns true both for a new claim and for an output that exists already; the
        // text tells them apart. Empty means that this request now has to write the file,
        // ERROR_EXISTS that it must not.
        QString error;
        EXPECT_TRUE(d->addFile(Side::record(request, id), error)) << error.toStdString();
        return error;
    }

    // A record whose signature this add claims, written and finalized.
    void addStored(qint64 request, const QString& id)
    {
        ASSERT_TRUE(add(request, id).isEmpty());
        finalize(id, storedFile(id));
    }

    void finalize(const QString& id, const QString& path)
    {
        // Only signature and path are filled in, so the update cannot go by the request. After
        // add(1, id) and add(2, id), one call gives the path to the record of request 2 as well.
        Record done;
        done.signature = id;
        done.path = path;
        QString error;
        ASSERT_TRUE(d->finalizeFile(done, error)) << error.toStdString();
    }

    // A record row put in by hand.
    void insertRow(qint64 request, const QString& id, qint64 at, const QString& path)
    {
        // Bypasses addFile, so no claim is made and the time can lie in the past. A null QString
        // becomes an empty text between the quotes, not SQL NULL; that is how tests make a record
        // without a path.
        sql(QStringLiteral("INSERT INTO %1.file (instance_id, request_id, signature, path, time) "
                           "VALUES (%2, %3, '%4', '%5', %6)")
                .arg(QLatin1String(Side::schema))
                .arg(Own)
                .arg(request)
                .arg(id, path)
                .arg(at));
    }

    qsizetype records() { return sql(QStringLiteral("SELECT count(*) FROM %1.file").arg(QLatin1String(Side::schema))).toInt(); }

    // Static members of a template exist once per Side. The derived fixtures further down inherit
    // the pair of their side, which works because suites run one after the other and each starts
    // and stops the module itself.
    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;

    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    tesk::ServiceRegistry registry;
    // The sweeps delete what the folder holds unregistered: kept inside a
    // sandbox, a sweep of the wrong folder cannot reach the machine's files.
    testsupport::SandboxFolder folder;
    // Declared after the config, the registry and the folder, so it is destroyed before them.
    std::unique_ptr<Private> d;
    std::shared_ptr<std::atomic<qint64>> time;
};

TYPED_TEST_SUITE(StoredOutputPrivateIT, Sides, SideName);

TYPED_TEST(StoredOutputPrivateIT, ASecondAddWhileTheFirstIsWritingGetsExistsAndThenReadsTheSharedPath)
{
    const QString id = outputId(1);
    EXPECT_TRUE(this->add(1, id).isEmpty());
    EXPECT_TRUE(this->d->isDownloading(id));

    LogCapture log;
    // Request 1 has left a record but no file yet, which logs the re-adding line; the claim it
    // still holds then turns the answer into ERROR_EXISTS.
    EXPECT_EQ(this->add(2, id), ERROR_EXISTS);
    EXPECT_EQ(log.countId(TypeParam::ReAdding), 1);

    const QString path = this->storedFile(id);
    this->finalize(id, path);
    EXPECT_FALSE(this->d->isDownloading(id));
    const auto second = TypeParam::read(*this->d, 2);
    EXPECT_EQ(second.path, path);
    EXPECT_EQ(second.fileSize, 7u);
    EXPECT_FALSE(second.onNetworkStorage);
}

TYPED_TEST(StoredOutputPrivateIT, AnAddWhoseStoredFileIsPresentGetsExistsWithoutAClaim)
{
    const QString id = outputId(2);
    this->addStored(1, id);
    LogCapture log;
    EXPECT_EQ(this->add(2, id), ERROR_EXISTS);
    EXPECT_FALSE(this->d->isDownloading(id));
    const QList<QString> lines = log.linesWithId(TypeParam::AlreadyStored);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("%1='%2'").arg(QLatin1String(TypeParam::alreadyStoredSignature), id)))
        << lines.constFirst().toStdString();
    EXPECT_TRUE(lines.constFirst().contains(QLatin1String("requestId='2'"))) << lines.constFirst().toStdString();
}

TYPED_TEST(StoredOutputPrivateIT, AStoredSignatureWhoseFileIsGoneIsClaimedAgainUnlessAnotherRecordNamesAFile)
{
    const QString gone = outputId(3);
    this->insertRow(1, gone, Start - 10, this->pathOf(gone));
    LogCapture log;
    EXPECT_TRUE(this->add(2, gone).isEmpty());
    EXPECT_TRUE(this->d->isDownloading(gone));
    EXPECT_EQ(log.countId(TypeParam::ReAdding), 1);

    // The oldest record has no path yet, a later one names a file.
    const QString found = outputId(4);
    this->insertRow(3, found, Start - 10, QString());
    this->insertRow(4, found, Start - 5, this->storedFile(found));
    // A check that stopped at the oldest record would see the empty path of request 3 and hand out
    // a claim, although the output is stored.
    EXPECT_EQ(this->add(5, found), ERROR_EXISTS);
    EXPECT_FALSE(this->d->isDownloading(found));
}

TYPED_TEST(StoredOutputPrivateIT, ANewSignatureStillClaimedByAnUnfinishedAddGetsExists)
{
    const QString id = outputId(5);
    EXPECT_TRUE(this->add(1, id).isEmpty());
    // The claim is held by the part, not in the table, so it survives the loss of the record.
    // Otherwise request 2 would start a second write to a path that request 1 is still writing.
    this->sql(QStringLiteral("DELETE FROM %1.file").arg(QLatin1String(TypeParam::schema)));
    EXPECT_EQ(this->add(2, id), ERROR_EXISTS);
}

TYPED_TEST(StoredOutputPrivateIT, OfConcurrentAddsOfOneSignatureExactlyOneClaimsIt)
{
    const QString id = outputId(7);
    constexpr int Adds = 6;
    std::atomic<int> ready{0};
    std::atomic<int> claimed{0};
    std::atomic<int> existing{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Adds; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            // Holds each thread until all six have started, so that the adds overlap instead of
            // running one by one as the threads are created.
            while (ready.load() < Adds)
                std::this_thread::yield();
            QString error;
            // A failed add raises neither counter, so it shows up below as a count short of 1
            // claimed or 5 existing.
            if (!this->d->addFile(TypeParam::record(10 + i, id), error))
                return;
            if (error.isEmpty())
                ++claimed;
            else if (error == ERROR_EXISTS)
                ++existing;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(claimed.load(), 1);
    EXPECT_EQ(existing.load(), Adds - 1);
    EXPECT_TRUE(this->d->isDownloading(id));
    EXPECT_EQ(this->records(), Adds);
}

TYPED_TEST(StoredOutputPrivateIT, TwoRequestsShareOneFileUntilTheLastOfTheirRecordsIsRemoved)
{
    const QString id = outputId(6);
    this->addStored(1, id);
    EXPECT_EQ(this->add(2, id), ERROR_EXISTS);
    const QString path = this->pathOf(id);
    EXPECT_EQ(QDir(QFileInfo(path).path()).entryList(QDir::Files).size(), 1);

    // The first removal may take only its own record. Deleting the file here would leave request 2
    // with a path to nothing.
    TypeParam::remove(*this->d, 1);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(TypeParam::read(*this->d, 2).path, path);
    TypeParam::remove(*this->d, 2);
    EXPECT_FALSE(QFile::exists(path));
}

TYPED_TEST(StoredOutputPrivateIT, RetentionGoesInBatchesOfAHundredWithTheFilesNobodyUses)
{
    // Requests 100 to 249 get times from Start - 1000 to Start - 851, oldest first, and request 99
    // gets Start + 10. With Start as the limit, 150 of the 151 records are due.
    for (int i = 0; i < 150; ++i)
        this->insertRow(100 + i, outputId(100 + i), Start - 1000 + i, this->storedFile(outputId(100 + i)));
    this->insertRow(99, outputId(99), Start + 10, this->storedFile(outputId(99)));

    // The first call of the process stamps the sweep time and runs a batch.
    EXPECT_TRUE(this->d->doCleanup(Start));
    // The oldest hundred went, requests 100 to 199: 151 - 100 leaves 51. The second call removes
    // the other 50; the third finds nothing due and returns false.
    EXPECT_EQ(this->records(), 51);
    EXPECT_FALSE(QFile::exists(this->pathOf(outputId(100))));
    EXPECT_TRUE(QFile::exists(this->pathOf(outputId(249))));
    EXPECT_TRUE(this->d->doCleanup(Start));
    EXPECT_EQ(this->records(), 1);
    EXPECT_FALSE(this->d->doCleanup(Start));
    EXPECT_FALSE(QFile::exists(this->pathOf(outputId(249))));
    EXPECT_TRUE(QFile::exists(this->pathOf(outputId(99))));
}

TYPED_TEST(StoredOutputPrivateIT, TheFolderIsSweptOnlyMoreThanAnHourAfterTheFirstStampAndThenDropsUnknownFiles)
{
    this->addStored(1, outputId(10));
    const QString unregistered = this->storedFile(outputId(11));
    const QString junk = this->folder.filePath(QStringLiteral("junk.txt"));
    QFile(junk).open(QIODevice::WriteOnly);

    // The limit lies an hour before Start, so the stored record is not due and a true result can
    // come only from the sweep. This first call just notes the time.
    EXPECT_FALSE(this->d->doCleanup(Start - Hour));
    *this->time = Start + Hour - 1;
    // One millisecond short of an hour after the first call, both strangers must still be there.
    // At the full hour below they go, while the file with a record stays.
    EXPECT_FALSE(this->d->doCleanup(Start - Hour));
    EXPECT_TRUE(QFile::exists(unregistered));

    *this->time = Start + Hour;
    LogCapture log;
    EXPECT_TRUE(this->d->doCleanup(Start - Hour));
    EXPECT_FALSE(QFile::exists(unregistered));
    EXPECT_FALSE(QFile::exists(junk));
    EXPECT_TRUE(QFile::exists(this->pathOf(outputId(10))));
    const QList<QString> lines = log.linesWithId(TypeParam::Sweep);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QLatin1String(TypeParam::sweepText))) << lines.constFirst().toStdString();
}

TYPED_TEST(StoredOutputPrivateIT, ASweepOfAnEmptyFolderEndsTheRun)
{
    EXPECT_FALSE(this->d->doCleanup(Start));
    *this->time = Start + Hour;
    EXPECT_FALSE(this->d->doCleanup(Start));
}

TYPED_TEST(StoredOutputPrivateIT, AfterDeletingEveryRecordTheFilesStayUntilTheNextSweep)
{
    this->addStored(1, outputId(20));
    this->d->cleanDb();
    EXPECT_EQ(this->records(), 0);
    // This call only sets the time for the sweep. An hour later the file has no record left and
    // goes as an unregistered one.
    EXPECT_FALSE(this->d->doCleanup(Start));
    EXPECT_TRUE(QFile::exists(this->pathOf(outputId(20))));
    *this->time = Start + Hour;
    EXPECT_TRUE(this->d->doCleanup(Start));
    EXPECT_FALSE(QFile::exists(this->pathOf(outputId(20))));
}

TYPED_TEST(StoredOutputPrivateIT, ASweepKeepsAFileWhoseLookUpFails)
{
    const QString stored = this->storedFile(outputId(30));
    EXPECT_FALSE(this->d->doCleanup(Start));
    *this->time = Start + Hour;
    LogCapture log;
    {
        // With the table renamed away the sweep cannot tell whether a record exists. A failed
        // look-up must keep the file, or a database error could empty the whole folder.
        testsupport::ScopedSql broken(
            this->setup, QStringLiteral("ALTER TABLE %1.file RENAME TO file_away").arg(QLatin1String(TypeParam::schema)),
            QStringLiteral("ALTER TABLE %1.file_away RENAME TO file").arg(QLatin1String(TypeParam::schema)));
        EXPECT_TRUE(this->d->doCleanup(Start));
    }
    EXPECT_TRUE(QFile::exists(stored));
    EXPECT_EQ(log.countId(TypeParam::ExistFailed), 1);

    *this->time = Start + 2 * Hour + 1;
    // The last sweep ran at Start + Hour, so another hour and a millisecond makes the next one
    // due. The table is back by now, the look-up finds no record, and the file goes.
    EXPECT_TRUE(this->d->doCleanup(Start));
    EXPECT_FALSE(QFile::exists(stored));
}

TYPED_TEST(StoredOutputPrivateIT, FailedInsertsAndRetentionPassesAreReportedAndLogged)
{
    testsupport::ScopedSql broken(
        this->setup, QStringLiteral("ALTER TABLE %1.file RENAME TO file_away").arg(QLatin1String(TypeParam::schema)),
        QStringLiteral("ALTER TABLE %1.file_away RENAME TO file").arg(QLatin1String(TypeParam::schema)));
    LogCapture log;
    QString error;
    EXPECT_FALSE(this->d->addFile(TypeParam::record(1, outputId(40)), error));
    EXPECT_FALSE(error.isEmpty());
    // A failed insert must leave no claim behind, or later adds of this signature would be told
    // that it exists although nobody writes it.
    EXPECT_FALSE(this->d->isDownloading(outputId(40)));
    EXPECT_FALSE(this->d->doCleanup(Start));
    EXPECT_EQ(log.countId(TypeParam::InsertFailed), 1);
    EXPECT_EQ(log.countId(TypeParam::CleanupFailed), 1);
}

// What only the sanitized part does.
class SanitizedStoragePrivateIT : public StoredOutputPrivateIT<SanitizedSide>
{
};

TEST_F(SanitizedStoragePrivateIT, ALookUpIsTrueOnlyForARecordWhoseFileIsThereUnlessNothingIsRead)
{
    addStored(1, outputId(50));
    insertRow(2, outputId(51), Start, QStringLiteral("/gone/file"));
    QString error;
    // With a null record the file is not looked at: request 2 counts as found though its file is
    // missing, while request 3 has no record at all.
    EXPECT_TRUE(d->getFileByRequestId(2, Own, nullptr, error));
    EXPECT_FALSE(d->getFileByRequestId(3, Own, nullptr, error));

    LogCapture log;
    tesk::core::SanitizedFile record;
    // Asked for with a record, the same request now fails because its file is gone. The record is
    // filled in all the same, with size 0, so only the return value tells a caller about the file.
    EXPECT_FALSE(d->getFileByRequestId(2, Own, &record, error));
    EXPECT_EQ(record.signature, outputId(51));
    EXPECT_EQ(record.fileSize, 0u);
    EXPECT_EQ(log.countId(3865), 1);
    EXPECT_TRUE(d->getFileByRequestId(1, Own, &record, error));
    EXPECT_EQ(record.fileSize, 7u);
    EXPECT_EQ(record.convertedTo, QStringLiteral("pdf"));
    EXPECT_EQ(record.requestId, 1u);
}

TEST_F(SanitizedStoragePrivateIT, AnUnknownSignatureIsLoggedAsNotFound)
{
    LogCapture log;
    QString error;
    EXPECT_FALSE(d->isFileExisted(outputId(52), error));
    const QList<QString> lines = log.linesWithId(2570);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QLatin1String("result='false'"))) << lines.constFirst().toStdString();
}

TEST_F(SanitizedStoragePrivateIT, ARemovalIsTrueOnceItsCommandRanWhateverBecameOfTheFile)
{
    struct Case
    {
        const char* what;
        QString path;
        quint64 line;
    };
    insertRow(2, outputId(53), Start, QString());
    insertRow(3, outputId(54), Start, folder.filePath(QStringLiteral("never-there")));
    const Case cases[] = {
        {"no record", QString(), 0},
        {"no path", QString(), 1248},
        {"a path that cannot be deleted", QString(), 1252},
    };
    for (int request = 1; request <= 3; ++request) {
        const Case& c = cases[request - 1];
        SCOPED_TRACE(c.what);
        LogCapture log;
        QString error;
        EXPECT_TRUE(d->removeFileByRequestId(quint64(request), error));
        EXPECT_EQ(log.countId(1251), 1);
        if (c.line) {
            EXPECT_EQ(log.countId(c.line), 1);
        }
        EXPECT_EQ(log.countId(1248) + log.countId(1252), c.line ? 1 : 0);
    }
}

TEST_F(SanitizedStoragePrivateIT, TheListingLeavesOutRecordsWithoutAFileUnlessAskedFor)
{
    addStored(1, outputId(55));
    insertRow(2, outputId(56), Start, QStringLiteral("/gone/file"));
    // Moves both records to Start. The listing is then asked for the range from Start to Start, so
    // it finds them only if both ends of the range count.
    sql(QStringLiteral("UPDATE sanitized.file SET time = %1").arg(Start));
    QString error;
    QList<tesk::core::SanitizedFile> present;
    EXPECT_TRUE(d->getSanitizedFiles(Start, Start, &present, error, false));
    ASSERT_EQ(present.size(), 1);
    EXPECT_EQ(present.constFirst().signature, outputId(55));
    QList<tesk::core::SanitizedFile> all;
    EXPECT_TRUE(d->getSanitizedFiles(Start, Start, &all, error, true));
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all.at(1).fileSize, 0u);
}

// What only the DLP part does.
class DLPStoragePrivateIT : public StoredOutputPrivateIT<DlpSide>
{
};

TEST_F(DLPStoragePrivateIT, ALookUpReportsItsCommandAndSetsThePresenceOnlyForARecordItRead)
{
    addStored(1, outputId(60));
    insertRow(2, outputId(61), Start, QStringLiteral("/gone/file"));
    struct Case
    {
        const char* what;
        qint64 request;
        bool readRecord;
        bool flagAfter;
        int missingLines;
    };
    const Case cases[] = {
        {"no record leaves the flag", 3, true, true, 0},
        {"a missing file clears the flag", 2, true, false, 1},
        {"a null record leaves the flag", 2, false, true, 0},
        {"a present file sets it", 1, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Starts as true, so the first and third cases show that the call leaves it alone when no
        // record is read. The return value speaks for the command only and is true even without a
        // record.
        bool flag = true;
        tesk::core::WatermarkedFile record;
        QString error;
        EXPECT_TRUE(d->getFileByRequestId(c.request, Own, &flag, c.readRecord ? &record : nullptr, error));
        EXPECT_EQ(flag, c.flagAfter);
        EXPECT_EQ(log.countId(4088), c.missingLines);
    }
}

TEST_F(DLPStoragePrivateIT, AnUnknownSignatureIsNotLoggedAndAFailedCheckNamesTheSignature)
{
    LogCapture log;
    // The result is false both for an unknown signature and for a check that failed. Only the log
    // separates them: the first must leave no line with the signature, the second exactly one with
    // id 4201.
    EXPECT_FALSE(d->isFileExisted(outputId(62)));
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains(outputId(62))) << line.toStdString();
    {
        testsupport::ScopedSql broken(setup, QStringLiteral("ALTER TABLE dlp.file RENAME TO file_away"),
                                      QStringLiteral("ALTER TABLE dlp.file_away RENAME TO file"));
        EXPECT_FALSE(d->isFileExisted(outputId(62)));
    }
    const QList<QString> lines = log.linesWithId(4201);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("signature='%1'").arg(outputId(62))))
        << lines.constFirst().toStdString();
}

TEST_F(DLPStoragePrivateIT, ARemovalFailsWithoutARecordOrWhenItsFileStays)
{
    struct Case
    {
        const char* what;
        bool result;
        quint64 line;
    };
    insertRow(2, outputId(63), Start, QString());
    insertRow(3, outputId(64), Start, folder.filePath(QStringLiteral("never-there")));
    const QString kept = storedFile(outputId(65));
    insertRow(4, outputId(65), Start, kept);
    // Unlike the sanitized part, this one fails without a record and when the file cannot be
    // deleted. An empty path is no failure, as there is nothing to delete. A line of 0 means that
    // no log line is checked.
    const Case cases[] = {
        {"no record", false, 3555},
        {"no path", true, 3558},
        {"a path that cannot be deleted", false, 3559},
        {"a deleted file", true, 0},
    };
    for (int request = 1; request <= 4; ++request) {
        const Case& c = cases[request - 1];
        SCOPED_TRACE(c.what);
        LogCapture log;
        QString error;
        EXPECT_EQ(d->removeFileByRequestId(request, error), c.result);
        if (c.line) {
            EXPECT_EQ(log.countId(c.line), 1);
        }
    }
    EXPECT_FALSE(QFile::exists(kept));
}

} // namespace storedoutput_p_it
