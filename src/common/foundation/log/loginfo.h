#pragma once

#include "common/foundation/log/loglevel.h"
#include "common/foundation/log/logparameter.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMetaType>

#include <memory>

namespace Log {

// The record of one log call, shared read-only by every output that takes it.
struct LogInfo
{
    // The parameters rendered one after another, "" when there are none.
    QString getArg() const;

    Level level = ERROR;
    quint64 messageId = 0;
    QList<LogParameter> parameters;
    QString category;
    QString message;
    QDateTime time;
};

using log_info_ptr = std::shared_ptr<const LogInfo>;

} // namespace Log

Q_DECLARE_METATYPE(Log::log_info_ptr)
