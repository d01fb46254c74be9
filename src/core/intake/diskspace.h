#pragma once

#include <QtCore/QString>

#include <optional>

namespace tesk::core {

// The bytes a caller without privileges may still write in the folder's file
// system (f_frsize × f_bavail); none when its statistics cannot be read. Any
// thread.
std::optional<quint64> freeDiskSpace(const QString& folder);

// A size setting in mebibytes as bytes; a value too large for 64 bits gives
// the largest number, so that no setting wraps into a small limit.
quint64 mebibytesToBytes(quint64 mebibytes);

} // namespace tesk::core
