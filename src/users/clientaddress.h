#pragma once

#include <QtCore/QString>

namespace tesk::rest {

// Whether the client address is the loopback address as the front end
// reports it: exactly "127.0.0.1" or "::1". Other spellings ("localhost",
// "::ffff:127.0.0.1", the rest of 127.0.0.0/8) are not, so they never
// inherit the loopback addresses' mutual trust. Any thread.
inline bool isLoopbackAddress(const QString& address)
{
    return address == QLatin1String("127.0.0.1") || address == QLatin1String("::1");
}

// Whether a request from the given address comes from the client that
// registered from the stored one: the same text, or both loopback. The one
// rule of both session stores and the download ids. Any thread.
inline bool isSameClient(const QString& stored, const QString& given)
{
    return (isLoopbackAddress(stored) && isLoopbackAddress(given)) || stored == given;
}

} // namespace tesk::rest
