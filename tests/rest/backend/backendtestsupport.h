#pragma once

#include "FrontendMsg.pb.h"

#include <iostream>

#include "common/foundation/config/restconfiguration.h"
#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "communication/restchannel.h"
#include "rest/backend/restbackend.h"
#include "support/curlclient.h"
#include "support/listenerowner.h"
#include "support/processaccounts.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/shippedworkflows.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QVariantMap>
#include <QtNetwork/QHostAddress>

#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

// What the backend tests share: the REST settings as the core's
// configuration would give them, the test blocks of the definitions under
// ":/backendtest/", and a front-end layout in a temporary folder.
namespace backendtest {

// The JSON object of a reply body; empty when it holds none.
inline QVariantMap jsonBody(const testsupport::HttpReply& reply)
{
    return QJsonDocument::fromJson(reply.body).object().toVariantMap();
}

inline const QString package = QStringLiteral("quillon");
inline const QString frontendSources = QStringLiteral(QUILLON_SOURCE_DIR "/src/rest/frontend");

// REST settings with plain fields.
class TestRestConfiguration : public tesk::config::RestConfiguration
{
public:
    QHostAddress restHost() const override { return host; }
    int restPort() const override { return port; }
    QString restSocket() const override { return socket; }
    QString nginxPrefix() const override { return prefix; }
    QString nginxLibraryPath() const override { return library; }
    QString runtimeDirectory() const override { return runtime; }
    QString includedRestConfigPath() const override { return included; }
    QString staticContentPath() const override { return staticContent; }
    qint64 maxRequestBodySize() const override
    {
        return maxRequestBody > 0 ? maxRequestBody : RestConfiguration::maxRequestBodySize();
    }
    QString nginxUser() const override { return user; }
    QStringList trustedProxies() const override { return proxies; }

    QHostAddress host{QHostAddress::LocalHost};
    int port = 8008;
    QString socket = QStringLiteral("/var/run/quillon//rest.sock");
    QString prefix = QStringLiteral("/");
    QString library = QStringLiteral("/usr/lib/quillon");
    QString runtime = QStringLiteral("/var/run/quillon/");
    QString included = QStringLiteral("%INCLUDED_CONFIG_LOCATION%");
    QString staticContent;
    // 0: the interface's default.
    qint64 maxRequestBody = 0;
    QString user = QString::fromLatin1(tesk::config::DEFAULT_NGINX_USER);
    // Networks "<address>/<prefix length>"; none by default.
    QStringList proxies;
};

using tesk::workflow::BlockOption;
using tesk::workflow::WorkflowContext;

// Replies "code" (201 when absent) with "<mark> <method> <url> <source>",
// a plain-text type and "X-Reply: yes"; the query parameter "size" pads the
// body with "." to that many bytes.
class EchoBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit EchoBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("mark"), BlockOption::Required, BlockOption::Literal, BlockOption::String);
        addBlockOption(QStringLiteral("code"), BlockOption::Optional, BlockOption::Literal, BlockOption::Number);
    }
    static QString blockName() { return QStringLiteral("Echo"); }

    bool run() override
    {
        const QVariantMap& variables = m_context.m_variables;
        const QString body = QStringList{m_options.value(QStringLiteral("mark")).toString(),
                                         variables.value(QStringLiteral("rest.method")).toString(),
                                         variables.value(QStringLiteral("rest.url")).toString(),
                                         variables.value(QStringLiteral("source")).toString()}
                                 .join(QLatin1Char(' '));
        std::string reply = body.toStdString();
        const qint64 size = variables.value(QStringLiteral("rest.query.size")).toLongLong();
        if (size > qint64(reply.size()))
            reply.resize(size_t(size), '.');
        sendRestMessage(m_options.value(QStringLiteral("code"), 201).toInt(), reply, true,
                        {{QStringLiteral("Content-Type"), QStringLiteral("text/plain")},
                         {QStringLiteral("X-Reply"), QStringLiteral("yes")}});
        return true;
    }
};

// Reads the whole request body in pieces of "chunk" MiB and replies with
// "<size> <sha-256 in hex>" and the number of pieces in "X-Chunks".
class BodyDigestBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit BodyDigestBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("chunk"), BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    }
    static QString blockName() { return QStringLiteral("BodyDigest"); }

    bool run() override
    {
        m_context.insert(QStringLiteral("internal.body_transfer_chunk_size"),
                         m_options.value(QStringLiteral("chunk")).toULongLong());
        QCryptographicHash hash(QCryptographicHash::Sha256);
        qint64 size = 0;
        int chunks = 0;
        for (bool last = false; !last;) {
            const std::unique_ptr<tesk::protocol::FrontendMsg_DataChunk> chunk(readBodyChunk());
            hash.addData(QByteArrayView(chunk->data().data(), qsizetype(chunk->data().size())));
            size += qint64(chunk->data().size());
            last = chunk->last_chunk() || chunk->aborted();
            ++chunks;
        }
        const QByteArray body = QByteArray::number(size) + ' ' + hash.result().toHex();
        sendRestMessage(200, body.toStdString(), true,
                        {{QStringLiteral("Content-Type"), QStringLiteral("text/plain")},
                         {QStringLiteral("X-Chunks"), QString::number(chunks)}});
        return true;
    }
};

