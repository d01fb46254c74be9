/*
 * Filters log calls by level and hands each accepted record to the outputs. TESK_LOG compares the
 * level, after overrides, with the shared threshold m_level; logging() then applies the override
 * again and checks each output's own level. TESK_LOG uses the instance without a null check, so
 * init() must come before the first log call and destroy() after the last.
 */
#include "common/foundation/log/logger.h"

#include "common/foundation/log/logoutput.h"

namespace Log {

Logger* Logger::s_instance = nullptr;

LogOuputHolder::LogOuputHolder(LogOutput* output, Level level)
    : output(output)
    , level(level)
{
}

// The holder owns its output, and deleting the output waits for that output's thread.
LogOuputHolder::~LogOuputHolder()
{
    delete output;
}

void Logger::init()
{
    if (!s_instance)
        s_instance = new Logger;
}

void Logger::destroy()
{
    delete s_instance;
    s_instance = nullptr;
}

Logger::~Logger()
{
    clearOutputs();
}

Level Logger::getLogLevelOfId(quint64 id, Level level) const
{
    // The flag may be read slightly late; logging() looks the override up again under the lock.
    if (!m_overridden.load(std::memory_order_relaxed))
        return level;
    std::shared_lock locker(m_lock);
    return m_override.getLogLevelOfId(id, level);
}

// A failed exchange reloads current, so the loop ends once another thread has stored an equal or
// lower level. With WARNING set, INFO lowers the threshold and a later ERROR leaves it at INFO.
void Logger::lowerLevel(Level level)
{
    Level current = m_level.load(std::memory_order_relaxed);
    while (level < current && !m_level.compare_exchange_weak(current, level, std::memory_order_relaxed)) {
    }
}

void Logger::updateGlobalLogLevel(Level level)
{
    lowerLevel(level);
}

void Logger::setLogOverride(const LogOverride& override)
{
    std::unique_lock locker(m_lock);
    m_override = override;
    m_overridden.store(!override.isEmpty(), std::memory_order_relaxed);
}

void Logger::addOutput(LogOutput* output, Level level, const LogOverride& override)
{
    auto* holder = new LogOuputHolder(output, level);
    std::unique_lock locker(m_lock);
    // Without this, TESK_LOG would drop messages that only the new output accepts.
    lowerLevel(level);
    m_override = override;
    m_overridden.store(!override.isEmpty(), std::memory_order_relaxed);
    m_holders.append(holder);
}

void Logger::startAllOutputs()
{
    std::shared_lock locker(m_lock);
    for (LogOuputHolder* holder : std::as_const(m_holders))
        holder->output->start();
}

void Logger::clearOutputs()
{
    QList<LogOuputHolder*> holders;
    {
        std::unique_lock locker(m_lock);
        holders.swap(m_holders);
        // lowerLevel() cannot raise the threshold, so it is reset here for the next set of
        // outputs.
        m_level.store(ERROR, std::memory_order_relaxed);
    }
    // Outside the lock: deleting an output waits for its thread, and threads
    // that log meanwhile must not wait for that.
    for (LogOuputHolder* holder : std::as_const(holders))
        holder->output->stop();
    qDeleteAll(holders);
}

void Logger::logging(Level level, quint64 messageId, const QString& category, const QString& message,
                     QList<LogParameter>&& parameters)
{
    auto info = std::make_shared<LogInfo>();
    info->messageId = messageId;
    info->category = category;
    info->message = message;
    info->parameters = std::move(parameters);
    // Taken before the lock, so waiting for it does not shift the record's time.
    info->time = QDateTime::currentDateTime();

    std::shared_lock locker(m_lock);
    info->level = m_override.getLogLevelOfId(messageId, level);
    const log_info_ptr record = std::move(info);
    // The shared lock keeps clearOutputs() from taking the holders away during this loop. A DEBUG
    // call whose id is overridden to ERROR reaches an output set to WARNING; an output that is not
    // running gets nothing.
    for (const LogOuputHolder* holder : std::as_const(m_holders)) {
        if (record->level >= holder->level && holder->output->isRunning())
            holder->output->write(record);
    }
}

} // namespace Log
