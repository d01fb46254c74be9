/*
 * Runs private slapd processes for the LDAP integration tests and builds the directory data that
 * points at them. A global gtest environment creates the servers before the first test and drops
 * them after the last, and tests reach them through one file-level pointer that is null when
 * nothing was started. A server first writes its configuration, key pair and fixture into a
 * temporary folder, then starts slapd on two free ports, waits until both accept, and finally
 * loads the fixture with ldapadd. A failure in one of these steps throws, and the environment
 * turns that into a test failure. A separate listener plays the host that connects but stays
 * silent.
 */
#include "users/ldaptestserver.h"

#include "rest/userdirectorykeys.h"
#include "support/curlclient.h"
#include "support/testservers.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr int START_ATTEMPTS = 3;
// Applied to each wait separately: the start, the fixture load and the exit after SIGTERM. Three
// failed starts can therefore take several times this long.
constexpr int READY_WAIT_MS = 20000;

// Debian builds slapd's back ends and overlays as modules.
constexpr const char* MODULE_PATH = "/usr/lib/ldap";
constexpr const char* SCHEMA_PATH = "/etc/ldap/schema";

QByteArray configuration(const QString& folder, const QString& rootPassword)
{
    QByteArray text;
    // The order matters: inetorgperson and nis use definitions from cosine, which in turn builds
    // on core.
    for (const char* schema : {"core", "cosine", "inetorgperson", "nis"})
        text += QByteArray("include ") + SCHEMA_PATH + '/' + schema + ".schema\n";
    text += QByteArray("modulepath ") + MODULE_PATH + "\nmoduleload back_mdb\nmoduleload memberof\n";
    text += "pidfile " + QFile::encodeName(folder) + "/slapd.pid\n";
    text += "TLSCertificateFile " + QFile::encodeName(folder) + "/server.pem\n";
    text += "TLSCertificateKeyFile " + QFile::encodeName(folder) + "/server.key\n";
    // Many servers take a bind name with an empty password as an
    // unauthenticated bind; this one must too, so that the tests can see the
    // client never sends one.
    text += "allow bind_anon_cred\n";
    // What follows a database line belongs to that database, so the modules are loaded above it
    // and the suffix, access rules and overlay come below. The size limit is 16 MiB (16 * 1024 *
    // 1024).
    text += "database mdb\nmaxsize 16777216\n";
    text += "suffix \"" + LdapTestServer::SUFFIX.toUtf8() + "\"\n";
    // The root DN is not bound by the access rules below, which grant nobody write access. That is
    // how ldapadd can load the fixture.
    text += "rootdn \"cn=admin," + LdapTestServer::SUFFIX.toUtf8() + "\"\n";
    text += "rootpw " + rootPassword.toUtf8() + '\n';
    text += "directory " + QFile::encodeName(folder) + "/db\n";
    // slapd uses the first access rule that matches, so this one must precede the general read
    // rule. "auth" lets a bind check a password without making it readable.
    text += "access to attrs=userPassword by anonymous auth by * none\n";
    text += "access to * by * read\n";
    text += "overlay memberof\n";
    return text;
}


// Filled and emptied by the environment below; pointers taken from ldapServers() end with its
// TearDown().
std::unique_ptr<LdapServers> servers;

class LdapEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        if (!integrationSuiteRuns(QLatin1String("Ldap")))
            return;
        const QString fixture = QStringLiteral(QUILLON_SOURCE_DIR "/tests/users/ldapfixture.ldif");
        try {
            // The certificates are made with this object, so it must exist before a server can be
            // given its credential.
            servers = std::make_unique<LdapServers>();
            servers->server = std::make_unique<LdapTestServer>(servers->pki.server, fixture);
            if (integrationSuiteRuns(QLatin1String("LdapTls")))
                servers->wrongHostServer = std::make_unique<LdapTestServer>(servers->wrongHostPki.server, fixture);
        } catch (const std::exception& e) {
            // Also stops the first server when the second one failed, so tests see either a
            // complete set or null.
            servers.reset();
            ADD_FAILURE() << e.what();
        }
    }
    void TearDown() override { servers.reset(); }
};

// Registered during static initialisation, before main() runs the tests. gtest owns and deletes
// the object.
[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new LdapEnvironment);

} // namespace

LdapServers* ldapServers()
{
    return servers.get();
}

QVariantMap ldapServerEntry(int port, tesk::rest::LdapEncryptionType encryption, const QString& host)
{
    using namespace tesk::rest;
    return {{directorykey::HOST, host}, {directorykey::PORT, port},
            {directorykey::ENCRYPTION, ldapEncryptionTypeToString(encryption)}};
}

QVariantMap ldapFixtureServerEntry(tesk::rest::LdapEncryptionType encryption)
{
    // Port 0 lets a caller build its data without checking for a running server first.
    if (!servers)
        return ldapServerEntry(0, encryption);
    const LdapTestServer& server = *servers->server;
    return ldapServerEntry(
        encryption == tesk::rest::LdapEncryptionType::Ssl ? server.ldapsPort() : server.ldapPort(), encryption);
}

QVariantMap ldapClosedServerEntry()
{
    // The port is picked but not reserved, so the entry is meant for use soon after this call.
    return ldapServerEntry(freeLoopbackTcpPort());
}

