// The REST front end on its own: Debian's nginx runs the configuration written
// from our template with our Lua handlers, and a small server of the test
// plays the core on the local socket with the real front-end messages.

#include "BackendMsg.pb.h"
#include "FrontendMsg.pb.h"

#include "common/foundation/config/restconfiguration.h"
#include "communication/framelimit.h"
#include "rest/idbodyfiltertext.h"
#include "support/curlclient.h"
#include "support/listenerowner.h"
#include "support/patternedbytes.h"
#include "support/processaccounts.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using tesk::protocol::BackendMsg;
using tesk::protocol::FrontendMsg;
using tesk::protocol::FrontendMsg_Head;

using testsupport::curl;
using testsupport::HttpReply;

namespace {

const QString package = QStringLiteral("quillon");
const QString sourceFolder = QStringLiteral(QUILLON_SOURCE_DIR "/src/rest/frontend");
constexpr int ioTimeoutMs = 10000;

QString templateText()
{
    QFile file(sourceFolder + QStringLiteral("/restconfig.tpl"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll());
}

QString nginxProgram()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("nginx"),
            { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin") });
    return found;
}


// The web account, found only when the test runs as root: nginx's workers
// then run as it and its group alone may use the socket, as the core has it.
testsupport::Account webAccount()
{
    if (::geteuid() != 0)
        return {};
    return testsupport::lookUpAccount(QString::fromLatin1(tesk::config::DEFAULT_NGINX_USER));
}

// ---- The test's stand-in for the core ------------------------------------

// Reads or writes exactly count bytes, each wait bounded.
bool readExactly(int fd, char* data, size_t count)
{
    size_t done = 0;
    while (done < count) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, ioTimeoutMs) <= 0)
            return false;
        const ssize_t got = ::recv(fd, data + done, count - done, 0);
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

bool writeExactly(int fd, const char* data, size_t count)
{
    size_t done = 0;
    while (done < count) {
        pollfd p { fd, POLLOUT, 0 };
        if (::poll(&p, 1, ioTimeoutMs) <= 0)
            return false;
        const ssize_t sent = ::send(fd, data + done, count - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += size_t(sent);
    }
    return true;
}

// The core's frame: the payload length in host byte order, then the payload.
bool readFrontendMsg(int fd, FrontendMsg& msg)
{
    quint32 length = 0;
    if (!readExactly(fd, reinterpret_cast<char*>(&length), sizeof length) || length == 0)
        return false;
    std::string payload(length, '\0');
    return readExactly(fd, payload.data(), length) && msg.ParseFromString(payload);
}

bool writeFrame(int fd, const std::string& payload)
{
    const quint32 length = quint32(payload.size());
    return writeExactly(fd, reinterpret_cast<const char*>(&length), sizeof length)
        && writeExactly(fd, payload.data(), payload.size());
}

bool writeBackendMsg(int fd, const BackendMsg& msg)
{
    return writeFrame(fd, msg.SerializeAsString());
}

// Reply payloads written byte by byte, for what a serializer never produces.
// Keys: field number * 8 + wire type.
struct RawReply
{
    const char* what;
    std::string payload;
    int status;
    QByteArray body;
};

std::string replyWithFieldsToSkip()
{
    BackendMsg::RestResponse response;
    response.set_code(200);
    response.set_body("unknown fields passed over");
    response.set_last(true);
    // Unknown fields 9 (fixed64) and 10 (fixed32) inside the reply.
    std::string inner = response.SerializeAsString() + std::string("\x49" "12345678" "\x55" "1234", 14);
    EXPECT_LT(inner.size(), 128u);
    // An unknown varint field 7 before the reply, field 2 of BackendMsg.
    return std::string("\x38\x05\x12", 3) + char(inner.size()) + inner;
}

// A readable reply, after a fault that must not be read past.
std::string readableReply()
{
    BackendMsg msg;
    msg.mutable_response()->set_code(200);
    msg.mutable_response()->set_body("read past the fault");
    return msg.SerializeAsString();
}

// A scan reply sent in pieces and what its access-log line ends with: the
// id the reply starts with once its double quotes are left out, looked for
// in its first 5000 bytes only.
struct SplitReply
{
    const char* name;
    std::vector<QByteArray> pieces;
    QByteArray logged;
};

const std::vector<SplitReply>& splitReplies()
{
    const QByteArray quotes(200, '"');
    static const std::vector<SplitReply> replies = {
        { "one piece", { R"({"data_id":"0a1b2c3d","status":"queued"})" }, "data_id:0a1b2c3d" },
        { "split in the id", { R"({"data_id":"0a1b)", R"(2c3d","status":"queued"})" }, "data_id:0a1b2c3d" },
        { "split in the name", { R"({"da)", R"(ta_id":"0a1b2c3d"})" }, "data_id:0a1b2c3d" },
        { "a piece of one quote", { R"({"data_id":)", "\"", R"(0a1b2c3d"})" }, "data_id:0a1b2c3d" },
        { "id ends a piece", { R"({"data_id":"0a1b2c3d)", R"("})" }, "data_id:0a1b2c3d" },
        { "id ends the reply", { R"({"data_id":"0a1b2c3d)" }, "data_id:0a1b2c3d" },
        { "no id", { R"({"error":"Not Found"})" }, "" },
        { "id not first", { R"({"status":"queued","data_id":"0a1b2c3d"})" }, "" },
        { "not hexadecimal", { R"({"data_id":"Z0a1b"})" }, "" },
        { "quotes past the first bytes", { "{" + quotes, quotes + R"(data_id:0a1b2c3d})" }, "data_id:0a1b2c3d" },
        { "id cut at 5000 bytes",
            { "{" + QByteArray(2000, '"'), QByteArray(2985, '"') + "data_id:0a1b2c3d", "}" }, "data_id:0a1b2c" },
        { "id past 5000 bytes", { "{" + QByteArray(4999, '"'), R"(data_id:0a1b2c3d})" }, "" },
    };
    return replies;
}

const std::vector<RawReply>& rawReplies()
{
    static const std::vector<RawReply> replies = {
        { "unknown fields of each wire type", replyWithFieldsToSkip(), 200, "unknown fields passed over" },
        { "reply longer than its frame", std::string("\x12\x05\x08\xC8", 4), 502, {} },
        { "varint of more than ten bytes", std::string("\x08") + std::string(10, '\xFF'), 502, {} },
        { "field number 0", std::string("\x02\x00", 2) + readableReply(), 502, {} },
        { "wire type 3", std::string("\x0B", 1) + readableReply(), 502, {} },
        // Reply header (field 3) holding a key and no value.
        { "header without value", std::string("\x12\x05\x1A\x03\x0A\x01X", 7), 502, {} },
        { "status past 599", std::string("\x12\x05\x08\xD8\x04\x20\x01", 7), 502, {} },
    };
    return replies;
}

// A reply whose frame carries exactly `size` payload bytes: the body is cut
// to fit, in all 'x'.
BackendMsg sizedReply(size_t size)
{
    BackendMsg msg;
    msg.mutable_response()->set_code(200);
    std::string* body = msg.mutable_response()->mutable_body();
    body->assign(size, 'x');
    // Shorter lengths may encode in fewer bytes: a few rounds settle it.
    for (int round = 0; round < 4 && msg.ByteSizeLong() > size; ++round)
        body->resize(body->size() - std::min(body->size(), msg.ByteSizeLong() - size));
    return msg;
}

bool reply(int fd, int code, const QByteArray& body, const std::vector<std::pair<std::string, std::string>>& headers,
    bool last = true, bool keep = false)
{
    BackendMsg msg;
    auto* response = msg.mutable_response();
    response->set_code(code);
    response->set_body(body.toStdString());
    for (const auto& [key, value] : headers) {
        auto* header = response->add_headers();
        header->set_key(key);
        header->set_value(value);
    }
    response->set_last(last);
    if (keep)
        response->set_keep(true);
    return writeBackendMsg(fd, msg);
}

// What the stand-in saw of the last request.
struct Received
{
    FrontendMsg_Head head;
    bool hadHead = false;
    QByteArray body;
    std::vector<size_t> pieceSizes;
    bool emptyPieceWithoutData = false;
    bool aborted = false;
    bool abortedPieceWasLast = false;
    bool lastPieceWasLast = false;
    // Per piece: its whole frame was there at the first wake-up after the ask.
    std::vector<bool> piecesWhole;
    // A held request's next frame was the front end's cancel.
    bool cancelled = false;
};

// Listens on a Unix-domain socket and answers one request at a time like
// the core would; the last path element of the URL picks the behaviour. A
// connection whose reply said so is read again for the next request.
class StandInCore
{
public:
    explicit StandInCore(const QString& path)
        : m_path(path)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        const testsupport::Account web = webAccount();
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 16) != 0
            || (web.found
                && (::chown(native.constData(), uid_t(-1), web.gid) != 0 || ::chmod(native.constData(), 0660) != 0))) {
            ::close(m_listener);
            m_listener = -1;
            return;
        }
        m_thread = std::thread([this] { run(); });
    }

