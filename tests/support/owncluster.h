#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>

namespace testsupport {

// A PostgreSQL cluster of the test's own (scripts/testdb) on a free loopback
// port, which the test can stop for good; stopped when it goes.
class OwnCluster
{
public:
    ~OwnCluster() { stop(); }

    bool start(QString* error)
    {
        if (!m_folder.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        QProcess script;
        script.start(QStringLiteral(QUILLON_SOURCE_DIR "/scripts/testdb"), {QStringLiteral("start"), m_folder.path()});
        if (!script.waitForFinished(120000) || script.exitCode() != 0) {
            *error = QString::fromUtf8(script.readAllStandardError());
            return false;
        }
        m_started = true;
        for (const QByteArray& line : script.readAllStandardOutput().split('\n')) {
            const QByteArray assignment = line.mid(line.indexOf(' ') + 1);
            const QByteArray key = assignment.left(assignment.indexOf('='));
            const QString value = QString::fromUtf8(assignment.mid(assignment.indexOf('=') + 1));
            if (key == "QUILLON_TEST_PGHOST")
                m_host = value;
            else if (key == "QUILLON_TEST_PGPORT")
                m_port = value.toInt();
            else if (key == "QUILLON_TEST_PGUSER")
                m_user = value;
            else if (key == "QUILLON_TEST_PGPASSWORD")
                m_password = value;
        }
        return m_port > 0;
    }

    void stop()
    {
        if (!m_started)
            return;
        m_started = false;
        QProcess::execute(QStringLiteral(QUILLON_SOURCE_DIR "/scripts/testdb"),
                          {QStringLiteral("stop"), m_folder.path()});
    }

    QString host() const { return m_host; }
    int port() const { return m_port; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }

    // The dbpg set-up map of a database on this cluster, whose event listener
    // gives up after three reconnect attempts 100 and 200 ms apart.
    QVariantMap dbpgSetup(const QString& dbname, const QString& instanceName) const
    {
        return {
            {QStringLiteral("host"), m_host},
            {QStringLiteral("port"), m_port},
            {QStringLiteral("user"), m_user},
            {QStringLiteral("password"), m_password},
            {QStringLiteral("dbname"), dbname},
            {QStringLiteral("instance_name"), instanceName},
            {QStringLiteral("db_connection"), 2},
            {QStringLiteral("event_reconnect_attempts"), 3},
            {QStringLiteral("event_reconnect_delay_ms"), 100},
        };
    }

private:
    QTemporaryDir m_folder;
    QString m_host;
    int m_port = 0;
    QString m_user;
    QString m_password;
    bool m_started = false;
};

} // namespace testsupport
