#pragma once

#include "modules/dbpg/pgconnection.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <libpq-fe.h>

#include <optional>

// The throw-away cluster of QUILLON_TEST_PG*: settings, database names of this
// run (dropped when the run ends) and a plain libpq session for the tests' own SQL.
class TestDatabase
{
public:
    // Empty when the cluster's address is known; otherwise what is missing.
    static QString missingEnvironment();

    static tesk::dbpg::ConnectionSettings settings(const QString& dbname);
    // The module's setup map for a database and an instance name, with short reconnect times.
    static QVariantMap setupMap(const QString& dbname, const QString& instanceName);
    static QVariantMap setupMap(const tesk::dbpg::ConnectionSettings& settings, const QString& instanceName);

    // The database of this run, shared by its tests.
    static QString runDatabase();
    // A new database name that nobody uses yet; dropped at the end of the run.
    static QString freshName(const QString& prefix);
    // A name no other test of this run uses.
    static QString uniqueName(const QString& prefix);
    static void dropAll();
};

// A plain libpq session for the tests' own statements.
class PlainSession
{
public:
    explicit PlainSession(const QString& dbname);
    explicit PlainSession(const tesk::dbpg::ConnectionSettings& settings);
    ~PlainSession();
    PlainSession(const PlainSession&) = delete;
    PlainSession& operator=(const PlainSession&) = delete;

    bool isOpen() const { return m_conn && PQstatus(m_conn) == CONNECTION_OK; }
    QString error() const { return m_error; }
    // Runs one statement with text parameters (a null QString is NULL); the
    // rows as text, or nothing with error() set.
    std::optional<QList<QStringList>> query(const QString& sql, const QStringList& parameters = {});
    // Runs a statement; false with error() set.
    bool exec(const QString& sql, const QStringList& parameters = {});
    // The name as a quoted SQL identifier.
    QString quoteIdentifier(const QString& name) const;

private:
    PGconn* m_conn = nullptr;
    QString m_error;
};
