/*
 * Runs Redis commands through hiredis over a bounded number of connections, each lent to one
 * command at a time. A run leases a slot, connects only when no idle connection was handed over,
 * sends the command and gives the slot back whatever the outcome. The mutex guards the idle list,
 * the count in use and the closed flag, while connecting and sending happen outside it. Closing
 * refuses new leases, waits for those still out and then drops the idle connections.
 */
#include "connectionpool.h"

#include "common/foundation/util/sigpipeguard.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <ctime>

namespace tesk::cshrd {

namespace {

timeval toTimeval(std::chrono::seconds seconds)
{
    return {static_cast<time_t>(seconds.count()), 0};
}

Reply command(redisContext* context, const QList<QByteArray>& arguments)
{
    std::vector<const char*> values;
    std::vector<size_t> lengths;
    values.reserve(arguments.size());
    lengths.reserve(arguments.size());
    for (const QByteArray& argument : arguments) {
        values.push_back(argument.constData());
        lengths.push_back(size_t(argument.size()));
    }
    // The explicit lengths let arguments hold spaces and zero bytes. A null reply means the
    // connection failed; an error from the server arrives as a reply of type REDIS_REPLY_ERROR.
    return Reply(static_cast<redisReply*>(redisCommandArgv(context, int(values.size()), values.data(), lengths.data())));
}

QString errorOf(const redisContext* context)
{
    return QString::fromLocal8Bit(context->errstr);
}

} // namespace

void ReplyDeleter::operator()(redisReply* reply) const
{
    freeReplyObject(reply);
}

void ContextDeleter::operator()(redisContext* context) const
{
    redisFree(context);
}

ConnectionPool::ConnectionPool(ServerAddress server)
    : m_server(std::move(server))
{
}

ConnectionPool::~ConnectionPool()
{
    close();
}

QString ConnectionPool::describe(const QString& what) const
{
    return QStringLiteral("%1 \"%2:%3\"").arg(what, QString::fromUtf8(m_server.host), QString::number(m_server.port));
}

Context ConnectionPool::connect(QString& error) const
{
    Context context(redisConnectWithTimeout(m_server.host.constData(), m_server.port, toTimeval(ConnectTimeout)));
    // Null only when the context could not be allocated; other connection failures come back as a
    // context with err set.
    if (!context) {
        error = describe(QStringLiteral("could not connect to")) + QStringLiteral(": out of memory");
        return {};
    }
    if (context->err) {
        error = describe(QStringLiteral("could not connect to")) + QStringLiteral(": ") + errorOf(context.get());
        return {};
    }
    // The connect time-out does not cover later reads and writes, so these get their own.
    if (redisSetTimeout(context.get(), toTimeval(CommandTimeout)) != REDIS_OK) {
        error = describe(QStringLiteral("could not set the time-out of the connection to")) + QStringLiteral(": ")
            + errorOf(context.get());
        return {};
    }
    if (m_server.password.isEmpty())
        return context;
    const Reply reply = command(context.get(), {QByteArrayLiteral("AUTH"), m_server.password});
    if (!reply) {
        error = describe(QStringLiteral("could not authenticate to")) + QStringLiteral(": ") + errorOf(context.get());
        return {};
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        // The server's own text; it does not repeat the password, and a
        // server that would is not given the chance.
        QString text = QString::fromUtf8(reply->str, int(reply->len));
        // The password is not empty here, thanks to the early return above; replacing an empty
        // text would put the stars between all characters.
        text.replace(QString::fromUtf8(m_server.password), QStringLiteral("***"));
        error = describe(QStringLiteral("could not authenticate to")) + QStringLiteral(": ") + text;
        return {};
    }
    return context;
}

bool ConnectionPool::acquire(Context& context, QString& error)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Closing wakes the wait too, so a true result does not yet mean a free slot; m_closed is
    // tested first.
    const bool free = m_returned.wait_for(lock, LeaseTimeout, [this] { return m_closed || m_inUse < Size; });
    if (m_closed) {
        error = QStringLiteral("the module is shutting down");
        return false;
    }
    if (!free) {
        error = QStringLiteral("no connection came free within %1 s").arg(LeaseTimeout.count());
        return false;
    }
    // The slot is counted even when no idle connection exists. The context then stays null, which
    // tells run to connect, and each successful acquire needs one giveBack.
    ++m_inUse;
    if (!m_idle.empty()) {
        context = std::move(m_idle.back());
        m_idle.pop_back();
    }
    return true;
}

void ConnectionPool::giveBack(Context&& context)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_inUse;
        // A broken connection, or one returned after closing began, is not pooled, though its slot
        // is freed all the same.
        if (context && !context->err && !m_closed)
            m_idle.push_back(std::move(context));
    }
    // Waiting commands and close share this condition, so waking just one could pick the wrong
    // waiter.
    m_returned.notify_all();
    // A connection that is not kept closes here, outside the lock.
}

Reply ConnectionPool::run(const QList<QByteArray>& arguments, QString& error)
{
    Context context;
    if (!acquire(context, error))
        return {};
    // hiredis writes with write(): a server gone away would raise SIGPIPE.
    const SigpipeGuard sigpipe;
    Reply reply;
    // A pooled connection may have broken while idle (the server restarted):
    // it is replaced once. A fresh connection that breaks, or a command that
    // timed out and so may have run, is not tried again.
    for (bool pooled = bool(context);; pooled = false) {
        if (!context) {
            context = connect(error);
            if (!context)
                break;
        }
        reply = command(context.get(), arguments);
        // An error reply from the server ends the loop as well and goes to the caller. After a
        // successful second try, error still holds the first failure's text, so a null reply is
        // the sign of failure.
        if (reply)
            break;
        // errno is looked at before the calls below can change it.
        const bool timedOut = context->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
        error = timedOut ? describe(QStringLiteral("no answer within %1 s from").arg(CommandTimeout.count()))
                         : describe(QStringLiteral("lost the connection to")) + QStringLiteral(": ")
                + errorOf(context.get());
        context.reset();
        if (!pooled || timedOut)
            break;
    }
    // Also reached with a null context after a failed connect, so the slot is never lost.
    giveBack(std::move(context));
    return reply;
}

void ConnectionPool::close()
{
    std::vector<Context> idle;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Set under the lock, so no later acquire can take a slot while the wait below runs down
        // the count.
        m_closed = true;
        m_returned.notify_all();
        // Every command is bounded by its time-outs.
        m_returned.wait(lock, [this] { return m_inUse == 0; });
        // Swapped into the outer local, so the connections are closed after the lock is released.
        idle.swap(m_idle);
    }
}

} // namespace tesk::cshrd