    ~StandInCore()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener != -1)
            ::close(m_listener);
        QFile::remove(m_path);
    }

    StandInCore(const StandInCore&) = delete;
    StandInCore& operator=(const StandInCore&) = delete;

    bool listening() const { return m_listener != -1; }
    int connections() const { return m_connections; }
    int kept() const { return m_keptCount; }

    // Closes the connections kept for further requests, so that the next
    // request comes on a connection of its own; waits for it.
    void dropKept()
    {
        m_dropKept = true;
        for (int round = 0; m_dropKept && round < 100; ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    Received last() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    void run()
    {
        std::vector<int> kept;
        const auto end = [](int fd) {
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        };
        while (!m_stop) {
            if (m_dropKept) {
                for (const int fd : kept)
                    end(fd);
                kept.clear();
                m_keptCount = 0;
                m_dropKept = false;
            }
            std::vector<pollfd> watched { { m_listener, POLLIN, 0 } };
            for (const int fd : kept)
                watched.push_back({ fd, POLLIN, 0 });
            if (::poll(watched.data(), nfds_t(watched.size()), 100) <= 0)
                continue;
            int fd = -1;
            for (size_t i = 1; i < watched.size() && fd == -1; ++i) {
                if (watched[i].revents != 0) {
                    fd = watched[i].fd;
                    kept.erase(std::find(kept.begin(), kept.end(), fd));
                }
            }
            if (fd == -1) {
                fd = ::accept(m_listener, nullptr, nullptr);
                if (fd < 0)
                    continue;
                ++m_connections;
            }
            if (serve(fd))
                kept.push_back(fd);
            else
                end(fd);
            m_keptCount = int(kept.size());
        }
        for (const int fd : kept)
            end(fd);
    }

    void record(const std::function<void(Received&)>& change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_received);
    }

    // Asks for body pieces of `size` (each to be gathered within `timeout`
    // ms when above 0) until the last one, or only one piece with `once`;
    // true when it came. A body that follows its head answers the first ask,
    // which the core then does not send.
    bool readBody(int fd, quint64 size, quint64 timeout = 0, bool once = false)
    {
        for (;;) {
            BackendMsg ask;
            ask.mutable_body_request()->set_request(true);
            ask.mutable_body_request()->set_size(size);
            if (timeout > 0)
                ask.mutable_body_request()->set_timeout(timeout);
            FrontendMsg piece;
            if (!m_pieceComing && !writeBackendMsg(fd, ask))
                return false;
            m_pieceComing = false;
            pollfd ready { fd, POLLIN, 0 };
            int queued = -1;
            if (::poll(&ready, 1, ioTimeoutMs) == 1)
                ::ioctl(fd, FIONREAD, &queued);
            if (!readFrontendMsg(fd, piece) || !piece.has_body())
                return false;
            const bool whole = queued >= int(sizeof(quint32) + piece.ByteSizeLong());
            const auto& chunk = piece.body();
            record([&](Received& r) {
                r.piecesWhole.push_back(whole);
                r.body.append(chunk.data().data(), qsizetype(chunk.data().size()));
                r.pieceSizes.push_back(chunk.data().size());
                if (chunk.last_chunk() && chunk.data().empty() && !chunk.has_data())
                    r.emptyPieceWithoutData = true;
                r.aborted = r.aborted || chunk.aborted();
                if (chunk.aborted())
                    r.abortedPieceWasLast = chunk.last_chunk();
                r.lastPieceWasLast = chunk.last_chunk();
            });
            if (once || chunk.last_chunk() || chunk.aborted())
                return true;
        }
    }

    // True when the connection is kept for the next request.
    bool serve(int fd)
    {
        FrontendMsg first;
        if (!readFrontendMsg(fd, first))
            return false;
        record([&](Received& r) {
            r = Received();
            r.hadHead = first.has_head();
            r.head = first.head();
        });
        m_pieceComing = first.head().body_follows();
        const QString url = QString::fromStdString(first.head().url());
        const QString action = url.section(QLatin1Char('/'), -1);
        quint64 size = 1;
        quint64 timeout = 0;
        for (const auto& pair : first.head().query_parameters()) {
            if (pair.key() == "size")
                size = QByteArray::fromStdString(pair.value()).toULongLong();
            else if (pair.key() == "timeout")
                timeout = QByteArray::fromStdString(pair.value()).toULongLong();
        }

        if (action == QLatin1String("kept")) {
            // As the core: a connection that still owes a piece is not kept.
            const bool keep = !m_pieceComing;
            return reply(fd, 200, "kept", { { "Content-Type", "text/plain" } }, true, keep) && keep;
        } else if (action == QLatin1String("hold")) {
            // Held until the front end says its client has gone.
            BackendMsg hold;
            hold.mutable_response()->set_code(50);
            auto* wait = hold.mutable_response()->add_headers();
            wait->set_key("socket_timeout");
            wait->set_value("60000");
            FrontendMsg next;
            if (writeBackendMsg(fd, hold) && readFrontendMsg(fd, next))
                record([&](Received& r) { r.cancelled = next.cancel() && !next.has_head(); });
        } else if (action == QLatin1String("echo")) {
            reply(fd, 201, QByteArrayLiteral("hello ") + QByteArray::fromStdString(FrontendMsg_Head::Method_Name(first.head().method())),
                { { "Content-Type", "text/plain" }, { "X-Reply", "yes" }, { "X_Under", "kept" } });
        } else if (action == QLatin1String("upload")) {
            if (readBody(fd, size))
                reply(fd, 200, QByteArray::number(last().body.size()), { { "Content-Type", "text/plain" } });
        } else if (action == QLatin1String("timed")) {
            // One piece within the time given, then the answer a core gives
            // a body that did not arrive in time.
            if (readBody(fd, size, timeout, true))
                reply(fd, 408, QByteArray::number(last().body.size()), { { "Content-Type", "text/plain" } });
        } else if (action == QLatin1String("stream")) {
            reply(fd, 200, "one,", { { "Content-Type", "text/plain" }, { "Content-Length", "13" } }, false)
                && reply(fd, 200, "two,", { { "Content-Type", "text/plain" }, { "Content-Length", "13" } }, false)
                && reply(fd, 200, "three", { { "Content-Type", "text/plain" }, { "Content-Length", "13" } }, true);
        } else if (action == QLatin1String("closemid")) {
            reply(fd, 200, "partial", { { "Content-Type", "text/plain" }, { "Content-Length", "100" } }, false);
        } else if (action == QLatin1String("file") && size >= 2 && size - 2 < splitReplies().size()) {
            const std::vector<QByteArray>& pieces = splitReplies().at(size - 2).pieces;
            qsizetype length = 0;
            for (const QByteArray& piece : pieces)
                length += piece.size();
            const std::vector<std::pair<std::string, std::string>> headers
                = { { "Content-Type", "application/json" }, { "Content-Length", std::to_string(length) } };
            for (size_t i = 0; i < pieces.size(); ++i)
                if (!reply(fd, 200, pieces[i], headers, i + 1 == pieces.size()))
                    break;
        } else if (action == QLatin1String("file")) {
            reply(fd, 200, R"({"data_id":"0a1b2c3d","status":"queued"})", { { "Content-Type", "application/json" } });
        } else if (action == QLatin1String("batch")) {
            reply(fd, 200, R"({"batch_id":"beef01"})", { { "Content-Type", "application/json" } });
        } else if (action == QLatin1String("_")) {
            reply(fd, 200, "fixed", { { "Content-Type", "text/plain" } });
        } else if (action == QLatin1String("emptyfirst")) {
            // A message with no field set is a frame of length 0.
            writeBackendMsg(fd, BackendMsg()) && reply(fd, 200, "after the empty one", { { "Content-Type", "text/plain" } });
        } else if (action == QLatin1String("sized")) {
            writeBackendMsg(fd, sizedReply(size));
        } else if (action == QLatin1String("raw") && size < rawReplies().size()) {
            writeFrame(fd, rawReplies().at(size).payload);
        }
        // "close" and anything unknown: the connection ends without a reply.
        return false;
    }

    QString m_path;
    int m_listener = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_connections { 0 };
    std::atomic<int> m_keptCount { 0 };
    std::atomic<bool> m_dropKept { false };
    // The head of the request served said that its body follows unasked.
    bool m_pieceComing = false;
    mutable std::mutex m_mutex;
    Received m_received;
};

