#pragma once

#include "workflow/baseworkflowblock.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

// The last block of the intake tests' definitions: it reports what the run
// left to the test, which waits for it on its own thread.
namespace intaketest {

// What the run's last block saw: the transition taken to it, the run's
// variables, and whether the run still held its REST channel.
struct Captured
{
    QString mark;
    QVariantMap variables;
    bool channelHeld = false;
};

// The runs report here from their threads.
class Capture
{
public:
    static Capture& instance()
    {
        static Capture capture;
        return capture;
    }
    void reset()
    {
        std::lock_guard locker(m_mutex);
        m_captured.reset();
    }
    void set(Captured captured)
    {
        std::lock_guard locker(m_mutex);
        m_captured = std::move(captured);
        m_changed.notify_all();
    }
    // What the latest run reported, waiting for it at most 60 s.
    std::optional<Captured> wait()
    {
        std::unique_lock locker(m_mutex);
        m_changed.wait_for(locker, std::chrono::seconds(60), [&] { return m_captured.has_value(); });
        return m_captured;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Captured> m_captured;
};

class CaptureRunBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CaptureRunBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        using tesk::workflow::BlockOption;
        addBlockOption(QStringLiteral("mark"), BlockOption::Required, BlockOption::Literal, BlockOption::String);
    }
    static QString blockName() { return QStringLiteral("CaptureRun"); }
    bool run() override
    {
        Capture::instance().set(
            {m_options.value(QStringLiteral("mark")).toString(), m_context.m_variables, m_context.m_restChannel != nullptr});
        return true;
    }
};

} // namespace intaketest
