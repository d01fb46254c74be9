/*
 * Carries protobuf messages over a QIODevice as frames, each a four-byte length followed by the
 * serialized payload. Incoming bytes go from readyRead to read_slot(), which gathers a frame over
 * as many calls as it takes, and on through handleMessage() to a queue that takeMessage() and
 * waitForRead() empty. Outgoing messages pass through send_slot() to sendInternal(), which frees
 * them. The waiting methods block on the descriptor and then run the event loop, which is what
 * lets the slots do their work. isInConnectedState() answers false here, so those methods throw
 * unless a subclass answers otherwise.
 */
#include "communication/basechannel.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "communication/epollwatch.h"
#include "communication/logcategory.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QIODevice>
#include <QtCore/QThread>

#include <memory>

namespace tesk::communication {

using google::protobuf::Message;
using Log::createLogParameter;

namespace {

constexpr int frameSizeBytes = sizeof(quint32);

QString textDump(const Message& message)
{
    return QString::fromStdString(message.DebugString());
}

} // namespace

BaseChannel::BaseChannel(QIODevice* device, const Id& id, MessageFactory factory)
    : m_device(device)
    , m_id(id)
    , m_factory(std::move(factory))
    , m_lastArrival(QDateTime::currentMSecsSinceEpoch())
{
    // As a child, the device moves along when the channel is moved to another thread.
    m_device->setParent(this);
    connect(m_device, &QIODevice::readyRead, this, &BaseChannel::read_slot);
    // The automatic connection type runs send_slot() in the channel's thread: directly when
    // emitted there, queued when emitted from another.
    connect(this, &BaseChannel::send_signal, this, &BaseChannel::send_slot);
}

BaseChannel::~BaseChannel()
{
    if (m_socketOpen)
        m_device->close();
    // Deleted here, while the channel's members still exist; as a child it would otherwise go in
    // QObject's destructor, after them.
    delete m_device;
    // Messages nobody took from the queue still belong to the channel.
    qDeleteAll(m_received);
}

qint64 BaseChannel::lastMessageArriveTime() const
{
    return m_lastArrival.load();
}

// Queuing a message does not move the time by itself; the constructor sets the first value, so a
// new channel does not look idle since the epoch.
void BaseChannel::updateMessageArriveTime()
{
    m_lastArrival.store(QDateTime::currentMSecsSinceEpoch());
}

void BaseChannel::checkIfConnected() const
{
    if (!isInConnectedState())
        throw Exception(QStringLiteral("Channel is disconnected"), 0);
}

// Takes ownership of the message and frees it on every path, failures included. Returns the
// payload size without the length prefix, or -1. A message with no field set gives 0, which is a
// success, so callers must test for less than 0.
int BaseChannel::sendInternal(Message* message)
{
    const std::unique_ptr<Message> owned(message);
    if (!owned)
        return -1;
    QByteArray payload(static_cast<qsizetype>(owned->ByteSizeLong()), Qt::Uninitialized);
    // Required fields are the sender's duty; only parsing enforces them.
    if (!owned->SerializePartialToArray(payload.data(), static_cast<int>(payload.size())))
        return -1;
    const quint32 length = static_cast<quint32>(payload.size());
    // The length goes out in the host's byte order, so both ends must share it. A payload of 300
    // bytes is announced as 2C 01 00 00 on a little-endian machine.
    if (m_device->write(reinterpret_cast<const char*>(&length), frameSizeBytes) < 0)
        return -1;
    if (m_device->write(payload) < 0)
        return -1;
    return static_cast<int>(payload.size());
}

void BaseChannel::closeSocket()
{
    // The device belongs to the channel's thread; a call from another thread does nothing.
    if (QThread::currentThread() != thread())
        return;
    // Keeps the destructor from closing the device a second time.
    m_socketOpen = false;
    m_device->close();
}

// Returns the oldest message, which the caller then owns, or null once the timeout in milliseconds
// has passed. A negative timeout sets no limit. The clock is checked between waits, and each wait
// is handed the full timeout.
Message* BaseChannel::waitForRead(int timeout)
{
    QElapsedTimer clock;
    clock.start();
    const auto expired = [&] { return timeout >= 0 && clock.hasExpired(timeout); };
    Message* message = nullptr;
    for (;;) {
        // The queue comes before the connection check, so messages that arrived before a
        // disconnect can still be taken.
        message = takeMessage();
        if (message || expired())
            break;
        TESK_LOG(Log::DUMP, 45, logCategory(), QStringLiteral("BaseChannel: waiting to read"));
        checkIfConnected();
        waitForReadInternal(timeout);
    }
    TESK_LOG(Log::DUMP, 46, logCategory(), QStringLiteral("BaseChannel: waitForRead finished"),
             createLogParameter(QStringLiteral("bufferSize"), queuedMessageCount()),
             createLogParameter(QStringLiteral("timeout"), expired() ? QStringLiteral("true") : QStringLiteral("false")));
    return message;
}

void BaseChannel::disconnect()
{
}

void BaseChannel::waitForDisconnect(int)
{
}

// The message is freed by the send, so the caller must not touch it afterwards. True means that no
// exception was thrown; a failed send is only logged by send_slot().
bool BaseChannel::waitForSend(Message* message, int timeout)
{
    if (QThread::currentThread() == thread()) {
        send_slot(message);
        // The frame usually fits the socket at once: no wait for it then.
        flushOutput();
    } else {
        Q_EMIT send_signal(message);
    }
    checkIfConnected();
    // Taken after the flush, so the logged count covers only bytes that had to be waited for.
    const qint64 pending = bytesToWrite();
    // The timeout applies to each single wait; the loop runs until the device's buffer is empty or
    // an exception leaves it.
    while (bytesToWrite() > 0) {
        checkIfConnected();
        waitForWriteInternal(timeout);
    }
    TESK_LOG(Log::DUMP, 117, logCategory(), QStringLiteral("BaseChannel: waitForSend finished"),
             createLogParameter(QStringLiteral("id"), m_id),
             createLogParameter(QStringLiteral("bytesWritten"), pending - bytesToWrite()));
    return true;
}

Message* BaseChannel::takeMessage()
{
    return m_received.isEmpty() ? nullptr : m_received.takeFirst();
}

void BaseChannel::send_slot(Message* message)
{
    TESK_LOG(Log::DUMP, 43, logCategory(), QStringLiteral("Sending message"),
             createLogParameter(QStringLiteral("msg"), message ? textDump(*message) : QString()),
             createLogParameter(QStringLiteral("time"), QDateTime::currentMSecsSinceEpoch()));
    // The message is gone after this call, which is why its text is logged before.
    const int length = sendInternal(message);
    if (length < 0) {
        TESK_LOG(Log::ERROR, 1711, logCategory(), QStringLiteral("Message sending failed"),
                 createLogParameter(QStringLiteral("id"), m_id));
    } else {
        TESK_LOG(Log::DUMP, 9, logCategory(), QStringLiteral("Message sent"), createLogParameter(QStringLiteral("id"), m_id),
                 createLogParameter(QStringLiteral("length"), length));
    }
}

// The frame state lives in members, so a frame may arrive in pieces. With a 10-byte payload of
// which 6 bytes are there, the buffer keeps 6 and the next call reads the remaining 4. The loop
// also handles several frames that arrive together.
void BaseChannel::read_slot()
{
    while (m_device->bytesAvailable() > 0) {
        TESK_LOG(Log::DUMP, 10, logCategory(), QStringLiteral("Reading message"),
                 createLogParameter(QStringLiteral("id"), m_id),
                 createLogParameter(QStringLiteral("incomingFrameSize"), m_incomingFrameSize),
                 createLogParameter(QStringLiteral("bufferSize"), m_readBuffer.size()),
                 createLogParameter(QStringLiteral("available"), m_device->bytesAvailable()));

        if (!m_frameSizeRead) {
            // One to three bytes of a length stay in the device until more arrive.
            if (m_device->bytesAvailable() < frameSizeBytes) {
                TESK_LOG(Log::DUMP, 12, logCategory(),
                         QStringLiteral("Trying to read frame size but not enough data available"));
                break;
            }
            quint32 size = 0;
            const qint64 got = m_device->read(reinterpret_cast<char*>(&size), frameSizeBytes);
            if (got != frameSizeBytes) {
                TESK_LOG(Log::WARNING, 3115, logCategory(), QStringLiteral("Channel possibly disconnected"),
                         createLogParameter(QStringLiteral("id"), m_id));
                resetFrame();
                break;
            }
            // A length of 0 is a message with no field set; it is complete at once.
            m_incomingFrameSize = size;
            // A separate flag is needed because 0 is a valid length and cannot also mean "not read
            // yet".
            m_frameSizeRead = true;
            TESK_LOG(Log::DUMP, 11, logCategory(), QStringLiteral("Read frame size"),
                     createLogParameter(QStringLiteral("incomingFrameSize"), m_incomingFrameSize));
            // Checked before any payload is read, so an oversized length never makes the buffer
            // grow.
            if (m_incomingFrameSize > maxFrameSize) {
                m_device->close();
                TESK_LOG(Log::INFO, 891, logCategory(), QStringLiteral("Invalid length of payload received"));
                break;
            }
        }

        const qint64 remaining = qint64(m_incomingFrameSize) - m_readBuffer.size();
        if (remaining != 0 && m_device->bytesAvailable() > 0) {
            // Reads no further than this frame's end; the bytes after it are the next frame's
            // length.
            const QByteArray piece = m_device->read(qMin(remaining, m_device->bytesAvailable()));
            if (piece.isEmpty()) {
                TESK_LOG(Log::WARNING, 3116, logCategory(), QStringLiteral("Read no data, channel possibly disconnected"),
                         createLogParameter(QStringLiteral("id"), m_id));
                disconnect();
                resetFrame();
                break;
            }
            m_readBuffer.append(piece);
            TESK_LOG(Log::DUMP, 13, logCategory(), QStringLiteral("Read data"),
                     createLogParameter(QStringLiteral("remainingDataSize"), remaining),
                     createLogParameter(QStringLiteral("newBufferSize"), m_readBuffer.size()),
                     createLogParameter(QStringLiteral("available"), m_device->bytesAvailable()));
        }

        // Tested in the same turn as the length, so an empty payload is complete even when the
        // device holds no more bytes.
        if (m_readBuffer.size() == qsizetype(m_incomingFrameSize)) {
            TESK_LOG(Log::DUMP, 14, logCategory(), QStringLiteral("Frame reading done"));
            Message* message = m_factory();
            // Parsing partially first keeps the library's own complaint about
            // missing required fields out of the process's output.
            if (message->ParsePartialFromArray(m_readBuffer.constData(), static_cast<int>(m_readBuffer.size()))
                && message->IsInitialized()) {
                TESK_LOG(Log::DUMP, 15, logCategory(), QStringLiteral("Incoming message"),
                         createLogParameter(QStringLiteral("msg"), textDump(*message)));
                // Passes ownership on; in the other branch the message is deleted here.
                handleMessage(message);
            } else {
                TESK_LOG(Log::WARNING, 16, logCategory(), QStringLiteral("Error parsing protobuf message from agent"),
                         createLogParameter(QStringLiteral("id"), m_id));
                delete message;
            }
            // Done for a bad message too: its length was known, so the next frame still starts in
            // the right place.
            resetFrame();
        }
    }
    TESK_LOG(Log::DUMP, 44, logCategory(), QStringLiteral("Read finished"),
             createLogParameter(QStringLiteral("lastMessageTime"), lastMessageArriveTime()));
    Q_EMIT finishedReading_signal();
}

void BaseChannel::handleMessage(Message* message)
{
    m_received.append(message);
    // Emitted after the append, so a directly connected slot can already take the message.
    Q_EMIT messageReceived_signal();
    TESK_LOG(Log::DUMP, 47, logCategory(), QStringLiteral("Incoming message"));
}

bool BaseChannel::isInConnectedState() const
{
    return false;
}

qint64 BaseChannel::getFileDescriptor() const
{
    return -1;
}

void BaseChannel::waitForReadInternal(int timeout)
{
    {
        // The inner scope ends the watch before events are processed, so a handler that waits in
        // turn does not run while this one still exists.
        EPollWatch watch;
        watch.waitForRead(getFileDescriptor(), timeout);
    }
    // The watch itself reads nothing; handling the pending events is what brings readyRead to
    // read_slot().
    QCoreApplication::processEvents();
}

void BaseChannel::waitForWriteInternal(int timeout)
{
    {
        EPollWatch watch;
        watch.waitForWrite(getFileDescriptor(), timeout);
    }
    QCoreApplication::processEvents();
}

qint64 BaseChannel::bytesToWrite() const
{
    return m_device->bytesToWrite();
}

void BaseChannel::flushOutput()
{
}

int BaseChannel::queuedMessageCount() const
{
    return static_cast<int>(m_received.size());
}

// The three values belong together: a leftover in one would make the next frame start at the wrong
// byte.
void BaseChannel::resetFrame()
{
    m_incomingFrameSize = 0;
    m_frameSizeRead = false;
    m_readBuffer.clear();
}

} // namespace tesk::communication
