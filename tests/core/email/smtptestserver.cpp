/*
 * Runs a Python SMTP server as a child process for tests. The constructor writes the certificate,
 * key and password into a temporary folder, then makes a limited number of attempts to pick ports
 * and spawn the server. The object and the child share that folder: messages() and clear() work
 * directly on the JSON files in its "mail" subfolder and do not talk to the process.
 */
#include "core/email/smtptestserver.h"

#include "support/curlclient.h"
#include "support/testservers.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <signal.h>

#include <algorithm>
#include <stdexcept>

namespace emailtest {

namespace {

constexpr int START_ATTEMPTS = 3;
constexpr int READY_WAIT_MS = 20000;


} // namespace

SmtpTestServer::SmtpTestServer(const testsupport::TestCredential& serverCredential)
{
    const QString folder = m_folder.path();
    if (!m_folder.isValid()
        || !testsupport::writePrivateFile(folder + QStringLiteral("/server.pem"), serverCredential.certificate.toPem())
        || !testsupport::writePrivateFile(folder + QStringLiteral("/server.key"), serverCredential.key.toPem())
        || !testsupport::writePrivateFile(folder + QStringLiteral("/password"), SMTP_PASSWORD.toUtf8()))
        throw std::runtime_error("could not prepare the SMTP server's folder");
    QString log;
    bool started = false;
    // A free port can be taken by someone else before the server binds it.
    for (int attempt = 0; attempt < START_ATTEMPTS && !started; ++attempt)
        started = start(log);
    // The destructor does not run when the constructor throws, so no child may be left at this
    // point. start() sees to that by stopping its own failed child.
    if (!started)
        throw std::runtime_error(QString(QStringLiteral("could not start the SMTP server:\n") + log).toStdString());
}

SmtpTestServer::~SmtpTestServer()
{
    stop();
}

bool SmtpTestServer::start(QString& log)
{
    for (int i = 0; i < 3; ++i) {
        quint16 port = 0;
        // Draws again while the port is among those already chosen. If m_ports[0] is 5000, a
        // second 5000 is found and dropped; for i = 0 the searched range is empty and the first
        // draw stands.
        do {
            port = testsupport::freeLoopbackTcpPort();
        } while (std::find(m_ports, m_ports + i, port) != m_ports + i);
        m_ports[i] = port;
    }
    const QString serverLog = m_folder.filePath(QStringLiteral("smtp.log"));
    const auto file = [this](const char* name) { return QFile::encodeName(m_folder.filePath(QLatin1String(name))); };
    m_pid = testsupport::spawnServer(
        {"/usr/bin/python3", QUILLON_SOURCE_DIR "/tests/core/email/smtptestserver.py", "--folder",
         QFile::encodeName(m_folder.path()), "--plain", QByteArray::number(m_ports[0]), "--starttls",
         QByteArray::number(m_ports[1]), "--ssl", QByteArray::number(m_ports[2]), "--cert", file("server.pem"),
         "--key", file("server.key"), "--user", SMTP_USER.toUtf8(), "--password-file", file("password")},
        serverLog);
    // The server counts as started only when the plain, STARTTLS and SSL ports all accept
    // connections.
    if (testsupport::awaitServer(m_pid,
                                 [this] {
                                     return testsupport::acceptsOnLoopback(m_ports[0])
                                         && testsupport::acceptsOnLoopback(m_ports[1])
                                         && testsupport::acceptsOnLoopback(m_ports[2]);
                                 },
                                 READY_WAIT_MS))
        return true;
    // Resets m_pid for the next attempt. The log is replaced each time, so the exception shows the
    // last attempt.
    stop();
    log = testsupport::readTextFile(serverLog);
    return false;
}

void SmtpTestServer::stop()
{
    // Makes a second call harmless, and keeps kill() from getting 0 or -1, which address groups of
    // processes instead of one child.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    testsupport::waitForExit(m_pid, READY_WAIT_MS);
    m_pid = -1;
}

QList<QVariantMap> SmtpTestServer::messages() const
{
    QList<QVariantMap> messages;
    const QDir folder(m_folder.filePath(QStringLiteral("mail")));
    // The order of the result is the order of the file names.
    for (const QString& name : folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            messages.append(QJsonDocument::fromJson(file.readAll()).toVariant().toMap());
    }
    return messages;
}

void SmtpTestServer::clear() const
{
    QDir folder(m_folder.filePath(QStringLiteral("mail")));
    for (const QString& name : folder.entryList({QStringLiteral("*.json")}, QDir::Files))
        folder.remove(name);
}

} // namespace emailtest
