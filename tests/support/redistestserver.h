#pragma once

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>

#include <sys/types.h>

namespace testsupport {

// A redis-server of its own on a free 127.0.0.1 port, with its files under a
// temporary folder, a random password (requirepass) and no persistence.
// Killed when the object goes, and by the kernel when the test process dies
// first. Throws std::runtime_error, with the server's log, when it cannot
// start; nothing stays running then.
class RedisTestServer
{
public:
    RedisTestServer();
    ~RedisTestServer();
    RedisTestServer(const RedisTestServer&) = delete;
    RedisTestServer& operator=(const RedisTestServer&) = delete;

    quint16 port() const { return m_port; }
    QString password() const { return m_password; }
    // The set-up map of the module "cshrd" for this server.
    QVariantMap setup() const;

    // Makes the running server require the new password (CONFIG SET
    // requirepass) from connections that log in after it, and keeps it for a
    // restart; false, with the reason, when the server did not take it.
    bool setPassword(const QString& password, QString& error);

    // Ends the server and waits until it has gone; the port is free then.
    void stop();
    // Starts it again on the same port with the same password and no data;
    // false, with the server's log, when it does not come up.
    bool restart(QString& log);

private:
    bool start(QString& log);

    QTemporaryDir m_folder;
    QString m_password;
    pid_t m_pid = -1;
    quint16 m_port = 0;
};

// The servers of the whole test process. A global test environment starts
// them before any test thread exists, and only when a suite whose name
// contains "Cshrd" and ends in "IT" runs; "CshrdOutage" suites get a second
// server of their own, which they may stop and restart.
struct RedisServers
{
    std::unique_ptr<RedisTestServer> shared;
    std::unique_ptr<RedisTestServer> restartable;
};

// Null when no such suite runs or the servers could not start (the
// environment then reports a failure).
RedisServers* redisServers();

} // namespace testsupport
