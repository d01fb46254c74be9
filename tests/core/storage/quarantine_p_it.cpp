/*
 * Checks the private quarantine object against a real database module and real files: what it
 * writes through SQL, which files it deletes and when. The module is started once per test suite
 * and shared through static members, while each test gets its own folder, registry, object and
 * clock on emptied tables. Tests call the object's methods, then judge the outcome by direct SQL,
 * by the files left on disk and by log ids. Failure cases rename a table away around a single
 * call. The cleanup tests depend on call order, since the first doCleanup() stamps the time from
 * which the wait for the next folder sweep is measured.
 */
#include "core/storage/quarantine_p.h"

#include "quarantinetestaccess.h"
#include "../owninstance.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/storage/filestoragewriter.h"

#include "support/qtprinters.h"
#include "support/sandboxfolder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <functional>

using tesk::core::QuarantinedFile;
using tesk::core::QuarantinedFileBuilder;
using tesk::core::QuarantinePrivate;
using tesk::core::QuarantinePrivateTestAccess;
using testsupport::LogCapture;

namespace {

// In milliseconds, like Hour, and too large for 32 bits, so a narrowed time would not survive the
// round trip.
constexpr qint64 Start = 1700000000000;
constexpr qint64 Hour = 3600000;

// The private part of instance 300 (cut to a byte it would be 44) on the real
// database module, with its folder and clock; every test starts from empty
// quarantine tables.
class QuarantinePrivateIT : public testing::Test
{
protected:
    static constexpr int OWN = 300;

    // Runs once for each suite built on this fixture, so QuarantineFailureIT starts the module
    // again for itself. It fills setup and manager, which the other fixture methods read.
    static void SetUpTestSuite()
    {
        testsupport::startDbpgAsInstance(QStringLiteral("quarantine_it"), core(), OWN, setup, manager);
    }

    static void TearDownTestSuite() { testsupport::stopDbpgModule(manager); }

    static QString core() { return QStringLiteral("quarantine-core"); }

