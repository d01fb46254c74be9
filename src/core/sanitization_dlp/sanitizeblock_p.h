#pragma once

// What the slices of the sanitization block share: names, codes, and what
// it works out from its options alone (pure; any thread).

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

// The longest engine time-out in minutes: with its margin the wait still
// fits a signed 32-bit count of milliseconds.
inline constexpr double MAX_TIMEOUT_MINUTES = 35791;
// What the wait for an answer adds to the engine's time-out.
inline constexpr int WAIT_MARGIN_MS = 1000;

struct Timeouts
{
    // Sent to the engine.
    quint64 engineMs;
    // How long the block waits for the answer.
    int waitMs;
};

// The option "timeout" in minutes (fractions allowed) as milliseconds: above
// the longest as the longest, below zero or unreadable as 0.
Timeouts timeoutsOf(const QVariant& minutes);

// The option "retry" as a number of attempts: a fraction is cut, anything
// below one is none, and at most 2147483647.
qint64 attemptsOf(const QVariant& retry);

} // namespace tesk::core::sanitize
