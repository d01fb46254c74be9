#include "communication/restchannel.h"

#include "common/foundation/exception.h"
#include "BackendMsg.pb.h"
#include "communication/closingdrain.h"
#include "communication/connectionkeeper.h"
#include "communication/frontendhold.h"
#include "communication/frontendtimeout.h"
#include "communication/localchannel.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtNetwork/QLocalSocket>

#include <google/protobuf/message.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tesk::communication {

// The state of one frame in transfer.
struct ChannelData
{
    // Receiving: starts empty, in the length phase.
    ChannelData() = default;

    // Sending: the message's serialisation; the message is deleted.
    explicit ChannelData(google::protobuf::Message* message)
    {
        if (!message)
            throw Exception(QStringLiteral("Message invalid"), 0);
        // Required fields are the sender's business; serialising never checks them.
        data = QByteArray::fromStdString(message->SerializePartialAsString());
        frameSize = static_cast<quint32>(data.size());
        delete message;
    }

    // Sending: the payload. Receiving: the bytes of the current phase so far.
    QByteArray data;
    quint32 frameSize = 0;
    // Sending: bytes of the current phase already sent.
    int position = 0;
    // 0 length field, 1 payload, 2 frame complete.
    quint8 phase = 0;
    // The last step found the socket not ready: the next one polls first.
    bool blocked = false;
    // The current step follows a poll that reported the socket ready.
    bool afterPoll = false;
};

namespace {

enum : quint8 { LengthPhase = 0, PayloadPhase = 1, CompletePhase = 2 };

enum StepResult { StepFailed = -1, StepDisconnected = -2, StepTryAgain = -3 };

// How long a send step rests when the socket took nothing.
constexpr unsigned long sendRetryPauseMs = 5000;
constexpr int pollStepMs = 1000;
// A frame's length is received with up to this many bytes after it: the
// head and a small body piece sent with it then take one system call.
constexpr quint32 readAheadBytes = 8192;

QString disconnectedText()
{
    return QStringLiteral("Channel is disconnected");
}

bool stopRequested()
{
    return QThread::currentThread()->isInterruptionRequested();
}

// One recv of up to count bytes, appended to data; the buffer grows only for
// the call and keeps just what arrived. Returns recv's result.
int recvAppend(int sock, quint32 count, QByteArray& data)
{
    const qsizetype wanted = static_cast<qsizetype>(qMin<quint32>(count, INT_MAX));
    const qsizetype before = data.size();
    data.resize(before + wanted);
    const ssize_t received = ::recv(sock, data.data() + before, static_cast<size_t>(wanted), MSG_DONTWAIT);
    data.resize(before + (received > 0 ? received : 0));
    return static_cast<int>(received);
}

// Called after a send or receive gave less than one byte.
int stepError(int result, QString& error)
{
    if (result == 0) {
        error = disconnectedText();
        return StepDisconnected;
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK)
        return StepTryAgain;
    error = QStringLiteral("Channel failed with error %1").arg(qt_error_string(code));
    return StepFailed;
}

// A send that took nothing: only a socket that a poll called ready rests
// before the retry; one tried without a poll is polled first.
bool sendTakenNothing(ChannelData& data, int result, QString& error)
{
    if (stepError(result, error) != StepTryAgain)
        return false;
    if (data.afterPoll)
        QThread::msleep(sendRetryPauseMs);
    data.blocked = true;
    return true;
}

// A receive that got nothing: true to go on (after a poll) when the socket
// merely had nothing yet.
bool receivedNothing(ChannelData& data, int result, QString& error)
{
    if (stepError(result, error) != StepTryAgain)
        return false;
    data.blocked = true;
    return true;
}

} // namespace

RestChannel::RestChannel(int fd, MessageFactory factory, std::shared_ptr<ConnectionKeeper> keeper)
    : m_fd(fd)
    , m_factory(factory)
    , m_keeper(std::move(keeper))
{
}

RestChannel::~RestChannel() = default;

