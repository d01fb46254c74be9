#pragma once

#include "communication/framelimit.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace google::protobuf {
class Message;
}

namespace tesk::communication {

class ConnectionKeeper;
class LocalChannel;
struct ChannelData;

// The connection of one REST request from the web front end, driven directly
// on the raw socket descriptor with blocking waits: no Qt object, no event
// loop. Every send and receive is non-blocking whatever the descriptor's
// mode, which is left as it is: only the polls wait. Frames are those of every channel: a 4-byte
// unsigned length in host byte order, then one protobuf message. A frame's
// length is read together with a few KiB after it; what belongs to later
// frames stays in the channel for the next reads and goes with handOver().
//
// Used by one thread at a time (the executor that serves the request). The
// waits check the calling thread's interruption request at least once a
// second. Connection failures are thrown as tesk::Exception with code 0.
// Destroying the channel does not close the descriptor: call waitForClose(),
// closeSocket() or toBaseChannel() first.
//
// With a keeper, the connection outlives its request: once the last frame of
// a reply is out with nothing owed either way, the frame tells the front end
// so and the keeper takes the descriptor over, to read the next request from
// it; the channel is then closed as after closeSocket().
class RestChannel
{
public:
    // Returns a new, empty message owned by the caller.
    using MessageFactory = google::protobuf::Message* (*)();

    // Announced payload lengths above this are refused before anything is
    // allocated for them; messages encoding to more are refused unsent.
    static constexpr unsigned int maxFrameSize = maxFramePayloadSize;

    // Adopts the descriptor. The keeper may be null: every connection then
    // ends with its request.
    RestChannel(int fd, MessageFactory factory, std::shared_ptr<ConnectionKeeper> keeper = nullptr);
    virtual ~RestChannel();

    RestChannel(const RestChannel&) = delete;
    RestChannel& operator=(const RestChannel&) = delete;

    // Waits up to timeout ms (negative: without limit) for one whole frame and
    // returns it parsed (the caller owns it); null on time-out, on a stop
    // request or when the payload does not parse. Throws when the connection
    // fails or the peer has closed, and on an oversized length.
    google::protobuf::Message* waitForRead(int timeout);
    // Sends the message as one frame; the message is deleted in every case.
    // True when the whole frame was written, false when the time-out passed
    // or a stop was requested first. A reply's last frame (not a hold)
    // leaves the connection to the keeper, see above. Throws "Message invalid" for a null
    // message, on connection failures, and without sending anything for a
    // message that encodes to more than maxFrameSize bytes.
    bool waitForWrite(google::protobuf::Message* message, int timeout);
    // Half-closes the connection, drops what the peer still sends until it
    // closes, the time-out passes (-1: the front-end time-out) or a stop is
    // requested, then closes the descriptor.
    void waitForClose(int timeout);
    // The same end of the connection without waiting for it. A front end
    // that owes nothing (every body piece asked for has arrived) and has
    // nothing unread sends nothing more: the descriptor is closed at once,
    // the reply stays readable for it. Otherwise the process's closing
    // drain takes the half-closed descriptor over (the channel no longer
    // owns it), so the calling thread is free as soon as its reply is out.
    // Waits as waitForClose does when the drain cannot take it; closes at
    // once when the calling thread has been asked to stop.
    void closeInBackground(int timeout);
    // Closes the descriptor once; later calls do nothing.
    void closeSocket();

    // Whether bytes the front end sent after the last frame read wait in the
    // channel: received ahead with that frame, they are no longer in the
    // socket for a peek or a watch to see.
    bool holdsReadAhead() const;

    // -1 once closed or handed over.
    int socketDescriptor() const;
    // ":" followed by the descriptor.
    QString getId() const;

    // The front end sends the request's whole body unasked after its head
    // (the head's body_follows): the first body request is not sent, the
    // piece on its way answers it. Call once the head is read.
    void expectUnaskedPiece();

    // Hands the connection over to a new LocalChannel living on the calling
    // thread, owned by the caller; this channel no longer owns the descriptor.
    // Throws, keeping the connection, while bytes read ahead wait in this
    // channel (holdsReadAhead()).
    LocalChannel* toBaseChannel();
    // Hands the connection, its keeper and what it still owes over to a new
    // channel, owned by the caller; this one is closed as after closeSocket().
    std::unique_ptr<RestChannel> handOver();

private:
    // One poll for the events, at most a second: -1 poll failed, -2 error or
    // hang-up reported, else poll's result.
    int waitForEvent(short events, QString& error);
    // Each step moves the frame on by one send or receive; false on failure
    // with the error text set (empty: failed without a text).
    bool sendFrameSize(ChannelData& data, QString& error);
    bool sendMessageData(ChannelData& data, QString& error);
    bool receiveFrameSize(ChannelData& data, QString& error);
    bool receiveMessageData(ChannelData& data, QString& error);
    // Appends up to count bytes to data, from what was read ahead or else by
    // one recv; with readAhead (and a count below the read-ahead size) that
    // recv also takes what follows, for the next steps. Returns the bytes
    // appended, or recv's result.
    int receive(quint32 count, QByteArray& data, bool readAhead);
    // Moves the frame on step by step (POLLIN reads, POLLOUT writes), polling
    // for the events only once a step found the socket not ready (or first,
    // when the frame comes marked blocked), until it is complete, the
    // time-out passes or a stop is requested; false when a step failed (error
    // set, or empty without a text).
    bool driveFrame(ChannelData& frame, short events, int timeout, QString& error);

    // Whether the front end has finished: nothing owed, nothing unread.
    bool frontEndDone() const;
    // Whether the message is a reply's last frame that leaves the connection
    // to the keeper; marks it so for the front end.
    bool markKept(google::protobuf::Message* message) const;

    int m_fd;
    MessageFactory m_factory;
    std::shared_ptr<ConnectionKeeper> m_keeper;
    // Body pieces asked for and not yet read: the front end still sends them.
    int m_unansweredAsks = 0;
    // A piece the front end sends unasked, counted in m_unansweredAsks: the
    // first ask is answered by it; on its way until read.
    bool m_unaskedPieceNotAsked = false;
    bool m_unaskedPieceUnread = false;
    // Bytes received past the frame being read, from m_readAheadAt on.
    QByteArray m_readAhead;
    qsizetype m_readAheadAt = 0;
};

} // namespace tesk::communication
