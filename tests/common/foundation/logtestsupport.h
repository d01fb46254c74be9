#pragma once

#include "common/foundation/log/logformatter.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/log/loginfo.h"
#include "common/foundation/log/logoutput.h"

#include <QtCore/QByteArray>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace testsupport {

// Sets the process time zone for one test; a POSIX rule needs no tzdata.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* tz)
        : m_previous(qgetenv("TZ"))
        , m_hadPrevious(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", tz);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_hadPrevious)
            qputenv("TZ", m_previous);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_previous;
    bool m_hadPrevious;
};

inline constexpr const char* centralEuropeanTime = "CET-1CEST,M3.5.0,M10.5.0/3";

// INFO, id 1234, core.workflow, "Workflow started", name='scan', id='7',
// 2024-03-05 14:07:09.123 local time.
inline std::shared_ptr<Log::LogInfo> exampleRecord()
{
    auto record = std::make_shared<Log::LogInfo>();
    record->level = Log::INFO;
    record->messageId = 1234;
    record->category = QStringLiteral("core.workflow");
    record->message = QStringLiteral("Workflow started");
    record->parameters = {{QStringLiteral("name"), QStringLiteral("scan")}, {QStringLiteral("id"), QStringLiteral("7")}};
    record->time = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::LocalTime);
    return record;
}

// Lines written by a CollectingOutput; outlives the output, which the logger owns.
class LineSink
{
public:
    void add(const QString& line)
    {
        std::lock_guard locker(m_mutex);
        m_lines.append(line);
        m_added.notify_all();
    }

    QList<QString> lines() const
    {
        std::lock_guard locker(m_mutex);
        return m_lines;
    }

    // Waits until a line equal to the text arrived or the time is up.
    bool waitFor(const QString& text, int timeoutMs = 5000)
    {
        std::unique_lock locker(m_mutex);
        return m_added.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&] { return m_lines.contains(text); });
    }

    bool waitForContaining(const QString& text, int timeoutMs = 5000)
    {
        std::unique_lock locker(m_mutex);
        return m_added.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&] {
            for (const QString& line : m_lines)
                if (line.contains(text))
                    return true;
            return false;
        });
    }

private:
    // Standard primitives keep ThreadSanitizer runs meaningful.
    mutable std::mutex m_mutex;
    std::condition_variable m_added;
    QList<QString> m_lines;
};

// Renders only the message: lets tests follow records by their text.
class MessageFormatter : public Log::LogFormatter
{
public:
    MessageFormatter()
        : LogFormatter(true)
    {
    }
    QString format(Log::log_info_ptr record) override { return record->message; }
};

// An output that keeps its lines in memory for the test to read.
class CollectingOutput : public Log::LogOutput
{
public:
    CollectingOutput(std::shared_ptr<LineSink> sink, Log::LogFormatter* formatter = new MessageFormatter)
        : LogOutput(formatter)
        , m_sink(std::move(sink))
    {
    }
    ~CollectingOutput() override { waitToFinish(); }

protected:
    void writeWithFormat(Log::Level, const QString& text) override { m_sink->add(text); }

private:
    std::shared_ptr<LineSink> m_sink;
};

// The log lines (stream layout) with the message id that contain the text.
inline QList<QString> linesOf(const QList<QString>& lines, quint64 id, const QString& text = QString())
{
    const QString tag = QStringLiteral("[msgid: %1]").arg(id);
    QList<QString> found;
    for (const QString& line : lines) {
        if (line.endsWith(tag) && line.contains(text))
            found.append(line);
    }
    return found;
}

// Each line that holds one of the (non-empty) secrets, after the secret and
// " in ": empty when no line gives any away.
inline QList<QString> linesGivingAway(const QList<QString>& lines, const QList<QString>& secrets)
{
    QList<QString> found;
    for (const QString& line : lines) {
        for (const QString& secret : secrets) {
            if (!secret.isEmpty() && line.contains(secret))
                found.append(secret + QStringLiteral(" in ") + line);
        }
    }
    return found;
}

// Collects every log line (stream layout) of the level or above while
// alive; the level is the logger's threshold meanwhile. sync() returns the
// lines logged before it was called, in order.
class LogCapture
{
public:
    explicit LogCapture(Log::Level level = Log::DUMP)
        : m_sink(std::make_shared<LineSink>())
    {
        Log::Logger* logger = Log::Logger::getInstance();
        logger->clearOutputs();
        logger->addOutput(new CollectingOutput(m_sink, new Log::StreamFormatter), level, {});
        logger->startAllOutputs();
    }
    ~LogCapture() { Log::Logger::getInstance()->clearOutputs(); }

    QList<QString> sync()
    {
        const QString marker = QStringLiteral("capture marker %1").arg(++m_markers);
        TESK_LOG(Log::ERROR, 1, QStringLiteral("test"), marker);
        QList<QString> lines;
        // The marker always comes; the bound only ends a test whose logger
        // broke, so it must outlast the output thread on a loaded sanitizer run.
        if (!m_sink->waitForContaining(marker, 120000))
            return lines;
        for (const QString& line : m_sink->lines()) {
            if (line.contains(QLatin1String("capture marker ")))
                continue;
            lines.append(line);
        }
        return lines;
    }

    // The lines logged so far that carry the message id.
    QList<QString> linesWithId(quint64 id) { return linesOf(sync(), id); }

    // How many lines logged so far carry the message id.
    int countId(quint64 id) { return int(linesWithId(id).size()); }

private:
    std::shared_ptr<LineSink> m_sink;
    int m_markers = 0;
};

inline Log::log_info_ptr messageRecord(const QString& message, Log::Level level = Log::INFO)
{
    auto record = std::make_shared<Log::LogInfo>();
    record->level = level;
    record->message = message;
    record->time = QDateTime::currentDateTime();
    return record;
}

} // namespace testsupport
