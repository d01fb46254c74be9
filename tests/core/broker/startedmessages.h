#pragma once

#include <QtCore/QList>
#include <QtCore/QVariantMap>

#include <thread>

namespace tesk::core {
class WorkflowManager;
}

// The core workflow manager of the tests: its message start
// (startWorkflow(const QVariantMap&)) records what it is handed, where and
// on which thread, instead of running a workflow.
namespace coretest {

struct StartedMessage
{
    const tesk::core::WorkflowManager* manager = nullptr;
    QVariantMap message;
    std::thread::id thread;
};

// Forgets what was recorded.
void clearStartedMessages();
QList<StartedMessage> startedMessages();
// Waits until at least count were recorded; false after the time.
bool waitForStartedMessages(int count, int timeoutMs = 30000);

} // namespace coretest