// Holds the client as the synchronous-scan hand-over does: a code-50 frame
// whose "socket_timeout" header is the query parameter "timeout", then,
// unless "answer" is "no", the reply "held" with code 200. Without an answer
// it waits (at most 10 s) for the front end to give up the connection.
class HoldBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit HoldBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("Hold"); }

    bool run() override
    {
        const QVariantMap& variables = m_context.m_variables;
        sendRestMessage(50, "{}", true,
                        {{QStringLiteral("socket_timeout"), variables.value(QStringLiteral("rest.query.timeout")).toString()}});
        if (variables.value(QStringLiteral("rest.query.answer")).toString() != QLatin1String("no")) {
            sendRestMessage(200, "held", true, {{QStringLiteral("Content-Type"), QStringLiteral("text/plain")}});
            return true;
        }
        try {
            const std::unique_ptr<google::protobuf::Message> unexpected(m_context.m_restChannel->waitForRead(10000));
        } catch (const tesk::Exception&) {
            // The front end closed the connection: what this block waits for.
        }
        return true;
    }
};

// The generic and test blocks, a factory and a manager. The factory walks
// the whole resource root: the test definitions under ":/backendtest/" and
// the shipped ones, whose invalid-request definition answers what no route
// takes.
class TestWorkflows
{
public:
    TestWorkflows()
    {
        tesk::workflow::initShippedWorkflows();
        registry.addBlock<EchoBlock>();
        registry.addBlock<BodyDigestBlock>();
        registry.addBlock<HoldBlock>();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/"), &registry, QStringList());
        manager = std::make_unique<tesk::workflow::WorkflowManager>(factory.get());
    }

    tesk::workflow::WorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    std::unique_ptr<tesk::workflow::WorkflowManager> manager;
};

inline QString currentUser()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_name ? QString::fromLocal8Bit(entry->pw_name) : package.mid(2);
}

// The user directive's arguments the backend writes: the web account and its
// group for a core run as root, else the core's own user.
inline QString expectedNginxUser()
{
    if (::geteuid() != 0)
        return currentUser();
    const testsupport::Account web = testsupport::lookUpAccount(QString::fromLatin1(tesk::config::DEFAULT_NGINX_USER));
    return web.found ? web.name + QLatin1Char(' ') + web.groupName : QStringLiteral("(no account: run scripts/setup)");
}

inline QString nginxProgram()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return found;
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A front end's folders in a temporary folder: prefix "<tmp>/root", library
// "<tmp>/lib", runtime "<tmp>/run", logs in "<tmp>/log". The handlers are
// installed under the prefix as setup installs them under "/".
class FrontendLayout
{
public:
    // Empty on success, otherwise what failed.
    QString prepare()
    {
        if (!dir.isValid())
            return QStringLiteral("no temporary folder");
        // nginx's workers may run as the web account: they pass through to
        // the handlers and the socket, and nobody may list the folder.
        if (!QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                   | QFile::ExeGroup | QFile::ExeOther))
            return QStringLiteral("cannot open %1 to the workers").arg(dir.path());
        const QString resource = prefix() + QStringLiteral("/usr/lib/%1/resource/").arg(package);
        for (const QString& folder : {library(), runtime(), logFolder(), resource, dir.filePath(QStringLiteral("etc"))})
            if (!QDir().mkpath(folder))
                return QStringLiteral("cannot create %1").arg(folder);
        for (const QString& name :
             {QStringLiteral("resourcehandler.raw"), QStringLiteral("restrict.raw"), QStringLiteral("frontendwire.raw")})
            if (!QFile::copy(frontendSources + QLatin1Char('/') + name, resource + name))
                return QStringLiteral("cannot copy %1").arg(name);
        return {};
    }

    // Settings that keep everything inside the temporary folder.
    void configure(TestRestConfiguration& configuration) const
    {
        configuration.prefix = prefix();
        configuration.library = library();
        configuration.runtime = runtime();
        configuration.socket = QStringLiteral("rest.sock");
        configuration.included = dir.filePath(QStringLiteral("etc/*.conf"));
    }

    QString prefix() const { return dir.filePath(QStringLiteral("root")); }
    QString library() const { return dir.filePath(QStringLiteral("lib")); }
    QString runtime() const { return dir.filePath(QStringLiteral("run")); }
    QString logFolder() const { return dir.filePath(QStringLiteral("log")); }
    QString logPath() const { return dir.filePath(QStringLiteral("log/nginx.log")); }

    QTemporaryDir dir;
};

// Why routes cannot be served over HTTP on this machine; empty when they can.
inline QString servingUnavailable()
{
    if (nginxProgram().isEmpty())
        return QStringLiteral("nginx is not installed (scripts/setup installs it)");
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        return QStringLiteral("curl is not installed (scripts/setup installs it)");
    return {};
}

// What a finished thread failed with; empty when it did not fail.
inline QString capturedFailure(const tesk::BaseThread& thread)
{
    try {
        thread.reThrow();
    } catch (const tesk::Exception& e) {
        return e.message();
    }
    return {};
}

