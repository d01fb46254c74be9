/*
 * Feeds INI text to a loader and checks what its getters return for present, absent, commented-out
 * and malformed keys. Loading and reading fail at different points: a file without a log path or
 * with a bad boolean still loads, and the error comes from the getter that needs the value. The
 * last test builds no loader but hands QSettings straight to the static validation, which looks
 * for incomplete pairs and undeclared keys.
 */
#include "common/foundation/config/commonconfigloader.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/log/logger.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::config::CommonConfigLoader;
using tesk::config::ConfigLoader;
using testsupport::expectThrown;
using testsupport::IniFiles;
using testsupport::TestConfigLoader;
using testsupport::Thrown;

namespace {

using CommonConfigLoaderTest = testsupport::LoaderTest<TestConfigLoader>;

struct BoolCase
{
    const char* stored;
    Thrown thrown;
    // Not looked at when thrown is other than Nothing.
    bool expected;
};

struct ValidationCase
{
    const char* name;
    const char* content;
    Thrown thrown;
    const char* message;
};

} // namespace

TEST_F(CommonConfigLoaderTest, DefaultFoldersInsertTheProductName)
{
    const auto loader = load("");
    EXPECT_EQ(loader->runtimeDirectory(), QStringLiteral("/var/run/testproduct/"));
    EXPECT_EQ(loader->dataDirectory(), QStringLiteral("/var/lib/testproduct/"));
    // Here the product name becomes the file name, not a folder.
    EXPECT_EQ(loader->ignitionFileLocation(), QStringLiteral("/etc/vantrel/testproduct.conf"));
    EXPECT_EQ(loader->libraryPath(), QStringLiteral("/usr/lib/testproduct/"));
    // The default folder ends in a slash and the file name is joined with another one, hence the
    // double slash.
    EXPECT_EQ(loader->auditLogPath(), QStringLiteral("/var/lib/testproduct//auditlog.sqlite"));
    EXPECT_EQ(loader->configDbPath(), QStringLiteral("/var/lib/testproduct//config.db.sqlite"));
}

TEST_F(CommonConfigLoaderTest, FolderKeysReplaceTheDefaults)
{
    const auto loader = load("[internal]\nruntime_directory=/run/t\ndata_directory=/data\n"
                             "ignition_file_location=/etc/t.conf\nlibrary_path=/lib/t\n");
    // Folder values are returned as written: no slash is added at the end.
    EXPECT_EQ(loader->runtimeDirectory(), QStringLiteral("/run/t"));
    EXPECT_EQ(loader->dataDirectory(), QStringLiteral("/data"));
    EXPECT_EQ(loader->ignitionFileLocation(), QStringLiteral("/etc/t.conf"));
    EXPECT_EQ(loader->libraryPath(), QStringLiteral("/lib/t"));
    // Derived from data_directory, so moving the data folder moves the audit log too: /data plus
    // /auditlog.sqlite.
    EXPECT_EQ(loader->auditLogPath(), QStringLiteral("/data/auditlog.sqlite"));
}

TEST_F(CommonConfigLoaderTest, LogKeysAbsent)
{
    const auto loader = load("");
    // Without their keys these switches answer false instead of throwing, so they can be asked
    // first; the paths below have no default and throw.
    EXPECT_FALSE(loader->needFileLogging());
    EXPECT_FALSE(loader->needSyslogLogging());
    EXPECT_FALSE(loader->needConsoleLogging());
    EXPECT_FALSE(loader->needLogOverride());
    EXPECT_FALSE(loader->cefEnabled());
    EXPECT_FALSE(loader->logInLocalTimezone());
    expectThrown([&] { loader->fileLogPath(); }, Thrown::MissingKey,
                 QStringLiteral("Trying to access the following key 'logger/logfile', but it does not exist"));
    expectThrown([&] { loader->nginxLogPath(); }, Thrown::MissingKey,
                 QStringLiteral("Trying to access the following key 'logger/nginx_logfile', but it does not exist"));
}

TEST_F(CommonConfigLoaderTest, LogKeysPresent)
{
    const QString logFile = files.path(QStringLiteral("core.log"));
    // The blank after the comma in override is not part of the entry: the second one must come
    // back as 13.
    const auto loader = load("[logger]\nlogfile=" + logFile.toUtf8()
                             + "\nloglevel=debug\nsyslog=local\nsyslog_level=warning\noverride=12:debug, 13\n"
                               "nginx_logfile=/var/log/n.log\n[internal]\nconsole_level=info\n");
    EXPECT_TRUE(loader->needFileLogging());
    EXPECT_EQ(loader->fileLogPath(), logFile);
    EXPECT_EQ(loader->fileLogLevel(), QStringLiteral("debug"));
    EXPECT_TRUE(loader->needSyslogLogging());
    // A single target still comes back as a list, of one entry.
    EXPECT_EQ(loader->syslogLogPath(), QList<QString>{QStringLiteral("local")});
    EXPECT_EQ(loader->syslogLogLevel(), QStringLiteral("warning"));
    EXPECT_TRUE(loader->needConsoleLogging());
    EXPECT_EQ(loader->consoleLogLevel(), QStringLiteral("info"));
    EXPECT_TRUE(loader->needLogOverride());
    EXPECT_EQ(loader->logOverride(), (QList<QString>{QStringLiteral("12:debug"), QStringLiteral("13")}));
    EXPECT_EQ(loader->nginxLogPath(), QStringLiteral("/var/log/n.log"));
}

