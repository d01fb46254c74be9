/*
 * Checks the CoreConfigLoader getters that gather settings for other modules, mostly as a
 * QVariantMap, and the setters that write back to the file. Each test loads a minimal valid text
 * plus the lines it is about and compares the results with defaults, converted values or stored
 * strings. Loading accepts numbers that are malformed, and the getters then differ: some throw,
 * one leaves the entry out, others give zero or false.
 */
#include "core/config/coreconfigloader.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/log/logger.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace coremodulesettings_test {

using tesk::config::ConfigLoader;
using tesk::core::CoreConfigLoader;
using testsupport::expectThrown;
using testsupport::IniFiles;
using testsupport::Thrown;

namespace {

const QByteArray required = "[global]\nrestaddress=127.0.0.1\nrestport=8008\n";

using CoreModuleSettingsTest = testsupport::LoaderTest<CoreConfigLoader>;

struct ModeCase
{
    // A null pointer stands for a file without the key, a different input from dbmode=0.
    const char* dbmode;
    bool warehouse;
    bool others;
};

struct CustomCountCase
{
    const char* name;
    const char* keys;
    QVariantMap expected;
};

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

} // namespace

// Of the modes tried, 2 alone enables the broker, cache and storage, and 3 alone disables the
// warehouse. An absent mode, 0, 4 and even 7 give the same map as 1.
TEST_F(CoreModuleSettingsTest, ExtensionModulesPerDatabaseMode)
{
    const ModeCase cases[] = {
        {nullptr, true, false}, {"0", true, false}, {"1", true, false}, {"2", true, true},
        {"3", false, false},    {"4", true, false}, {"7", true, false},
    };
    for (const ModeCase& row : cases) {
        SCOPED_TRACE(row.dbmode ? row.dbmode : "absent");
        const auto loader = load(row.dbmode ? required + "dbmode=" + row.dbmode + '\n' : required);
        const QVariantMap expected{
            {key("load_warehouse"), row.warehouse},
            {key("load_broker"), row.others},
            {key("load_cache"), row.others},
            {key("load_storage"), row.others},
        };
        EXPECT_EQ(loader->getExtensionConfig(), expected);
    }
}

// 7z and compression are present in every result, as -1 and 20 where the file gives nothing
// usable. The 7z_extract key feeds 7z and wins over the 7z key, so 2 and 3 give 3. The 7z_compress
// key feeds compression, while the compression key itself changes nothing: 5 alone still gives 20.
// The suffix rar becomes an entry of its own.
TEST_F(CoreModuleSettingsTest, CustomParallelCounts)
{
    // A value that is no number drops the entry, it does not store 0. With parallelcount=9
    // compression stays at 20, so that default does not follow the plain count.
    const CustomCountCase cases[] = {
        {"no custom key", "", {{key("7z"), -1}, {key("compression"), 20}}},
        {"7z", "parallelcount_7z=2\n", {{key("7z"), 2}, {key("compression"), 20}}},
        {"7z_extract", "parallelcount_7z_extract=3\n", {{key("7z"), 3}, {key("compression"), 20}}},
        {"7z_extract over 7z", "parallelcount_7z=2\nparallelcount_7z_extract=3\n",
         {{key("7z"), 3}, {key("compression"), 20}}},
        {"7z_compress", "parallelcount_7z_compress=4\n", {{key("7z"), -1}, {key("compression"), 4}}},
        {"lone compression", "parallelcount_compression=5\n", {{key("7z"), -1}, {key("compression"), 20}}},
        {"compression under 7z_compress", "parallelcount_compression=5\nparallelcount_7z_compress=4\n",
         {{key("7z"), -1}, {key("compression"), 4}}},
        {"not a number", "parallelcount_rar=x\n", {{key("7z"), -1}, {key("compression"), 20}}},
        {"other name", "parallelcount_rar=6\n", {{key("7z"), -1}, {key("compression"), 20}, {key("rar"), 6}}},
        {"commented", "#parallelcount_rar=6\n", {{key("7z"), -1}, {key("compression"), 20}}},
        {"the plain count", "parallelcount=9\n", {{key("7z"), -1}, {key("compression"), 20}}},
    };
    for (const CustomCountCase& row : cases) {
        SCOPED_TRACE(row.name);
        const auto loader = load(required + "[internal]\n" + row.keys);
        EXPECT_EQ(loader->getCustomParallelCounts(), row.expected);
    }
}

