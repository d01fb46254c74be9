#pragma once

#include <QtCore/QtGlobal>

namespace tesk::communication {

// The largest payload one frame may carry, on every channel and in both
// directions (64 MiB minus one byte). Receivers refuse a longer announcement.
// The front end's Lua reader gets the same number from the nginx
// configuration that the REST backend writes.
inline constexpr quint32 maxFramePayloadSize = 67108863;

} // namespace tesk::communication
