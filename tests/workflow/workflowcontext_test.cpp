/*
 * Checks what copied workflow contexts share, what they keep apart, and which of them closes and
 * deletes the REST channel. Each copy is one level deeper than its source, and the depth decides:
 * the root at 1 leaves the channel alone, the context at 2 owns it, and deeper ones may close it
 * but not delete it. The channel tests run over a real socket pair, with a thread as the front
 * end, a counter for deletions and probes on the descriptor. The front end closes its side only
 * once it has seen the half-close, so it must be started before the context closes.
 */
#include "FrontendMsg.pb.h"
#include "communication/restchannel.h"
#include "support/descriptors.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using tesk::communication::RestChannel;
using tesk::workflow::WorkflowConfigurationLoader;
using tesk::workflow::WorkflowContext;

namespace {

TEST(WorkflowContextTest, FreshContextIsEmptyAtDepthOne)
{
    const WorkflowContext context;
    EXPECT_EQ(context.m_services, nullptr);
    EXPECT_EQ(context.m_blockRegistry, nullptr);
    EXPECT_EQ(context.m_loader, nullptr);
    EXPECT_EQ(context.m_restChannel, nullptr);
    EXPECT_TRUE(context.m_variables.isEmpty());
    EXPECT_EQ(context.m_depth, 1);
}

TEST(WorkflowContextTest, CopiesShareServicesAndLoaderAndCountDepth)
{
    WorkflowContext root;
    root.m_loader = std::make_shared<WorkflowConfigurationLoader>();
    // The address is only a marker: it is compared and never dereferenced, so no registry has to
    // exist.
    const auto* registry = reinterpret_cast<tesk::workflow::WorkflowBlockRegistry*>(0x10);
    root.m_blockRegistry = const_cast<tesk::workflow::WorkflowBlockRegistry*>(registry);
    {
        const WorkflowContext child(root);
        const WorkflowContext grandChild(child);
        EXPECT_EQ(child.m_depth, 2);
        EXPECT_EQ(grandChild.m_depth, 3);
        EXPECT_EQ(grandChild.m_loader, root.m_loader);
        EXPECT_EQ(grandChild.m_blockRegistry, registry);
        // Root, child and grandchild each hold one reference. Leaving the scope drops two of them,
        // which brings the count back to 1.
        EXPECT_EQ(root.m_loader.use_count(), 3);
    }
    EXPECT_EQ(root.m_loader.use_count(), 1);
}

// A copy takes the variables as they are at that moment. Later inserts on either side stay there,
// even for a key that both have.
TEST(WorkflowContextTest, CopyVariablesAreIndependentBothWays)
{
    WorkflowContext parent;
    parent.insert(QStringLiteral("shared"), 1);
    WorkflowContext child(parent);
    EXPECT_EQ(child.m_variables.value(QStringLiteral("shared")), QVariant(1));

    child.insert(QStringLiteral("shared"), 2);
    child.insert(QStringLiteral("childOnly"), true);
    parent.insert(QStringLiteral("parentOnly"), true);

    EXPECT_EQ(parent.m_variables.value(QStringLiteral("shared")), QVariant(1));
    EXPECT_FALSE(parent.m_variables.contains(QStringLiteral("childOnly")));
    EXPECT_FALSE(child.m_variables.contains(QStringLiteral("parentOnly")));
}

TEST(WorkflowContextTest, InsertingAMapReplacesItsKeysOnly)
{
    WorkflowContext context;
    context.insert(QStringLiteral("a"), 1);
    context.insert(QStringLiteral("b"), 2);
    // Merging overwrites "b", including its type, adds "c" and leaves "a" as it was.
    context.insert(QVariantMap{{QStringLiteral("b"), QStringLiteral("two")}, {QStringLiteral("c"), 3}});
    const QVariantMap expected{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("two")},
                               {QStringLiteral("c"), 3}};
    EXPECT_EQ(context.m_variables, expected);
}

// A dot in a key has no meaning for storage: "rest.header.apikey" and the nested map under "rest"
// exist side by side, and neither changes the other.
TEST(WorkflowContextTest, DottedKeysAreFlat)
{
    WorkflowContext context;
    context.insert(QStringLiteral("rest.header.apikey"), QStringLiteral("flat"));
    context.insert(QStringLiteral("rest"),
                   QVariantMap{{QStringLiteral("header"), QVariantMap{{QStringLiteral("apikey"), QStringLiteral("nested")}}}});
    EXPECT_EQ(context.m_variables.value(QStringLiteral("rest.header.apikey")), QVariant(QStringLiteral("flat")));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("rest.header")));
}

