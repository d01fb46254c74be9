#pragma once

#include "workflow/workflowcontext.h"
#include "workflow/workflowvalidator.h"

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <mutex>
#include <string>

namespace tesk {
class ServiceRegistry;
class TESKEvent;
} // namespace tesk

namespace tesk::protocol {
enum FrontendMsg_Head_Method : int;
}

namespace tesk::workflow {

class BaseWorkflow;
class WorkflowBlockRegistry;
class WorkflowConfiguration;

// Knows every shipped workflow definition and turns a REST request, an
// internal event or a definition name into a workflow ready to run.
// Built, validated and given its services on one thread; after that the
// template context, the three createWorkflow forms and validateWorkflow may
// be called from any thread.
class WorkflowFactory : public QObject
{
    Q_OBJECT

public:
    // Finds the ".workflow" files under directory (minus the excluded paths)
    // and indexes their triggers; the registry (not owned) creates blocks.
    // Throws tesk::Exception when a definition cannot be loaded.
    WorkflowFactory(const QString& directory, WorkflowBlockRegistry* registry, const QStringList& excluded);
    ~WorkflowFactory() override;

    // Gives the template context the core's services (not owned).
    void setServices(tesk::ServiceRegistry* services);
    // A copy of the template context (depth 2, no variables).
    WorkflowContext getTemplateContext() const;

    // The new workflow (owned by the caller) of the definition
    // ":/workflows/<name>", or null.
    BaseWorkflow* createWorkflow(WorkflowContext& context, const QString& name) const;
    // The new workflow (owned by the caller) whose internal trigger names
    // the event, with the event's data copied into the context; null, and
    // the context unchanged, when none does.
    BaseWorkflow* createWorkflow(WorkflowContext& context, const tesk::TESKEvent& event) const;
    // The new workflow (owned by the caller) of the first definition of that
    // method whose URL pattern matches the whole URL (UTF-8), or null.
    BaseWorkflow* createWorkflow(WorkflowContext& context, const tesk::protocol::FrontendMsg_Head_Method& method,
                                 const std::string& url) const;

    // The problems of one definition given as JSON; empty when it is valid.
    // The definition is checked only: it enters no cache and its REST
    // trigger is not recorded. Any thread.
    QStringList validateWorkflow(const QJsonObject& definition);
    // Validates every definition found; throws tesk::Exception (code 0)
    // with all problems, one per line, when any is invalid.
    virtual void validateWorkflows();

    // A new workflow for every definition found except those named
    // "internal.workflow"; the caller owns them.
    QList<BaseWorkflow*> getWorkflows();

private:
    void initMaps();

    WorkflowContext m_templateContext;
    WorkflowValidator m_validator;
    QStringList m_workflows;
    QMap<QString, QString> m_eventWorkflows;
    // A REST definition with what the template's loader made of it, which a
    // request on a context with that loader is matched against without
    // making a workflow of every definition it tries.
    struct RestWorkflow
    {
        QString path;
        const WorkflowConfiguration* configuration = nullptr;
    };
    QMap<tesk::protocol::FrontendMsg_Head_Method, QList<RestWorkflow>> m_restWorkflows;
    // The validator keeps state for the validation under way.
    std::mutex m_validationLock;
};

} // namespace tesk::workflow
