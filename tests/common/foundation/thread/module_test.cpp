/*
 * Checks how a Module starts, stops and kills the threads registered with it, and what it logs on
 * the way. Threads go into one of three lists, each started by its own call, and stop() ends those
 * of the normal list before it reports a failure. ServiceThread plays a healthy or failing service
 * and StuckThread one that does not react to quitting. The last test runs the application's event
 * loop to see a finished thread end it.
 */
#include "common/foundation/logtestsupport.h"
#include "common/foundation/thread/eventloopthread.h"
#include "common/foundation/thread/module.h"

#include "support/qtprinters.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <atomic>

using namespace tesk;

namespace {

// Runs until asked to quit or, when given a text, raises an exception with that text and code 5
// from init().
class ServiceThread : public EventLoopThread
{
public:
    explicit ServiceThread(const char* failure = nullptr)
        : m_failure(failure)
    {
    }
    // Also ends threads that the module leaves running, before the members used by init() are
    // gone.
    ~ServiceThread() override { waitForeverForQuit(); }

    std::atomic<bool> initialised{false};

protected:
    void init() override
    {
        if (m_failure)
            raiseException(new Exception(QString::fromUtf8(m_failure), 5));
        initialised = true;
    }

private:
    // Only the pointer is kept, so the text must outlive the thread; the tests pass string
    // literals.
    const char* m_failure;
};

// Ignores quit requests until released: a service stuck in its work.
class StuckThread : public EventLoopThread
{
public:
    ~StuckThread() override
    {
        // Must come before wait(), which would otherwise never return.
        release = true;
        wait();
    }
    std::atomic<bool> release{false};

protected:
    void runInternal() override
    {
        while (!release)
            QThread::msleep(5);
    }
};

// The first line with the message id, or an empty text.
QString logged(const QList<QString>& lines, quint64 id)
{
    // value(0) gives a default QString for an empty list, so a missing line fails the caller's
    // check instead of reading out of range.
    return testsupport::linesOf(lines, id).value(0);
}

bool finished(EventLoopThread& thread)
{
    return thread.wait(QDeadlineTimer(5000));
}

} // namespace

TEST(ModuleTest, LogsStartAndEndWithVersion)
{
    // Declared before the module, so the line written by the module's destructor is captured too.
    testsupport::LogCapture capture;
    { Module module(QStringLiteral("core")); }
    const QList<QString> lines = capture.sync();
    EXPECT_TRUE(logged(lines, 356).endsWith(QStringLiteral("(common.base) ==== START ====, version='5.4.1' [msgid: 356]")));
    EXPECT_TRUE(logged(lines, 357).endsWith(QStringLiteral("(common.base) ==== END ==== [msgid: 357]")));
}

TEST(ModuleTest, EmptyModuleOnlyLogs)
{
    testsupport::LogCapture capture;
    Module module(QStringLiteral("core"));
    module.init();
    module.firstInit();
    module.noDBInit();
    module.stop();
    const QList<QString> lines = capture.sync();
    EXPECT_TRUE(logged(lines, 158).endsWith(QStringLiteral("Starting module, name='core' [msgid: 158]")));
    EXPECT_TRUE(logged(lines, 4078).endsWith(QStringLiteral("Starting first init module, name='core' [msgid: 4078]")));
    EXPECT_TRUE(logged(lines, 4457).endsWith(QStringLiteral("Starting no-DB init module, name='core' [msgid: 4457]")));
    EXPECT_TRUE(logged(lines, 4636).endsWith(QStringLiteral("Ready to shutdown Corvane Core service [msgid: 4636]")));
}

TEST(ModuleTest, EachListStartsOnlyItsThreads)
{
    Module module(QStringLiteral("core"));
    ServiceThread normal;
    ServiceThread first;
    ServiceThread noDb;
    module.manageThread(&normal);
    module.manageInitThread(&first);
    module.manageNoDBThread(&noDb);

    // The lists are started one after another so that each step can show the later ones still
    // idle.
    module.noDBInit();
    EXPECT_TRUE(noDb.isRunning());
    EXPECT_FALSE(first.isRunning());
    EXPECT_FALSE(normal.isRunning());
    module.firstInit();
    EXPECT_TRUE(first.isRunning());
    EXPECT_FALSE(normal.isRunning());
    module.init();
    EXPECT_TRUE(normal.isRunning());

    module.stop();
    EXPECT_TRUE(normal.isFinished());
    // Only the normal list is stopped by the module.
    EXPECT_TRUE(first.isRunning());
    // These two are ended by their own destructors when the test returns.
    EXPECT_TRUE(noDb.isRunning());
}

TEST(ModuleTest, StopStopsAllThenThrowsFirstFailureInListOrder)
{
    struct Row
    {
        const char* first;
        const char* second;
        const char* expected;
    };
    // In the first row only the second thread fails; in the second both do, and the one registered
    // first must win.
    const Row rows[] = {{nullptr, "second failed", "second failed"}, {"first failed", "second failed", "first failed"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        Module module(QStringLiteral("core"));
        ServiceThread first(row.first);
        ServiceThread second(row.second);
        module.manageThread(&first);
        module.manageThread(&second);
        module.init();
        // The failures must be captured before stop() is called, or the outcome would depend on
        // timing.
        ASSERT_TRUE(finished(second));
        // A healthy first thread runs until stop(), so waiting for it here would only time out.
        if (row.first) {
            ASSERT_TRUE(finished(first));
        }
        try {
            module.stop();
            ADD_FAILURE() << "nothing thrown";
        } catch (const Exception& e) {
            EXPECT_EQ(typeid(e), typeid(Exception));
            EXPECT_EQ(e.message(), row.expected);
            EXPECT_EQ(e.getExceptionCode(), 5);
        }
        // Both have ended although stop() threw, so the exception came after the whole list was
        // stopped.
        EXPECT_TRUE(first.isFinished());
        EXPECT_TRUE(second.isFinished());
    }
}

TEST(ModuleTest, KillGivesAStuckThreadAboutASecondAndGoesOn)
{
    Module module(QStringLiteral("core"));
    StuckThread stuck;
    ServiceThread healthy;
    // Registered ahead of the healthy thread, so the healthy one ends only if kill() goes on after
    // giving up on this one.
    module.manageThread(&stuck);
    module.manageThread(&healthy);
    module.init();

    QElapsedTimer timer;
    timer.start();
    module.kill();
    EXPECT_GE(timer.elapsed(), 900);
    EXPECT_LT(timer.elapsed(), 3000);
    // Still running after kill(); its destructor releases it.
    EXPECT_TRUE(stuck.isRunning());
    EXPECT_TRUE(healthy.isFinished());
}

TEST(ModuleTest, ThreadThatFinishesQuitsTheApplication)
{
    Module module(QStringLiteral("core"));
    ServiceThread failing("gone");
    ServiceThread other;
    module.manageThread(&failing);
    module.manageThread(&other);
    module.init();
    // Ended before the event loop runs: the quit must still come.
    ASSERT_TRUE(finished(failing));

    // Ends the loop with code 1 after five seconds, so a quit that never comes fails the check on
    // exec() instead of hanging the run.
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    safety.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    // The about-to-quit signal asked the other managed thread to quit.
    EXPECT_TRUE(finished(other));
}
