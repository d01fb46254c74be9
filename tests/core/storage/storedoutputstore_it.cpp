/*
 * Drives both output stores through their public calls against a real database: an add claims a
 * signature, chunks and a finalize from the same owner complete the file, and reads hand it out in
 * pieces. It also covers the reminder timer that follows the configured maximum age, the one-time
 * full clean-up, removal and the choice of folder. Each test gets a new store built by start();
 * write() and readAll() run a whole write or read. Changes of the maximum age take effect through
 * queued signals, so tests call deliver() before they look at the timer.
 */
#include "core/storage/storedoutputstore.h"

#include "schedulertestaccess.h"
#include "storedoutputsides.h"
#include "storedoutputtestaccess.h"
#include "../owninstance.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"

#include "support/dbprivatetestaccess.h"
#include "support/processaccounts.h"
#include "support/qtprinters.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace storedoutputstore_it {

using namespace storedoutputsides;
using tesk::core::SchedulerTestAccess;
using tesk::core::StoredOutputStoreTestAccess;
using testsupport::LogCapture;

constexpr qint64 MiB = 1048576;

// The process's effective user for a scope; the saved root id brings it back.
class ScopedEffectiveUser
{
public:
    // Needs a process that runs as root. seteuid changes only the effective id, so the saved id
    // stays 0 and allows the way back. With glibc the change covers all threads of the process, so
    // the scope holds just the calls under test.
    explicit ScopedEffectiveUser(uid_t uid) { EXPECT_EQ(::seteuid(uid), 0) << std::strerror(errno); }
    ~ScopedEffectiveUser() { EXPECT_EQ(::seteuid(0), 0) << std::strerror(errno); }
};

// One store as instance 300 on the real database module, in database mode 1
// with its own folder, living on the test's thread; every test starts from an
// empty table.
template<typename Side>
class StoredOutputStoreIT : public testing::Test
{
protected:
    using Store = typename Side::Store;
    using Record = typename Side::Record;

    static void SetUpTestSuite()
    {
        testsupport::startDbpgAsInstance(QStringLiteral("storedoutputstore_%1").arg(QLatin1String(Side::schema)),
                                         core(), Own, setup, manager);
    }

    static void TearDownTestSuite() { testsupport::stopDbpgModule(manager); }

    static QString core() { return QStringLiteral("store-core"); }

    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        sql(QStringLiteral("DELETE FROM %1.file").arg(QLatin1String(Side::schema)));
        start(testsupport::coreConfigOf(files, core()), folder.path());
    }

    void start(std::unique_ptr<tesk::core::CoreConfigLoader> loader, const QString& path)
    {
        // The old store goes first, as it was given the registry, and the old registry goes before
        // the config it points to. This matters when the folder test calls start() again within
        // one test.
        store.reset();
        registry = std::make_unique<tesk::ServiceRegistry>();
        config = std::move(loader);
        registry->add(manager);
        registry->add(config.get());
        store = std::make_unique<Store>(registry.get(), path);
        store->init();
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // Delivers the queued signals: the range's slot, then the reminder's start or stop.
    static void deliver()
    {
        // Only posted events are sent and no event loop runs, so the reminder's timer cannot
        // expire on its own and its interval can be compared exactly.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
    }

    tesk::core::Scheduler& scheduler() { return StoredOutputStoreTestAccess::scheduler(*store); }
    qint64 retention() { return tesk::sql::DbPrivateTestAccess::cleanupRange(StoredOutputStoreTestAccess::priv(*store)); }

    // A file of the request written whole by its owner; true when it was new.
    bool write(qint64 request, const QString& id, const QByteArray& data)
    {
        // The owner is the request number as text, which tests use to go on as the writer. For an
        // output that exists already no data is sent, since this request holds no claim.
        Record record = Side::record(request, id);
        bool exists = false;
        const QString owner = QString::number(request);
        EXPECT_TRUE(store->addFile(record, owner, exists));
        if (exists)
            return false;
        EXPECT_TRUE(store->addToFile(id, owner, data));
        EXPECT_TRUE(store->finalizeFile(id, owner));
        return true;
    }

    // The chunk sizes of a whole read; the last one has last set.
    QList<qsizetype> readAll(qint64 request, const QString& owner)
    {
        QList<qsizetype> sizes;
        bool last = false;
        // The longest case needs three calls. The bound makes a store that never sets last fail
        // the check below instead of looping forever.
        for (int call = 0; call < 10 && !last; ++call) {
            QByteArray data;
            if (!store->readFromFile(request, Own, owner, data, last))
                break;
            sizes.append(data.size());
        }
        EXPECT_TRUE(last);
        return sizes;
    }

    static bool hasParameter(const QString& line, const QString& name, const QString& value)
    {
        // The quotes make the value match as a whole: a search for 1 does not find '10'.
        return line.contains(QStringLiteral("%1='%2'").arg(name, value));
    }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;

    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    std::unique_ptr<tesk::ServiceRegistry> registry;
    QTemporaryDir folder;
    // Declared last and so destroyed first, while the folder, the registry and the config still
    // exist.
    std::unique_ptr<Store> store;
};

