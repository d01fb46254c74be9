#include "common/foundation/config/logconfiger.h"

#include "common/foundation/config/commonconfigloader.h"
#include "common/foundation/log/cefformatter.h"
#include "common/foundation/log/logformatter.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/log/logoverride.h"
#include "common/foundation/log/remotesyslogoutput.h"
#include "common/foundation/log/streamoutput.h"
#include "common/foundation/log/syslogoutput.h"

namespace tesk::config {

namespace {

// The console and the log file share their line format.
Log::LogFormatter* streamFormatter(bool cef, bool localTime)
{
    if (cef)
        return new Log::ArcSightCEFFormatter(localTime);
    return new Log::StreamFormatter;
}

Log::LogFormatter* syslogFormatter(bool cef, bool localTime)
{
    if (cef)
        return new Log::SyslogCEFFormatter(localTime);
    return new Log::SyslogFormatter;
}

Log::LogFormatter* remoteSyslogFormatter(bool cef, bool localTime)
{
    if (cef)
        return new Log::RemoteSyslogCEFFormatter(localTime);
    return new Log::RemoteSyslogFormatter(localTime);
}

} // namespace

void LogConfiger::configureLog(CommonConfigLoader* loader)
{
    Log::Logger* const logger = Log::Logger::getInstance();
    logger->clearOutputs();

    const bool localTime = loader->logInLocalTimezone();
    const bool cef = loader->cefEnabled();

    Log::LogOverride override;
    if (loader->needLogOverride())
        override = Log::LogOverride::parse(loader->logOverride());

    if (loader->needFileLogging()) {
        const Log::Level level = Log::stringToLevel(loader->fileLogLevel());
        const QString path = loader->fileLogPath();
        logger->addOutput(Log::StreamOutput::createFile(path, streamFormatter(cef, localTime)), level, override);
    }

    if (loader->needConsoleLogging()) {
        const Log::Level level = Log::stringToLevel(loader->consoleLogLevel());
        logger->addOutput(Log::StreamOutput::createConsole(streamFormatter(cef, localTime)), level, override);
    }

    if (loader->needSyslogLogging()) {
        const Log::Level level = Log::stringToLevel(loader->syslogLogLevel());
        const QList<QString> targets = loader->syslogLogPath();
        for (const QString& target : targets) {
            if (target == QLatin1String("local"))
                logger->addOutput(new Log::SyslogOutput(syslogFormatter(cef, localTime)), level, override);
            else
                logger->addOutput(new Log::RemoteSyslogOutput(target, remoteSyslogFormatter(cef, localTime)), level,
                                  override);
        }
    }

    logger->startAllOutputs();
}

} // namespace tesk::config
