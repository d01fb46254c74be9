#pragma once

#include "common/foundation/log/loginfo.h"
#include "common/foundation/log/loglevel.h"
#include "common/foundation/log/logoverride.h"
#include "common/foundation/log/logparameter.h"

#include <QtCore/QList>

#include <atomic>
#include <shared_mutex>

namespace Log {

class LogOutput;

// An output with the lowest level it accepts; owns the output.
struct LogOuputHolder
{
    LogOuputHolder(LogOutput* output, Level level);
    ~LogOuputHolder();
    LogOuputHolder(const LogOuputHolder&) = delete;
    LogOuputHolder& operator=(const LogOuputHolder&) = delete;

    LogOutput* output;
    Level level;
};

// The process-wide logger. Call sites check the level first (see TESK_LOG),
// so a suppressed message costs two calls and a comparison. logging() may be
// called from any thread and never waits for an output to write.
class Logger
{
public:
    // Creates the instance once; later calls do nothing.
    static void init();
    static Logger* getInstance() { return s_instance; }
    // Stops, waits for and deletes every output, then the instance.
    static void destroy();

    ~Logger();

    // The lowest level any output accepts; ERROR while there is none.
    Level getLevel() const { return m_level.load(std::memory_order_relaxed); }
    Level getLogLevelOfId(quint64 id, Level level) const;

    // Lowers the threshold; never raises it.
    void updateGlobalLogLevel(Level level);
    void setLogOverride(const LogOverride& override);
    // Takes ownership of the output; replaces the current override.
    void addOutput(LogOutput* output, Level level, const LogOverride& override);
    void startAllOutputs();
    // Stops and deletes every output (waiting for their threads); keeps the override.
    void clearOutputs();

    void logging(Level level, quint64 messageId, const QString& category, const QString& message,
                 QList<LogParameter>&& parameters);

private:
    Logger() = default;
    void lowerLevel(Level level);

    static Logger* s_instance;

    // Guards the override and the holder list; logging() holds it for reading
    // only while it hands the record to the outputs' queues.
    mutable std::shared_mutex m_lock;
    LogOverride m_override;
    // Whether m_override holds any id: without one, the level check of every
    // call site reads no lock, which all threads would otherwise share.
    std::atomic<bool> m_overridden{false};
    std::atomic<Level> m_level{ERROR};
    QList<LogOuputHolder*> m_holders;
};

} // namespace Log

// Logs one call: the parameters (Log::LogParameter values) are only built when
// the message passes the level check.
#define TESK_LOG(level, id, category, message, ...)                                                       \
    do {                                                                                                   \
        Log::Logger* const teskLogger_ = Log::Logger::getInstance();                                       \
        if (teskLogger_->getLogLevelOfId((id), (level)) >= teskLogger_->getLevel())                        \
            teskLogger_->logging((level), (id), (category), (message), QList<Log::LogParameter>{__VA_ARGS__}); \
    } while (false)