TYPED_TEST_SUITE(StoredOutputStoreIT, Sides, SideName);

TYPED_TEST(StoredOutputStoreIT, TheMaximumAgeSetsTheRetentionAndRestartsTheReminderWhileZeroStopsIt)
{
    struct Case
    {
        const char* what;
        QVariantMap config;
        qint64 retention;
        bool running;
    };
    // maxage is in minutes and the retention in milliseconds: 240 * 60 * 1000 = 14400000 and 30 *
    // 60 * 1000 = 1800000. Zero and a missing key are treated alike, with a retention of -1 and a
    // stopped timer.
    const Case cases[] = {
        {"240 minutes", {{QStringLiteral("maxage"), 240}}, 14400000, true},
        {"30 minutes", {{QStringLiteral("maxage"), 30}}, 1800000, true},
        {"zero", {{QStringLiteral("maxage"), 0}}, -1, false},
        {"no key", {}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lengthens the interval first, so that 25000 afterwards shows a restart and is not left
        // over from the case before.
        this->scheduler().increaseInterval();
        this->store->notify(TypeParam::configPath(), c.config);
        this->deliver();
        EXPECT_EQ(this->retention(), c.retention);
        EXPECT_EQ(SchedulerTestAccess::timer(this->scheduler()).isActive(), c.running);
        if (c.running) {
            EXPECT_EQ(SchedulerTestAccess::timer(this->scheduler()).interval(), 25000);
        }
    }
    // The other store's path changes nothing here.
    this->store->notify(TypeParam::otherConfigPath(), {{QStringLiteral("maxage"), 30}});
    this->deliver();
    EXPECT_EQ(this->retention(), -1);
    EXPECT_FALSE(SchedulerTestAccess::timer(this->scheduler()).isActive());
    EXPECT_EQ(this->store->registerFor(), QList<QString>{TypeParam::configPath()});
}

TYPED_TEST(StoredOutputStoreIT, EveryAddLengthensTheReminderByAStepAndEachReminderShortensIt)
{
    this->store->notify(TypeParam::configPath(), {{QStringLiteral("maxage"), 240}});
    this->deliver();
    for (int i = 0; i < 3; ++i)
        this->write(i + 1, outputId(i + 1), "x");
    // The restart sets 25000 and each of the three adds puts 30000 on top: 25000 + 3 * 30000 =
    // 115000. The expiry below takes one step off, which leaves 85000.
    EXPECT_FLOAT_EQ(SchedulerTestAccess::interval(this->scheduler()), 115000);
    SchedulerTestAccess::expire(this->scheduler());
    EXPECT_EQ(SchedulerTestAccess::timer(this->scheduler()).interval(), 85000);
}

TYPED_TEST(StoredOutputStoreIT, AnOutputAlreadyStoredIsReportedAsExistingAndNothingIsWritten)
{
    const QString id = outputId(10);
    ASSERT_TRUE(this->write(1, id, "first"));
    typename TypeParam::Record second = TypeParam::record(2, id);
    bool exists = false;
    // The call succeeds and sets exists: request 2 gets a record of its own but no claim. Its
    // owner has nothing to write to, so the chunk below is refused.
    EXPECT_TRUE(this->store->addFile(second, QStringLiteral("2"), exists));
    EXPECT_TRUE(exists);
    EXPECT_FALSE(this->store->isDownloading(id));
    EXPECT_FALSE(this->store->addToFile(id, QStringLiteral("2"), "more"));
    bool found = false;
    EXPECT_EQ(TypeParam::lookUp(*this->store, 2, &found).path, this->store->genFilePathFromFileId(id));
    EXPECT_TRUE(found);
    QFile file(this->store->genFilePathFromFileId(id));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("first"));
}

