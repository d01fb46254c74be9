#pragma once

#include "BackendMsg.pb.h"
#include "FrontendMsg.pb.h"

#include "common/foundation/exception.h"
#include "common/foundation/teskevent.h"
#include "common/foundation/thread/pooledrun.h"
#include "communication/frontendtimeout.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/restworkflowexecutor.h"
#include "workflow/shippedworkflows.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"
#include "support/eventreceiver.h"
#include "support/restsocketpeer.h"
#include "workflowtestsupport.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDirIterator>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the tests of the front-end exchange share beside the front end's
// socket side (support/restsocketpeer.h): request messages, the test blocks
// that reply and read bodies, and the definitions under ":/workflows/exec"
// and ":/workflows/blocks".
namespace exchangetest {

using tesk::protocol::BackendMsg;
using tesk::protocol::FrontendMsg;
using tesk::protocol::FrontendMsg_Head;

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline FrontendMsg headMessage(FrontendMsg_Head::Method method, const std::string& url, const Pairs& headers = {},
                               const Pairs& query = {}, const std::string& source = "10.0.0.5")
{
    FrontendMsg message;
    FrontendMsg_Head* head = message.mutable_head();
    head->set_method(method);
    head->set_url(url);
    head->set_source(source);
    for (const auto& [key, value] : headers) {
        auto* pair = head->add_headers();
        pair->set_key(key);
        pair->set_value(value);
    }
    for (const auto& [key, value] : query) {
        auto* pair = head->add_query_parameters();
        pair->set_key(key);
        pair->set_value(value);
    }
    return message;
}

// An empty piece carries no data field, as the front end sends it.
inline FrontendMsg chunkMessage(const std::string& data, bool last)
{
    FrontendMsg message;
    message.mutable_body()->set_last_chunk(last);
    if (!data.empty())
        message.mutable_body()->set_data(data);
    return message;
}

// The JSON object a reply body carries.
inline QJsonObject bodyObject(const BackendMsg& reply)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply.response().body())).object();
}

// Serves one request through a REST executor on a fresh socket pair, as the
// front end would hand it over; the first reply frame, or nothing when none
// came in time. Returns once the run has ended.
inline std::optional<BackendMsg> serveRequest(tesk::workflow::WorkflowFactory* factory, const FrontendMsg& request)
{
    SocketPair pair;
    const FrontendPeer peer(pair.frontend);
    tesk::workflow::RestWorkflowExecutor executor(pair.takeCore(), factory, {});
    executor.start();
    std::optional<BackendMsg> reply;
    if (peer.send(request))
        reply = peer.read();
    executor.wait(QDeadlineTimer(20000));
    return reply;
}

// Serves one request as serveRequest() does, handing the body over in the
// pieces the run asks for (the last one marked); the first reply frame. The
// front end then closes its side, as it does after a reply, so the run ends
// at once. The run's context starts with the values given.
inline std::optional<BackendMsg> serveRequestWithBody(tesk::workflow::WorkflowFactory* factory,
                                                      const FrontendMsg& request, const std::string& body,
                                                      const QVariantMap& values = {})
{
    SocketPair pair;
    const FrontendPeer peer(pair.frontend);
    tesk::workflow::RestWorkflowExecutor executor(pair.takeCore(), factory, values);
    executor.start();
    std::optional<BackendMsg> reply;
    if (peer.send(request)) {
        size_t offset = 0;
        while (std::optional<BackendMsg> message = peer.read()) {
            if (!message->has_body_request()) {
                reply = std::move(message);
                break;
            }
            const std::string piece = body.substr(offset, size_t(message->body_request().size()));
            offset += piece.size();
            if (!peer.send(chunkMessage(piece, offset >= body.size())))
                break;
        }
    }
    ::close(std::exchange(pair.frontend, -1));
    executor.wait(QDeadlineTimer(20000));
    return reply;
}

// Events the test blocks report from their run threads.
class Probe
{
public:
    static Probe& instance()
    {
        static Probe probe;
        return probe;
    }

    void reset()
    {
        std::lock_guard locker(m_mutex);
        m_events.clear();
        m_released = false;
        m_lastRun = nullptr;
    }

