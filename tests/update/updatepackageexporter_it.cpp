/*
 * Drives an update package exporter through a pool's announcements and compares what it leaves in
 * the static-content folder, in its queue and in the log with exact expectations. One fixture
 * gives the pool no database and looks only at which announcements are queued and at failing
 * construction. The other uses a rig on a real database module: packages are uploaded, a run is
 * made, and the published files, modes and log ids are read back. The order of starting the
 * exporter, uploading and opening the log capture decides what a test counts, because uploads made
 * after the start are queued as announcements.
 */
#include "update/updatepackageexporter.h"

#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "update/metadescriptor.h"
#include "updatepackageexportertestsupport.h"

#include "support/dbpgmodule.h"
#include "support/umaskscope.h"
#include "support/qtprinters.h"

#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace updatepackageexporter_it {

using exportertest::UpdaterPackage;
using exportertest::WrittenPackage;
using tesk::update::ContentType;
using tesk::update::UpdatePackageExporter;
using tesk::update::UpdatePackageExporterTestAccess;

using exportertest::contentOf;

// "<path> <mode>" of everything below the folder, hidden entries included,
// sorted; the folder itself first as ". <mode>".
QStringList tree(const QString& folder)
{
    // Uses lstat, so a symbolic link would show its own mode and not that of its target.
    const auto modeOf = [](const QString& path) {
        // Zeroed first, so a path that lstat fails on shows up as mode 0 in the comparison.
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        // Drops the file type and keeps the permission bits with setuid, setgid and sticky, in
        // octal: 0100644 becomes "644".
        return QString::number(info.st_mode & 07777, 8);
    };
    QStringList entries;
    // Hidden and System bring in dot files, dangling links and special files, so a temporary file
    // left behind by an export makes the comparison fail.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries.append(QDir(folder).relativeFilePath(path) + u' ' + modeOf(path));
    }
    // QDirIterator promises no order, hence the sort; the folder's own entry is put in front
    // afterwards.
    entries.sort();
    entries.prepend(QStringLiteral(". ") + modeOf(folder));
    return entries;
}

using testsupport::UmaskScope;

// The version and id go into the file's content, so two versions of one id differ in their bytes
// ("updater 1.0 of ..." against "updater 2.0 of ...") and a stale archive can't pass for the new
// one.
UpdaterPackage enginePackage(const QString& id, const QString& version, const QString& archive = QStringLiteral("package.zip"))
{
    UpdaterPackage package;
    package.engineId = id;
    package.version = version;
    package.archiveName = archive;
    package.files = {{QStringLiteral("updater.bin"), "updater " + version.toUtf8() + " of " + id.toUtf8()}};
    return package;
}

// Each pair is a file name and its content. The tests find the published copy by the SHA-256 of
// the content, not by the name.
UpdaterPackage databasePackage(const QString& id, const QString& version, const QList<QPair<QString, QByteArray>>& files)
{
    UpdaterPackage package;
    package.engineId = id;
    package.content = ContentType::Database;
    package.version = version;
    package.files = files;
    return package;
}

// QUENTA sorts after CLIENT. Uploading QUENTA first therefore tells engine-id order from arrival
// order in the metadescriptor.
const QString QUENTA = QStringLiteral("quenta-updater_1_linux");
const QString CLIENT = QStringLiteral("client-updater_1_windows");

// The acceptance of announcements: the pool is only their sender here.
class UpdatePackageExporterQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        // The second argument is null because these tests only emit the pool's signal and ask
        // nothing of its store.
        pool = std::make_unique<tesk::update::UpdatePool>(data.filePath(QStringLiteral("updates")), nullptr);
        // The exporter gets a raw pointer to the pool, so the pool has to exist first and outlive
        // it.
        exporter = std::make_unique<UpdatePackageExporter>(data.filePath(QStringLiteral("static")), pool.get());
        exporter->start();
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the exporter goes while the pool it points to still exists. Both
        // resets do nothing if SetUp stopped at its assertion.
        exporter.reset();
        pool.reset();
    }

    // Declared first, so the folder is removed after the members that work in it.
    QTemporaryDir data;
    std::unique_ptr<tesk::update::UpdatePool> pool;
    std::unique_ptr<UpdatePackageExporter> exporter;
};

