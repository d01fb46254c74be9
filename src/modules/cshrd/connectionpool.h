#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

struct redisContext;
struct redisReply;

namespace tesk::cshrd {

struct ServerAddress
{
    QByteArray host;
    int port = 0;
    // Empty: no AUTH.
    QByteArray password;
};

struct ReplyDeleter
{
    void operator()(redisReply* reply) const;
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter
{
    void operator()(redisContext* context) const;
};
using Context = std::unique_ptr<redisContext, ContextDeleter>;

// A few connections to one Redis server, each serving one command at a time,
// shared by any number of threads. A connection is opened when a command
// needs one and none is idle, authenticated when the address has a password,
// and given the time-outs below for connecting and for each command, so no
// command waits without bound. A connection that broke is dropped; a pooled
// one that broke before its command could have run is replaced once within
// the same command. Nothing else is retried.
//
// Error texts name the failure and the server's address, never an argument
// of the command or the password.
class ConnectionPool
{
public:
    static constexpr int Size = 8;
    static constexpr std::chrono::seconds ConnectTimeout{5};
    static constexpr std::chrono::seconds CommandTimeout{5};
    // Long enough for every holder to finish a command with its one
    // reconnection.
    static constexpr std::chrono::seconds LeaseTimeout{25};

    explicit ConnectionPool(ServerAddress server);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Runs the command (its arguments binary-safe) on a connection of the
    // pool; the server's reply, which may be an error reply, or null with
    // the reason in error. Any thread.
    Reply run(const QList<QByteArray>& arguments, QString& error);

    // Lets the commands in progress end, then closes every connection; later
    // commands fail. Returns when no command is in progress.
    void close();

private:
    struct Lease;

    // A connection that is idle (possibly null: open one), or null with the
    // reason when none came free in time or the pool is closed.
    bool acquire(Context& context, QString& error);
    void giveBack(Context&& context);
    Context connect(QString& error) const;
    QString describe(const QString& what) const;

    const ServerAddress m_server;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<Context> m_idle;
    int m_inUse = 0;
    bool m_closed = false;
};

} // namespace tesk::cshrd
