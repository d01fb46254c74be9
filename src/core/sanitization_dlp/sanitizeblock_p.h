#pragma once

// What the slices of the sanitization block share: names, codes, and what
// it works out from its options alone (pure; any thread).

#include "core/engines/enginetask.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::core::sanitize {

inline const QString FILE_TYPE_OPTION = QStringLiteral("file_type");
inline const QString FILE_TYPES_OPTION = QStringLiteral("file_types");
inline const QString FAILED_OUTPUT_OPTION = QStringLiteral("sanitize_failed_output");
// The block's name in log lines.
inline const QString LOG_BLOCK = QStringLiteral("SanitizeBlock");

// Failure codes of "sanitized_fail_reason".
enum FailReason : int {
    Failed = 1,
    Cancelled = 2,
    TimedOut = 5,
};

// What the wait for an answer adds to the engine's time-out.
inline constexpr int WAIT_MARGIN_MS = 1000;

using Timeouts = enginetask::Timeouts;

// The option "timeout" in minutes (fractions allowed) as milliseconds: above
// the longest as the longest, below zero or unreadable as 0.
Timeouts timeoutsOf(const QVariant& minutes);

// The option "retry" as a number of attempts: a fraction is cut, anything
// below one is none, and at most 2147483647.
qint64 attemptsOf(const QVariant& retry);

} // namespace tesk::core::sanitize
