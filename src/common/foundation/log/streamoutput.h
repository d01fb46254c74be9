#pragma once

#include "common/foundation/log/logoutput.h"

#include <QtCore/QFile>
#include <QtCore/QTextStream>

#include <memory>

namespace Log {

// Writes lines to the console or a log file, flushing after every line.
class StreamOutput : public LogOutput
{
    Q_OBJECT

public:
    // Throw LoggerCantOpenFile when the destination cannot be opened.
    static StreamOutput* createConsole(LogFormatter* formatter);
    static StreamOutput* createFile(const QString& path, LogFormatter* formatter);

    StreamOutput(QFile* file, LogFormatter* formatter);
    ~StreamOutput() override;

protected:
    void writeWithFormat(Level level, const QString& text) override;
    void finalize() override;

private:
    std::unique_ptr<QFile> m_file;
    QTextStream m_stream;
};

} // namespace Log
