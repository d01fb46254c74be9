#include "common/foundation/exception.h"
#include "common/foundation/log/loggerexception.h"
#include "common/foundation/log/remotesyslogoutput.h"
#include "common/foundation/log/streamoutput.h"
#include "common/foundation/log/syslogoutput.h"
#include "common/foundation/logtestsupport.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QSemaphore>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtNetwork/QNetworkDatagram>
#include <QtNetwork/QUdpSocket>

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <atomic>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Log;
using testsupport::messageRecord;

namespace {

// Blocks on the first record until released, so later records pile up.
class GateFormatter : public LogFormatter
{
public:
    GateFormatter(QSemaphore* entered, QSemaphore* release)
        : LogFormatter(true)
        , m_entered(entered)
        , m_release(release)
    {
    }
    QString format(log_info_ptr record) override
    {
        if (m_first) {
            m_first = false;
            m_entered->release();
            m_release->acquire();
        }
        return record->message;
    }

private:
    QSemaphore* m_entered;
    QSemaphore* m_release;
    bool m_first = true;
};

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Counts Qt warnings that contain a text while alive.
class WarningCounter
{
public:
    explicit WarningCounter(const char* text)
    {
        s_text = text;
        s_count = 0;
        m_previous = qInstallMessageHandler(&handler);
    }
    ~WarningCounter() { qInstallMessageHandler(m_previous); }
    int count() const { return s_count.load(); }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type == QtWarningMsg && message.contains(QLatin1String(s_text)))
            ++s_count;
    }

    static inline const char* s_text = nullptr;
    static inline std::atomic<int> s_count{0};
    QtMessageHandler m_previous;
};

} // namespace

TEST(StreamOutputTest, AppendsLinesToFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.log"));
    {
        QFile existing(path);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("old\n");
    }
    std::unique_ptr<StreamOutput> output(StreamOutput::createFile(path, new testsupport::MessageFormatter));
    output->start();
    output->write(messageRecord(QStringLiteral("first ü")));
    output->write(messageRecord(QStringLiteral("second")));
    QDeadlineTimer deadline(5000);
    while (readFile(path) != QStringLiteral("old\nfirst ü\nsecond\n") && !deadline.hasExpired())
        QThread::msleep(5);
    output->stop();
    output.reset();
    EXPECT_EQ(readFile(path), QStringLiteral("old\nfirst ü\nsecond\n"));
}

TEST(StreamOutputTest, FileInMissingDirectoryCannotBeOpened)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing/core.log"));
    try {
        delete StreamOutput::createFile(path, new StreamFormatter);
        FAIL() << "no exception";
    } catch (const LoggerCantOpenFile& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Can't open log file for writing: %1, error: No such file or directory").arg(path));
    }
}

TEST(StreamOutputTest, OutputNeverStartedCanBeDeleted)
{
    QTemporaryDir dir;
    delete StreamOutput::createFile(dir.filePath(QStringLiteral("unused.log")), new StreamFormatter);
    delete StreamOutput::createConsole(new StreamFormatter);
}

TEST(LogOutputTest, StopDropsTheBacklogButItsLastRecord)
{
    auto sink = std::make_shared<testsupport::LineSink>();
    QSemaphore entered;
    QSemaphore release;
    auto output = std::make_unique<testsupport::CollectingOutput>(sink, new GateFormatter(&entered, &release));
    output->start();
    output->write(messageRecord(QStringLiteral("r1")));
    ASSERT_TRUE(entered.tryAcquire(1, 5000));
    output->write(messageRecord(QStringLiteral("r2")));
    output->write(messageRecord(QStringLiteral("r3")));
    output->write(messageRecord(QStringLiteral("r4")));
    output->stop();
    release.release();
    output.reset();
    EXPECT_EQ(sink->lines(), (QList<QString>{"r1", "r4"}));
}

