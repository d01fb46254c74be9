#pragma once

#include <QtCore/QtGlobal>

#include <cerrno>
#include <csignal>

namespace ekmtest {

// Whether no process of the id is left (reaped, not merely a zombie).
inline bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace ekmtest
