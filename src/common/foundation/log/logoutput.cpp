/*
 * Moves each record from the logging thread to the output's own thread, where it is formatted and
 * written. write() counts and queues it, write_slot() takes it off, and stopFinished_slot() deals
 * with the rest once the event loop has ended.
 */
#include "common/foundation/log/logoutput.h"

#include "common/foundation/log/logformatter.h"

#include <QtCore/QCoreApplication>

namespace Log {

LogOutput::LogOutput(LogFormatter* formatter)
    : m_formatter(formatter)
    , m_pending(0)
    , m_stopRequested(0)
{
    qRegisterMetaType<log_info_ptr>("log_info_ptr");
    qRegisterMetaType<log_info_ptr>("Log::log_info_ptr");
    moveToThread(&m_thread);
    connect(this, &LogOutput::write_signal, this, &LogOutput::write_slot, Qt::QueuedConnection);
    // Direct, so that it runs on the ending thread; a queued call would find no event loop to
    // deliver it.
    connect(&m_thread, &QThread::finished, this, &LogOutput::stopFinished_slot, Qt::DirectConnection);
}

// The derived part is already gone here, while the thread calls virtual methods. A subclass must
// therefore wait in its own destructor, as RemoteSyslogOutput does.
LogOutput::~LogOutput()
{
    m_thread.wait();
    disconnect();
    m_thread.disconnect();
    delete m_formatter;
}

void LogOutput::start()
{
    m_stopRequested.storeRelaxed(0);
    m_thread.start(QThread::InheritPriority);
}

bool LogOutput::isRunning()
{
    return m_thread.isRunning();
}

void LogOutput::stop()
{
    m_stopRequested.storeRelaxed(1);
    m_thread.requestInterruption();
    m_thread.quit();
}

void LogOutput::waitToFinish()
{
    m_thread.wait();
}

void LogOutput::write(log_info_ptr record)
{
    // Counted before it is queued, so write_slot() cannot take off a record not yet counted.
    m_pending.ref();
    Q_EMIT write_signal(std::move(record));
}

void LogOutput::write_slot(log_info_ptr in_log_info)
{
    // The number of records still behind this one. With three queued after stop(), it is 2, 1 and
    // 0, and only the last is written.
    const int pending = m_pending.fetchAndSubRelaxed(1) - 1;
    if (pending == 0 || !m_stopRequested.loadRelaxed())
        writeWithFormat(in_log_info->level, m_formatter->format(in_log_info));
}

void LogOutput::stopFinished_slot()
{
    // The event loop has ended: deliver the records still queued once, so the
    // drop rule of write_slot applies to them.
    if (m_pending.loadRelaxed() != 0)
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    finalize();
}

void LogOutput::finalize()
{
}

} // namespace Log
