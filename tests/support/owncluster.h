#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>

#include "support/processaccounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

// A PostgreSQL cluster of the test's own (scripts/testdb) on a free loopback
// port, which the test can stop for good, or pause and resume; stopped when
// it goes.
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
        QByteArray output;
        if (runTestdb("start", &output) != 0) {
            *error = QStringLiteral("scripts/testdb start failed");
            return false;
        }
        m_started = true;
        for (const QByteArray& line : output.split('\n')) {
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
        runTestdb("stop", nullptr);
    }

    // Stops the server for a while: resume() brings it back on the same
    // port with the same data, as a database server back from an outage.
    bool pause()
    {
        if (!m_started || m_paused)
            return false;
        m_paused = runTestdb("stop", nullptr) == 0;
        return m_paused;
    }
    bool resume()
    {
        if (!m_paused)
            return false;
        m_paused = runTestdb("resume", nullptr) != 0;
        return !m_paused;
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
    // Runs scripts/testdb with the verb on the folder and gives its exit
    // status, its standard output into output when asked. Through fork(),
    // which ThreadSanitizer follows: the tests start and stop clusters while
    // other threads run, and QProcess starts its child in a way that leaves
    // ThreadSanitizer blind to the locks the parent's thread takes later.
    int runTestdb(const char* verb, QByteArray* output) const
    {
        const QByteArray script = QUILLON_SOURCE_DIR "/scripts/testdb";
        const QByteArray folder = m_folder.path().toLocal8Bit();
        QByteArray verbText(verb);
        char* const arguments[] = {const_cast<char*>(script.constData()), verbText.data(),
                                   const_cast<char*>(folder.constData()), nullptr};
        int pipe[2] = {-1, -1};
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipe[1], STDOUT_FILENO);
            ::execv(arguments[0], arguments);
            ::_exit(127);
        }
        ::close(pipe[1]);
        char buffer[4096];
        for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            if (output)
                output->append(buffer, got);
        }
        ::close(pipe[0]);
        return child > 0 ? detail::exitStatusOf(child) : -1;
    }

    QTemporaryDir m_folder;
    QString m_host;
    int m_port = 0;
    QString m_user;
    QString m_password;
    bool m_started = false;
    bool m_paused = false;
};

} // namespace testsupport
