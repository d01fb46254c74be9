/*
 * Checks the life of the quarantine service around its files: obtaining the salt at init, choosing
 * the storage folder, applying the configured retention range, cleaning up and removing. The plain
 * fixture builds and starts the service on its own thread; the derived one also registers it with
 * a configuration store, whose changes reach the service through its event loop. Since cleanup and
 * configuration work in the background, tests wait with spinUntil and use the armed state to tell
 * when a pass is over. Failures are provoked by renaming the table or by putting folders where
 * files belong.
 */
#include "core/storage/quarantine.h"

#include "quarantinedeletegate.h"
#include "quarantineservicefixture.h"

#include "common/foundation/logtestsupport.h"
#include "rest/configdb.h"

#include "support/dbprivatetestaccess.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using tesk::core::Quarantine;
using tesk::core::QUARANTINE_CLEANUP_RANGE_KEY;
using tesk::core::QUARANTINE_CONFIG_PATH;
using tesk::core::QuarantinedFile;
using tesk::core::QuarantinedFileBuilder;
using tesk::core::QuarantineTestAccess;
using tesk::sql::DbPrivateTestAccess;
using testsupport::fileIdOf;
using testsupport::LogCapture;

// In milliseconds, and 64 bits wide so that products with it are too: 672 hours are 2419200000 ms,
// more than a 32-bit int can hold.
constexpr qint64 HOUR = 3600000;

class QuarantineIT : public testsupport::QuarantineServiceIT
{
protected:
    static void SetUpTestSuite() { startSuite("quarantine_it"); }

    // The retention range in milliseconds as the database part holds it; -1 means that retention
    // is off.
    qint64 range() { return DbPrivateTestAccess::cleanupRange(QuarantineTestAccess::privatePart(*quarantine)); }
    bool armed() { return DbPrivateTestAccess::cleanupArmed(QuarantineTestAccess::privatePart(*quarantine)); }

    // (active, interval) of the reminder, read on its thread.
    std::pair<bool, int> reminder()
    {
        // A QTimer belongs to the thread it lives in, so both values are read there in one call
        // and form a consistent pair.
        return tesk::callOnOwnerThread(&thread, [this] {
            const QTimer& timer = QuarantineTestAccess::timer(*quarantine);
            return std::make_pair(timer.isActive(), timer.interval());
        });
    }

    // Runs init() on the service's thread and returns the message of the exception it throws, or
    // "no exception". The service has to be built but not yet initialised, so callers use build()
    // and not start().
    QString initFailure()
    {
        return testsupport::thrownMessage(
            [this] { tesk::runOnOwnerThread(&thread, [this] { quarantine->init(); }); }, 0);
    }

    static qint64 hoursAgo(int hours) { return QDateTime::currentMSecsSinceEpoch() - hours * HOUR; }

    // A record of this instance quarantined hours ago with a stored file.
    QString oldRecord(int n, int hours)
    {
        // The writer's own path rule is used, so the file lies where a stored one with this id
        // would. It stays empty, which is enough for tests that only ask whether cleanup deletes
        // it.
        const QString path = QuarantineTestAccess::writer(*quarantine).genFilePathFromFileId(fileIdOf(n));
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        insertRecord(OWN, fileIdOf(n), hoursAgo(hours), path);
        return path;
    }

    // Returns false after 15 seconds without success. That is far below the one-hour reminder, so
    // whatever happens within the wait was not caused by that timer.
    static bool spinUntil(const std::function<bool()>& done) { return testsupport::spinUntil(done, 15000); }

    // A row of records().
    static QString rowOf(int instance, int n) { return QString::number(instance) + QLatin1Char(':') + fileIdOf(n); }
};

// The service registered with a configuration store as the core registers it.
class QuarantineConfigIT : public QuarantineIT
{
protected:
    void SetUp() override
    {
        QuarantineIT::SetUp();
        // The row has to go before the store is initialised, so that no range left by an earlier
        // run can reach the service.
        sql(QStringLiteral("DELETE FROM setup.shared_parameter WHERE key = '%1'").arg(QUARANTINE_CONFIG_PATH));
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
    }

    void TearDown() override
    {
        // The store keeps its listeners: the service goes first.
        QuarantineIT::TearDown();
        store.reset();
    }

