// The cloud-lookup engine updater over the real pool and the test build of
// our engine-kernel module: what it hands to the kernel, read from the
// commands the module received.

#include "core/update/nimbraupdater.h"

#include "coreupdatepoolfixture.h"

#include "update/packagedescriptor.h"
#include "update/updatepool.h"

#include <gtest/gtest.h>

#include <tuple>

namespace nimbraupdater_it {

using tesk::update::PackageState;
using updatetest::Row;

constexpr int DATABASE_STORE = 2;

// On the core update pool fixture's modules and cluster, with a plain pool
// of the test's own (the core's changes none of what the updater uses) whose
// stores hold only what a test puts there.
class NimbraUpdaterIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        CoreUpdatePoolIT::SetUp();
        if (HasFatalFailure())
            return;
        storePool = std::make_unique<tesk::update::UpdatePool>(data.filePath(QStringLiteral("store")), nullptr);
        storePool->init(manager());
        updatetest::startPool(*storePool);
        updater = std::make_unique<tesk::update::NimbraUpdater>(&kernel, storePool.get());
        updater->start();
    }

    void TearDown() override
    {
        if (updater)
            updater->waitForeverForQuit();
        updater.reset();
        storePool.reset();
        for (const QString& path : descriptors)
            tesk::update::PackageDescriptor::freeFromCache(path);
        CoreUpdatePoolIT::TearDown();
    }

    // A database package of the store: its record, and its descriptor with
    // the "nimbra-only-engine" line (none for null) in its folder, unsigned
    // unless the package is not the system's own.
    void databasePackage(const char* engineId, const char* folder, PackageState state, const char* nimbraOnly,
                         bool generated = true)
    {
        const QList<Row> rows{
            {DATABASE_STORE, engineId, "1", folder, state, 1000, "package.zip", "Cloud", "av", generated}};
        insert(rows);
        const QString packageFolder = storePool->getDatabasesDir().filePath(QString::fromLatin1(folder));
        ASSERT_TRUE(QDir().mkpath(packageFolder));
        const QByteArray document
            = "---\narchive:\n  hash: '" + updatetest::sha256Hex("").toLatin1()
              + "'\n  name: package.zip\n  size: 0\n  url: package.zip\ncontent_type: database\n"
                "update_method: archive\ndb_api: 1\npackage_version: '1'\nengine:\n  name: Cloud\n  id: "
              + QByteArray(engineId) + "\n  type: av\n"
              + (nimbraOnly ? "nimbra-only-engine: " + QByteArray(nimbraOnly) + "\n" : QByteArray()) + "files: []\n...\n";
        const QString path = QDir(packageFolder).filePath(tesk::update::PACKAGE_DESCRIPTOR_NAME);
        updatetest::writeFile(path, document);
        descriptors.append(path);
    }

    // One run, over once the updater's thread served what was queued after it.
    void run()
    {
        Q_EMIT updater->update_signal();
        QMetaObject::invokeMethod(updater.get(), [] {}, Qt::BlockingQueuedConnection);
    }

    // The engine ids of the update commands the module received since the
    // last look.
    QStringList handedOver()
    {
        QStringList ids;
        for (const QVariant& message : scripted->messages()) {
            const QVariantMap map = message.toMap();
            if (map.value(QStringLiteral("mid")).toInt() == tesk::ekm::mid::UpdateEngine) {
                const QVariantMap input = map.value(QStringLiteral("input")).toMap();
                EXPECT_EQ(input.value(QStringLiteral("target_version")).toString(), QString());
                ids.append(input.value(QStringLiteral("engine_id")).toString());
            }
        }
        return ids;
    }

    std::unique_ptr<tesk::update::UpdatePool> storePool;
    std::unique_ptr<tesk::update::NimbraUpdater> updater;
    QStringList descriptors;
};

