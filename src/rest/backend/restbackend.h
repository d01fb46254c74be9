#pragma once

#include "common/foundation/thread/eventloopthread.h"
#include "rest/configdb.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <optional>

#include <sys/types.h>

namespace tesk {
class Module;
class NetworkManager;
} // namespace tesk

namespace tesk::config {
class RestConfiguration;
}

namespace tesk::workflow {
class WorkflowManager;
}

namespace tesk::rest {

class CertManager;
class RestServer;

// The core's side of the web front end: a service thread that serves the
// front end's local socket, writes nginx's configuration from the REST
// triggers of the workflows and the HTTPS and welcome-wizard settings, and
// runs nginx in the foreground, reloading it when a setting changes. nginx
// leads a process group of its own and is sent SIGTERM when the thread that
// started it ends, however the core ends; an nginx left by an earlier run is
// ended before the first start, and one that dies is started again a few
// times before the backend gives up. The
// object belongs to its own thread; the setters, the path operations and
// notify may be called from any thread. Failures of the thread are raised
// on it and rethrown by the owner once the thread has finished.
class RestBackend : public tesk::EventLoopThread, public ConfigDb::Listener
{
    Q_OBJECT

public:
    // Reads the REST settings once. The manager, module, network manager and
    // certificate manager are not owned; the last two may be null. A network
    // manager is moved onto the backend's thread. Creating thread.
    RestBackend(const QString& packageName, const tesk::config::RestConfiguration* configuration,
                tesk::workflow::WorkflowManager* workflowManager, tesk::Module* module,
                tesk::NetworkManager* networkManager, CertManager* certManager);
    // Call after the thread has finished.
    ~RestBackend() override;

    // Where nginx logs; takes effect at the next start or reload.
    void setNginxLogPath(const QString& path);
    // Only these URL patterns are served, every other route answers 500;
    // empty serves all. Takes effect at the next start or reload.
    void setRestrictedUrlList(const QStringList& urls);
    // The largest upload any scan rule accepts, in bytes: the upload routes
    // refuse larger bodies (413) when it is below the core's bound; none
    // (the default) leaves them at that bound. Takes effect at the next
    // start or reload.
    void setLargestUpload(std::optional<quint64> bytes);
    void setIsMigration(bool migration);
    // "syslog:server=unix:/dev/log"
    static QString getDefaultRestLogFilePath();

    // {"/admin/welcome_wizard", "/admin/config/ssl"}
    QList<QString> registerFor() override;
    // Takes the HTTPS or welcome-wizard setting and, once nginx has been
    // started, asks the backend thread to reload it.
    void notify(const QString& key, const QVariantMap& configuration) override;

    // Paths of the front end under the prefix; fixed after construction.
    QString rootPath() const;
    QDir getCertificateDir() const;
    QString getCertificateFilePath() const;
    QString getKeyFilePath() const;
    QString getNginxWorkingDir() const;
    QString getRestConfigFilePath() const;
    QString getProxyTempPath() const;
    QString getPidPath() const;
    // The socket nginx forwards to and the core listens on: a relative name
    // resolves against the runtime directory.
    QString getRestSocketPath() const;
    // The body relay's socket: "<runtime directory>/body-relay/relay.sock",
    // in a folder of nginx's workers alone.
    QString getBodyRelaySocketPath() const;
    // "<library path>/nginx"
    QString getNginxProgram() const;
    // "-p <prefix> -c <configuration file>"
    QStringList getNginxArgumentList() const;
    // Exactly LUA_PATH, LUA_CPATH, LD_LIBRARY_PATH and BACKEND_REST_SOCKET.
    QProcessEnvironment getNginxEnvironment() const;

