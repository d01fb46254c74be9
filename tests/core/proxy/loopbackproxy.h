/*
 * Runs a small HTTP proxy inside the test process, so proxy settings can be tried without any
 * outside network. The constructor starts a thread, creates the listening server in it and returns
 * once the port is known; serve() then handles each client by reading the request head, recording
 * its first line and joining the client to one socket towards the target port. All sockets live in
 * the proxy's thread, and the mutex guards the recorded lines that the test reads from its own.
 * The helpers at the end deal with the application-wide proxy.
 */
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <memory>
#include <mutex>

namespace proxytest {

// An HTTP proxy on 127.0.0.1 with a thread of its own. Whatever host a
// request names, a CONNECT tunnel or a plain request (its line rewritten to
// the path) goes to 127.0.0.1:targetPort; a silent proxy accepts and never
// answers. Records the first line of every request.
class LoopbackProxy
{
public:
    enum class Mode { Forward, Silent };

    explicit LoopbackProxy(quint16 targetPort, Mode mode = Mode::Forward)
        : m_targetPort(targetPort)
        , m_mode(mode)
    {
        // The anchor has to belong to the new thread before the call below: a blocking queued call
        // to an object of the calling thread would wait for itself forever.
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_anchor,
            [this] {
                auto* server = new QTcpServer(&m_anchor);
                // The server listens directly, even when a test has set an application proxy.
                server->setProxy(QNetworkProxy::NoProxy);
                QObject::connect(server, &QTcpServer::newConnection, server, [this, server] {
                    // One signal can stand for several waiting connections, so all of them are
                    // taken.
                    while (QTcpSocket* client = server->nextPendingConnection())
                        serve(client);
                });
                // If listening fails, m_port stays 0. The blocking call ends after this line, so
                // port() can read the value without a lock.
                if (server->listen(QHostAddress::LocalHost))
                    m_port = server->serverPort();
            },
            Qt::BlockingQueuedConnection);
    }

    ~LoopbackProxy()
    {
        // Sockets must be deleted in the thread they live in, while its event loop still runs. The
        // accepted clients are children of the server and go with it.
        QMetaObject::invokeMethod(
            &m_anchor, [this] { qDeleteAll(m_anchor.children()); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        // Destroying a QThread that is still running aborts the program, so its end is awaited
        // before the members go.
        m_thread.wait();
    }

    quint16 port() const { return m_port; }

    QList<QByteArray> requestLines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    void serve(QTcpSocket* client)
    {
        // Both are shared with the handler below, which runs once per arriving piece of data and
        // has to find the state of the previous run.
        auto buffer = std::make_shared<QByteArray>();
        auto upstream = std::make_shared<QPointer<QTcpSocket>>();
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, buffer, upstream] {
            // Once the target socket exists, the client's bytes are passed on unread.
            if (*upstream) {
                (*upstream)->write(client->readAll());
                return;
            }
            buffer->append(client->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            // The head may arrive in pieces; what has come so far stays in the buffer until the
            // blank line is there.
            if (headEnd < 0)
                return;
            const qsizetype lineEnd = buffer->indexOf("\r\n");
            const QByteArray line = buffer->left(lineEnd);
            {
                std::lock_guard lock(m_mutex);
                m_lines.append(line);
            }
            // Comes after the recording, so a test can see that a request reached even the silent
            // proxy.
            if (m_mode == Mode::Silent)
                return;
            const QList<QByteArray> parts = line.split(' ');
            const bool tunnel = parts.value(0) == "CONNECT";
            QByteArray forward;
            if (tunnel) {
                // Skips the four bytes of the blank line and keeps what the client may have sent
                // right behind the head.
                forward = buffer->mid(headEnd + 4);
            } else {
                const QByteArray target = parts.value(1);
                const qsizetype pathStart = target.indexOf('/', target.indexOf("://") + 3);
                forward = parts.value(0) + ' ' + (pathStart < 0 ? QByteArray("/") : target.mid(pathStart)) + ' '
                    + parts.value(2) + buffer->mid(lineEnd);
            }
            // Owned by the client connection.
            auto* up = new QTcpSocket(client);
            // Otherwise an application proxy pointing at this very object would send the
            // connection back into it.
            up->setProxy(QNetworkProxy::NoProxy);
            *upstream = up;
            // The tunnel is confirmed only when the target is connected, as the client starts
            // sending through it after the reply.
            QObject::connect(up, &QTcpSocket::connected, up, [client, up, tunnel, forward] {
                if (tunnel)
                    client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                up->write(forward);
            });
            QObject::connect(up, &QTcpSocket::readyRead, client, [client, up] { client->write(up->readAll()); });
            // When the target closes, the client is closed too; its deletion then takes the target
            // socket, its child, along.
            QObject::connect(up, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            up->connectToHost(QHostAddress::LocalHost, m_targetPort);
        });
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }

    const quint16 m_targetPort;
    const Mode m_mode;
    QThread m_thread;
    QObject m_anchor;
    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    QList<QByteArray> m_lines;
};

// Puts no application proxy back when it ends, for the HTTP tests that follow.
class ScopedNoApplicationProxy
{
public:
    ScopedNoApplicationProxy() = default;
    ScopedNoApplicationProxy(const ScopedNoApplicationProxy&) = delete;
    ScopedNoApplicationProxy& operator=(const ScopedNoApplicationProxy&) = delete;
    ~ScopedNoApplicationProxy() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
};

// The proxy the process applies now to a request for the address.
inline QNetworkProxy appliedProxy(const QString& url = QStringLiteral("http://remote.test/"))
{
    // value(0) gives a default proxy instead of failing if the list should be empty.
    return QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(url))).value(0);
}

} // namespace proxytest