// ---- The configuration, as the core writes it -----------------------------

// Where the core's locations hand a chunked request, and how.
const QString bodyRelay = QStringLiteral("proxy_request_buffering off;\n\t\t\tproxy_buffering off;\n"
                                         "\t\t\tproxy_http_version 1.1;\n\t\t\tproxy_set_header Host $http_host;\n"
                                         "\t\t\tproxy_set_header X-Relayed-Client $remote_addr;\n"
                                         "\t\t\tproxy_read_timeout 3600s;\n\t\t\tproxy_send_timeout 60s;\n"
                                         "\t\t\tif ( $http_transfer_encoding ) {\n"
                                         "\t\t\t\tproxy_pass http://unix:%BODY_RELAY_SOCKET%;\n\t\t\t}");

const QString fixedLocation = QStringLiteral(
    "location ~ \"^/_\\z\" {\n\t\t\tallow 127.0.0.1;\n\t\t\tdeny all;\n\t\t\tadd_header Cache-Control no-cache;\n"
    "\t\t\t%BODY_RELAY%\n\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}");

QString servedLocation(const QString& url, const QString& methods, const QString& accessLog = {},
    const QString& bodyFilter = {})
{
    return QStringLiteral("location ~ \"^(?:%1)\\z\" {%2 %3 %4\n\t\t\tif ( $request_method !~ ^(%5)$ ) {\n\t\t\t\treturn 404;\n"
                          "\t\t\t}\n\t\t\tmore_set_headers 'Cache-Control: no-cache';\n"
                          "\t\t\t%BODY_RELAY%\n\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}\n\n\t\t")
        .arg(url, QString(), accessLog, bodyFilter, methods);
}

QString refusedLocation(const QString& url)
{
    return QStringLiteral("location ~ \"^(?:%1)\\z\" {  \n\t\t\treturn 500;\n\t\t\tmore_set_headers 'Cache-Control: no-cache';\n"
                          "\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}\n\n\t\t")
        .arg(url);
}

QString idFilter(const QString& name)
{
    return testsupport::idBodyFilterText(name, QStringLiteral("resp_") + name);
}

// The user directive's arguments as the core writes them.
QString nginxUser()
{
    const testsupport::Account web = webAccount();
    if (web.found)
        return web.name + QLatin1Char(' ') + web.groupName;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_name ? QString::fromLocal8Bit(entry->pw_name) : package.mid(2);
}

// The fields of the template, in the order the core replaces them.
const QStringList placeholderNames = {
    QStringLiteral("%SSL_CERTIFICATES%"), QStringLiteral("%SSL_PROTOCOL%"), QStringLiteral("%SSL_CIPHER_ON%"),
    QStringLiteral("%SSL_CIPHER%"), QStringLiteral("%HSTS_HEADER%"), QStringLiteral("%NOSNIFF%"),
    QStringLiteral("%XSS%"), QStringLiteral("%REFERRER%"), QStringLiteral("%REST_ADDRESS%"),
    QStringLiteral("%REST_PID%"), QStringLiteral("%REST_USER%"), QStringLiteral("%REST_LOCK%"),
    QStringLiteral("%CLIENT_BODY_TEMP_PATH%"), QStringLiteral("%LOG_LOCATION%"), QStringLiteral("%PROXY_TEMP_PATH%"),
    QStringLiteral("%WORKER_COUNT%"), QStringLiteral("%MAX_REQUEST_BODY_SIZE%"), QStringLiteral("%MAX_FRAME_SIZE%"),
    QStringLiteral("%MAX_PINCODE_TEST_REQUEST%"), QStringLiteral("%MAX_EXPORT_REQUEST%"),
    QStringLiteral("%MAX_LOGIN_REQUEST%"), QStringLiteral("%MAX_SCAN_REQUEST%"), QStringLiteral("%RESOURCES%"),
    QStringLiteral("%RESOURCEHANDLER_PATH%"), QStringLiteral("%RESTRICTHANDLER_PATH%"),
    QStringLiteral("%NGINX_SERVER_ROOT%"), QStringLiteral("%INCLUDED_CONFIG_LOCATION%"),
    QStringLiteral("%INCLUDED_CORE_CONFIG_STATUS%"), QStringLiteral("%PACKAGE%"),
    QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("%ENGINE_ASSETS_PATH%"), QStringLiteral("%WELCOME_WIZARD%"),
    QStringLiteral("%REAL_CLIENT%"), QStringLiteral("%BODY_RELAY%"), QStringLiteral("%BODY_RELAY_SOCKET%"),
};

// ---- HTTP through curl ------------------------------------------------------


QByteArray patternedBytes(qsizetype size)
{
    return testsupport::patternedBytes(size, 0x12345678u);
}

// ---- nginx under the test --------------------------------------------------

// Lays out a prefix as the core's paths have it, writes the configuration
// from the template, and runs nginx in the foreground; stops it when it goes.
class Frontend
{
public:
    // The request body bound and the frame limit as the core writes them.
    explicit Frontend(qint64 maxRequestBody = qint64(1) << 30,
        quint32 maxFrame = tesk::communication::maxFramePayloadSize)
        : m_maxRequestBody(maxRequestBody)
        , m_maxFrame(maxFrame)
    {
    }
    Frontend(const Frontend&) = delete;
    Frontend& operator=(const Frontend&) = delete;

    ~Frontend() { stop(); }

    // Empty on success, otherwise what failed.
    QString prepare(const QString& program)
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        if (::geteuid() == 0 && !webAccount().found)
            return QStringLiteral("no account %1: scripts/setup creates it").arg(tesk::config::DEFAULT_NGINX_USER);
        // nginx's workers may run as the web account: they pass through to
        // the handlers and the socket, and nobody may list the folder.
        if (::chmod(QFile::encodeName(m_dir.path()).constData(), 0711) != 0)
            return QStringLiteral("cannot open %1 to the workers").arg(m_dir.path());
        m_prefix = m_dir.path() + QLatin1Char('/');
        m_library = m_prefix + QStringLiteral("lib");
        m_runtime = m_prefix + QStringLiteral("run");
        const QStringList folders = {
            m_library,
            m_runtime,
            m_prefix + QStringLiteral("log"),
            m_prefix + QStringLiteral("usr/lib/%1/resource").arg(package),
            m_prefix + QStringLiteral("var/run/%1").arg(package),
            m_prefix + QStringLiteral("var/run/lock/%1").arg(package),
            m_prefix + QStringLiteral("var/tmp/%1").arg(package),
            m_prefix + QStringLiteral("var/lib/%1/html").arg(package),
            m_prefix + QStringLiteral("etc/nginx.d/built-in"),
        };
        for (const QString& folder : folders)
            if (!QDir().mkpath(folder))
                return QStringLiteral("cannot create %1").arg(folder);
        // The relay's folder is the workers' alone, as the core makes it.
        const QString relayFolder = QFileInfo(relaySocketPath()).path();
        const QByteArray relayNative = QFile::encodeName(relayFolder);
        const testsupport::Account web = webAccount();
        if (!QDir().mkpath(relayFolder) || ::chmod(relayNative.constData(), 0700) != 0
            || (web.found && ::chown(relayNative.constData(), web.uid, gid_t(-1)) != 0))
            return QStringLiteral("cannot create %1").arg(relayFolder);
        // An administrator's server-wide proxy settings, which must change
        // nothing of how the body relay is reached.
        QFile included(m_prefix + QStringLiteral("etc/nginx.d/proxy.conf"));
        if (!included.open(QIODevice::WriteOnly)
            || included.write("proxy_set_header X-Relayed-Client 10.1.1.1;\nproxy_request_buffering on;\n"
                              "proxy_http_version 1.0;\n")
                < 0)
            return QStringLiteral("cannot write %1").arg(included.fileName());
        included.close();
        QFile page(m_prefix + QStringLiteral("var/lib/%1/html/index.html").arg(package));
        if (!page.open(QIODevice::WriteOnly) || page.write("start page\n") < 0)
            return QStringLiteral("cannot write %1").arg(page.fileName());
        page.close();
        // The core starts "<library>/nginx".
        if (!QFile::link(program, m_library + QStringLiteral("/nginx")))
            return QStringLiteral("cannot link %1").arg(program);
        const QString resource = m_prefix + QStringLiteral("usr/lib/%1/resource/").arg(package);
        for (const QString& name : { QStringLiteral("resourcehandler.raw"), QStringLiteral("restrict.raw"),
                 QStringLiteral("frontendwire.raw") })
            if (!QFile::copy(sourceFolder + QLatin1Char('/') + name, resource + name))
                return QStringLiteral("cannot copy %1").arg(name);
        m_port = m_reservedPort.port();
        if (m_port == 0)
            return QStringLiteral("no free loopback port");