TYPED_TEST(StoredOutputStoreIT, AnAddFailsWithTheDatabasesReasonOrWhenTheWriterRefusesTheSignature)
{
    LogCapture log;
    {
        testsupport::ScopedSql broken(
            this->setup, QStringLiteral("ALTER TABLE %1.file RENAME TO file_away").arg(QLatin1String(TypeParam::schema)),
            QStringLiteral("ALTER TABLE %1.file_away RENAME TO file").arg(QLatin1String(TypeParam::schema)));
        typename TypeParam::Record record = TypeParam::record(1, outputId(20));
        // Starts as true to show that a failed add clears it; otherwise a caller could take a
        // database error for a stored output.
        bool exists = true;
        EXPECT_FALSE(this->store->addFile(record, QStringLiteral("1"), exists));
        EXPECT_FALSE(exists);
    }
    const QList<QString> failed = log.linesWithId(TypeParam::AddFailed);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.constFirst().contains(QLatin1String(TypeParam::registerFailed))) << failed.constFirst().toStdString();

    // Too short for a stored file's name: the record is dropped again.
    typename TypeParam::Record shortId = TypeParam::record(2, QStringLiteral("abc"));
    bool exists = false;
    // The record is inserted before the writer refuses the signature, so the insert has to be
    // undone. A row left behind would name an output that nobody will write.
    EXPECT_FALSE(this->store->addFile(shortId, QStringLiteral("2"), exists));
    EXPECT_EQ(log.countId(TypeParam::WriterRefused), 1);
    bool found = true;
    TypeParam::lookUp(*this->store, 2, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(this->sql(QStringLiteral("SELECT count(*) FROM %1.file").arg(QLatin1String(TypeParam::schema))),
              QStringLiteral("0"));
}

TYPED_TEST(StoredOutputStoreIT, AChunkNeedsAFileInProgressOfTheSameOwner)
{
    LogCapture log;
    // Nothing has been added yet, so no file is in progress for this id. The second refusal, after
    // the add, is due to the owner alone, and the log gives each its own reason.
    EXPECT_FALSE(this->store->addToFile(outputId(30), QStringLiteral("1"), "data"));
    typename TypeParam::Record record = TypeParam::record(1, outputId(30));
    bool exists = false;
    ASSERT_TRUE(this->store->addFile(record, QStringLiteral("1"), exists));
    EXPECT_FALSE(this->store->addToFile(outputId(30), QStringLiteral("other"), "data"));
    const QList<QString> lines = log.linesWithId(TypeParam::AddToFileFailed);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(this->hasParameter(lines.at(0), QStringLiteral("reason"), QLatin1String(TypeParam::noFileInProgress)))
        << lines.at(0).toStdString();
    EXPECT_TRUE(this->hasParameter(lines.at(1), QStringLiteral("reason"), QLatin1String(TypeParam::addDataFailed)))
        << lines.at(1).toStdString();
}

