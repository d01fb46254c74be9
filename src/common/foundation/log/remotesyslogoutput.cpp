/*
 * Sends log lines to a syslog server over UDP or TCP. The constructor only checks the target;
 * init_slot() creates the timer and the socket once the output's thread runs, because both must
 * live there. TCP lines that cannot be sent wait in m_queue until a connection is made, and a
 * socket error starts the timer that leads to a new attempt.
 */
#include "common/foundation/log/remotesyslogoutput.h"

#include "common/foundation/exception.h"

#include <QtCore/QTimer>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpSocket>
#include <QtNetwork/QUdpSocket>

namespace Log {

namespace {

constexpr int reconnectIntervalMs = 5000;
constexpr qsizetype maxQueuedLines = 1000;
// Syslog's own port, for a target that names none.
constexpr int defaultSyslogPort = 514;

} // namespace

// When this throws, the base class is already built and its destructor deletes the formatter, so
// the caller must not delete it again.
RemoteSyslogOutput::RemoteSyslogOutput(const QString& target, LogFormatter* formatter)
    : LogOutput(formatter)
    , m_target(target, QUrl::TolerantMode)
{
    connect(&m_thread, &QThread::started, this, &RemoteSyslogOutput::init_slot);
    if (!m_target.isValid())
        throw tesk::InvalidValueException(QStringLiteral("The given URL is invalid: %1").arg(target));
    const QString scheme = m_target.scheme();
    if (scheme != QLatin1String("udp") && scheme != QLatin1String("tcp"))
        throw tesk::InvalidValueException(QStringLiteral("Invalid scheme in URL: ") + scheme);
}

RemoteSyslogOutput::~RemoteSyslogOutput()
{
    // The thread still calls finalize() on this object as it ends, so it must be finished before
    // the members go.
    waitToFinish();
    delete m_timer;
}

void RemoteSyslogOutput::init_slot()
{
    delete m_timer;
    m_timer = new QTimer;
    m_timer->setSingleShot(true);
    m_timer->setInterval(reconnectIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &RemoteSyslogOutput::connectToSyslog_slot, Qt::QueuedConnection);
    connectToSyslog_slot();
}

void RemoteSyslogOutput::connectToSyslog_slot()
{
    if (m_socket) {
        // Cut off first, so that closing the old socket cannot trigger its handlers and start
        // another reconnect.
        m_socket->disconnect();
        disconnect(m_socketDeletion);
        m_socket->close();
        m_socket->deleteLater();
        m_socket = nullptr;
    }

    if (m_target.scheme() == QLatin1String("udp")) {
        m_socket = new QUdpSocket;
        m_socket->setProxy(QNetworkProxy::NoProxy);
    } else {
        auto* socket = new QTcpSocket;
        m_socket = socket;
        socket->setProxy(QNetworkProxy::NoProxy);
        connect(socket, &QTcpSocket::connected, this, [this] {
            flushQueue_slot();
            qInfo("Connect remote syslog server OK");
        });
        // This also fires when the server closes an established connection, so a lost connection
        // is retried as well. The timer is single-shot, and further errors merely restart its five
        // seconds.
        connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            qWarning("%s", qUtf8Printable(QStringLiteral("Connection attempt to remote syslog server failed: %1 (error: %2)")
                                              .arg(m_target.toString(), QString::number(error))));
            m_timer->start();
        });
        socket->connectToHost(m_target.host(), quint16(m_target.port(defaultSyslogPort)), QIODevice::ReadWrite,
                              QAbstractSocket::AnyIPProtocol);
    }
    // Deletes the socket on its own thread. The base class connected its slot to the same signal
    // earlier, so finalize() closes the socket first.
    m_socketDeletion = connect(&m_thread, &QThread::finished, m_socket, &QObject::deleteLater);
}

void RemoteSyslogOutput::enqueue(QString&& line)
{
    m_queue.append(std::move(line));
    if (m_queue.size() > maxQueuedLines)
        m_queue.removeFirst();
}

void RemoteSyslogOutput::sendMessage(QString&& line)
{
    if (!m_socket)
        return;

    if (auto* udp = qobject_cast<QUdpSocket*>(m_socket)) {
        QHostAddress address;
        // A literal IP address needs no look-up; for a host name the first address found is used.
        if (!address.setAddress(m_target.host())) {
            const QList<QHostAddress> found = QHostInfo::fromName(m_target.host()).addresses();
            if (!found.isEmpty())
                address = found.first();
        }
        udp->writeDatagram((line + u'\n').toUtf8(), address, quint16(m_target.port(defaultSyslogPort)));
    } else if (m_socket->state() == QAbstractSocket::ConnectedState) {
        // The line feed marks the end of the record in the TCP stream. It goes into a temporary,
        // so a line that fails is queued without it.
        if (m_socket->write((line + u'\n').toUtf8()) < 0)
            enqueue(std::move(line));
    } else {
        enqueue(std::move(line));
    }
    m_socket->flush();
}

void RemoteSyslogOutput::flushQueue_slot()
{
    QList<QString> pending;
    // sendMessage() may put a line back into m_queue; looping over m_queue itself could then go on
    // forever.
    pending.swap(m_queue);
    while (!pending.isEmpty()) {
        sendMessage(pending.takeFirst());
        // If b fails out of a, b, c, the queue holds b and c is added behind it.
        if (!m_queue.isEmpty()) {
            // The line went back to the queue: keep the rest behind it, in
            // order, for the next connection instead of retrying now.
            for (QString& line : pending)
                enqueue(std::move(line));
            return;
        }
    }
}

void RemoteSyslogOutput::writeWithFormat(Level, const QString& text)
{
    // sendMessage() may move the line into the queue, so it gets its own copy.
    sendMessage(QString(text));
}

// Runs on the output's thread after the last record. Disconnecting the timer and the socket keeps
// close() from setting off another connection attempt.
void RemoteSyslogOutput::finalize()
{
    if (m_timer) {
        m_timer->stop();
        m_timer->disconnect();
    }
    if (m_socket) {
        m_socket->disconnect();
        m_socket->close();
    }
}

} // namespace Log
