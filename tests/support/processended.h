#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <cerrno>
#include <csignal>
#include <sys/types.h>

namespace testsupport {

// Whether the process has ended (a zombie nobody reaps counts as ended),
// waiting up to timeoutMs: a signalled process can still be running for a
// moment on a loaded machine.
inline bool processEnded(pid_t pid, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray text = stat.readAll();
            const qsizetype end = text.lastIndexOf(')');
            if (end > 0 && text.mid(end + 2, 1) == "Z")
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

} // namespace testsupport
