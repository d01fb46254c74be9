#pragma once

// The updater-package exporter over a running pool on the real database
// module: packages enter through the pool's own intake (uploads of signed
// packages, generated folders for unsigned ones) and the exporter's runs are
// started on its thread when a test says so.

#include "update/updatepackageexporter.h"

#include "update/updatepool.h"
#include "updatepooltestsupport.h"

#include "support/packagefolder.h"
#include "support/samplefiles.h"
#include "support/updatetestsupport.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QMutex>
#include <QtCore/QTemporaryDir>
#include <QtCore/QWaitCondition>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tesk::update {

class UpdatePackageExporterTestAccess
{
public:
    // The debounce of the runs; before the exporter's thread starts.
    static void setDelay(UpdatePackageExporter& exporter, int milliseconds)
    {
        exporter.exportTimer.setInterval(milliseconds);
    }
    // One run on the exporter's thread, as the timer starts it; returns when
    // it is over. Announcements queued to the exporter before the call are
    // accepted first.
    static void run(UpdatePackageExporter& exporter)
    {
        QMetaObject::invokeMethod(&exporter, [&] { exporter.export_slot(); }, Qt::BlockingQueuedConnection);
    }
    // "<id> <content>" of each queued entry, and whether the timer counts,
    // read on the exporter's thread.
    static std::pair<QStringList, bool> queue(UpdatePackageExporter& exporter)
    {
        std::pair<QStringList, bool> seen;
        QMetaObject::invokeMethod(&exporter, [&] {
            for (const auto& [id, content] : exporter.exportQueue)
                seen.first.append(QStringLiteral("%1 %2").arg(id).arg(int(content)));
            seen.second = exporter.exportTimer.isActive();
        }, Qt::BlockingQueuedConnection);
        return seen;
    }
};

} // namespace tesk::update

namespace exportertest {

using tesk::update::ContentType;

// An updater package of the tests. An engine package's archive holds the
// files under their names; a database package is delivered by file, its
// archive holding the files under their hashes.
struct UpdaterPackage
{
    QString engineId = QStringLiteral("quenta-updater_1_linux");
    ContentType content = ContentType::Engine;
    QString version = QStringLiteral("1.0");
    QString archiveName = QStringLiteral("package.zip");
    QList<QPair<QString, QByteArray>> files{{QStringLiteral("updater.bin"), "updater 1.0"}};
    bool signedDescriptor = true;
    QByteArray type = "util";
};

struct WrittenPackage
{
    QString descriptorPath;
    QByteArray descriptor;
    QByteArray archive;
};

// Writes the archive and its "packagedescriptor.yml" into the folder.
inline WrittenPackage writeUpdaterPackage(const QString& folder, const UpdaterPackage& package)
{
    const bool database = package.content == ContentType::Database;
    QList<testsupport::ArchiveEntry> entries;
    QByteArray records;
    for (const auto& [name, data] : package.files) {
        const QString hash = updatetest::sha256Hex(data);
        entries.append(updatetest::fileEntry(database ? hash : name, data));
        records += "  - name: '" + name.toUtf8() + "'\n    hash: '" + hash.toLatin1() + "'\n    size: "
                   + QByteArray::number(data.size()) + "\n    url: files/" + hash.toLatin1() + "\n";
    }
    WrittenPackage written;
    written.archive = testsupport::writtenArchive(QDir(folder).filePath(package.archiveName), entries);
    const QByteArray document
        = "---\narchive:\n  hash: '" + updatetest::sha256Hex(written.archive).toLatin1() + "'\n  name: '"
          + package.archiveName.toUtf8() + "'\n  size: " + QByteArray::number(written.archive.size())
          + "\n  url: " + package.archiveName.toUtf8() + "\ncontent_type: " + (database ? "database" : "engine")
          + "\nupdate_method: " + (database ? "file" : "archive") + "\ndb_api: 1\npackage_version: '"
          + package.version.toUtf8() + "'\nengine:\n  name: Updater\n  id: " + package.engineId.toUtf8()
          + "\n  type: " + package.type + "\nfiles:\n" + records + "...\n";
    written.descriptor = package.signedDescriptor ? updatetest::signedDescriptor(document) : document;
    written.descriptorPath = QDir(folder).filePath(tesk::update::PACKAGE_DESCRIPTOR_NAME);
    updatetest::writeFile(written.descriptorPath, written.descriptor);
    return written;
}

// The count of the pool's ready announcements, as they leave its thread.
class ReadyCount
{
public:
    // Connected after the exporter, so each announcement is queued to the
    // exporter before it is counted here.
    explicit ReadyCount(tesk::update::UpdatePool& pool)
    {
        QObject::connect(&pool, &tesk::update::UpdatePool::packageReady_signal, &receiver, [this] {
            QMutexLocker locker(&mutex);
            ++count;
            changed.wakeAll();
        }, Qt::DirectConnection);
    }