int RestChannel::waitForEvent(short events, QString& error)
{
    pollfd watched{m_fd, events, 0};
    const int result = ::poll(&watched, 1, pollStepMs);
    if (result < 0) {
        // A signal cut the wait short; nothing happened on the socket.
        if (errno == EINTR)
            return 0;
        error = qt_error_string(errno);
        return StepFailed;
    }
    if (result > 0 && (watched.revents & (POLLERR | POLLHUP))) {
        error = disconnectedText();
        return StepDisconnected;
    }
    return result;
}

bool RestChannel::sendFrameSize(ChannelData& data, QString& error)
{
    // The length and the payload leave in one call: a reply costs one
    // system call, not two.
    const size_t lengthLeft = sizeof data.frameSize - size_t(data.position);
    iovec parts[2] = {{reinterpret_cast<char*>(&data.frameSize) + data.position, lengthLeft},
                      {data.data.data(), data.frameSize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = data.frameSize == 0 ? 1 : 2;
    // MSG_NOSIGNAL: a peer that has gone away fails this request, not the process.
    const ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 1)
        return sendTakenNothing(data, static_cast<int>(sent), error);
    if (size_t(sent) < lengthLeft) {
        data.position += static_cast<int>(sent);
        return true;
    }
    data.position = static_cast<int>(size_t(sent) - lengthLeft);
    // An empty message is its length alone.
    data.phase = static_cast<quint32>(data.position) == data.frameSize ? CompletePhase : PayloadPhase;
    return true;
}

bool RestChannel::sendMessageData(ChannelData& data, QString& error)
{
    const ssize_t sent = ::send(m_fd, data.data.constData() + data.position,
        static_cast<size_t>(data.frameSize - static_cast<quint32>(data.position)), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 1)
        return sendTakenNothing(data, static_cast<int>(sent), error);
    data.position += static_cast<int>(sent);
    if (static_cast<quint32>(data.position) == data.frameSize)
        data.phase = CompletePhase;
    return true;
}

int RestChannel::receive(quint32 count, QByteArray& data, bool readAhead)
{
    if (const qsizetype held = m_readAhead.size() - m_readAheadAt; held > 0) {
        const qsizetype taken = qMin<qsizetype>(count, held);
        data.append(m_readAhead.constData() + m_readAheadAt, taken);
        m_readAheadAt += taken;
        if (m_readAheadAt == m_readAhead.size()) {
            m_readAhead.resize(0);
            m_readAheadAt = 0;
        }
        return static_cast<int>(taken);
    }
    if (!readAhead || count >= readAheadBytes)
        return recvAppend(m_fd, count, data);
    char buffer[readAheadBytes];
    const ssize_t received = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received < 1)
        return static_cast<int>(received);
    const qsizetype taken = qMin<qsizetype>(count, received);
    data.append(buffer, taken);
    m_readAhead.append(buffer + taken, received - taken);
    return static_cast<int>(taken);
}

bool RestChannel::receiveFrameSize(ChannelData& data, QString& error)
{
    const int received = receive(sizeof data.frameSize - static_cast<quint32>(data.data.size()), data.data, true);
    if (received < 1)
        return receivedNothing(data, received, error);
    if (data.data.size() < static_cast<qsizetype>(sizeof data.frameSize))
        return true;
    memcpy(&data.frameSize, data.data.constData(), sizeof data.frameSize);
    data.data.clear();
    // Checked before the payload buffer is ever sized after it.
    if (data.frameSize > maxFrameSize) {
        error = QStringLiteral("Invalid length of payload received; length='%1', channel='%2'")
                    .arg(data.frameSize)
                    .arg(getId());
        return false;
    }
    data.phase = data.frameSize == 0 ? CompletePhase : PayloadPhase;
    return true;
}

