#include "update/updateexporter.h"

#include "common/foundation/logtestsupport.h"
#include "updatepackageexportertestsupport.h"

#include "support/dbpgmodule.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <gtest/gtest.h>

namespace tesk::update {

class UpdateExporterTestAccess
{
public:
    static QString descriptorTarget(const QDir& folder, const QString& base, const QString& timestamp)
    {
        return UpdateExporter::descriptorTarget(folder, base, timestamp);
    }
    static bool addToArchive(const UpdateExporter& exporter, const QList<QString>& files, const QString& archive)
    {
        return exporter.addToArchive(files, archive);
    }
    static void deleteOldUpdates(const UpdateExporter& exporter) { exporter.deleteOldUpdates(); }
    static void setNow(UpdateExporter& exporter, qint64 now)
    {
        exporter.now = [now] { return now; };
    }
    static void deleteCorruptPackages(const UpdateExporter& exporter) { exporter.deleteCorruptPackages(); }
};

} // namespace tesk::update

namespace updateexporter_it {

using exportertest::UpdaterPackage;
using exportertest::WrittenPackage;
using tesk::update::ContentType;
using tesk::update::PackageState;
using tesk::update::UpdateExporter;
using tesk::update::UpdateExporterTestAccess;

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

using exportertest::contentOf;

// An exporter that can be told the disk is full, and counts what it was asked.
class SpaceExporter : public UpdateExporter
{
public:
    using UpdateExporter::UpdateExporter;
    bool full = false;
    // Asks the run to stop right after the space was granted.
    bool interruptAfterAsking = false;

protected:
    bool canExportPackage(quint64 bytes, const QString& path) const override
    {
        if (interruptAfterAsking)
            const_cast<SpaceExporter*>(this)->requestInterruption();
        return !full && UpdateExporter::canExportPackage(bytes, path);
    }
};

UpdaterPackage engineOf(const QString& id, const QString& archive = QStringLiteral("package.zip"))
{
    UpdaterPackage package;
    package.engineId = id;
    package.archiveName = archive;
    package.files = {{QStringLiteral("engine.bin"), "engine of " + id.toUtf8()}};
    return package;
}

UpdaterPackage databaseOf(const QString& id, const QString& archive, const QByteArray& type = "av")
{
    UpdaterPackage package;
    package.engineId = id;
    package.content = ContentType::Database;
    package.archiveName = archive;
    package.type = type;
    package.files = {{QStringLiteral("a.db"), "alpha of " + id.toUtf8()}, {QStringLiteral("b.db"), "beta"}};
    return package;
}

class UpdateExporterIT : public testsupport::DbpgSuite<UpdateExporterIT>
{
public:
    static constexpr const char* database = "updateexporter_it";
    static constexpr const char* instance = "update-exporter";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        rig = std::make_unique<exportertest::ExporterRig>(manager, setup, folder.filePath(QStringLiteral("unused")));
        save = folder.filePath(QStringLiteral("save"));
    }
    void TearDown() override { rig.reset(); }

    // One run to its end; the run's time stamp lies between the two times.
    void run(UpdateExporter& exporter)
    {
        before = QDateTime::currentMSecsSinceEpoch();
        exporter.start();
        ASSERT_TRUE(exporter.wait(QDeadlineTimer(60000)));
        after = QDateTime::currentMSecsSinceEpoch();
    }
    void run(bool saveUpdate, bool saveLegacy, qint64 interval = 3600000)
    {
        UpdateExporter exporter(save, rig->pool.get(), saveUpdate, saveLegacy, interval);
        run(exporter);
    }
    // The stamp of the one exported descriptor of the base name.
    qint64 stampOf(const QString& base)
    {
        const QStringList found = QDir(save).entryList({base + QStringLiteral("-*.yml")}, QDir::Files);
        EXPECT_EQ(found.size(), 1) << found.join(u' ').toStdString();
        const QString name = found.value(0);
        return name.mid(base.size() + 1, name.size() - base.size() - 5).toLongLong();
    }
    QString saved(const QString& name) const { return QDir(save).filePath(name); }

