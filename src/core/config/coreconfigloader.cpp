/*
 * Checks the core's settings file as a whole and then answers typed questions about it.
 * CoreConfigValidator runs before a loader exists: it judges the key names first, then the key
 * pair and the value ranges, and throws at the first failure. The CoreConfigLoader readers each
 * fetch the current setting and put their own fallback in place of an absent one, often through a
 * virtual default hook that a subclass can replace. Paths are built on top of other readers, so
 * changing one folder moves the files derived from it. The last part gathers these readers into
 * the settings maps handed to the extension modules. Apart from the resources path, which is kept
 * per settings generation, no result is stored here.
 */
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigkeys.h"
#include "common/extension/cshrdwire.h"
#include "common/extension/mqrbwire.h"

#include "common/foundation/config/commonconfigvalidator.h"
#include "common/foundation/exception.h"
#include "common/foundation/network/clientaddress.h"
#include "update/updatecommon.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>


namespace tesk::core {


namespace {

// The whole-file check run before a loader exists.
class CoreConfigValidator : public config::CommonConfigValidator
{
public:
    explicit CoreConfigValidator(const QSettings& settings)
        : CommonConfigValidator(settings)
    {
        using namespace corekeys;
        // The lists are appended to, not assigned, so that whatever the base class has put in them
        // stays.
        requiredKeys << KEY_RESTADDRESS << KEY_RESTPORT;
        // A key that a reader below uses has to stand in one of these lists. Otherwise a file that
        // sets it is refused as holding an unknown key, unless the name starts with
        // KEY_PARALLELCOUNT.
        optionalKeys << KEY_ADDRESS << KEY_PORT << KEY_NGINXLIBRARYPATH << KEY_NGINXPREFIX
                     << KEY_INCLUDED_REST_CONFIG_LOCATION << KEY_UPDATE_URL << KEY_QUARANTINE_PATH << KEY_SANITIZE_PATH
                     << KEY_PREFER_ARCHIVE_IN_QUEUE << KEY_BODY_TRANSFER_METHOD << KEY_BODY_TRANSFER_CHUNK_SIZE
                     << KEY_MAX_REQUEST_BODY_SIZE << KEY_BODY_TRANSFER_TIMEOUT << KEY_UPGRADE_TIMEOUT
                     << KEY_DB_OPTIMIZATION << KEY_SCHEDULED_DB_OPTIMIZATION_TIME << KEY_TOTAL_DB_CONNECTION
                     << KEY_DBSERVER_TYPE << KEY_DBSERVER_HOST << KEY_DBSERVER_CURRENT_HOST << KEY_DBSERVER_PORT
                     << KEY_DBSERVER_DBNAME << KEY_DBSERVER_USER << KEY_DBSERVER_PASSWORD << KEY_DBMODE << KEY_DBSERVER_PRIVATE_PASSWORD
                     << KEY_INSTANCE_NAME << KEY_DLP_PATH << KEY_SANITIZE_OLD_PATH << KEY_DLP_OLD_PATH
                     << KEY_QUARANTINE_OLD_PATH << KEY_SKIP_UPGRADE_SCAN_DATA << KEY_CLEANUP_FREQ << KEY_PARALLELCOUNT
                     << KEY_TEMPDIRECTORY << KEY_TEMPDIRECTORY_CREATE_TIMEOUT << KEY_DB_CREDENTIAL_PATH
                     << KEY_DBSERVER_PRIVATE_USERNAME << KEY_ENGINE_DEBUG << KEY_MQRB_SERVER << KEY_MQRB_PORT
                     << KEY_MQRB_USER << KEY_MQRB_PASSWORD << KEY_MQRB_SECURE << KEY_MQRB_LONGEST_PAUSE
                     << KEY_REDIS_HOST << KEY_REDIS_PORT
                     << KEY_REDIS_PASSWORD << KEY_NSH2_HOST << KEY_NSH2_PORT << KEY_NSH2_WORKER_COUNT
                     << KEY_TOTP_KEY_FILE << KEY_DEFAULT_ADMIN_EMAIL << KEY_HASH_LOOKUP_URL
                     << KEY_USAGE_REPORT_URL << KEY_USAGE_REPORT_APIKEY
                     << KEY_CODESIGN_CA_BUNDLE << KEY_TRUSTED_PROXIES << KEY_RESTRICTED_MODE_NETWORKS
                     << KEY_UPDATE_SIGNER_CERTIFICATE << KEY_UPDATE_EXPORT_DOWNLOADER << KEY_YARA_RULES_ROOT;
        // reportEngineIssue() still reads this key, so it has to remain among the declared ones.
        deprecatedKeys << KEY_REPORT_ENGINE_ISSUE;
    }

    // The result is a new joined list, in the order required, optional, deprecated, and does not
    // depend on the validator's lifetime.
    QList<QString> declaredKeys() const { return requiredKeys + optionalKeys + deprecatedKeys; }

