#include "common/foundation/config/configloader.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/log/logger.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::config::ConfigLoader;
using testsupport::expectThrown;
using testsupport::IniFiles;
using testsupport::TestConfigLoader;
using testsupport::Thrown;

namespace {

class ConfigLoaderTest : public testing::Test
{
protected:
    void SetUp() override { Log::Logger::init(); }
    // A fresh logger for whatever runs next in this process.
    void TearDown() override
    {
        Log::Logger::destroy();
        Log::Logger::init();
    }

    // A loader on the file with the given content, as create() opens it.
    std::unique_ptr<ConfigLoader> loaderOn(const QByteArray& content)
    {
        const QSettings settings(files.writeNew(content), QSettings::IniFormat);
        return std::make_unique<ConfigLoader>(settings);
    }

    IniFiles files;
};

struct ValueCase
{
    const char* stored;
    Thrown thrown;
    const char* message;
};

} // namespace

TEST_F(ConfigLoaderTest, GetOrThrowReturnsThePresentValue)
{
    const auto loader = loaderOn("[global]\nname=value\n");
    EXPECT_EQ(loader->getOrThrow(QStringLiteral("global/name")).toString(), QStringLiteral("value"));
}

TEST_F(ConfigLoaderTest, GetOrThrowRefusesAbsentAndValuelessKeys)
{
    const auto loader = loaderOn("[global]\nempty=\ninvalid=@Invalid()\n");
    expectThrown([&] { loader->getOrThrow(QStringLiteral("global/absent")); }, Thrown::MissingKey,
                 QStringLiteral("Trying to access the following key 'global/absent', but it does not exist"));
    expectThrown([&] { loader->getOrThrow(QStringLiteral("global/empty")); }, Thrown::InvalidValue,
                 QStringLiteral("The following key 'global/empty' exists, but has no value"));
    expectThrown([&] { loader->getOrThrow(QStringLiteral("global/invalid")); }, Thrown::InvalidValue,
                 QStringLiteral("The following key 'global/invalid' exists, but has no value"));
}

TEST_F(ConfigLoaderTest, CommentedKeysAreHiddenButStayInTheFile)
{
    const QByteArray content = "[logger]\n#logfile=/tmp/x.log\nloglevel=info\n";
    {
        const auto loader = loaderOn(content);
        expectThrown([&] { loader->getOrThrow(QStringLiteral("logger/#logfile")); }, Thrown::MissingKey,
                     QStringLiteral("Trying to access the following key 'logger/#logfile', but it does not exist"));
        EXPECT_EQ(loader->getOrThrow(QStringLiteral("logger/loglevel")).toString(), QStringLiteral("info"));
        loader->updateConfiguration();
        expectThrown([&] { loader->getOrThrow(QStringLiteral("logger/#logfile")); }, Thrown::MissingKey,
                     QStringLiteral("Trying to access the following key 'logger/#logfile', but it does not exist"));
    }
    EXPECT_EQ(files.read(files.lastName()), content);
}

TEST_F(ConfigLoaderTest, PortValues)
{
    const ValueCase cases[] = {
        {"1", Thrown::Nothing, ""},
        {"65535", Thrown::Nothing, ""},
        {"0", Thrown::InvalidValue, "Invalid port value: 0"},
        {"65536", Thrown::InvalidValue, "Invalid port value: 65536"},
        {"80x", Thrown::InvalidValue, "Invalid port value: 80x"},
        {"-1", Thrown::InvalidValue, "Invalid port value: -1"},
    };
    for (const ValueCase& row : cases) {
        SCOPED_TRACE(row.stored);
        const auto loader = loaderOn(QByteArray("[global]\nport=") + row.stored + '\n');
        if (row.thrown == Thrown::Nothing)
            EXPECT_EQ(loader->getPortValue(QStringLiteral("global/port")), QByteArray(row.stored).toInt());
        else
            expectThrown([&] { loader->getPortValue(QStringLiteral("global/port")); }, row.thrown,
                         QString::fromLatin1(row.message));
    }
}

