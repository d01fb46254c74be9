#include "workflow/workflowfactory.h"

#include "common/foundation/exception.h"
#include "common/foundation/teskevent.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowconfiguration.h"
#include "workflow/workflowconfigurationloader.h"

#include "FrontendMsg.pb.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

#include <memory>

namespace tesk::workflow {

namespace {

// Names given to createWorkflow are always looked up here, whatever folder
// the factory was built over.
const QString shippedWorkflowPrefix = QStringLiteral(":/workflows/");

} // namespace

WorkflowFactory::WorkflowFactory(const QString& directory, WorkflowBlockRegistry* registry,
                                 const QStringList& excluded)
    : QObject(nullptr)
    , m_validator(registry)
{
    QDirIterator walk(directory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        if (excluded.contains(path))
            continue;
        if (path.endsWith(QLatin1String(".workflow")) && walk.fileInfo().isFile())
            m_workflows.append(path);
    }
    m_templateContext.m_blockRegistry = registry;
    m_templateContext.m_loader = std::make_shared<WorkflowConfigurationLoader>();
    initMaps();
}

WorkflowFactory::~WorkflowFactory() = default;

void WorkflowFactory::initMaps()
{
    for (const QString& path : std::as_const(m_workflows)) {
        const BaseWorkflow workflow(path, m_templateContext);
        const WorkflowConfiguration::Triggers& triggers = workflow.getTriggers();
        if (!triggers.internal.isEmpty())
            m_eventWorkflows.insert(triggers.internal, path);
        const int method = workflow.configuration().restMethod();
        if (method >= 0 && !triggers.url.isEmpty())
            m_restWorkflows[tesk::protocol::FrontendMsg_Head_Method(method)].append({path, &workflow.configuration()});
    }
}

void WorkflowFactory::setServices(tesk::ServiceRegistry* services)
{
    m_templateContext.m_services = services;
}

WorkflowContext WorkflowFactory::getTemplateContext() const
{
    return WorkflowContext(m_templateContext);
}

BaseWorkflow* WorkflowFactory::createWorkflow(WorkflowContext& context, const QString& name) const
{
    const QString path = shippedWorkflowPrefix + name;
    if (!m_workflows.contains(path))
        return nullptr;
    return new BaseWorkflow(path, context);
}

BaseWorkflow* WorkflowFactory::createWorkflow(WorkflowContext& context, const tesk::TESKEvent& event) const
{
    const auto it = m_eventWorkflows.constFind(event.event);
    if (it == m_eventWorkflows.cend())
        return nullptr;
    context.insert(event.data);
    return new BaseWorkflow(it.value(), context);
}

BaseWorkflow* WorkflowFactory::createWorkflow(WorkflowContext& context,
                                              const tesk::protocol::FrontendMsg_Head_Method& method,
                                              const std::string& url) const
{
    const auto candidates = m_restWorkflows.constFind(method);
    if (candidates == m_restWorkflows.cend())
        return nullptr;
    // A loader gives out one configuration per path for good, so on the
    // template's loader the one found at start stands for a new load.
    const bool known = context.m_loader && context.m_loader == m_templateContext.m_loader;
    for (const RestWorkflow& candidate : candidates.value()) {
        if (!known) {
            auto workflow = std::make_unique<BaseWorkflow>(candidate.path, context);
            if (workflow->canHandle(method, url))
                return workflow.release();
            continue;
        }
        WorkflowConfigurationLoader::logLoad(candidate.path);
        if (candidate.configuration->canHandle(method, url))
            return new BaseWorkflow(*candidate.configuration, context);
    }
    return nullptr;
}

QStringList WorkflowFactory::validateWorkflow(const QJsonObject& definition)
{
    std::lock_guard locker(m_validationLock);
    try {
        const std::unique_ptr<WorkflowConfiguration> configuration =
            WorkflowConfigurationLoader::parseUncached(definition);
        // Copied element by element: a plain copy would share the validator's
        // buffer, which the next validation reuses while this caller reads.
        QStringList errors;
        errors.append(m_validator.validateWorkflow(configuration.get(), WorkflowValidator::TriggerUse::CheckOnly));
        return errors;
    } catch (const Exception& e) {
        return {e.message()};
    }
}

void WorkflowFactory::validateWorkflows()
{
    std::lock_guard locker(m_validationLock);
    QStringList errors;
    for (const QString& path : std::as_const(m_workflows))
        errors.append(m_validator.validateWorkflow(m_templateContext.m_loader->load(path)));
    if (!errors.isEmpty())
        throw Exception(errors.join(QLatin1Char('\n')), 0);
}

QList<BaseWorkflow*> WorkflowFactory::getWorkflows()
{
    QList<BaseWorkflow*> workflows;
    for (const QString& path : std::as_const(m_workflows)) {
        if (!path.endsWith(QLatin1String("/internal.workflow")))
            workflows.append(new BaseWorkflow(path, m_templateContext));
    }
    return workflows;
}

} // namespace tesk::workflow