    // Key names are judged before values. Only UnknownKeyException is caught, because it may be
    // caused by custom counts alone; every other failure of the base check goes straight to the
    // caller.
    void validate() override
    {
        try {
            CommonConfigValidator::validate();
        } catch (const UnknownKeyException& e) {
            // Returns normally when only acceptable keys were left over, and the checks below then
            // run just as they do after an undisturbed base check. Otherwise it throws a new
            // exception and they are skipped.
            acceptCustomParallelCounts(e);
        }
        checkMutualKeys(settings.allKeys(), {corekeys::KEY_ADDRESS, corekeys::KEY_PORT});
        checkValues();
    }

private:
    // Custom "internal/parallelcount_<name>" keys are declared by no list, so
    // the base check may stop at one of them. The keys it left are judged
    // here: custom counts and commented keys pass (as commented keys do in the
    // base check), every other one is refused and all of them are named. When
    // nothing is left, the log key pairs that the base check skipped are
    // checked.
    void acceptCustomParallelCounts(const UnknownKeyException& e) const
    {
        // Commented keys are let through for the INI format only; in another format such a key
        // counts as unknown.
        const bool iniFile = settings.format() == QSettings::IniFormat;
        QList<QString> remaining;
        // Example: with "internal/parallelcount_abc" and "global/typo" left over, the first is
        // dropped here and the exception names "global/typo" alone.
        for (const QString& key : e.unknownKeys) {
            if (!key.startsWith(corekeys::KEY_PARALLELCOUNT) && !(iniFile && config::ConfigLoader::isCommentedKey(key)))
                remaining.append(key);
        }
        if (!remaining.isEmpty())
            throw UnknownKeyException(
                QStringLiteral("Unknown keys in config: %1").arg(remaining.join(QLatin1Char(','))), remaining);
        checkLogKeyPairs();
    }