    // The executor of the latest lingering run.
    void setLastRun(tesk::PooledRun* run)
    {
        std::lock_guard locker(m_mutex);
        m_lastRun = run;
    }
    tesk::PooledRun* lastRun() const
    {
        std::lock_guard locker(m_mutex);
        return m_lastRun;
    }

    void record(const QString& event)
    {
        std::lock_guard locker(m_mutex);
        m_events.append(event);
        m_changed.notify_all();
    }

    QStringList events() const
    {
        std::lock_guard locker(m_mutex);
        return m_events;
    }

    bool waitFor(const QString& event, int timeoutMs = 10000)
    {
        std::unique_lock locker(m_mutex);
        return m_changed.wait_for(locker, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_events.contains(event); });
    }

    // Lets lingering blocks end.
    void release()
    {
        std::lock_guard locker(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

    // Waits until released or the time is up; true when released.
    bool waitForRelease(int timeoutMs)
    {
        std::unique_lock locker(m_mutex);
        return m_changed.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&] { return m_released; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QStringList m_events;
    bool m_released = false;
    tesk::PooledRun* m_lastRun = nullptr;
};

using tesk::workflow::BlockOption;
using tesk::workflow::WorkflowContext;

// Replies with the run's text variables as a JSON object, in "parts" frames
// (the later ones carry "part <n>"), with status "code" (200 when absent).
class ContextReplyBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ContextReplyBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("code"), BlockOption::Optional, BlockOption::Literal, BlockOption::Number);
        addBlockOption(QStringLiteral("parts"), BlockOption::Optional, BlockOption::Literal, BlockOption::Number);
    }
    static QString blockName() { return QStringLiteral("ContextReply"); }

    bool run() override
    {
        QJsonObject variables;
        for (auto it = m_context.m_variables.cbegin(); it != m_context.m_variables.cend(); ++it) {
            if (it.value().typeId() == QMetaType::QString)
                variables.insert(it.key(), it.value().toString());
        }
        const int code = m_options.value(QStringLiteral("code"), 200).toInt();
        const int parts = m_options.value(QStringLiteral("parts"), 1).toInt();
        sendRestMessage(code, QJsonDocument(variables).toJson(QJsonDocument::Compact).toStdString(), parts == 1, {});
        for (int part = 2; part <= parts; ++part)
            sendRestMessage(code, "part " + std::to_string(part), part == parts, {});
        return true;
    }
};

// Reads the request body to its last piece and replies with it and the
// number of pieces in "X-Chunks"; a failure leaves its text in "test.error".
class ReadBodyBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ReadBodyBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("ReadBody"); }

    bool run() override
    {
        std::string body;
        int chunks = 0;
        for (bool last = false; !last;) {
            const std::unique_ptr<tesk::protocol::FrontendMsg_DataChunk> chunk(readBodyChunk());
            body += chunk->data();
            last = chunk->last_chunk();
            ++chunks;
        }
        sendRestMessage(200, body, true, {{QStringLiteral("X-Chunks"), QString::number(chunks)}});
        return true;
    }
    void handleException(const tesk::Exception& exception) override
    {
        m_context.insert(QStringLiteral("test.error"), exception.message());
    }
};

// Replies 500 with the text of "test.error".
class ErrorReplyBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ErrorReplyBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("ErrorReply"); }

    bool run() override
    {
        sendRestMessage(500, m_context.m_variables.value(QStringLiteral("test.error")).toString().toStdString(), true,
                        {});
        return true;
    }
};

// Reports "awaiting stop", waits (at most 10 s) until its thread is asked to
// stop and only then replies; reports what the reply threw.
class AwaitStopBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit AwaitStopBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("AwaitStop"); }

    bool run() override
    {
        Probe::instance().record(QStringLiteral("awaiting stop"));
        for (int waited = 0; !isInterrupted() && waited < 10000; waited += 5)
            QThread::msleep(5);
        sendRestMessage(200, "late", true, {});
        Probe::instance().record(QStringLiteral("reply sent"));
        return true;
    }
    void handleException(const tesk::Exception& exception) override { Probe::instance().record(exception.message()); }
};