    // Builds, registers and initialises the service in one call on its
    // thread, as the core's start does.
    Quarantine& startRegistered(int reminderMs = int(HOUR))
    {
        Quarantine& q = build();
        // Set before init(), so the reminder does not start with another interval first.
        QuarantineTestAccess::setReminderInterval(q, reminderMs);
        // Adding the listener and init() share one call, so the thread's event loop cannot deliver
        // a configuration change between the two.
        tesk::runOnOwnerThread(&thread, [&] {
            store->addListener(&q);
            q.init();
        });
        return q;
    }

    // The new value reaches the service through the listener added at registration and takes
    // effect later on its thread. Callers have to wait for the range to change before checking
    // anything else.
    void configure(const QVariantMap& value) { store->setConfigurationWithoutSavingDb(QUARANTINE_CONFIG_PATH, value); }

    std::unique_ptr<tesk::rest::ConfigDb> store;
};

TEST_F(QuarantineIT, AFirstStartWritesASaltOfThirtyTwoHexadecimalCharactersThatTheNextStartReads)
{
    Quarantine& first = start();
    const QByteArray salt = contentOf(saltFile());
    // \z matches only at the very end, whereas $ would also accept a trailing line end.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9a-f]{32}\\z")).match(QString::fromLatin1(salt)).hasMatch())
        << salt.toStdString();
    // The characters themselves are the key: 32 hexadecimal digits serve as 32 bytes and are not
    // decoded to 16.
    EXPECT_EQ(QuarantineTestAccess::salt(first), salt);
    // Nobody else may read the key to the stored files.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Masks out the owner's bits, as only group and others must have none.
    EXPECT_EQ(QFileInfo(saltFile()).permissions() & others, QFileDevice::Permissions());

    Quarantine& second = start();
    // A second start must take the salt from the file; a new one would make files stored earlier
    // unreadable.
    EXPECT_EQ(QuarantineTestAccess::salt(second), salt);
    EXPECT_EQ(contentOf(saltFile()), salt);
}

TEST_F(QuarantineIT, ASaltFileIsTakenByteForByteAndAnEmptyOrUnopenableOneStopsInit)
{
    struct Case
    {
        const char* what;
        QByteArray content;
        // Null marks the cases in which init() has to succeed; the log fields are then unused.
        const char* failure;
        int logId;
        const char* logText;
    };
    const Case cases[] = {
        {"another length", "0123456789abcdef0123", nullptr, 0, nullptr},
        {"upper case", "0123456789ABCDEF0123456789ABCDEF", nullptr, 0, nullptr},
        {"a line end", "0123456789abcdef0123456789abcdef\n", nullptr, 0, nullptr},
        {"a single zero byte", QByteArray(1, '\0'), nullptr, 0, nullptr},
        {"empty", QByteArray(""), "Could not read salt file", 1178, "Error reading salt file"},
        // A null content stands for a folder in the file's place.
        {"a folder", QByteArray(), "Could not open salt file", 1177, "Error opening salt file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The service of the previous case has to be gone before its folder is deleted and filled
        // anew.
        stop();
        ASSERT_TRUE(QDir(storeFolder()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(storeFolder()));
        // isNull() and not isEmpty(): QByteArray("") is empty but not null, so the empty case
        // still writes a file of zero bytes, and only the default-constructed value leads to the
        // folder.
        if (c.content.isNull()) {
            ASSERT_TRUE(QDir().mkpath(saltFile()));
        } else {
            QFile salt(saltFile());
            ASSERT_TRUE(salt.open(QIODevice::WriteOnly));
            ASSERT_EQ(salt.write(c.content), c.content.size());
        }
        // Building without initialising leaves room to set up the log capture before init() reads
        // the salt.
        build();
        LogCapture log;
        if (c.failure) {
            EXPECT_EQ(initFailure(), QLatin1String(c.failure));
            const QList<QString> lines = log.linesWithId(c.logId);
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines.constFirst().contains(QLatin1String(c.logText))) << lines.constFirst().toStdString();
            EXPECT_TRUE(lines.constFirst().contains(saltFile())) << lines.constFirst().toStdString();
        } else {
            EXPECT_EQ(initFailure(), QStringLiteral("no exception"));
            // Neither length nor case is normalised and nothing is trimmed: the case with a line
            // end yields 33 salt bytes.
            EXPECT_EQ(QuarantineTestAccess::salt(*quarantine), c.content);
        }
    }
}

TEST_F(QuarantineIT, ALostSaltIsReplacedOnlyInAFolderWithoutStoredFiles)
{
    start();
    const QByteArray lost = contentOf(saltFile());
    // Entries outside the stored files' layout.
    ASSERT_TRUE(QDir().mkpath(storeFolder() + QStringLiteral("/ab/cd")));
    // These entries resemble the store's layout without fitting it: a short name at the right
    // depth, a three-letter folder and a loose file. If they counted as stored files, the next
    // start would refuse to make a new salt.
    ASSERT_TRUE(QDir().mkpath(storeFolder() + QStringLiteral("/abc")));
    // The temporary QFile creates an empty file and closes it at the end of the statement.
    QFile(storeFolder() + QStringLiteral("/ab/cd/ffff")).open(QIODevice::WriteOnly);
    QFile(storeFolder() + QStringLiteral("/junk.txt")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::remove(saltFile()));
    Quarantine& renewed = start();
    EXPECT_NE(QuarantineTestAccess::salt(renewed), lost);
    EXPECT_EQ(contentOf(saltFile()), QuarantineTestAccess::salt(renewed));

    // From here on a file in the store depends on the current salt. A replacement would turn it
    // into garbage on reading, so init() has to fail instead.
    quarantineFile(fileIdOf(1), "scrambled with the salt now in the file");
    ASSERT_TRUE(QFile::remove(saltFile()));
    build();
    LogCapture log;
    EXPECT_EQ(initFailure(), QStringLiteral("Salt file is missing while quarantined files exist: ") + saltFile());
    const QList<QString> lines = log.linesWithId(1190);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("[ERROR "))) << lines.constFirst().toStdString();
    EXPECT_TRUE(lines.constFirst().contains(saltFile())) << lines.constFirst().toStdString();
    // The failed init() must not leave a new salt behind, or the following start would accept it
    // and hide the loss.
    EXPECT_FALSE(QFile::exists(saltFile()));
}