    void SetUp() override
    {
        // A fatal failure in SetUp() makes gtest skip the test body, so no test runs on a module
        // that did not start.
        ASSERT_NE(manager, nullptr);
        // Emptied before the test and not after it, so rows left by an earlier test or an aborted
        // run are gone too.
        for (const char* table : {"quarantine.file", "quarantine.sandbox_link"})
            sql(QStringLiteral("DELETE FROM ") + QLatin1String(table));
        config = testsupport::coreConfigOf(files, core());
        // The manager and the config are both in the registry before init() receives it.
        registry.add(manager);
        registry.add(config.get());
        d = std::make_unique<QuarantinePrivate>(nullptr);
        d->init(&registry);
        d->setQuarantineDir(folder.path());
        // From here on the object's time is what *time holds, so a test moves the clock by
        // assignment and never waits.
        time = QuarantinePrivateTestAccess::installClock(*d, Start);
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // A file at the place of the store's layout for the id.
    QString storedFile(const QString& id)
    {
        // The path may lie in subfolders that do not exist yet. Opening a file for writing does
        // not create them, hence mkpath() first.
        const QString path = tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(id);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        return writeFile(path);
    }

    static QString writeFile(const QString& path)
    {
        // Closed when it leaves scope, so the content is written out before the caller goes on.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write("content");
        return path;
    }

    // A finalized record of this instance with a stored file, or with the path given.
    void addRecord(const QString& id, qint64 quarantineTime, bool pinned = false, const QString& path = {})
    {
        // addFile() inserts the row without a path and finalizeFile() adds the path, matched by
        // the same id. The ASSERTs leave only this helper; the calling test goes on.
        QString error;
        ASSERT_TRUE(d->addFile(QuarantinedFileBuilder()
                                   .setId(id)
                                   .setDataId(QStringLiteral("data-") + id)
                                   .setDisplayName(id + QStringLiteral(".exe"))
                                   .setQuarantineTime(quarantineTime)
                                   .setPinned(pinned)
                                   .setUserId(70000)
                                   .setRuleId(5000000000)
                                   .build(),
                               error))
            << error.toStdString();
        // A null path, the default, makes a stored file. A given one, such as "/elsewhere", goes
        // into the record with no file made for it.
        const QString stored = path.isNull() ? storedFile(id) : path;
        ASSERT_TRUE(d->finalizeFile(QuarantinedFileBuilder().setId(id).setPath(stored).build(), error))
            << error.toStdString();
    }

    // Not limited to instance 300, so rows of another instance show up too. Text order equals
    // number order because fileId() pads its numbers.
    QString records() { return sql(QStringLiteral("SELECT string_agg(file_id, ',' ORDER BY file_id) FROM quarantine.file")); }

    // Static, because one module has to outlast the single test; both suites use the same pair,
    // one after the other.
    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;

    // Members are destroyed in reverse order, so d goes before the folder, the registry it was
    // initialised with and the config registered there. Keep d below them.
    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    tesk::ServiceRegistry registry;
    // The sweeps delete what the folder holds unregistered: kept inside a
    // sandbox, a sweep of the wrong folder cannot reach the machine's files.
    testsupport::SandboxFolder folder;
    std::unique_ptr<QuarantinePrivate> d;
    std::shared_ptr<std::atomic<qint64>> time;
};

// 64 characters, as the store names its files.
QString fileId(int n)
{
    // fileId(7) gives 63 zeros and a 7.
    return QStringLiteral("%1").arg(n, 64, 10, QLatin1Char('0'));
}

TEST_F(QuarantinePrivateIT, ARecordRoundTripsWithItsInstanceAndFullWidthIds)
{
    // The numbers in addRecord() and OWN each break when narrowed: 300 does not fit 8 bits, 70000
    // does not fit 16 and 5000000000 does not fit 32.
    addRecord(fileId(1), Start);
    QuarantinedFile record;
    ASSERT_TRUE(d->getQuarantinedFileByFileId(fileId(1), &record, false));
    EXPECT_EQ(record.id, fileId(1));
    EXPECT_EQ(record.dataId, QString(QStringLiteral("data-") + fileId(1)));
    EXPECT_EQ(record.quarantineTime, Start);
    EXPECT_EQ(record.userId, 70000u);
    EXPECT_EQ(record.ruleId, qint64(5000000000));
    EXPECT_EQ(record.instanceId, OWN);
    EXPECT_EQ(record.instanceName, core());
    EXPECT_EQ(record.path, tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(fileId(1)));
    EXPECT_FALSE(record.nasFile);

    QString error;
    // The change is read back through the other look-up, by data id and into a fresh record, so it
    // is seen in the stored row and not in this copy.
    record.comment = QStringLiteral("looked at");
    record.pinned = true;
    ASSERT_TRUE(d->updateQuarantinedFile(record, error));
    QuarantinedFile byData;
    ASSERT_TRUE(d->getQuarantinedFileByDataId(QStringLiteral("data-") + fileId(1), &byData));
    EXPECT_EQ(byData.comment, QStringLiteral("looked at"));
    EXPECT_TRUE(byData.pinned);

    quint64 count = 0;
    // The stored data id starts with "data-", so the upper-case term matches only if the search
    // ignores case.
    EXPECT_TRUE(d->getQuarantinedFilesCount(QStringLiteral("DATA-"), QString(), &count, error));
    EXPECT_EQ(count, 1u);
    QList<QuarantinedFile> list;
    EXPECT_TRUE(d->getQuarantinedFiles(0, 10, QString(), QString(), &list, error));
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.constFirst().id, fileId(1));
    EXPECT_TRUE(d->linkSandbox(fileId(1), QStringLiteral("sandbox-1")));

    // Another instance's record is found only by the any-instance look-up.
    sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id) VALUES (44, 'other')"));
    // A null record pointer just asks whether the row exists. With the instance cut to a byte, 300
    // would look up 44 and wrongly find this row.
    EXPECT_FALSE(d->getQuarantinedFileByFileId(QStringLiteral("other"), nullptr, false));
    EXPECT_TRUE(d->getQuarantinedFileByFileId(QStringLiteral("other"), nullptr, true));
}

