#pragma once

#include <QtCore/QString>

namespace tesk {

// The data id of a submitted file or batch: a new random (version 4) UUID as
// 32 lower-case hexadecimal digits without dashes.
QString generateDataId();
// `length` characters drawn independently and uniformly from 0-9, A-Z and
// a-z with the system's cryptographically secure generator. Thread-safe.
QString generateRandomString(quint16 length);

} // namespace tesk
