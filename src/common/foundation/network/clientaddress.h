#pragma once

#include <QtCore/QString>

namespace tesk {

// The key under which guesses (passwords, PIN codes, tokens) from a client
// address are counted: an IPv4 address as it is, an IPv6 address by its /64,
// since one client usually holds a whole /64 and could otherwise step through
// its addresses for fresh guesses. An IPv4-mapped IPv6 address counts as its
// IPv4 address. Text that is no address is kept as it is (trimmed). Pure and
// thread-safe.
QString guessCountingKey(const QString& address);

} // namespace tesk
