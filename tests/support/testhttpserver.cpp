/*
 * Answers HTTP or HTTPS requests on the loopback address with whatever the test's handler returns.
 * The constructor starts a thread, moves the listener to it and waits while it opens its port. On
 * that thread a connection's bytes are gathered until parseRequest() finds a whole request, which
 * is recorded before the handler runs and the response goes out. The test thread reads the
 * recorded requests through the mutex that record() takes.
 */
#include "testhttpserver.h"

#include <QtCore/QTimer>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>

#include <memory>

namespace testsupport {

namespace {

// Codes outside the list get a placeholder phrase: 401 goes out as "HTTP/1.1 401 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// The request once its head and declared body have arrived.
std::optional<TestRequest> parseRequest(const QByteArray& data)
{
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    // Splitting at '\n' leaves a '\r' on the lines, which the trimmed() calls below remove.
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    TestRequest request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon > 0) {
            const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
            // A repeated header keeps its last value here, while headerOrder lists the name each
            // time.
            request.headers.insert(name, lines.at(i).mid(colon + 1).trimmed());
            request.headerOrder.append(name);
        }
    }
    const qsizetype bodyLength = request.headers.value("content-length", "0").toLongLong();
    // The 4 is the length of the blank-line marker. With headEnd 50 and a declared length of 10,
    // parsing waits until 64 bytes are there.
    if (data.size() - headEnd - 4 < bodyLength)
        return std::nullopt;
    request.body = data.mid(headEnd + 4, bodyLength);
    return request;
}

} // namespace

TestResponse httpResponse(int status, const QByteArray& body, const QByteArray& extraHeaders)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    // A caller can declare a length that differs from the body by passing its own header.
    if (!extraHeaders.toLower().contains("content-length:"))
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    bytes += "Connection: close\r\n" + extraHeaders + "\r\n" + body;
    return TestResponse{bytes, true};
}

class TestHttpServer::Listener : public QTcpServer
{
public:
    Listener(TestHttpServer* owner, Handler handler, const std::optional<TestCredential>& tls)
        : m_owner(owner)
        , m_handler(std::move(handler))
        , m_tls(tls)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // As a child of the listener, a socket still open is deleted along with it.
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        // Shared by the copies of the lambda, one pair for each connection.
        auto received = std::make_shared<QByteArray>();
        auto served = std::make_shared<bool>(false);
        connect(socket, &QIODevice::readyRead, this, [this, socket, received, served] {
            received->append(socket->readAll());
            // Later bytes are dropped, so the handler runs at most once per connection.
            if (*served)
                return;
            const std::optional<TestRequest> request = parseRequest(*received);
            if (!request)
                return;
            *served = true;
            // Recorded before the answer is written, so a test that has its answer also finds the
            // request.
            m_owner->record(*request);
            const TestResponse response = m_handler(*request);
            socket->write(response.bytes);
            writePieces(socket, response, 0);
        });
        if (m_tls) {
            socket->setLocalCertificate(m_tls->certificate);
            socket->setPrivateKey(m_tls->key);
            socket->startServerEncryption();
        }
    }

private:
    // The timer is the socket's, so a peer that went away ends the writing.
    static void writePieces(QSslSocket* socket, const TestResponse& response, qsizetype next)
    {
        if (next == response.pieces.size()) {
            if (response.close)
                socket->disconnectFromHost();
            return;
        }
        // The lambda holds its own copy of the response, as the caller's is gone when the timer
        // fires. Three pieces at 50 ms go out after about 50, 100 and 150 ms; the close follows
        // the third at once.
        QTimer::singleShot(response.pieceIntervalMs, socket, [socket, response, next] {
            socket->write(response.pieces.at(next));
            writePieces(socket, response, next + 1);
        });
    }

    TestHttpServer* const m_owner;
    const Handler m_handler;
    const std::optional<TestCredential> m_tls;
};

TestHttpServer::TestHttpServer(Handler handler, const std::optional<TestCredential>& tls)
    : m_tls(tls.has_value())
{
    m_thread.start();
    m_listener = new Listener(this, std::move(handler), tls);
    m_listener->moveToThread(&m_thread);
    // Blocks until the lambda has run on the server's thread, so m_port is set before the
    // constructor returns.
    QMetaObject::invokeMethod(
        m_listener,
        [this] {
            // Port 0 lets the system pick a free port.
            m_listener->listen(QHostAddress::LocalHost, 0);
            m_port = m_listener->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

TestHttpServer::~TestHttpServer()
{
    // Sockets and their notifiers must go on the thread they live on.
    QMetaObject::invokeMethod(
        m_listener, [this] { delete m_listener; }, Qt::BlockingQueuedConnection);
    // The loop is stopped after the listener is deleted, because the queued deletion needs it
    // running.
    m_thread.quit();
    m_thread.wait();
    const std::lock_guard locker(m_mutex);
    m_requests.clear();
}

QUrl TestHttpServer::url(const QString& path) const
{
    // The path is filled in last, so an escape in it such as %20 is not taken for a placeholder.
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(m_port)
                    .arg(path));
}

QList<TestRequest> TestHttpServer::requests() const
{
    // Returns a copy made under the lock, which the caller can walk while new requests arrive.
    const std::lock_guard locker(m_mutex);
    return m_requests;
}

qsizetype TestHttpServer::requestCount() const
{
    const std::lock_guard locker(m_mutex);
    return m_requests.size();
}

void TestHttpServer::record(const TestRequest& request)
{
    const std::lock_guard locker(m_mutex);
    m_requests.append(request);
}

} // namespace testsupport