TEST_F(QuarantineIT, TheSharedDatabaseModesKeepEachInstancesFilesInAFolderOfItsOwn)
{
    struct Case
    {
        const char* what;
        tesk::core::DbModeType mode;
        bool pathSet;
        const char* subfolder;
    };
    using tesk::core::DbModeType;
    const Case cases[] = {
        {"instance mode with the path set", DbModeType::Instance, true, "/east/quarantine"},
        {"shared mode with the path set", DbModeType::Shared, true, "/east/quarantine"},
        {"standalone mode with the path set", DbModeType::Standalone, true, ""},
        {"instance mode without the path", DbModeType::Instance, false, ""},
        {"shared mode without the path", DbModeType::Shared, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        // Wiped for each case, so the salt file found below can only come from this start.
        ASSERT_TRUE(QDir(storeFolder()).removeRecursively());
        // A null string means that no path is set. The store then still ends up in storeFolder(),
        // without a subfolder whatever the mode.
        Quarantine& q = start(int(c.mode), c.pathSet ? storeFolder() : QString());
        const QString expected = storeFolder() + QLatin1String(c.subfolder);
        EXPECT_EQ(QuarantineTestAccess::folder(q), expected);
        EXPECT_TRUE(QFile::exists(expected + QLatin1Char('/') + QLatin1String(tesk::core::QUARANTINE_SALT_FILE)));
        EXPECT_EQ(QFileInfo(quarantineFile(fileIdOf(2), "x")).path(), expected + QStringLiteral("/00/00"));
        // Wiping the folder does not touch the table. The next case uses the same id, and a record
        // left over could keep it from being registered.
        EXPECT_TRUE(q.removeFile(fileIdOf(2)));
    }
}

TEST_F(QuarantineConfigIT, TheStoredRangeIsAppliedOnceAfterInit)
{
    store->setDefaultConfiguration(QUARANTINE_CONFIG_PATH, QStringLiteral(R"({"cleanuprange": 672})"));
    // The steps of startRegistered() are written out here because the signal has to be connected
    // before init() and the range read within the same call.
    Quarantine& q = build();
    std::atomic<int> emitted{0};
    // Connected without a receiver object, the lambda runs in the thread that emits, hence the
    // atomic counter.
    QObject::connect(&q, &Quarantine::modifyCleanupRange_signal, [&emitted](qint64) { ++emitted; });
    qint64 rangeAtInit = 0;
    tesk::runOnOwnerThread(&thread, [&] {
        store->addListener(&q);
        q.init();
        // Read before control returns to the event loop, so this sees the state that init() alone
        // leaves.
        rangeAtInit = range();
    });
    // Queued to the service's thread, whose loop runs only after the start-up call.
    EXPECT_EQ(rangeAtInit, -1);
    EXPECT_TRUE(spinUntil([&] { return range() == 672 * HOUR; }));
    // Registration and init() together must lead to one change of the range, not one each.
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(reminder(), std::make_pair(true, int(HOUR)));
}

TEST_F(QuarantineConfigIT, ARangeOfZeroAbsentOrNotANumberSwitchesRetentionOff)
{
    struct Case
    {
        const char* what;
        QVariantMap value;
    };
    const Case cases[] = {
        {"zero", {{QUARANTINE_CLEANUP_RANGE_KEY, 0}}},
        {"absent", {}},
        {"not a number", {{QUARANTINE_CLEANUP_RANGE_KEY, QStringLiteral("a day")}}},
    };
    startRegistered();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Retention is switched on first in each case, so that -1 and a stopped reminder are a
        // real change and not a leftover of the case before.
        configure({{QUARANTINE_CLEANUP_RANGE_KEY, 5}});
        ASSERT_TRUE(spinUntil([&] { return range() == 5 * HOUR; }));
        EXPECT_TRUE(reminder().first);
        configure(c.value);
        EXPECT_TRUE(spinUntil([&] { return range() == -1; }));
        // The range can change before the timer has been stopped. reminder() runs on the service's
        // thread, so it cannot interrupt the handling of the change there.
        EXPECT_FALSE(reminder().first);
    }
}

