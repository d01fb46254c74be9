#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <libpq-fe.h>

#include <functional>
#include <mutex>

namespace tesk::dbpg {

// Where and as whom to connect. The password is only ever handed to libpq.
struct ConnectionSettings
{
    QString host;
    int port = 0; // 0: libpq's default
    QString user;
    QString password;
    QString dbname;
    QString applicationName = QStringLiteral("quillon-dbpg");
    int connectTimeoutSeconds = 10;
    // The instance the module registered as, which each session carries as
    // the setting "quillon.instance_id" for the commands about "this
    // instance"; 0 before registration (the setting stays unset).
    int instanceId = 0;

    ConnectionSettings withDatabase(const QString& name) const;
};

// One libpq connection, owned and closed on destruction. Used by one thread
// at a time; only cancel() may be called from another thread.
class PgConnection
{
    friend class PgConnectionTestAccess;

public:
    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects, blocking up to the settings' timeout; false with libpq's message in error.
    bool open(const ConnectionSettings& settings, QString* error);
    // Connects without blocking the thread's other duties: whenever wakeFd turns
    // readable, onWake runs, and the attempt is dropped when it returns false.
    bool openInterruptible(const ConnectionSettings& settings, int wakeFd, const std::function<bool()>& onWake,
                           QString* error);
    // Connects again with the settings of the last open.
    bool reopen(QString* error);
    void close();

    bool isOpen() const { return m_conn != nullptr; }
    // False when the server has closed the connection while it was idle, so
    // that a stale connection is replaced before a statement is sent on it.
    bool checkAlive();
    // Asks the server to cancel the statement running on this connection; any thread.
    void cancel();

    // Null when not open. The connection keeps ownership.
    PGconn* handle() const { return m_conn; }
    QString errorMessage() const;

    // Runs a statement without parameters; false with the server's message.
    bool exec(const QByteArray& sql, QString* error);
    // Runs a statement as PQexecParams does and returns its result (the
    // caller clears it), through a statement prepared on this connection the
    // first time the text and parameter types are seen, so that the server
    // parses and analyses each command once per session. A statement the
    // server will not prepare runs unprepared, and so fails as it would.
    PGresult* execParams(const QByteArray& sql, int count, const Oid* types, const char* const* values,
                         const int* lengths, const int* formats);
    // The name as a quoted SQL identifier; empty when libpq refuses it.
    QByteArray quoteIdentifier(const QString& name) const;

private:
    static void receiveNotice(void* self, const PGresult* message);
    void adopt(PGconn* conn);

    PGconn* m_conn = nullptr;
    struct Prepared
    {
        QByteArray types; // the parameter types' Oids as bytes
        QByteArray name;
    };
    // The statements prepared in this session, by text, then by parameter
    // types; found without building a key of text and types per statement.
    QHash<QByteArray, QList<Prepared>> m_prepared;
    qsizetype m_preparedSize = 0;
    quint64 m_preparedCount = 0;
    bool m_closing = false; // the server announced that it closes the connection
    ConnectionSettings m_settings;
    std::mutex m_cancelMutex;
    PGcancel* m_cancel = nullptr;
};

// The primary message of a failed result, or of the connection when there is no result.
QString resultErrorText(const PGresult* result, const PGconn* conn);

} // namespace tesk::dbpg
