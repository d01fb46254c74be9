// Which update downloader the core's start-up builds from its configuration
// file, the file read and validated as the start-up reads it.

#include "core/update/updatedownloaderfactory.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/network/httpdownloader.h"
#include "core/config/coreconfigloader.h"
#include "update/updatedownloaderandexporter.h"
#include "update/updatepool.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace updatedownloaderfactory_test {

// Adds nothing of its own; the base, given the core's loader, supplies the load method that turns
// file text into a validated configuration.
class UpdateDownloaderFactoryTest : public testsupport::LoaderTest<tesk::core::CoreConfigLoader>
{
};

TEST_F(UpdateDownloaderFactoryTest, TheExportingDownloaderIsBuiltOnlyWhenTheFileAsksForIt)
{
    struct Row
    {
        const char* internal;
        bool exporting;
    };
    // An absent section has to behave like an explicit false.
    const Row rows[] = {
        {"", false},
        {"[internal]\nupdate_export_downloader=false\n", false},
        {"[internal]\nupdate_export_downloader=true\n", true},
    };
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    // Neither the pool nor the HTTP downloader is started, since the downloader is only built and
    // looked at. Both are declared outside the loop so that they outlive each downloader that
    // points to them.
    tesk::update::UpdatePool pool(data.filePath(QStringLiteral("updates")), nullptr);
    tesk::HttpDownloader http(QStringLiteral("http://127.0.0.1:9"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.internal);
        // The address and port are the same in every file, so only the internal section can make a
        // difference.
        const auto loader = load(QByteArray("[global]\nrestaddress=127.0.0.1\nrestport=8008\n") + row.internal);
        ASSERT_NE(loader, nullptr);
        const std::unique_ptr<tesk::update::UpdateDownloader> downloader
            = tesk::core::makeUpdateDownloader(*loader, &http, &pool, nullptr);
        ASSERT_NE(downloader, nullptr);
        // The exporting class derives from the plain one, so the cast gives null for a plain
        // downloader. The next check sees the same choice from outside, in the keys of the update
        // information.
        EXPECT_EQ(dynamic_cast<tesk::update::UpdateDownloaderAndExporter*>(downloader.get()) != nullptr, row.exporting);
        EXPECT_EQ(downloader->getUpdateInfo()->toJson().contains(QStringLiteral("export_running")), row.exporting);
    }
}

} // namespace updatedownloaderfactory_test