        QString text = templateText();
        if (text.isEmpty())
            return QStringLiteral("cannot read the template");
        for (const auto& [name, value] : values())
            text.replace(name, value);
        QFile config(configPath());
        if (!config.open(QIODevice::WriteOnly) || config.write(text.toUtf8()) < 0)
            return QStringLiteral("cannot write %1").arg(configPath());
        return {};
    }

    QString socketPath() const { return m_runtime + QStringLiteral("/rest.sock"); }
    QString relaySocketPath() const { return m_runtime + QStringLiteral("/body-relay/relay.sock"); }
    // Where nginx would keep a request body it read itself.
    QString bodyFolder() const { return m_prefix + QStringLiteral("var/tmp/%1/client-body").arg(package); }
    QString configPath() const { return m_prefix + QStringLiteral("var/run/%1/nginx.conf").arg(package); }
    QString logPath() const { return m_prefix + QStringLiteral("log/nginx.log"); }
    quint16 port() const { return m_port; }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }
    QString temporaryFile(const QString& name) const { return m_prefix + name; }

    QByteArray log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Runs "nginx -t" with the core's arguments; its exit code and output.
    std::pair<int, QByteArray> check() const
    {
        QProcess process;
        configure(process);
        process.setArguments(arguments() + QStringList { QStringLiteral("-t") });
        process.start();
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished(2000);
            return { -1, QByteArrayLiteral("nginx -t did not finish") };
        }
        return { process.exitCode(), process.readAll() };
    }

    // Starts nginx and waits until it accepts connections; empty on success.
    QString start()
    {
        if (!m_reservedPort.openToServer())
            return QStringLiteral("cannot open port %1 to nginx").arg(m_port);
        configure(m_process);
        m_process.setArguments(arguments());
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return QStringLiteral("nginx did not start: %1").arg(m_process.errorString());
        QElapsedTimer clock;
        clock.start();
        while (!clock.hasExpired(10000)) {
            if (m_process.state() != QProcess::Running)
                return QStringLiteral("nginx ended: %1").arg(QString::fromLocal8Bit(m_process.readAll() + log()));
            // The port may have been taken by another listener since it was chosen.
            if (accepting()) {
                const testsupport::ListenerOwner owner = testsupport::listenerHeldBy(m_port, m_process.processId());
                if (owner.ours())
                    return {};
                if (owner.state == testsupport::ListenerOwner::Another)
                    return QStringLiteral("%1\n%2").arg(owner.why, QString::fromUtf8(log()));
            }
            QThread::msleep(50);
        }
        return QStringLiteral("nginx does not listen on %1").arg(m_port);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }

private:
    QStringList arguments() const
    {
        return { QStringLiteral("-p"), QDir::toNativeSeparators(m_prefix), QStringLiteral("-c"),
            QDir::toNativeSeparators(configPath()) };
    }

    // The program, working folder and exactly the environment the core gives it.
    void configure(QProcess& process) const
    {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("LUA_PATH"),
            QStringLiteral("%1usr/lib/%3/resource/?.raw;%2/?.lua;%1usr/lib/%3/?.lua").arg(m_prefix, m_library, package));
        environment.insert(QStringLiteral("LUA_CPATH"), QStringLiteral("%1/?.so").arg(m_library));
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), m_library);
        environment.insert(QStringLiteral("BACKEND_REST_SOCKET"), socketPath());
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_prefix + QStringLiteral("usr/lib/%1/resource").arg(package));
        process.setProgram(m_library + QStringLiteral("/nginx"));
        process.setProcessChannelMode(QProcess::MergedChannels);
        // nginx goes with the test even when the test dies.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }

    bool accepting() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    // Test-side values in the form the core generates them.
    std::vector<std::pair<QString, QString>> values() const
    {
        const QString logLocation = logPath();
        const QString locations = fixedLocation
            + servedLocation(QStringLiteral("/t/(\\w+)"), QStringLiteral("GET|POST|PUT|DELETE|HEAD"))
            + servedLocation(QStringLiteral("/(file|process)"), QStringLiteral("POST"),
                QStringLiteral("\n\t\t\taccess_log \"%1\" message_log_file;\n\t\t\t").arg(logLocation),
                idFilter(QStringLiteral("data_id")))
            + servedLocation(QStringLiteral("/file/batch"), QStringLiteral("POST"),
                QStringLiteral("\n\t\t\taccess_log \"%1\" message_log_file_batch;\n\t\t\t").arg(logLocation),
                idFilter(QStringLiteral("batch_id")))
            + servedLocation(QStringLiteral("/getonly"), QStringLiteral("GET")) + refusedLocation(QStringLiteral("/refused"));
        return {
            { QStringLiteral("%HSTS_HEADER%"), QString() },
            { QStringLiteral("%NOSNIFF%"), QStringLiteral("add_header X-Content-Type-Options nosniff;") },
            { QStringLiteral("%XSS%"), QStringLiteral("add_header X-XSS-Protection \"1; mode=block\";") },
            { QStringLiteral("%REFERRER%"),
                QStringLiteral("add_header Referrer-Policy \"no-referrer, strict-origin-when-cross-origin\";") },
            { QStringLiteral("%SSL_CERTIFICATES%"), QString() },
            { QStringLiteral("%SSL_PROTOCOL%"), QString() },
            { QStringLiteral("%SSL_CIPHER_ON%"), QString() },
            { QStringLiteral("%SSL_CIPHER%"), QString() },
            { QStringLiteral("%REST_ADDRESS%"), QStringLiteral("127.0.0.1:%1 ").arg(m_port) },
            { QStringLiteral("%REST_PID%"), m_runtime + QStringLiteral("/%1-nginx.pid").arg(package) },
            { QStringLiteral("%REST_USER%"), nginxUser() },
            { QStringLiteral("%REST_LOCK%"), QStringLiteral("var/run/lock/%PACKAGE%/nginx.lock") },
            { QStringLiteral("%CLIENT_BODY_TEMP_PATH%"), QStringLiteral("var/tmp/%PACKAGE%/client-body") },
            { QStringLiteral("%LOG_LOCATION%"), logLocation },
            { QStringLiteral("%PROXY_TEMP_PATH%"), m_prefix + QStringLiteral("var/tmp/%1/proxy_temp").arg(package) },
            { QStringLiteral("%WORKER_COUNT%"), QStringLiteral("3") },
            { QStringLiteral("%MAX_REQUEST_BODY_SIZE%"), QString::number(m_maxRequestBody) },
            { QStringLiteral("%MAX_FRAME_SIZE%"), QString::number(m_maxFrame) },
            { QStringLiteral("%MAX_PINCODE_TEST_REQUEST%"),
                QStringLiteral("limit_req_zone $binary_remote_addr zone=max_pincode_test_request:10m rate=3r/m;") },
            { QStringLiteral("%MAX_EXPORT_REQUEST%"),
                QStringLiteral("limit_req_zone $binary_remote_addr zone=max_export_request:10m rate=500r/s;") },
            { QStringLiteral("%MAX_LOGIN_REQUEST%"),
                QStringLiteral("limit_req_zone $binary_remote_addr zone=max_login_request:10m rate=20r/m;") },
            { QStringLiteral("%MAX_SCAN_REQUEST%"), QString() },
            { QStringLiteral("%RESOURCES%"), locations },
            { QStringLiteral("%BODY_RELAY%"), bodyRelay },
            { QStringLiteral("%BODY_RELAY_SOCKET%"), relaySocketPath() },
            { QStringLiteral("%RESOURCEHANDLER_PATH%"), QStringLiteral("usr/lib/%PACKAGE%/resource/resourcehandler.raw") },
            { QStringLiteral("%RESTRICTHANDLER_PATH%"), QStringLiteral("usr/lib/%PACKAGE%/resource/restrict.raw") },
            { QStringLiteral("%NGINX_SERVER_ROOT%"), QStringLiteral("var/lib/%PACKAGE%/html") },
            { QStringLiteral("%INCLUDED_CONFIG_LOCATION%"), m_prefix + QStringLiteral("etc/nginx.d/*.conf") },
            { QStringLiteral("%INCLUDED_CORE_CONFIG_STATUS%"), m_prefix + QStringLiteral("etc/nginx.d/built-in/*.conf") },
            { QStringLiteral("%PACKAGE%"), package },
            { QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("return 302 /") },
            { QStringLiteral("%ENGINE_ASSETS_PATH%"), QStringLiteral("return 302 /") },
            { QStringLiteral("%WELCOME_WIZARD%"), QStringLiteral("rewrite ^/welcome/(index.html)?$ /;") },
            // No trusted proxy: the peer is the client.
            { QStringLiteral("%REAL_CLIENT%"), QString() },
        };
    }

    QTemporaryDir m_dir;
    QString m_prefix;
    QString m_library;
    QString m_runtime;
    testsupport::ReservedLoopbackPort m_reservedPort{testsupport::ReservedLoopbackPort::Until::Closed};
    quint16 m_port = 0;
    QProcess m_process;
    qint64 m_maxRequestBody;
    quint32 m_maxFrame;
};

