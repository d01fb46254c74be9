#include "common/foundation/log/logger.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

namespace {

qsizetype threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Qt's threads are detached: QThread::wait() returns before the thread has run
// its thread-local destructors, OpenSSL's among them. A process that exits in
// that gap loses those states to the exit handlers, and LeakSanitizer reports
// them. So the threads the tests started get a while to end for good; threads
// that stop ending are long-lived ones, and the wait stops with them.
void awaitThreadsStartedByTests(qsizetype atStart)
{
    QThreadPool::globalInstance()->waitForDone(3000);
    const QDeadlineTimer deadline(3000);
    QDeadlineTimer stalled(200);
    qsizetype count = threadCount();
    while (count > atStart && !deadline.hasExpired() && !stalled.hasExpired()) {
        QThread::msleep(5);
        const qsizetype now = threadCount();
        if (now < count)
            stalled.setRemainingTime(200);
        count = now;
    }
}

} // namespace

// Qt's event loops, sockets and threads want an application object.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    // As in the product: the logger exists before anything logs.
    Log::Logger::init();
    const qsizetype threadsAtStart = threadCount();
    const int result = RUN_ALL_TESTS();
    awaitThreadsStartedByTests(threadsAtStart);
    return result;
}
