/*
 * Runs init() and then the event loop on the new thread, leaving out the loop when init() reported
 * a failure.
 */
#include "common/foundation/thread/eventloopthread.h"

namespace tesk {

EventLoopThread::EventLoopThread()
{
    moveToThread(this);
}

void EventLoopThread::raiseException(Exception* exception)
{
    capture(exception);
    quit();
}

void EventLoopThread::init()
{
}

void EventLoopThread::runInternal()
{
    init();
    if (!hasCapturedException())
        exec();
}

} // namespace tesk
