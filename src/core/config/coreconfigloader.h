#pragma once

#include "common/foundation/config/commonconfigloader.h"
#include "common/foundation/config/restconfiguration.h"
#include "core/config/dbmode.h"
// REPORT_PDF_DIR_NAME and IMEX_DIR_NAME name folders under dataDirectory().
#include "core/coreconstants.h"

#include <QtCore/QTime>
#include <QtCore/QVariantMap>
#include <QtNetwork/QHostAddress>

#include <mutex>
#include <optional>

namespace tesk::core {

// The update address of a configuration file that names none (a reserved
// name: installations point their key at their update server).
inline const QString DEFAULT_UPDATE_URL = QStringLiteral("https://updates.invalid");

inline const QString DEFAULT_CORE_CONFIGPATH = QStringLiteral("/etc/quillon/quillon.conf");

// The core's view of its INI file. Create it with
// tesk::config::ConfigLoader::create<CoreConfigLoader>(), which validates the
// whole file first. Every reader reads the current settings with its own
// default; the writers store at once. Any thread may call it.
class CoreConfigLoader : public config::CommonConfigLoader, public config::RestConfiguration
{
    Q_OBJECT

public:
    CoreConfigLoader(const QSettings& settings, const QString& configPath);
    ~CoreConfigLoader() override;

    // Throws the first failure of the whole-file check.
    static void validateConfig(const QSettings& settings);
    // Every key the whole-file check accepts, the common ones included;
    // "internal/parallelcount_<name>" keys are accepted beside them.
    static QList<QString> declaredKeys();

    QString productName() const override;

    // The TCP endpoint for agents; ask host() and port() only when
    // hasTcpAddress() is true.
    QHostAddress host() const;
    int port() const;
    bool hasTcpAddress() const;
    QString localSocketPath() const;

    QHostAddress restHost() const override;
    int restPort() const override;
    QString nginxLibraryPath() const override;
    QString nginxPrefix() const override;
    QString restSocket() const override;
    QString includedRestConfigPath() const override;
    QString runtimeDirectory() const override;
    QString staticContentPath() const override;
    // "internal/max_request_body_size" in bytes.
    qint64 maxRequestBodySize() const override;
    // "global/trusted_proxies"; none when the value is no longer valid.
    QStringList trustedProxies() const override;
    // "global/restricted_mode_networks", in the same form; none when the
    // value is no longer valid.
    QStringList restrictedModeNetworks() const;

    virtual QString defaultNginxLibraryPath() const;
    virtual QString defaultUpdateUrl() const;
    virtual QString defaultHashLookupUrl() const;
    virtual QString defaultQuarantineFolderPath() const;
    virtual QString defaultSanitizeFolderPath() const;
    virtual QString defaultDLPFolderPath() const;
    virtual QString defaultResourcesPath() const;

    // Database server and database.
    QString dbServerType() const;
    QString dbServerHost() const;
    QString dbServerCurrentHost() const;
    int dbServerPort() const;
    QString dbServerDBName() const;
    QString dbServerUser() const;
    QString dbServerPassword() const;
    QString dbServerPrivateUsername() const;
    QString dbServerPrivatePassword() const;
    int totalDbConnection() const;
    // A DbModeType (read it with dbModeType()); standalone when the key is absent.
    int getDBMode() const;
    QString getInstanceName() const;
    bool dbOptimizationEnabled() const;
    // Invalid when the key is absent or not "HH:mm".
    QTime scheduledDbOptimizationTime() const;
    bool getSkipUpgradeScanData() const;

    // Request handling.
    int bodyTransferMethod() const;
    quint64 bodyTransferChunkSize() const;
    // "internal/body_transfer_timeout": the seconds an upload's body may
    // take in all (15 minutes by default).
    quint64 bodyTransferTimeout() const;
    // "internal/upgrade_timeout": the minutes the database upgrade tool may
    // run (12 hours by default).
    quint64 upgradeTimeout() const;
    bool preferArchiveInQueue() const;
    bool reportEngineIssue() const;
    qint64 resourcesPathCreateTimeout() const;

