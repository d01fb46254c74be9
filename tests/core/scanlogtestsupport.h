#pragma once

// What the scan-history listing and export tests share: the caller's map as
// the session check writes it, the search's order of seeded ids, and a REST
// channel whose far end sees whether the core ended the connection.

#include "communication/restchannel.h"
#include "workflow/restworkflowexecutor.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scanlogtest {

// The caller with the history right; no fetch list: no "fetch" right at all.
inline QVariantMap caller(quint64 id, const std::optional<QStringList>& fetch)
{
    QVariantMap rights{{QStringLiteral("scanlog"), QStringList{QStringLiteral("read")}}};
    if (fetch)
        rights.insert(QStringLiteral("fetch"), *fetch);
    return {{QStringLiteral("id"), id}, {QStringLiteral("rights"), rights}};
}

inline QVariantMap everybody()
{
    return caller(2, QStringList{QStringLiteral("anyone")});
}

// n<to> down to n<from>: the search's order, newest first.
inline QStringList newestFirst(int to, int from)
{
    QStringList ids;
    for (int i = to; i >= from; --i)
        ids.append(QStringLiteral("n%1").arg(i));
    return ids;
}

// A socket pair whose core end becomes a run's REST channel; the test keeps
// the front end's end, closed with the pair.
class ChannelPair
{
public:
    ChannelPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            m_core = fds[0];
            m_frontend = fds[1];
        }
    }
    ~ChannelPair()
    {
        if (m_core != -1)
            ::close(m_core);
        if (m_frontend != -1)
            ::close(m_frontend);
    }
    ChannelPair(const ChannelPair&) = delete;
    ChannelPair& operator=(const ChannelPair&) = delete;

    // A new channel over the core's end, for WorkflowContext::m_restChannel,
    // which deletes it; null when the pair could not be made.
    tesk::communication::RestChannel* takeChannel()
    {
        if (m_core == -1)
            return nullptr;
        return std::make_unique<tesk::communication::RestChannel>(std::exchange(m_core, -1),
                                                                  &tesk::workflow::createEmptyRequestMessage)
            .release();
    }

    // Whether the front end's end reads the end of the stream within 30 s,
    // nothing before it.
    bool frontEndSeesTheEnd() const
    {
        pollfd readable{m_frontend, POLLIN, 0};
        char byte = 0;
        return ::poll(&readable, 1, 30000) == 1 && ::recv(m_frontend, &byte, 1, 0) == 0;
    }

private:
    int m_core = -1;
    int m_frontend = -1;
};

} // namespace scanlogtest
