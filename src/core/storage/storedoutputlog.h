#pragma once

#include "common/foundation/log/logger.h"

#include <QtCore/QString>

#include <array>

namespace tesk::core {

// The values a log line of the output stores may carry.
enum class OutputLogField { Signature, RequestId, Error, Path, Owner, Reason, OtherRequestId, Result, DataId, Count };

// One log line of an output store: the two stores log the same events under
// their own ids, texts and parameter names, so each store describes its lines
// as data and the shared code fills them. An id of 0 logs nothing.
struct OutputLogLine
{
    struct Parameter
    {
        const char* name = nullptr;
        OutputLogField field = OutputLogField::Signature;
    };

    Log::Level level = Log::DEBUG;
    quint64 id = 0;
    const char* text = "";
    // In the order printed; unused places have no name.
    std::array<Parameter, 3> parameters{};
};

// The values at hand where a line is logged; any thread.
class OutputLogValues
{
public:
    OutputLogValues& set(OutputLogField field, const QString& value)
    {
        values[size_t(field)] = value;
        return *this;
    }
    const QString& get(OutputLogField field) const { return values[size_t(field)]; }

private:
    std::array<QString, size_t(OutputLogField::Count)> values;
};

// Logs the line in the category with the parameters it names.
void logOutputLine(const QString& category, const OutputLogLine& line, const OutputLogValues& values = {});

} // namespace tesk::core
