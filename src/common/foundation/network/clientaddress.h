#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tesk {

// The key under which guesses (passwords, PIN codes, tokens) from a client
// address are counted: an IPv4 address as it is, an IPv6 address by its /64,
// since one client usually holds a whole /64 and could otherwise step through
// its addresses for fresh guesses. An IPv4-mapped IPv6 address counts as its
// IPv4 address. Text that is no address is kept as it is (trimmed). Pure and
// thread-safe.
QString guessCountingKey(const QString& address);

// The networks of a comma-separated list of trusted proxies in the form
// "<network address>/<prefix length>" ("192.0.2.1/32", "2001:db8::/48"):
// each entry an IPv4 or IPv6 address, alone or with a prefix length, blanks
// around it dropped, the bits past the prefix cleared. An address with a
// scope ("fe80::1%eth0") is none. False when an entry is none, with the
// first such entry in refused (may be null) and networks left as they were.
// Empty text gives no network. Pure and thread-safe.
bool parseTrustedProxies(const QString& text, QStringList& networks, QString* refused = nullptr);

} // namespace tesk