// A workflow manager's routes served by the real backend through Debian's
// nginx on a free loopback port; stopped on destruction.
class ServedBackend
{
public:
    ServedBackend() = default;
    ServedBackend(const ServedBackend&) = delete;
    ServedBackend& operator=(const ServedBackend&) = delete;
    ~ServedBackend() { stop(); }

    // A backend over the manager in a fresh layout, not started yet, so the
    // caller can still adjust it. Empty on success, otherwise what failed.
    QString create(tesk::workflow::WorkflowManager* manager)
    {
        QString error = layout.prepare();
        if (!error.isEmpty())
            return error;
        layout.configure(configuration);
        configuration.port = m_port.port();
        if (configuration.port == 0)
            return QStringLiteral("no free loopback port");
        if (!QFile::link(nginxProgram(), layout.library() + QStringLiteral("/nginx")))
            return QStringLiteral("cannot link nginx into %1").arg(layout.library());
        backend = std::make_unique<tesk::rest::RestBackend>(package, &configuration, manager, nullptr, nullptr,
                                                            nullptr);
        backend->setNginxLogPath(layout.logPath());
        return {};
    }

    // Starts the backend and polls (15 s at most) until a GET of probePath
    // answers 200 from our own nginx (the port may have been taken since it
    // was chosen). Empty on success, otherwise what failed with nginx's log.
    QString start(const QString& probePath)
    {
        if (!m_port.openToServer())
            return QStringLiteral("cannot open port %1 to nginx").arg(configuration.port);
        backend->start();
        m_started = true;
        QElapsedTimer clock;
        clock.start();
        QString notOurs;
        while (!clock.hasExpired(15000) && !backend->isFinished()) {
            // nginx writes its pid file once it listens.
            const qint64 master = readFile(backend->getPidPath()).trimmed().toLongLong();
            if (testsupport::curl({url(probePath)}, 5).status == 200 && master > 0) {
                const testsupport::ListenerOwner owner =
                    testsupport::listenerHeldBy(quint16(configuration.port), master);
                if (owner.ours())
                    return {};
                notOurs = owner.why + u'\n';
            }
            QThread::msleep(50);
        }
        const QString failure = backend->isFinished() ? capturedFailure(*backend) : QString();
        return QStringLiteral("%1 is not served:\n%2%3%4").arg(probePath, failure.isEmpty() ? QString() : failure + u'\n', notOurs, log());
    }

    // create and start in one.
    QString serve(tesk::workflow::WorkflowManager* manager, const QString& probePath)
    {
        const QString error = create(manager);
        return error.isEmpty() ? start(probePath) : error;
    }

    // stop, then the backend dropped; after a failed test nginx's log is
    // printed first. False when the thread did not end in time.
    bool finish(bool failed)
    {
        if (failed)
            std::cerr << "nginx log:\n" << log().toStdString() << std::endl;
        const bool stopped = stop();
        backend.reset();
        return stopped;
    }

    // Asks the backend's thread to end and waits for it (bounded).
    bool stop()
    {
        if (!m_started)
            return true;
        m_started = false;
        backend->requestInterruption();
        backend->quit();
        return backend->wait(QDeadlineTimer(60000));
    }

    QString url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(configuration.port).arg(path);
    }

    QString log() const { return QString::fromUtf8(readFile(layout.logPath())); }

    FrontendLayout layout;
    TestRestConfiguration configuration;
    std::unique_ptr<tesk::rest::RestBackend> backend;

private:
    testsupport::ReservedLoopbackPort m_port{testsupport::ReservedLoopbackPort::Until::Closed};
    bool m_started = false;
};

// The shipped definitions served by nginx: a factory over ":/workflows" with
// the blocks and the services, a manager whose runs get the context's
// values, and a backend started once "/version" answers. Stop it before what
// the services hold goes.
class ServedShippedRoutes
{
public:
    ServedShippedRoutes() = default;
    ServedShippedRoutes(const ServedShippedRoutes&) = delete;
    ServedShippedRoutes& operator=(const ServedShippedRoutes&) = delete;
    ~ServedShippedRoutes() { stop(); }

    // Empty on success, otherwise what failed.
    QString start(tesk::ServiceRegistry* services, const QVariantMap& context = {})
    {
        tesk::workflow::initShippedWorkflows();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/workflows"), &blocks,
                                                                    QStringList());
        factory->setServices(services);
        workflows = std::make_unique<tesk::workflow::WorkflowManager>(factory.get());
        workflows->setAddToContext(context);
        const QString error = served.create(workflows.get());
        return error.isEmpty() ? served.start(QStringLiteral("/version")) : error;
    }

    // Stops nginx and the runs under way; the served log stays readable.
    void stop()
    {
        served.stop();
        if (workflows)
            workflows->waitForWorkflowsFinished();
        workflows.reset();
        factory.reset();
    }

    tesk::workflow::WorkflowBlockRegistry blocks;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    std::unique_ptr<tesk::workflow::WorkflowManager> workflows;
    ServedBackend served;
};

} // namespace backendtest