bool RestChannel::receiveMessageData(ChannelData& data, QString& error)
{
    const int received = receive(data.frameSize - static_cast<quint32>(data.data.size()), data.data, false);
    if (received < 1)
        return receivedNothing(data, received, error);
    if (static_cast<quint32>(data.data.size()) == data.frameSize)
        data.phase = CompletePhase;
    return true;
}

bool RestChannel::driveFrame(ChannelData& frame, short events, int timeout, QString& error)
{
    QElapsedTimer clock;
    clock.start();
    // Unless the caller set it, the first step goes without a poll, as does
    // every step after one that moved the frame on: the bytes are usually
    // there, and the room.
    while (!clock.hasExpired(timeout)) {
        if (stopRequested())
            return true;
        frame.afterPoll = frame.blocked;
        if (frame.blocked) {
            const int event = waitForEvent(events, error);
            if (event == StepFailed)
                return false;
            if (event == 0)
                continue;
            frame.blocked = false;
        }
        // Reads go on after a hang-up: bytes the peer sent before closing are still there.
        const bool ok = events == POLLIN
            ? (frame.phase == LengthPhase ? receiveFrameSize(frame, error) : receiveMessageData(frame, error))
            : (frame.phase == LengthPhase ? sendFrameSize(frame, error) : sendMessageData(frame, error));
        if (frame.phase == CompletePhase)
            return true;
        if (!ok)
            return false;
    }
    return true;
}

google::protobuf::Message* RestChannel::waitForRead(int timeout)
{
    ChannelData frame;
    // The answer to an ask is rarely there as soon as the ask is out: a try
    // before the wait would only find the socket empty. A piece sent with
    // the head usually is.
    frame.blocked = m_unansweredAsks > 0 && !m_unaskedPieceUnread && !holdsReadAhead();
    QString error;
    if (!driveFrame(frame, POLLIN, timeout, error)) {
        if (!error.isEmpty())
            throw Exception(error, 0);
        return nullptr;
    }
    if (frame.phase != CompletePhase)
        return nullptr;
    if (m_unansweredAsks > 0)
        --m_unansweredAsks;
    m_unaskedPieceUnread = false;
    google::protobuf::Message* message = m_factory();
    if (!message->ParseFromArray(frame.data.constData(), static_cast<int>(frame.data.size()))) {
        delete message;
        return nullptr;
    }
    return message;
}

bool RestChannel::markKept(google::protobuf::Message* message) const
{
    auto* reply = dynamic_cast<tesk::protocol::BackendMsg*>(message);
    if (!reply || !reply->has_response() || !m_keeper)
        return false;
    const tesk::protocol::BackendMsg::RestResponse& response = reply->response();
    // A piece still owed would arrive where the next request's head belongs.
    // Bytes read ahead are no next request: the front end sends that only
    // once it has the reply.
    if (!response.last() || response.code() == frontendHoldCode || m_unansweredAsks > 0 || holdsReadAhead()
        || !m_keeper->keeping())
        return false;
    reply->mutable_response()->set_keep(true);
    return true;
}

void RestChannel::expectUnaskedPiece()
{
    ++m_unansweredAsks;
    m_unaskedPieceNotAsked = true;
    m_unaskedPieceUnread = true;
}

bool RestChannel::waitForWrite(google::protobuf::Message* message, int timeout)
{
    if (const auto* reply = dynamic_cast<const tesk::protocol::BackendMsg*>(message); reply && reply->has_body_request()) {
        // The piece sent with the head is this ask's answer.
        if (m_unaskedPieceNotAsked) {
            m_unaskedPieceNotAsked = false;
            delete message;
            return true;
        }
        // Counted before the send: an ask cut short may still have reached the front end.
        ++m_unansweredAsks;
    }
    const bool kept = message && markKept(message);
    ChannelData frame(message);
    // Refused before the first byte, so that the stream still carries whole
    // frames and the request can be answered with an error.
    if (frame.data.size() > qsizetype(maxFrameSize)) {
        throw Exception(QStringLiteral("Could not send message on channel \"%1\": its %2 bytes exceed the "
                                       "frame limit of %3 bytes")
                            .arg(getId())
                            .arg(frame.data.size())
                            .arg(maxFrameSize),
                        0);
    }
    QString error;
    if (!driveFrame(frame, POLLOUT, timeout, error) && !error.isEmpty())
        throw Exception(error, 0);
    // A frame cut short by the time-out or a stop leaves the stream unusable:
    // the caller must know.
    if (frame.phase != CompletePhase)
        return false;
    // At once, not when the run ends: the front end may send the next
    // request as soon as it has the frame. One the keeper no longer takes
    // ends as any other; the front end sees its idle connection close.
    if (kept && !stopRequested() && m_keeper->keep(m_fd))
        m_fd = -1;
    return true;
}

