#pragma once

#include "common/foundation/log/logoutput.h"

#include <QtCore/QUrl>

class QAbstractSocket;
class QTimer;

namespace Log {

// Sends one line per record to a syslog server: "udp://host:port" sends a
// datagram per line, "tcp://host:port" a stream of lines that waits in a
// bounded queue while the server cannot be reached and reconnects every 5 s.
class RemoteSyslogOutput : public LogOutput
{
    Q_OBJECT

public:
    // Throws tesk::InvalidValueException for an invalid URL or scheme.
    RemoteSyslogOutput(const QString& target, LogFormatter* formatter);
    ~RemoteSyslogOutput() override;

protected:
    void writeWithFormat(Level level, const QString& text) override;
    void finalize() override;

private:
    void init_slot();
    void connectToSyslog_slot();
    void flushQueue_slot();
    void sendMessage(QString&& line);
    void enqueue(QString&& line);

    QUrl m_target;
    QAbstractSocket* m_socket = nullptr;
    QTimer* m_timer = nullptr;
    QList<QString> m_queue;
    QMetaObject::Connection m_socketDeletion;
};

} // namespace Log