TEST_F(QuarantineConfigIT, ANewRangeRestartsTheReminderAndArmsAPassAtOnceAndTheSameRangeAgainDoesTheSame)
{
    startRegistered();
    // The two ages lie an hour on either side of the 24-hour limit, so the test's own running time
    // cannot move a record across it.
    const QString expired = oldRecord(1, 25);
    oldRecord(2, 23);
    // With 672 hours neither record has expired. This first range makes the following 24 hours a
    // real change.
    configure({{QUARANTINE_CLEANUP_RANGE_KEY, 672}});
    ASSERT_TRUE(spinUntil([&] { return range() == 672 * HOUR; }));

    configure({{QUARANTINE_CLEANUP_RANGE_KEY, 24}});
    EXPECT_TRUE(spinUntil([&] { return range() == 86400000; }));
    EXPECT_EQ(reminder(), std::make_pair(true, int(HOUR)));
    EXPECT_TRUE(spinUntil([&] { return records() == rowOf(OWN, 2); })) << records().toStdString();
    // The records go first, their files after them.
    EXPECT_TRUE(spinUntil([&] { return !QFile::exists(expired); }));
    // The pass is over; only a new range could arm another within the hour.
    ASSERT_TRUE(spinUntil([&] { return !armed(); }));

    // This record expires under a range that is already in force. It can vanish within the wait
    // only if setting the same value again arms a pass.
    oldRecord(3, 25);
    configure({{QUARANTINE_CLEANUP_RANGE_KEY, 24}});
    EXPECT_TRUE(spinUntil([&] { return records() == rowOf(OWN, 2); })) << records().toStdString();
    EXPECT_EQ(reminder(), std::make_pair(true, int(HOUR)));
}

TEST_F(QuarantineConfigIT, TheReminderArmsAPassAfterEveryInterval)
{
    // Two seconds instead of an hour, so that a reminder fires within the waiting time.
    startRegistered(2000);
    oldRecord(1, 2);
    configure({{QUARANTINE_CLEANUP_RANGE_KEY, 1}});
    // This first pass is armed by the new range itself, not by the reminder.
    ASSERT_TRUE(spinUntil([&] { return records().isEmpty(); }));
    // Between two reminders no pass runs, and nothing else arms one.
    ASSERT_TRUE(spinUntil([&] { return !armed(); }));
    // Inserted with no pass armed and the configuration unchanged, so its removal has to come from
    // the reminder.
    oldRecord(2, 2);
    EXPECT_TRUE(spinUntil([&] { return records().isEmpty(); })) << records().toStdString();
}

