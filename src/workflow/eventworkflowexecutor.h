#pragma once

#include "common/foundation/teskevent.h"
#include "workflow/workflowexecutor.h"

#include <QtCore/QPointer>
#include <QtCore/QVariantMap>

namespace tesk::workflow {

class WorkflowFactory;

// Serves one internal event: runs the workflow whose internal trigger names
// the event, with the event's data as variables, and afterwards posts the
// reply event (the data plus "workflow.result") to the event's replyTo
// object when it has one, on that object's thread. A replyTo deleted while
// the workflow runs gets nothing.
class EventWorkflowExecutor : public WorkflowExecutor
{
    Q_OBJECT

public:
    // Copies the event; its replyTo must exist now. The context is a copy of
    // the factory's template (not owned) with the extra values inserted; the
    // event's data, inserted when the workflow is chosen, win over extra
    // values of the same name.
    EventWorkflowExecutor(const tesk::TESKEvent& event, WorkflowFactory* factory, const QVariantMap& extraValues);
    ~EventWorkflowExecutor() override;

Q_SIGNALS:
    // Takes the reply to the replyTo object's thread. Connected there with
    // replyTo as context, so that Qt drops it when replyTo is deleted first.
    void reply_signal(const QString& event, const QVariantMap& data, QPrivateSignal);

protected:
    // Chooses the workflow and takes over the QObjects the data carry: they
    // lose their parent and move to the executor's thread, so only objects
    // without thread affinity can be passed.
    bool preProcess() override;
    // Posts the reply event.
    bool postProcess() override;

private:
    tesk::TESKEvent m_event;
    WorkflowFactory* m_factory;
    // The event's replyTo; null once it is deleted.
    QPointer<QObject> m_replyTo;
};

} // namespace tesk::workflow
