// The internal event handler with the real workflow manager and test
// definitions: "HANDLER_NOTE" notes "noted" with the probe, "HANDLER_LINGER"
// runs until the probe is released.

#include "core/eventhandler/internaleventhandler.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/teskevent.h"
#include "support/eventloopwait.h"
#include "support/eventreceiver.h"
#include "support/qtprinters.h"
#include "workflow/exchangetestsupport.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowfactory.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace eventhandler_it {

using exchangetest::Probe;
using tesk::TESKEvent;
using tesk::core::InternalEventHandler;

// The plain user event test rests on this equality. With a different type the handler could drop
// that event by its type number, and the test would no longer show that it tells the two kinds
// apart.
static_assert(QEvent::User == TESKEvent::TYPE, "a plain user event carries the internal events' type");

class InternalEventHandlerIT : public ::testing::Test
{
protected:
    // The probe is shared by the whole process, so marks of an earlier test are wiped first. The
    // blocks are registered before the factory validates the definitions that use them, and
    // factory, manager and handler are built in the order in which each takes the raw pointer of
    // the one before.
    InternalEventHandlerIT()
    {
        Probe::instance().reset();
        registry.addBlock<exchangetest::NoteBlock>();
        registry.addBlock<exchangetest::LingerBlock>();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/eventhandlertest"), &registry,
                                                                    QStringList());
        factory->validateWorkflows();
        manager = std::make_unique<tesk::workflow::WorkflowManager>(factory.get());
        handler = std::make_unique<InternalEventHandler>(manager.get());
        handler->start();
    }

    ~InternalEventHandlerIT() override
    {
        // Lingering runs end only after the release. Without it the wait below would use up its 20
        // seconds, because the count of 480, one for each run cleaned up, would stay behind the
        // count of 478, one for each run started.
        Probe::instance().release();
        // Each run is cleaned up on the handler's thread, which must still
        // run then.
        EXPECT_TRUE(testsupport::spinUntil([&] { return capture.countId(480) == capture.countId(478); }, 20000));
        // The handler is stopped and destroyed before the manager it points to. Doing both here,
        // in the body, also puts them before the destruction of the members, where the receiver of
        // the replies would go first.
        handler->waitForeverForQuit();
        handler.reset();
        manager.reset();
    }

    // Qt takes ownership of a posted event and deletes it after delivery, so the event must come
    // from new and must not be touched after this call.
    void post(QEvent* event) { QCoreApplication::postEvent(handler.get(), event); }

    // Returns once the handler has handled every event posted before.
    void drain()
    {
        // Events posted to one object at equal priority are delivered in order, so the empty call
        // runs behind the earlier ones while this thread waits. It would deadlock if called on the
        // handler's own thread. It does not wait for the runs those events have started.
        QMetaObject::invokeMethod(handler.get(), [] {}, Qt::BlockingQueuedConnection);
    }

    testsupport::LogCapture capture;
    tesk::workflow::WorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    std::unique_ptr<tesk::workflow::WorkflowManager> manager;
    std::unique_ptr<InternalEventHandler> handler;
    testsupport::EventReceiver receiver;
};

TEST_F(InternalEventHandlerIT, AnEventStartsTheWorkflowOfItsNameAndItsReplyReachesThePoster)
{
    post(new TESKEvent(QStringLiteral("HANDLER_NOTE"), {{QStringLiteral("n"), 7}}, &receiver,
                       QStringLiteral("HANDLER_NOTE_DONE")));
    ASSERT_TRUE(testsupport::spinUntil([&] { return !receiver.received.isEmpty(); }));
    EXPECT_EQ(receiver.received.first().event, QStringLiteral("HANDLER_NOTE_DONE"));
    // The reply carries the posted data back, here n = 7, with the result of the workflow added
    // under its own key.
    EXPECT_EQ(receiver.received.first().data,
              (QVariantMap{{QStringLiteral("n"), 7}, {QStringLiteral("workflow.result"), true}}));
    EXPECT_EQ(Probe::instance().events(), QStringList{QStringLiteral("noted")});

    const QList<QString> lines = capture.linesWithId(4577);
    ASSERT_EQ(lines.size(), 1);
    for (const char* part : {"DEBUG", "core.network", "Internal event", "teskEvent->event='HANDLER_NOTE'"})
        EXPECT_TRUE(lines.first().contains(QLatin1String(part))) << part << " in " << lines.first().toStdString();
}

TEST_F(InternalEventHandlerIT, APlainUserEventStartsNothingAndLogsNothing)
{
    // The log is compared as a whole, so a line with any id would show, not just one with the id
    // of the event message.
    const QList<QString> before = capture.sync();
    post(new QEvent(QEvent::User));
    drain();
    EXPECT_EQ(capture.sync(), before);
    EXPECT_TRUE(Probe::instance().events().isEmpty());
}

TEST_F(InternalEventHandlerIT, TwoEventsOfOneNameRunAtTheSameTime)
{
    for (int i = 0; i < 2; ++i)
        post(new TESKEvent(QStringLiteral("HANDLER_LINGER"), {}, &receiver, QStringLiteral("HANDLER_LINGER_DONE")));
    // Neither run can end before the release: both are under way together.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return Probe::instance().events().count(QStringLiteral("lingering")) == 2; }, 20000));
    // A reply at this point would mean that a run had ended without the release.
    EXPECT_TRUE(receiver.received.isEmpty());
    Probe::instance().release();
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.received.size() == 2; }, 20000));
    EXPECT_EQ(capture.countId(4577), 2);
}

TEST_F(InternalEventHandlerIT, AfterAnInterruptionRequestNothingStarts)
{
    // The interruption is requested before the event is posted, so the handler cannot pick the
    // event up while the flag is still unset.
    handler->requestInterruption();
    post(new TESKEvent(QStringLiteral("HANDLER_NOTE"), {}, &receiver, QStringLiteral("HANDLER_NOTE_DONE")));
    drain();
    EXPECT_EQ(capture.countId(4577), 0);
    EXPECT_EQ(capture.countId(478), 0);
    // Replies are queued for the receiver on this thread. Without this call the list would be
    // empty even if a reply had been posted.
    QCoreApplication::processEvents();
    EXPECT_TRUE(receiver.received.isEmpty());
    EXPECT_TRUE(Probe::instance().events().isEmpty());
}

TEST_F(InternalEventHandlerIT, AnEventNoWorkflowHandlesIsLoggedByItsExecutorAndGetsNoReply)
{
    post(new TESKEvent(QStringLiteral("HANDLER_NOBODY"), {}, &receiver, QStringLiteral("HANDLER_NOBODY_DONE")));
    // No reply will come to wait for, so the end of the run is taken from its cleanup message. The
    // event is still logged and still gets a run; it is that run which finds no workflow.
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(480) == 1; }, 20000));
    const QList<QString> lines = capture.linesWithId(1869);
    ASSERT_EQ(lines.size(), 1);
    for (const char* part : {"ERROR", "No workflow available for internal event.", "HANDLER_NOBODY"})
        EXPECT_TRUE(lines.first().contains(QLatin1String(part))) << part << " in " << lines.first().toStdString();
    EXPECT_EQ(capture.countId(4577), 1);
    // A reply would have been queued here before the run was cleaned up.
    QCoreApplication::processEvents();
    EXPECT_TRUE(receiver.received.isEmpty());
}

} // namespace eventhandler_it
