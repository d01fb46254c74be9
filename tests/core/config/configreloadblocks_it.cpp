// The latest-configuration, reload and update-address blocks run directly:
// the stored schema configuration and the core's own configuration store on
// the real database module, and core configuration files of the test's
// making.

#include "core/config/coreconfigcallers.h"
#include "core/coreblockrun.h"

#include "common/extension/auditlog.h"
#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logtestsupport.h"
#include "core/config/coreconfigpaths.h"
#include "schemaconfig/schemadb.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <memory>

namespace configreloadblocks_it {

using tesk::core::CoreConfigLoader;
using tesk::core::UPDATE_URL_CONFIG_PATH;

namespace {

// The blocks run here without a factory or a front end: run() starts one on the shared context,
// and its results are read back from the context's variables, the store, the audit log or the log
// output. Tests that need a loader call useFile() first, and rewrite that same file when a reload
// is to find something new.
class ConfigReloadBlocksIT : public testsupport::DbpgSuite<ConfigReloadBlocksIT>
{
public:
    static constexpr const char* database = "configreloadblocks_it";
    static constexpr const char* instance = "config-reload";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        // Both tables start empty whatever an earlier test left in the database.
        sql(QStringLiteral("TRUNCATE setup.shared_config, setup.schema_config_history"));
        audit.init(manager);
        ASSERT_EQ(core.start(manager, setup, services), QString());
        schemaDb.init(manager);
        services.add(&schemaDb);
        // The context keeps a pointer to the registry, so a loader added by useFile() after this
        // is visible to the blocks.
        context.m_services = &services;
    }

