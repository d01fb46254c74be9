#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <functional>

namespace testsupport {

// Runs this thread's event loop (where the objects' timers live) for a while.
inline void spinFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs this thread's event loop (deferred deletions included) until the
// condition holds, testing it every pollMs; false when it still does not
// after the timeout. A costly condition (a request, a log sync) takes a
// longer poll.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000, int pollMs = 5)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        spinFor(pollMs);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace testsupport