// Acceptance is a case-sensitive prefix check that holds for both content types, and a repeated
// announcement is queued again instead of being merged with the first.
TEST_F(UpdatePackageExporterQueueTest, OnlyIdsThatBeginWithAnUpdaterNameAreQueuedInArrivalOrder)
{
    struct Row
    {
        const char* id;
        ContentType content;
        bool accepted;
    };
    // The first row differs from an accepted id only in its capital letter, the second has the
    // updater name but not at the start, and the last repeats the third.
    const Row rows[] = {
        {"Quenta-updater_1_linux", ContentType::Engine, false},
        {"x-client-updater_1_linux", ContentType::Database, false},
        {"quenta-updater_1_linux", ContentType::Engine, true},
        {"client-updater_1_windows", ContentType::Database, true},
        {"quenta-updater_1_linux", ContentType::Engine, true},
    };
    testsupport::LogCapture log;
    QStringList expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        // The queue is read right after this line with no event loop in between, so the test
        // relies on the announcement being handled before the emit returns.
        Q_EMIT pool->packageReady_signal(QString::fromLatin1(row.id), row.content);
        // A queue entry reads as id and numeric content, for example "client-updater_1_windows 1"
        // for a database package.
        if (row.accepted)
            expected.append(QStringLiteral("%1 %2").arg(QString::fromLatin1(row.id)).arg(int(row.content)));
        // The second value tells whether the export timer is counting. It must turn true with the
        // first accepted row, the third, and stay true.
        const auto [queued, counting] = UpdatePackageExporterTestAccess::queue(*exporter);
        EXPECT_EQ(queued, expected);
        // Ignored ids start no timer either.
        EXPECT_EQ(counting, !expected.isEmpty());
    }
    EXPECT_EQ(updatetest::logged(log, 1205),
              (QList<QString>{QStringLiteral("[DEBUG] (common.update) Adding package to export queue, "
                                             "engineId='quenta-updater_1_linux', content='0'"),
                              QStringLiteral("[DEBUG] (common.update) Adding package to export queue, "
                                             "engineId='client-updater_1_windows', content='1'"),
                              QStringLiteral("[DEBUG] (common.update) Adding package to export queue, "
                                             "engineId='quenta-updater_1_linux', content='0'")}));
    // Id 1206 is logged when the timer expires, so its absence shows that the announcements were
    // queued without starting a run.
    EXPECT_TRUE(log.linesWithId(1206).isEmpty());
}

// Construction has to throw when the static folder can't be created, and must not create anything
// elsewhere on the way.
TEST_F(UpdatePackageExporterQueueTest, AFolderThatCannotBeMadeEndsTheConstruction)
{
    // A plain file as the parent makes "plain/static" impossible to create, whatever rights the
    // test runs with.
    updatetest::writeFile(data.filePath(QStringLiteral("plain")), "a file");
    const QString cwd = QDir::currentPath();
    // An empty path could be taken as relative to the working directory, so its listing is
    // recorded here and compared after both attempts.
    const QStringList before = QDir(cwd).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& path : {QString(), data.filePath(QStringLiteral("plain/static"))}) {
        SCOPED_TRACE(path.toStdString());
        try {
            UpdatePackageExporter refused(path, pool.get());
            // A non-fatal failure, so the second path is still tried when the first one wrongly
            // constructs.
            ADD_FAILURE() << "constructed";
        } catch (const tesk::Exception& e) {
            // The message quotes the path as it was given, so the empty one ends in ''.
            EXPECT_EQ(e.message(), QStringLiteral("Can't create path for static content: '%1'").arg(path));
            EXPECT_EQ(e.getExceptionCode(), 0);
        }
    }
    EXPECT_EQ(QDir(cwd).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

// The pool, its intake and the exporter on the real database module, the
// static-content folder under the test's own folder.
class UpdatePackageExporterIT : public testsupport::DbpgSuite<UpdatePackageExporterIT>
{
public:
    // These constants are public and static, so the suite base, which takes this class as its
    // template argument, can reach them.
    static constexpr const char* database = "updatepackageexporter_it";
    static constexpr const char* instance = "updatepackage-exporter";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The static folder lies one level below the temporary folder, which leaves room to notice
        // anything written beside it.
        rig = std::make_unique<exportertest::ExporterRig>(manager, setup, folder.filePath(QStringLiteral("static-content")));
    }
    // The rig is destroyed here, before the members it works with: the temporary folder and the
    // certificate.
    void TearDown() override { rig.reset(); }

    QString published(const QString& name) const { return rig->published(name); }

    // As a member it is in place before SetUp and stays until after TearDown, so it covers the
    // rig's whole life.
    updatetest::ScopedSignerCertificate trusted;
    QTemporaryDir folder;
    std::unique_ptr<exportertest::ExporterRig> rig;
};