// The parameter hides the file-level pointer of the same name.
QVariantMap ldapDirectoryRequest(const QVariantList& servers)
{
    QVariantMap request = QJsonDocument::fromJson(R"({
        "name": "acme", "type": "LDAP",
        "schema": {"user": {"object_classes": ["inetOrgPerson"], "account_attributes": ["uid"],
                            "display_name_attributes": ["displayName"]},
                   "group": {"object_classes": ["groupOfNames"], "account_attributes": ["cn"],
                             "display_name_attributes": ["cn"]}}})")
                              .toVariant()
                              .toMap();
    request.insert(QStringLiteral("servers"), servers);
    request.insert(QStringLiteral("bind"), QVariantMap{{QStringLiteral("user"), LDAP_READER},
                                                       {QStringLiteral("password"), LDAP_READER_PASSWORD}});
    request.insert(QStringLiteral("user_base_dn"), LDAP_PEOPLE);
    request.insert(QStringLiteral("group_base_dn"), LDAP_GROUPS);
    return request;
}

SilentListener::SilentListener()
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks one and getsockname() reads it back.
    // If a step fails, port() stays 0.
    socklen_t length = sizeof address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 16) == 0
        && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
}

SilentListener::~SilentListener()
{
    ::close(m_fd);
}

bool SilentListener::connectionArrived()
{
    // The listening socket is non-blocking, so an empty queue gives -1 at once. Each call takes
    // one connection: with two waiting, three calls give true, true, false.
    const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return false;
    ::close(connection);
    return true;
}

LdapTestServer::LdapTestServer(const TestCredential& serverCredential, const QString& fixtureLdif)
{
    const QString folder = m_folder.path();
    // Id128 gives 32 hex digits without braces or dashes, so the password needs no quoting in
    // slapd.conf.
    const QString rootPassword = QUuid::createUuid().toString(QUuid::Id128);
    QString fixture = readTextFile(fixtureLdif);
    fixture.replace(QStringLiteral("%SUFFIX%"), SUFFIX);
    // Runs before any process exists, so a throw here has nothing to stop. slapd does not create
    // its database directory, hence the mkdir.
    if (!m_folder.isValid() || fixture.isEmpty() || !QDir(folder).mkdir(QStringLiteral("db"))
        || !writePrivateFile(folder + QStringLiteral("/server.pem"), serverCredential.certificate.toPem())
        || !writePrivateFile(folder + QStringLiteral("/server.key"), serverCredential.key.toPem())
        || !writePrivateFile(folder + QStringLiteral("/slapd.conf"), configuration(folder, rootPassword))
        || !writePrivateFile(folder + QStringLiteral("/root.pw"), rootPassword.toUtf8())
        || !writePrivateFile(folder + QStringLiteral("/fixture.ldif"), fixture.toUtf8()))
        throw std::runtime_error("could not prepare the slapd folder");

    QString log;
    bool started = false;
    // A free port can be taken by someone else before slapd binds it.
    for (int attempt = 0; attempt < START_ATTEMPTS && !started; ++attempt)
        started = start(log);
    if (!started)
        throw std::runtime_error(QString(QStringLiteral("could not start slapd:\n") + log).toStdString());

    // "-y" takes the whole file as the password, so root.pw must not end in a newline.
    const int loaded = waitForExit(
        spawnServer({"ldapadd", "-x", "-H", "ldap://127.0.0.1:" + QByteArray::number(m_ldapPort), "-D",
                     "cn=admin," + SUFFIX.toUtf8(), "-y", QFile::encodeName(folder + QStringLiteral("/root.pw")),
                     "-f", QFile::encodeName(folder + QStringLiteral("/fixture.ldif"))},
                    folder + QStringLiteral("/ldapadd.log")),
        READY_WAIT_MS);
    // A constructor that throws gets no destructor call, so slapd has to be stopped here. The
    // folder is a complete member and still goes away, which is why its log is read into the
    // message first.
    if (loaded != 0) {
        stop();
        throw std::runtime_error(
            QString(QStringLiteral("could not load the LDAP fixture:\n") + readTextFile(folder + QStringLiteral("/ldapadd.log")))
                .toStdString());
    }
}

LdapTestServer::~LdapTestServer()
{
    stop();
}

bool LdapTestServer::start(QString& log)
{
    m_ldapPort = freeLoopbackTcpPort();
    // Nothing holds the first port yet, so the second call may return the same one.
    do {
        m_ldapsPort = freeLoopbackTcpPort();
    } while (m_ldapsPort == m_ldapPort);
    const QString slapdLog = m_folder.filePath(QStringLiteral("slapd.log"));
    // slapd expects its listener URLs as one argument, separated by a space.
    const QByteArray urls = "ldap://127.0.0.1:" + QByteArray::number(m_ldapPort) + "/ ldaps://127.0.0.1:"
        + QByteArray::number(m_ldapsPort) + '/';
    // "-d 0" keeps slapd in the foreground, a child of ours.
    m_pid = spawnServer({"slapd", "-f", QFile::encodeName(m_folder.filePath(QStringLiteral("slapd.conf"))), "-h",
                         urls, "-d", "0"},
                        slapdLog);
    if (awaitServer(m_pid, [this] { return acceptsOnLoopback(m_ldapPort) && acceptsOnLoopback(m_ldapsPort); },
                    READY_WAIT_MS))
        return true;
    // Resets the pid for the next attempt and ends slapd before its log is read.
    stop();
    log = readTextFile(slapdLog);
    return false;
}

void LdapTestServer::stop()
{
    // Makes a second call harmless and keeps -1 away from kill(), which would signal every process
    // the user may signal.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // Reaps the child, and lets it finish before the destructor goes on to remove its folder.
    waitForExit(m_pid, READY_WAIT_MS);
    m_pid = -1;
}

} // namespace testsupport
