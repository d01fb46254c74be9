#pragma once

#include "workflow/workflowexecutor.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::workflow {
class WorkflowFactory;
}

namespace tesk::core {

// Runs the workflow of one message the broker delivered, on a thread of the
// run pool. Built on the broker module's thread with its context complete:
// the add-to-context values, then the message's channel id, message id,
// redelivered flag, data id and "activated_by" = "message_queue". The
// executor owns the context; the factory (not owned) must outlive it.
//
// preProcess() chooses the workflow by the message's method id. A message
// it runs no workflow for is settled here, so that it does not hold one of
// the instance's delivery slots until the connection closes: rejected
// without requeue when no workflow exists for its method id, with requeue
// when a stop request came first, so another instance takes it. Without a
// broker client in the context's services it stays unsettled.
class MessageWorkflowExecutor : public tesk::workflow::WorkflowExecutor
{
    Q_OBJECT

public:
    // workflowPath is where the workflow of the scan-request messages is
    // read from; other paths than the shipped one serve tests.
    MessageWorkflowExecutor(const QVariantMap& message, tesk::workflow::WorkflowFactory* factory,
                            const QVariantMap& addToContext,
                            const QString& workflowPath = shippedMessageWorkflowPath());

    // ":/workflows/filescan_message.workflow".
    static QString shippedMessageWorkflowPath();

protected:
    bool preProcess() override;

private:
    tesk::workflow::BaseWorkflow* createMessageWorkflow() const;
    void settleUnrun(bool requeue) const;

    tesk::workflow::WorkflowFactory* m_factory;
    quint16 m_mid;
    quint16 m_channelId;
    quint64 m_messageId;
    QString m_workflowPath;
};

} // namespace tesk::core