// ---- Tests -------------------------------------------------------------------

TEST(RestConfigTemplateTest, carriesEveryFieldTheCoreFills)
{
    const QString text = templateText();
    ASSERT_FALSE(text.isEmpty()) << "cannot read the template in " << sourceFolder.toStdString();
    EXPECT_EQ(placeholderNames.size(), 35);
    for (const QString& name : placeholderNames)
        EXPECT_TRUE(text.contains(name)) << name.toStdString();
    // The core must be able to watch the process it starts.
    EXPECT_TRUE(text.contains(QLatin1String("daemon off;")));
    EXPECT_TRUE(text.contains(QLatin1String("log_format message_log_file ")));
    EXPECT_TRUE(text.contains(QLatin1String("log_format message_log_file_batch ")));
    EXPECT_TRUE(text.contains(QLatin1String("env BACKEND_REST_SOCKET;")));
}

// One front end and its stand-in core for all tests of a suite, with the
// request body bound and the frame limit written into its configuration.
template<qint64 BodyLimit, quint32 FrameLimit>
class FrontendSuite : public testing::Test
{
protected:
    static constexpr qint64 bodyLimit = BodyLimit;
    static constexpr quint32 frameLimit = FrameLimit;

    static void SetUpTestSuite()
    {
        const QString program = nginxProgram();
        if (program.isEmpty()) {
            s_skipReason = "nginx is not installed (scripts/setup installs it)";
            return;
        }
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
            s_skipReason = "curl is not installed (scripts/setup installs it)";
            return;
        }
        s_frontend = new Frontend(bodyLimit, frameLimit);
        s_setUpError = s_frontend->prepare(program);
        if (s_setUpError.isEmpty())
            s_core = new StandInCore(s_frontend->socketPath());
        if (s_setUpError.isEmpty() && !s_core->listening())
            s_setUpError = QStringLiteral("the stand-in core cannot listen on %1").arg(s_frontend->socketPath());
        if (s_setUpError.isEmpty())
            s_setUpError = s_frontend->start();
    }

    static void TearDownTestSuite()
    {
        delete s_frontend;
        s_frontend = nullptr;
        delete s_core;
        s_core = nullptr;
    }

    void SetUp() override
    {
        if (!s_skipReason.empty())
            GTEST_SKIP() << s_skipReason;
        ASSERT_TRUE(s_setUpError.isEmpty()) << s_setUpError.toStdString() << "\n" << s_frontend->log().toStdString();
        ASSERT_TRUE(s_frontend->running()) << s_frontend->log().toStdString();
    }

    void TearDown() override
    {
        if (HasFailure() && s_frontend)
            std::cerr << "nginx log:\n" << s_frontend->log().toStdString() << std::endl;
    }

    static Frontend& frontend() { return *s_frontend; }
    static StandInCore& core() { return *s_core; }

    inline static std::string s_skipReason;
    inline static QString s_setUpError;
    inline static Frontend* s_frontend = nullptr;
    inline static StandInCore* s_core = nullptr;
};

using FrontendIT = FrontendSuite<qint64(1) << 30, tesk::communication::maxFramePayloadSize>;

TEST_F(FrontendIT, nginxAcceptsTheConfiguration)
{
    const auto [code, output] = frontend().check();
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("test is successful")) << output.toStdString();
}

TEST_F(FrontendIT, relaysStatusHeadersAndBody)
{
    const HttpReply reply = curl({ frontend().url(QStringLiteral("/t/echo?b=2&a=1&flag&a=3&sp=x%20y")),
        QStringLiteral("-H"), QStringLiteral("X-Multi: one"), QStringLiteral("-H"), QStringLiteral("X-Multi: two"),
        QStringLiteral("-H"), QStringLiteral("X-Case: Value") });

    ASSERT_EQ(reply.curlExit, 0);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "hello HTTP_GET");
    EXPECT_EQ(reply.header("x-reply"), "yes");
    EXPECT_EQ(reply.header("x_under"), "kept");
    EXPECT_EQ(reply.header("content-type"), "text/plain");

    const Received seen = core().last();
    ASSERT_TRUE(seen.hadHead);
    EXPECT_EQ(seen.head.method(), tesk::protocol::FrontendMsg_Head::HTTP_GET);
    EXPECT_EQ(seen.head.url(), "/t/echo");
    EXPECT_EQ(seen.head.source(), "127.0.0.1");

    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& pair : seen.head.headers()) {
        EXPECT_EQ(QString::fromStdString(pair.key()), QString::fromStdString(pair.key()).toLower());
        headers.emplace_back(pair.key(), pair.value());
    }
    std::vector<std::pair<std::string, std::string>> multi;
    for (const auto& header : headers)
        if (header.first == "x-multi")
            multi.push_back(header);
    EXPECT_EQ(multi, (std::vector<std::pair<std::string, std::string>> { { "x-multi", "one" }, { "x-multi", "two" } }));
    EXPECT_NE(std::find(headers.begin(), headers.end(), std::make_pair(std::string("x-case"), std::string("Value"))),
        headers.end());
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                  std::make_pair(std::string("host"), "127.0.0.1:" + std::to_string(frontend().port()))),
        headers.end());

    std::vector<std::pair<std::string, std::string>> query;
    for (const auto& pair : seen.head.query_parameters())
        query.emplace_back(pair.key(), pair.value());
    std::vector<std::pair<std::string, std::string>> a;
    for (const auto& pair : query)
        if (pair.first == "a")
            a.push_back(pair);
    EXPECT_EQ(a, (std::vector<std::pair<std::string, std::string>> { { "a", "1" }, { "a", "3" } }));
    EXPECT_EQ(query.size(), 5u);
    for (const auto& expected : std::vector<std::pair<std::string, std::string>> {
             { "b", "2" }, { "flag", "" }, { "sp", "x y" } })
        EXPECT_NE(std::find(query.begin(), query.end(), expected), query.end()) << expected.first;
}

TEST_F(FrontendIT, encodesEachOfTheFiveMethods)
{
    struct Case
    {
        QStringList methodArguments;
        FrontendMsg_Head::Method expected;
        QByteArray body;
    };
    const std::vector<Case> cases = {
        { { QStringLiteral("-X"), QStringLiteral("GET") }, FrontendMsg_Head::HTTP_GET, "hello HTTP_GET" },
        { { QStringLiteral("-X"), QStringLiteral("POST") }, FrontendMsg_Head::HTTP_POST, "hello HTTP_POST" },
        { { QStringLiteral("-X"), QStringLiteral("PUT") }, FrontendMsg_Head::HTTP_PUT, "hello HTTP_PUT" },
        { { QStringLiteral("-X"), QStringLiteral("DELETE") }, FrontendMsg_Head::HTTP_DELETE, "hello HTTP_DELETE" },
        // A reply to HEAD carries no body.
        { { QStringLiteral("-I") }, FrontendMsg_Head::HTTP_HEAD, "" },
    };
    for (const Case& c : cases) {
        const HttpReply reply = curl(c.methodArguments + QStringList { frontend().url(QStringLiteral("/t/echo")) });
        EXPECT_EQ(reply.status, 201) << c.methodArguments.join(' ').toStdString();
        EXPECT_EQ(reply.body, c.body) << c.methodArguments.join(' ').toStdString();
        EXPECT_EQ(core().last().head.method(), c.expected) << c.methodArguments.join(' ').toStdString();
    }
}

TEST_F(FrontendIT, otherMethodsAreAnswered405WithoutReachingTheCore)
{
    for (const QString& method : { QStringLiteral("PATCH"), QStringLiteral("OPTIONS"), QStringLiteral("PROPFIND") }) {
        const int before = core().connections();
        const HttpReply reply = curl({ QStringLiteral("-X"), method, frontend().url(QStringLiteral("/_")) });
        EXPECT_EQ(reply.status, 405) << method.toStdString();
        EXPECT_EQ(core().connections(), before) << method.toStdString();
    }
}

