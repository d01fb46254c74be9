/*
 * Checks on which thread callOnOwnerThread() and runOnOwnerThread() execute their work, and how a
 * failure in that work comes back. While the owner runs, the work must run on its thread; before
 * its start and after its end, it must run on the caller's. An exception thrown on the owner's
 * thread must reach the caller and leave the owner able to serve further calls.
 */
#include "common/foundation/thread/eventloopthread.h"
#include "common/foundation/thread/ownerthreadcall.h"

#include "support/qtprinters.h"
#include "support/testeventloopthread.h"
#include "support/thrown.h"

#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <functional>

using namespace tesk;

namespace {

using OwnerThread = testsupport::TestEventLoopThread;

// Where the work ran, as seen from the calling thread.
QThread* workThread(OwnerThread& owner)
{
    // The work returns the thread it executes on, so comparing that pointer with the owner tells
    // whether the call was handed over or run in place.
    return callOnOwnerThread(&owner, [] { return QThread::currentThread(); });
}

TEST(OwnerThreadCallTest, WorkRunsOnTheOwnersThreadWhileItRunsAndOnTheCallerOtherwise)
{
    struct Case
    {
        const char* what;
        bool start;
        bool stop;
        bool callFromOwner;
        bool ranOnOwner;
    };
    const QList<Case> cases{
        {"the thread not started", false, false, false, false},
        {"another thread while it runs", true, false, false, true},
        {"the owner's thread itself", true, false, true, true},
        {"the thread finished", true, true, false, false},
    };
    for (const Case& c : cases) {
        OwnerThread owner;
        if (c.start)
            owner.start();
        if (c.stop)
            owner.waitForeverForQuit();
        QThread* ran = nullptr;
        // The blocking connection holds this thread until the lambda is done, so ran is set before
        // it is read below.
        if (c.callFromOwner) {
            // The owner's thread calls in itself; a queued call would wait for ever.
            QMetaObject::invokeMethod(
                &owner, [&] { ran = workThread(owner); }, Qt::BlockingQueuedConnection);
        } else {
            ran = workThread(owner);
        }
        QThread* expected = c.ranOnOwner ? static_cast<QThread*>(&owner) : QThread::currentThread();
        EXPECT_EQ(ran, expected) << c.what;
    }
}

TEST(OwnerThreadCallTest, AFailureOnTheOwnersThreadReachesTheCaller)
{
    OwnerThread owner;
    owner.start();
    EXPECT_EQ(testsupport::thrownMessage(
                  [&] { runOnOwnerThread(&owner, [] { throw InvalidValueException(QStringLiteral("bad value")); }); },
                  0),
        QStringLiteral("bad value"));
    // An int carries no message, so a general text takes its place; only its beginning is
    // compared.
    EXPECT_TRUE(testsupport::thrownMessage([&] { runOnOwnerThread(&owner, [] { throw 7; }); })
                    .startsWith(QLatin1String("Unknown exception occurred on thread")));
    // The thread serves calls after a failed one.
    EXPECT_EQ(workThread(owner), &owner);
}

} // namespace
