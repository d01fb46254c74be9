/*
 * Turns one accepted socket into a chosen workflow whose context holds the request's data.
 * preProcess() keeps the connection in a local unique_ptr while it waits for the head, looks for
 * cancellation and stop requests, and asks the factory for a workflow; its early returns in that
 * stretch go through dropChannel(). Once a workflow is found, the raw channel pointer moves into
 * the context, and preProcess() no longer closes the connection itself. fillHeader() comes last
 * because it needs the URL pattern of the chosen workflow.
 */
#include "workflow/restworkflowexecutor.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "communication/frontendtimeout.h"
#include "communication/restchannel.h"
#include "rest/logcategory.h"
#include "workflow/baseworkflow.h"
#include "workflow/logcategory.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include "FrontendMsg.pb.h"

#include <QtCore/QRegularExpression>

#include <memory>

namespace tesk::workflow {

namespace {

// Indexed by FrontendMsg_Head_Method.
const char* const methodLookUpTable[] = {"GET", "POST", "PUT", "DELETE", "HEAD"};

QString methodName(tesk::protocol::FrontendMsg_Head_Method method)
{
    // A value outside the table yields a null string instead of a read past its end: 4 gives
    // "HEAD", 5 gives QString().
    const int index = static_cast<int>(method);
    if (index < 0 || index >= int(std::size(methodLookUpTable)))
        return QString();
    return QString::fromLatin1(methodLookUpTable[index]);
}

// Closes the connection of a channel no workflow has taken over.
void dropChannel(std::unique_ptr<tesk::communication::RestChannel>& channel)
{
    channel->closeSocket();
    channel.reset();
}

} // namespace

google::protobuf::Message* createEmptyRequestMessage()
{
    return new tesk::protocol::FrontendMsg;
}

// Names chosen by the client sit behind a "rest.header." or "rest.query." prefix, so a header
// called "source" becomes "rest.header.source" and does not replace the "source" written at the
// end.
void fillHeader(WorkflowContext* context, const tesk::protocol::FrontendMsg_Head& head,
                const QRegularExpression& urlPattern)
{
    const QString url = QString::fromStdString(head.url());
    context->insert(QStringLiteral("rest.method"), methodName(head.method()));
    context->insert(QStringLiteral("rest.url"), url);
    for (const auto& header : head.headers()) {
        context->insert(QStringLiteral("rest.header.") + QString::fromStdString(header.key()),
                        QString::fromStdString(header.value()));
    }
    for (const auto& parameter : head.query_parameters()) {
        context->insert(QStringLiteral("rest.query.") + QString::fromStdString(parameter.key()),
                        QString::fromStdString(parameter.value()));
    }
    // Most routes capture nothing, and a match would then add nothing.
    if (urlPattern.captureCount() > 0) {
        const QRegularExpressionMatch match = urlPattern.match(url);
        // Group 0 is the whole match, so counting starts at 1. Without a match lastCapturedIndex()
        // is -1 and nothing is added. Trailing groups that took no part are left out:
        // "^/a/(\d+)(/x)?$" on "/a/7" sets only "rest.params.1", to "7".
        for (int group = 1; group <= match.lastCapturedIndex(); ++group)
            context->insert(QStringLiteral("rest.params.%1").arg(group), match.captured(group));
    }
    const QString source = QString::fromStdString(head.source());
    context->insert(QStringLiteral("source"), source);
    TESK_LOG(Log::DEBUG, 69, logCategory(), QStringLiteral("Parsed source address"),
             Log::createLogParameter(QStringLiteral("source"), source));
}

// The descriptor is only stored here; preProcess() builds the channel from it and does the
// waiting.
RestWorkflowExecutor::RestWorkflowExecutor(quint64 descriptor, WorkflowFactory* factory,
                                           const QVariantMap& extraValues,
                                           std::shared_ptr<tesk::communication::ConnectionKeeper> keeper)
    : WorkflowExecutor(new WorkflowContext(factory->getTemplateContext()), nullptr, false)
    , m_descriptor(descriptor)
    , m_factory(factory)
    , m_keeper(std::move(keeper))
{
    m_context->insert(extraValues);
}

RestWorkflowExecutor::~RestWorkflowExecutor() = default;

// Returns true only with m_workflow set and the request variables in the context. An Exception
// from the read closes the connection and is passed on to the caller.
bool RestWorkflowExecutor::preProcess()
{
    auto channel = std::make_unique<tesk::communication::RestChannel>(static_cast<int>(m_descriptor),
                                                                        &createEmptyRequestMessage, m_keeper);
    // Owns the message for the whole method: head further down is a reference into it, so it must
    // not be reset before fillHeader() is done.
    std::unique_ptr<google::protobuf::Message> received;
    try {
        received.reset(channel->waitForRead(2 * tesk::communication::getFrontendTimeout()));
    } catch (const Exception&) {
        dropChannel(channel);
        throw;
    }
    if (!received) {
        TESK_LOG(Log::DEBUG, 4753, rest::logCategory(),
                 QStringLiteral("RestBackend: No request arrived within the given timeout"),
                 Log::createLogParameter(QStringLiteral("channel"), channel->getId()));
        dropChannel(channel);
        return false;
    }
    setObjectName(QStringLiteral("WF-%1").arg(channel->getId()));
    // The cast holds because the channel was given createEmptyRequestMessage() as its factory, and
    // that makes nothing but FrontendMsg objects.
    const auto* message = static_cast<const tesk::protocol::FrontendMsg*>(received.get());
    // A client that left as its held request was answered: nothing waits
    // for anything on this connection any more.
    if (message->cancel()) {
        dropChannel(channel);
        return false;
    }
    // The wait above can be long, so a stop may have been requested meanwhile; the channel is
    // still local and has to be closed here.
    if (isInterruptionRequested()) {
        TESK_LOG(Log::DEBUG, 4754, logCategory(), QStringLiteral("Workflow executor requested to stop"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), static_cast<QObject*>(this)));
        dropChannel(channel);
        return false;
    }

