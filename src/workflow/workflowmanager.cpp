#include "workflow/workflowmanager.h"

#include "common/foundation/log/logger.h"
#include "communication/frontendtimeout.h"
#include "workflow/eventworkflowexecutor.h"
#include "workflow/logcategory.h"
#include "workflow/restworkflowexecutor.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

namespace tesk::workflow {

namespace {

Log::LogParameter executorParameter(WorkflowExecutor* executor)
{
    return Log::createLogParameter(QStringLiteral("id"), static_cast<QObject*>(executor));
}

} // namespace

WorkflowManager::WorkflowManager(WorkflowFactory* factory)
    : QObject(nullptr)
    , m_factory(factory)
    , m_registered(std::make_shared<Registered>())
{
}

WorkflowManager::~WorkflowManager()
{
    waitForWorkflowsFinished();
    std::lock_guard locker(m_registered->mutex);
    for (WorkflowExecutor* executor : m_registered->executors) {
        QObject::disconnect(executor, &WorkflowExecutor::finished_signal, executor, nullptr);
        if (!executor->isRunning()) {
            // A clean-up still queued for it goes with it.
            delete executor;
            continue;
        }
        // Destroying a running thread would end the process: the run keeps
        // going and its creating thread deletes it once it has ended.
        TESK_LOG(Log::ERROR, 481, logCategory(),
                 QStringLiteral("WorkflowExecutor still running at shutdown, left to finish on its own"),
                 executorParameter(executor));
        QObject::connect(executor, &WorkflowExecutor::finished_signal, executor, &QObject::deleteLater);
    }
    m_registered->executors.clear();
    // What they collected is gone with the executors.
    m_registered->collectors.clear();
}

void WorkflowManager::startWorkflow(quint64 descriptor, std::shared_ptr<tesk::communication::ConnectionKeeper> keeper)
{
    runWorkflow(new RestWorkflowExecutor(descriptor, m_factory, m_addToContext, std::move(keeper)));
}

void WorkflowManager::startWorkflow(const tesk::TESKEvent& event)
{
    runWorkflow(new EventWorkflowExecutor(event, m_factory, m_addToContext));
}

void WorkflowManager::runWorkflow(WorkflowExecutor* executor)
{
    const QThread* const starter = QThread::currentThread();
    bool collected = false;
    {
        std::lock_guard locker(m_registered->mutex);
        m_registered->executors.insert(executor);
        const auto it = m_registered->collectors.find(starter);
        if (it != m_registered->collectors.end()) {
            ++it->second.left;
            collected = true;
        }
    }
    if (collected) {
        // On the run's own thread at its end: the starter finds it at its
        // next sweep. A starter that has let its runs go collects no more.
        QObject::connect(
            executor, &WorkflowExecutor::finished_signal, executor,
            [registered = m_registered, executor, starter] {
                std::lock_guard locker(registered->mutex);
                const auto it = registered->collectors.find(starter);
                if (it != registered->collectors.end())
                    it->second.ended.push_back(executor);
            },
            Qt::DirectConnection);
    } else {
        // The executor lives on this thread and the signal comes from its own:
        // the clean-up runs here, when this thread next processes its events.
        QObject::connect(executor, &WorkflowExecutor::finished_signal, executor,
                         [registered = m_registered, executor] { cleanUp(*registered, executor); });
    }
    TESK_LOG(Log::DEBUG, 478, logCategory(), QStringLiteral("WorkflowExecutor started"),
             executorParameter(executor));
    executor->start();
}

void WorkflowManager::cleanUp(Registered& registered, WorkflowExecutor* executor)
{
    {
        std::lock_guard locker(registered.mutex);
        // Not registered any more: the manager's destructor has dealt with it.
        if (registered.executors.erase(executor) == 0)
            return;
    }
    executor->deleteLater();
    TESK_LOG(Log::DEBUG, 480, logCategory(), QStringLiteral("WorkflowExecutor finished"),
             executorParameter(executor));
}

void WorkflowManager::terminateWorkflows()
{
    std::lock_guard locker(m_registered->mutex);
    for (WorkflowExecutor* executor : m_registered->executors)
        executor->stop();
}

void WorkflowManager::collectEndsOnCurrentThread()
{
    std::lock_guard locker(m_registered->mutex);
    m_registered->collectors.try_emplace(QThread::currentThread());
}

int WorkflowManager::sweepFinishedRuns()
{
    std::vector<WorkflowExecutor*> ended;
    int left = 0;
    {
        std::lock_guard locker(m_registered->mutex);
        const auto it = m_registered->collectors.find(QThread::currentThread());
        if (it == m_registered->collectors.end())
            return 0;
        ended.swap(it->second.ended);
        it->second.left -= int(ended.size());
        left = it->second.left;
    }
    for (WorkflowExecutor* executor : ended)
        cleanUp(*m_registered, executor);
    return left;
}

void WorkflowManager::releaseRunsOfCurrentThread()
{
    // The ends already collected are cleaned up here and now; the runs still
    // going stay registered for the manager, as with queued clean-ups.
    sweepFinishedRuns();
    std::lock_guard locker(m_registered->mutex);
    m_registered->collectors.erase(QThread::currentThread());
    for (WorkflowExecutor* executor : m_registered->executors) {
        if (executor->thread() == QThread::currentThread())
            executor->moveToThread(nullptr);
    }
}

void WorkflowManager::waitForWorkflowsFinished()
{
    waitUntilNoneRuns(true);
}

void WorkflowManager::waitForRunsToEnd()
{
    waitUntilNoneRuns(false);
}

void WorkflowManager::waitUntilNoneRuns(bool processEvents)
{
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = 2 * qint64(tesk::communication::getFrontendTimeout());
    for (;;) {
        {
            std::lock_guard locker(m_registered->mutex);
            bool running = false;
            for (WorkflowExecutor* executor : m_registered->executors) {
                if (executor->isRunning()) {
                    running = true;
                    break;
                }
            }
            if (!running || clock.elapsed() >= limit)
                return;
        }
        // The clean-ups that run here take the lock.
        if (processEvents)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(1);
    }
}

void WorkflowManager::setAddToContext(const QVariantMap& values)
{
    m_addToContext = values;
}

QList<BaseWorkflow*> WorkflowManager::getWorkflows()
{
    return m_factory->getWorkflows();
}

} // namespace tesk::workflow