TEST_F(FrontendIT, tenMebibyteBodyArrivesIntactInPiecesOfTheAskedSize)
{
    const qsizetype mebibyte = 1048576;
    const QByteArray data = patternedBytes(10 * mebibyte + 12345);
    const QString path = frontend().temporaryFile(QStringLiteral("upload.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(data), data.size());
    file.close();

    struct Case
    {
        quint64 size;
        bool chunked;
        size_t pieces;
    };
    // The size counts MiB; a chunked upload comes through the body relay,
    // cut the same way.
    const std::vector<Case> cases = { { 1, false, 11 }, { 3, false, 4 }, { 0, false, 11 }, { 4, true, 3 } };
    for (const Case& c : cases) {
        QStringList arguments = { QStringLiteral("--data-binary"), QLatin1Char('@') + path };
        if (c.chunked)
            arguments += { QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked") };
        const HttpReply reply =
            curl(arguments + QStringList { frontend().url(QStringLiteral("/t/upload?size=%1").arg(c.size)) });
        const std::string label = "size " + std::to_string(c.size) + (c.chunked ? " chunked" : "");

        ASSERT_EQ(reply.status, 200) << label;
        EXPECT_EQ(reply.body, QByteArray::number(data.size())) << label;
        const Received seen = core().last();
        EXPECT_EQ(seen.head.method(), FrontendMsg_Head::HTTP_POST) << label;
        EXPECT_TRUE(seen.body == data) << label << ": " << seen.body.size() << " bytes arrived";
        EXPECT_FALSE(seen.aborted) << label;
        ASSERT_EQ(seen.pieceSizes.size(), c.pieces) << label;
        const size_t limit = size_t(std::max<quint64>(c.size, 1) * mebibyte);
        for (size_t i = 0; i + 1 < seen.pieceSizes.size(); ++i)
            EXPECT_EQ(seen.pieceSizes[i], limit) << label << " piece " << i;
    }
    // nginx held no body of either kind for the handler.
    EXPECT_FALSE(frontend().log().contains("a client request body is buffered to a temporary file"));
    EXPECT_TRUE(QDir(frontend().bodyFolder()).isEmpty());
}

// A chunked request goes through the body relay: the core sees the same head
// with the client's own address, and the client the same reply, nginx's
// headers and the core's alike; a reply the core breaks off is cut the same
// way. The relay's address header is never the client's to set.
TEST_F(FrontendIT, chunkedRequestsAreAnsweredAsTheirContentLengthTwins)
{
    const QString path = frontend().temporaryFile(QStringLiteral("twin.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(patternedBytes(3 * 1048576 + 5)), 3 * 1048576 + 5);
    file.close();

    struct Case
    {
        const char* path;
        // Arguments of both requests, the body among them.
        QStringList arguments;
        // The core breaks its reply off: the client gets no whole success,
        // cut off or, when nginx had passed nothing on yet, 502.
        bool broken = false;
    };
    const QStringList postBody = { QStringLiteral("--data-binary"), QLatin1Char('@') + path };
    const std::vector<Case> cases = {
        { "/t/echo", postBody + QStringList { QStringLiteral("-H"), QStringLiteral("X-Relayed-Client: 10.9.8.7") } },
        { "/t/upload?size=2", postBody },
        { "/t/stream", postBody },
        // A reply of no type of its own gets nginx's default.
        { "/t/raw?size=0", postBody },
        { "/t/closemid", postBody, true },
        { "/t/close", postBody },
        { "/t/echo", { QStringLiteral("-I") } },
    };
    const QByteArrayList compared = { "content-type", "content-length", "x-reply", "x_under", "x-frame-options",
        "cache-control", "retry-after" };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.arguments.join(' ').toStdString());
        const QString url = frontend().url(QString::fromLatin1(c.path));
        const HttpReply twin = curl(c.arguments + QStringList { url });
        const Received twinSeen = core().last();
        const HttpReply chunked = curl(
            c.arguments + QStringList { QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"), url });
        const Received seen = core().last();

        if (c.broken) {
            EXPECT_NE(twin.curlExit, 0);
            EXPECT_TRUE(chunked.curlExit != 0 || chunked.status == 502) << chunked.status;
        } else {
            EXPECT_EQ(chunked.curlExit, twin.curlExit);
            EXPECT_EQ(chunked.status, twin.status);
            EXPECT_TRUE(chunked.body == twin.body) << chunked.body.left(200).toStdString();
            for (const QByteArray& name : compared)
                EXPECT_EQ(chunked.header(name), twin.header(name)) << name.toStdString();
            EXPECT_EQ(chunked.header("x-frame-options"), "DENY");
        }
        ASSERT_TRUE(seen.hadHead);
        EXPECT_EQ(seen.head.source(), "127.0.0.1");
        EXPECT_EQ(seen.head.method(), twinSeen.head.method());
        EXPECT_EQ(seen.head.url(), twinSeen.head.url());
        EXPECT_TRUE(seen.body == twinSeen.body);
        for (const auto& pair : seen.head.headers())
            EXPECT_NE(pair.key(), "x-relayed-client");
    }
}

// A piece asked for with a time-out holds what came within it, marked
// neither last nor aborted, so that a client that trickles cannot keep the
// core waiting for a whole piece; the core's answer reaches it at once.
TEST_F(FrontendIT, aPieceAskedWithATimeOutHoldsWhatArrivedWithinIt)
{
    const qsizetype size = 1048576;
    const QString path = frontend().temporaryFile(QStringLiteral("trickle.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(patternedBytes(size)), size);
    file.close();

    for (const bool chunked : { false, true }) {
        SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
        QStringList arguments = { QStringLiteral("--limit-rate"), QStringLiteral("20k"), QStringLiteral("--data-binary"),
            QLatin1Char('@') + path };
        if (chunked)
            arguments += { QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked") };
        // The whole body would take some fifty seconds at this rate.
        const HttpReply reply = curl(arguments + QStringList { frontend().url(QStringLiteral("/t/timed?size=1&timeout=500")) });
        EXPECT_EQ(reply.status, 408);
        EXPECT_LT(reply.elapsedMs, 20000);
        const Received seen = core().last();
        ASSERT_EQ(seen.pieceSizes.size(), 1u);
        EXPECT_LT(seen.pieceSizes.front(), size_t(size));
        EXPECT_EQ(reply.body, QByteArray::number(qsizetype(seen.pieceSizes.front())));
        EXPECT_FALSE(seen.aborted);
        EXPECT_FALSE(seen.lastPieceWasLast);
        EXPECT_TRUE(seen.body == patternedBytes(size).left(seen.body.size()));
    }
}

// A piece whose frame fits the handler's step goes out in one write: the
// core finds it whole when it wakes. Larger ones still arrive intact. A
// small body goes with its head, unasked.
TEST_F(FrontendIT, smallBodyPiecesArriveWholeInOneWrite)
{
    struct Case
    {
        qsizetype size;
        bool whole;
        bool withHead;
    };
    const std::vector<Case> cases = { { 1, true, true }, { 1024, true, true }, { 3072, true, true },
        { 3073, true, false }, { 30000, true, false }, { 65536, false, false }, { 200000, false, false } };
    for (const Case& c : cases) {
        const std::string label = "size " + std::to_string(c.size);
        const QByteArray data = patternedBytes(c.size);
        const QString path = frontend().temporaryFile(QStringLiteral("piece.bin"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(data), data.size());
        file.close();

        const HttpReply reply = curl({ QStringLiteral("--data-binary"), QLatin1Char('@') + path,
            frontend().url(QStringLiteral("/t/upload?size=1")) });
        ASSERT_EQ(reply.status, 200) << label;
        const Received seen = core().last();
        EXPECT_TRUE(seen.body == data) << label << ": " << seen.body.size() << " bytes arrived";
        ASSERT_EQ(seen.piecesWhole.size(), size_t(1)) << label;
        if (c.whole) {
            EXPECT_TRUE(seen.piecesWhole[0]) << label;
        }
        EXPECT_EQ(seen.head.body_follows(), c.withHead) << label;
        EXPECT_TRUE(seen.lastPieceWasLast) << label;
    }
}

// A small body that does not follow its head within a second is asked for
// as any other: the head goes out without it.
TEST_F(FrontendIT, smallBodyThatComesAfterItsHeadIsAskedFor)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(fd, -1);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(frontend().port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const QByteArray head = "POST /t/upload?size=1&late=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                            "Connection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL), head.size());
    const auto headArrived = [&] {
        const Received seen = core().last();
        for (const auto& pair : seen.head.query_parameters())
            if (pair.key() == "late")
                return true;
        return false;
    };
    QElapsedTimer clock;
    clock.start();
    while (!headArrived() && !clock.hasExpired(ioTimeoutMs))
        QThread::msleep(10);
    ASSERT_TRUE(headArrived());
    ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);

    QByteArray answer;
    clock.restart();
    while (!clock.hasExpired(ioTimeoutMs)) {
        pollfd ready { fd, POLLIN, 0 };
        if (::poll(&ready, 1, 100) < 1)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, n);
    }
    ::close(fd);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("\r\n\r\n1\r\n5\r\n0\r\n\r\n")) << answer.toStdString();
    const Received seen = core().last();
    EXPECT_FALSE(seen.head.body_follows());
    EXPECT_EQ(seen.body, "hello");
    EXPECT_TRUE(seen.lastPieceWasLast);
}

TEST_F(FrontendIT, bodyTheCoreDoesNotAskForIsNotWaitedFor)
{
    const QString path = frontend().temporaryFile(QStringLiteral("unread.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(patternedBytes(3 * 1048576)), 3 * 1048576);
    file.close();

    const HttpReply reply = curl({ QStringLiteral("--data-binary"), QLatin1Char('@') + path,
        frontend().url(QStringLiteral("/t/echo")) });
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "hello HTTP_POST");
    EXPECT_TRUE(core().last().pieceSizes.empty());
    EXPECT_LT(reply.elapsedMs, 10000);
}

TEST_F(FrontendIT, uploadTheClientBreaksOffEndsWithAnAbortedLastPiece)
{
    const QString path = frontend().temporaryFile(QStringLiteral("broken.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(patternedBytes(4 * 1048576)), 4 * 1048576);
    file.close();

    // Slow enough that curl gives up long before the first MiB is through.
    const HttpReply reply = curl({ QStringLiteral("--limit-rate"), QStringLiteral("100k"), QStringLiteral("--max-time"),
        QStringLiteral("1"), QStringLiteral("--data-binary"), QLatin1Char('@') + path,
        frontend().url(QStringLiteral("/t/upload?size=1")) });
    EXPECT_EQ(reply.curlExit, 28);

    QElapsedTimer clock;
    clock.start();
    while (!core().last().aborted && !clock.hasExpired(10000))
        QThread::msleep(50);
    const Received seen = core().last();
    EXPECT_TRUE(seen.aborted);
    // Readers that only look for the last piece stop there as well.
    EXPECT_TRUE(seen.abortedPieceWasLast);
    ASSERT_FALSE(seen.pieceSizes.empty());
    EXPECT_LT(seen.pieceSizes.back(), size_t(1048576));
    EXPECT_TRUE(seen.body == patternedBytes(4 * 1048576).left(seen.body.size()));
}

TEST_F(FrontendIT, emptyBodyIsOneLastPieceWithoutData)
{
    const HttpReply reply = curl({ QStringLiteral("-X"), QStringLiteral("POST"), frontend().url(QStringLiteral("/t/upload")) });
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "0");
    const Received seen = core().last();
    EXPECT_EQ(seen.pieceSizes, std::vector<size_t> { 0 });
    EXPECT_TRUE(seen.emptyPieceWithoutData);
}

TEST_F(FrontendIT, replyInSeveralFramesIsStreamedWhole)
{
    const HttpReply reply = curl({ frontend().url(QStringLiteral("/t/stream")) });
    ASSERT_EQ(reply.curlExit, 0);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "one,two,three");
    EXPECT_EQ(reply.header("content-length"), "13");
}

TEST_F(FrontendIT, coreClosingWithoutLastFrameNeverHangsTheClient)
{
    // Before any reply the client gets 502; during a reply its connection is
    // cut, so it sees an incomplete transfer rather than a short success.
    const HttpReply beforeReply = curl({ frontend().url(QStringLiteral("/t/close")) });
    EXPECT_EQ(beforeReply.status, 502);
    EXPECT_LT(beforeReply.elapsedMs, 10000);

    const HttpReply duringReply = curl({ frontend().url(QStringLiteral("/t/closemid")) });
    EXPECT_NE(duringReply.curlExit, 0);
    EXPECT_NE(duringReply.curlExit, 28) << "curl timed out";
    EXPECT_LT(duringReply.elapsedMs, 10000);
}

// A reply marked kept leaves the connection in the worker's pool: requests
// one after another come on the connections already open, at most one per
// nginx worker. Once the core has ended them, the next request comes on a
// connection of its own, never on one of them.
TEST_F(FrontendIT, aConnectionTheCoreKeepsCarriesTheRequestsThatFollow)
{
    core().dropKept();
    const int before = core().connections();
    constexpr int requests = 30;
    for (int i = 0; i < requests; ++i) {
        const HttpReply reply = curl({ frontend().url(QStringLiteral("/t/kept")) });
        ASSERT_EQ(reply.status, 200) << i;
        ASSERT_EQ(reply.body, "kept") << i;
    }
    const int opened = core().connections() - before;
    EXPECT_GE(opened, 1);
    EXPECT_LE(opened, 3) << "one connection per request instead of one per worker";
    EXPECT_GE(core().kept(), 1);

    core().dropKept();
    const int afterEnds = core().connections();
    const HttpReply fresh = curl({ frontend().url(QStringLiteral("/t/echo")) });
    EXPECT_EQ(fresh.status, 201) << fresh.body.toStdString();
    EXPECT_EQ(fresh.body, "hello HTTP_GET");
    EXPECT_EQ(core().connections(), afterEnds + 1);
}

// The client of a held request leaves: the core hears it from a cancel
// frame on the held connection.
TEST_F(FrontendIT, aClientThatLeavesAHeldRequestIsToldWithACancelFrame)
{
    const HttpReply left = curl({ frontend().url(QStringLiteral("/t/hold")) }, 1);
    EXPECT_EQ(left.curlExit, 28);
    QElapsedTimer clock;
    clock.start();
    while (!core().last().cancelled && !clock.hasExpired(ioTimeoutMs))
        QThread::msleep(20);
    EXPECT_TRUE(core().last().cancelled);
}

// Connections to the socket that nobody serves, opened until its listen
// queue refuses one (at most 256); closed when it goes.
class FullQueue
{
public:
    explicit FullQueue(const QString& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        while (m_held.size() < 256) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                m_held.push_back(fd);
                continue;
            }
            m_full = errno == EAGAIN;
            ::close(fd);
            break;
        }
    }
    ~FullQueue()
    {
        for (const int fd : m_held)
            ::close(fd);
    }
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;

    bool full() const { return m_full; }

private:
    std::vector<int> m_held;
    bool m_full = false;
};

TEST_F(FrontendIT, fullCoreQueueIsAnswered503WithRetryAfterOnceTheRetriesRunOut)
{
    // The stand-in serves one connection at a time: it takes the first held
    // one and waits on it, silent, while the rest keep its queue full.
    const int served = core().connections();
    const FullQueue first(frontend().socketPath());
    ASSERT_TRUE(first.full());
    QElapsedTimer clock;
    clock.start();
    while (core().connections() == served && !clock.hasExpired(ioTimeoutMs))
        QThread::msleep(10);
    ASSERT_GT(core().connections(), served);
    const FullQueue rest(frontend().socketPath());
    ASSERT_TRUE(rest.full());

    const HttpReply reply = curl({ frontend().url(QStringLiteral("/t/echo")) });
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.header("retry-after"), "1");
    EXPECT_GE(reply.elapsedMs, 900);
    EXPECT_TRUE(frontend().log().contains("no room in the queue of")) << frontend().log().toStdString();
}

TEST_F(FrontendIT, unreadableRepliesGive502AndUnknownFieldsArePassedOver)
{
    for (size_t i = 0; i < rawReplies().size(); ++i) {
        const RawReply& c = rawReplies().at(i);
        const HttpReply reply = curl({ frontend().url(QStringLiteral("/t/raw?size=%1").arg(i)) });
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_LT(reply.elapsedMs, 10000) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, c.body) << c.what;
        }
    }
}