TEST_F(QuarantineIT, TheFullCleanupRunsOncePerProcess)
{
    Quarantine& q = start();
    insertRecord(OWN, fileIdOf(1), 1);
    insertRecord(OTHER, fileIdOf(1), 1);
    // Holds back deletions in the quarantine table until open(), which keeps the cleanup running
    // long enough to be observed.
    const coretest::QuarantineDeleteGate gate(setup);
    LogCapture log;
    EXPECT_EQ(q.getCleanupDbStatus(), Quarantine::CleanupDbReady);

    std::thread first([&q] { q.cleanupDb(); });
    // Not an ASSERT: returning from here would destroy a joinable std::thread, which terminates
    // the process.
    EXPECT_TRUE(spinUntil([&] { return q.getCleanupDbStatus() == Quarantine::CleanupDbRunning; }));
    // Returns at once: it would otherwise wait for the gate.
    q.cleanupDb();
    EXPECT_EQ(q.getCleanupDbStatus(), Quarantine::CleanupDbRunning);
    gate.open();
    // The status is final only after the join, since the cleanup goes on in the other thread once
    // the gate is open.
    first.join();

    EXPECT_EQ(q.getCleanupDbStatus(), Quarantine::CleanupDbDone);
    EXPECT_EQ(records(), rowOf(OTHER, 1));
    // A record added after the full cleanup shows that another call does no work: it stays, and
    // message 4327 is not logged again.
    insertRecord(OWN, fileIdOf(2), 1);
    q.cleanupDb();
    EXPECT_EQ(q.getCleanupDbStatus(), Quarantine::CleanupDbDone);
    EXPECT_EQ(log.countId(4327), 1);
    EXPECT_EQ(records(), QString(rowOf(OTHER, 1) + QLatin1Char(',') + rowOf(OWN, 2)));
}

TEST_F(QuarantineIT, CleaningUpZeroHoursRemovesEveryRecordOfTheInstanceWithItsFile)
{
    Quarantine& q = start();
    const QString fresh = quarantineFile(fileIdOf(1), "new");
    const QString old = oldRecord(2, 1000);
    insertRecord(OTHER, fileIdOf(3), 1);

    // Zero as an argument puts the limit at the present moment, so even the file just stored has
    // expired. A configured range of zero does the opposite and switches retention off.
    q.cleanupQuarantinedFiles(0);
    EXPECT_TRUE(spinUntil([&] { return records() == rowOf(OTHER, 3); })) << records().toStdString();
    EXPECT_TRUE(spinUntil([&] { return !QFile::exists(fresh) && !QFile::exists(old); }));
}

TEST_F(QuarantineIT, RemovingAFileWithoutRecordFileOrReaderSucceeds)
{
    Quarantine& q = start();
    LogCapture log;
    EXPECT_TRUE(q.removeFile(fileIdOf(1)));
    // The attempt is logged, but having nothing to delete counts as success, and neither removal
    // error appears.
    EXPECT_EQ(log.countId(1136), 1);
    EXPECT_EQ(log.countId(1191) + log.countId(1192), 0);
}

TEST_F(QuarantineIT, RemovingAFileBeingWrittenDeletesItThroughTheWriter)
{
    Quarantine& q = start();
    QString path;
    ASSERT_TRUE(q.addFile(QuarantinedFileBuilder().setId(fileIdOf(1)).build(), QStringLiteral("writer"), path));
    // The file is left unfinalized, so the writer still holds it when it is removed.
    ASSERT_TRUE(q.addToFile(fileIdOf(1), QStringLiteral("writer"), "half"));

    EXPECT_TRUE(q.removeFile(fileIdOf(1)));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QuarantineTestAccess::writer(q).isThereFileInProgress(fileIdOf(1)));
    EXPECT_EQ(records(), QString());
}

TEST_F(QuarantineIT, AFileBeingWrittenThatCannotBeDeletedFailsTheRemovalAfterTheRecordWent)
{
    Quarantine& q = start();
    QString path;
    ASSERT_TRUE(q.addFile(QuarantinedFileBuilder().setId(fileIdOf(1)).build(), QStringLiteral("writer"), path));
    // A folder in the file's place cannot be deleted as a file.
    ASSERT_TRUE(QFile::remove(path));
    // The subfolder matters: an empty folder could be deleted by a remove call that also accepts
    // folders, one with content cannot.
    ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));

    LogCapture log;
    EXPECT_FALSE(q.removeFile(fileIdOf(1)));
    const QList<QString> lines = log.linesWithId(1191);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("Error removing file from quarantine storage")));
    EXPECT_TRUE(lines.constFirst().contains(fileIdOf(1)));
    // The record goes before the file, so it is not restored when deleting the file fails.
    EXPECT_EQ(records(), QString());
}

