#include "core/engines/engineresultcontainer.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/thread/monotonicdeadline.h"
#include "core/compression/compressblock.h"
#include "core/logcategory.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowexecutor.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>

#include <chrono>

namespace tesk::core {

namespace {

// The longest pause of wait(): also the worst delay of an answer that
// arrives while the waiter is busy with the previous batch.
constexpr std::chrono::milliseconds pauseStep{1000};

// The "data_id" of the workflow run on the calling thread, "" outside one.
// A compression thread answers from its own copy: the run's context is in
// use on other threads meanwhile.
QString currentDataId()
{
    if (const auto* compressThread = dynamic_cast<const CompressThread*>(QThread::currentThread()))
        return compressThread->dataId();
    const tesk::workflow::WorkflowContext* context = tesk::workflow::WorkflowExecutor::currentContext();
    return context ? context->m_variables.value(QStringLiteral("data_id")).toString() : QString();
}

} // namespace

std::shared_ptr<EngineResultContainer> EngineResultContainer::createContainer(const ResultCallback& resultCallback,
                                                                              const ErrorCallback& errorCallback,
                                                                              quint16 count)
{
    if (count == 0)
        return nullptr;
    if (count == 1)
        return std::make_shared<EngineSingleResultContainer>(resultCallback, errorCallback);
    return std::make_shared<EngineMultiResultContainer>(resultCallback, errorCallback, count);
}

EngineResultContainer::EngineResultContainer(const ResultCallback& resultCallback, const ErrorCallback& errorCallback)
    : m_resultCallback(resultCallback)
    , m_errorCallback(errorCallback)
{
    sem_init(&m_arrived, 0, 0);
}

EngineResultContainer::~EngineResultContainer()
{
    {
        std::lock_guard locker(m_queueLock);
        qDeleteAll(m_pending);
        m_pending.clear();
    }
    sem_destroy(&m_arrived);
}

void EngineResultContainer::addResponse(QMap<QString, QVariant>* answer)
{
    {
        std::lock_guard locker(m_queueLock);
        m_pending.append(answer);
    }
    // A system call only when the waiter sleeps.
    sem_post(&m_arrived);
}

QList<QMap<QString, QVariant>*> EngineResultContainer::take()
{
    // The wake-ups go before the answers: one of an answer queued after the
    // take is left, and ends the next pause at once.
    while (sem_trywait(&m_arrived) == 0) {
    }
    QList<QMap<QString, QVariant>*> batch;
    std::lock_guard locker(m_queueLock);
    batch.swap(m_pending);
    return batch;
}

bool EngineResultContainer::wait(int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    bool handled = false;
    if (_isFinished() || timeoutMs < 0)
        return handled;
    for (;;) {
        if (QThread::currentThread()->isInterruptionRequested())
            return handled;
        // An answer queued before the pause starts is taken at once, and one
        // queued meanwhile ends it.
        QList<QMap<QString, QVariant>*> batch = take();
        if (batch.isEmpty()) {
            const timespec until = monotonicAfter(pauseStep);
            // A signal only ends the pause early.
            sem_clockwait(&m_arrived, CLOCK_MONOTONIC, &until);
            batch = take();
        }
        if (!batch.isEmpty()) {
            // The batch is freed whatever a callback throws.
            const auto freeBatch = qScopeGuard([&batch] { qDeleteAll(batch); });
            _handleResults(batch);
            handled = true;
        }
        if (_isFinished())
            return handled;
        // Checked after the take, so a thread that was held up before it
        // still gets what was queued in time.
        if (elapsed.elapsed() > timeoutMs)
            return handled;
    }
}

void EngineResultContainer::_handleResults(QList<QMap<QString, QVariant>*>& batch)
{
    for (const QMap<QString, QVariant>* answer : std::as_const(batch)) {
        const int rc = answer->value(ekm::key::rc()).toInt();
        if (rc == ekm::rc::Done)
            break;
        if (rc >= 0) {
            m_resultCallback(answer->value(ekm::key::result()).toMap());
            continue;
        }
        const QString error = answer->value(ekm::key::error()).toString();
        const QString engineId = answer->value(ekm::key::engineId()).toString();
        TESK_LOG(Log::DEBUG, 4551, workflowLogCategory(), QStringLiteral("Failed while receiving gateway response"),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("engine_id"), engineId),
                 Log::createLogParameter(QStringLiteral("workflow_id"), tesk::workflow::currentWorkflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), currentDataId()));
        if (m_errorCallback)
            m_errorCallback(engineId, error);
    }
    m_handledCount = quint16(m_handledCount + batch.size());
}

EngineSingleResultContainer::EngineSingleResultContainer(const ResultCallback& resultCallback,
                                                         const ErrorCallback& errorCallback)
    : EngineResultContainer(resultCallback, errorCallback)
{
}

void EngineSingleResultContainer::setMaxNumberResult(quint16)
{
}

bool EngineSingleResultContainer::_isFinished()
{
    return m_handledCount != 0;
}

EngineMultiResultContainer::EngineMultiResultContainer(const ResultCallback& resultCallback,
                                                       const ErrorCallback& errorCallback, quint16 count)
    : EngineResultContainer(resultCallback, errorCallback)
    , m_expectedCount(count)
{
}

void EngineMultiResultContainer::setMaxNumberResult(quint16 count)
{
    m_expectedCount = count;
}

bool EngineMultiResultContainer::_isFinished()
{
    return m_handledCount >= m_expectedCount;
}

} // namespace tesk::core
