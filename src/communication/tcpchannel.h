#pragma once

#include "communication/basechannel.h"

class QTcpSocket;

namespace tesk::communication {

// A channel over a TCP socket; its id is the peer address, ':' and the peer
// port. Everything, including takeMessage(), belongs to the channel's thread.
class TcpChannel : public BaseChannel
{
public:
    // Takes the connected socket over; call on the socket's thread.
    TcpChannel(QTcpSocket* socket, MessageFactory factory);

    // Writes pending output, then closes the connection.
    void disconnect() override;
    void waitForDisconnect(int timeout) override;

protected:
    bool isInConnectedState() const override;
    qint64 getFileDescriptor() const override;

private:
    QTcpSocket* socket() const;
};

} // namespace tesk::communication
