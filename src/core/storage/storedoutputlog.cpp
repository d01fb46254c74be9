#include "core/storage/storedoutputlog.h"

namespace tesk::core {

void logOutputLine(const QString& category, const OutputLogLine& line, const OutputLogValues& values)
{
    if (line.id == 0)
        return;
    Log::Logger* const logger = Log::Logger::getInstance();
    if (logger->getLogLevelOfId(line.id, line.level) < logger->getLevel())
        return;
    QList<Log::LogParameter> parameters;
    for (const OutputLogLine::Parameter& parameter : line.parameters) {
        if (parameter.name)
            parameters.append(Log::LogParameter(QString::fromLatin1(parameter.name), values.get(parameter.field)));
    }
    logger->logging(line.level, line.id, category, QString::fromLatin1(line.text), std::move(parameters));
}

} // namespace tesk::core