TEST(WorkflowContextTest, ClosingWithoutAChannelDoesNothing)
{
    WorkflowContext context;
    context.closeRestChannel();
    RestChannel* channel = nullptr;
    WorkflowContext::deleteChannel(channel);
    EXPECT_EQ(channel, nullptr);
    EXPECT_EQ(context.m_restChannel, nullptr);
}

// A channel over one end of a socket pair whose destruction the test sees.
class TrackedChannel : public RestChannel
{
public:
    // The message factory returns a new FrontendMsg on each call. The counter is borrowed and must
    // outlive the channel, whose destructor writes to it.
    TrackedChannel(int fd, std::atomic<int>* deletions)
        : RestChannel(fd, [] () -> google::protobuf::Message* { return new tesk::protocol::FrontendMsg; })
        , m_deletions(deletions)
    {
    }
    ~TrackedChannel() override { ++*m_deletions; }

private:
    std::atomic<int>* m_deletions;
};

using testsupport::descriptorClosedWithin;
using testsupport::descriptorOpen;

// The front end's end of the pair: sends a few bytes, then reads until the
// core half-closes and closes in turn.
class FrontEnd
{
public:
    explicit FrontEnd(int fd)
        : m_fd(fd)
    {
    }
    // The join comes first because the thread uses and resets m_fd, and because destroying a
    // std::thread that is still joinable ends the process.
    ~FrontEnd()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd != -1)
            ::close(m_fd);
    }

    // Whether the core's side has written nothing and not half-closed.
    bool seesNothing() const
    {
        // A zero timeout makes poll answer at once. POLLIN is reported for data and for end of
        // stream alike, so a result of 0 rules out both.
        pollfd watched{m_fd, POLLIN, 0};
        return ::poll(&watched, 1, 0) == 0;
    }

    void closeWhenCoreHalfCloses()
    {
        const char pending[] = "unread";
        // Leaves 7 bytes, the terminating zero included, unread on the core's side, so that
        // closing has something to drain. MSG_NOSIGNAL turns a broken pipe into an error instead
        // of a signal.
        ASSERT_EQ(::send(m_fd, pending, sizeof pending, MSG_NOSIGNAL), ssize_t(sizeof pending));
        m_thread = std::thread([this] {
            char byte;
            for (;;) {
                pollfd watched{m_fd, POLLIN, 0};
                // After ten seconds without an event the thread gives up and the flag stays false,
                // so a missing half-close fails the test instead of hanging it.
                if (::poll(&watched, 1, 10000) != 1)
                    return;
                const ssize_t got = ::recv(m_fd, &byte, 1, 0);
                // On a stream socket, 0 bytes means that the peer has shut down its sending side.
                if (got == 0) {
                    m_sawHalfClose = true;
                    break;
                }
                if (got < 0)
                    return;
            }
            ::close(m_fd);
            // Keeps the destructor from closing the same number again, which might belong to
            // another descriptor by then.
            m_fd = -1;
        });
    }

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    bool sawHalfClose() const { return m_sawHalfClose; }

private:
    // Has no lock: the tests touch it only before the thread starts or after it has been joined.
    int m_fd;
    std::thread m_thread;
    std::atomic<bool> m_sawHalfClose{false};
};

class WorkflowContextChannelIT : public testing::Test
{
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        m_coreFd = fds[0];
        m_frontEnd = std::make_unique<FrontEnd>(fds[1]);
    }

    void TearDown() override
    {
        // Joins the thread and closes the front end's side before the core's descriptor is looked
        // at.
        m_frontEnd.reset();
        if (descriptorOpen(m_coreFd) && !m_coreClosed)
            ::close(m_coreFd);
    }

    // The test's own clean-up of a channel the context must not have closed.
    void closeLeftOpenChannel(RestChannel* channel)
    {
        channel->closeSocket();
        m_coreClosed = true;
        delete channel;
    }

    int m_coreFd = -1;
    // Set once a channel has closed the descriptor. The number may have been reused since, so
    // being open is not enough reason for TearDown to close it.
    bool m_coreClosed = false;
    std::unique_ptr<FrontEnd> m_frontEnd;
    std::atomic<int> m_deletions{0};
};

