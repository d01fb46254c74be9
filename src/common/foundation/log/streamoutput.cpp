/*
 * Writes formatted log lines as UTF-8 to stdout or to the end of a file. Each factory opens the
 * device first and then hands it to a new output, which detaches and releases it in finalize.
 */
#include "common/foundation/log/streamoutput.h"

#include "common/foundation/log/logformatter.h"
#include "common/foundation/log/loggerexception.h"

#include <cstdio>

namespace Log {

StreamOutput* StreamOutput::createConsole(LogFormatter* formatter)
{
    auto file = std::make_unique<QFile>();
    if (!file->open(stdout, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::DontCloseHandle)) {
        // The factories own the formatter from the call on, even when they throw.
        delete formatter;
        throw LoggerCantOpenFile(QStringLiteral("Can't open stdout for writing, error: %1").arg(file->errorString()));
    }
    return new StreamOutput(file.release(), formatter);
}

StreamOutput* StreamOutput::createFile(const QString& path, LogFormatter* formatter)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        delete formatter;
        throw LoggerCantOpenFile(
            QStringLiteral("Can't open log file for writing: %1, error: %2").arg(path, file->errorString()));
    }
    return new StreamOutput(file.release(), formatter);
}

StreamOutput::StreamOutput(QFile* file, LogFormatter* formatter)
    : LogOutput(formatter)
    , m_file(file)
    , m_stream(file)
{
    m_stream.setEncoding(QStringConverter::Utf8);
    m_file->moveToThread(&m_thread);
}

StreamOutput::~StreamOutput()
{
    // Has to run here, while this class's overrides and its stream still exist.
    waitToFinish();
}

void StreamOutput::writeWithFormat(Level, const QString& text)
{
    m_stream << text << '\n';
    m_stream.flush();
}

void StreamOutput::finalize()
{
    m_stream.flush();
    // Detached before the file is deleted, since the stream is destroyed later and must not touch
    // a dead device.
    m_stream.setDevice(nullptr);
    m_file.reset();
}

} // namespace Log
