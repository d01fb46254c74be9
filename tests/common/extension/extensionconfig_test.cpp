/*
 * Checks the functions that turn settings into a list of modules to load and into the per-module
 * configuration maps. They are called with plain values and their results compared, so no module
 * is loaded and no server is needed.
 */
#include "common/extension/extensionconfig.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace Config = tesk::Extension::Config;

TEST(ExtensionConfigTest, ModulesFollowTheLoadFlagsInFixedOrder)
{
    // The order of the result does not depend on the flags: "ekm", "auth" and "dbpg" lead, and the
    // optional modules keep their places after them. Flags are read as booleans, so the string
    // "true" loads a module, while 0 and false count the same as a missing flag.
    const struct
    {
        QVariantMap selection;
        QList<QString> modules;
    } cases[] = {
        {{}, {"ekm", "auth", "dbpg"}},
        {{{"load_storage", true}}, {"ekm", "auth", "dbpg", "nsh2"}},
        {{{"load_storage", true}, {"load_broker", true}, {"load_cache", true}, {"load_warehouse", true}},
         {"ekm", "auth", "dbpg", "dwpg", "cshrd", "mqrb", "nsh2"}},
        {{{"load_warehouse", "true"}, {"load_cache", 0}, {"load_broker", false}}, {"ekm", "auth", "dbpg", "dwpg"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Config::extensions(c.selection), c.modules);
}

TEST(ExtensionConfigTest, LabelsPassTheSettingsUnchanged)
{
    const QVariantMap settings{{"host", "db.test"}, {"port", 6543}};
    const std::pair<QString, QVariantMap> labelled[] = {
        Config::createDbpgConfig(settings), Config::createDwpgConfig(settings), Config::createEkmConfig(settings),
        Config::createMqrbConfig(settings), Config::createCacheConfig(settings), Config::createNsh2Config(settings),
    };
    // Paired with the array above by index, so both have to keep the same order.
    const char* const names[] = {"dbpg", "dwpg", "ekm", "mqrb", "cshrd", "nsh2"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(labelled[i].first, names[i]);
        EXPECT_EQ(labelled[i].second, settings);
    }
}

TEST(ExtensionConfigTest, ReadyMadeConfigurations)
{
    const QVariantMap database = Config::config().value("dbpg").toMap();
    EXPECT_EQ(Config::config().keys(), (QList<QString>{"dbpg", "dwpg"}));
    // Both database modules start from the same settings, so the values checked below hold for
    // either.
    EXPECT_EQ(Config::config().value("dwpg").toMap(), database);
    EXPECT_EQ(database.value("host"), QVariant("localhost"));
    EXPECT_EQ(database.value("port"), QVariant(5432));
    EXPECT_EQ(database.value("user"), QVariant("postgres"));
    EXPECT_EQ(database.value("dbname"), QVariant("tarnix"));
    EXPECT_EQ(database.value("instance_name"), QVariant("dummy"));
    // No password is built in.
    EXPECT_FALSE(database.contains("password"));
    EXPECT_FALSE(database.contains("private_password"));

    // This overload hands the one map it is given to five modules. "auth" and "cshrd" get no
    // entry, although the module list can contain them.
    const QVariantMap shared = Config::config(QVariantMap());
    EXPECT_EQ(shared.keys(), (QList<QString>{"dbpg", "dwpg", "ekm", "mqrb", "nsh2"}));
    for (const QVariant& entry : shared)
        EXPECT_EQ(entry.toMap(), QVariantMap());
}