void RestChannel::waitForClose(int timeout)
{
    if (m_fd == -1)
        return;
    if (timeout == -1)
        timeout = getFrontendTimeout();

    QElapsedTimer clock;
    clock.start();
    // The front end sees the end of our output and can close its side.
    ::shutdown(m_fd, SHUT_WR);

    bool firstCycle = true;
    while (!clock.hasExpired(timeout) && !stopRequested()) {
        pollfd watched{m_fd, POLLIN, 0};
        const int result = ::poll(&watched, 1, pollStepMs);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (result == 0) {
            if (firstCycle)
                break;
            continue;
        }
        firstCycle = false;
        if (watched.revents & (POLLERR | POLLHUP))
            break;
        char dropped;
        if (::recv(m_fd, &dropped, 1, MSG_DONTWAIT) < 1)
            break;
    }
    closeSocket();
}

void RestChannel::closeInBackground(int timeout)
{
    if (m_fd == -1)
        return;
    if (timeout == -1)
        timeout = getFrontendTimeout();
    if (stopRequested() || frontEndDone()) {
        closeSocket();
        return;
    }
    ::shutdown(m_fd, SHUT_WR);
    if (timeout > 0 && ClosingDrain::adopt(m_fd, timeout)) {
        m_fd = -1;
        return;
    }
    waitForClose(timeout);
}

bool RestChannel::frontEndDone() const
{
    // The front end sends a body piece only when asked for one.
    if (m_unansweredAsks > 0 || holdsReadAhead())
        return false;
    // Closing with bytes unread would reset the connection under the reply.
    char next;
    const ssize_t peeked = ::recv(m_fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void RestChannel::closeSocket()
{
    if (m_fd != -1)
        ::close(m_fd);
    m_fd = -1;
}

bool RestChannel::holdsReadAhead() const
{
    return m_readAhead.size() > m_readAheadAt;
}

int RestChannel::socketDescriptor() const
{
    return m_fd;
}

QString RestChannel::getId() const
{
    // Asked for on every request: arg() would scan a pattern for it.
    return QLatin1Char(':') + QString::number(m_fd);
}

std::unique_ptr<RestChannel> RestChannel::handOver()
{
    auto taken = std::make_unique<RestChannel>(m_fd, m_factory, m_keeper);
    taken->m_unansweredAsks = m_unansweredAsks;
    taken->m_unaskedPieceNotAsked = m_unaskedPieceNotAsked;
    taken->m_unaskedPieceUnread = m_unaskedPieceUnread;
    taken->m_readAhead = std::move(m_readAhead);
    taken->m_readAheadAt = std::exchange(m_readAheadAt, 0);
    m_readAhead.clear();
    m_fd = -1;
    return taken;
}

LocalChannel* RestChannel::toBaseChannel()
{
    // The local channel reads the socket only: bytes read ahead would be lost.
    if (holdsReadAhead())
        throw Exception(QStringLiteral("Could not hand channel \"%1\" over: it holds bytes the front end sent "
                                       "after the last frame read").arg(getId()),
                        0);
    auto* socket = new QLocalSocket;
    socket->setSocketDescriptor(m_fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    m_fd = -1;
    return new LocalChannel(socket, m_factory);
}

} // namespace tesk::communication
