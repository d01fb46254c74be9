#pragma once

#include "common/foundation/log/logoutput.h"

namespace Log {

// Writes lines to the local system log (facility daemon, with the process id).
class SyslogOutput : public LogOutput
{
    Q_OBJECT

public:
    explicit SyslogOutput(LogFormatter* formatter);
    ~SyslogOutput() override;

protected:
    // Lines are cut to their first 1024 characters.
    void writeWithFormat(Level level, const QString& text) override;
    void finalize() override;
};

} // namespace Log
