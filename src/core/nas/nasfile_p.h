#pragma once

// What the network-storage file operations and blocks share beyond their
// public calls.

#include <QtCore/QString>

namespace tesk::core::nas::internal {

// Whether the text is exactly `length` lower-case hexadecimal digits.
bool isLowerHex(const QString& text, qsizetype length);

// The time-out of every wait on a storage request, in milliseconds: 150000
// unless a WaitTimeoutOverride lives; the quarantine's move waits 30000 at
// most and never longer than this. Any thread.
int waitTimeout();

// Shortens waitTimeout() for as long as it lives, so that a test can reach
// a time-out; one at a time.
class WaitTimeoutOverride
{
public:
    explicit WaitTimeoutOverride(int milliseconds);
    ~WaitTimeoutOverride();
    WaitTimeoutOverride(const WaitTimeoutOverride&) = delete;
    WaitTimeoutOverride& operator=(const WaitTimeoutOverride&) = delete;

private:
    int m_previous;
};

} // namespace tesk::core::nas::internal