    const tesk::protocol::FrontendMsg_Head& head = message->head();
    if (head.body_follows())
        channel->expectUnaskedPiece();
    m_workflow = m_factory->createWorkflow(*m_context, head.method(), head.url());
    if (!m_workflow) {
        TESK_LOG(Log::ERROR, 1870, logCategory(), QStringLiteral("No workflow available for REST request."),
                 Log::createLogParameter(QStringLiteral("method"), static_cast<int>(head.method())),
                 Log::createLogParameter(QStringLiteral("url"), head.url()));
        // This overload picks a definition by name instead of by method and URL. If it succeeds,
        // the request goes on as usual, and fillHeader() uses the pattern of this fallback
        // workflow.
        m_workflow = m_factory->createWorkflow(*m_context, QStringLiteral("invalid_rest_request.workflow"));
        if (!m_workflow) {
            TESK_LOG(Log::ERROR, 1871, logCategory(), QStringLiteral("No workflow found to handle invalid requests"));
            dropChannel(channel);
            return false;
        }
    }

    // From here on the context owns the connection and closes it at the end.
    m_context->m_restChannel = channel.release();
    // Unlike the check before the workflow was chosen, this one needs no dropChannel(): the local
    // pointer is already empty and the context owns the connection.
    if (isInterruptionRequested()) {
        TESK_LOG(Log::DEBUG, 4755, logCategory(), QStringLiteral("Workflow executor requested to stop"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), static_cast<QObject*>(this)));
        return false;
    }
    TESK_LOG(Log::DEBUG, 37, logCategory(), QStringLiteral("Parsing REST request"),
             Log::createLogParameter(QStringLiteral("workflow_id"), static_cast<QObject*>(this)));
    fillHeader(m_context, head, m_workflow->getRegexp());
    return true;
}

} // namespace tesk::workflow
