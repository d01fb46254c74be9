#pragma once

#include "common/foundation/log/loginfo.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QObject>
#include <QtCore/QThread>

namespace Log {

class LogFormatter;

// One destination of log lines. Records are queued to the output's own
// thread, where the formatter renders them and writeWithFormat() writes them.
class LogOutput : public QObject
{
    Q_OBJECT

public:
    // Takes ownership of the formatter. The thread is not started yet.
    explicit LogOutput(LogFormatter* formatter);
    // Waits for the thread: stop() it first.
    ~LogOutput() override;

    virtual void start();
    virtual bool isRunning();
    // Asks the thread to end without waiting for it; a backlog still queued
    // is dropped except for its last record.
    virtual void stop();
    void waitToFinish();
    // Queues the record; callable from any thread, returns at once.
    virtual void write(log_info_ptr record);

Q_SIGNALS:
    void write_signal(log_info_ptr log_info_ptr);

private Q_SLOTS:
    void stopFinished_slot();
    void write_slot(log_info_ptr in_log_info);

protected:
    // Runs on the output's thread.
    virtual void writeWithFormat(Level level, const QString& text) = 0;
    // Releases the destination as the thread ends.
    virtual void finalize();

    QThread m_thread;

private:
    LogFormatter* m_formatter;
    QAtomicInt m_pending;
    // QThread stops reporting an interruption request while the thread
    // finishes, which is exactly when the backlog is delivered: keep our own.
    QAtomicInt m_stopRequested;
};

} // namespace Log
