/*
 * Loads small ini files through the core's configuration loader and compares what its readers
 * return: defaults, values from the file, and the outcome for unusable ones. load() validates the
 * file first, whereas loadUnchecked() builds the loader directly, so a reader can be shown a value
 * that validation would have stopped. Readers answer from the settings held in memory; a setter
 * changes both these and the file, and an outside change to the file is seen only after
 * updateConfiguration().
 */
#include "core/config/coreconfigloader.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/log/logger.h"

#include "support/qtprinters.h"
#include "support/scopedenvironment.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

using tesk::config::ConfigLoader;
using tesk::config::RestConfiguration;
using tesk::core::CoreConfigLoader;
using testsupport::expectThrown;
using testsupport::IniFiles;
using testsupport::Thrown;

namespace {

// The text ends inside the [global] section. Keys appended straight after it therefore belong to
// [global], until the appended text opens another section.
const QByteArray required = "[global]\nrestaddress=127.0.0.1\nrestport=8008\n";

class CoreConfigLoaderTest : public testsupport::LoaderTest<CoreConfigLoader>
{
protected:
    using LoaderTest::load;
    // Declaring load() in this class hides the overload of the base that takes the file's content;
    // the using-declaration above brings it back, and this method calls it.
    std::unique_ptr<CoreConfigLoader> load() { return load(required); }

    // Without validation: for values the validator refuses first.
    std::unique_ptr<CoreConfigLoader> loadUnchecked(const QByteArray& content)
    {
        // Each call writes a new file, so loaders made in the same test don't share one. The path
        // is passed twice: for the settings object and for the loader itself.
        const QString path = files.writeNew(content);
        return std::make_unique<CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
    }

    // The last fixture file as it is on disk now.
    QSettings onDisk() const { return QSettings(files.path(files.lastName()), QSettings::IniFormat); }
};

using testsupport::ScopedEnvironment;

} // namespace

