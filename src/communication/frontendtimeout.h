#pragma once

namespace tesk::communication {

// The process-wide front-end time-out in milliseconds, 60000 unless set. A
// request executor waits twice as long for the first frame of a request.
// Both may be called from any thread.
int getFrontendTimeout();
void setFrontendTimeout(int timeout);

} // namespace tesk::communication