TEST_F(FrontendIT, emptyFrameFromTheCoreIsPassedOver)
{
    const HttpReply reply = curl({ frontend().url(QStringLiteral("/t/emptyfirst")) });
    ASSERT_EQ(reply.curlExit, 0);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "after the empty one");
}

// A front end of its own whose configuration carries small limits: the
// handlers and nginx must take theirs from it.
using FrontendLimitsIT = FrontendSuite<4096, 1000>;

TEST_F(FrontendLimitsIT, replyFramesUpToTheConfiguredLimitAreRelayed)
{
    struct Case
    {
        quint32 frameSize;
        int status;
    };
    for (const Case& c : { Case { frameLimit, 200 }, Case { frameLimit + 1, 502 } }) {
        SCOPED_TRACE(c.frameSize);
        const BackendMsg sent = sizedReply(c.frameSize);
        ASSERT_EQ(sent.ByteSizeLong(), c.frameSize);
        const HttpReply reply = curl({ frontend().url(QStringLiteral("/t/sized?size=%1").arg(c.frameSize)) });
        ASSERT_EQ(reply.curlExit, 0);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, QByteArray::fromStdString(sent.response().body()));
        }
    }
}

// nginx answers 413 past the bound: to a Content-Length before the core hears
// of the request, to a chunked body before more than the bound reaches the
// core, whose reading ends with an aborted piece.
TEST_F(FrontendLimitsIT, requestBodiesPastTheBoundAreAnswered413)
{
    struct Case
    {
        const char* name;
        qint64 size;
        bool chunked;
        int status;
    };
    // The refused chunked bodies last: the relay of one may reach the core
    // after its answer, and so count in a later case's connections.
    const Case cases[] = {
        { "chunked, exactly at the bound", bodyLimit, true, 200 },
        { "Content-Length exactly at the bound", bodyLimit, false, 200 },
        { "Content-Length one byte over", bodyLimit + 1, false, 413 },
        { "chunked, one byte over", bodyLimit + 1, true, 413 },
        { "chunked, far over", 64 * bodyLimit, true, 413 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = frontend().temporaryFile(QStringLiteral("bound.bin"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(patternedBytes(c.size)), c.size);
        file.close();
        QStringList arguments = { QStringLiteral("--data-binary"), QLatin1Char('@') + path };
        if (c.chunked)
            arguments += { QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked") };

        const int before = core().connections();
        const HttpReply reply = curl(arguments + QStringList { frontend().url(QStringLiteral("/t/upload")) });
        ASSERT_EQ(reply.curlExit, 0);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(core().connections(), before + 1);
            EXPECT_EQ(reply.body, QByteArray::number(c.size));
            EXPECT_TRUE(core().last().body == patternedBytes(c.size));
        } else if (!c.chunked) {
            EXPECT_EQ(core().connections(), before);
        } else if (core().connections() > before) {
            // The relay may have begun before nginx saw the bound passed.
            QElapsedTimer clock;
            clock.start();
            while (!core().last().aborted && !clock.hasExpired(ioTimeoutMs))
                QThread::msleep(20);
            const Received seen = core().last();
            EXPECT_TRUE(seen.aborted);
            EXPECT_LE(seen.body.size(), bodyLimit);
            EXPECT_TRUE(seen.body == patternedBytes(c.size).left(seen.body.size()));
        }
    }
}

TEST_F(FrontendIT, fixedLocationForwardsFromLoopback)
{
    const HttpReply reply = curl({ frontend().url(QStringLiteral("/_")) });
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "fixed");
    EXPECT_EQ(core().last().head.url(), "/_");
}

TEST_F(FrontendIT, filesOfTheServerRootAreServedAndOtherPathsGoToTheCore)
{
    const int before = core().connections();
    const HttpReply page = curl({ frontend().url(QStringLiteral("/")) });
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "start page\n");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(core().connections(), before);

    const HttpReply other = curl({ frontend().url(QStringLiteral("/not/declared/echo?x=1")) });
    EXPECT_EQ(other.status, 201);
    EXPECT_EQ(core().last().head.url(), "/not/declared/echo");
}