// Everything is published readable by the front end's workers although the
// core writes under a closed umask, and the metadescriptor lists the
// packages in engine-id order, byte for byte, without a signature.
TEST_F(UpdatePackageExporterIT, PublishesEngineAndDatabaseForEveryoneWithAByteExactMetadescriptor)
{
    // With this mask a folder requested as 0755 is created as 0700 and a file requested as 0644 as
    // 0600. The modes expected below therefore fail if the exporter relies on plain creation. It
    // is set before the exporter starts, so the static folder itself is covered too.
    const UmaskScope closed(077);
    rig->startExporter();
    const WrittenPackage quentaEngine = rig->upload(enginePackage(QUENTA, QStringLiteral("1.0"), QStringLiteral("quenta.zip")));
    const WrittenPackage quentaDb
        = rig->upload(databasePackage(QUENTA, QStringLiteral("7"), {{QStringLiteral("a.dat"), "alpha"}, {QStringLiteral("b.dat"), "beta"}}));
    const WrittenPackage clientEngine = rig->upload(enginePackage(CLIENT, QStringLiteral("2.0")));
    const WrittenPackage clientDb = rig->upload(databasePackage(CLIENT, QStringLiteral("3"), {{QStringLiteral("c.dat"), "gamma"}}));
    // Opened after the uploads, so the log checks below see the run and not the intake.
    testsupport::LogCapture log;
    rig->run();

    const QString alpha = updatetest::sha256Hex("alpha");
    const QString beta = updatetest::sha256Hex("beta");
    const QString gamma = updatetest::sha256Hex("gamma");
    QStringList expected{QStringLiteral(". 755"),
                         CLIENT + QStringLiteral(" 755"),
                         CLIENT + QStringLiteral("/dbpackagedescriptor.yml 644"),
                         CLIENT + QStringLiteral("/enginepackagedescriptor.yml 644"),
                         CLIENT + QStringLiteral("/files 755"),
                         CLIENT + QStringLiteral("/files/") + gamma + QStringLiteral(" 644"),
                         CLIENT + QStringLiteral("/package.zip 644"),
                         QStringLiteral("metadescriptor 644"),
                         QUENTA + QStringLiteral(" 755"),
                         QUENTA + QStringLiteral("/dbpackagedescriptor.yml 644"),
                         QUENTA + QStringLiteral("/enginepackagedescriptor.yml 644"),
                         QUENTA + QStringLiteral("/files 755"),
                         QUENTA + QStringLiteral("/files/") + alpha + QStringLiteral(" 644"),
                         QUENTA + QStringLiteral("/files/") + beta + QStringLiteral(" 644"),
                         QUENTA + QStringLiteral("/quenta.zip 644")};
    // The order of the two content hashes isn't known beforehand, so the list is sorted like the
    // tree. The "." entry stays first because a dot sorts before letters.
    expected.sort();
    // Compares the complete tree, so an extra file fails the test just as a missing one does.
    EXPECT_EQ(tree(rig->staticDir), expected);
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/enginepackagedescriptor.yml"))), quentaEngine.descriptor);
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/quenta.zip"))), quentaEngine.archive);
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/dbpackagedescriptor.yml"))), quentaDb.descriptor);
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/files/") + beta)), QByteArray("beta"));

    const QByteArray metadescriptor = contentOf(published(QStringLiteral("metadescriptor")));
    // CLIENT comes first although QUENTA was uploaded first.
    EXPECT_EQ(metadescriptor, "---\n"
                                  + exportertest::entryText(CLIENT, clientEngine, QStringLiteral("2.0"), clientDb, QStringLiteral("3"))
                                  + exportertest::entryText(QUENTA, quentaEngine, QStringLiteral("1.0"), quentaDb, QStringLiteral("7"))
                                  + "...\n");
    // The core's own reader wants a signature the exporter cannot give.
    try {
        tesk::update::MetaDescriptor refused(metadescriptor);
        ADD_FAILURE() << "an unsigned metadescriptor was accepted";
    } catch (const tesk::Exception& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Descriptor signature invalid: "))) << e.message().toStdString();
    }
    // Four uploads gave four queue entries, and a single run took them together.
    EXPECT_EQ(updatetest::logged(log, 1206),
              QList<QString>{QStringLiteral("[DEBUG] (common.update) Export timer expired, exporting, exportCount='4'")});
    // Counts can't be negative, so a sum of zero means that none of these ids was logged.
    EXPECT_EQ(log.countId(1201) + log.countId(1202) + log.countId(1209) + log.countId(1211) + log.countId(1212)
                  + log.countId(1213),
              0);
}

