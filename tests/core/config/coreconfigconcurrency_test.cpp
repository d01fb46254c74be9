/*
 * Runs seven threads against one CoreConfigLoader: four read settings and write log lines, one
 * swaps the file between two versions and reloads, one only reloads, and one stores parallel
 * counts. Both versions are complete, so a read is right when it gives either version's value. The
 * readers report through one atomic flag, which is looked at after all threads have joined.
 */
#include "core/config/coreconfigloader.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/log/logger.h"

#include "support/qtprinters.h"

#include <QtCore/QSaveFile>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using tesk::config::ConfigLoader;
using tesk::core::CoreConfigLoader;
using testsupport::IniFiles;

namespace {

// Two versions of one file; each reload may see either.
QByteArray version(const QString& logFile, const char* host, const char* count)
{
    return "[global]\nrestaddress=127.0.0.1\nrestport=8008\n[dbserver]\nhost=" + QByteArray(host)
           + "\n[internal]\nparallelcount_rar=" + count + "\n[logger]\nlogfile=" + logFile.toUtf8()
           + "\nloglevel=info\n";
}

void replaceFile(const QString& path, const QByteArray& content)
{
    // Atomic, as an administrator's editor would save it: a reload never
    // sees half a file.
    QSaveFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    ASSERT_TRUE(file.commit());
}

} // namespace

// Readers on several threads while others reload and write the file.
TEST(CoreConfigConcurrencyTest, ReadsReloadsAndWritesInterleave)
{
    Log::Logger::init();
    IniFiles files;
    const QString logFile = files.path(QStringLiteral("core.log"));
    const QString path = files.write(QStringLiteral("quillon.conf"), version(logFile, "host-a", "1"));
    const auto loader = ConfigLoader::create<CoreConfigLoader>(path);

    std::atomic<bool> unexpected{false};
    std::vector<std::thread> threads;
    for (int reader = 0; reader < 4; ++reader) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const QString host = loader->dbServerHost();
                // A missing key gives -1, which the check below counts as unexpected.
                const int rar = loader->getCustomParallelCounts().value(QStringLiteral("rar"), -1).toInt();
                const int count = loader->getParallelCounts();
                // host and rar come from separate calls with room for a reload between them, so
                // host-a together with 2 is allowed and each value is checked by itself. 20 to 70
                // is the range the last thread writes.
                if ((host != QLatin1String("host-a") && host != QLatin1String("host-b")) || (rar != 1 && rar != 2)
                    || count < 20 || count > 70 || loader->localSocketPath().isEmpty())
                    unexpected = true;
                TESK_LOG(Log::INFO, 9200, QStringLiteral("common.base"), QStringLiteral("reader line"));
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            replaceFile(path, version(logFile, i % 2 ? "host-a" : "host-b", i % 2 ? "1" : "2"));
            loader->updateConfiguration();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i)
            loader->updateConfiguration();
    });
    threads.emplace_back([&] {
        for (int i = 20; i <= 70; ++i)
            loader->setParallelCounts(i);
    });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_FALSE(unexpected);
    loader->updateConfiguration();
    EXPECT_EQ(Log::Logger::getInstance()->getLevel(), Log::INFO);
    // Ends logging to core.log while files still exists, then gives later tests a new logger.
    Log::Logger::destroy();
    Log::Logger::init();
}