TEST_F(WorkflowContextChannelIT, DepthTwoHalfClosesDrainsAndDeletesItsChannel)
{
    const WorkflowContext root;
    auto* context = new WorkflowContext(root);
    ASSERT_EQ(context->m_depth, 2);
    context->m_restChannel = new TrackedChannel(m_coreFd, &m_deletions);

    m_frontEnd->closeWhenCoreHalfCloses();
    // The context lives on the heap so that the test picks the moment of its destruction, which is
    // what closes the channel here.
    delete context;
    m_coreClosed = true;
    m_frontEnd->join();

    EXPECT_TRUE(m_frontEnd->sawHalfClose());
    EXPECT_EQ(m_deletions.load(), 1);
    EXPECT_TRUE(descriptorClosedWithin(m_coreFd));
}

// Destroying the root must neither delete the channel nor send or shut down anything on its
// socket, so the test has to clean up itself.
TEST_F(WorkflowContextChannelIT, DepthOneNeverClosesTheChannel)
{
    auto* channel = new TrackedChannel(m_coreFd, &m_deletions);
    {
        WorkflowContext root;
        root.m_restChannel = channel;
    }
    EXPECT_EQ(m_deletions.load(), 0);
    EXPECT_TRUE(descriptorOpen(m_coreFd));
    EXPECT_TRUE(m_frontEnd->seesNothing());
    closeLeftOpenChannel(channel);
}

TEST_F(WorkflowContextChannelIT, DepthThreeLeavesTheChannelToDepthTwo)
{
    const WorkflowContext root;
    auto* executorContext = new WorkflowContext(root);
    executorContext->m_restChannel = new TrackedChannel(m_coreFd, &m_deletions);
    {
        // The copies at depth 3 and 4 hold the same channel pointer, and their destruction at the
        // end of this scope must leave it untouched.
        const WorkflowContext child(*executorContext);
        ASSERT_EQ(child.m_depth, 3);
        EXPECT_EQ(child.m_restChannel, executorContext->m_restChannel);
        const WorkflowContext grandChild(child);
        ASSERT_EQ(grandChild.m_depth, 4);
    }
    EXPECT_EQ(m_deletions.load(), 0);
    EXPECT_TRUE(descriptorOpen(m_coreFd));
    EXPECT_TRUE(m_frontEnd->seesNothing());

    m_frontEnd->closeWhenCoreHalfCloses();
    delete executorContext;
    m_coreClosed = true;
    m_frontEnd->join();
    EXPECT_TRUE(m_frontEnd->sawHalfClose());
    EXPECT_EQ(m_deletions.load(), 1);
}

TEST_F(WorkflowContextChannelIT, ClosingAtDepthThreeLeavesTheDeletionToDepthTwo)
{
    const WorkflowContext root;
    auto* executorContext = new WorkflowContext(root);
    executorContext->m_restChannel = new TrackedChannel(m_coreFd, &m_deletions);
    {
        WorkflowContext child(*executorContext);
        m_frontEnd->closeWhenCoreHalfCloses();
        // Closing through the child shuts the shared socket but clears only the child's own
        // pointer, so the second call below finds nothing to close.
        child.closeRestChannel();
        m_frontEnd->join();
        EXPECT_TRUE(m_frontEnd->sawHalfClose());
        EXPECT_EQ(child.m_restChannel, nullptr);
        child.closeRestChannel();
    }
    m_coreClosed = true;
    EXPECT_TRUE(descriptorClosedWithin(m_coreFd));
    EXPECT_EQ(m_deletions.load(), 0);
    // The owner still points to it and finds it closed.
    ASSERT_NE(executorContext->m_restChannel, nullptr);
    EXPECT_EQ(executorContext->m_restChannel->socketDescriptor(), -1);

    // Deleting the owner frees the channel object, although its socket was closed long before, and
    // frees it exactly once.
    delete executorContext;
    EXPECT_EQ(m_deletions.load(), 1);
}

TEST_F(WorkflowContextChannelIT, ClosingTwiceClosesOnce)
{
    const WorkflowContext root;
    WorkflowContext context(root);
    context.m_restChannel = new TrackedChannel(m_coreFd, &m_deletions);

    m_frontEnd->closeWhenCoreHalfCloses();
    // At depth 2 an explicit close also deletes the channel at once. The cleared pointer is what
    // keeps the second call from deleting it again.
    context.closeRestChannel();
    m_coreClosed = true;
    m_frontEnd->join();
    EXPECT_TRUE(m_frontEnd->sawHalfClose());
    EXPECT_EQ(context.m_restChannel, nullptr);
    EXPECT_EQ(m_deletions.load(), 1);

    context.closeRestChannel();
    EXPECT_EQ(m_deletions.load(), 1);
}

} // namespace
