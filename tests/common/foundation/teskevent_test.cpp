/*
 * Checks that a TESKEvent keeps its name, data, reply target and reply name through construction,
 * copying, assignment and clone(), and that Qt's event queue delivers it on the thread its
 * receiver lives on. The delivery test moves a Receiver to a second thread, posts to it and polls
 * an atomic flag. The second thread fills the other fields under a mutex before it sets that flag.
 */
#include "common/foundation/teskevent.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

using tesk::TESKEvent;

namespace {

// Keeps what the last TESKEvent delivered to it carried, and on which thread.
class Receiver : public QObject
{
public:
    bool event(QEvent* e) override
    {
        if (auto* internal = dynamic_cast<TESKEvent*>(e)) {
            std::lock_guard locker(mutex);
            // The event queue deletes a posted event once event() has returned, so a copy has to
            // be kept.
            received = std::make_unique<TESKEvent>(*internal);
            thread = QThread::currentThread();
            delivered = true;
            return true;
        }
        return QObject::event(e);
    }

    std::mutex mutex;
    std::unique_ptr<TESKEvent> received;
    QThread* thread = nullptr;
    std::atomic<bool> delivered{false};
};

} // namespace

TEST(TESKEventTest, CarriesItsFieldsUnderTypeThousand)
{
    QObject replyTo;
    const QVariantMap data{{QStringLiteral("file"), QStringLiteral("a.bin")}, {QStringLiteral("size"), 3}};
    const TESKEvent event(QStringLiteral("SCAN_DONE"), data, &replyTo, QStringLiteral("SCAN_DONE_REPLY"));
    EXPECT_EQ(int(event.type()), 1000);
    EXPECT_EQ(event.event, QStringLiteral("SCAN_DONE"));
    EXPECT_EQ(event.data, data);
    EXPECT_EQ(event.replyTo, &replyTo);
    EXPECT_EQ(event.replyEvent, QStringLiteral("SCAN_DONE_REPLY"));

    const TESKEvent bare(QStringLiteral("PING"));
    EXPECT_TRUE(bare.data.isEmpty());
    EXPECT_EQ(bare.replyTo, nullptr);
    EXPECT_TRUE(bare.replyEvent.isEmpty());

    TESKEvent copy(event);
    EXPECT_EQ(int(copy.type()), 1000);
    EXPECT_EQ(copy.event, event.event);
    EXPECT_EQ(copy.data, event.data);
    EXPECT_EQ(copy.replyTo, event.replyTo);
    EXPECT_EQ(copy.replyEvent, event.replyEvent);
    copy = bare;
    EXPECT_EQ(copy.event, QStringLiteral("PING"));
    EXPECT_EQ(copy.replyTo, nullptr);

    // clone() hands over a new QEvent that the caller must delete; the cast shows that the copy is
    // still a TESKEvent and not a bare QEvent.
    const std::unique_ptr<QEvent> cloned(event.clone());
    auto* clonedEvent = dynamic_cast<TESKEvent*>(cloned.get());
    ASSERT_NE(clonedEvent, nullptr);
    EXPECT_EQ(clonedEvent->data, data);
    EXPECT_EQ(clonedEvent->replyEvent, QStringLiteral("SCAN_DONE_REPLY"));
}

TEST(TESKEventTest, PostedEventIsDeliveredOnTheReceiversThread)
{
    QThread thread;
    Receiver receiver;
    receiver.moveToThread(&thread);
    thread.start();

    const QVariantMap data{{QStringLiteral("id"), 7}};
    // postEvent() takes ownership, so the event must come from the heap and is not deleted here.
    QCoreApplication::postEvent(&receiver, new TESKEvent(QStringLiteral("EVENT"), data, nullptr, QStringLiteral("REPLY")));
    // At most 2500 rounds of 2 ms, about five seconds.
    for (int waited = 0; waited < 5000 && !receiver.delivered; waited += 2)
        QThread::msleep(2);
    // The thread must have ended before the locals go away, because destroying a running QThread
    // aborts the process.
    thread.quit();
    thread.wait();

    ASSERT_TRUE(receiver.delivered);
    std::lock_guard locker(receiver.mutex);
    EXPECT_EQ(receiver.thread, &thread);
    EXPECT_EQ(receiver.received->event, QStringLiteral("EVENT"));
    EXPECT_EQ(receiver.received->data, data);
    EXPECT_EQ(receiver.received->replyEvent, QStringLiteral("REPLY"));
}