// Both announcements of one id are exported, each from the pool's latest
// package of it: the upload of 2.0 replaced 1.0 in the store.
TEST_F(UpdatePackageExporterIT, TheSameIdAnnouncedTwiceIsExportedTwiceFromTheLatestPackage)
{
    rig->startExporter();
    rig->upload(enginePackage(QUENTA, QStringLiteral("1.0")));
    const WrittenPackage latest = rig->upload(enginePackage(QUENTA, QStringLiteral("2.0")));
    testsupport::LogCapture log;
    // The run starts only after both uploads, so the entry queued for 1.0 already finds 2.0 in the
    // store.
    rig->run();
    // Two equal lines are expected, one for each queue entry.
    EXPECT_EQ(updatetest::logged(log, 1208),
              QList<QString>(2, QStringLiteral("[DEBUG] (common.update) Starting to export package, "
                                               "engineId='quenta-updater_1_linux', content='0'")));
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/enginepackagedescriptor.yml"))), latest.descriptor);
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/package.zip"))), latest.archive);
    EXPECT_EQ(log.countId(1211) + log.countId(1212), 0);
}

// A file that keeps its hash is not copied again (its inode stays), one the
// new version dropped is deleted once the new version is in place.
TEST_F(UpdatePackageExporterIT, ADatabaseVersionThatDropsAFileDeletesItsCopyAndKeepsTheUnchangedOne)
{
    rig->startExporter();
    rig->upload(databasePackage(QUENTA, QStringLiteral("1"), {{QStringLiteral("kept.dat"), "kept"}, {QStringLiteral("old.dat"), "old"}}));
    rig->run();
    const QString kept = published(QUENTA + QStringLiteral("/files/") + updatetest::sha256Hex("kept"));
    const QString dropped = published(QUENTA + QStringLiteral("/files/") + updatetest::sha256Hex("old"));
    // The inode number is recorded to tell a file left alone from one replaced by an equal copy,
    // which a comparison of content can't do.
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(kept).constData(), &before), 0);
    // Makes sure the file was published at all; otherwise its absence after the second run would
    // prove nothing.
    ASSERT_TRUE(QFileInfo::exists(dropped));

    const WrittenPackage second
        = rig->upload(databasePackage(QUENTA, QStringLiteral("2"), {{QStringLiteral("kept.dat"), "kept"}, {QStringLiteral("new.dat"), "new"}}));
    testsupport::LogCapture log;
    rig->run();
    QStringList expectedFiles{updatetest::sha256Hex("kept"), updatetest::sha256Hex("new")};
    // Sorted because QDir::Name lists by name, and the names here are hashes whose order doesn't
    // follow the file names.
    expectedFiles.sort();
    EXPECT_EQ(QDir(published(QUENTA + QStringLiteral("/files"))).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              expectedFiles);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(kept).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged file was copied again";
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/dbpackagedescriptor.yml"))), second.descriptor);
    // Exactly one deletion is logged, with the full path of the dropped copy; the kept file must
    // not appear.
    EXPECT_EQ(updatetest::logged(log, 1203),
              QList<QString>{QStringLiteral("[DEBUG] (common.update) File no longer in the descriptor remove it, "
                                            "engineId='quenta-updater_1_linux', file='%1'")
                                 .arg(dropped)});
}

