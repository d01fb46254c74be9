#pragma once

#include "AgentMsg.pb.h"
#include "CoreMsg.pb.h"
#include "communication/channeltestsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace agenttest {

using tesk::protocol::AgentMsg;
using tesk::protocol::AgentMsg_Issue;
using tesk::protocol::CoreMsg;

// Every required field of a status set.
inline void fillStatus(tesk::protocol::AgentMsg_Status& status)
{
    status.set_cpu(1);
    status.set_ram(2);
    status.set_load(3);
    status.set_freespace(4);
    status.set_os("Linux");
    status.set_available_ram(5);
    status.set_total_disk_space(6);
    status.set_uptime(7);
}

inline AgentMsg statusMessage()
{
    AgentMsg message;
    fillStatus(*message.mutable_status());
    return message;
}

inline AgentMsg controlHello()
{
    AgentMsg message;
    message.mutable_hello()->mutable_control()->set_control(true);
    return message;
}

// A control hello with a status: an agent registers and joins the pool.
inline AgentMsg helloWithStatus()
{
    AgentMsg message = controlHello();
    fillStatus(*message.mutable_status());
    return message;
}

// A control hello whose status names the operating system and reports the
// engines, as (id, engine type).
inline AgentMsg helloWithEngines(const std::string& os,
                                 std::initializer_list<std::pair<std::string, std::uint32_t>> engines)
{
    AgentMsg message = helloWithStatus();
    message.mutable_status()->set_os(os);
    for (const auto& [id, type] : engines) {
        tesk::protocol::AgentMsg_Engine* engine = message.mutable_status()->add_engine();
        engine->set_id(id);
        engine->set_engine_version("1.0");
        engine->set_engine_name("Engine");
        engine->set_def_time(0);
        engine->set_database_version("100");
        engine->set_type(type);
    }
    return message;
}

// A loopback port free a moment ago, for a TCP listener of the core.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline AgentMsg dataHello(const std::string& id)
{
    AgentMsg message;
    message.mutable_hello()->mutable_data()->set_id(id);
    return message;
}

// A task result carrying the issues as (severity, description).
inline AgentMsg resultMessage(const std::string& taskId,
                              std::initializer_list<std::pair<AgentMsg_Issue::IssueSeverity, std::string>> issues = {})
{
    AgentMsg message;
    message.mutable_result()->set_task_id(taskId);
    for (const auto& [severity, description] : issues) {
        AgentMsg_Issue* issue = message.mutable_result()->mutable_task_info()->add_issue();
        issue->set_severity(severity);
        issue->set_description(description);
    }
    return message;
}

inline AgentMsg crashedEvent(const std::string& engineId)
{
    AgentMsg message;
    message.mutable_event()->mutable_engine_crashed()->set_engine_id(engineId);
    return message;
}

inline AgentMsg timedOutEvent(const std::string& engineId)
{
    AgentMsg message;
    message.mutable_event()->mutable_engine_timedout()->set_engine_id(engineId);
    return message;
}

// An agent process as the tests play it: one connection to the core's local
// socket or TCP port, on the test's thread, speaking length-prefixed frames.
class TestAgent
{
public:
    static std::unique_ptr<TestAgent> local(const QString& path)
    {
        auto* socket = new QLocalSocket;
        socket->connectToServer(path);
        socket->waitForConnected(5000);
        return std::unique_ptr<TestAgent>(new TestAgent(socket));
    }

    static std::unique_ptr<TestAgent> tcp(quint16 port)
    {
        auto* socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->waitForConnected(5000);
        return std::unique_ptr<TestAgent>(new TestAgent(socket));
    }

    bool isConnected() const
    {
        if (auto* local = qobject_cast<QLocalSocket*>(m_socket.get()))
            return local->state() == QLocalSocket::ConnectedState;
        return static_cast<QTcpSocket*>(m_socket.get())->state() == QAbstractSocket::ConnectedState;
    }

    // Writes the messages as frames in one piece, so that the core reads
    // them in one go.
    void send(std::initializer_list<AgentMsg> messages)
    {
        QByteArray bytes;
        for (const AgentMsg& message : messages)
            bytes += channeltest::frame(message);
        m_socket->write(bytes);
        channeltest::waitUntil([&] {
            if (auto* local = qobject_cast<QLocalSocket*>(m_socket.get()))
                local->flush();
            else
                static_cast<QTcpSocket*>(m_socket.get())->flush();
            return m_socket->bytesToWrite() == 0;
        });
    }

    // The next core message, heartbeats included.
    std::optional<CoreMsg> next(int timeoutMs = 5000)
    {
        return channeltest::nextFrame<CoreMsg>(*m_socket, m_pending, timeoutMs);
    }

    // The next core message that carries tasks; heartbeats are passed over.
    std::optional<CoreMsg> nextTasks(int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int left = timeoutMs - int(clock.elapsed());
            if (left <= 0)
                return std::nullopt;
            std::optional<CoreMsg> message = next(left);
            if (!message || message->task_size() > 0)
                return message;
        }
    }

    void close()
    {
        if (auto* local = qobject_cast<QLocalSocket*>(m_socket.get()))
            local->disconnectFromServer();
        else
            static_cast<QTcpSocket*>(m_socket.get())->disconnectFromHost();
    }

    // Whether the core closed the connection within five seconds.
    bool waitForClosedByCore()
    {
        return channeltest::waitUntil([&] {
            m_socket->readAll();
            return !isConnected();
        });
    }

    // The port the connection leaves from; 0 on the local socket.
    quint16 localPort() const
    {
        auto* tcp = qobject_cast<QTcpSocket*>(m_socket.get());
        return tcp ? tcp->localPort() : 0;
    }

private:
    explicit TestAgent(QIODevice* socket)
        : m_socket(socket)
    {
    }

    std::unique_ptr<QIODevice> m_socket;
    QByteArray m_pending;
};

} // namespace agenttest
