#pragma once

#include "common/foundation/serviceregistry.h"
#include "common/foundation/thread/pooledrun.h"
#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflowmanager.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QList>
#include <QtCore/QVariantMap>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// The runs of message workflows in the tests: a block that records each
// run's context and executor name, and the core workflow manager over
// definitions of the tests' own (":/messagetest/"), outside the shipped ones.
namespace coretest {

struct MessageRun
{
    QString executorName;
    QVariantMap variables;
};

class MessageRunRecord
{
public:
    static MessageRunRecord& instance()
    {
        static MessageRunRecord record;
        return record;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_runs.clear();
    }
    void add(const MessageRun& run)
    {
        std::lock_guard lock(m_mutex);
        m_runs.append(run);
        m_changed.notify_all();
    }
    QList<MessageRun> runs() const
    {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }
    // Waits until at least count runs were recorded; false after the time.
    bool waitFor(int count, int timeoutMs = 30000)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_runs.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<MessageRun> m_runs;
};

// Records its run's context and the name of the executor that runs it.
class RecordMessageRunBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit RecordMessageRunBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("RecordMessageRun"); }
    bool run() override
    {
        const tesk::PooledRun* executor = tesk::PooledRun::current();
        MessageRunRecord::instance().add({executor ? executor->objectName() : QString(), m_context.m_variables});
        return true;
    }
};

// The core blocks and the recorder, a factory that knows no definition and
// the manager that reads the message definition at path.
struct MessageWorkflows
{
    explicit MessageWorkflows(const QString& path = QStringLiteral(":/messagetest/record.workflow"),
                              const QVariantMap& addToContext = {})
    {
        MessageRunRecord::instance().clear();
        registry.addBlock<RecordMessageRunBlock>();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/messagetest/none"), &registry,
                                                                    QStringList());
        factory->setServices(&services);
        manager = std::make_unique<tesk::core::WorkflowManager>(factory.get());
        manager->setMessageWorkflowPath(path);
        manager->setAddToContext(addToContext);
    }
    ~MessageWorkflows()
    {
        // The executors are cleaned up on this thread.
        manager->waitForWorkflowsFinished();
        QCoreApplication::processEvents();
        manager.reset();
        MessageRunRecord::instance().clear();
    }

    tesk::core::CoreWorkflowBlockRegistry registry;
    tesk::ServiceRegistry services;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    std::unique_ptr<tesk::core::WorkflowManager> manager;
};

} // namespace coretest