// These values are converted when asked for, not on loading: load() succeeds with abc and often,
// and the getters then throw. A negative parallel count is allowed, a negative cleanup frequency
// is not.
TEST_F(CoreModuleSettingsTest, ParallelCountAndCleanupFrequency)
{
    const auto defaults = load(required);
    EXPECT_EQ(defaults->getParallelCounts(), 20);
    EXPECT_EQ(defaults->cleanupFreq(), 60000u);

    const auto negative = load(required + "[internal]\nparallelcount=-5\ncleanupfreq=5000\n");
    EXPECT_EQ(negative->getParallelCounts(), -5);
    EXPECT_EQ(negative->cleanupFreq(), 5000u);

    const auto text = load(required + "[internal]\nparallelcount=abc\ncleanupfreq=often\n");
    expectThrown([&] { text->getParallelCounts(); }, Thrown::InvalidValue,
                 QStringLiteral("Invalid parallel scan count value: abc"));
    // The map needs the same conversions, so building it throws too. Both values are bad in this
    // file, and the parallel count has to be the one reported.
    expectThrown([&] { text->getEkmConfig(); }, Thrown::InvalidValue,
                 QStringLiteral("Invalid parallel scan count value: abc"));
    expectThrown([&] { text->cleanupFreq(); }, Thrown::InvalidValue,
                 QStringLiteral("Invalid cleanup frequency value: often"));

    const auto badFrequency = load(required + "[internal]\ncleanupfreq=-1\n");
    expectThrown([&] { badFrequency->getEkmConfig(); }, Thrown::InvalidValue,
                 QStringLiteral("Invalid cleanup frequency value: -1"));
}

TEST_F(CoreModuleSettingsTest, EngineKernelMapWithDefaults)
{
    const QVariantMap config = load(required)->getEkmConfig();
    // The double slashes are expected: default directories end in a slash, the appended parts
    // start with one, and the result is not normalised. /var/lib/quillon/ plus /engines gives
    // /var/lib/quillon//engines.
    const QVariantMap expected{
        {key("working_directory"), key("/var/run/quillon/")},
        {key("engine_root_path"), key("/var/lib/quillon//engines")},
        {key("resource_root_path"), key("/var/lib/quillon//ekm/resources/")},
        {key("resource_root_path_create_timeout"), qint64(60000)},
        {key("temporary_directory"), key("/var/lib/quillon//ekm/tmp")},
        {key("static_content_path"), key("/var/lib/quillon//static-content")},
        {key("engineprocess_path"), key("/usr/lib/quillon//engineprocess")},
        {key("engineprocess32_path"), key("/usr/lib/quillon//engineprocess32")},
        {key("socket_path"), key("/var/run/quillon/")},
        {key("engine_logs_directory"), key("/var/log/quillon/enginelogs")},
        {key("parallel_counts"), 20},
        {key("custom_parallel_counts"), QVariantMap{{key("7z"), -1}, {key("compression"), 20}}},
        {key("cleanup_frequency"), quint64(60000)},
        {key("enable_engine_debug"), false},
    };
    EXPECT_EQ(config, expected);
    // Comparing the maps does not settle the number types, because QVariant treats an int 60000
    // and a qint64 60000 as equal.
    EXPECT_EQ(config.value(key("resource_root_path_create_timeout")).metaType(), QMetaType::fromType<qint64>());
    EXPECT_EQ(config.value(key("cleanup_frequency")).metaType(), QMetaType::fromType<quint64>());
}

TEST_F(CoreModuleSettingsTest, EngineKernelMapFollowsTheFile)
{
    const QVariantMap config = load(required
                                    + "[internal]\nruntime_directory=/run/q\nlibrary_path=/lib/q\nparallelcount=4\n"
                                      "parallelcount_7z_extract=2\n[logger]\nengine_debug=2\n")
                                   ->getEkmConfig();
    EXPECT_EQ(config.value(key("working_directory")), key("/run/q"));
    EXPECT_EQ(config.value(key("socket_path")), config.value(key("working_directory")));
    EXPECT_EQ(config.value(key("engineprocess_path")), key("/lib/q/engineprocess"));
    EXPECT_EQ(config.value(key("parallel_counts")), 4);
    EXPECT_EQ(config.value(key("custom_parallel_counts")).toMap().value(key("7z")), 2);
    EXPECT_EQ(config.value(key("enable_engine_debug")), true);
}

// The stored text is read as a number, and 1 and 2 both switch the flag on. The word true is no
// number and leaves it off.
TEST_F(CoreModuleSettingsTest, EngineDebugFlag)
{
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"2", true}, {"0", false}, {"true", false}};
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(load(required + "[logger]\nengine_debug=" + stored + '\n')->getEnableEngineDebug(), expected);
    }
    EXPECT_FALSE(load(required)->getEnableEngineDebug());
}