TEST_F(CoreConfigLoaderTest, DefaultsWithOnlyTheRequiredKeys)
{
    // The file holds only the REST address and port, so every other value checked below is a
    // built-in default.
    const auto loader = load();
    EXPECT_EQ(loader->productName(), QStringLiteral("quillon"));
    EXPECT_EQ(loader->restHost(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(loader->restPort(), 8008);
    EXPECT_FALSE(loader->hasTcpAddress());

    // The texts are compared literally, double slashes included. They arise where a default folder
    // that ends in a slash is joined with a part that begins with one: /var/run/quillon/ and
    // /quillon.sock give /var/run/quillon//quillon.sock. Tidying the joins would change these
    // expectations, though the paths lead to the same files.
    const std::pair<QString, QString> paths[] = {
        {loader->runtimeDirectory(), "/var/run/quillon/"},
        {loader->localSocketPath(), "/var/run/quillon//quillon.sock"},
        {loader->restSocket(), "/var/run/quillon//rest.sock"},
        {loader->nginxLibraryPath(), "/usr/lib/quillon"},
        {loader->nginxPrefix(), "/"},
        {loader->includedRestConfigPath(), "%INCLUDED_CONFIG_LOCATION%"},
        {loader->staticContentPath(), "/var/lib/quillon//static-content"},
        {loader->resourcesPath(), "/var/lib/quillon//ekm/resources/"},
        {loader->defaultResourcesPath(), "/var/lib/quillon//ekm"},
        {loader->updatesPath(), "/var/lib/quillon//updates/"},
        {loader->quarantineFolderPath(), "/var/lib/quillon//quarantine"},
        {loader->sanitizedFolderPath(), "/var/lib/quillon//sanitized"},
        {loader->dlpFolderPath(), "/var/lib/quillon//dlp"},
        {loader->quarantineOldFolderPath(), "/var/lib/quillon//quarantine"},
        {loader->sanitizedOldFolderPath(), "/var/lib/quillon//sanitized"},
        {loader->dlpOldFolderPath(), "/var/lib/quillon//dlp"},
        {loader->quarantineDbPath(), "/var/lib/quillon//quarantine/quarantine.db.sqlite"},
        {loader->sanitizedDbPath(), "/var/lib/quillon//sanitized/sanitize.db.sqlite"},
        {loader->dlpDbPath(), "/var/lib/quillon//dlp/dlp.db.sqlite"},
        {loader->dbPath(), "/var/lib/quillon/quillon.db.sqlite"},
        {loader->statInfoDbPath(), "/var/lib/quillon//statinfo.db.sqlite"},
        {loader->sandboxDbPath(), "/var/lib/quillon//sandbox.db.sqlite"},
        {loader->cloudDbPath(), "/var/lib/quillon//cloud.db.sqlite"},
        {loader->databaseCredentialPath(), "/usr/lib/quillon/"},
        {loader->dbDataFilepath(), "/usr/lib/quillon/quillon_postgres.dat"},
        {loader->sharedDbDataFilepath(), "/usr/lib/quillon/quillon_postgres.dat.shared"},
        {loader->dbKeyFilePath(), "/usr/lib/quillon/quillon_postgres.cat"},
        {loader->postgresDir(), "/usr/lib/quillon//postgres"},
        {loader->defaultPostgresDir(), "/usr/lib/quillon/postgres"},
        {loader->postgresPasswordDir(), "/usr/lib/quillon//postgres"},
        {loader->totpKeyFilePath(), "/usr/lib/quillon/totp.key"},
        {loader->defaultAdminEmail(), "admin@localhost"},
        {loader->logDirectory(), "/var/log/quillon"},
        {loader->engineLogsDirectory(), "/var/log/quillon/enginelogs"},
        {loader->migrationLogFilePath(), "/var/log/quillon/migration_log.log"},
        {loader->upgradeLogFilePath(), "/var/log/quillon/upgrade.log"},
        {loader->updateUrl(), "https://updates.invalid"},
        {loader->hashLookupUrl(), "https://hashlookup.invalid/v4"},
        {loader->codesignCaBundle(), ""},
        {loader->updateSignerCertificate(), ":/update/certificate_test.pem"},
    };
    for (const auto& [actual, expected] : paths)
        EXPECT_EQ(actual, expected);

    // Server type, host, port and database name have defaults; user names and passwords have none
    // and read as empty rather than raising an error.
    EXPECT_EQ(loader->dbServerType(), QStringLiteral("local"));
    EXPECT_EQ(loader->dbServerHost(), QStringLiteral("localhost"));
    EXPECT_EQ(loader->dbServerCurrentHost(), QString());
    EXPECT_EQ(loader->dbServerPort(), 5432);
    EXPECT_EQ(loader->dbServerDBName(), QStringLiteral("postgres"));
    EXPECT_EQ(loader->dbServerUser(), QString());
    EXPECT_EQ(loader->dbServerPassword(), QString());
    EXPECT_EQ(loader->dbServerPrivateUsername(), QString());
    EXPECT_EQ(loader->dbServerPrivatePassword(), QString());
    EXPECT_EQ(loader->totalDbConnection(), 10);
    // Compared by the kind of mode, so the test does not depend on the number used as the default.
    EXPECT_EQ(tesk::core::dbModeType(loader->getDBMode()), tesk::core::DbModeType::Standalone);
    EXPECT_EQ(loader->getInstanceName(), QString());
    EXPECT_FALSE(loader->dbOptimizationEnabled());
    // With no time configured the reader gives an invalid QTime, which callers must tell from
    // midnight, a valid time.
    EXPECT_FALSE(loader->scheduledDbOptimizationTime().isValid());
    EXPECT_FALSE(loader->getSkipUpgradeScanData());
    EXPECT_EQ(loader->bodyTransferMethod(), 0);
    EXPECT_EQ(loader->bodyTransferChunkSize(), 1u);
    // 1 shifted by 30 is 1073741824 bytes, or 1 GiB. The cast makes the comparison a 64-bit one,
    // like the reader's result.
    EXPECT_EQ(loader->maxRequestBodySize(), qint64(1) << 30);
    EXPECT_EQ(loader->bodyTransferTimeout(), 900u);
    EXPECT_FALSE(loader->preferArchiveInQueue());
    EXPECT_TRUE(loader->reportEngineIssue());
    EXPECT_EQ(loader->resourcesPathCreateTimeout(), 60000);
}

TEST_F(CoreConfigLoaderTest, ValuesFromTheFile)
{
    // Sets a value other than the default for the keys read below, in the section each belongs to.
    // The password is quoted because it contains a comma: QSettings would otherwise split the
    // value into a list of two texts.
    const auto loader = load(required
                             + "address=::1\nport=8007\nquarantinepath=/q\nsanitizepath=/s\ndlppath=/d\n"
                               "dbmode=4\ninstance_name=core-1\ntempdirectory=/tmp/t\ntempdirectory_create_timeout=5\n"
                               "[internal]\nquarantinepath_old=/oq\nsanitizepath_old=/os\ndlppath_old=/od\n"
                               "nginxlibrarypath=/nl\nnginxprefix=/np\nincluded_rest_config=/inc\n"
                               "updateurl=https://updates.example.test\nhash_lookup_url=https://lookup.example.test/v4\n"
                               "prefer_archive_in_queue=TRUE\n"
                               "body_transfer_method=1\nbody_transfer_chunk_size=60\nmax_request_body_size=8589934592\n"
                               "body_transfer_timeout=120\ndb_optimization=1\n"
                               "scheduled_db_optimization_time=23:05\ndb_connection=25\nskip_upgrade_scan_data=true\n"
                               "db_credential_path=/creds\nruntime_directory=/run/q\ndata_directory=/data\n"
                               "library_path=/lib/q\ntotp_key_file=/keys/totp\ndefault_admin_email=ops@example.test\n"
                               "codesign_ca_bundle=/etc/q/codesign.pem\n"
                               "update_signer_certificate=/etc/q/update-signer.pem\n"
                               "[dbserver]\ntype=remote\nhost=db.test\ndbname=scans\ncurrent_host=db2.test\nport=6543\nuser=scanner\n"
                               "password=\"pa,ss\"\nprivate_username=owner\nprivate_password=hidden\n");
    EXPECT_TRUE(loader->hasTcpAddress());
    EXPECT_EQ(loader->host(), QHostAddress(QHostAddress::LocalHostIPv6));
    EXPECT_EQ(loader->port(), 8007);

    // Several results are derived from a folder key. With data_directory=/data the database path
    // becomes /data/quillon.db.sqlite, and tempdirectory=/tmp/t gives /tmp/t/resources/, without
    // the ekm part of the default. The credential folder /creds also replaces the PostgreSQL
    // password folder, which by default lies below the library path.
    const std::pair<QString, QString> texts[] = {
        {loader->quarantineFolderPath(), "/q"},
        {loader->sanitizedFolderPath(), "/s"},
        {loader->dlpFolderPath(), "/d"},
        {loader->quarantineOldFolderPath(), "/oq"},
        {loader->sanitizedOldFolderPath(), "/os"},
        {loader->dlpOldFolderPath(), "/od"},
        {loader->quarantineOldDbPath(), "/oq/quarantine.db.sqlite"},
        {loader->sanitizedOldDbPath(), "/os/sanitize.db.sqlite"},
        {loader->dlpOldDbPath(), "/od/dlp.db.sqlite"},
        {loader->getInstanceName(), "core-1"},
        {loader->resourcesPath(), "/tmp/t/resources/"},
        {loader->nginxLibraryPath(), "/nl"},
        {loader->nginxPrefix(), "/np"},
        {loader->includedRestConfigPath(), "/inc"},
        {loader->updateUrl(), "https://updates.example.test"},
        {loader->hashLookupUrl(), "https://lookup.example.test/v4"},
        {loader->databaseCredentialPath(), "/creds"},
        {loader->postgresPasswordDir(), "/creds"},
        {loader->dbDataFilepath(), "/creds/quillon_postgres.dat"},
        {loader->postgresDir(), "/lib/q/postgres"},
        {loader->localSocketPath(), "/run/q/quillon.sock"},
        {loader->staticContentPath(), "/data/static-content"},
        {loader->dbPath(), "/data/quillon.db.sqlite"},
        {loader->totpKeyFilePath(), "/keys/totp"},
        {loader->defaultAdminEmail(), "ops@example.test"},
        {loader->codesignCaBundle(), "/etc/q/codesign.pem"},
        {loader->updateSignerCertificate(), "/etc/q/update-signer.pem"},
        {loader->dbServerType(), "remote"},
        {loader->dbServerDBName(), "scans"},
        {loader->dbServerHost(), "db.test"},
        {loader->dbServerCurrentHost(), "db2.test"},
        {loader->dbServerUser(), "scanner"},
        {loader->dbServerPassword(), "pa,ss"},
        {loader->dbServerPrivateUsername(), "owner"},
        {loader->dbServerPrivatePassword(), "hidden"},
    };
    for (const auto& [actual, expected] : texts)
        EXPECT_EQ(actual, expected);

    // Mode 4 is the shared one. An instance name is set along with it in the file above.
    EXPECT_EQ(tesk::core::dbModeType(loader->getDBMode()), tesk::core::DbModeType::Shared);
    EXPECT_EQ(loader->resourcesPathCreateTimeout(), 5);
    EXPECT_TRUE(loader->preferArchiveInQueue());
    EXPECT_EQ(loader->bodyTransferMethod(), 1);
    EXPECT_EQ(loader->bodyTransferChunkSize(), 60u);
    // 8589934592 is 8 GiB, more than 32 bits can hold, so a reader that went through an int would
    // not return it.
    EXPECT_EQ(loader->maxRequestBodySize(), Q_INT64_C(8589934592));
    EXPECT_EQ(loader->bodyTransferTimeout(), 120u);
    EXPECT_TRUE(loader->dbOptimizationEnabled());
    // The time is written as hours and minutes on a 24-hour clock: 23:05 gives QTime(23, 5).
    EXPECT_EQ(loader->scheduledDbOptimizationTime(), QTime(23, 5));
    EXPECT_EQ(loader->totalDbConnection(), 25);
    EXPECT_TRUE(loader->getSkipUpgradeScanData());
    EXPECT_EQ(loader->dbServerPort(), 6543);
}

TEST_F(CoreConfigLoaderTest, RestConfigurationSeenThroughItsInterface)
{
    const auto loader = load(required + "[internal]\ndata_directory=/data\n");
    // Calls through the base type, as code that knows only the REST part of the configuration
    // does. The results must be those of the core's loader, so its readers have to override the
    // base's and not merely hide them.
    const RestConfiguration* rest = loader.get();
    EXPECT_EQ(rest->staticContentPath(), QStringLiteral("/data/static-content"));
    EXPECT_EQ(rest->runtimeDirectory(), QStringLiteral("/var/run/quillon/"));
    EXPECT_EQ(rest->restSocket(), QStringLiteral("/var/run/quillon//rest.sock"));
    EXPECT_EQ(rest->defaultNginxPrefix(), QStringLiteral("/"));
    EXPECT_EQ(rest->defaultIncludedRestConfigPath(), QStringLiteral("%INCLUDED_CONFIG_LOCATION%"));
}

TEST_F(CoreConfigLoaderTest, EmptyFolderKeysFallBackToTheirDefaults)
{
    // A key that is present with no value must act like an absent one. Taken literally, an empty
    // folder would turn derived paths such as the quarantine database into paths at the root.
    const auto loader = load(required + "quarantinepath=\nsanitizepath=\ndlppath=\n[internal]\nquarantinepath_old=\n");
    EXPECT_EQ(loader->quarantineFolderPath(), QStringLiteral("/var/lib/quillon//quarantine"));
    EXPECT_EQ(loader->sanitizedFolderPath(), QStringLiteral("/var/lib/quillon//sanitized"));
    EXPECT_EQ(loader->dlpFolderPath(), QStringLiteral("/var/lib/quillon//dlp"));
    EXPECT_EQ(loader->quarantineOldFolderPath(), QStringLiteral("/var/lib/quillon//quarantine"));
    // An empty value and a missing key give the same answer here, so this query cannot tell them
    // apart; hasKey() is the one that asks for presence.
    EXPECT_TRUE(loader->isEmptyKeyValue(QStringLiteral("global/quarantinepath")));
    EXPECT_TRUE(loader->isEmptyKeyValue(QStringLiteral("global/absent")));
    EXPECT_FALSE(loader->isEmptyKeyValue(QStringLiteral("global/restport")));
}

TEST_F(CoreConfigLoaderTest, OldFoldersFallBackToTheDefaultNotToTheCurrentFolder)
{
    // Only the current folder is moved. The old folder must still point to the default place, so
    // that a caller comparing the two sees that they differ.
    const auto loader = load(required + "quarantinepath=/q\n");
    EXPECT_EQ(loader->quarantineOldFolderPath(), QStringLiteral("/var/lib/quillon//quarantine"));
}

TEST_F(CoreConfigLoaderTest, LogFolderFollowsTheLogFile)
{
    // The log folder is reached through a symbolic link, so that a path merely copied from the
    // file differs from the resolved one expected below.
    QDir(files.folder()).mkpath(QStringLiteral("logs/real"));
    QFile::link(files.path(QStringLiteral("logs/real")), files.path(QStringLiteral("logs/link")));
    files.write(QStringLiteral("logs/real/core.log"), "");
    // The expectation is resolved as well, because the temporary folder may itself lie behind a
    // link on some systems.
    const QString canonical = QFileInfo(files.path(QStringLiteral("logs/real"))).canonicalFilePath();

    // The configured path goes through the link, up and through it again. link/../link/core.log
    // ends up at real/core.log, so the log folder has to come out as logs/real, with no link and
    // no dots left.
    const auto loader = load(required + "[logger]\nlogfile=" + files.path(QStringLiteral("logs/link/../link/core.log")).toUtf8()
                             + "\nloglevel=info\n");
    // The folder and the three paths below it must agree: the engine logs, migration log and
    // upgrade log all follow the folder of the log file.
    EXPECT_EQ(loader->logDirectory(), canonical);
    EXPECT_EQ(loader->engineLogsDirectory(), canonical + QStringLiteral("/enginelogs"));
    EXPECT_EQ(loader->migrationLogFilePath(), canonical + QStringLiteral("/migration_log.log"));
    EXPECT_EQ(loader->upgradeLogFilePath(), canonical + QStringLiteral("/upgrade.log"));
}

// A log file is created on first use: its folder counts, not the file.
TEST_F(CoreConfigLoaderTest, LogFileNotYetThereGivesTheFolderItNames)
{
    // The same folder and link as in the test before, but no log file is created in it.
    QDir(files.folder()).mkpath(QStringLiteral("logs/real"));
    QFile::link(files.path(QStringLiteral("logs/real")), files.path(QStringLiteral("logs/link")));
    const QString canonical = QFileInfo(files.path(QStringLiteral("logs/real"))).canonicalFilePath();
    // QFileInfo::canonicalFilePath() gives an empty text for a file that does not exist. Resolving
    // new.log itself would therefore lose the folder, so the folder has to be resolved on its own.
    const auto loader = load(required + "[logger]\nlogfile=" + files.path(QStringLiteral("logs/link/new.log")).toUtf8()
                             + "\nloglevel=info\n");
    EXPECT_EQ(loader->logDirectory(), canonical);
    EXPECT_EQ(loader->engineLogsDirectory(), canonical + QStringLiteral("/enginelogs"));
}

TEST_F(CoreConfigLoaderTest, LogFolderNotThereGivesAnEmptyLogFolder)
{
    // Here not even the folder exists, so there is nothing to resolve and the result is empty
    // rather than the unresolved path or the default folder.
    const auto loader = load(required + "[logger]\nlogfile=" + files.path(QStringLiteral("none/core.log")).toUtf8()
                             + "\nloglevel=info\n");
    EXPECT_EQ(loader->logDirectory(), QString());
    // With an empty log folder the bare file name is made absolute, so the migration log lands in
    // the directory the process was started from or has since changed to.
    EXPECT_EQ(loader->migrationLogFilePath(), QDir::current().absoluteFilePath(QStringLiteral("migration_log.log")));
}

TEST_F(CoreConfigLoaderTest, InstallRootPrefixesTheToolPaths)
{
    // Loaded before the variable is set, which shows that the root is read at each call and not
    // kept from loading.
    const auto loader = load();
    {
        const QByteArray root = "/opt/x";
        // The guard limits the variable to this block. It must be a named object, since a
        // temporary would end before the calls below.
        const ScopedEnvironment env("INSTALL_ROOT", root);
        EXPECT_EQ(loader->defaultYvoMigrateExe(), QStringLiteral("/opt/x/usr/sbin/quillon-migrate-db"));
        EXPECT_EQ(loader->defaultYvoUpgradeV2Exe(), QStringLiteral("/opt/x/usr/sbin/quillon-upgrade-db-v2"));
    }
    {
        // Without a root the paths start directly at /usr. The case is set up explicitly, so an
        // INSTALL_ROOT in the environment of the test run cannot disturb it.
        const ScopedEnvironment env("INSTALL_ROOT", std::nullopt);
        EXPECT_EQ(loader->defaultYvoMigrateExe(), QStringLiteral("/usr/sbin/quillon-migrate-db"));
        EXPECT_EQ(loader->defaultYvoUpgradeV2Exe(), QStringLiteral("/usr/sbin/quillon-upgrade-db-v2"));
    }
}

TEST_F(CoreConfigLoaderTest, BooleanKeys)
{
    // A row holds the text in the file, the kind of error expected and, where there is none, the
    // value. The last field means nothing for a row that throws.
    struct Row
    {
        const char* stored;
        Thrown thrown;
        bool expected;
    };
    const Row rows[] = {
        {"TRUE", Thrown::Nothing, true},
        {"1", Thrown::Nothing, true},
        {"0", Thrown::Nothing, false},
        {"yes", Thrown::InvalidValue, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored);
        // The same text goes to one key in [global] and one in [internal]. Loading succeeds even
        // for yes, so the refusal comes from the reader when the value is asked for.
        const auto loader = load(required + "report_engine_issue=" + row.stored + "\n[internal]\ndb_optimization="
                                 + row.stored + '\n');
        if (row.thrown == Thrown::Nothing) {
            EXPECT_EQ(loader->reportEngineIssue(), row.expected);
            EXPECT_EQ(loader->dbOptimizationEnabled(), row.expected);
        } else {
            // The call is wrapped in a lambda so that the exception is raised inside the helper,
            // which checks its kind and its message. The message quotes yes literally, so another
            // throwing row would need its own text.
            expectThrown([&] { loader->reportEngineIssue(); }, row.thrown,
                         QStringLiteral("Invalid value for \"global/report_engine_issue\": \"yes\""));
            expectThrown([&] { loader->dbOptimizationEnabled(); }, row.thrown,
                         QStringLiteral("Invalid value for \"internal/db_optimization\": \"yes\""));
        }
    }
}

TEST_F(CoreConfigLoaderTest, UncheckedNumbersReadAsZero)
{
    // These readers don't throw. Text that is no number becomes 0 and not the default: the port
    // reads as 0 instead of 5432, and the connection count as 0 instead of 10.
    const auto loader = loadUnchecked(required
                                      + "dbmode=abc\ntempdirectory_create_timeout=abc\n[dbserver]\nport=abc\n"
                                        "[internal]\ndb_connection=abc\nbody_transfer_method=abc\n"
                                        "body_transfer_chunk_size=abc\nscheduled_db_optimization_time=11:05 PM\n");
    // The text abc is read as 0, and 0 maps to this type. A missing key behaves differently and
    // gives Standalone.
    EXPECT_EQ(tesk::core::dbModeType(loader->getDBMode()), tesk::core::DbModeType::Pelion);
    EXPECT_EQ(loader->resourcesPathCreateTimeout(), 0);
    EXPECT_EQ(loader->dbServerPort(), 0);
    EXPECT_EQ(loader->totalDbConnection(), 0);
    EXPECT_EQ(loader->bodyTransferMethod(), 0);
    EXPECT_EQ(loader->bodyTransferChunkSize(), 0u);
    // 11:05 PM is not in the 24-hour form the reader expects, so it gives an invalid time and not
    // 23:05.
    EXPECT_FALSE(loader->scheduledDbOptimizationTime().isValid());
}

// nginx takes 0 for no bound: a value that escaped the check keeps the
// default; so does a body's time limit.
TEST_F(CoreConfigLoaderTest, UncheckedBodyBoundKeepsTheDefault)
{
    // The three texts stand for no number at all, zero and a negative number. The last matters for
    // the unsigned limits: -5 converted to an unsigned type would become a huge value instead of
    // being turned down.
    for (const QByteArray& stored : {QByteArray("abc"), QByteArray("0"), QByteArray("-5")}) {
        SCOPED_TRACE(stored.toStdString());
        const auto loader = loadUnchecked(required + "[internal]\nmax_request_body_size=" + stored
                                          + "\nbody_transfer_timeout=" + stored + "\nupgrade_timeout=" + stored
                                          + '\n');
        EXPECT_EQ(loader->maxRequestBodySize(), qint64(1) << 30);
        EXPECT_EQ(loader->bodyTransferTimeout(), 900u);
        EXPECT_EQ(loader->upgradeTimeout(), 720u);
    }
    // A missing key gives the same 720 as an unusable one, while a small positive value such as 5,
    // in the next line, is taken as it is.
    EXPECT_EQ(load(required)->upgradeTimeout(), 720u);
    EXPECT_EQ(load(required + "[internal]\nupgrade_timeout=5\n")->upgradeTimeout(), 5u);
}

// None by default; a list spoilt after the check trusts nobody rather than
// the entries that still read.
TEST_F(CoreConfigLoaderTest, TrustedProxiesAreReadAsNetworks)
{
    EXPECT_EQ(load(required)->trustedProxies(), QStringList());
    EXPECT_EQ(load(required + "trusted_proxies=192.0.2.7, 2001:db8:1::5/48\n")->trustedProxies(),
              (QStringList{"192.0.2.7/32", "2001:db8:1::/48"}));
    // The first entry is a valid address, but the second is a host name, and that one alone
    // empties the result.
    EXPECT_EQ(loadUnchecked(required + "trusted_proxies=192.0.2.7, proxy.example\n")->trustedProxies(), QStringList());
}

TEST_F(CoreConfigLoaderTest, DatabaseModeIsReadWithoutRangeCheck)
{
    // The file passes validation with 7, and the number comes back unchanged. Code that uses the
    // mode has to deal with numbers it does not know.
    EXPECT_EQ(load(required + "dbmode=7\n")->getDBMode(), 7);
}

TEST_F(CoreConfigLoaderTest, AddressAndPortReadersThrow)
{
    // Loaded without validation so that the readers themselves meet the bad values. They are
    // stricter than the number readers above and throw, since the server cannot listen on a
    // replacement address or port unnoticed.
    const auto loader = loadUnchecked("[global]\nrestaddress=localhost\nrestport=0\naddress=*\nport=http\n");
    // Only numeric addresses are taken: localhost is not resolved, whereas * is accepted and means
    // any address, as host() shows below.
    expectThrown([&] { loader->restHost(); }, Thrown::InvalidValue, QStringLiteral("Invalid address: localhost"));
    expectThrown([&] { loader->restPort(); }, Thrown::InvalidValue, QStringLiteral("Invalid port value: 0"));
    EXPECT_EQ(loader->host(), QHostAddress(QHostAddress::Any));
    expectThrown([&] { loader->port(); }, Thrown::InvalidValue, QStringLiteral("Invalid port value: http"));

    // The TCP address is optional, so a file without it loads. Asking for it is then a missing
    // key, not an invalid value; hasTcpAddress() tells callers beforehand.
    const auto noTcp = load();
    expectThrown([&] { noTcp->host(); }, Thrown::MissingKey,
                 QStringLiteral("Trying to access the following key 'global/address', but it does not exist"));
}

TEST_F(CoreConfigLoaderTest, KeyQueriesAreExact)
{
    // QSettings takes a line that begins with # for an ordinary key named #logfile. hasKey() must
    // hide it, or a setting that is commented out would count as present.
    const auto loader = load(required + "address=127.0.0.1\nport=8007\n[logger]\n#logfile=/x.log\n");
    EXPECT_TRUE(loader->hasKey(QStringLiteral("global/port")));
    // The section is written with a capital letter here: names are matched with their case, so
    // this is a different key.
    EXPECT_FALSE(loader->hasKey(QStringLiteral("Global/port")));
    EXPECT_FALSE(loader->hasKey(QStringLiteral("logger/#logfile")));
}

TEST_F(CoreConfigLoaderTest, WritersStoreAtOnceAndKeepCommentedKeys)
{
    const auto loader = load(required + "[logger]\n#logfile=/x.log\n");
    // Sets the permissions that are compared after the writes. Qt reports the owner's rights a
    // second time as those of the current user, so the check at the end lists four flags although
    // only two are set here.
    QFile::setPermissions(files.path(files.lastName()), QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    const QString before = loader->resourcesPath();
    // The setter takes the folder that holds the resources, not the path the reader returns.
    // /data/tmp is stored as tempdirectory and read back as /data/tmp/resources/; passing the
    // reader's result to the setter would append the last part twice.
    loader->setResourcesPath(QStringLiteral("/data/tmp"));
    EXPECT_NE(before, loader->resourcesPath());
    EXPECT_EQ(loader->resourcesPath(), QStringLiteral("/data/tmp/resources/"));
    loader->setInstanceName(QStringLiteral("core-2"));
    EXPECT_EQ(loader->getInstanceName(), QStringLiteral("core-2"));
    // The number needs more than 32 bits, so it is cut off if the setter, the file or the reader
    // goes through an int.
    loader->setResourcesPathCreateTimeout(1234567890123);
    EXPECT_EQ(loader->resourcesPathCreateTimeout(), 1234567890123);

    // Opened only after the setters have run, with no explicit save in between: each setter has to
    // store its value by itself.
    const QSettings disk = onDisk();
    EXPECT_EQ(disk.value(QStringLiteral("global/tempdirectory")).toString(), QStringLiteral("/data/tmp"));
    EXPECT_EQ(disk.value(QStringLiteral("global/instance_name")).toString(), QStringLiteral("core-2"));
    EXPECT_EQ(disk.value(QStringLiteral("global/tempdirectory_create_timeout")).toString(),
              QStringLiteral("1234567890123"));
    // The commented key was in the file before and must survive, although hasKey() does not report
    // it.
    EXPECT_EQ(disk.value(QStringLiteral("logger/#logfile")).toString(), QStringLiteral("/x.log"));
    // Looks at the raw bytes too, because QSettings objects on the same file share their data
    // within a process and could show a value that is not yet on disk.
    EXPECT_TRUE(files.read(files.lastName()).contains("tempdirectory_create_timeout=1234567890123"));
    // The file may hold passwords: a write keeps it private.
    EXPECT_EQ(QFile::permissions(files.path(files.lastName())),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

    // The written file still loads.
    EXPECT_NO_THROW(ConfigLoader::create<CoreConfigLoader>(files.path(files.lastName())));
}

TEST_F(CoreConfigLoaderTest, ReadsFollowTheSettingsAndOnlyAReloadReadsTheFile)
{
    // Both a plain value and a derived path are followed through the change, since the path could
    // be kept by the reader after its first use.
    const auto loader = load(required + "tempdirectory=/first\n[dbserver]\nhost=first.test\n");
    // Read once before the file changes: what a reader keeps must not outlive the reload.
    EXPECT_EQ(loader->resourcesPath(), QStringLiteral("/first/resources/"));
    files.write(files.lastName(), required + "tempdirectory=/second/folder\n[dbserver]\nhost=second.example.test\n");
    // The file already has the new text, but the loader must still answer with the old one: a
    // half-edited file does not affect a running core.
    EXPECT_EQ(loader->dbServerHost(), QStringLiteral("first.test"));
    EXPECT_EQ(loader->resourcesPath(), QStringLiteral("/first/resources/"));
    // From here on both values come from the new file, so the reload must also drop whatever a
    // reader kept.
    loader->updateConfiguration();
    EXPECT_EQ(loader->dbServerHost(), QStringLiteral("second.example.test"));
    EXPECT_EQ(loader->resourcesPath(), QStringLiteral("/second/folder/resources/"));
}

TEST_F(CoreConfigLoaderTest, SecretsAreNotLogged)
{
    const QString logFile = files.path(QStringLiteral("core.log"));
    // The log file lies in the fixture's folder and the level is set to dump_internal, so that
    // loading and reloading write to a log the test can search.
    const auto loader = load(required + "[dbserver]\npassword=db-secret-1\nprivate_password=db-secret-2\n"
                                        "[broker]\npassword=broker-secret\n[cache]\npassword=cache-secret\n"
                                        "[logger]\nlogfile=" + logFile.toUtf8() + "\nloglevel=dump_internal\n");
    // Reloads once before and once after the readers are used, so logging done while loading,
    // reading and reloading all falls within the test.
    loader->updateConfiguration();
    // The readers must still return the real passwords: hiding them is a matter for the log, not
    // for the callers.
    EXPECT_EQ(loader->dbServerPassword(), QStringLiteral("db-secret-1"));
    EXPECT_EQ(loader->dbServerPrivatePassword(), QStringLiteral("db-secret-2"));
    EXPECT_EQ(loader->getBrokerConfig().value(QStringLiteral("password")), QStringLiteral("broker-secret"));
    EXPECT_EQ(loader->getCacheConfig().value(QStringLiteral("password")), QStringLiteral("cache-secret"));
    loader->updateConfiguration();
    // Written last as a marker. The log file is filled with some delay, so the test waits until
    // this text has arrived before it searches the file.
    TESK_LOG(Log::ERROR, 9100, QStringLiteral("common.base"), QStringLiteral("end of secrets test"));
    // Fatal if the marker does not appear: searching a log that is empty or unfinished would
    // succeed without showing anything.
    ASSERT_TRUE(testsupport::waitForFileText(logFile, "end of secrets test"));
    EXPECT_FALSE(files.read(QStringLiteral("core.log")).contains("secret-"));
}
