#pragma once

#include "common/foundation/thread/eventloopthread.h"

namespace testsupport {

// An event-loop thread a test starts when it needs; it ends with the test.
class TestEventLoopThread : public tesk::EventLoopThread
{
public:
    ~TestEventLoopThread() override { waitForeverForQuit(); }
};

} // namespace testsupport
