#include "workflow/baseworkflow.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/evaluationpool.h"
#include "workflow/logcategory.h"
#include "workflow/scriptexpression.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QThread>

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tesk::workflow {

QWaitCondition BaseWorkflow::wfFinishedWaitCondition;

namespace {

const QString entryBlockId = QStringLiteral("start");

// Inline definitions already loaded and their configurations (which the
// loader keeps for the life of the process), same index in both lists;
// only ever appended to. A run of a known definition neither converts nor
// serialises it again.
QList<QVariantMap> wfDescMap;
QList<const WorkflowConfiguration*> wfDescConfigurations;
std::shared_mutex wfDescLocker;

WorkflowConfigurationLoader& loaderOf(const WorkflowContext& context)
{
    if (!context.m_loader)
        throw Exception(QStringLiteral("Workflow context has no configuration loader"), 0);
    return *context.m_loader;
}

} // namespace

BaseWorkflow::BaseWorkflow(const QString& path, WorkflowContext& context)
    : m_context(&context)
    , m_configuration(loaderOf(context).load(path))
{
}

BaseWorkflow::BaseWorkflow(const WorkflowConfiguration& configuration, WorkflowContext& context)
    : m_context(&context)
    , m_configuration(&configuration)
{
}

BaseWorkflow::BaseWorkflow(const QVariantMap& definition, WorkflowContext& context)
    : m_context(&context)
{
    WorkflowConfigurationLoader& loader = loaderOf(context);
    {
        std::shared_lock locker(wfDescLocker);
        const qsizetype index = wfDescMap.indexOf(definition);
        if (index >= 0) {
            m_configuration = wfDescConfigurations.at(index);
            return;
        }
    }
    m_configuration = loader.loadFromJson(QJsonObject::fromVariantMap(definition));
    std::unique_lock locker(wfDescLocker);
    if (wfDescMap.contains(definition))
        return;
    wfDescMap.append(definition);
    wfDescConfigurations.append(m_configuration);
}

BaseWorkflow::~BaseWorkflow() = default;

void BaseWorkflow::run()
{
    TESK_LOG(Log::DEBUG, 360, logCategory(), QStringLiteral("Executing Workflow"), workflowIdParameter(),
             Log::createLogParameter(QStringLiteral("name"), m_configuration->name()));
    try {
        start();
    } catch (const Exception& e) {
        wfFinishedWaitCondition.wakeAll();
        TESK_LOG(Log::DEBUG, 89, logCategory(), QStringLiteral("Error happend in workflow run"), workflowIdParameter(),
                 Log::createLogParameter(QStringLiteral("error"), e.message()));
        throw;
    }
    wfFinishedWaitCondition.wakeAll();
}

bool BaseWorkflow::canHandle(tesk::protocol::FrontendMsg_Head_Method method, const std::string& url) const
{
    return m_configuration->canHandle(method, url);
}

void BaseWorkflow::start()
{
    TESK_LOG(Log::DEBUG, 91, logCategory(), QStringLiteral("Start workflow"), workflowIdParameter());
    QString currentId = entryBlockId;
    const WorkflowConfiguration::Block* block = m_configuration->value(currentId);
    bool result = false;
    m_context->insert(QStringLiteral("_wf_finished_wait_condition"), QVariant::fromValue(&wfFinishedWaitCondition));
    while (!currentId.isEmpty()) {
        // Inline definitions are never validated: a missing block or an
        // unknown type ends the run as a failure.
        if (!block) {
            TESK_LOG(Log::ERROR, 98, logCategory(), QStringLiteral("Workflow block not found"), workflowIdParameter(),
                     Log::createLogParameter(QStringLiteral("id"), currentId),
                     Log::createLogParameter(QStringLiteral("workflow"), m_configuration->name()));
            result = false;
            break;
        }
        std::unique_ptr<BaseWorkflowBlock> object(
            m_context->m_blockRegistry ? m_context->m_blockRegistry->createWorkflowBlock(*block, *m_context)
                                       : nullptr);
        if (!object) {
            TESK_LOG(Log::ERROR, 99, logCategory(), QStringLiteral("Workflow block type not available"),
                     workflowIdParameter(), Log::createLogParameter(QStringLiteral("id"), currentId),
                     Log::createLogParameter(QStringLiteral("name"), block->type),
                     Log::createLogParameter(QStringLiteral("workflow"), m_configuration->name()));
            result = false;
            break;
        }
        TESK_LOG(Log::DEBUG, 92, logCategory(), QStringLiteral("Start workflow block"), workflowIdParameter(),
                 Log::createLogParameter(QStringLiteral("id"), currentId),
                 Log::createLogParameter(QStringLiteral("name"), block->type));
        result = object->startFrom(*block);
        object.reset();

        const qsizetype taken = result ? chooseTransition(*block) : -1;
        const QString& nextId = !result       ? block->errorTransition
                                : taken < 0   ? block->defaultTransition
                                              : block->splitTransitions.at(taken).second;
        const WorkflowConfiguration::Block* next = !result       ? block->errorBlock
                                                   : taken < 0   ? block->defaultBlock
                                                                 : block->transitionBlocks.at(taken);
        TESK_LOG(Log::DEBUG, 95, logCategory(), QStringLiteral("Workflow block finished"), workflowIdParameter(),
                 Log::createLogParameter(QStringLiteral("success"), result ? QStringLiteral("true") : QStringLiteral("false")),
                 Log::createLogParameter(QStringLiteral("id"), currentId),
                 Log::createLogParameter(QStringLiteral("nextId"), nextId));
        if (QThread::currentThread()->isInterruptionRequested())
            break;
        currentId = nextId;
        block = next;
    }
    m_context->insert(QStringLiteral("workflow.result"), result);
}

qsizetype BaseWorkflow::chooseTransition(const WorkflowConfiguration::Block& block) const
{
    if (block.splitTransitions.isEmpty())
        return -1;
    EvaluationPool* pool = m_context->m_services ? m_context->m_services->get<EvaluationPool>() : nullptr;
    for (qsizetype i = 0; i < block.splitTransitions.size(); ++i) {
        const auto& [expression, target] = block.splitTransitions.at(i);
        if (!pool) {
            throw Exception(QStringLiteral("No script evaluation pool for the transition '%1' of workflow '%2'")
                                .arg(expression.expression, m_configuration->name()),
                            0);
        }
        if (evaluateExpression(*pool, expression, m_context->m_variables, target))
            return i;
    }
    return -1;
}

} // namespace tesk::workflow
