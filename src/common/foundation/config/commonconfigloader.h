#pragma once

#include "common/foundation/config/configloader.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <mutex>

namespace tesk::config {

// The keys every settings file of the product shares: logging and the
// product's folders. Every reader reads the file's current value with its own
// default; nothing is cached. Subclasses name the product, on which every
// default folder depends.
class CommonConfigLoader : public ConfigLoader
{
    Q_OBJECT

public:
    static const QString KEY_LOG_FILE;
    static const QString KEY_LOG_LEVEL;
    static const QString KEY_LOG_SYSLOG;
    static const QString KEY_LOG_SYSLOG_LEVEL;
    static const QString KEY_LOG_OVERRIDE;
    static const QString KEY_LOG_CEF;
    static const QString KEY_LOG_LOCALTIMEZONE;
    static const QString KEY_LOG_NGINX_FILE;
    static const QString KEY_INTERNAL_LOG_CONSOLE_LEVEL;
    static const QString KEY_INTERNAL_RUNTIME_DIRECTORY;
    static const QString KEY_INTERNAL_DATA_DIRECTORY;
    static const QString KEY_INTERNAL_IGNITION_FILE_LOCATION;
    // Accepted in the file; nothing reads it.
    static const QString KEY_USE_PROXY;
    static const QString KEY_LIBRARY_PATH;

    CommonConfigLoader(const QSettings& settings, const QString& configPath);
    ~CommonConfigLoader() override;

    // Validates the common keys only; loaders with keys of their own bring
    // their own validateConfig().
    static void validateConfig(const QSettings& settings);

    const QString& getConfigPath() const { return m_configPath; }

    // Reads the file again and rebuilds the log outputs from it (the logger
    // must exist). Reloads run one at a time.
    void updateConfiguration() override;

    // The installation name that every default folder inserts.
    virtual QString productName() const = 0;
    virtual QString defaultRuntimeDirectory() const;
    virtual QString defaultDataDirectory() const;
    virtual QString defaultIgnitionFileLocation() const;
    QString defaultLibraryPath() const;

    // The need* readers tell whether a key is present; the readers of the
    // same keys throw the loader's exceptions when it is absent or empty.
    bool needFileLogging() const;
    QString fileLogPath() const;
    QString fileLogLevel() const;
    bool needSyslogLogging() const;
    // Syslog targets: "local" or a udp:// or tcp:// URL each.
    QList<QString> syslogLogPath() const;
    QString syslogLogLevel() const;
    bool needConsoleLogging() const;
    QString consoleLogLevel() const;
    bool needLogOverride() const;
    QList<QString> logOverride() const;
    QString nginxLogPath() const;
    bool cefEnabled() const;
    bool logInLocalTimezone() const;

    QString runtimeDirectory() const;
    QString dataDirectory() const;
    QString ignitionFileLocation() const;
    QString libraryPath() const;
    // Older embedded database files, kept for the migration.
    QString auditLogPath() const;
    QString configDbPath() const;

    // "true"/"false" in any case, "1" or "0"; the default when the key is
    // absent. Throws tesk::InvalidValueException on any other value.
    bool loadBool(const QString& key, bool defaultValue) const;

private:
    const QString m_configPath;
    std::mutex m_reloadMutex;
};

} // namespace tesk::config