TEST_F(QuarantineIT, AFailingDatabaseStillDeletesTheFileBeingWrittenAndFailsTheRemoval)
{
    Quarantine& q = start();
    QString path;
    ASSERT_TRUE(q.addFile(QuarantinedFileBuilder().setId(fileIdOf(1)).build(), QStringLiteral("writer"), path));
    LogCapture log;
    {
        // The rename is undone at the end of the block, so the table has its name again for
        // whatever runs afterwards, teardown included.
        const testsupport::ScopedSql broken(setup, QStringLiteral("ALTER TABLE quarantine.file RENAME TO file_away"),
                                            QStringLiteral("ALTER TABLE quarantine.file_away RENAME TO file"));
        EXPECT_FALSE(q.removeFile(fileIdOf(1)));
    }
    // The database error does not stop the removal: the writer still drops the file, and only the
    // result and message 1192 report the failure.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QuarantineTestAccess::writer(q).isThereFileInProgress(fileIdOf(1)));
    const QList<QString> lines = log.linesWithId(1192);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("Error removing file from quarantine")));
    // The message has to carry the database's error text, not an empty field.
    EXPECT_FALSE(lines.constFirst().contains(QStringLiteral("error=''"))) << lines.constFirst().toStdString();
    // Deleting the file itself succeeded, so the storage error must be absent.
    EXPECT_EQ(log.countId(1191), 0);
}

TEST_F(QuarantineIT, RemovingAFileTwoOwnersReadDropsOnlyTheFirstOwnersRead)
{
    Quarantine& q = start();
    // One byte more than a chunk of 1048576, so a single read is not the last and both owners keep
    // an open read.
    quarantineFile(fileIdOf(1), QByteArray(1048577, 'r'));
    QByteArray data;
    bool last = false;
    for (const QString& owner : {QStringLiteral("reader-b"), QStringLiteral("reader-a")})
        ASSERT_TRUE(q.readFromFile(fileIdOf(1), owner, data, last, false));
    // Listed by name although reader-b read first. The first owner is therefore reader-a, whose
    // read the removal drops.
    ASSERT_EQ(QuarantineTestAccess::readers(q),
              (QList<QString>{QStringLiteral("reader-a"), QStringLiteral("reader-b")}));

    EXPECT_TRUE(q.removeFile(fileIdOf(1)));
    EXPECT_EQ(QuarantineTestAccess::readers(q), QList<QString>{QStringLiteral("reader-b")});
}

TEST_F(QuarantineIT, TheRecordOperationsReportWhatTheDatabaseGives)
{
    Quarantine& q = start();
    quarantineFile(fileIdOf(1), "x");
    EXPECT_EQ(q.getQuarantinedFilesCount(QString(), QString()), 1u);
    const QList<QuarantinedFile> page = q.getQuarantinedFiles(0, 10, QString(), QString());
    ASSERT_EQ(page.size(), 1);
    EXPECT_EQ(page.constFirst().id, fileIdOf(1));
    QString error;
    QuarantinedFile changed = page.constFirst();
    // The change is made on a copy and then read back from the database, so the check does not
    // rest on the object that was passed in.
    changed.comment = QStringLiteral("seen");
    q.updateQuarantinedFile(changed, error);
    EXPECT_EQ(error, QString());
    QuarantinedFile stored;
    ASSERT_TRUE(q.getQuarantinedFile(fileIdOf(1), &stored, false));
    EXPECT_EQ(stored.comment, QStringLiteral("seen"));

    struct Case
    {
        const char* what;
        // Deferred into a function because the table lists the calls before the database is
        // broken; they run in the loop further down.
        std::function<void()> run;
        int logId;
        const char* text;
    };
    const Case cases[] = {
        {"update",
         [&] {
             QString failure;
             q.updateQuarantinedFile(changed, failure);
             EXPECT_FALSE(failure.isEmpty());
         },
         2360, "Error updating quarantined files"},
        {"count", [&] { EXPECT_EQ(q.getQuarantinedFilesCount(QString(), QString()), 0u); }, 2361,
         "Error acquiring quarantined files"},
        {"page", [&] { EXPECT_TRUE(q.getQuarantinedFiles(0, 10, QString(), QString()).isEmpty()); }, 1193,
         "Error acquiring quarantined files"},
    };
    // Comes after the successful calls and lasts until the test ends, so all three cases run
    // without the table. An unavailable count is 0 and an unavailable page empty, just as with no
    // files, and only the log message tells the difference.
    const testsupport::ScopedSql broken(setup, QStringLiteral("ALTER TABLE quarantine.file RENAME TO file_away"),
                                        QStringLiteral("ALTER TABLE quarantine.file_away RENAME TO file"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case keeps the messages apart; count and page share their text and
        // differ only in the number.
        LogCapture log;
        c.run();
        const QList<QString> lines = log.linesWithId(c.logId);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.constFirst().contains(QLatin1String(c.text))) << lines.constFirst().toStdString();
    }
}

} // namespace
