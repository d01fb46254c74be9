// The online update downloader as a listener of the core's configuration
// store: the stored defaults and the validated changes reach it.

#include "update/updatedownloader.h"

#include "common/foundation/network/httpdownloader.h"
#include "core/config/coreconfigcallers.h"
#include "core/config/coreconfigpaths.h"
#include "update/updatedownloadertestsupport.h"
#include "update/updatepool.h"
#include "update/updatepooltestsupport.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/testupdateserver.h"

#include <QtCore/QDateTime>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace updatedownloaderconfig_it {

using Timer = tesk::update::UpdateDownloaderTestAccess::Timer;
using tesk::update::UpdateDownloaderTestAccess;

// Joins a real configuration store, an update pool and a loopback update server around one
// downloader. A test changes the store with change and then reads the effect from the downloader's
// timer and from the paths the server was asked for.
class UpdateDownloaderConfigIT : public testsupport::DbpgSuite<UpdateDownloaderConfigIT>
{
public:
    static constexpr const char* database = "updatedownloaderconfig_it";
    static constexpr const char* instance = "update-downloader-config";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        ASSERT_EQ(config.start(manager, setup, services), QString());
        updatetest::clearStores(setup);
        pool = std::make_unique<tesk::update::UpdatePool>(data.filePath(QStringLiteral("updates")), nullptr);
        pool->init(manager);
        updatetest::startPool(*pool);
        // Both metadescriptors list no package, so a check ends after this one request. The second
        // lies under a path of its own, which makes a change of the update address visible in the
        // requested path.
        server.put(QStringLiteral("metadescriptor"), updatetest::metaDescriptorOf({}));
        server.put(QStringLiteral("mirror/metadescriptor"), updatetest::metaDescriptorOf({}));
        http = std::make_unique<tesk::HttpDownloader>(server.address());
        http->start();
        // The plain pointer is kept so that tests can read what the downloader writes into it. It
        // may be used only while the downloader exists.
        info = new tesk::update::UpdateInfo;
        downloader = std::make_unique<tesk::update::UpdateDownloader>(http.get(), pool.get(), &config.store(), info);
    }

    void TearDown() override
    {
        // The downloader quits first, as it uses the HTTP thread and the pool, and the objects are
        // then released in the same order. The null checks cover a set-up that ended early.
        if (downloader)
            downloader->waitForeverForQuit();
        if (http)
            http->waitForeverForQuit();
        downloader.reset();
        http.reset();
        pool.reset();
    }

    // The counts are thrown away: the call is made for its wait, so that a test can look at the
    // timer and the requests straight afterwards.
    void settle() { UpdateDownloaderTestAccess::counts(*downloader); }

    // Starts from the stored value and replaces only the named keys, so the validator sees a
    // complete configuration and a refusal is due to the change. It settles after a refusal too,
    // so that "nothing changed" is checked at a quiet moment.
    bool change(const QString& path, const QVariantMap& changes)
    {
        QVariantMap value = config.store().getConfiguration(path);
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            value.insert(it.key(), it.value());
        QString error;
        const bool stored = config.store().setConfiguration(path, value, QStringLiteral("admin"), error);
        settle();
        return stored;
    }

    // Counts requests, which equals the checks made because an empty metadescriptor leads to no
    // further download.
    qsizetype checks() const { return server.requestedPaths().size(); }

    QTemporaryDir data;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers config;
    updatetest::ScopedSignerCertificate trusted;
    updatetest::TestUpdateServer server;
    std::unique_ptr<tesk::update::UpdatePool> pool;
    std::unique_ptr<tesk::HttpDownloader> http;
    tesk::update::UpdateInfo* info = nullptr;
    std::unique_ptr<tesk::update::UpdateDownloader> downloader;
};

TEST_F(UpdateDownloaderConfigIT, TheStoredDefaultsScheduleAFourHourCheckAndOnlyValidChangesFollow)
{
    // The listener is added before the start so that the first check already runs with the stored
    // defaults; the test itself passes no settings.
    config.store().addListener(downloader.get());
    downloader->start();
    settle();
    // The timer counts in milliseconds: four hours are 240 minutes, and 240 * 60000 = 14400000.
    EXPECT_EQ(UpdateDownloaderTestAccess::timer(*downloader), (Timer{true, 14400000}));
    EXPECT_EQ(server.requestedPaths(), QList<QString>{QStringLiteral("metadescriptor")});
    // Allows a minute either way, since the time was computed a little before it is compared.
    EXPECT_LE(std::abs(qint64(info->nextUpdate) - (QDateTime::currentMSecsSinceEpoch() + 14400000)), 60000);
    EXPECT_FALSE(info->updateRunning);

    // The validator keeps a period of 0 out: nothing changes.
    EXPECT_FALSE(change(tesk::core::UPDATE_CONFIG_PATH, {{QStringLiteral("autoupdateperiod"), 0}}));
    EXPECT_EQ(UpdateDownloaderTestAccess::timer(*downloader), (Timer{true, 14400000}));
    EXPECT_TRUE(change(tesk::core::UPDATE_CONFIG_PATH, {{QStringLiteral("autoupdateperiod"), 60}}));
    // 60 minutes * 60000 = 3600000. The accepted change also brought on a check at once, which
    // makes two with the one from the start.
    EXPECT_EQ(UpdateDownloaderTestAccess::timer(*downloader), (Timer{true, 3600000}));
    EXPECT_EQ(checks(), 2);

    // A bare path is refused as an update address; the full address of the same folder is
    // accepted.
    EXPECT_FALSE(change(tesk::core::UPDATE_URL_CONFIG_PATH, {{QStringLiteral("updateurl"), QStringLiteral("mirror")}}));
    EXPECT_TRUE(change(tesk::core::UPDATE_URL_CONFIG_PATH, {{QStringLiteral("updateurl"), server.url(QStringLiteral("mirror"))}}));
    // Asks for a check without waiting for the timer. Only the last path is compared afterwards,
    // so it doesn't matter whether the new address had already caused a check of its own.
    Q_EMIT downloader->update_signal(true);
    settle();
    EXPECT_EQ(server.requestedPaths().last(), QStringLiteral("mirror/metadescriptor"));
}

} // namespace updatedownloaderconfig_it