TEST_F(ConfigLoaderTest, AddressValues)
{
    const auto loader = loaderOn("[a]\nany=*\nv4=127.0.0.1\nv6=::1\nname=localhost\n");
    EXPECT_EQ(loader->getAddressValue(QStringLiteral("a/any")), QHostAddress(QHostAddress::Any));
    EXPECT_EQ(loader->getAddressValue(QStringLiteral("a/v4")), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(loader->getAddressValue(QStringLiteral("a/v6")), QHostAddress(QHostAddress::LocalHostIPv6));
    expectThrown([&] { loader->getAddressValue(QStringLiteral("a/name")); }, Thrown::InvalidValue,
                 QStringLiteral("Invalid address: localhost"));
    expectThrown([&] { loader->getAddressValue(QStringLiteral("a/none")); }, Thrown::MissingKey,
                 QStringLiteral("Trying to access the following key 'a/none', but it does not exist"));
}

TEST_F(ConfigLoaderTest, FileChangesAreSeenOnlyAfterUpdateConfiguration)
{
    const auto loader = loaderOn("[global]\nname=first\n");
    files.write(files.lastName(), "[global]\nname=second value\n");
    EXPECT_EQ(loader->getOrThrow(QStringLiteral("global/name")).toString(), QStringLiteral("first"));
    loader->updateConfiguration();
    EXPECT_EQ(loader->getOrThrow(QStringLiteral("global/name")).toString(), QStringLiteral("second value"));
}

TEST_F(ConfigLoaderTest, CreateRefusesAnUnreadableOrUnparsableFile)
{
    // A folder exists but cannot be read as a file, also by root.
    QDir(files.folder()).mkdir(QStringLiteral("folder.conf"));
    const QString folder = files.path(QStringLiteral("folder.conf"));
    expectThrown([&] { ConfigLoader::create<TestConfigLoader>(folder); }, Thrown::Config,
                 QStringLiteral("Can't read config from %1").arg(folder));

    const QByteArray broken = "[logger\nloglevel=info\n";
    const QString unparsable = files.write(QStringLiteral("broken.conf"), broken);
    expectThrown([&] { ConfigLoader::create<TestConfigLoader>(unparsable); }, Thrown::Config,
                 QStringLiteral("Can't read config from %1").arg(unparsable));
    EXPECT_EQ(files.read(QStringLiteral("broken.conf")), broken);
}

TEST_F(ConfigLoaderTest, CreateOnAMissingFileReadsNoKeysAndCreatesNoFile)
{
    const QString missing = files.path(QStringLiteral("missing.conf"));
    const auto loader = ConfigLoader::create<TestConfigLoader>(missing);
    ASSERT_TRUE(loader);
    EXPECT_EQ(loader->getConfigPath(), missing);
    EXPECT_FALSE(loader->needFileLogging());
    EXPECT_EQ(loader->dataDirectory(), QStringLiteral("/var/lib/testproduct/"));
    EXPECT_FALSE(QFile::exists(missing));
}

TEST_F(ConfigLoaderTest, CreateValidatesBeforeBuilding)
{
    const QByteArray content = "[logger]\nunknown=1\n";
    const QString path = files.write(QStringLiteral("test.conf"), content);
    expectThrown([&] { ConfigLoader::create<TestConfigLoader>(path); }, Thrown::UnknownKey,
                 QStringLiteral("Unknown keys in config: logger/unknown"));
    EXPECT_EQ(files.read(QStringLiteral("test.conf")), content);
}

TEST(ConfigLoaderValueTextTest, ListsComeBackCommaJoined)
{
    EXPECT_EQ(ConfigLoader::valueText(QStringList{QStringLiteral("a"), QStringLiteral("b")}), QStringLiteral("a,b"));
    EXPECT_EQ(ConfigLoader::valueText(QVariant(42)), QStringLiteral("42"));
    EXPECT_EQ(ConfigLoader::valueText(QVariant()), QString());
}
