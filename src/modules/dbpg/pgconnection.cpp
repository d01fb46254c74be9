/*
 * Opens, watches and uses one libpq session. Both ways of connecting build their parameters with
 * ConnectParams and end in adopt(), which resets the state kept per session and makes the cancel
 * handle; close() undoes this and runs before each new attempt. execParams() keeps a cache of
 * prepared statements that holds for the current session only, so it is emptied when the session
 * changes. The mutex covers the handle that cancel() uses from another thread, while the rest
 * relies on one thread at a time. receiveNotice() sets m_closing, from which checkAlive() learns
 * that the server is ending an idle session.
 */
#include "pgconnection.h"

#include <QtCore/QList>

#include <chrono>
#include <cerrno>

#include <poll.h>

namespace tesk::dbpg {

namespace {

// Each null pattern of a command's arguments is a statement of its own; past
// this many in one session the rest run unprepared.
constexpr qsizetype maxPreparedStatements = 512;

// Keyword and value arrays for PQconnectdbParams; the texts live as long as the object.
class ConnectParams
{
public:
    explicit ConnectParams(const ConnectionSettings& settings)
    {
        add("host", settings.host.toUtf8());
        if (settings.port > 0)
            add("port", QByteArray::number(settings.port));
        add("user", settings.user.toUtf8());
        add("password", settings.password.toUtf8());
        add("dbname", settings.dbname.toUtf8());
        add("application_name", settings.applicationName.toUtf8());
        add("client_encoding", "UTF8");
        // Timestamps cross as text; a fixed zone and style make them unambiguous.
        QByteArray options = "-c TimeZone=UTC -c DateStyle=ISO";
        if (settings.instanceId > 0)
            options += " -c quillon.instance_id=" + QByteArray::number(settings.instanceId);
        add("options", options);
        add("connect_timeout", QByteArray::number(settings.connectTimeoutSeconds));
        // A peer that vanishes without closing the socket is noticed within a minute.
        add("keepalives", "1");
        add("keepalives_idle", "30");
        add("keepalives_interval", "10");
        add("keepalives_count", "3");
        // libpq reads both arrays up to a null keyword, so the terminators must follow the last
        // add().
        m_keyPointers.append(nullptr);
        m_valuePointers.append(nullptr);
    }

    const char* const* keys() const { return m_keyPointers.constData(); }
    const char* const* values() const { return m_valuePointers.constData(); }

private:
    void add(const char* key, const QByteArray& value)
    {
        // An empty value is left out, so that libpq falls back on its own default for the keyword.
        if (value.isEmpty())
            return;
        m_values.append(value);
        m_keyPointers.append(key);
        // This points at the text on the heap, which stays put when m_values grows and moves its
        // QByteArray objects.
        m_valuePointers.append(m_values.last().constData());
    }

    QList<QByteArray> m_values;
    QList<const char*> m_keyPointers;
    QList<const char*> m_valuePointers;
};

bool isFatal(const PGresult* message)
{
    // The plain severity field may be translated to the server's language; this one never is, so
    // comparing it with English words works.
    const char* severity = PQresultErrorField(message, PG_DIAG_SEVERITY_NONLOCALIZED);
    return severity && (qstrcmp(severity, "FATAL") == 0 || qstrcmp(severity, "PANIC") == 0);
}

QString connectionError(const PGconn* conn)
{
    return conn ? QString::fromUtf8(PQerrorMessage(conn)).trimmed() : QStringLiteral("out of memory");
}

} // namespace

ConnectionSettings ConnectionSettings::withDatabase(const QString& name) const
{
    ConnectionSettings copy = *this;
    copy.dbname = name;
    return copy;
}

PgConnection::~PgConnection()
{
    close();
}

bool PgConnection::open(const ConnectionSettings& settings, QString* error)
{
    close();
    m_settings = settings;
    const ConnectParams params(settings);
    PGconn* conn = PQconnectdbParams(params.keys(), params.values(), 0);
    // A failed attempt can still yield a PGconn that has to be finished, and its message is copied
    // first because it belongs to that PGconn.
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        *error = connectionError(conn);
        PQfinish(conn);
        return false;
    }
    adopt(conn);
    return true;
}