TEST_F(CommonConfigLoaderTest, CommentedLogFileCountsAsAbsent)
{
    // QSettings does not take # for a comment sign in front of a key. It reads a key named
    // #logfile, which must not count as logfile.
    const auto loader = load("[logger]\n#logfile=/tmp/never.log\n#loglevel=info\n");
    EXPECT_FALSE(loader->needFileLogging());
}

TEST_F(CommonConfigLoaderTest, SyslogTargets)
{
    // Unquoted, the INI reader splits at commas itself; quoted, the text is
    // split here, keeping empty entries.
    const auto loader = load("[logger]\nsyslog=local, udp://127.0.0.1:514\nsyslog_level=info\n");
    EXPECT_EQ(loader->syslogLogPath(), (QList<QString>{QStringLiteral("local"), QStringLiteral("udp://127.0.0.1:514")}));

    const auto quoted = load("[logger]\nsyslog=\"local,,tcp://127.0.0.1:601\"\nsyslog_level=info\n");
    // Three entries: the gap between the two commas stays as an empty one in the middle.
    EXPECT_EQ(quoted->syslogLogPath(),
              (QList<QString>{QStringLiteral("local"), QString(), QStringLiteral("tcp://127.0.0.1:601")}));
}

TEST_F(CommonConfigLoaderTest, BooleanRule)
{
    // The words true and false match in any letter case, and 1 and 0 stand for them. The other
    // texts here are refused, even the empty value, which is an error rather than false.
    const BoolCase cases[] = {
        {"true", Thrown::Nothing, true},   {"TRUE", Thrown::Nothing, true},
        {"True", Thrown::Nothing, true},   {"1", Thrown::Nothing, true},
        {"false", Thrown::Nothing, false}, {"FaLsE", Thrown::Nothing, false},
        {"0", Thrown::Nothing, false},     {"yes", Thrown::InvalidValue, false},
        {"2", Thrown::InvalidValue, false}, {"", Thrown::InvalidValue, false},
    };
    for (const BoolCase& row : cases) {
        SCOPED_TRACE(row.stored);
        // Loading must succeed for the bad values too, since the throw is expected from
        // cefEnabled() itself.
        const auto loader = load(QByteArray("[logger]\ncef=") + row.stored + '\n');
        if (row.thrown == Thrown::Nothing)
            EXPECT_EQ(loader->cefEnabled(), row.expected);
        else
            expectThrown([&] { loader->cefEnabled(); }, row.thrown,
                         QStringLiteral("Invalid value for \"logger/cef\": \"%1\"").arg(QString::fromLatin1(row.stored)));
    }
    const auto loader = load("");
    // With the key absent, the second argument is the answer.
    EXPECT_TRUE(loader->loadBool(QStringLiteral("logger/cef"), true));
}

TEST_F(CommonConfigLoaderTest, Validation)
{
    // A log target and its level form a pair: logfile alone and loglevel alone give the same
    // message. An undeclared key is refused even when the pair is complete, as logger/level is
    // here. The commented #logfile passes, since it neither counts as half of the pair nor as an
    // unknown key.
    const ValidationCase cases[] = {
        {"no keys", "", Thrown::Nothing, ""},
        {"every common key",
         "[logger]\nlogfile=/tmp/a.log\nloglevel=info\nsyslog=local\nsyslog_level=info\noverride=1\ncef=0\n"
         "local_timezone=0\nnginx_logfile=/tmp/n.log\n[internal]\nconsole_level=info\nruntime_directory=/r\n"
         "data_directory=/d\nignition_file_location=/i\nlibrary_path=/l\n[global]\nuse_proxy=1\n",
         Thrown::Nothing, ""},
        {"log file without level", "[logger]\nlogfile=/tmp/a.log\n", Thrown::MissingKey,
         "All or none of 'logger/logfile, logger/loglevel' must be set!"},
        {"level without log file", "[logger]\nloglevel=info\n", Thrown::MissingKey,
         "All or none of 'logger/logfile, logger/loglevel' must be set!"},
        {"syslog without level", "[logger]\nsyslog=local\n", Thrown::MissingKey,
         "All or none of 'logger/syslog, logger/syslog_level' must be set!"},
        {"undeclared logger key", "[logger]\nlogfile=/tmp/a.log\nloglevel=info\nlevel=info\n", Thrown::UnknownKey,
         "Unknown keys in config: logger/level"},
        {"commented log file", "[logger]\n#logfile=/tmp/a.log\n", Thrown::Nothing, ""},
    };
    for (const ValidationCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Opened directly, so a refusal comes from validateConfig() and not from building a
        // loader.
        const QSettings settings(files.writeNew(row.content), QSettings::IniFormat);
        expectThrown([&] { CommonConfigLoader::validateConfig(settings); }, row.thrown, QString::fromLatin1(row.message));
    }
}