    // Each default passed to value() lies inside the allowed range, so an absent key passes and
    // only a value that is really set can be refused. These defaults are not always the ones the
    // readers use.
    void checkValues() const
    {
        using namespace corekeys;
        bool ok = false;
        // The ok flag has to be tested together with the range: text that is no number converts to
        // 0, and ok is what tells it from a real 0 where 0 is allowed, as for the transfer method
        // below.
        const quint64 chunkSize = settings.value(KEY_BODY_TRANSFER_CHUNK_SIZE, 1).toULongLong(&ok);
        // Both ends are allowed: 1 and 60 pass, 0 and 61 are refused, and so is a negative number,
        // which does not convert to an unsigned one.
        if (!ok || chunkSize < 1 || chunkSize > 60)
            throw InvalidValueException(QStringLiteral("%1 must be between 1 and 60").arg(KEY_BODY_TRANSFER_CHUNK_SIZE));

        const uint method = settings.value(KEY_BODY_TRANSFER_METHOD, 0).toUInt(&ok);
        if (!ok || method > 1)
            throw InvalidValueException(QStringLiteral("%1 must be between 0 and 1").arg(KEY_BODY_TRANSFER_METHOD));

        // Every unsigned number is a mode; only text that is none is refused.
        settings.value(KEY_DBMODE, int(DbModeType::Standalone)).toUInt(&ok);
        if (!ok)
            throw InvalidValueException(QStringLiteral("%1 must be standalone(%2), non-persistence(%3) or shared(%4)")
                                            .arg(KEY_DBMODE, QString::number(int(DbModeType::Standalone)),
                                                 QString::number(int(DbModeType::Impersistent)),
                                                 QString::number(int(DbModeType::Shared))));

        // Both keys share one syntax and one parser. The parsed networks are discarded here, since
        // only success and the refused entry matter; trustedProxies() and restrictedModeNetworks()
        // parse the text again when asked.
        for (const QString& key : {KEY_TRUSTED_PROXIES, KEY_RESTRICTED_MODE_NETWORKS}) {
            QStringList networks;
            QString refused;
            if (!parseTrustedProxies(config::ConfigLoader::valueText(settings.value(key)), networks, &refused))
                throw InvalidValueException(
                    QStringLiteral("%1 must list IP addresses or networks, not \"%2\"").arg(key, refused));
        }

        // nginx reads 0 as no bound at all.
        const qint64 bodySize = settings.value(KEY_MAX_REQUEST_BODY_SIZE, 1).toLongLong(&ok);
        // Read as a signed number, so "-1" converts well and is then refused by the comparison.
        // The default of 1 merely lets an absent key pass; the bound in force then comes from
        // maxRequestBodySize().
        if (!ok || bodySize < 1)
            throw InvalidValueException(QStringLiteral("%1 must be a positive number of bytes").arg(KEY_MAX_REQUEST_BODY_SIZE));

        // As above, the 1 is only a passing value. For an absent key bodyTransferTimeout() answers
        // with DEFAULT_BODY_TRANSFER_TIMEOUT.
        const quint64 bodyTime = settings.value(KEY_BODY_TRANSFER_TIMEOUT, 1).toULongLong(&ok);
        if (!ok || bodyTime < 1)
            throw InvalidValueException(QStringLiteral("%1 must be a positive number of seconds").arg(KEY_BODY_TRANSFER_TIMEOUT));

        // Counted in minutes, unlike the body timeout above, which is in seconds.
        const quint64 upgradeTime = settings.value(KEY_UPGRADE_TIMEOUT, 1).toULongLong(&ok);
        if (!ok || upgradeTime < 1)
            throw InvalidValueException(QStringLiteral("%1 must be a positive number of minutes").arg(KEY_UPGRADE_TIMEOUT));
    }
};

} // namespace

CoreConfigLoader::CoreConfigLoader(const QSettings& settings, const QString& configPath)
    : CommonConfigLoader(settings, configPath)
{
}

CoreConfigLoader::~CoreConfigLoader() = default;

// Static, because the check has to be possible before any loader has been built. It returns
// nothing: coming back without an exception is the success.
void CoreConfigLoader::validateConfig(const QSettings& settings)
{
    CoreConfigValidator validator(settings);
    validator.validate();
}

QList<QString> CoreConfigLoader::declaredKeys()
{
    // The validator only keeps the settings; it reads nothing to list its keys.
    const QSettings none(QString(), QSettings::IniFormat);
    return CoreConfigValidator(none).declaredKeys();
}

QString CoreConfigLoader::productName() const
{
    return QStringLiteral("quillon");
}

QHostAddress CoreConfigLoader::host() const
{
    return getAddressValue(corekeys::KEY_ADDRESS);
}

int CoreConfigLoader::port() const
{
    return getPortValue(corekeys::KEY_PORT);
}

// Both keys must be present for an endpoint to exist. The key list is fetched once so that both
// tests look at the same state, even if another thread writes in between.
bool CoreConfigLoader::hasTcpAddress() const
{
    const QList<QString> keys = allKeys();
    return keys.contains(corekeys::KEY_PORT) && keys.contains(corekeys::KEY_ADDRESS);
}

// Shares its folder with restSocket(), so the two file names must stay different.
QString CoreConfigLoader::localSocketPath() const
{
    return runtimeDirectory() + QStringLiteral("/quillon.sock");
}

// The REST address and port are required keys of the whole-file check, which is why neither reader
// names a fallback.
QHostAddress CoreConfigLoader::restHost() const
{
    return getAddressValue(corekeys::KEY_RESTADDRESS);
}

int CoreConfigLoader::restPort() const
{
    return getPortValue(corekeys::KEY_RESTPORT);
}

// The fallback comes from a virtual hook, so a subclass can move the default without touching this
// reader; a configured value still wins over it.
QString CoreConfigLoader::nginxLibraryPath() const
{
    return text(corekeys::KEY_NGINXLIBRARYPATH, defaultNginxLibraryPath());
}

QString CoreConfigLoader::nginxPrefix() const
{
    return text(corekeys::KEY_NGINXPREFIX, defaultNginxPrefix());
}

QString CoreConfigLoader::restSocket() const
{
    return runtimeDirectory() + QStringLiteral("/rest.sock");
}

QString CoreConfigLoader::includedRestConfigPath() const
{
    return text(corekeys::KEY_INCLUDED_REST_CONFIG_LOCATION, defaultIncludedRestConfigPath());
}

QString CoreConfigLoader::runtimeDirectory() const
{
    // The qualified name is needed: an unqualified call would reach this same method again and
    // recurse without end.
    return CommonConfigLoader::runtimeDirectory();
}

QString CoreConfigLoader::staticContentPath() const
{
    return dataDirectory() + QStringLiteral("/static-content");
}

// No default is given to the read, so an absent key fails the conversion just as bad text does.
// Absent, "abc", "0" and "-5" all end at RestConfiguration's bound, while "1048576" is returned as
// it is.
qint64 CoreConfigLoader::maxRequestBodySize() const
{
    // A value spoilt after the check must not lift the bound.
    bool ok = false;
    const qint64 size = value(corekeys::KEY_MAX_REQUEST_BODY_SIZE).toLongLong(&ok);
    return ok && size > 0 ? size : RestConfiguration::maxRequestBodySize();
}

QStringList CoreConfigLoader::trustedProxies() const
{
    // A value spoilt after the check trusts nobody.
    QStringList networks;
    // The outcome is all or nothing: when the parser reports failure, entries it may already have
    // collected are dropped with the local list.
    return parseTrustedProxies(text(corekeys::KEY_TRUSTED_PROXIES), networks) ? networks : QStringList();
}

QStringList CoreConfigLoader::restrictedModeNetworks() const
{
    QStringList networks;
    // Handled exactly like trustedProxies(): one entry that the parser refuses empties the whole
    // result.
    return parseTrustedProxies(text(corekeys::KEY_RESTRICTED_MODE_NETWORKS), networks) ? networks : QStringList();
}

QString CoreConfigLoader::defaultNginxLibraryPath() const
{
    return QStringLiteral("/usr/lib/quillon");
}

QString CoreConfigLoader::defaultUpdateUrl() const
{
    return DEFAULT_UPDATE_URL;
}

QString CoreConfigLoader::defaultHashLookupUrl() const
{
    // A reserved name: installations point this key at their lookup service.
    return QStringLiteral("https://hashlookup.invalid/v4");
}

QString CoreConfigLoader::defaultQuarantineFolderPath() const
{
    return dataDirectory() + QStringLiteral("/quarantine");
}

QString CoreConfigLoader::defaultSanitizeFolderPath() const
{
    return dataDirectory() + QStringLiteral("/sanitized");
}

QString CoreConfigLoader::defaultDLPFolderPath() const
{
    return dataDirectory() + QStringLiteral("/dlp");
}

QString CoreConfigLoader::defaultResourcesPath() const
{
    // The engine kernel's own, not the shared /var/tmp where another account
    // could prepare the folder first.
    return dataDirectory() + QStringLiteral("/ekm");
}

QString CoreConfigLoader::dbServerType() const
{
    return text(corekeys::KEY_DBSERVER_TYPE, corekeys::DEFAULT_DBSERVER_TYPE);
}

QString CoreConfigLoader::dbServerHost() const
{
    return text(corekeys::KEY_DBSERVER_HOST, corekeys::DEFAULT_DBSERVER_HOST);
}

QString CoreConfigLoader::dbServerCurrentHost() const
{
    return text(corekeys::KEY_DBSERVER_CURRENT_HOST);
}

int CoreConfigLoader::dbServerPort() const
{
    return value(corekeys::KEY_DBSERVER_PORT, corekeys::DEFAULT_DBSERVER_PORT).toInt();
}

QString CoreConfigLoader::dbServerDBName() const
{
    return text(corekeys::KEY_DBSERVER_DBNAME, corekeys::DEFAULT_DBSERVER_DBNAME);
}

QString CoreConfigLoader::dbServerUser() const
{
    return text(corekeys::KEY_DBSERVER_USER, corekeys::DEFAULT_DBSEVER_USER);
}

QString CoreConfigLoader::dbServerPassword() const
{
    return text(corekeys::KEY_DBSERVER_PASSWORD, corekeys::DEFAULT_DBSERVER_DBPASS);
}

QString CoreConfigLoader::dbServerPrivateUsername() const
{
    return text(corekeys::KEY_DBSERVER_PRIVATE_USERNAME);
}

QString CoreConfigLoader::dbServerPrivatePassword() const
{
    return text(corekeys::KEY_DBSERVER_PRIVATE_PASSWORD);
}

int CoreConfigLoader::totalDbConnection() const
{
    return value(corekeys::KEY_TOTAL_DB_CONNECTION, 10).toInt();
}

// Returns the raw number. The whole-file check refuses only text that is no number, so a value
// without a matching mode can arrive here; convert it with dbModeType(), as getExtensionConfig()
// does, before comparing.
int CoreConfigLoader::getDBMode() const
{
    return value(corekeys::KEY_DBMODE, int(DbModeType::Standalone)).toInt();
}

QString CoreConfigLoader::getInstanceName() const
{
    return text(corekeys::KEY_INSTANCE_NAME);
}

bool CoreConfigLoader::dbOptimizationEnabled() const
{
    return loadBool(corekeys::KEY_DB_OPTIMIZATION, false);
}

QTime CoreConfigLoader::scheduledDbOptimizationTime() const
{
    // A text that does not fit the pattern, such as "25:00", gives an invalid QTime and no
    // exception, so callers have to test isValid() before they schedule anything.
    return QTime::fromString(text(corekeys::KEY_SCHEDULED_DB_OPTIMIZATION_TIME), QStringLiteral("HH:mm"));
}

bool CoreConfigLoader::getSkipUpgradeScanData() const
{
    return loadBool(corekeys::KEY_SKIP_UPGRADE_SCAN_DATA, false);
}

int CoreConfigLoader::bodyTransferMethod() const
{
    return value(corekeys::KEY_BODY_TRANSFER_METHOD, 0).toInt();
}

// The fallback of 1 is the same value the whole-file check assumes for an absent key, and it is
// the lowest one allowed.
quint64 CoreConfigLoader::bodyTransferChunkSize() const
{
    return value(corekeys::KEY_BODY_TRANSFER_CHUNK_SIZE, 1).toULongLong();
}

// An absent key, "0" and text that is no number all give the default; a caller therefore never
// receives 0, which it might take for no limit.
quint64 CoreConfigLoader::bodyTransferTimeout() const
{
    // A value spoilt after the check must not lift the bound.
    bool ok = false;
    const quint64 seconds = value(corekeys::KEY_BODY_TRANSFER_TIMEOUT).toULongLong(&ok);
    return ok && seconds > 0 ? seconds : corekeys::DEFAULT_BODY_TRANSFER_TIMEOUT;
}

bool CoreConfigLoader::preferArchiveInQueue() const
{
    return loadBool(corekeys::KEY_PREFER_ARCHIVE_IN_QUEUE, false);
}

bool CoreConfigLoader::reportEngineIssue() const
{
    // On unless switched off, whereas the other switches read through loadBool() here are off by
    // default.
    return loadBool(corekeys::KEY_REPORT_ENGINE_ISSUE, true);
}

qint64 CoreConfigLoader::resourcesPathCreateTimeout() const
{
    return value(corekeys::KEY_TEMPDIRECTORY_CREATE_TIMEOUT, 60000).toLongLong();
}

// Returns the kept path while the settings generation is unchanged, else reads the settings and
// keeps the new result. The path ends in a slash, so file names can be appended directly.
QString CoreConfigLoader::resourcesPath() const
{
    // Taken before the reads: a change meanwhile leaves the path kept under
    // the older generation, which the next call works out again.
    const quint64 current = generation();
    {
        // The lock covers only the look at the kept value and is released before the settings are
        // read, so m_keptLock is not held while the settings' own lock is taken. Two threads may
        // then work out the path at the same time, which costs a second read and nothing more.
        std::lock_guard locker(m_keptLock);
        if (m_resourcesPath && m_resourcesPath->generation == current)
            return m_resourcesPath->path;
    }
    // With the key set to "/srv/tmp" the result is "/srv/tmp/resources/"; without it, the folder
    // lies under defaultResourcesPath().
    const QString path = text(corekeys::KEY_TEMPDIRECTORY, defaultResourcesPath()) + QStringLiteral("/resources/");
    std::lock_guard locker(m_keptLock);
    // A slow thread may replace a newer entry with an older one here. The comparison above is for
    // equality, so such an entry is not used and the next call replaces it.
    m_resourcesPath = KeptPath{current, path};
    return path;
}

// The same guard as in bodyTransferTimeout(): absent, zero or unreadable values give the default,
// so the result is at least 1 when the default is.
quint64 CoreConfigLoader::upgradeTimeout() const
{
    bool ok = false;
    const quint64 minutes = value(corekeys::KEY_UPGRADE_TIMEOUT).toULongLong(&ok);
    return ok && minutes > 0 ? minutes : corekeys::DEFAULT_UPGRADE_TIMEOUT;
}

// Ends in a slash, unlike the default quarantine, sanitize and DLP folders, whose users add the
// separator themselves.
QString CoreConfigLoader::updatesPath() const
{
    return dataDirectory() + QStringLiteral("/updates/");
}

// The hook is passed as a member pointer and called on this object, so virtual dispatch still
// applies and a subclass's override is the one used.
QString CoreConfigLoader::folderOrDefault(const QString& key, QString (CoreConfigLoader::*defaultHook)() const) const
{
    const QString folder = text(key, (this->*defaultHook)());
    // text() covers the absent key; this covers a key that is present but empty. Without it
    // quarantineDbPath() would become "/quarantine.db.sqlite", in the root of the file system.
    if (folder.isEmpty())
        return (this->*defaultHook)();
    return folder;
}

QString CoreConfigLoader::quarantineFolderPath() const
{
    return folderOrDefault(corekeys::KEY_QUARANTINE_PATH, &CoreConfigLoader::defaultQuarantineFolderPath);
}

QString CoreConfigLoader::sanitizedFolderPath() const
{
    return folderOrDefault(corekeys::KEY_SANITIZE_PATH, &CoreConfigLoader::defaultSanitizeFolderPath);
}

QString CoreConfigLoader::dlpFolderPath() const
{
    return folderOrDefault(corekeys::KEY_DLP_PATH, &CoreConfigLoader::defaultDLPFolderPath);
}

// The old folders fall back to the same hooks as the current ones. With neither key set, old and
// current are the same folder; with only KEY_QUARANTINE_PATH set to "/srv/q", the current one is
// "/srv/q" and the old one stays at the default.
QString CoreConfigLoader::quarantineOldFolderPath() const
{
    return folderOrDefault(corekeys::KEY_QUARANTINE_OLD_PATH, &CoreConfigLoader::defaultQuarantineFolderPath);
}

QString CoreConfigLoader::sanitizedOldFolderPath() const
{
    return folderOrDefault(corekeys::KEY_SANITIZE_OLD_PATH, &CoreConfigLoader::defaultSanitizeFolderPath);
}

QString CoreConfigLoader::dlpOldFolderPath() const
{
    return folderOrDefault(corekeys::KEY_DLP_OLD_PATH, &CoreConfigLoader::defaultDLPFolderPath);
}

// The database lies inside the folder it describes, so setting the folder key moves both together.
// The sanitize and DLP databases follow the same rule.
QString CoreConfigLoader::quarantineDbPath() const
{
    return quarantineFolderPath() + QStringLiteral("/quarantine.db.sqlite");
}

QString CoreConfigLoader::quarantineOldDbPath() const
{
    return quarantineOldFolderPath() + QStringLiteral("/quarantine.db.sqlite");
}

QString CoreConfigLoader::sanitizedDbPath() const
{
    return sanitizedFolderPath() + QStringLiteral("/sanitize.db.sqlite");
}

QString CoreConfigLoader::sanitizedOldDbPath() const
{
    return sanitizedOldFolderPath() + QStringLiteral("/sanitize.db.sqlite");
}

QString CoreConfigLoader::dlpDbPath() const
{
    return dlpFolderPath() + QStringLiteral("/dlp.db.sqlite");
}

QString CoreConfigLoader::dlpOldDbPath() const
{
    return dlpOldFolderPath() + QStringLiteral("/dlp.db.sqlite");
}

QString CoreConfigLoader::dbPath() const
{
    return QDir(dataDirectory()).absoluteFilePath(QStringLiteral("quillon.db.sqlite"));
}

QString CoreConfigLoader::statInfoDbPath() const
{
    return dataDirectory() + QStringLiteral("/statinfo.db.sqlite");
}

QString CoreConfigLoader::sandboxDbPath() const
{
    return dataDirectory() + QStringLiteral("/sandbox.db.sqlite");
}

QString CoreConfigLoader::cloudDbPath() const
{
    return dataDirectory() + QStringLiteral("/cloud.db.sqlite");
}

// The folder of the credential data files and of their key file, which the next three methods
// name. postgresPasswordDir() reads the same key with another fallback, so the two agree only when
// the key is set.
QString CoreConfigLoader::databaseCredentialPath() const
{
    return text(corekeys::KEY_DB_CREDENTIAL_PATH, libraryPath());
}

QString CoreConfigLoader::dbDataFilepath() const
{
    // QDir makes the result absolute: a relative folder in the settings is resolved against the
    // process's current directory.
    return QDir(databaseCredentialPath()).absoluteFilePath(corekeys::DEFAULT_DBSERVER_DATA);
}

QString CoreConfigLoader::sharedDbDataFilepath() const
{
    return QDir(databaseCredentialPath()).absoluteFilePath(corekeys::DEFAULT_SHARED_DBSERVER_DATA);
}

QString CoreConfigLoader::dbKeyFilePath() const
{
    return QDir(databaseCredentialPath()).absoluteFilePath(corekeys::DEFAULT_DBSERVER_KEY);
}

// The key holds the path of the file itself, not of a folder. The default lies under libraryPath()
// and does not follow KEY_DB_CREDENTIAL_PATH, so moving the database credentials leaves this file
// where it is.
QString CoreConfigLoader::totpKeyFilePath() const
{
    return text(corekeys::KEY_TOTP_KEY_FILE, QDir(libraryPath()).absoluteFilePath(corekeys::DEFAULT_TOTP_KEY_FILE));
}

QString CoreConfigLoader::defaultAdminEmail() const
{
    return text(corekeys::KEY_DEFAULT_ADMIN_EMAIL, corekeys::DEFAULT_ADMIN_EMAIL);
}

QString CoreConfigLoader::codesignCaBundle() const
{
    return text(corekeys::KEY_CODESIGN_CA_BUNDLE, QString());
}

QString CoreConfigLoader::postgresDir() const
{
    return libraryPath() + QStringLiteral("/postgres");
}

// A fixed path, whereas postgresDir() follows libraryPath(); the two can therefore differ.
QString CoreConfigLoader::defaultPostgresDir() const
{
    return QStringLiteral("/usr/lib/quillon/postgres");
}

QString CoreConfigLoader::postgresPasswordDir() const
{
    return text(corekeys::KEY_DB_CREDENTIAL_PATH, postgresDir());
}

namespace {

// The folder of a file with links, "." and ".." resolved. A log file that
// does not exist yet is created in the folder its path names; empty when
// that folder does not exist either.
QString canonicalFolderOf(const QString& filePath)
{
    const QFileInfo file(filePath);
    // Qt returns an empty string here when the file does not exist, and the next test relies on
    // that.
    const QString canonicalFile = file.canonicalFilePath();
    // Only the folder is resolved in this case, since a missing file has no canonical path of its
    // own.
    if (canonicalFile.isEmpty())
        return QFileInfo(file.absolutePath()).canonicalFilePath();
    // Example: if "/var/log/app.log" is a link to "/data/logs/app.log", the answer is
    // "/data/logs", the place where the file really is, and not "/var/log".
    return QFileInfo(canonicalFile).path();
}

} // namespace

// With file logging on, the folder follows the configured log file; otherwise the fixed product
// folder is named, without resolving links in it.
QString CoreConfigLoader::logDirectory() const
{
    if (needFileLogging())
        return canonicalFolderOf(fileLogPath());
    return QStringLiteral("/var/log/quillon");
}

QString CoreConfigLoader::engineLogsDirectory() const
{
    if (needFileLogging())
        return canonicalFolderOf(fileLogPath()) + QStringLiteral("/enginelogs");
    return QStringLiteral("/var/log/quillon/enginelogs");
}

// Built on logDirectory(), so switching on file logging also moves this log, and the upgrade log
// below, next to the main log file.
QString CoreConfigLoader::migrationLogFilePath() const
{
    return QDir(logDirectory()).absoluteFilePath(corekeys::DEFAULT_MIGRATION_LOG_NAME);
}

QString CoreConfigLoader::upgradeLogFilePath() const
{
    return QDir(logDirectory()).absoluteFilePath(corekeys::DEFAULT_UPGRADE_LOG_NAME);
}

// The environment is read on every call. With INSTALL_ROOT unset the prefix is empty and the
// result is "/usr/sbin/quillon-migrate-db"; with "/opt/q" it is
// "/opt/q/usr/sbin/quillon-migrate-db".
QString CoreConfigLoader::defaultYvoMigrateExe() const
{
    return QString::fromLatin1(qgetenv("INSTALL_ROOT")) + QStringLiteral("/usr/sbin/quillon-migrate-db");
}

QString CoreConfigLoader::defaultYvoUpgradeV2Exe() const
{
    return QString::fromLatin1(qgetenv("INSTALL_ROOT")) + QStringLiteral("/usr/sbin/quillon-upgrade-db-v2");
}

QString CoreConfigLoader::updateUrl() const
{
    return text(corekeys::KEY_UPDATE_URL, defaultUpdateUrl());
}

QString CoreConfigLoader::hashLookupUrl() const
{
    return text(corekeys::KEY_HASH_LOOKUP_URL, defaultHashLookupUrl());
}

QString CoreConfigLoader::yaraRulesRoot() const
{
    return text(corekeys::KEY_YARA_RULES_ROOT, QString());
}

QString CoreConfigLoader::usageReportUrl() const
{
    return text(corekeys::KEY_USAGE_REPORT_URL, QString());
}

QString CoreConfigLoader::usageReportApiKey() const
{
    return text(corekeys::KEY_USAGE_REPORT_APIKEY, QString());
}

QString CoreConfigLoader::updateSignerCertificate() const
{
    return text(corekeys::KEY_UPDATE_SIGNER_CERTIFICATE, update::SIGNER_CERTIFICATE_RESOURCE);
}

bool CoreConfigLoader::updateExportDownloader() const
{
    return loadBool(corekeys::KEY_UPDATE_EXPORT_DOWNLOADER, false);
}

// Takes the full key with its group, and tells presence only: a key set to nothing counts as
// present here, while isEmptyKeyValue() reports it as empty.
bool CoreConfigLoader::hasKey(const QString& key) const
{
    return allKeys().contains(key);
}

bool CoreConfigLoader::isEmptyKeyValue(const QString& key) const
{
    return text(key, QString()).isEmpty();
}

void CoreConfigLoader::setRestAddress(const QString& address)
{
    setValue(corekeys::KEY_RESTADDRESS, address);
}

void CoreConfigLoader::setRestPort(int port)
{
    // Stored as decimal text, which getPortValue() has to read back in restPort().
    setValue(corekeys::KEY_RESTPORT, QString::number(port));
}

void CoreConfigLoader::setInstanceName(const QString& name)
{
    setValue(corekeys::KEY_INSTANCE_NAME, name);
}

// Takes the base folder, without the "/resources/" that resourcesPath() appends. Writing that
// method's result back would nest the folder once more on each round. The kept path is not cleared
// here; resourcesPath() relies on the settings generation to notice the change.
void CoreConfigLoader::setResourcesPath(const QString& path)
{
    setValue(corekeys::KEY_TEMPDIRECTORY, path);
}

void CoreConfigLoader::setResourcesPathCreateTimeout(qint64 timeout)
{
    setValue(corekeys::KEY_TEMPDIRECTORY_CREATE_TIMEOUT, QString::number(timeout));
}

// The warehouse is left out only in the Impersistent mode, and the other three load only in the
// Instance mode. Standalone thus gives true, false, false, false, while Instance gives true for
// all four.
QVariantMap CoreConfigLoader::getExtensionConfig() const
{
    const DbModeType mode = dbModeType(getDBMode());
    return {
        {QStringLiteral("load_warehouse"), mode != DbModeType::Impersistent},
        {QStringLiteral("load_broker"), mode == DbModeType::Instance},
        {QStringLiteral("load_cache"), mode == DbModeType::Instance},
        {QStringLiteral("load_storage"), mode == DbModeType::Instance},
    };
}

// Nothing partial is returned: if a count or the frequency cannot be read, the exception leaves
// before the map is handed over.
QVariantMap CoreConfigLoader::getEkmConfig() const
{
    QVariantMap config;
    config.insert(QStringLiteral("working_directory"), runtimeDirectory());
    // The explicit QString makes a plain string of the concatenation before it is stored as a
    // QVariant. Where Qt's string builder is enabled, the plus sign yields an expression type that
    // does not convert by itself.
    config.insert(QStringLiteral("engine_root_path"), QString(dataDirectory() + QStringLiteral("/engines")));
    config.insert(QStringLiteral("resource_root_path"), resourcesPath());
    config.insert(QStringLiteral("resource_root_path_create_timeout"), resourcesPathCreateTimeout());
    // Tied to the data directory; unlike the resource root above, it does not move with
    // KEY_TEMPDIRECTORY.
    config.insert(QStringLiteral("temporary_directory"), QString(dataDirectory() + QStringLiteral("/ekm/tmp")));
    config.insert(QStringLiteral("static_content_path"), staticContentPath());
    config.insert(QStringLiteral("engineprocess_path"), QString(libraryPath() + QStringLiteral("/engineprocess")));
    config.insert(QStringLiteral("engineprocess32_path"),
                  QString(libraryPath() + QStringLiteral("/engineprocess32")));
    config.insert(QStringLiteral("socket_path"), runtimeDirectory());
    config.insert(QStringLiteral("engine_logs_directory"), engineLogsDirectory());
    config.insert(QStringLiteral("parallel_counts"), getParallelCounts());
    config.insert(QStringLiteral("custom_parallel_counts"), getCustomParallelCounts());
    config.insert(QStringLiteral("cleanup_frequency"), cleanupFreq());
    config.insert(QStringLiteral("enable_engine_debug"), getEnableEngineDebug());
    return config;
}

// An absent key means 20. Text that is no number is not replaced by the default but reported, with
// the offending text in the message.
int CoreConfigLoader::getParallelCounts() const
{
    bool ok = false;
    const int count = value(corekeys::KEY_PARALLELCOUNT, 20).toInt(&ok);
    if (!ok)
        throw InvalidValueException(
            QStringLiteral("Invalid parallel scan count value: %1").arg(valueText(value(corekeys::KEY_PARALLELCOUNT))));
    return count;
}

QVariantMap CoreConfigLoader::getCustomParallelCounts() const
{
    QVariantMap counts;
    // The trailing underscore keeps the general KEY_PARALLELCOUNT key out, which
    // getParallelCounts() reads.
    const QString prefix = corekeys::KEY_PARALLELCOUNT + QLatin1Char('_');
    const QList<QString> keys = allKeys();
    for (const QString& key : keys) {
        if (!key.startsWith(prefix))
            continue;
        bool ok = false;
        const int count = value(key).toInt(&ok);
        // An unreadable count is left out without an exception, unlike in getParallelCounts(). A
        // readable one is filed under the rest of its key: "internal/parallelcount_abc" set to 8
        // becomes "abc" with 8.
        if (ok)
            counts.insert(key.mid(prefix.size()), count);
    }

    const QString sevenZip = QStringLiteral("7z");
    const QString sevenZipExtract = QStringLiteral("7z_extract");
    const QString sevenZipCompress = QStringLiteral("7z_compress");
    const QString compression = QStringLiteral("compression");
    // Has to come before the next step, which may replace this value: the default is for the case
    // that neither "7z" nor "7z_extract" has a count.
    if (!counts.contains(sevenZip))
        counts.insert(sevenZip, -1);
    // The extract count wins over a plain "7z" one, and take() removes the old name. With "7z" at
    // 4 and "7z_extract" at 6, the map ends with "7z" at 6 and no "7z_extract".
    if (counts.contains(sevenZipExtract))
        counts.insert(sevenZip, counts.take(sevenZipExtract));
    // The compress count is likewise passed on under the name "compression", and the name
    // "7z_compress" does not reach the caller.
    if (counts.contains(sevenZipCompress))
        counts.insert(compression, counts.take(sevenZipCompress));
    else
        counts.insert(compression, 20);
    return counts;
}

// An absent key means 60000. The number is unsigned, so a negative value fails the conversion and
// throws, while 0 is returned as it stands.
quint64 CoreConfigLoader::cleanupFreq() const
{
    bool ok = false;
    const quint64 frequency = value(corekeys::KEY_CLEANUP_FREQ, 60000).toULongLong(&ok);
    if (!ok)
        throw InvalidValueException(
            QStringLiteral("Invalid cleanup frequency value: %1").arg(valueText(value(corekeys::KEY_CLEANUP_FREQ))));
    return frequency;
}

bool CoreConfigLoader::getEnableEngineDebug() const
{
    bool ok = false;
    const int flag = value(corekeys::KEY_ENGINE_DEBUG).toInt(&ok);
    // Debugging needs a number other than 0. An absent key and words such as "true" fail the
    // conversion and leave it off, without an exception.
    return ok && flag != 0;
}

// The values are passed on as stored, without conversion: a port from the file may arrive as text
// while the default is a number, so the receiver has to convert it.
QVariantMap CoreConfigLoader::getCacheConfig() const
{
    return {
        {cshrd::setting::host(), value(corekeys::KEY_REDIS_HOST, QStringLiteral("localhost"))},
        {cshrd::setting::port(), value(corekeys::KEY_REDIS_PORT, 6379)},
        {cshrd::setting::password(), value(corekeys::KEY_REDIS_PASSWORD, QString())},
    };
}

// Unlike the cache map, the port and the secure flag are converted here, so the receiver gets an
// unsigned number and a bool.
QVariantMap CoreConfigLoader::getBrokerConfig() const
{
    QVariantMap config;
    config.insert(QStringLiteral("server"), text(corekeys::KEY_MQRB_SERVER));
    config.insert(QStringLiteral("port"), value(corekeys::KEY_MQRB_PORT, corekeys::DEFAULT_MQRBSERVER_PORT).toUInt());
    config.insert(QStringLiteral("username"), text(corekeys::KEY_MQRB_USER));
    config.insert(QStringLiteral("password"), text(corekeys::KEY_MQRB_PASSWORD));
    config.insert(QStringLiteral("secure"), value(corekeys::KEY_MQRB_SECURE, corekeys::DEFAULT_MQRBSERVER_SECURE).toInt() != 0);
    // Only where set: the module keeps its own default otherwise.
    if (const QString pause = text(corekeys::KEY_MQRB_LONGEST_PAUSE); !pause.isEmpty())
        config.insert(mqrb::setting::longestPause(), pause);
    return config;
}

// All three entries are present in every case. Host and port have no fallback, so the receiver
// must look at their values, not at the presence of the keys, to see whether they were configured.
QVariantMap CoreConfigLoader::getNsh2Config() const
{
    return {
        {QStringLiteral("host"), value(corekeys::KEY_NSH2_HOST)},
        {QStringLiteral("port"), value(corekeys::KEY_NSH2_PORT)},
        {QStringLiteral("worker_count"), value(corekeys::KEY_NSH2_WORKER_COUNT, 4)},
    };
}

void CoreConfigLoader::setParallelCounts(int count)
{
    setValue(corekeys::KEY_PARALLELCOUNT, QString::number(count));
}

// The key has to begin with the prefix that getCustomParallelCounts() looks for; under another
// name the count is stored but does not show up there.
void CoreConfigLoader::setCustomParallelCounts(const QString& key, int count)
{
    setValue(key, QString::number(count));
}

void CoreConfigLoader::setCleanupFreq(quint64 frequency)
{
    setValue(corekeys::KEY_CLEANUP_FREQ, QString::number(frequency));
}

} // namespace tesk::core