TYPED_TEST(StoredOutputStoreIT, FinalizingNeedsTheOwnerAndAFailedRecordUpdateIsNoSuccess)
{
    const QString id = outputId(40);
    typename TypeParam::Record record = TypeParam::record(1, id);
    bool exists = false;
    ASSERT_TRUE(this->store->addFile(record, QStringLiteral("1"), exists));
    LogCapture log;
    // A stranger's attempt must not end the write: the file stays in progress, so its owner can
    // still finalize it.
    EXPECT_FALSE(this->store->finalizeFile(id, QStringLiteral("other")));
    EXPECT_EQ(log.countId(TypeParam::FinalizeFailed), 1);
    EXPECT_TRUE(this->store->isDownloading(id));
    {
        testsupport::ScopedSql broken(
            this->setup, QStringLiteral("ALTER TABLE %1.file RENAME TO file_away").arg(QLatin1String(TypeParam::schema)),
            QStringLiteral("ALTER TABLE %1.file_away RENAME TO file").arg(QLatin1String(TypeParam::schema)));
        // This time the owner is right and only the record cannot be updated. The call must then
        // fail without the success line, although the file stays on disk.
        EXPECT_FALSE(this->store->finalizeFile(id, QStringLiteral("1")));
    }
    EXPECT_EQ(log.countId(TypeParam::FinalizeDbFailed), 1);
    EXPECT_EQ(log.countId(TypeParam::Finalized), 0);
    EXPECT_TRUE(QFile::exists(this->store->genFilePathFromFileId(id)));
}

TYPED_TEST(StoredOutputStoreIT, AStoredFileIsReadInChunksOfAtMostOneMebibyte)
{
    struct Case
    {
        const char* what;
        qint64 size;
        QList<qsizetype> chunks;
    };
    // Two and a half MiB give 1048576, 1048576 and 524288 bytes. A file of exactly one chunk must
    // set last on that chunk instead of needing another, empty read; an empty file gives one chunk
    // of no bytes, so its reader sees an end too.
    const Case cases[] = {
        {"two and a half", 2 * MiB + MiB / 2, {MiB, MiB, MiB / 2}},
        {"exactly one", MiB, {MiB}},
        {"empty", 0, {0}},
    };
    int request = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++request;
        ASSERT_TRUE(this->write(request, outputId(50 + request), QByteArray(c.size, 'x')));
        EXPECT_EQ(this->readAll(request, QStringLiteral("reader")), c.chunks);
        // The reader is dropped together with the last chunk; no separate call closes it.
        EXPECT_EQ(StoredOutputStoreTestAccess::readers(*this->store), 0);
    }
}

TYPED_TEST(StoredOutputStoreIT, AnOwnerSwitchingRequestsIsWarnedAndReadsTheNewFileFromItsStart)
{
    ASSERT_TRUE(this->write(1, outputId(61), QByteArray(2 * MiB, 'a')));
    ASSERT_TRUE(this->write(2, outputId(62), "second"));
    QByteArray data;
    bool last = false;
    ASSERT_TRUE(this->store->readFromFile(1, Own, QStringLiteral("reader"), data, last));
    LogCapture log;
    // The same owner still has request 1 open at 1 MiB. The reader must be replaced, for going on
    // at the old position would start beyond the end of this short file.
    ASSERT_TRUE(this->store->readFromFile(2, Own, QStringLiteral("reader"), data, last));
    EXPECT_EQ(data, QByteArray("second"));
    EXPECT_TRUE(last);
    const QList<QString> lines = log.linesWithId(TypeParam::Switched);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(this->hasParameter(lines.constFirst(), QLatin1String(TypeParam::oldRequestName), QStringLiteral("1")))
        << lines.constFirst().toStdString();
}

