#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>

#include <memory>

#include <sys/types.h>

namespace testsupport {

// A RabbitMQ node of its own: its own node name, free AMQP, TLS,
// distribution and epmd ports on 127.0.0.1 only, its database and logs under
// a temporary folder that the rabbitmq account owns (the node runs as that
// account), a test user with a random password and a TLS listener with a
// certificate for 127.0.0.1 and localhost from an authority made at test
// time. The node and its epmd are killed when the object goes (its data goes
// with it), and by the kernel when the test process dies first. Throws std::runtime_error,
// with the node's log, when it cannot start; nothing stays running then.
class RabbitTestServer
{
public:
    RabbitTestServer();
    ~RabbitTestServer();
    RabbitTestServer(const RabbitTestServer&) = delete;
    RabbitTestServer& operator=(const RabbitTestServer&) = delete;

    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }
    QString username() const;
    QString password() const { return m_password; }
    // The PEM file of the authority that signed the node's certificate.
    QString authorityFile() const;

    // The set-up map of the module "mqrb" for this node, over plain AMQP,
    // with the deployment identifier.
    QVariantMap setup(const QString& deploymentId = QStringLiteral("a1b2c3")) const;
    // The same over TLS, to "localhost" (the name the certificate carries).
    QVariantMap tlsSetup(const QString& deploymentId = QStringLiteral("a1b2c3")) const;

    // Runs rabbitmqctl on this node with the arguments (as the node's
    // account, in its environment), e.g. {"list_consumers"}; its exit status
    // (-1 when it did not run or end within a minute) and, in output, what
    // it wrote.
    int control(const QStringList& arguments, QString& output) const;

    // Ends the node and waits until it has gone; its ports are free then.
    void stop();
    // Starts it again with the same data on the same client ports (AMQP and
    // TLS), the node's own ports chosen afresh; false, with the node's log,
    // when it does not come up.
    bool restart(QString& log);

private:
    bool prepare(QString& log);
    bool start(QString& log);
    QString nodeLog() const;

    QTemporaryDir m_folder;
    QString m_node;
    QString m_password;
    pid_t m_pid = -1;
    pid_t m_epmdPid = -1;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    quint16 m_distributionPort = 0;
    quint16 m_epmdPort = 0;
};

// An account of a test's own on a node, with every right on its default
// virtual host, so that a test may change its password without touching
// the node's test user; deleted from the node when the object goes. A
// failure of rabbitmqctl leaves the reason in error().
class RabbitTestAccount
{
public:
    RabbitTestAccount(const RabbitTestServer& node, const QString& name, const QString& password);
    ~RabbitTestAccount();
    RabbitTestAccount(const RabbitTestAccount&) = delete;
    RabbitTestAccount& operator=(const RabbitTestAccount&) = delete;

    // Whether the node made the account with its rights.
    bool created() const { return m_created; }
    QString name() const { return m_name; }
    QString error() const { return m_error; }

    // Makes the node take the password for the account from the next login
    // on (rabbitmqctl change_password); false when it did not.
    bool setPassword(const QString& password);

private:
    bool run(const QStringList& arguments);

    const RabbitTestServer& m_node;
    const QString m_name;
    QString m_error;
    bool m_created = false;
};

// The nodes of the whole test process. A global test environment starts
// them before any test thread exists, each only when a suite that uses it
// runs: the shared one for a suite whose name contains "Mqrb" and ends in
// "IT", the restartable one, which they may stop and restart, for the
// "MqrbOutage" suites, which use that one only (shared stays null when no
// other suite runs).
struct RabbitServers
{
    std::unique_ptr<RabbitTestServer> shared;
    std::unique_ptr<RabbitTestServer> restartable;
};

// Null when no such suite runs or the nodes could not start (the
// environment then reports a failure).
RabbitServers* rabbitServers();

} // namespace testsupport