    // Folders and files.
    QString resourcesPath() const;
    QString updatesPath() const;
    QString quarantineFolderPath() const;
    QString sanitizedFolderPath() const;
    QString dlpFolderPath() const;
    // Where earlier installations kept the same data.
    QString quarantineOldFolderPath() const;
    QString sanitizedOldFolderPath() const;
    QString dlpOldFolderPath() const;
    QString quarantineDbPath() const;
    QString quarantineOldDbPath() const;
    QString sanitizedDbPath() const;
    QString sanitizedOldDbPath() const;
    QString dlpDbPath() const;
    QString dlpOldDbPath() const;
    QString dbPath() const;
    QString statInfoDbPath() const;
    QString sandboxDbPath() const;
    QString cloudDbPath() const;
    QString databaseCredentialPath() const;
    QString dbDataFilepath() const;
    QString sharedDbDataFilepath() const;
    QString dbKeyFilePath() const;
    // The file holding the Base32 key of the time-based one-time codes; kept
    // out of the settings file so that only the service account can read it.
    QString totpKeyFilePath() const;
    // The e-mail address of the first-start account.
    QString defaultAdminEmail() const;
    // The PEM bundle of authorities trusted, beside the system's, to issue
    // the certificates of signed executables; empty: none.
    QString codesignCaBundle() const;
    QString postgresDir() const;
    QString defaultPostgresDir() const;
    QString postgresPasswordDir() const;
    // The canonical folder of the log file (empty while the file does not
    // exist), else the product's log folder.
    QString logDirectory() const;
    QString engineLogsDirectory() const;
    QString migrationLogFilePath() const;
    QString upgradeLogFilePath() const;
    // Prefixed with the environment's INSTALL_ROOT.
    QString defaultYvoMigrateExe() const;
    QString defaultYvoUpgradeV2Exe() const;
    QString updateUrl() const;
    // The API root of the cloud hash-lookup service; only an HTTPS address
    // is used.
    QString hashLookupUrl() const;
    // The folder local YARA rule sources must lie in; empty by default, when
    // no local source is taken.
    QString yaraRulesRoot() const;
    // The usage-statistics endpoint and its access key; empty by default
    // (no report is sent). The key is a secret: never log it.
    QString usageReportUrl() const;
    QString usageReportApiKey() const;
    // The PEM file of the certificate that update descriptors must be
    // signed for; by default the one supplied with the build, whose key
    // signs nothing, so that only an update source the operator names is
    // trusted.
    QString updateSignerCertificate() const;
    // Whether the update downloader is the one that also exports the
    // packages offline; false by default.
    bool updateExportDownloader() const;

    bool hasKey(const QString& key) const;
    // An absent key counts as empty.
    bool isEmptyKeyValue(const QString& key) const;

    // Writers store the value in the file at once.
    void setRestAddress(const QString& address);
    void setRestPort(int port);
    void setInstanceName(const QString& name);
    void setResourcesPath(const QString& path);
    void setResourcesPathCreateTimeout(qint64 timeout);

    // Settings maps of the extension modules, built anew on every call.
    // Which optional modules load in the configured database mode.
    QVariantMap getExtensionConfig() const;
    // The engine-kernel module's; throws what the count and frequency
    // readers throw.
    QVariantMap getEkmConfig() const;
    // Throws tesk::InvalidValueException when the value is not a number.
    int getParallelCounts() const;
    // Counts per name from the "internal/parallelcount_<name>" keys; always
    // holds "7z" and "compression".
    QVariantMap getCustomParallelCounts() const;
    // Throws tesk::InvalidValueException when the value is not a number.
    quint64 cleanupFreq() const;
    bool getEnableEngineDebug() const;
    QVariantMap getCacheConfig() const;
    QVariantMap getBrokerConfig() const;
    QVariantMap getNsh2Config() const;
    void setParallelCounts(int count);
    // Takes the whole key ("internal/parallelcount_<name>") as it is.
    void setCustomParallelCounts(const QString& key, int count);
    void setCleanupFreq(quint64 frequency);

private:
    // The folder key's value; its default hook when absent or empty.
    QString folderOrDefault(const QString& key, QString (CoreConfigLoader::*defaultHook)() const) const;

    // resourcesPath() as worked out at a generation of the settings: each
    // upload asks for it, which would read three settings under their lock.
    struct KeptPath
    {
        quint64 generation = 0;
        QString path;
    };
    mutable std::mutex m_keptLock;
    mutable std::optional<KeptPath> m_resourcesPath;
};

} // namespace tesk::core