TYPED_TEST(StoredOutputStoreIT, AFileThatCannotBeOpenedIsLoggedOnceAndThenFailsSilently)
{
    const QString id = outputId(70);
    ASSERT_TRUE(this->write(7, id, "locked"));
    const QString path = this->store->genFilePathFromFileId(id);
    // Root opens any file, so the reads run as an account the file keeps out.
    const testsupport::Account nobody = testsupport::lookUpAccount(QStringLiteral("nobody"));
    ASSERT_TRUE(nobody.found);
    // QTemporaryDir lets only its owner in, so each folder from the file's up to the temporary one
    // is opened for reading and entering. What then keeps the other account out is the file's own
    // mode, cleared below.
    for (QString dir = QFileInfo(path).path(); dir.startsWith(this->folder.path()); dir = QFileInfo(dir).path())
        ASSERT_TRUE(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                   | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                   | QFileDevice::ReadOther | QFileDevice::ExeOther));
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));

    LogCapture log;
    QByteArray data;
    bool last = true;
    bool first = true;
    bool second = true;
    {
        // The results are kept and checked once the process is root again. The flags start as
        // true, so each false checked below was set by these calls.
        ScopedEffectiveUser as(nobody.uid);
        first = this->store->readFromFile(7, Own, QStringLiteral("reader"), data, last);
        second = this->store->readFromFile(7, Own, QStringLiteral("reader"), data, last);
    }
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(last);
    const QList<QString> lines = log.linesWithId(TypeParam::OpenFailed);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(this->hasParameter(lines.constFirst(), QStringLiteral("path"), path)) << lines.constFirst().toStdString();
}

TYPED_TEST(StoredOutputStoreIT, AbortingAnotherRequestLeavesTheReadAlone)
{
    ASSERT_TRUE(this->write(1, outputId(80), QByteArray(MiB + 10, 'a')));
    QByteArray data;
    bool last = false;
    ASSERT_TRUE(this->store->readFromFile(1, Own, QStringLiteral("reader"), data, last));
    // The owner matches but the request does not, so the reader must stay at 1 MiB. The next read
    // then gets the remaining 10 bytes and sets last.
    this->store->abortFileReading(2, QStringLiteral("reader"));
    ASSERT_TRUE(this->store->readFromFile(1, Own, QStringLiteral("reader"), data, last));
    EXPECT_EQ(data.size(), 10);
    EXPECT_TRUE(last);

    // Aborted, the next read starts over.
    ASSERT_TRUE(this->store->readFromFile(1, Own, QStringLiteral("reader"), data, last));
    this->store->abortFileReading(1, QStringLiteral("reader"));
    EXPECT_EQ(StoredOutputStoreTestAccess::readers(*this->store), 0);
    ASSERT_TRUE(this->store->readFromFile(1, Own, QStringLiteral("reader"), data, last));
    // A reader that had survived the abort would give the last 10 bytes here instead of a full
    // first chunk.
    EXPECT_EQ(data.size(), MiB);
}

TYPED_TEST(StoredOutputStoreIT, RemovingDeletesTheFinishedOrTheUnfinishedFile)
{
    const QString finished = outputId(90);
    ASSERT_TRUE(this->write(1, finished, "done"));
    EXPECT_TRUE(this->store->removeFile(1, finished));
    EXPECT_FALSE(QFile::exists(this->store->genFilePathFromFileId(finished)));

    const QString unfinished = outputId(91);
    typename TypeParam::Record record = TypeParam::record(2, unfinished);
    bool exists = false;
    ASSERT_TRUE(this->store->addFile(record, QStringLiteral("2"), exists));
    ASSERT_TRUE(this->store->addToFile(unfinished, QStringLiteral("2"), "part"));
    // The file is only partly written and still claimed. Removal has to end the claim as well as
    // delete data and record, or later adds of this id would be told that it exists.
    EXPECT_TRUE(this->store->removeFile(2, unfinished));
    EXPECT_FALSE(QFile::exists(this->store->genFilePathFromFileId(unfinished)));
    EXPECT_FALSE(this->store->isDownloading(unfinished));
    EXPECT_FALSE(this->store->isThereFileWithId(unfinished));
}

