#pragma once

#include "workflow/workflowexecutor.h"

#include <QtCore/QVariantMap>

#include <memory>

class QRegularExpression;

namespace google::protobuf {
class Message;
}

namespace tesk::protocol {
class FrontendMsg_Head;
}

namespace tesk::communication {
class ConnectionKeeper;
}

namespace tesk::workflow {

class WorkflowFactory;

// Serves one front-end connection: reads the request head from the
// accepted socket, chooses the workflow by method and URL (the definition
// "invalid_rest_request.workflow" when none matches) and puts the request
// into the run's variables. The run's context owns the connection from then
// on and closes it when the run ends; every earlier way out closes it too.
class RestWorkflowExecutor : public WorkflowExecutor
{
    Q_OBJECT

public:
    // Takes over the descriptor. The context is a copy of the factory's
    // template (not owned) with the extra values inserted. The keeper, when
    // there is one, takes the connection over once its reply is out.
    RestWorkflowExecutor(quint64 descriptor, WorkflowFactory* factory, const QVariantMap& extraValues,
                         std::shared_ptr<tesk::communication::ConnectionKeeper> keeper = nullptr);
    ~RestWorkflowExecutor() override;

protected:
    bool preProcess() override;

private:
    quint64 m_descriptor;
    WorkflowFactory* m_factory;
    std::shared_ptr<tesk::communication::ConnectionKeeper> m_keeper;
};

// A new, empty FrontendMsg owned by the caller: the REST channel's message factory.
google::protobuf::Message* createEmptyRequestMessage();

// Writes the request variables of the head into the context: "rest.method",
// "rest.url", "rest.header.<name>", "rest.query.<name>", "rest.params.<n>"
// (the capture groups of the URL pattern) and "source". A name given twice
// keeps its last value.
void fillHeader(WorkflowContext* context, const tesk::protocol::FrontendMsg_Head& head,
                const QRegularExpression& urlPattern);

} // namespace tesk::workflow
