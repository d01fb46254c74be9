#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <fcntl.h>

namespace testsupport {

inline bool descriptorOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// For a descriptor another thread closes (the closing drain, say).
inline bool descriptorClosedWithin(int fd, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (descriptorOpen(fd)) {
        if (clock.hasExpired(timeoutMs))
            return false;
        QThread::msleep(1);
    }
    return true;
}

} // namespace testsupport