TEST_F(NimbraUpdaterIT, WithoutAProductionDatabaseARunDoesNothingAndLogsNothing)
{
    testsupport::LogCapture log;
    run();
    EXPECT_TRUE(handedOver().isEmpty());
    EXPECT_TRUE(updatetest::logged(log, {4720, 4752}).isEmpty());
}

// Only exactly "yes" marks a cloud-lookup-only engine; only production
// packages are handed over; a descriptor that cannot be read is skipped.
TEST_F(NimbraUpdaterIT, OnlyProductionPackagesMarkedExactlyYesAreHandedToTheKernel)
{
    scripted->scriptCommand(tesk::ekm::mid::UpdateEngine, {{"rc", 0}, {"output", QVariantMap()}});
    databasePackage("cloud-a_1_linux", "a", PackageState::production, "yes");
    databasePackage("cloud-b_1_linux", "b", PackageState::production, nullptr);
    databasePackage("cloud-c_1_linux", "c", PackageState::production, "Yes");
    databasePackage("cloud-d_1_linux", "d", PackageState::production, "no");
    databasePackage("cloud-e_1_linux", "e", PackageState::production, "yes", false);
    for (const auto& [id, folder, state] :
         {std::tuple{"cloud-f_1_linux", "f", PackageState::downloaded}, std::tuple{"cloud-g_1_linux", "g", PackageState::staging},
          std::tuple{"cloud-h_1_linux", "h", PackageState::temporarily_failed},
          std::tuple{"cloud-i_1_linux", "i", PackageState::permanently_failed},
          std::tuple{"cloud-j_1_linux", "j", PackageState::disabled}, std::tuple{"cloud-k_1_linux", "k", PackageState::removed}})
        databasePackage(id, folder, state, "yes");
    testsupport::LogCapture log;
    run();
    EXPECT_EQ(handedOver(), QStringList{QStringLiteral("cloud-a_1_linux")});
    const QList<QString> warnings = updatetest::logged(log, {4720, 4752});
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("[WARNING] (common.workflow) Parsing metadescriptor unsuccessfully, "
                                                      "message='Descriptor signature invalid: ")))
        << warnings[0].toStdString();
}

// A refusal, here the real module's own for a cloud-lookup engine it does
// not have, is logged and the run goes on with the next package.
TEST_F(NimbraUpdaterIT, ARefusedUpdateIsLoggedAndTheNextPackageIsStillHandedOver)
{
    scripted->scriptCommand(tesk::ekm::mid::UpdateEngine, {{"rc", 0}, {"output", QVariantMap()}},
                            {{"engine_id", "cloud-b_1_linux"}});
    databasePackage("cloud-a_1_linux", "a", PackageState::production, "yes");
    databasePackage("cloud-b_1_linux", "b", PackageState::production, "yes");
    testsupport::LogCapture log;
    run();
    EXPECT_EQ(handedOver(), (QStringList{QStringLiteral("cloud-a_1_linux"), QStringLiteral("cloud-b_1_linux")}));
    EXPECT_EQ(updatetest::logged(log, 4720),
              QList<QString>{QStringLiteral("[WARNING] (common.workflow) Engine update failed, "
                                            "package.engineId='cloud-a_1_linux', error='no cloud-lookup engine'")});
}

// No record of earlier runs: each trigger hands every marked package over
// again, also one the kernel refused before.
TEST_F(NimbraUpdaterIT, TwoTriggersGiveTwoRunsOverEveryMarkedPackage)
{
    databasePackage("cloud-a_1_linux", "a", PackageState::production, "yes");
    databasePackage("cloud-b_1_linux", "b", PackageState::production, "yes");
    testsupport::LogCapture log;
    Q_EMIT updater->update_signal();
    run();
    EXPECT_EQ(handedOver(), (QStringList{QStringLiteral("cloud-a_1_linux"), QStringLiteral("cloud-b_1_linux"),
                                         QStringLiteral("cloud-a_1_linux"), QStringLiteral("cloud-b_1_linux")}));
    EXPECT_EQ(log.countId(4720), 4);
}

} // namespace nimbraupdater_it
