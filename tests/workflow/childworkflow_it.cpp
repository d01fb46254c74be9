#include "exchangetestsupport.h"
#include "support/restsocketpeer.h"
#include "workflow/restworkflowexecutor.h"

#include <QtCore/QDeadlineTimer>

#include <gtest/gtest.h>

#include <memory>

using exchangetest::Probe;

namespace {

// Reports the depth of the context it runs on.
class DepthNoteBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit DepthNoteBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("DepthNote"); }
    bool run() override
    {
        Probe::instance().record(QStringLiteral("depth %1").arg(m_context.m_depth));
        return true;
    }
};

// A child workflow answers the request from the executor's thread: its
// context (depth 3) closes the channel that the executor's (depth 2) owns.
TEST(ChildWorkflowIT, ReplyOfAChildAnswersAndTheParentCannotReplyAgain)
{
    exchangetest::ExchangeWorkflows workflows(false, QStringLiteral("child"));
    workflows.registry.addBlock<DepthNoteBlock>();
    Probe::instance().reset();

    exchangetest::SocketPair pair;
    const exchangetest::FrontendPeer peer(pair.frontend);
    auto executor = std::make_unique<tesk::workflow::RestWorkflowExecutor>(pair.takeCore(), workflows.factory.get(),
                                                                           QVariantMap());
    executor->start();
    ASSERT_TRUE(peer.send(exchangetest::headMessage(exchangetest::FrontendMsg_Head::HTTP_GET, "/child/reply")));
    const auto reply = peer.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response().code(), 200);
    EXPECT_EQ(reply->response().body(), "from child");
    EXPECT_TRUE(reply->response().last());
    EXPECT_TRUE(peer.closedWithoutData());

    EXPECT_TRUE(Probe::instance().waitFor(QStringLiteral("again failed")));
    EXPECT_TRUE(executor->wait(QDeadlineTimer(20000)));
    EXPECT_EQ(Probe::instance().events(), (QStringList{"depth 3", "again failed"}));
}

} // namespace