    // Writes nginx's configuration file (and, with HTTPS, the certificate
    // and key files). On a failure it raises the exception on the thread and
    // returns false at once; the file in place is then left as it was.
    // Backend thread, or before the thread starts.
    bool createRestConfig();

Q_SIGNALS:
    void reloadConfig_signal();
    void reloadConfigWhenMigrationDone_signal();
    void reloadConfigAndResetRestrictedUrl_signal();

protected Q_SLOTS:
    // nginx ended without being asked to: ends what is left of its process
    // group and starts it again after a pause; raises once it has ended too
    // often in a row.
    void handleFrontendFinished_slot(int exitCode, QProcess::ExitStatus exitStatus);

public Q_SLOTS:
    // Regenerates the configuration and has nginx reload it; starts nginx
    // when none runs or its pid file does not appear.
    void reloadConfig_slot();
    void reloadConfigWhenMigrationDone_slot();
    // Serves every route again, then reloads.
    void reloadConfigAndResetRestrictedUrl_slot();

protected:
    // Opens the core's socket for the front end and starts nginx.
    void init() override;
    // Closes the socket server and stops nginx.
    void deinit() override;
    // Generates the configuration and starts nginx, waiting a second for it;
    // raises, starting nothing, when the REST port is in use.
    virtual void startFrontend();
    // Stops nginx: the quit command first, then terminate and kill, then
    // whatever is left of its process group.
    void terminateFrontend();
    // Ends the nginx that the pid file names or that holds the REST port,
    // master and group, when it is this installation's (a recycled pid is
    // left alone); raises, naming the pid and the port, and returns false
    // when it does not end.
    bool endStaleFrontend();

    // The template's text; empty (and raised) when it cannot be read.
    QString loadRestConfigTemplate(bool& ok);
    // Replaces the configuration file atomically; false (and raised) on failure.
    bool writeRestConfigFile(const QByteArray& data);
    // Replaces a certificate or key file atomically, owner-only from the start.
    bool writeToFile(const QString& path, const QByteArray& data);

private:
    friend class RestBackendTestAccess;

    // The settings that change at run time, as one generation sees them.
    struct Settings
    {
        bool httpsEnabled = false;
        QString certName;
        bool welcomeWizardPending = true;
        QStringList restrictedUrls;
        QString logLocation;
        std::optional<quint64> largestUpload;
    };

    Settings settings() const;
    void raise(tesk::Exception* exception);
    // Creates the folders nginx and the generation write into; the body
    // relay's is owner-only and given to the workers' user when one is
    // named (a core run as root).
    bool createFolders(std::optional<uid_t> workerUser);
    void removeCertificateFiles();
    // Sends SIGTERM, then SIGKILL after a grace period, to the master (when
    // masterToo) and the members of its group that are this installation's
    // nginx; true when none of them lives on.
    bool endFrontendGroup(qint64 master, bool masterToo);
    // The quit command, then terminate and kill; m_frontend exists.
    void stopFrontendMaster();
    // Starts nginx again after an unexpected end unless something else did.
    void restartFrontend();

    QProcess* m_frontend = nullptr;
    // The running or last nginx master, which leads its process group.
    qint64 m_frontendPid = 0;
    // Since the last start of nginx.
    QElapsedTimer m_frontendClock;
    // Unexpected ends of nginx in a row, each followed by a start.
    int m_restarts = 0;
    // Whether m_frontend exists, for notify on other threads.
    std::atomic<bool> m_frontendExists{false};
    RestServer* m_server = nullptr;
    const QString m_packageName;
    tesk::workflow::WorkflowManager* m_workflowManager;
    CertManager* m_certManager;
    QHostAddress m_restAddress;
    bool m_httpsEnabled = false;
    QString m_certName;
    quint16 m_restPort = 0;
    QString m_socketName;
    bool m_welcomeWizardPending = true;
    bool m_migration = false;
    QString m_prefix;
    QString m_libraryPath;
    QString m_runtimeDirectory;
    QString m_includedConfigPath;
    QString m_staticContentPath;
    // The account of nginx's workers when the core runs as root.
    QString m_nginxUser;
    // Bytes; nginx answers 413 to a larger request body.
    qint64 m_maxRequestBodySize;
    // Networks whose X-Forwarded-For header names the client.
    const QStringList m_trustedProxies;
    QString m_logLocation;
    tesk::Module* m_module;
    tesk::NetworkManager* m_networkManager;
    QStringList m_restrictedUrls;
    std::optional<quint64> m_largestUpload;
    // Guards what notify and the setters write and the generation reads.
    mutable QMutex m_settingsLock;
};

} // namespace tesk::rest