TEST_F(FrontendIT, refusedRouteAndUndeclaredMethod)
{
    const int before = core().connections();
    const HttpReply refused = curl({ frontend().url(QStringLiteral("/refused")) });
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.trimmed(), R"({"error_code": 500, "error": "Request refused"})");

    const HttpReply undeclared = curl({ QStringLiteral("-X"), QStringLiteral("POST"), frontend().url(QStringLiteral("/getonly")) });
    EXPECT_EQ(undeclared.status, 404);
    EXPECT_EQ(core().connections(), before);
}

TEST_F(FrontendIT, scanRoutesLogTheirIdsWithTheAccessLogFormats)
{
    struct Case
    {
        QString path;
        QByteArray logged;
        // Through the body relay, whose reply the route's location logs.
        bool chunked;
    };
    for (const Case& c : { Case { QStringLiteral("/file"), "data_id:0a1b2c3d", false },
             Case { QStringLiteral("/file/batch"), "batch_id:beef01", false },
             Case { QStringLiteral("/file"), "data_id:0a1b2c3d", true } }) {
        SCOPED_TRACE(c.path.toStdString() + (c.chunked ? " chunked" : ""));
        const QByteArray line = " 200 ";
        const auto logged = [&] {
            qsizetype count = 0;
            for (const QByteArray& entry : frontend().log().split('\n'))
                count += entry.contains(line) && entry.endsWith(c.logged) ? 1 : 0;
            return count;
        };
        const qsizetype before = logged();
        QStringList arguments = { QStringLiteral("-X"), QStringLiteral("POST") };
        if (c.chunked)
            arguments += { QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"), QStringLiteral("-d"),
                QStringLiteral("x") };
        const HttpReply reply = curl(arguments + QStringList { frontend().url(c.path) });
        EXPECT_EQ(reply.status, 200);
        // nginx writes the access log once the reply has gone out.
        QElapsedTimer clock;
        clock.start();
        while (logged() == before && !clock.hasExpired(10000))
            QThread::msleep(20);
        EXPECT_EQ(logged(), before + 1) << frontend().log().toStdString();
    }
}

TEST_F(FrontendIT, scanReplyIdIsLoggedWhereverItsPiecesSplit)
{
    for (size_t i = 0; i < splitReplies().size(); ++i) {
        const SplitReply& c = splitReplies()[i];
        SCOPED_TRACE(c.name);
        // The client's name marks this row's line.
        const QByteArray agent = "split-" + QByteArray::number(qulonglong(i));
        const QByteArray ending = "\"" + agent + "\" " + c.logged;
        const QByteArray marker = agent + '"';
        const auto line = [&]() -> QByteArray {
            for (const QByteArray& entry : frontend().log().split('\n'))
                if (entry.contains(marker))
                    return entry;
            return {};
        };
        const HttpReply reply = curl({ QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-A"),
            QString::fromLatin1(agent), frontend().url(QStringLiteral("/file?size=%1").arg(i + 2)) });
        EXPECT_EQ(reply.status, 200);
        QByteArray whole;
        for (const QByteArray& piece : c.pieces)
            whole += piece;
        EXPECT_EQ(reply.body, whole);
        // nginx writes the access log once the reply has gone out.
        QElapsedTimer clock;
        clock.start();
        while (line().isEmpty() && !clock.hasExpired(10000))
            QThread::msleep(20);
        EXPECT_TRUE(line().endsWith(ending)) << line().toStdString();
    }
}

TEST_F(FrontendIT, workersRunAsTheWebAccountWhenStartedAsRoot)
{
    const testsupport::Account web = webAccount();
    if (!web.found)
        GTEST_SKIP() << "only nginx started as root hands its workers to the web account";
    const QList<qint64> workers = testsupport::childrenOnceTheyLeftRoot(frontend().pid(), 3);
    EXPECT_EQ(workers.size(), 3);
    for (const qint64 worker : workers) {
        const testsupport::ProcessIds ids = testsupport::processIds(worker);
        EXPECT_EQ(ids.uids, std::vector<qint64>(4, qint64(web.uid))) << worker;
        EXPECT_EQ(ids.gids, std::vector<qint64>(4, qint64(web.gid))) << worker;
    }
}

// nginx matches the decoded path, and a route's location takes a path only
// when its pattern matches the whole of it. "/refused" is answered by its
// location without the core; any other path reaches the core as an unknown
// route, which the stand-in leaves unanswered (502).
TEST_F(FrontendIT, routeLocationsTakeOnlyPathsTheirPatternMatchesWhole)
{
    struct Case
    {
        const char* path;
        int status;
        // The path the core receives; null when the core never hears of it.
        const char* coreUrl;
    };
    const std::vector<Case> cases = {
        { "/refused", 500, nullptr },
        { "/ref%75sed", 500, nullptr },
        // The query string is no part of the path.
        { "/refused?q=%0A", 500, nullptr },
        { "/refused%0A", 502, "/refused\n" },
        { "/refused%0D", 502, "/refused\r" },
        { "/refused%0D%0A", 502, "/refused\r\n" },
        { "/refused%0A%0A", 502, "/refused\n\n" },
        { "/refused/", 502, "/refused/" },
        { "/x/refused", 502, "/x/refused" },
        // nginx refuses a NUL in the path before it looks for a location.
        { "/refused%00", 400, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int before = core().connections();
        const HttpReply reply = curl({ frontend().url(QString::fromLatin1(c.path)) });
        ASSERT_EQ(reply.curlExit, 0);
        EXPECT_EQ(reply.status, c.status);
        if (c.coreUrl) {
            EXPECT_EQ(core().connections(), before + 1);
            EXPECT_EQ(core().last().head.url(), c.coreUrl);
        } else {
            EXPECT_EQ(core().connections(), before);
        }
    }
}

} // namespace
