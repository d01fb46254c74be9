/*
 * Tells the base validator which shared keys may appear, then checks the log keys that depend on
 * each other. The base class does the striking out of known keys and the refusal of unknown ones.
 */
#include "common/foundation/config/commonconfigvalidator.h"

#include "common/foundation/config/commonconfigloader.h"

namespace tesk::config {

CommonConfigValidator::CommonConfigValidator(const QSettings& settings)
    : ConfigValidator(settings)
{
    optionalKeys << CommonConfigLoader::KEY_LOG_FILE << CommonConfigLoader::KEY_LOG_LEVEL
                 << CommonConfigLoader::KEY_LOG_SYSLOG << CommonConfigLoader::KEY_LOG_SYSLOG_LEVEL
                 << CommonConfigLoader::KEY_LOG_OVERRIDE << CommonConfigLoader::KEY_LOG_CEF
                 << CommonConfigLoader::KEY_LOG_LOCALTIMEZONE << CommonConfigLoader::KEY_LOG_NGINX_FILE
                 << CommonConfigLoader::KEY_INTERNAL_LOG_CONSOLE_LEVEL
                 << CommonConfigLoader::KEY_INTERNAL_RUNTIME_DIRECTORY
                 << CommonConfigLoader::KEY_INTERNAL_DATA_DIRECTORY
                 << CommonConfigLoader::KEY_INTERNAL_IGNITION_FILE_LOCATION << CommonConfigLoader::KEY_USE_PROXY
                 << CommonConfigLoader::KEY_LIBRARY_PATH;
}

void CommonConfigValidator::validate()
{
    // Unknown keys are reported before an incomplete pair.
    ConfigValidator::validate();
    checkLogKeyPairs();
}

void CommonConfigValidator::checkLogKeyPairs() const
{
    // Fetched afresh, because the base check strikes known keys from its own list. A commented
    // "logger/#loglevel" is a different key, so "logger/logfile" beside it still fails as an
    // incomplete pair.
    const QList<QString> keys = settings.allKeys();
    checkMutualKeys(keys, {CommonConfigLoader::KEY_LOG_FILE, CommonConfigLoader::KEY_LOG_LEVEL});
    checkMutualKeys(keys, {CommonConfigLoader::KEY_LOG_SYSLOG, CommonConfigLoader::KEY_LOG_SYSLOG_LEVEL});
}

} // namespace tesk::config
