/*
 * Supplies the tests with connection settings from the environment, database names and plain libpq
 * sessions. Names given out by freshName() are collected in a list under a mutex, and a global
 * gtest environment drops those databases after the last test. PlainSession owns one connection,
 * opened in its constructor; failures are kept as text instead of thrown, and results are copied
 * into Qt strings before libpq's memory is released.
 */
#include "testdatabase.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutex>
#include <QtCore/QRandomGenerator>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Guards g_created, which freshName() appends to and dropAll() empties.
QMutex g_namesMutex;
QStringList g_created;

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

// Drops the databases of the run once every test is done.
class DropDatabases : public testing::Environment
{
public:
    void TearDown() override { TestDatabase::dropAll(); }
};

// Registration happens during static initialization because gtest needs it before RUN_ALL_TESTS.
// Gtest takes ownership of the object, so nothing here deletes it.
testing::Environment* const g_dropDatabases = testing::AddGlobalTestEnvironment(new DropDatabases);

} // namespace

QString TestDatabase::missingEnvironment()
{
    QStringList missing;
    for (const char* name :
         {"QUILLON_TEST_PGHOST", "QUILLON_TEST_PGPORT", "QUILLON_TEST_PGUSER", "QUILLON_TEST_PGPASSWORD"}) {
        // A variable that is set but empty counts as missing too.
        if (env(name).isEmpty())
            missing.append(QString::fromLatin1(name));
    }
    if (missing.isEmpty())
        return {};
    return missing.join(QStringLiteral(", ")) +
        QStringLiteral(" not set: run the tests through scripts/test, or eval \"$(scripts/testdb start DIR)\" first");
}

tesk::dbpg::ConnectionSettings TestDatabase::settings(const QString& dbname)
{
    tesk::dbpg::ConnectionSettings settings;
    settings.host = env("QUILLON_TEST_PGHOST");
    // Text that is not a number becomes port 0.
    settings.port = env("QUILLON_TEST_PGPORT").toInt();
    settings.user = env("QUILLON_TEST_PGUSER");
    settings.password = env("QUILLON_TEST_PGPASSWORD");
    settings.dbname = dbname;
    return settings;
}

QVariantMap TestDatabase::setupMap(const QString& dbname, const QString& instanceName)
{
    return setupMap(settings(dbname), instanceName);
}

QVariantMap TestDatabase::setupMap(const tesk::dbpg::ConnectionSettings& settings, const QString& instanceName)
{
    // What the core hands over, credential record and extras alike.
    return {
        {QStringLiteral("host"), settings.host},
        {QStringLiteral("port"), settings.port},
        {QStringLiteral("user"), settings.user},
        {QStringLiteral("password"), settings.password},
        {QStringLiteral("type"), QStringLiteral("remote")},
        {QStringLiteral("dbname"), settings.dbname},
        {QStringLiteral("db_connection"), 2},
        {QStringLiteral("is_need_db_upgrade"), false},
        {QStringLiteral("upgrade_v2_status"), true},
        {QStringLiteral("pg_data_path"), QStringLiteral("/var/lib/quillon/pg_data")},
        {QStringLiteral("instance_name"), instanceName},
        {QStringLiteral("private_password"), QStringLiteral("not-used")},
        {QStringLiteral("pin_code"), QString()},
        {QStringLiteral("deployment_id"), QStringLiteral("d1")},
        {QStringLiteral("core_version"), QString()},
        {QStringLiteral("private_username"), QString()},
        {QStringLiteral("retain_private_user"), false},
        {QStringLiteral("mode"), 1},
        {QStringLiteral("private_user"), QStringLiteral("usr_x")},
        {QStringLiteral("privileges_version"), 1},
        {QStringLiteral("event_reconnect_attempts"), 3},
        {QStringLiteral("event_reconnect_delay_ms"), 100},
    };
}

QString TestDatabase::runDatabase()
{
    // The first call picks the name and later calls return the same one. Going through freshName()
    // also registers it for dropping.
    static const QString name = freshName(QStringLiteral("qdbpg_run"));
    return name;
}

QString TestDatabase::uniqueName(const QString& prefix)
{
    static std::atomic<int> counter{0};
    // The process id separates runs that go on at the same time, the random number separates runs
    // that get the same id, and the counter separates names within a process. An example is
    // storedoutput_4242_173205_1. The prefix must hold no marker such as %2, because a later arg()
    // would fill it in.
    return QStringLiteral("%1_%2_%3_%4")
        .arg(prefix)
        .arg(QCoreApplication::applicationPid())
        .arg(QRandomGenerator::global()->bounded(1000000))
        .arg(++counter);
}

