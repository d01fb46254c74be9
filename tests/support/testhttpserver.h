#pragma once

#include "support/testcertificates.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace testsupport {

struct TestRequest
{
    QByteArray method;
    // As sent, query included.
    QByteArray path;
    // Names in lower case.
    QMap<QByteArray, QByteArray> headers;
    // The same names in the order they came.
    QList<QByteArray> headerOrder;
    QByteArray body;
};

struct TestResponse
{
    TestResponse(QByteArray bytes = {}, bool close = true)
        : bytes(std::move(bytes))
        , close(close)
    {
    }

    // Written as they are.
    QByteArray bytes;
    // False leaves the connection open after writing: a stalled transfer.
    bool close = true;
    // Written after bytes, one every pieceIntervalMs, before the close: a slow body.
    QList<QByteArray> pieces;
    int pieceIntervalMs = 0;
};

// A complete answer with Content-Length (unless extraHeaders name their own)
// and "Connection: close"; extraHeaders are full lines ending in CRLF.
TestResponse httpResponse(int status, const QByteArray& body, const QByteArray& extraHeaders = {});

// An HTTP or HTTPS server on 127.0.0.1 with a thread of its own, so that it
// answers while the test thread blocks. The handler runs on that thread, one
// request per connection.
class TestHttpServer
{
public:
    using Handler = std::function<TestResponse(const TestRequest&)>;

    // TLS with the given credential, plain HTTP without.
    explicit TestHttpServer(Handler handler, const std::optional<TestCredential>& tls = std::nullopt);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    quint16 port() const { return m_port; }
    // "http(s)://127.0.0.1:<port>" followed by the path.
    QUrl url(const QString& path) const;
    QList<TestRequest> requests() const;
    qsizetype requestCount() const;

private:
    class Listener;
    void record(const TestRequest& request);

    const bool m_tls;
    QThread m_thread;
    Listener* m_listener = nullptr;
    quint16 m_port = 0;
    // Standard primitives keep ThreadSanitizer runs meaningful.
    mutable std::mutex m_mutex;
    QList<TestRequest> m_requests;
};

} // namespace testsupport
