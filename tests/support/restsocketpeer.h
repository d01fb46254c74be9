#pragma once

#include "BackendMsg.pb.h"

#include "communication/frontendtimeout.h"

#include <QtCore/QByteArray>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The front end's side of the core's REST socket protocol on a real local
// socket: a connected socket pair, a peer that writes and reads framed
// messages with bounded waits, and a scoped front-end time-out.
namespace exchangetest {

using tesk::protocol::BackendMsg;

// Sets the process-wide front-end time-out for one test.
class ScopedFrontendTimeout
{
public:
    explicit ScopedFrontendTimeout(int timeout)
        : m_previous(tesk::communication::getFrontendTimeout())
    {
        tesk::communication::setFrontendTimeout(timeout);
    }
    ~ScopedFrontendTimeout() { tesk::communication::setFrontendTimeout(m_previous); }

private:
    int m_previous;
};

// A connected pair of local stream sockets: the core's end is handed out,
// the front end's stays here. Closes what it still holds.
struct SocketPair
{
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            core = fds[0];
            frontend = fds[1];
        }
    }
    ~SocketPair()
    {
        if (core != -1)
            ::close(core);
        if (frontend != -1)
            ::close(frontend);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // The core's end, no longer closed here.
    int takeCore() { return std::exchange(core, -1); }

    int core = -1;
    int frontend = -1;
};

// The front end's side of one request connection, with bounded blocking
// waits. Owns nothing: the descriptor stays with its owner.
class FrontendPeer
{
public:
    explicit FrontendPeer(int fd)
        : m_fd(fd)
    {
    }

    // Writes bytes as they are; false when the connection refused them.
    bool sendRaw(const QByteArray& bytes) const
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n < 1)
                return false;
            sent += n;
        }
        return true;
    }

    static QByteArray frame(const google::protobuf::Message& message)
    {
        const QByteArray payload = QByteArray::fromStdString(message.SerializePartialAsString());
        const quint32 length = quint32(payload.size());
        return QByteArray(reinterpret_cast<const char*>(&length), sizeof length) + payload;
    }

    bool send(const google::protobuf::Message& message) const { return sendRaw(frame(message)); }

    // One backend message; nothing when the core closed the connection, the
    // time ran out or the frame does not parse.
    std::optional<BackendMsg> read(int timeoutMs = 10000) const
    {
        quint32 length = 0;
        if (!readExactly(reinterpret_cast<char*>(&length), sizeof length, timeoutMs))
            return std::nullopt;
        std::string payload(length, '\0');
        if (length > 0 && !readExactly(payload.data(), length, timeoutMs))
            return std::nullopt;
        BackendMsg message;
        if (!message.ParseFromString(payload))
            return std::nullopt;
        return message;
    }

    // Whether the core closed its side within the time, sending nothing more.
    bool closedWithoutData(int timeoutMs = 10000) const
    {
        char byte;
        return waitReadable(timeoutMs) && ::recv(m_fd, &byte, 1, 0) == 0;
    }

    // Whether nothing at all arrives (no byte, no close) within the time.
    bool silentFor(int ms) const { return !waitReadable(ms); }

private:
    bool waitReadable(int timeoutMs) const
    {
        pollfd watched{m_fd, POLLIN, 0};
        return ::poll(&watched, 1, timeoutMs) > 0;
    }

    bool readExactly(char* out, size_t count, int timeoutMs) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t got = 0;
        while (got < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitReadable(int(left.count())))
                return false;
            const ssize_t n = ::recv(m_fd, out + got, count - got, 0);
            if (n < 1)
                return false;
            got += size_t(n);
        }
        return true;
    }

    int m_fd;
};

} // namespace exchangetest