bool PgConnection::openInterruptible(const ConnectionSettings& settings, int wakeFd,
                                     const std::function<bool()>& onWake, QString* error)
{
    close();
    m_settings = settings;
    const ConnectParams params(settings);
    PGconn* conn = PQconnectStartParams(params.keys(), params.values(), 0);
    if (!conn || PQstatus(conn) == CONNECTION_BAD) {
        *error = connectionError(conn);
        PQfinish(conn);
        return false;
    }
    using Clock = std::chrono::steady_clock;
    // libpq does not apply connect_timeout to a connection made through PQconnectStartParams, so
    // the limit is kept here.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(settings.connectTimeoutSeconds);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            *error = connectionError(conn);
            PQfinish(conn);
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            *error = QStringLiteral("timeout expired while connecting");
            PQfinish(conn);
            return false;
        }
        // The socket is asked for again in each round, since libpq may change it between polls, as
        // when it moves on to another address of the host.
        pollfd fds[2] = {{PQsocket(conn), short(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                         {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, int(left));
        if (ready < 0 && errno != EINTR) {
            *error = QStringLiteral("poll failed while connecting");
            PQfinish(conn);
            return false;
        }
        // onWake has to consume what made wakeFd readable, or each following poll returns at once
        // and the loop spins.
        if (wakeFd >= 0 && fds[1].revents != 0 && !onWake()) {
            *error = QStringLiteral("connection attempt abandoned");
            PQfinish(conn);
            return false;
        }
        if (ready > 0 && fds[0].revents != 0)
            state = PQconnectPoll(conn);
    }
    adopt(conn);
    return true;
}

bool PgConnection::reopen(QString* error)
{
    const ConnectionSettings settings = m_settings;
    return open(settings, error);
}

void PgConnection::receiveNotice(void* self, const PGresult* message)
{
    // Notices ("schema already exists, skipping") are of no use to the core. A
    // FATAL one arriving while idle is the server closing the connection.
    if (isFatal(message))
        static_cast<PgConnection*>(self)->m_closing = true;
}

void PgConnection::adopt(PGconn* conn)
{
    // A FATAL notice from the previous session must not make checkAlive() reject this one.
    m_closing = false;
    // A new session knows none of the old one's statements.
    m_prepared.clear();
    m_preparedSize = 0;
    PQsetNoticeReceiver(conn, receiveNotice, this);
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    m_conn = conn;
    m_cancel = PQgetCancel(conn);
}

void PgConnection::close()
{
    // Held until both handles are gone, so that cancel() in another thread never uses a freed
    // PGcancel.
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    if (m_cancel) {
        PQfreeCancel(m_cancel);
        m_cancel = nullptr;
    }
    if (m_conn) {
        PQfinish(m_conn);
        m_conn = nullptr;
    }
    m_prepared.clear();
    m_preparedSize = 0;
}

bool PgConnection::checkAlive()
{
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK)
        return false;
    // An idle connection only has something to read when the server says
    // goodbye, or passes on a notification.
    for (int reads = 0; reads < 8; ++reads) {
        pollfd fd{PQsocket(m_conn), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0)
            break;
        if (!PQconsumeInput(m_conn) || PQstatus(m_conn) != CONNECTION_OK || m_closing)
            return false;
        // PQnotifies also parses the bytes just read, which is when a FATAL message reaches
        // receiveNotice(). Notifications found here are dropped, not delivered.
        while (PGnotify* notify = PQnotifies(m_conn))
            PQfreemem(notify);
    }
    return !m_closing;
}

void PgConnection::cancel()
{
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    if (m_cancel) {
        char buffer[256];
        // PQcancel sends the request over a connection of its own, so the PGconn in use by the
        // other thread is not touched. The statement may still finish first, and a failure to send
        // is not reported.
        PQcancel(m_cancel, buffer, sizeof buffer);
    }
}

QString PgConnection::errorMessage() const
{
    return connectionError(m_conn);
}

