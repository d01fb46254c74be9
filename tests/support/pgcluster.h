#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtCore/QVariantMap>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace testsupport {

// The set-up map of the dbpg module for a new database "<prefix>_<uuid>" on
// the throw-away cluster of scripts/test; empty when no cluster is known.
inline QVariantMap dbpgSetup(const QString& databasePrefix, const QString& instanceName)
{
    const QString host = qEnvironmentVariable("QUILLON_TEST_PGHOST");
    if (host.isEmpty())
        return {};
    return {
        {QStringLiteral("host"), host},
        {QStringLiteral("port"), qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
        {QStringLiteral("user"), qEnvironmentVariable("QUILLON_TEST_PGUSER")},
        {QStringLiteral("password"), qEnvironmentVariable("QUILLON_TEST_PGPASSWORD")},
        {QStringLiteral("dbname"), QString(databasePrefix + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128))},
        {QStringLiteral("instance_name"), instanceName},
        {QStringLiteral("db_connection"), 2},
    };
}

// A new connection of that name to the database of a dbpg set-up map, as
// another session; a failure to open it fails the test. The caller removes
// the name when done.
inline QSqlDatabase openSqlConnection(const QVariantMap& setup, const QString& name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(setup.value(QStringLiteral("host")).toString());
    db.setPort(setup.value(QStringLiteral("port")).toInt());
    db.setUserName(setup.value(QStringLiteral("user")).toString());
    db.setPassword(setup.value(QStringLiteral("password")).toString());
    db.setDatabaseName(setup.value(QStringLiteral("dbname")).toString());
    if (!db.open())
        ADD_FAILURE() << db.lastError().text().toStdString();
    return db;
}

// Runs one statement on the database of a dbpg set-up map, as another
// session would, and returns the first value of its first row as text.
// In-process rather than through psql: a child process started from a
// threaded test process confuses ThreadSanitizer.
inline QString runSql(const QVariantMap& setup, const QString& sql)
{
    const QString name = QStringLiteral("testsupport-") + QUuid::createUuid().toString(QUuid::Id128);
    QString value;
    {
        QSqlDatabase db = openSqlConnection(setup, name);
        if (db.isOpen()) {
            QSqlQuery query(db);
            if (!query.exec(sql))
                ADD_FAILURE() << query.lastError().text().toStdString();
            else if (query.next())
                value = query.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return value;
}

// Runs `change` on the database of a dbpg set-up map now and `undo` when it
// goes, also when the test fails: a test breaks the database for a while.
// An empty text runs nothing (a row of a case table that breaks nothing).
struct ScopedSql
{
    ScopedSql(const QVariantMap& setup, const QString& change, const QString& undo)
        : setup(setup)
        , undo(undo)
    {
        if (!change.isEmpty())
            runSql(setup, change);
    }
    ~ScopedSql()
    {
        if (!undo.isEmpty())
            runSql(setup, undo);
    }
    ScopedSql(const ScopedSql&) = delete;
    ScopedSql& operator=(const ScopedSql&) = delete;

    const QVariantMap setup;
    const QString undo;
};

// While it lives, every update of the table (schema "scan") fails with
// "refused by the test", as a statement the server refuses.
inline ScopedSql refusedUpdates(const QVariantMap& setup, const QString& table)
{
    return ScopedSql(setup,
                     QStringLiteral("CREATE FUNCTION scan.test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                                    "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$; "
                                    "CREATE TRIGGER test_refuse BEFORE UPDATE ON %1 FOR EACH ROW "
                                    "EXECUTE FUNCTION scan.test_refuse()")
                         .arg(table),
                     QStringLiteral("DROP TRIGGER IF EXISTS test_refuse ON %1; DROP FUNCTION IF EXISTS scan.test_refuse()")
                         .arg(table));
}

// A session of its own that holds an advisory lock until told to let go, so
// that a test can keep a statement waiting in the database (a trigger that
// takes the lock shared) while it looks at what happens meanwhile.
class HeldAdvisoryLock
{
public:
    HeldAdvisoryLock(const QVariantMap& setup, int key)
        : m_setup(setup)
        , m_name(QStringLiteral("held-lock-") + QUuid::createUuid().toString(QUuid::Id128))
        , m_key(key)
    {
        QSqlDatabase db = openSqlConnection(setup, m_name);
        m_held = db.isOpen() && QSqlQuery(db).exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(key));
    }
    ~HeldAdvisoryLock()
    {
        release();
        QSqlDatabase::removeDatabase(m_name);
    }
    HeldAdvisoryLock(const HeldAdvisoryLock&) = delete;
    HeldAdvisoryLock& operator=(const HeldAdvisoryLock&) = delete;

    bool held() const { return m_held; }
    // The sessions that wait for this lock in this database. Other suites
    // share the cluster and may hold advisory locks of their own meanwhile.
    int waiters() const
    {
        return runSql(m_setup,
                      QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
                                     " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
                                     " AND classid = 0 AND objid = %1 AND objsubid = 1")
                          .arg(m_key))
            .toInt();
    }
    // Until one session waits for this lock, for at most 30 s; false when
    // none came to wait.
    bool waitForWaiter() const
    {
        QElapsedTimer clock;
        clock.start();
        while (waiters() != 1) {
            if (clock.hasExpired(30000))
                return false;
            QThread::msleep(10);
        }
        return true;
    }
    void release()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            if (m_held && db.isOpen())
                QSqlQuery(db).exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(m_key));
            db.close();
        }
        m_held = false;
    }

private:
    QVariantMap m_setup;
    QString m_name;
    int m_key;
    bool m_held = false;
};

} // namespace testsupport
