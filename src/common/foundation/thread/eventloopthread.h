#pragma once

#include "common/foundation/thread/basethread.h"

namespace tesk {

// A service thread whose object lives in the thread it represents: init()
// runs there, then the event loop serves the service's slots, timers and
// posted events. Must not have a parent.
class EventLoopThread : public BaseThread
{
    Q_OBJECT

public:
    EventLoopThread();

    // Reports a failure from the thread itself (init, a slot, an event
    // handler): takes ownership of the exception and ends the event loop.
    void raiseException(Exception* exception);

protected:
    // The service's start-up, on the new thread before its event loop.
    virtual void init();
    void runInternal() override;
};

} // namespace tesk