TEST_F(QuarantinePrivateIT, RemovingARecordDeletesItsFileAndASecondRemoveFindsNone)
{
    addRecord(fileId(2), Start);
    const QString path = tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(fileId(2));
    // Capturing covers both removals: the single 1136 line belongs to the one that finds no row.
    LogCapture log;
    QString error;
    EXPECT_TRUE(d->removeFile(fileId(2), error));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(d->removeFile(fileId(2), error));
    const QList<QString> missing = log.linesWithId(1136);
    ASSERT_EQ(missing.size(), 1);
    EXPECT_TRUE(missing.constFirst().contains(QLatin1String("No file with given id to remove")));
}

// One call that must fail: the table to take away, the call, its return value, and the id and text
// of the one log line it writes. The result is not false in every case, because doCleanup()
// answers whether it should run again.
struct FailureCase
{
    // Becomes the last part of the test's name, so gtest needs it unique and made of letters,
    // digits and underscores.
    const char* name;
    const char* table;
    std::function<bool(QuarantinePrivate&)> run;
    bool result;
    int logId;
    const char* text;
};

class QuarantineFailureIT : public QuarantinePrivateIT, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(QuarantineFailureIT, AFailedCommandIsReportedAndLogged)
{
    const QString table = QString::fromLatin1(GetParam().table);
    // With the table renamed, statements on it fail while its rows stay. The second statement
    // brings it back when broken leaves scope, so the next test finds it again. arg() fills every
    // %1 at once, giving "file" and "file_away".
    testsupport::ScopedSql broken(setup,
                                  QStringLiteral("ALTER TABLE quarantine.%1 RENAME TO %1_away").arg(table),
                                  QStringLiteral("ALTER TABLE quarantine.%1_away RENAME TO %1").arg(table));
    LogCapture log;
    EXPECT_EQ(GetParam().run(*d), GetParam().result);
    const QList<QString> lines = log.linesWithId(GetParam().logId);
    ASSERT_EQ(lines.size(), 1) << log.sync().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.constFirst().contains(QLatin1String(GetParam().text))) << lines.constFirst().toStdString();
}

QuarantinedFile someRecord()
{
    // No such row is ever stored; with the table away the command fails before the id could
    // matter.
    return QuarantinedFileBuilder().setId(QStringLiteral("x")).setPath(QStringLiteral("/q/x")).build();
}