// Ignores stop requests: reports "lingering" (and its executor) and runs
// until the probe is released (at most 15 s).
class LingerBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit LingerBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("Linger"); }

    bool run() override
    {
        Probe::instance().setLastRun(tesk::PooledRun::current());
        Probe::instance().record(QStringLiteral("lingering"));
        Probe::instance().waitForRelease(15000);
        Probe::instance().record(QStringLiteral("released"));
        return true;
    }
};

// Replies with the address of the thread its executor object belongs to:
// the thread that started the run.
class StarterThreadReplyBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit StarterThreadReplyBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("StarterThreadReply"); }

    bool run() override
    {
        const auto starter = reinterpret_cast<quintptr>(tesk::PooledRun::current()->thread());
        sendRestMessage(200, std::to_string(starter), true, {});
        return true;
    }
};

// Succeeds when the QObject in "object" has no parent and belongs to the
// run's thread.
class ObjectProbeBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ObjectProbeBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("ObjectProbe"); }

    bool run() override
    {
        QObject* object = m_context.m_variables.value(QStringLiteral("object")).value<QObject*>();
        return object && !object->parent() && object->thread() == QThread::currentThread();
    }
};

// Records its "mark" with the probe: shows which way a run went after its
// reply closed the channel.
class NoteBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit NoteBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("mark"), BlockOption::Required, BlockOption::Literal, BlockOption::String);
    }
    static QString blockName() { return QStringLiteral("Note"); }

    bool run() override
    {
        Probe::instance().record(m_options.value(QStringLiteral("mark")).toString());
        return true;
    }
};

// Rejects the request with RestException "code" "message".
class DenyBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit DenyBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("code"), BlockOption::Required, BlockOption::Literal, BlockOption::Number);
        addBlockOption(QStringLiteral("message"), BlockOption::Required, BlockOption::Literal, BlockOption::String);
    }
    static QString blockName() { return QStringLiteral("Deny"); }

    bool run() override
    {
        throw tesk::RestException(m_options.value(QStringLiteral("code")).toInt(),
                                  m_options.value(QStringLiteral("message")).toString());
    }
};

// Every test block the definitions under ":/workflows/exec" and
// ":/workflows/blocks" use.
inline void addExchangeBlocks(tesk::workflow::WorkflowBlockRegistry& registry)
{
    registry.addBlock<NoteBlock>();
    registry.addBlock<DenyBlock>();
    registry.addBlock<ContextReplyBlock>();
    registry.addBlock<ReadBodyBlock>();
    registry.addBlock<ErrorReplyBlock>();
    registry.addBlock<AwaitStopBlock>();
    registry.addBlock<LingerBlock>();
    registry.addBlock<StarterThreadReplyBlock>();
    registry.addBlock<ObjectProbeBlock>();
}

// The by-name lookup of the invalid-request definition is fixed to
// ":/workflows/", so the exchange tests build their factory over that
// folder and leave out every definition but those of their own folder
// (and, on request, the shipped invalid-request definition).
inline QStringList exchangeExclusions(bool withInvalidRequest, const QString& folder)
{
    tesk::workflow::initShippedWorkflows();
    const QString invalidRequest = QStringLiteral(":/workflows/invalid_rest_request.workflow");
    QStringList excluded;
    QDirIterator walk(QStringLiteral(":/workflows"), QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        if (path.startsWith(QStringLiteral(":/workflows/%1/").arg(folder)))
            continue;
        if (path == invalidRequest && withInvalidRequest)
            continue;
        excluded.append(path);
    }
    return excluded;
}

// The registry and factory of the exchange tests: the generic blocks, every
// test block, and the definitions under ":/workflows/<folder>" plus, unless
// left out, the shipped invalid-request definition.
class ExchangeWorkflows
{
public:
    explicit ExchangeWorkflows(bool withInvalidRequest = true, const QString& folder = QStringLiteral("exec"))
    {
        registry.addBlock<workflowtest::PassBlock>();
        registry.addBlock<workflowtest::RecordBlock>();
        addExchangeBlocks(registry);
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/workflows"), &registry,
                                                                    exchangeExclusions(withInvalidRequest, folder));
    }

    tesk::workflow::WorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
};

using testsupport::EventReceiver;

} // namespace exchangetest
