// The old SQLite databases moved aside into "old_db" of the data directory.

#include "core/migration/migrationtestsupport.h"

#include "core/storage/quarantine_p.h"

#include "common/foundation/logtestsupport.h"

#include <QtCore/QDirIterator>

namespace oldbackup_test {

using migrationtest::Installation;
using tesk::core::MigrationThread;

// GoogleTest builds a new fixture for each test, so the expectations on the full file list start
// from an installation no other test has touched. The log capture is declared first: it is built
// before the installation and the thread object and outlives both.
class OldBackupTest : public testing::Test
{
protected:
    // Calls the step directly in the test's own thread; the thread object is not started, so the
    // folder can be checked as soon as the call returns.
    QString backup() { return thread.backupOldDatabase(install.loader.get()); }

    QString oldDb(const QString& name) const { return QDir(install.dataDir).absoluteFilePath("old_db/" + name); }
    QString data(const QString& name) const { return QDir(install.dataDir).absoluteFilePath(name); }

    // Every file under the data directory, relative to it.
    QStringList dataFiles() const
    {
        QStringList files;
        // Folders are not listed, so an empty "old_db" gives an empty list, while hidden files do
        // count.
        QDirIterator it(install.dataDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(QDir(install.dataDir).relativeFilePath(it.next()));
        // The iterator promises no order, and the tests compare whole lists.
        files.sort();
        return files;
    }

    testsupport::LogCapture log;
    Installation install;
    MigrationThread thread{nullptr, false, false, {}};
};

TEST_F(OldBackupTest, AFreshInstallationGetsAnEmptyBackupFolder)
{
    EXPECT_EQ(backup(), data("old_db"));
    EXPECT_TRUE(QFileInfo(data("old_db")).isDir());
    // Only the bits of group and others are masked; the owner's stay unchecked.
    const QFile::Permissions others =
        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFileInfo(data("old_db")).permissions() & others, QFile::Permissions());
    EXPECT_TRUE(dataFiles().isEmpty());
    EXPECT_EQ(log.countId(4249), 1);
    EXPECT_EQ(log.countId(4250), 1);
    EXPECT_EQ(log.countId(4021), 0);
}

TEST_F(OldBackupTest, ADatabaseMovesWithItsCompanions)
{
    // The empty suffix stands for the database itself. The contents end in the suffix too, so two
    // files swapped on the way would show.
    for (const char* suffix : {"", "-shm", "-wal"})
        install.writeFile(data("statinfo.db.sqlite") + suffix, QByteArray("stat") + suffix);
    backup();
    // Comparing the whole list also proves that nothing stayed behind at the old place.
    EXPECT_EQ(dataFiles(), (QStringList{"old_db/statinfo.db.sqlite", "old_db/statinfo.db.sqlite-shm",
                                        "old_db/statinfo.db.sqlite-wal"}));
    EXPECT_EQ(Installation::readFile(oldDb("statinfo.db.sqlite-wal")), QByteArray("stat-wal"));
}

TEST_F(OldBackupTest, ASecondRunMovesNothingAndKeepsTheEarlierCopies)
{
    install.writeFile(data("cloud.db.sqlite"), "first");
    backup();
    EXPECT_EQ(backup(), data("old_db"));
    EXPECT_EQ(dataFiles(), QStringList{"old_db/cloud.db.sqlite"});
    EXPECT_EQ(Installation::readFile(oldDb("cloud.db.sqlite")), QByteArray("first"));
    // One for each run, though the second had nothing to move.
    EXPECT_EQ(log.countId(4249), 2);
}

TEST_F(OldBackupTest, AFileInBothPlacesStaysInBoth)
{
    // Different contents show that neither file replaced the other.
    install.writeFile(data("quillon.db.sqlite"), "current");
    install.writeFile(oldDb("quillon.db.sqlite"), "earlier");
    backup();
    EXPECT_EQ(Installation::readFile(data("quillon.db.sqlite")), QByteArray("current"));
    EXPECT_EQ(Installation::readFile(oldDb("quillon.db.sqlite")), QByteArray("earlier"));
}

TEST_F(OldBackupTest, TheUpdateDatabasesArriveFlat)
{
    install.writeFile(data("updates/av/enginesdb.sqlite"), "engines");
    install.writeFile(data("updates/db/databasesdb.sqlite"), "databases");
    backup();
    // The subfolders "updates/av" and "updates/db" are not rebuilt under "old_db"; only the file
    // names survive.
    EXPECT_EQ(dataFiles(), (QStringList{"old_db/databasesdb.sqlite", "old_db/enginesdb.sqlite"}));
}

TEST_F(OldBackupTest, TheSandboxDatabaseIsDeletedAndItsCompanionsLeft)
{
    install.writeFile(data("sandbox.db.sqlite"), "sandbox");
    install.writeFile(data("sandbox.db.sqlite-wal"), "wal");
    backup();
    // The list holds neither the database nor a copy of it in "old_db", so it was deleted and not
    // moved.
    EXPECT_EQ(dataFiles(), QStringList{"sandbox.db.sqlite-wal"});
}

// Without its salt the quarantine refuses to start while it holds files.
TEST_F(OldBackupTest, TheQuarantineSaltStaysBesideTheMovedDatabase)
{
    const QDir quarantine(install.loader->quarantineFolderPath());
    const QString salt = quarantine.absoluteFilePath(QString::fromLatin1(tesk::core::QUARANTINE_SALT_FILE));
    install.writeFile(salt, "salt");
    install.writeFile(install.loader->quarantineDbPath(), "quarantine");
    install.writeFile(install.loader->sanitizedDbPath(), "sanitized");
    install.writeFile(install.loader->dlpDbPath(), "dlp");
    backup();
    EXPECT_EQ(Installation::readFile(salt), QByteArray("salt"));
    EXPECT_FALSE(QFileInfo::exists(install.loader->quarantineDbPath()));
    EXPECT_EQ(Installation::readFile(oldDb("quarantine.db.sqlite")), QByteArray("quarantine"));
    // The salt still exists yet is missing from this list, so the quarantine folder lies outside
    // the data directory, while its database ends up in "old_db".
    EXPECT_EQ(dataFiles(), (QStringList{"old_db/dlp.db.sqlite", "old_db/quarantine.db.sqlite",
                                        "old_db/sanitize.db.sqlite"}));
}

} // namespace oldbackup_test
