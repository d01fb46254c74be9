/*
 * Answers questions about logging and folders from the settings file, through the locked readers
 * of ConfigLoader. Readers built on getOrThrow() fail when their key is absent or empty, so
 * callers ask the matching need* method first where there is one; folder and boolean readers fall
 * back to a default instead. A reload reads the file first and then sets up logging from the new
 * values.
 */
#include "common/foundation/config/commonconfigloader.h"

#include "common/foundation/config/commonconfigvalidator.h"
#include "common/foundation/config/logconfiger.h"

namespace tesk::config {

// The part before the slash is the INI section, so this is "logfile" under [logger]. A key added
// here must also join optionalKeys in CommonConfigValidator, or validation refuses a file that
// uses it.
const QString CommonConfigLoader::KEY_LOG_FILE = QStringLiteral("logger/logfile");
const QString CommonConfigLoader::KEY_LOG_LEVEL = QStringLiteral("logger/loglevel");
const QString CommonConfigLoader::KEY_LOG_SYSLOG = QStringLiteral("logger/syslog");
const QString CommonConfigLoader::KEY_LOG_SYSLOG_LEVEL = QStringLiteral("logger/syslog_level");
const QString CommonConfigLoader::KEY_LOG_OVERRIDE = QStringLiteral("logger/override");
const QString CommonConfigLoader::KEY_LOG_CEF = QStringLiteral("logger/cef");
const QString CommonConfigLoader::KEY_LOG_LOCALTIMEZONE = QStringLiteral("logger/local_timezone");
const QString CommonConfigLoader::KEY_LOG_NGINX_FILE = QStringLiteral("logger/nginx_logfile");
const QString CommonConfigLoader::KEY_INTERNAL_LOG_CONSOLE_LEVEL = QStringLiteral("internal/console_level");
const QString CommonConfigLoader::KEY_INTERNAL_RUNTIME_DIRECTORY = QStringLiteral("internal/runtime_directory");
const QString CommonConfigLoader::KEY_INTERNAL_DATA_DIRECTORY = QStringLiteral("internal/data_directory");
const QString CommonConfigLoader::KEY_INTERNAL_IGNITION_FILE_LOCATION = QStringLiteral("internal/ignition_file_location");
const QString CommonConfigLoader::KEY_USE_PROXY = QStringLiteral("global/use_proxy");
const QString CommonConfigLoader::KEY_LIBRARY_PATH = QStringLiteral("internal/library_path");

CommonConfigLoader::CommonConfigLoader(const QSettings& settings, const QString& configPath)
    : ConfigLoader(settings)
    , m_configPath(configPath)
{
}

CommonConfigLoader::~CommonConfigLoader() = default;

void CommonConfigLoader::validateConfig(const QSettings& settings)
{
    CommonConfigValidator validator(settings);
    validator.validate();
}

void CommonConfigLoader::updateConfiguration()
{
    // Two reloads at once would interleave their log outputs.
    std::lock_guard locker(m_reloadMutex);
    // Must come first, so that logging sees the new values; if it throws, logging stays as it was.
    // It has released the settings lock on return, which the readers of this class need to take
    // again.
    ConfigLoader::updateConfiguration();
    LogConfiger::configureLog(this);
}

QString CommonConfigLoader::defaultRuntimeDirectory() const
{
    return QStringLiteral("/var/run/%1/").arg(productName());
}

QString CommonConfigLoader::defaultDataDirectory() const
{
    return QStringLiteral("/var/lib/%1/").arg(productName());
}

QString CommonConfigLoader::defaultIgnitionFileLocation() const
{
    return QStringLiteral("/etc/vantrel/%1.conf").arg(productName());
}

QString CommonConfigLoader::defaultLibraryPath() const
{
    return QStringLiteral("/usr/lib/%1/").arg(productName());
}

// Tests presence only: "logfile=" with nothing after it gives true here, and fileLogPath() then
// throws InvalidValueException.
bool CommonConfigLoader::needFileLogging() const
{
    return contains(KEY_LOG_FILE);
}

QString CommonConfigLoader::fileLogPath() const
{
    return valueText(getOrThrow(KEY_LOG_FILE));
}

QString CommonConfigLoader::fileLogLevel() const
{
    return valueText(getOrThrow(KEY_LOG_LEVEL));
}

bool CommonConfigLoader::needSyslogLogging() const
{
    return contains(KEY_LOG_SYSLOG);
}

QList<QString> CommonConfigLoader::syslogLogPath() const
{
    const QVariant targets = getOrThrow(KEY_LOG_SYSLOG);
    // QSettings splits an unquoted a,b into a list but keeps a quoted "a,b" as one string, which
    // is split here, so both spellings give the two targets a and b.
    if (targets.metaType().id() == QMetaType::QString)
        return targets.toString().split(QLatin1Char(','));
    return targets.toStringList();
}

QString CommonConfigLoader::syslogLogLevel() const
{
    return valueText(getOrThrow(KEY_LOG_SYSLOG_LEVEL));
}

// Console output has no separate switch: the presence of its level turns it on, so the validator
// has no key pair to check for it.
bool CommonConfigLoader::needConsoleLogging() const
{
    return contains(KEY_INTERNAL_LOG_CONSOLE_LEVEL);
}

QString CommonConfigLoader::consoleLogLevel() const
{
    return valueText(getOrThrow(KEY_INTERNAL_LOG_CONSOLE_LEVEL));
}

bool CommonConfigLoader::needLogOverride() const
{
    return contains(KEY_LOG_OVERRIDE);
}

QList<QString> CommonConfigLoader::logOverride() const
{
    // A single entry is stored as a string and becomes a list of one. Unlike in syslogLogPath(), a
    // quoted text with commas stays one entry.
    return getOrThrow(KEY_LOG_OVERRIDE).toStringList();
}

QString CommonConfigLoader::nginxLogPath() const
{
    return valueText(getOrThrow(KEY_LOG_NGINX_FILE));
}

bool CommonConfigLoader::cefEnabled() const
{
    return loadBool(KEY_LOG_CEF, false);
}

bool CommonConfigLoader::logInLocalTimezone() const
{
    return loadBool(KEY_LOG_LOCALTIMEZONE, false);
}

QString CommonConfigLoader::runtimeDirectory() const
{
    // The default applies only when the key is absent; a key present without a value gives an
    // empty path.
    return text(KEY_INTERNAL_RUNTIME_DIRECTORY, defaultRuntimeDirectory());
}

QString CommonConfigLoader::dataDirectory() const
{
    return text(KEY_INTERNAL_DATA_DIRECTORY, defaultDataDirectory());
}

QString CommonConfigLoader::ignitionFileLocation() const
{
    return text(KEY_INTERNAL_IGNITION_FILE_LOCATION, defaultIgnitionFileLocation());
}

QString CommonConfigLoader::libraryPath() const
{
    return text(KEY_LIBRARY_PATH, defaultLibraryPath());
}

QString CommonConfigLoader::auditLogPath() const
{
    // The slash serves a configured folder without a trailing one. After the default folder it
    // makes two in a row, which Linux reads as one.
    return dataDirectory() + QStringLiteral("/auditlog.sqlite");
}

QString CommonConfigLoader::configDbPath() const
{
    return dataDirectory() + QStringLiteral("/config.db.sqlite");
}

bool CommonConfigLoader::loadBool(const QString& key, bool defaultValue) const
{
    // The default takes the same path as a stored value: false becomes the text "false" and is
    // matched below.
    const QVariant stored = value(key, defaultValue);
    if (stored.canConvert<QString>()) {
        const QString word = valueText(stored);
        if (word.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || word == QLatin1String("1"))
            return true;
        if (word.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || word == QLatin1String("0"))
            return false;
    }
    // Reached by words such as "yes", by an empty value and by a list, whose joined text matches
    // none of the four.
    throw InvalidValueException(QStringLiteral("Invalid value for \"%1\": \"%2\"").arg(key, valueText(stored)));
}

} // namespace tesk::config