// An engine archive of the same name is replaced, also when no readable
// descriptor stands beside it; one of another name stays.
TEST_F(UpdatePackageExporterIT, AnEngineArchiveOfTheSameNameIsReplacedAndOneOfAnotherNameStays)
{
    struct Row
    {
        const char* name;
        const char* firstArchive;
        const char* secondArchive;
        // Replaces the published descriptor with an unreadable one first.
        bool brokenDescriptor;
        // The zip files expected in the folder after the second run, in name order.
        QStringList archives;
    };
    const Row rows[] = {
        {"same name", "package.zip", "package.zip", false, {QStringLiteral("package.zip")}},
        {"another name", "package-1.zip", "package-2.zip", false,
         {QStringLiteral("package-1.zip"), QStringLiteral("package-2.zip")}},
        {"same name without a readable descriptor", "package.zip", "package.zip", true, {QStringLiteral("package.zip")}},
    };
    rig->startExporter();
    // Counts on across the rows, so each upload brings a new version: 1 and 2 for the first row, 3
    // and 4 for the second, 5 and 6 for the third.
    int version = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig->upload(enginePackage(QUENTA, QString::number(++version), QString::fromLatin1(row.firstArchive)));
        rig->run();
        const QString descriptor = published(QUENTA + QStringLiteral("/enginepackagedescriptor.yml"));
        // Done between the runs, so the second export finds the archive of the first without a
        // descriptor that could tell what it belongs to.
        if (row.brokenDescriptor)
            updatetest::writeFile(descriptor, "not a descriptor");
        const WrittenPackage second
            = rig->upload(enginePackage(QUENTA, QString::number(++version), QString::fromLatin1(row.secondArchive)));
        testsupport::LogCapture log;
        rig->run();
        EXPECT_EQ(QDir(published(QUENTA)).entryList({QStringLiteral("*.zip")}, QDir::Files, QDir::Name), row.archives);
        EXPECT_EQ(contentOf(published(QUENTA + u'/' + QString::fromLatin1(row.secondArchive))), second.archive);
        EXPECT_EQ(contentOf(descriptor), second.descriptor);
        // The unreadable descriptor is reported once but doesn't fail the entry: the new archive
        // and descriptor were compared just above.
        EXPECT_EQ(log.countId(1210), row.brokenDescriptor ? 1 : 0);
        EXPECT_EQ(log.countId(1211) + log.countId(1212), 0);
        // Without this the second row would also find package.zip from the first. It also makes
        // the exporter create the package folder anew for the next row.
        QDir(published(QUENTA)).removeRecursively();
    }
}

// A file that cannot be put in place fails its entry: the published
// descriptor and the files it names stay as they were, and so does the
// metadescriptor's entry.
TEST_F(UpdatePackageExporterIT, AFailedEntryLeavesThePreviouslyPublishedVersionWhole)
{
    rig->startExporter();
    const WrittenPackage firstEngine = rig->upload(enginePackage(QUENTA, QStringLiteral("1.0"), QStringLiteral("package-1.zip")));
    const WrittenPackage firstDb = rig->upload(databasePackage(QUENTA, QStringLiteral("1"), {{QStringLiteral("a.dat"), "alpha"}}));
    rig->run();
    // Taken before the failing run, as the reference for the byte comparison at the end.
    const QByteArray firstMetadescriptor = contentOf(published(QStringLiteral("metadescriptor")));
    // Rules out that the final comparison passes on two empty or incomplete texts.
    ASSERT_TRUE(firstMetadescriptor.contains(" database_package_version: 1\n"));

    // A folder with content stands where each new file would go.
    for (const QString& blocked :
         QStringList{QUENTA + QStringLiteral("/files/") + updatetest::sha256Hex("omega"), QUENTA + QStringLiteral("/package-2.zip")}) {
        // A folder with something in it can't be replaced by renaming a file over it, nor removed
        // by a plain rmdir, so both new files are stopped at their final names.
        ASSERT_TRUE(QDir().mkpath(published(blocked)));
        updatetest::writeFile(published(blocked) + QStringLiteral("/inside"), "x");
    }
    rig->upload(enginePackage(QUENTA, QStringLiteral("2.0"), QStringLiteral("package-2.zip")));
    // The content "omega" gives the hash whose path was blocked above. This version also drops
    // "alpha", which would be deleted if clean-up ran despite the failure.
    rig->upload(databasePackage(QUENTA, QStringLiteral("2"), {{QStringLiteral("z.dat"), "omega"}}));
    testsupport::LogCapture log;
    rig->run();

    // Two entries fail and each leaves one line under its own id. Id 1203, the deletion of a
    // dropped file, must stay at zero.
    EXPECT_EQ(log.countId(1211), 1);
    EXPECT_EQ(log.countId(1202), 1);
    EXPECT_EQ(log.countId(1203) + log.countId(1212) + log.countId(1209), 0);
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/enginepackagedescriptor.yml"))), firstEngine.descriptor);
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/package-1.zip"))), firstEngine.archive);
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/dbpackagedescriptor.yml"))), firstDb.descriptor);
    EXPECT_EQ(contentOf(published(QUENTA + QStringLiteral("/files/") + updatetest::sha256Hex("alpha"))), QByteArray("alpha"));
    EXPECT_EQ(contentOf(published(QStringLiteral("metadescriptor"))), firstMetadescriptor);
}

