// From the update server to the running engine: the online update
// downloader over an update server on loopback, the core update pool with
// its cycle on a short period, the real internal event handler starting
// the shipped event workflows, and our engine-kernel module.

#include "coreupdatecyclefixture.h"

#include "common/foundation/network/httpdownloader.h"
#include "update/updatedownloader.h"
#include "update/updatedownloadertestsupport.h"
#include "update/updatesettings.h"

#include "support/testupdateserver.h"

namespace updatedownloaderroad_it {

using tesk::update::ContentType;

// Puts a downloader and a loopback server in front of the running update cycle, so that a package
// published on the server can travel through the pool to the engine without the test moving it on.
class UpdateDownloaderRoadIT : public coreupdatetest::CoreUpdateCycleIT
{
protected:
    void SetUp() override
    {
        // A fatal assertion in the base leaves only the base's function, so its result is checked
        // before the pool it should have made is used.
        CoreUpdateCycleIT::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(scratch.isValid());
        http = std::make_unique<tesk::HttpDownloader>(server.address());
        http->start();
        // There is no configuration store here, so the downloader has no settings until the test
        // hands them over with notify.
        downloader = std::make_unique<tesk::update::UpdateDownloader>(http.get(), pool.get(), nullptr,
                                                                      new tesk::update::UpdateInfo);
    }

    void TearDown() override
    {
        // The downloader has to be finished before the base clears up, as it holds a pointer to
        // the base's pool.
        if (downloader)
            downloader->waitForeverForQuit();
        if (http)
            http->waitForeverForQuit();
        downloader.reset();
        http.reset();
        CoreUpdateCycleIT::TearDown();
    }

    // Both engine versions ship this same file, so they differ in their version and not in what
    // the engine does.
    static const inline QByteArray ENGINE_FILE = R"({"kind": "signature"})";

    QTemporaryDir scratch;
    updatetest::TestUpdateServer server;
    std::unique_ptr<tesk::HttpDownloader> http;
    std::unique_ptr<tesk::update::UpdateDownloader> downloader;
};

// Begins with version 1 running, publishes version 2 and then only waits. The requested paths
// prove that the new version came over the network.
TEST_F(UpdateDownloaderRoadIT, APublishedEngineVersionBecomesTheRunningEngineWithoutAnyOtherStep)
{
    downloaded(ContentType::Engine, QStringLiteral("1"),
               {updatetest::fileEntry(QStringLiteral("engine.json"), ENGINE_FILE)});
    downloaded(ContentType::Database, QStringLiteral("1"),
               {updatetest::fileEntry(QStringLiteral("package.ndb"),
                                      "Road.Test:0:*:" + testsupport::eicar().toHex() + "\n")});
    // The first version has to run before the second is published, or the test would not show a
    // change from one to the other.
    ASSERT_TRUE(runs(QStringLiteral("1"), QStringLiteral("1")));

    updatetest::PublishSpec spec;
    spec.engineId = SIGNATURE_ENGINE.toUtf8();
    spec.engineName = "Signature Engine";
    spec.version = QStringLiteral("2");
    spec.files = {{QStringLiteral("engine.json"), ENGINE_FILE}};
    const updatetest::Published published = updatetest::publishPackage(server, QStringLiteral("sigav"), spec, scratch);
    // The entry ties the package to the hash of its published descriptor. It names database
    // version 1, which the pool already holds, so its descriptor is never put on the server and
    // must not be asked for.
    server.put(QStringLiteral("metadescriptor"),
               updatetest::metaDescriptorOf({{SIGNATURE_ENGINE, QStringLiteral("2"),
                                              QStringLiteral("sigav/packagedescriptor.yml"), published.descriptorHash,
                                              QStringLiteral("1"), QStringLiteral("sigavdb/packagedescriptor.yml"),
                                              QString()}}));
    // Given before the start so that the first check finds its settings. With a period of 240
    // minutes that check is the only one within the test, which lets the requests be compared as
    // an exact list.
    downloader->notify(tesk::update::UPDATE_CONFIG_PATH, {{QStringLiteral("autoupdateperiod"), 240},
                                                          {QStringLiteral("source"), QStringLiteral("internet")},
                                                          {QStringLiteral("disabledupdate"), QVariantList()}});
    downloader->start();

    ASSERT_TRUE(runs(QStringLiteral("2"), QStringLiteral("1"))) << states(1).toStdString();
    // The order is that of the download: the list of packages, then the descriptor of the newer
    // engine, then its archive. Nothing is requested for the unchanged database.
    EXPECT_EQ(server.requestedPaths(), (QList<QString>{QStringLiteral("metadescriptor"),
                                                       QStringLiteral("sigav/packagedescriptor.yml"),
                                                       QStringLiteral("sigav/package.zip")}));
    // Polled because the recorded states may change only in a cycle after the one that brought the
    // new engine up.
    EXPECT_TRUE(testsupport::spinUntil([&] { return states(1).contains(QStringLiteral("=3")); }, CYCLES_MS, 50));
}

} // namespace updatedownloaderroad_it