bool PgConnection::exec(const QByteArray& sql, QString* error)
{
    PGresult* result = PQexec(m_conn, sql.constData());
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    if (!ok)
        *error = resultErrorText(result, m_conn);
    PQclear(result);
    return ok;
}

PGresult* PgConnection::execParams(const QByteArray& sql, int count, const Oid* types, const char* const* values,
                                   const int* lengths, const int* formats)
{
    // A view of the caller's array, used as the lookup key without a copy. Order counts: Int2 then
    // Int8 gives other bytes than Int8 then Int2, and so another statement.
    const QByteArray typeBytes = QByteArray::fromRawData(reinterpret_cast<const char*>(types),
                                                         qsizetype(sizeof(Oid)) * count);
    QList<Prepared>* ofText = nullptr;
    const auto known = m_prepared.find(sql);
    if (known != m_prepared.end())
        ofText = &known.value();
    qsizetype index = -1;
    for (qsizetype i = 0; ofText && i < ofText->size() && index < 0; ++i) {
        if (ofText->at(i).types == typeBytes)
            index = i;
    }
    if (index < 0 && m_preparedSize < maxPreparedStatements) {
        // The counter never goes back, so no name is used twice. One text run with Int4 may become
        // quillon_1 and with Int8 quillon_2; if quillon_1 then goes stale, the next one prepared
        // is quillon_3.
        const QByteArray fresh = "quillon_" + QByteArray::number(++m_preparedCount);
        PGresult* result = PQprepare(m_conn, fresh.constData(), sql.constData(), count, types);
        if (PQresultStatus(result) == PGRES_COMMAND_OK) {
            if (!ofText) {
                // Kept past this call: a copy of its own of text given as raw data.
                QByteArray text = sql;
                text.detach();
                ofText = &m_prepared[text];
            }
            // A deep copy: the caller's types may live on its stack.
            ofText->append({QByteArray(typeBytes.constData(), typeBytes.size()), fresh});
            ++m_preparedSize;
            index = ofText->size() - 1;
        }
        PQclear(result);
    }
    if (index < 0)
        return PQexecParams(m_conn, sql.constData(), count, types, values, lengths, formats, 0);
    PGresult* result = PQexecPrepared(m_conn, ofText->at(index).name.constData(), count, values, lengths, formats, 0);
    const char* sqlState = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const bool stale = sqlState && (qstrcmp(sqlState, "0A000") == 0 || qstrcmp(sqlState, "26000") == 0);
    // Inside a transaction block the error has already aborted the transaction and a second run
    // would fail too, so the caller gets the first result. Outside one, the failed statement was
    // rolled back, and running it again does not apply it twice.
    if (stale && PQtransactionStatus(m_conn) == PQTRANS_IDLE) {
        // "cached plan must not change result type" (a table changed under
        // the statement) or a session that no longer knows it (DEALLOCATE, a
        // pooler between us and the server): the text runs afresh, and is
        // prepared anew next time.
        PQclear(result);
        ofText->removeAt(index);
        --m_preparedSize;
        // Removing the entry destroys the list ofText points to, so ofText must not be used after
        // this.
        if (ofText->isEmpty())
            m_prepared.remove(sql);
        return PQexecParams(m_conn, sql.constData(), count, types, values, lengths, formats, 0);
    }
    return result;
}

QByteArray PgConnection::quoteIdentifier(const QString& name) const
{
    const QByteArray utf8 = name.toUtf8();
    // The result includes the surrounding quotes, with inner ones doubled: a"b becomes "a""b". It
    // is libpq's memory, hence the copy and PQfreemem.
    char* quoted = PQescapeIdentifier(m_conn, utf8.constData(), size_t(utf8.size()));
    if (!quoted)
        return {};
    const QByteArray copy(quoted);
    PQfreemem(quoted);
    return copy;
}

QString resultErrorText(const PGresult* result, const PGconn* conn)
{
    // The primary field is the bare message. The full text serves results without that field, such
    // as those libpq makes itself.
    if (result) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
            return QString::fromUtf8(primary);
        const QString message = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        if (!message.isEmpty())
            return message;
    }
    return connectionError(conn);
}

} // namespace tesk::dbpg