    updatetest::ScopedSignerCertificate trusted;
    QTemporaryDir folder;
    QString save;
    std::unique_ptr<exportertest::ExporterRig> rig;
    qint64 before = 0;
    qint64 after = 0;
};

TEST_F(UpdateExporterIT, AnEmptyPathDoesNothing)
{
    rig->upload(engineOf(QStringLiteral("x_1_linux")));
    testsupport::LogCapture log;
    UpdateExporter exporter(QString(), rig->pool.get(), true, true, 0);
    run(exporter);
    EXPECT_TRUE(log.linesWithId(801).isEmpty());
    EXPECT_TRUE(entries(folder.path()).isEmpty() || entries(folder.path()) == QStringList{QStringLiteral("unused")});
}

// The flags choose the folders made and what is exported; with both off a
// run only sweeps.
TEST_F(UpdateExporterIT, TheFlagsChooseTheFoldersAndWhatIsExported)
{
    rig->upload(engineOf(QStringLiteral("x_1_linux")));
    struct Row
    {
        bool saveUpdate;
        bool saveLegacy;
        QStringList expected;
    };
    const Row rows[] = {
        {false, false, {}},
        {false, true, {QStringLiteral("VeltrixV3")}},
        {true, false, {QStringLiteral("package-T.yml"), QStringLiteral("package.zip")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(row.saveUpdate).arg(row.saveLegacy).toStdString());
        QDir(save).removeRecursively();
        run(row.saveUpdate, row.saveLegacy);
        QStringList found = entries(save);
        found.replaceInStrings(QRegularExpression(QStringLiteral("-\\d+\\.yml$")), QStringLiteral("-T.yml"));
        EXPECT_EQ(found, row.expected);
    }
}

// An engine is exported as its archive and a descriptor stamped with the
// run's time, checked by the closing sweep and reported ready; a later run
// skips it, and the age rule removes the pair once it is old.
TEST_F(UpdateExporterIT, AnEngineIsExportedWithAStampedDescriptorAndAgedOutWithIt)
{
    const WrittenPackage written = rig->upload(engineOf(QStringLiteral("x_1_linux")));
    run(true, false);
    const qint64 stamp = stampOf(QStringLiteral("package"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(contentOf(saved(QStringLiteral("package.zip"))), written.archive);
    EXPECT_EQ(contentOf(saved(QStringLiteral("package-%1.yml").arg(stamp))), written.descriptor);
    const tesk::update::Packages packages = rig->pool->getEnginePackages();
    ASSERT_EQ(packages.size(), 1);
    EXPECT_EQ(packages[0].state, PackageState::ready);

    testsupport::LogCapture log;
    run(true, false);
    EXPECT_EQ(log.countId(807), 1);
    EXPECT_EQ(stampOf(QStringLiteral("package")), stamp);

    // Old from the stamp plus the interval on, not a millisecond earlier.
    UpdateExporter sweeper(save, rig->pool.get(), false, false, 3600000);
    UpdateExporterTestAccess::setNow(sweeper, stamp + 3600000 - 1);
    UpdateExporterTestAccess::deleteOldUpdates(sweeper);
    EXPECT_EQ(entries(save).size(), 2);
    UpdateExporterTestAccess::setNow(sweeper, stamp + 3600000);
    UpdateExporterTestAccess::deleteOldUpdates(sweeper);
    EXPECT_TRUE(entries(save).isEmpty()) << entries(save).join(u' ').toStdString();
}

// An entry that the archive's name begins is taken for the export: nothing
// is copied and the state stays.
TEST_F(UpdateExporterIT, AnEntryBegunByTheArchiveNameSkipsTheEngine)
{
    rig->upload(engineOf(QStringLiteral("x_1_linux")));
    ASSERT_TRUE(QDir().mkpath(saved(QStringLiteral("package.zip.old"))));
    testsupport::LogCapture log;
    run(true, false);
    EXPECT_EQ(updatetest::logged(log, 807),
              QList<QString>{QStringLiteral("[DEBUG] (common.update) Engine package already present, skipping, "
                                            "engine_id='x_1_linux'")});
    EXPECT_EQ(entries(save), QStringList{QStringLiteral("package.zip.old")});
    EXPECT_EQ(rig->pool->getEnginePackages().value(0).state, PackageState::downloaded);
}

// Only the exporter's own shapes are swept: an operator's files stay, and a
// half-written legacy package is the leftover sweep's, not the age sweep's.
TEST_F(UpdateExporterIT, TheSweepsRemoveOnlyTheExportersOwnFiles)
{
    ASSERT_TRUE(QDir().mkpath(saved(QStringLiteral("VeltrixV3/sub"))));
    const QStringList operators{QStringLiteral("notes.yml"), QStringLiteral("a-b-c.yml"), QStringLiteral("a-b.zip"),
                                QStringLiteral("z.zip"),
                                QStringLiteral("notes.in_progress"), QStringLiteral("VeltrixV3/b-notes.txt"),
                                QStringLiteral("VeltrixV3/sub/old-1.yml")};
    const QStringList aged{QStringLiteral("e-5.yml"), QStringLiteral("e.zip"), QStringLiteral("VeltrixV3/VeltrixV3_x-5.zip")};
    const QStringList leftovers{QStringLiteral("e-7.yml.in_progress"),
                                QStringLiteral("VeltrixV3/VeltrixV3_x-5.zip.in_progress")};
    for (const QString& name : operators + aged + leftovers)
        updatetest::writeFile(saved(name), "x");
    UpdateExporter exporter(save, rig->pool.get(), false, false, 1000);
    UpdateExporterTestAccess::deleteOldUpdates(exporter);
    for (const QString& name : aged)
        EXPECT_FALSE(QFileInfo::exists(saved(name))) << name.toStdString();
    for (const QString& name : operators + leftovers)
        EXPECT_TRUE(QFileInfo::exists(saved(name))) << name.toStdString();

    UpdateExporterTestAccess::deleteCorruptPackages(exporter);
    for (const QString& name : leftovers)
        EXPECT_FALSE(QFileInfo::exists(saved(name))) << name.toStdString();
    for (const QString& name : operators)
        EXPECT_TRUE(QFileInfo::exists(saved(name))) << name.toStdString();
}

// An archive without a descriptor of any run is an orphan only while its
// engine is downloaded in the pool.
TEST_F(UpdateExporterIT, AnOrphanArchiveGoesOnlyWhileItsEngineIsDownloaded)
{
    rig->upload(engineOf(QStringLiteral("x_1_linux")));
    ASSERT_TRUE(QDir().mkpath(save));
    updatetest::writeFile(saved(QStringLiteral("x_1_linux-1.zip")), "orphan");
    updatetest::writeFile(saved(QStringLiteral("y_1_linux-1.zip")), "unknown engine");
    UpdateExporter exporter(save, rig->pool.get(), false, false, 3600000);
    UpdateExporterTestAccess::deleteCorruptPackages(exporter);
    EXPECT_EQ(entries(save), QStringList{QStringLiteral("y_1_linux-1.zip")});
}

TEST_F(UpdateExporterIT, TooLittleSpaceEndsTheEnginePassAndAnInvalidPackageLeavesThePool)
{
    rig->upload(engineOf(QStringLiteral("x_1_linux")));
    testsupport::LogCapture log;
    SpaceExporter full(save, rig->pool.get(), true, false, 3600000);
    full.full = true;
    run(full);
    EXPECT_EQ(log.countId(948), 1);
    EXPECT_TRUE(entries(save).isEmpty());

    // The pool's archive no longer matches its descriptor.
    const tesk::update::Package record = rig->pool->getEnginePackages().value(0);
    updatetest::writeFile(rig->pool->getEnginesDir().filePath(record.archivePath), "damaged");
    run(true, false);
    EXPECT_EQ(log.countId(2194), 1);
    EXPECT_TRUE(rig->pool->getEnginePackages().isEmpty());
    EXPECT_TRUE(entries(save).isEmpty());
}

// A database is exported as a ZIP rebuilt from its hash-named files, whose
// entries hash to the descriptor's values, beside its stamped descriptor.
TEST_F(UpdateExporterIT, ADatabaseIsRebuiltFromItsHashNamedFiles)
{
    const WrittenPackage written = rig->upload(databaseOf(QStringLiteral("x_1_linux"), QStringLiteral("db.zip")));
    run(true, false);
    const qint64 stamp = stampOf(QStringLiteral("db"));
    EXPECT_EQ(contentOf(saved(QStringLiteral("db-%1.yml").arg(stamp))), written.descriptor);
    QuaZip zip(saved(QStringLiteral("db.zip")));
    ASSERT_TRUE(zip.open(QuaZip::mdUnzip));
    QStringList names = zip.getFileNameList();
    names.sort();
    QStringList expected{updatetest::sha256Hex("alpha of x_1_linux"), updatetest::sha256Hex("beta")};
    expected.sort();
    EXPECT_EQ(names, expected);
    for (const QString& name : names) {
        ASSERT_TRUE(zip.setCurrentFile(name));
        QuaZipFile entry(&zip);
        ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
        EXPECT_EQ(updatetest::sha256Hex(entry.readAll()), name);
    }
    EXPECT_EQ(rig->pool->getDatabasePackages().value(0).state, PackageState::ready);
}

// The descriptor of a database export is the one of exactly its base name
// with the greatest stamp, else a new one of the run.
TEST_F(UpdateExporterIT, TheDatabaseDescriptorIsThatOfItsBaseNameWithTheGreatestStamp)
{
    struct Row
    {
        const char* name;
        QStringList present;
        const char* expected;
    };
    const Row rows[] = {
        {"none", {}, "x-99.yml"},
        {"one", {QStringLiteral("x-1.yml")}, "x-1.yml"},
        {"greatest stamp", {QStringLiteral("x-1.yml"), QStringLiteral("x-12.yml"), QStringLiteral("x-2.yml")}, "x-12.yml"},
        {"other base names", {QStringLiteral("xy-1.yml"), QStringLiteral("x-notes.yml"), QStringLiteral("y-x-3.yml")}, "x-99.yml"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        for (const QString& name : row.present)
            updatetest::writeFile(dir.filePath(name), "x");
        EXPECT_EQ(UpdateExporterTestAccess::descriptorTarget(QDir(dir.path()), QStringLiteral("x"), QStringLiteral("99")),
                  dir.filePath(QString::fromLatin1(row.expected)));
    }
}

// With the wrapper engine downloaded, a Windows anti-malware database gets
// a legacy package; without saveUpdate only that package stays.
TEST_F(UpdateExporterIT, AWindowsAntiMalwareDatabaseGetsALegacyPackage)
{
    const WrittenPackage wrapper = rig->upload(engineOf(QStringLiteral("v3wrapper_1_windows"), QStringLiteral("wrapper.zip")));
    rig->upload(databaseOf(QStringLiteral("x_3_windows"), QStringLiteral("xw.zip")));
    rig->upload(databaseOf(QStringLiteral("x_3_linux"), QStringLiteral("xl.zip")));
    rig->upload(databaseOf(QStringLiteral("u_3_windows"), QStringLiteral("uw.zip"), "util"));
    run(false, true);
    const QStringList legacy = entries(saved(QStringLiteral("VeltrixV3")));
    ASSERT_EQ(legacy.size(), 1) << legacy.join(u' ').toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^VeltrixV3_xw-\\d+\\.zip$")).match(legacy[0]).hasMatch())
        << legacy[0].toStdString();
    EXPECT_EQ(entries(save), QStringList{QStringLiteral("VeltrixV3")});
    QuaZip zip(saved(QStringLiteral("VeltrixV3/") + legacy[0]));
    ASSERT_TRUE(zip.open(QuaZip::mdUnzip));
    const QStringList names = zip.getFileNameList();
    ASSERT_EQ(names.size(), 3) << names.join(u' ').toStdString();
    EXPECT_EQ(names[0], QStringLiteral("engine.bin"));
    EXPECT_EQ(names[1], QStringLiteral("xw.zip"));
    EXPECT_TRUE(names[2].startsWith(QStringLiteral("xw-")) && names[2].endsWith(QStringLiteral(".yml")));

    // A file that only names the package is no legacy package of it.
    QDir(save).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(saved(QStringLiteral("VeltrixV3"))));
    updatetest::writeFile(saved(QStringLiteral("VeltrixV3/xw-notes.txt")), "x");
    run(false, true);
    EXPECT_EQ(entries(saved(QStringLiteral("VeltrixV3"))).size(), 2);
}

// An archive already in the folder is used for the legacy package as it is;
// without its descriptor the package cannot be built, and nothing is left.
TEST_F(UpdateExporterIT, ALegacyPackageOfAnArchiveWithoutItsDescriptorFails)
{
    rig->upload(engineOf(QStringLiteral("v3wrapper_1_windows"), QStringLiteral("wrapper.zip")));
    rig->upload(databaseOf(QStringLiteral("x_3_windows"), QStringLiteral("xw.zip")));
    ASSERT_TRUE(QDir().mkpath(save));
    updatetest::writeFile(saved(QStringLiteral("xw.zip")), "an earlier export");
    testsupport::LogCapture log;
    run(true, true);
    EXPECT_EQ(log.countId(818), 1);
    EXPECT_EQ(log.countId(844), 1);
    EXPECT_EQ(log.countId(892), 1);
    EXPECT_TRUE(entries(saved(QStringLiteral("VeltrixV3"))).isEmpty());
}

// A stop requested while a database archive is collected leaves neither
// the archive nor the half-written descriptor, and the run still ends.
TEST_F(UpdateExporterIT, AnInterruptedDatabaseExportLeavesNoArchive)
{
    rig->upload(databaseOf(QStringLiteral("x_1_linux"), QStringLiteral("db.zip")));
    testsupport::LogCapture log;
    SpaceExporter exporter(save, rig->pool.get(), true, false, 3600000);
    exporter.interruptAfterAsking = true;
    run(exporter);
    EXPECT_EQ(log.countId(813), 1);
    EXPECT_EQ(log.countId(805), 1);
    EXPECT_TRUE(entries(save).isEmpty()) << entries(save).join(u' ').toStdString();
}

TEST_F(UpdateExporterIT, WithoutAWrapperOnlyTheRegularExportIsMade)
{
    rig->upload(databaseOf(QStringLiteral("x_3_windows"), QStringLiteral("xw.zip")));
    rig->upload(databaseOf(QStringLiteral("y_3_windows"), QStringLiteral("yw.zip")));
    testsupport::LogCapture log;
    run(true, true);
    EXPECT_EQ(log.countId(854), 1);
    EXPECT_TRUE(entries(saved(QStringLiteral("VeltrixV3"))).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(saved(QStringLiteral("xw.zip"))));
    EXPECT_TRUE(QFileInfo::exists(saved(QStringLiteral("yw.zip"))));
}

// The ZIP writer: an empty list gives an empty archive; a file that cannot
// be read (a folder at its path) deletes the archive.
TEST_F(UpdateExporterIT, TheArchiveWriterMakesAnEmptyArchiveAndDeletesAFailedOne)
{
    ASSERT_TRUE(QDir().mkpath(save));
    UpdateExporter exporter(save, rig->pool.get(), true, false, 0);
    ASSERT_TRUE(UpdateExporterTestAccess::addToArchive(exporter, {}, saved(QStringLiteral("empty.zip"))));
    // Only the end of the central directory, counting no entry.
    EXPECT_EQ(contentOf(saved(QStringLiteral("empty.zip"))), QByteArray("PK\x05\x06") + QByteArray(18, '\0'));

    updatetest::writeFile(saved(QStringLiteral("one")), "one");
    ASSERT_TRUE(QDir().mkpath(saved(QStringLiteral("folder"))));
    testsupport::LogCapture log;
    EXPECT_FALSE(UpdateExporterTestAccess::addToArchive(exporter, {saved(QStringLiteral("one")), saved(QStringLiteral("folder"))},
                                                        saved(QStringLiteral("failed.zip"))));
    EXPECT_EQ(log.countId(818), 1);
    EXPECT_EQ(log.countId(821), 1);
    EXPECT_FALSE(QFileInfo::exists(saved(QStringLiteral("failed.zip"))));
}

} // namespace updateexporter_it
