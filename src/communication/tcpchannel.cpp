/*
 * Adapts a TCP socket to BaseChannel by supplying its id, state, descriptor and way of closing; it
 * adds no lock or backlog counter of its own.
 */
#include "communication/tcpchannel.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

namespace tesk::communication {

namespace {

QString tcpChannelId(const QTcpSocket* socket)
{
    // An IPv6 address gets no brackets, so only the last ':' marks the port.
    return socket->peerAddress().toString() % u':' % QString::number(socket->peerPort());
}

} // namespace

TcpChannel::TcpChannel(QTcpSocket* socket, MessageFactory factory)
    : BaseChannel(socket, tcpChannelId(socket), std::move(factory))
{
    connect(socket, &QAbstractSocket::disconnected, this, &BaseChannel::disconnected_signal);
}

void TcpChannel::disconnect()
{
    // Unlike an abort, this lets the socket write its pending output before it closes.
    socket()->disconnectFromHost();
}

void TcpChannel::waitForDisconnect(int timeout)
{
    socket()->waitForDisconnected(timeout);
}

bool TcpChannel::isInConnectedState() const
{
    return socket()->state() == QAbstractSocket::ConnectedState;
}

qint64 TcpChannel::getFileDescriptor() const
{
    return socket()->socketDescriptor();
}

QTcpSocket* TcpChannel::socket() const
{
    return static_cast<QTcpSocket*>(getSocket());
}

} // namespace tesk::communication