    void TearDown() override
    {
        // The process's logging as a file without log keys leaves it.
        if (loader) {
            // Logging belongs to the whole process, so a log file or level that a test applied
            // would carry over into the next one. Overwriting the loader's file also removes any
            // content that a reload would refuse.
            files.write(files.lastName(), "[global]\ndbmode=1\n");
            loader->updateConfiguration();
        }
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // Makes the file the core's configuration from now on.
    void useFile(const QByteArray& content)
    {
        // The new file becomes files.lastName(), the name under which tests later change the
        // content behind the same loader.
        const QString ini = files.writeNew(content);
        // The QSettings object is a temporary that ends with this statement, so the loader has to
        // take its values while it is being constructed. The path lets it read the file again on a
        // reload.
        loader = std::make_unique<CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        services.add(loader.get());
    }

    bool run(const QString& type, const QVariantMap& options = {})
    {
        return coretest::startBlock(type, options, context);
    }

    // An unset name gives an invalid QVariant, which is what the checks for an absent "_errorCode"
    // rely on.
    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    qulonglong auditRows() { return sql(QStringLiteral("SELECT count(*) FROM audit.log")).toULongLong(); }

    tesk::audit::AuditLog audit{false};
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core{&audit};
    tesk::schemaconfig::SchemaDB schemaDb;
    testsupport::IniFiles files;
    // Declared after the files, so it is destroyed before them.
    std::unique_ptr<CoreConfigLoader> loader;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ConfigReloadBlocksIT, TheLatestStoredConfigurationLandsParsedAndNoneLeavesTheVariable)
{
    const struct
    {
        const char* name;
        QString stored;
        bool found;
        QVariant value;
    } rows[] = {
        {"nothing stored", {}, false, {}},
        {"an object", R"({"config":{"a":[1,2]},"schema-version":13})", true,
         QVariantMap{{"config", QVariantMap{{"a", QVariantList{1, 2}}}}, {"schema-version", 13}}},
        {"an array", "[1,\"two\"]", true, QVariantList{1, "two"}},
        {"not JSON", "{\"cut", false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sql(QStringLiteral("TRUNCATE setup.shared_config"));
        if (!row.stored.isEmpty()) {
            // The text goes into an SQL literal, so single quotes in it are doubled.
            sql(QStringLiteral("INSERT INTO setup.shared_config (id, text) VALUES (1, '%1')")
                    .arg(QString(row.stored).replace(QLatin1Char('\''), QStringLiteral("''"))));
        }
        // The preset value shows whether a failed run wrote to its output variable. Replacing the
        // whole map also drops whatever the previous row left, an error code included.
        context.m_variables = {{"config", "untouched"}};
        // Text that can't be parsed counts the same as no row at all: the block fails, the
        // variable keeps "untouched" and no error code is set.
        EXPECT_EQ(run(QStringLiteral("GetLatestConfiguration"), {{"output", "config"}}), row.found);
        EXPECT_EQ(variable("config"), row.found ? row.value : QVariant("untouched"));
        EXPECT_FALSE(variable("_errorCode").isValid());
    }
}

TEST_F(ConfigReloadBlocksIT, TheUpdateAddressBecomesTheFilesAsTheWholeSetting)
{
    const struct
    {
        const char* name;
        QByteArray file;
        QString user;
        QString address;
        bool audited;
    } rows[] = {
        {"the file's address in a user's name", "[internal]\nupdateurl=https://updates.example.org/base\n", "ann",
         "https://updates.example.org/base", true},
        // Empty: the built-in address.
        {"the built-in address without a user", "[global]\ndbmode=1\n", {}, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        // The old setting has an extra key, "updatemode". The check after the run expects
        // "updateurl" alone, so a block that merged the address into the old setting would fail
        // it.
        ASSERT_TRUE(core.store().setConfiguration(
            UPDATE_URL_CONFIG_PATH, {{"updateurl", "https://old.example.org"}, {"updatemode", "offline"}}, {}, error))
            << error.toStdString();
        useFile(row.file);
        // The row without an address takes its expectation from the loader, so the built-in
        // address is not repeated here.
        const QString address = row.address.isEmpty() ? loader->defaultUpdateUrl() : row.address;
        EXPECT_TRUE(address.startsWith(QLatin1String("https://"))) << address.toStdString();
        const qulonglong before = auditRows();
        EXPECT_TRUE(run(QStringLiteral("RevertUpdateUrlToDefault"),
                        row.user.isEmpty() ? QVariantMap() : QVariantMap{{"user", row.user}}));
        EXPECT_EQ(core.store().getConfiguration(UPDATE_URL_CONFIG_PATH), (QVariantMap{{"updateurl", address}}));
        EXPECT_EQ(auditRows() > before, row.audited);
    }
}

TEST_F(ConfigReloadBlocksIT, ARefusedAddressIsLoggedAndLeavesTheSetting)
{
    QString error;
    const QVariantMap before{{"updateurl", "https://old.example.org"}, {"updatemode", "online"}};
    ASSERT_TRUE(core.store().setConfiguration(UPDATE_URL_CONFIG_PATH, before, {}, error)) << error.toStdString();
    // The loader accepts this address; the refusal comes when the block tries to store it.
    useFile("[internal]\nupdateurl=updates without scheme\n");
    testsupport::LogCapture log;
    EXPECT_FALSE(run(QStringLiteral("RevertUpdateUrlToDefault"), {{"user", "ann"}}));
    const QList<QString> lines = log.linesWithId(3807);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("ERROR")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("core.workflow")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("Failed to revert update url to default")) << lines.first().toStdString();
    // The validator's reason must stay out of the logged line, which carries the block's own
    // message.
    EXPECT_FALSE(lines.first().contains("Invalid update source info")) << lines.first().toStdString();
    EXPECT_EQ(core.store().getConfiguration(UPDATE_URL_CONFIG_PATH), before);
    // The block reports failure by its result alone and sets no error code, unlike a refused
    // reload.
    EXPECT_FALSE(variable("_errorCode").isValid());
}

TEST_F(ConfigReloadBlocksIT, AReloadAppliesTheFilesNewLogLevel)
{
    const QString logFile = files.path(QStringLiteral("core.log"));
    // Only the level differs between the two contents, so a change in what is logged comes from
    // the level.
    const auto logKeys = [&](const char* level) -> QByteArray {
        return "[logger]\nlogfile=" + logFile.toUtf8() + "\nloglevel=" + level + '\n';
    };
    useFile(logKeys("info"));
    ASSERT_TRUE(run(QStringLiteral("ReloadConfig")));
    TESK_LOG(Log::DEBUG, 9901, QStringLiteral("core.workflow"), QStringLiteral("debug before the change"));
    TESK_LOG(Log::INFO, 9902, QStringLiteral("core.workflow"), QStringLiteral("info before the change"));
    // Lines may reach the file after the call returns, hence the wait of up to 60000 ms. The debug
    // line was logged first, so once the info line is there, a missing debug line was filtered out
    // and is not merely late.
    ASSERT_TRUE(testsupport::waitForFileText(logFile, "info before the change", 60000));
    EXPECT_FALSE(files.read(QStringLiteral("core.log")).contains("debug before the change"));

    // The file changes under the existing loader; a new loader would not show that ReloadConfig
    // reads it again.
    files.write(files.lastName(), logKeys("debug"));
    ASSERT_TRUE(run(QStringLiteral("ReloadConfig")));
    TESK_LOG(Log::DEBUG, 9903, QStringLiteral("core.workflow"), QStringLiteral("debug after the change"));
    EXPECT_TRUE(testsupport::waitForFileText(logFile, "debug after the change", 60000));
}

TEST_F(ConfigReloadBlocksIT, AFileWithAnEncodedValueIsRefusedWith500AndItsText)
{
    useFile("[internal]\nupdateurl=https://updates.example.org\n");
    // "@Variant(" is how QSettings marks a serialised value in an INI file. The good address
    // loaded before gives the last check something to find unchanged.
    files.write(files.lastName(), "[internal]\nupdateurl=@Variant(abc)\n");
    EXPECT_FALSE(run(QStringLiteral("ReloadConfig")));
    EXPECT_EQ(variable("_errorCode"), 500);
    const QString text = variable("_errorMsgString").toString();
    EXPECT_TRUE(text.contains(QLatin1String("internal/updateurl"))) << text.toStdString();
    // The same text appears twice, plain in "_errorMsgString" and as the "err" entry of an object
    // in "_errorMsg".
    EXPECT_EQ(variable("_errorMsg"), QVariant(QVariantMap{{"err", text}}));
    // The settings read before stay.
    EXPECT_EQ(loader->updateUrl(), QStringLiteral("https://updates.example.org"));
}

TEST_F(ConfigReloadBlocksIT, WithoutAConfigurationLoaderTheBlocksFail)
{
    // This registry offers the store but no loader, so the failures below come from the missing
    // loader. It is local to the test, and the context must not be used once it is gone.
    tesk::ServiceRegistry bare;
    bare.add<tesk::rest::ConfigDb>(&core.store());
    context.m_services = &bare;
    EXPECT_FALSE(run(QStringLiteral("ReloadConfig")));
    EXPECT_FALSE(run(QStringLiteral("RevertUpdateUrlToDefault")));
    EXPECT_FALSE(variable("_errorCode").isValid());
}

} // namespace

} // namespace configreloadblocks_it
