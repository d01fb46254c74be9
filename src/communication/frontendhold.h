#pragma once

namespace tesk::communication {

// A reply frame of this code, before any other reply, is no reply but a hold
// of the client: the front end waits for the next frame, the real reply, for
// as many milliseconds as the header of this name says.
constexpr int frontendHoldCode = 50;
constexpr char frontendHoldTimeoutHeader[] = "socket_timeout";

} // namespace tesk::communication