// The metadescriptor describes the folder as it is: a folder without a
// database descriptor is left out, of two folders with one engine id one
// entry is written, and no package at all gives an empty sequence.
TEST_F(UpdatePackageExporterIT, TheMetadescriptorListsOnlyWholePackagesOncePerEngineId)
{
    rig->startExporter();
    testsupport::LogCapture log;
    // Runs with nothing queued: the metadescriptor is written even so, as a document start and end
    // with no entry between them.
    rig->run();
    EXPECT_EQ(contentOf(published(QStringLiteral("metadescriptor"))), QByteArray("---\n...\n"));

    const WrittenPackage e = rig->upload(enginePackage(QUENTA, QStringLiteral("1.0")));
    const WrittenPackage d = rig->upload(databasePackage(QUENTA, QStringLiteral("4"), {{QStringLiteral("a.dat"), "alpha"}}));
    // Gets no database package, so this folder stays incomplete in both later runs.
    rig->upload(enginePackage(CLIENT, QStringLiteral("2.0")));
    rig->run();
    // A second folder of the same package, as an operator's copy would make.
    ASSERT_TRUE(QDir().mkpath(published(QStringLiteral("copy"))));
    for (const QString& name : {QStringLiteral("enginepackagedescriptor.yml"), QStringLiteral("dbpackagedescriptor.yml")})
        ASSERT_TRUE(QFile::copy(published(QUENTA + u'/' + name), published(QStringLiteral("copy/") + name)));
    // Nothing new is queued here; the copied folder is noticed only because the metadescriptor is
    // built from what lies in the folder.
    rig->run();

    const QByteArray text = contentOf(published(QStringLiteral("metadescriptor")));
    EXPECT_EQ(text.count(" engine_id: "), 1) << text.constData();
    EXPECT_TRUE(text.startsWith("---\n-\n engine_id: quenta-updater_1_linux\n")) << text.constData();
    EXPECT_TRUE(text.endsWith(QByteArray(" database_descriptor_hash: " + updatetest::sha256Hex(d.descriptor).toLatin1() + "\n...\n")))
        << text.constData();
    const QList<QString> leftOut = updatetest::logged(log, 1213);
    // The capture spans three runs. The CLIENT folder is missing in the first and left out in the
    // second and third, 0 + 1 + 1 = 2, so the duplicate folder adds no line with this id.
    ASSERT_EQ(leftOut.size(), 2);
    EXPECT_TRUE(leftOut.last().endsWith(QStringLiteral("path='%1'").arg(published(CLIENT + QStringLiteral("/enginepackagedescriptor.yml")))))
        << leftOut.last().toStdString();
}

