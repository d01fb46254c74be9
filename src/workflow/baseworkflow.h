#pragma once

#include "workflow/workflowconfiguration.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtCore/QWaitCondition>

#include <string>

namespace tesk::workflow {

class WorkflowContext;

// One workflow ready to run on one context: the parsed definition (shared,
// owned by the loader's cache) and the context (not owned). run() walks the
// blocks from "start" on the calling thread; a workflow object and its
// context belong to that thread.
class BaseWorkflow
{
public:
    // The definition file at path, through the context's loader. Throws
    // tesk::Exception when it cannot be loaded.
    BaseWorkflow(const QString& path, WorkflowContext& context);
    // A definition carried inline as a map; equal maps share one parse.
    // Throws tesk::Exception when it is malformed.
    BaseWorkflow(const QVariantMap& definition, WorkflowContext& context);
    // A configuration the context's loader gave out (it outlives the workflow).
    BaseWorkflow(const WorkflowConfiguration& configuration, WorkflowContext& context);
    virtual ~BaseWorkflow();
    BaseWorkflow(const BaseWorkflow&) = delete;
    BaseWorkflow& operator=(const BaseWorkflow&) = delete;

    // Runs the workflow to its end and leaves "workflow.result" in the
    // context. A tesk::Exception that escapes a block is logged and passed on.
    virtual void run();

    // Whether the REST trigger takes this request.
    bool canHandle(tesk::protocol::FrontendMsg_Head_Method method, const std::string& url) const;
    WorkflowContext& getContext() const { return *m_context; }
    const WorkflowConfiguration& configuration() const { return *m_configuration; }
    const WorkflowConfiguration::Triggers& getTriggers() const { return m_configuration->triggers(); }
    // The anchored URL pattern of the REST trigger.
    const QRegularExpression& getRegexp() const { return m_configuration->regexp(); }

    // Woken (all waiters) at the end of every run of the process. Waiters
    // hold a mutex of their own and check their condition again.
    static QWaitCondition wfFinishedWaitCondition;

private:
    void start();
    // The first transition of the block whose expression holds, -1 for the
    // default one.
    qsizetype chooseTransition(const WorkflowConfiguration::Block& block) const;

    WorkflowContext* m_context;
    const WorkflowConfiguration* m_configuration = nullptr;
};

} // namespace tesk::workflow