QString TestDatabase::freshName(const QString& prefix)
{
    const QString name = uniqueName(prefix);
    QMutexLocker lock(&g_namesMutex);
    // The name is recorded before a database exists under it, so a test that breaks off halfway
    // still gets its database dropped.
    g_created.append(name);
    return name;
}

void TestDatabase::dropAll()
{
    QStringList names;
    {
        QMutexLocker lock(&g_namesMutex);
        // Swapping under the lock lets the slow SQL below run without it, and a second call finds
        // an empty list.
        names.swap(g_created);
    }
    if (names.isEmpty() || !missingEnvironment().isEmpty())
        return;
    // PostgreSQL refuses to drop the database a session is connected to, hence the session on
    // postgres.
    PlainSession session(QStringLiteral("postgres"));
    // IF EXISTS covers names whose database was never created, and FORCE ends sessions that are
    // still connected.
    for (const QString& name : std::as_const(names))
        session.exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(session.quoteIdentifier(name)));
}

PlainSession::PlainSession(const QString& dbname)
    : PlainSession(TestDatabase::settings(dbname))
{
}

PlainSession::PlainSession(const tesk::dbpg::ConnectionSettings& settings)
{
    // These byte arrays must stay alive until the connection call returns, because the values
    // array holds bare pointers into them.
    const QByteArray host = settings.host.toUtf8();
    const QByteArray port = QByteArray::number(settings.port);
    const QByteArray user = settings.user.toUtf8();
    const QByteArray password = settings.password.toUtf8();
    const QByteArray dbname = settings.dbname.toUtf8();
    // Keys and values are matched by position and both end with a null pointer, so an added key
    // needs its value at the same place. The connect timeout is 10 seconds.
    const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
    const char* values[] = {
        host.constData(), port.constData(), user.constData(), password.constData(), dbname.constData(), "10", nullptr};
    m_conn = PQconnectdbParams(keys, values, 0);
    if (!isOpen())
        m_error = QString::fromUtf8(PQerrorMessage(m_conn));
}

PlainSession::~PlainSession()
{
    // A failed connection attempt also leaves an object to release, so this runs whether or not
    // the session is open.
    PQfinish(m_conn);
}

std::optional<QList<QStringList>> PlainSession::query(const QString& sql, const QStringList& parameters)
{
    // texts owns the UTF-8 bytes that values points into, so it has to outlive the call.
    QList<QByteArray> texts;
    QList<const char*> values;
    for (const QString& parameter : parameters)
        texts.append(parameter.toUtf8());
    // A null string is sent as SQL NULL, an empty one as empty text.
    for (qsizetype i = 0; i < parameters.size(); ++i)
        values.append(parameters.at(i).isNull() ? nullptr : texts.at(i).constData());
    // The server infers the parameter types, and the last 0 asks for results as text. Statements
    // sent this way must be single ones.
    PGresult* result = PQexecParams(m_conn, sql.toUtf8().constData(), int(values.size()), nullptr, values.constData(),
                                    nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    // A statement without rows, such as DELETE, ends with PGRES_COMMAND_OK and returns an empty
    // list. That is still a value, which is how exec() tells success from failure.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        m_error = QString::fromUtf8(PQerrorMessage(m_conn));
        PQclear(result);
        return std::nullopt;
    }
    QList<QStringList> rows;
    for (int r = 0; r < PQntuples(result); ++r) {
        QStringList row;
        // SQL NULL becomes a null QString, so a caller can tell it from empty text with isNull().
        for (int c = 0; c < PQnfields(result); ++c)
            row.append(PQgetisnull(result, r, c) ? QString() : QString::fromUtf8(PQgetvalue(result, r, c)));
        rows.append(row);
    }
    PQclear(result);
    return rows;
}

bool PlainSession::exec(const QString& sql, const QStringList& parameters)
{
    return query(sql, parameters).has_value();
}

QString PlainSession::quoteIdentifier(const QString& name) const
{
    const QByteArray utf8 = name.toUtf8();
    // The escaped name already includes its double quotes. It lives in libpq's memory, so it is
    // copied first and then released with PQfreemem.
    char* quoted = PQescapeIdentifier(m_conn, utf8.constData(), size_t(utf8.size()));
    const QString copy = QString::fromUtf8(quoted);
    PQfreemem(quoted);
    return copy;
}