// An entry that cannot be exported is logged and ends only itself; the
// metadescriptor is written all the same.
TEST_F(UpdatePackageExporterIT, AnEntryThatCannotBeExportedIsLoggedAndTheRunGoesOn)
{
    rig->startExporter();
    // The system's own packages carry no signature; what is published must.
    UpdaterPackage unsigned_ = enginePackage(QStringLiteral("client-updater_2_linux"), QStringLiteral("1.0"));
    unsigned_.signedDescriptor = false;
    // Goes through generate instead of upload, yet it is announced too: its error is the first one
    // below.
    rig->generate(unsigned_);
    rig->upload(enginePackage(QUENTA, QStringLiteral("1.0")));
    rig->upload(databasePackage(QUENTA, QStringLiteral("1"), {{QStringLiteral("a.dat"), "alpha"}}));
    // Begins with an updater name, so it passes the check on arrival and fails only when the run
    // looks for its package.
    Q_EMIT rig->pool->packageReady_signal(QStringLiteral("quenta-updater-x_1_linux"), ContentType::Engine);
    // Passes the same prefix check, so the refusal has to come from the run. Below static-content
    // the two ".." steps would lead to "escaped" in the test's own folder, which is checked at the
    // end.
    Q_EMIT rig->pool->packageReady_signal(QStringLiteral("quenta-updater_1_linux/../../escaped"), ContentType::Engine);
    testsupport::LogCapture log;
    rig->run();

    const QList<QString> errors = updatetest::logged(log, 1201);
    // Fatal, because the lines below index the list. Five entries are queued; the first, fourth
    // and fifth fail, and their errors come in that order.
    ASSERT_EQ(errors.size(), 3);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("[ERROR] (common.update) Error occurred while exporting packages, "
                                                    "reason='Descriptor signature invalid: ")))
        << errors[0].toStdString();
    EXPECT_EQ(errors[1], QStringLiteral("[ERROR] (common.update) Error occurred while exporting packages, reason='Cannot "
                                        "export package \"quenta-updater-x_1_linux\": the store holds no package of it'"));
    EXPECT_EQ(errors[2], QStringLiteral("[ERROR] (common.update) Error occurred while exporting packages, reason='Cannot "
                                        "export package \"quenta-updater_1_linux/../../escaped\": its id cannot name a folder'"));
    EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("client-updater_2_linux"))));
    EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("quenta-updater-x_1_linux"))));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("escaped"))));
    // The id client-updater_2_linux would sort before this one, so finding QUENTA first also shows
    // that the unsigned package got no entry.
    EXPECT_TRUE(contentOf(published(QStringLiteral("metadescriptor"))).startsWith("---\n-\n engine_id: quenta-updater_1_linux\n"));
}

// Announcements less than 5000 ms apart make one run, 5000 ms after the
// last; a timer that was not restarted would run 2000 ms after it.
TEST_F(UpdatePackageExporterIT, TwoAnnouncementsThreeSecondsApartGiveOneRunFiveSecondsAfterTheSecond)
{
    // Both uploads come before the exporter starts, so their announcements aren't counted and only
    // the two emitted below make up exportCount='2'.
    rig->upload(enginePackage(QUENTA, QStringLiteral("1.0")));
    rig->upload(databasePackage(QUENTA, QStringLiteral("1"), {{QStringLiteral("a.dat"), "alpha"}}));
    rig->startExporter(5000);
    testsupport::LogCapture log;
    Q_EMIT rig->pool->packageReady_signal(QUENTA, ContentType::Engine);
    // Less than the 5000 ms interval, so the timer is still counting when the second announcement
    // arrives.
    QThread::msleep(3000);
    QElapsedTimer sinceSecond;
    // Started before the emit, so the measured time can't come out shorter than the timer's own
    // wait.
    sinceSecond.start();
    Q_EMIT rig->pool->packageReady_signal(QUENTA, ContentType::Database);
    const QString metadescriptor = published(QStringLiteral("metadescriptor"));
    // This thread only sleeps and handles no events, so the run has to happen on another thread.
    // The 60-second limit ends the wait if it doesn't come.
    while (!QFileInfo::exists(metadescriptor) && !sinceSecond.hasExpired(60000))
        QThread::msleep(10);
    const qint64 waited = sinceSecond.elapsed();
    ASSERT_TRUE(QFileInfo::exists(metadescriptor));
    // A restarted timer fires about 5000 ms after the second announcement, one left running about
    // 2000 ms after it. The bound of 4500 separates the two and leaves 500 ms for timer
    // inaccuracy.
    EXPECT_GE(waited, 4500);
    EXPECT_EQ(updatetest::logged(log, 1206),
              QList<QString>{QStringLiteral("[DEBUG] (common.update) Export timer expired, exporting, exportCount='2'")});
    EXPECT_TRUE(contentOf(metadescriptor).startsWith("---\n-\n engine_id: quenta-updater_1_linux\n"));
    // The timer is no longer counting after the run, so the same queue isn't exported a second
    // time.
    EXPECT_FALSE(UpdatePackageExporterTestAccess::queue(*rig->exporter).second);
}

} // namespace updatepackageexporter_it