TYPED_TEST(StoredOutputStoreIT, TheFullCleanUpRunsOnceInTheLifeOfTheStore)
{
    ASSERT_TRUE(this->write(1, outputId(100), "x"));
    EXPECT_EQ(this->store->getCleanupDbStatus(), 0);
    // The status goes from 0 to 2 within the call, so the records are gone when it returns. The
    // second call must do nothing, or it would take the output written in between.
    this->store->cleanupDb();
    EXPECT_EQ(this->store->getCleanupDbStatus(), 2);
    EXPECT_FALSE(this->store->isThereFileWithId(outputId(100)));
    ASSERT_TRUE(this->write(2, outputId(101), "y"));
    this->store->cleanupDb();
    EXPECT_EQ(this->store->getCleanupDbStatus(), 2);
    EXPECT_TRUE(this->store->isThereFileWithId(outputId(101)));
}

TYPED_TEST(StoredOutputStoreIT, AnUnknownRequestIsNotFoundWhateverTheFlagHeld)
{
    bool found = true;
    // found was true before, so the false below shows that the store also sets it for a missing
    // record instead of leaving the caller's value.
    const auto record = TypeParam::lookUp(*this->store, 404, &found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(record.signature.isNull());
    EXPECT_TRUE(record.path.isNull());
    LogCapture log;
    QByteArray data;
    bool last = false;
    EXPECT_FALSE(this->store->readFromFile(404, Own, QStringLiteral("reader"), data, last));
    EXPECT_EQ(log.countId(TypeParam::NotFound), 1);
}

TYPED_TEST(StoredOutputStoreIT, InTheSharedModesAConfiguredFolderGetsASubfolderPerInstance)
{
    struct Case
    {
        const char* what;
        int mode;
        bool keySet;
        bool subfolder;
    };
    // A subfolder needs both a shared mode and a configured folder. With the key set, modes 2 and
    // 4 give root/store-core/sanitized or root/store-core/dlp; mode 1 uses the root as it is, and
    // so does mode 2 without the key.
    const Case cases[] = {
        {"instance mode", 2, true, true},
        {"shared mode", 4, true, true},
        {"standalone mode", 1, true, false},
        {"no configured folder", 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        QByteArray ini = "[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=" + QByteArray::number(c.mode)
                         + "\ninstance_name=" + this->core().toUtf8() + "\n";
        // The line goes under [global], so only the part of the key after its first slash is
        // written.
        if (c.keySet)
            ini += TypeParam::folderKey().section(QLatin1Char('/'), 1).toUtf8() + '=' + root.path().toUtf8() + '\n';
        const QString path = this->files.writeNew(ini);
        // Replaces the store from SetUp with one that gets this case's ini file. Each case passes
        // its root as the folder, so the expected paths differ only through mode and key.
        this->start(std::make_unique<tesk::core::CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path),
                    root.path());
        const QString expected = c.subfolder ? root.path() + QLatin1Char('/') + this->core() + QLatin1Char('/')
                                                   + QLatin1String(TypeParam::subfolder)
                                             : root.path();
        EXPECT_EQ(this->store->folder(), expected);
        EXPECT_TRUE(QDir(expected).exists());
    }
}

// What only the DLP store does.
class DLPStorageIT : public StoredOutputStoreIT<DlpSide>
{
};

TEST_F(DLPStorageIT, AReadOfARequestWithoutARecordLogsOnlyTheRequestAndTheOwner)
{
    LogCapture log;
    QByteArray data;
    bool last = false;
    EXPECT_FALSE(store->readFromFile(404, Own, QStringLiteral("reader"), data, last));
    const QList<QString> lines = log.linesWithId(3534);
    ASSERT_EQ(lines.size(), 1);
    // A logged parameter has the form name='value', so counting =' shows that the two checked
    // below are the only ones.
    EXPECT_EQ(lines.constFirst().count(QLatin1String("='")), 2) << lines.constFirst().toStdString();
    EXPECT_TRUE(hasParameter(lines.constFirst(), QStringLiteral("requestId"), QStringLiteral("404")));
    EXPECT_TRUE(hasParameter(lines.constFirst(), QStringLiteral("owner"), QStringLiteral("reader")));
}

} // namespace storedoutputstore_it