TEST_F(CoreModuleSettingsTest, BrokerMap)
{
    const QVariantMap defaults = load(required)->getBrokerConfig();
    const QVariantMap expected{
        {key("server"), QString()}, {key("port"), 5672u}, {key("username"), QString()},
        {key("password"), QString()}, {key("secure"), false},
    };
    EXPECT_EQ(defaults, expected);

    const QVariantMap set = load(required + "[broker]\nhost=mq.test\nport=5671\nuser=u\npassword=p\nsecure=1\n")
                                ->getBrokerConfig();
    EXPECT_EQ(set.value(key("server")), key("mq.test"));
    EXPECT_EQ(set.value(key("port")), 5671u);
    EXPECT_EQ(set.value(key("username")), key("u"));
    EXPECT_EQ(set.value(key("password")), key("p"));
    EXPECT_EQ(set.value(key("secure")), true);

    // Unlike the parallel count, a bad port does not throw. It gives 0, not 5672, which applies
    // when the key is absent. For secure, 1 means on and the word true does not.
    const QVariantMap words = load(required + "[broker]\nport=amqp\nsecure=true\n")->getBrokerConfig();
    EXPECT_EQ(words.value(key("port")), 0u);
    EXPECT_EQ(words.value(key("secure")), false);
}

TEST_F(CoreModuleSettingsTest, CacheMapKeepsValuesAsStored)
{
    const QVariantMap defaults = load(required)->getCacheConfig();
    EXPECT_EQ(defaults.value(key("host")), key("localhost"));
    // The default is an int, but a stored port comes back as the QString that QSettings reads from
    // an INI file. Users of this map have to cope with both.
    EXPECT_EQ(defaults.value(key("port")).metaType(), QMetaType::fromType<int>());
    EXPECT_EQ(defaults.value(key("port")), 6379);
    EXPECT_EQ(defaults.value(key("password")), QString());

    const QVariantMap set = load(required + "[cache]\nhost=cache.test\nport=6380\n")->getCacheConfig();
    EXPECT_EQ(set.value(key("host")), key("cache.test"));
    EXPECT_EQ(set.value(key("port")).metaType(), QMetaType::fromType<QString>());
    EXPECT_EQ(set.value(key("port")), key("6380"));
}

TEST_F(CoreModuleSettingsTest, NetworkStorageMap)
{
    const QVariantMap defaults = load(required)->getNsh2Config();
    // value() returns an invalid QVariant for an absent key as well, so the isValid() lines alone
    // would also pass for a map without host and port.
    ASSERT_TRUE(defaults.contains(key("host")));
    ASSERT_TRUE(defaults.contains(key("port")));
    EXPECT_FALSE(defaults.value(key("host")).isValid());
    EXPECT_FALSE(defaults.value(key("port")).isValid());
    EXPECT_EQ(defaults.value(key("worker_count")), 4);

    const QVariantMap set = load(required + "[nas]\nhost=nas.test\nport=445\nworker_count=8\n")->getNsh2Config();
    EXPECT_EQ(set.value(key("host")), key("nas.test"));
    EXPECT_EQ(set.value(key("port")), key("445"));
    EXPECT_EQ(set.value(key("worker_count")), key("8"));
}

TEST_F(CoreModuleSettingsTest, WritersStoreDecimalTextAtOnce)
{
    const auto loader = load(required + "[internal]\n#parallelcount=3\n");
    loader->setParallelCounts(7);
    // The setter takes the full key with section and prefix, while the getter's map uses the
    // suffix rar alone.
    loader->setCustomParallelCounts(QStringLiteral("internal/parallelcount_rar"), 3);
    loader->setCleanupFreq(120000);

    EXPECT_EQ(loader->getParallelCounts(), 7);
    EXPECT_EQ(loader->getCustomParallelCounts().value(key("rar")), 3);
    EXPECT_EQ(loader->cleanupFreq(), 120000u);

    // Raw bytes are read because QSettings objects on one path share their data within a process
    // and could show a value not yet written. The loader is still alive, so its destruction cannot
    // have flushed the file.
    const QByteArray disk = files.read(files.lastName());
    EXPECT_TRUE(disk.contains("parallelcount=7\n")) << disk.toStdString();
    EXPECT_TRUE(disk.contains("parallelcount_rar=3\n")) << disk.toStdString();
    EXPECT_TRUE(disk.contains("cleanupfreq=120000\n")) << disk.toStdString();
    // The # key must survive the rewrite beside the real parallelcount=7. It is looked up through
    // QSettings because # is escaped when a key is written.
    const QSettings reread(files.path(files.lastName()), QSettings::IniFormat);
    EXPECT_EQ(reread.value(QStringLiteral("internal/#parallelcount")).toString(), key("3"));

    EXPECT_NO_THROW(ConfigLoader::create<CoreConfigLoader>(files.path(files.lastName())));
}

}  // namespace coremodulesettings_test