    // Waits until that many were made; false after 60 s.
    bool waitFor(int wanted)
    {
        QMutexLocker locker(&mutex);
        const QDeadlineTimer deadline(60000);
        while (count < wanted) {
            if (!changed.wait(&mutex, deadline))
                return false;
        }
        return true;
    }

    int value()
    {
        QMutexLocker locker(&mutex);
        return count;
    }

private:
    QObject receiver;
    QMutex mutex;
    QWaitCondition changed;
    int count = 0;
};

// A started pool over update folders of its own on the database module, and
// an exporter over a static-content folder; the stores start empty.
class ExporterRig
{
public:
    // staticContent: the exporter's folder (made by the exporter).
    ExporterRig(tesk::Extension::ExtensionManager* manager, const QVariantMap& setup, const QString& staticContent)
        : staticDir(staticContent)
    {
        updatetest::clearStores(setup);
        pool = std::make_unique<tesk::update::UpdatePool>(data.filePath(QStringLiteral("updates")), nullptr);
        pool->init(manager);
        updatetest::startPool(*pool);
    }
    ~ExporterRig()
    {
        exporter.reset();
        ready.reset();
        pool.reset();
    }

    // The exporter, its runs delayed by that much, and its thread started.
    void startExporter(int delayMs = 3600000)
    {
        exporter = std::make_unique<tesk::update::UpdatePackageExporter>(staticDir, pool.get());
        tesk::update::UpdatePackageExporterTestAccess::setDelay(*exporter, delayMs);
        ready = std::make_unique<ReadyCount>(*pool);
        exporter->start();
    }

    // The package through the pool's upload, once the pool announced it.
    WrittenPackage upload(const UpdaterPackage& package)
    {
        sources.push_back(std::make_unique<QTemporaryDir>());
        const WrittenPackage written = writeUpdaterPackage(sources.back()->path(), package);
        const int before = announced();
        QList<QString> files;
        EXPECT_TRUE(pool->waitForUploadToFinish(written.descriptorPath, files)) << package.engineId.toStdString();
        if (ready) {
            EXPECT_TRUE(ready->waitFor(before + 1));
        }
        return written;
    }

    // The package folder as the system's own, read without its signature.
    void generate(const UpdaterPackage& package)
    {
        sources.push_back(std::make_unique<QTemporaryDir>());
        writeUpdaterPackage(sources.back()->path(), package);
        const int before = announced();
        pool->packageGenerated(QDir(sources.back()->path()));
        if (ready) {
            EXPECT_TRUE(ready->waitFor(before + 1));
        }
    }

    void run() { tesk::update::UpdatePackageExporterTestAccess::run(*exporter); }

    // A file of the static-content folder.
    QString published(const QString& name) const { return QDir(staticDir).filePath(name); }

    QTemporaryDir data;
    const QString staticDir;
    std::unique_ptr<tesk::update::UpdatePool> pool;
    std::unique_ptr<ReadyCount> ready;
    std::unique_ptr<tesk::update::UpdatePackageExporter> exporter;

private:
    int announced() { return ready ? ready->value() : 0; }

    std::vector<std::unique_ptr<QTemporaryDir>> sources;
};

// The file's bytes, "(missing)" when it cannot be read.
inline QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// The metadescriptor entry of a published package, as the exporter writes it.
inline QByteArray entryText(const QString& engineId, const WrittenPackage& engine, const QString& engineVersion,
                            const WrittenPackage& database, const QString& databaseVersion)
{
    return "-\n engine_id: " + engineId.toUtf8() + "\n engine_package_version: " + engineVersion.toUtf8()
           + "\n engine_url: " + engineId.toUtf8() + "/enginepackagedescriptor.yml\n engine_descriptor_hash: "
           + updatetest::sha256Hex(engine.descriptor).toLatin1() + "\n database_package_version: "
           + databaseVersion.toUtf8() + "\n database_url: " + engineId.toUtf8()
           + "/dbpackagedescriptor.yml\n database_descriptor_hash: "
           + updatetest::sha256Hex(database.descriptor).toLatin1() + "\n";
}

} // namespace exportertest