TEST(RemoteSyslogOutputTest, RejectsBadTargets)
{
    struct Row
    {
        const char* target;
        const char* message;
    };
    const Row rows[] = {
        {"syslog://127.0.0.1:514", "Invalid scheme in URL: syslog"},
        {"http://127.0.0.1:514", "Invalid scheme in URL: http"},
        {"tcp://[::1:514", "The given URL is invalid: tcp://[::1:514"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        try {
            RemoteSyslogOutput output(QString::fromUtf8(row.target), new StreamFormatter);
            ADD_FAILURE() << "no exception";
        } catch (const tesk::InvalidValueException& e) {
            EXPECT_EQ(e.message(), row.message);
            EXPECT_EQ(e.getExceptionCode(), 0);
        }
    }
}

TEST(RemoteSyslogOutputIT, UdpSendsOneDatagramPerLine)
{
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    RemoteSyslogOutput output(QStringLiteral("udp://127.0.0.1:%1").arg(receiver.localPort()),
                              new testsupport::MessageFormatter);
    output.start();
    output.write(messageRecord(QStringLiteral("one")));
    output.write(messageRecord(QStringLiteral("two ü")));

    QList<QByteArray> datagrams;
    QDeadlineTimer deadline(5000);
    while (datagrams.size() < 2 && !deadline.hasExpired()) {
        if (receiver.hasPendingDatagrams() || receiver.waitForReadyRead(100)) {
            while (receiver.hasPendingDatagrams())
                datagrams.append(receiver.receiveDatagram().data());
        }
    }
    output.stop();
    EXPECT_EQ(datagrams, (QList<QByteArray>{"one\n", QStringLiteral("two ü\n").toUtf8()}));
}

TEST(RemoteSyslogOutputIT, TcpQueuesUntilServerAppearsAndKeepsTheNewest)
{
    const WarningCounter warnings("Connection attempt to remote syslog server failed: tcp://127.0.0.1:");
    const quint16 port = unusedLoopbackPort();
    RemoteSyslogOutput output(QStringLiteral("tcp://127.0.0.1:%1").arg(port), new testsupport::MessageFormatter);
    output.start();

    QDeadlineTimer firstFailure(5000);
    while (warnings.count() == 0 && !firstFailure.hasExpired())
        QThread::msleep(10);
    ASSERT_EQ(warnings.count(), 1);

    for (int i = 0; i < 1500; ++i)
        output.write(messageRecord(QString::number(i)));

    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, port));
    // The output retries every five seconds.
    ASSERT_TRUE(server.waitForNewConnection(8000));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

    QByteArray received;
    QDeadlineTimer deadline(5000);
    while (received.count('\n') < 1000 && !deadline.hasExpired())
        if (peer->waitForReadyRead(100))
            received += peer->readAll();

    QByteArray expected;
    for (int i = 500; i < 1500; ++i)
        expected += QByteArray::number(i) + '\n';
    EXPECT_EQ(received, expected);

    output.write(messageRecord(QStringLiteral("live")));
    QByteArray live;
    QDeadlineTimer liveDeadline(5000);
    while (!live.endsWith('\n') && !liveDeadline.hasExpired())
        if (peer->waitForReadyRead(100))
            live += peer->readAll();
    EXPECT_EQ(live, "live\n");
    output.stop();
}

TEST(SyslogOutputIT, LinesReachTheSystemLogCutTo1024Characters)
{
    const char* const logPath = "/dev/log";
    if (access(logPath, F_OK) == 0)
        GTEST_SKIP() << "a system logger owns " << logPath;

    const int receiver = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, logPath, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    const timeval timeout{5, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    QString text;
    for (int i = 0; i < 2000; ++i)
        text += QChar(u'a' + i % 26);
    {
        SyslogOutput output(new testsupport::MessageFormatter);
        output.start();
        output.write(messageRecord(text, ERROR));
        // Other processes on the machine may log meanwhile (a test's slapd
        // sends a line per operation): only this one's line counts, and
        // others are skipped until the deadline.
        const QByteArray pid = "[" + QByteArray::number(getpid()) + "]: ";
        QByteArray datagram;
        char buffer[8192];
        const QDeadlineTimer deadline(10000);
        while (!datagram.contains(pid) && !deadline.hasExpired()) {
            const ssize_t size = recv(receiver, buffer, sizeof(buffer), 0);
            if (size <= 0)
                break;
            datagram = QByteArray(buffer, size);
        }
        output.stop();
        close(receiver);
        unlink(logPath);
        ASSERT_TRUE(datagram.contains(pid)) << strerror(errno) << " " << datagram.left(80).constData();
        // Daemon facility, severity error.
        EXPECT_TRUE(datagram.startsWith("<27>")) << datagram.left(40).constData();
        EXPECT_TRUE(datagram.endsWith(text.left(1024).toUtf8()));
        EXPECT_FALSE(datagram.contains(text.left(1025).toUtf8()));
    }
}