// The two retention cases differ in their answer: with the cut-off Start a failed batch returns
// true, with 0 a failed deletion of everything returns false. cleanDb() returns nothing, so its
// lambda supplies the false that its case expects. Linking writes to sandbox_link, so that table
// is the one taken away there.
INSTANTIATE_TEST_SUITE_P(
    Operations, QuarantineFailureIT,
    testing::Values(
        FailureCase{"Insert", "file", [](QuarantinePrivate& d) { QString e; return d.addFile(someRecord(), e); }, false,
                    1134, "Error inserting new file in quarantine"},
        FailureCase{"Update", "file",
                    [](QuarantinePrivate& d) { QString e; return d.updateQuarantinedFile(someRecord(), e); }, false,
                    2354, "Error updating file"},
        FailureCase{"Finalize", "file",
                    [](QuarantinePrivate& d) { QString e; return d.finalizeFile(someRecord(), e); }, false, 1142,
                    "Error finalizing file"},
        FailureCase{"Remove", "file",
                    [](QuarantinePrivate& d) { QString e; return d.removeFile(QStringLiteral("x"), e); }, false, 1135,
                    "Error getting file to remove"},
        FailureCase{"LinkSandbox", "sandbox_link",
                    [](QuarantinePrivate& d) { return d.linkSandbox(QStringLiteral("x"), QStringLiteral("s")); },
                    false, 3197, "Error linking sandbox process to item"},
        FailureCase{"ByFileId", "file",
                    [](QuarantinePrivate& d) { return d.getQuarantinedFileByFileId(QStringLiteral("x"), nullptr, false); },
                    false, 1144, "Error checking if file with id is present"},
        FailureCase{"ByDataId", "file",
                    [](QuarantinePrivate& d) { return d.getQuarantinedFileByDataId(QStringLiteral("x"), nullptr); },
                    false, 2357, "Error checking if file with data_id is present"},
        FailureCase{"Count", "file",
                    [](QuarantinePrivate& d) {
                        QString e;
                        quint64 n = 0;
                        return d.getQuarantinedFilesCount(QString(), QString(), &n, e);
                    },
                    false, 4202, "Error get quarantine file count"},
        FailureCase{"Listing", "file",
                    [](QuarantinePrivate& d) {
                        QString e;
                        QList<QuarantinedFile> list;
                        return d.getQuarantinedFiles(0, 5, QString(), QString(), &list, e);
                    },
                    false, 4203, "Error get quarantine file"},
        FailureCase{"CleanDb", "file", [](QuarantinePrivate& d) { d.cleanDb(); return false; }, false, 4328,
                    "Error doing cleanup in quarantine database"},
        // A failed batch is tried again on the next tick.
        FailureCase{"RetentionBatch", "file", [](QuarantinePrivate& d) { return d.doCleanup(Start); }, true, 4034,
                    "Failed to delete records"},
        FailureCase{"RetentionOfEverything", "file", [](QuarantinePrivate& d) { return d.doCleanup(0); }, false, 4033,
                    "Could not delete all records"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(QuarantinePrivateIT, TheFolderIsSweptOnlyMoreThanAnHourAfterTheFirstStamp)
{
    // With the cut-off at Start, record 10 is 10 ms too old and expires, while record 11 is 10 ms
    // younger than the cut-off and stays.
    addRecord(fileId(10), Start - 10);
    addRecord(fileId(11), Start + 10);
    const QString expired = tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(fileId(10));
    const QString kept = tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(fileId(11));
    const QString unregistered = storedFile(fileId(12));
    // Neither the salt file nor junk.txt has a record, yet the sweep must spare the first and
    // delete the second.
    const QString salt = writeFile(folder.filePath(QString::fromLatin1(tesk::core::QUARANTINE_SALT_FILE)));
    const QString junk = writeFile(folder.filePath(QStringLiteral("junk.txt")));

    // The first call only stamps the time and deletes a batch.
    EXPECT_TRUE(d->doCleanup(Start));
    EXPECT_FALSE(QFile::exists(expired));
    EXPECT_TRUE(QFile::exists(unregistered));
    EXPECT_EQ(records(), fileId(11));

    *time = Start + Hour - 1;
    // One millisecond short of the hour no sweep runs, and with no expired record left the answer
    // is false.
    EXPECT_FALSE(d->doCleanup(Start));
    EXPECT_TRUE(QFile::exists(unregistered));

    *time = Start + Hour;
    // At the full hour the sweep runs, and the answer is true although no record has expired. The
    // file of record 11 stays because its record is found.
    EXPECT_TRUE(d->doCleanup(Start));
    EXPECT_FALSE(QFile::exists(unregistered));
    EXPECT_FALSE(QFile::exists(junk));
    EXPECT_TRUE(QFile::exists(salt));
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_EQ(records(), fileId(11));
}

TEST_F(QuarantinePrivateIT, ASweepOfAnEmptyFolderEndsTheRunWithoutDeletingRecords)
{
    // Expired by 10 ms, so an ordinary batch with the cut-off Start would delete this record.
    addRecord(fileId(20), Start - 10, false, QStringLiteral("/elsewhere"));
    writeFile(folder.filePath(QString::fromLatin1(tesk::core::QUARANTINE_SALT_FILE)));
    // A negative cut-off deletes no record but still stamps the time, so the next call an hour
    // later sweeps.
    EXPECT_FALSE(d->doCleanup(-1));
    *time = Start + Hour;
    // The sweep finds nothing but the salt file and ends the call with false, before the batch
    // that would have taken record 20.
    EXPECT_FALSE(d->doCleanup(Start));
    EXPECT_EQ(records(), fileId(20));
    EXPECT_TRUE(QFile::exists(folder.filePath(QString::fromLatin1(tesk::core::QUARANTINE_SALT_FILE))));
}

TEST_F(QuarantinePrivateIT, ASweepKeepsAFileWhoseLookUpFails)
{
    const QString stored = storedFile(fileId(30));
    EXPECT_FALSE(d->doCleanup(-1));
    *time = Start + Hour;
    LogCapture log;
    {
        // A failed look-up cannot tell whether a file is registered, so the file must stay. The
        // inner braces bring the table back before the next sweep.
        testsupport::ScopedSql broken(setup, QStringLiteral("ALTER TABLE quarantine.file RENAME TO file_away"),
                                      QStringLiteral("ALTER TABLE quarantine.file_away RENAME TO file"));
        EXPECT_TRUE(d->doCleanup(-1));
    }
    EXPECT_TRUE(QFile::exists(stored));
    EXPECT_EQ(log.countId(1144), 1);

    *time = Start + 2 * Hour + 1;
    // An hour and a millisecond after the failed attempt the look-up works again, finds no record,
    // and the file goes.
    EXPECT_TRUE(d->doCleanup(-1));
    EXPECT_FALSE(QFile::exists(stored));
}

TEST_F(QuarantinePrivateIT, CleanupOfEverythingDeletesEveryRecordAndFileOfTheInstanceInOneStep)
{
    // Pinned and dated an hour ahead, so a retention batch would leave it; the cut-off 0 deletes
    // it all the same.
    addRecord(fileId(40), Start + Hour, true);
    addRecord(fileId(41), Start - 5);
    sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id) VALUES (44, 'other')"));
    // Stamps the sweep time. The clock then stands still, so no sweep is due and the files checked
    // below go with their records.
    EXPECT_FALSE(d->doCleanup(-1));
    // False after a single call, since nothing is left for a second one. The row of instance 44 is
    // not touched.
    EXPECT_FALSE(d->doCleanup(0));
    EXPECT_EQ(records(), QStringLiteral("other"));
    EXPECT_FALSE(QFile::exists(tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(fileId(40))));
    EXPECT_FALSE(QFile::exists(tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(fileId(41))));
}

TEST_F(QuarantinePrivateIT, ExpiredRecordsGoInBatchesOfAHundredWithTheirFilesAndPinnedOnesStay)
{
    // The times run from Start - 1000 to Start - 751, all before the cut-off.
    for (int i = 0; i < 250; ++i)
        sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, path, quarantine_time) "
                           "VALUES (%1, '%2', '%3', %4)")
                .arg(OWN)
                .arg(fileId(100 + i), storedFile(fileId(100 + i)))
                .arg(Start - 1000 + i));
    addRecord(fileId(99), Start - 5000, true);

    LogCapture log;
    QList<int> left;
    bool again = true;
    int steps = 0;
    // The step limit ends the loop if doCleanup() keeps returning true.
    while (again && steps < 10) {
        again = d->doCleanup(Start);
        left.append(sql(QStringLiteral("SELECT count(*) FROM quarantine.file")).toInt());
        ++steps;
    }
    // Of 251 rows, two batches of 100 leave 151 and 51. The third takes the last 50 and still
    // returns true; the fourth finds nothing, returns false and logs 4030. The remaining row is
    // the pinned one, although it is the oldest.
    EXPECT_EQ(left, (QList<int>{151, 51, 1, 1}));
    EXPECT_EQ(log.countId(4030), 1);
    EXPECT_EQ(log.countId(4031), 0);
    EXPECT_EQ(records(), fileId(99));
    EXPECT_FALSE(QFile::exists(tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(fileId(100))));
    EXPECT_FALSE(QFile::exists(tesk::core::FileStorageWriter(folder.path()).genFilePathFromFileId(fileId(349))));
}

} // namespace
