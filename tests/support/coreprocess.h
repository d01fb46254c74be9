#pragma once

#include "rest/backend/backendtestsupport.h"
#include "support/credentialsfile.h"
#include "support/curlclient.h"
#include "support/listenerowner.h"
#include "support/privatemounts.h"
#include "support/processended.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>

#include <unistd.h>

namespace testsupport {

// How a run of the core program ended: its exit status (-1 when a signal
// ended it) and what it wrote to its two outputs.
struct CoreExit
{
    int exitCode = -1;
    QString out;
    QString err;
};

// The product program quillon-core run as a child process, as the machine
// would run it: inside the private mount namespace
// of support/privatemounts.h, with an INI file at the stand-in of
// /etc/quillon/quillon.conf, data, runtime, temporary and log folders in a
// temporary folder, the build's modules in a library folder of its own,
// nginx started by the core's REST backend on a free loopback port, and the
// credentials file (credentials()) wherever the INI file places it; none is
// written unless the test writes one. The process leads a process group of
// its own, which holds the tools the core runs; nginx leads a group of its
// own below it (nginxProcesses()). A run that is still going when the
// harness goes is killed with its whole group and its nginx.
//
// Root only (mount namespaces); unavailable() says why a machine cannot run it.
// One per test; everything is called from the test's thread.
class CoreProcess
{
public:
    explicit CoreProcess(QString program
#ifdef QUILLON_CORE_PROGRAM
                         = QStringLiteral(QUILLON_CORE_PROGRAM)
#endif
                         )
        : m_program(std::move(program))
    {
    }
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;
    ~CoreProcess() { killGroup(); }

    // Why the core program cannot run here; empty when it can.
    static QString unavailable()
    {
        if (::geteuid() != 0)
            return QStringLiteral("mount namespaces need root: run the tests as root");
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            return why;
        if (qEnvironmentVariableIsEmpty("QUILLON_TEST_PGHOST"))
            return QStringLiteral("no test cluster: run the tests through scripts/test");
        return {};
    }

    // Makes the folders, the front end's layout and the library folder, in
    // which each of `modules` (name -> library file) stands in for the
    // build's module of that name, and writes the INI file. Empty on
    // success, otherwise what failed.
    QString prepare(const QMap<QString, QString>& modules = {})
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        if (QString error = m_frontend.prepare(); !error.isEmpty())
            return error;
        if (!QFile::link(backendtest::nginxProgram(), m_frontend.library() + QStringLiteral("/nginx")))
            return QStringLiteral("cannot link nginx into %1").arg(m_frontend.library());
        if (!PrivateSystemFolders(m_dir.path()).create())
            return QStringLiteral("cannot create the stand-in system folders");
        for (const char* folder : {"credentials", "data", "tmp", "log", "modules", "install/usr/sbin"})
            if (!QDir(m_dir.path()).mkpath(QString::fromLatin1(folder)))
                return QStringLiteral("cannot create %1").arg(QString::fromLatin1(folder));
        const QDir built(QStringLiteral(QUILLON_MODULE_DIR));
        // "libyvo<name>.so"
        for (const QString& name : built.entryList({QStringLiteral("libyvo*.so")}, QDir::Files)) {
            const QString module = name.mid(6, name.size() - 9);
            const QString source = modules.value(module, built.filePath(name));
            if (!QFile::link(source, libraryFolder() + u'/' + name))
                return QStringLiteral("cannot link %1 into the library folder").arg(source);
        }
        m_port = m_reservedPort.port();
        if (m_port == 0)
            return QStringLiteral("no free loopback port");
        writeIni();
        return {};
    }

    // The INI file: the settings above, then extraGlobal ending [global] and
    // extraInternal ending [internal]. start() writes it anew.
    void writeIni()
    {
        if (!iniOverride.isEmpty()) {
            writeIniFile(iniOverride);
            return;
        }
        const auto encode = [](const QString& path) { return QFile::encodeName(path); };
        const QByteArray content = "[global]\nrestaddress=127.0.0.1\nrestport=" + QByteArray::number(m_port)
            + "\ndbmode=" + QByteArray::number(dbMode) + "\ntempdirectory="
            + encode(tempDirectory.isEmpty() ? path(QStringLiteral("tmp")) : tempDirectory)
            + "\n" + extraGlobal + "[logger]\nlogfile=" + encode(logPath()) + "\nloglevel=" + logLevel
            + "\nnginx_logfile=" + encode(nginxLogPath()) + "\n[internal]\ndb_credential_path="
            + encode(credentialsFolder()) + "\ndata_directory=" + encode(dataDirectory())
            + "\nruntime_directory=" + encode(m_frontend.runtime()) + "\nlibrary_path=" + encode(libraryFolder())
            + "\nnginxprefix=" + encode(m_frontend.prefix() + u'/') + "\nnginxlibrarypath="
            + encode(m_frontend.library()) + "\nincluded_rest_config="
            + encode(m_frontend.dir.filePath(QStringLiteral("etc/*.conf"))) + "\n" + extraInternal;
        writeIniFile(content);
    }

    // Starts the program on the INI file, with the environment of the test
    // process plus `environment`; INSTALL_ROOT names installRoot() and
    // QUILLON_FAKE_TEARDOWN_LOG teardownLogPath(). False when it did not start.
    bool start(const QMap<QString, QString>& environment = {})
    {
        if (!m_reservedPort.openToServer())
            return false;
        writeIni();
        m_logOffset = QFileInfo(logPath()).size();
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("INSTALL_ROOT"), installRoot());
        variables.insert(QStringLiteral("QUILLON_FAKE_TEARDOWN_LOG"), teardownLogPath());
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            variables.insert(it.key(), it.value());
        m_process->setProcessEnvironment(variables);
        m_process->setChildProcessModifier([] { ::setpgid(0, 0); });
        // Files rather than pipes: nobody reads a pipe while the test waits.
        m_process->setStandardOutputFile(path(QStringLiteral("stdout.txt")));
        m_process->setStandardErrorFile(path(QStringLiteral("stderr.txt")));
        m_process->start(QStringLiteral("unshare"),
                         PrivateSystemFolders(m_dir.path()).unshareArguments({m_program, QStringLiteral("--config"), iniPath()}));
        if (!m_process->waitForStarted(30000))
            return false;
        m_group = static_cast<pid_t>(m_process->processId());
        return true;
    }

    // Whether the program still runs. QProcess learns of its end only while
    // it is asked, as the test thread runs no event loop.
    bool running() const
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return false;
        m_process->waitForFinished(0);
        return m_process->state() != QProcess::NotRunning;
    }

    // Waits (deadline in ms) until the log file holds a line containing
    // text, or the program has ended.
    bool waitForLog(const QString& text, int timeoutMs = 60000) const
    {
        return waitForText([this] { return logText(); }, text, timeoutMs);
    }
    // The same for what the last run started has logged: an earlier run's
    // line in the same file does not count.
    bool waitForRunLog(const QString& text, int timeoutMs = 60000) const
    {
        return waitForText([this] { return runLogText(); }, text, timeoutMs);
    }

    // Sends GET requests to path until one answers status, the program ends
    // or the deadline (ms) passes; the last reply. An answer from a listener
    // that is not this run's own (the port was taken between its choice and
    // nginx's bind) is refused at once: status 0, and why in the body.
    HttpReply waitForServed(const QString& path, int status = 200, int timeoutMs = 60000) const
    {
        const QDeadlineTimer deadline(timeoutMs);
        HttpReply reply;
        do {
            reply = request({url(path)}, 10);
            if (reply.status == status) {
                // Nobody: nginx was restarted just after it answered; ask again.
                const ListenerOwner owner = listenerHeldBy(quint16(m_port), m_group);
                if (owner.ours())
                    break;
                reply = HttpReply();
                reply.body = owner.why.toUtf8();
                if (owner.state == ListenerOwner::Another)
                    break;
            }
            QThread::msleep(100);
        } while (running() && !deadline.hasExpired());
        return reply;
    }

    // Polls GET "/file/<id>" with the caller's arguments until the file's
    // processing is complete; the answer then, empty when the deadline (ms)
    // passed first.
    QJsonObject waitForFinishedFile(const QStringList& caller, const QString& dataId, int timeoutMs) const
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const HttpReply reply = request(caller + QStringList{url(QStringLiteral("/file/") + dataId)});
            if (reply.status == 200) {
                const QJsonObject shown = QJsonDocument::fromJson(reply.body).object();
                if (shown.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("progress_percentage"))
                    == 100)
                    return shown;
            }
            if (deadline.hasExpired())
                return {};
            QThread::msleep(50);
        }
    }

    // Writes a first-start file whose account is the given user (with an API
    // key when one is given) and points the next INI file at it; false when
    // it cannot be written.
    bool writeFirstStartFile(const QString& name, const QString& password, const QString& email,
                             const QString& apiKey = {})
    {
        const QString ignition = path(QStringLiteral("ignition.conf"));
        QFile file(ignition);
        QByteArray content = "eula=true\n[user]\nname=" + name.toUtf8() + "\npassword=" + password.toUtf8()
            + "\nemail=" + email.toUtf8() + "\n";
        if (!apiKey.isEmpty())
            content += "apikey=" + apiKey.toUtf8() + "\n";
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return false;
        extraInternal += "ignition_file_location=" + QFile::encodeName(ignition) + "\n";
        return true;
    }

    // The core mode GET "/status/coremode" reports; -1 without an answer,
    // or with one from a listener that is not this run's own.
    int coreMode() const
    {
        const HttpReply reply = request({url(QStringLiteral("/status/coremode"))}, 10);
        bool isNumber = false;
        const int mode = backendtest::jsonBody(reply).value(QStringLiteral("core_mode")).toInt(&isNumber);
        return reply.status == 200 && isNumber && listenerHeldBy(quint16(m_port), m_group).ours() ? mode : -1;
    }

    // One curl exchange with curl's own arguments (the URL among them: url()).
    static HttpReply request(const QStringList& arguments, int maxSeconds = 30) { return curl(arguments, maxSeconds); }

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }

    void signal(int number) const
    {
        if (running())
            ::kill(m_group, number);
    }
    void terminate() const { signal(SIGTERM); }
    void kill() const { signal(SIGKILL); }

    // Waits (ms) for the program to end; nothing when it did not, and then
    // the test failed and the group was killed.
    std::optional<CoreExit> waitForExit(int timeoutMs = 120000)
    {
        if (!m_process)
            return std::nullopt;
        // running() may have seen the end already; QProcess then waits no more.
        if (m_process->state() != QProcess::NotRunning && !m_process->waitForFinished(timeoutMs)) {
            ADD_FAILURE() << "the core program did not end in time; log:\n" << logText().toStdString();
            killGroup();
            return std::nullopt;
        }
        CoreExit result;
        result.exitCode = m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
        result.out = QString::fromUtf8(readAll(path(QStringLiteral("stdout.txt"))));
        result.err = QString::fromUtf8(readAll(path(QStringLiteral("stderr.txt"))));
        return result;
    }

    // Whether every process of the run's group (tools) and its nginx has
    // ended, waiting up to timeoutMs.
    bool groupGone(int timeoutMs = 10000) const
    {
        const QDeadlineTimer deadline(timeoutMs);
        while ((m_group > 0 && (::kill(-m_group, 0) == 0 || errno != ESRCH)) || !nginxProcesses().isEmpty()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(50);
        }
        return true;
    }

    // The nginx processes of this harness's front end that still run,
    // master and workers, whichever run started them and whoever adopted
    // them: an nginx program working in a folder under the prefix, as
    // nginx's processes keep the folder it was started in.
    QList<qint64> nginxProcesses() const
    {
        QList<qint64> found;
        const QString prefix = m_frontend.prefix() + u'/';
        for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool isNumber = false;
            const qint64 pid = name.toLongLong(&isNumber);
            // An ended process waiting to be reaped holds nothing.
            if (!isNumber || processEnded(pid_t(pid), 0))
                continue;
            const QString folder = QStringLiteral("/proc/") + name;
            const QString program = QFileInfo(folder + QStringLiteral("/exe")).symLinkTarget();
            const QString workingFolder = QFileInfo(folder + QStringLiteral("/cwd")).symLinkTarget();
            if (QFileInfo(program).fileName() == QLatin1String("nginx") && workingFolder.startsWith(prefix))
                found.append(pid);
        }
        return found;
    }

    // Ends whatever of the run still lives.
    void killGroup()
    {
        if (m_group > 0)
            ::kill(-m_group, SIGKILL);
        for (const qint64 pid : nginxProcesses())
            ::kill(pid_t(pid), SIGKILL);
        groupGone(10000);
        if (m_process) {
            m_process->waitForFinished(10000);
            m_process.reset();
        }
        m_group = 0;
    }

    // The whole log file, of every run of this harness.
    QString logText() const { return QString::fromUtf8(readAll(logPath())); }
    // What the last run started has logged.
    QString runLogText() const { return QString::fromUtf8(readAll(logPath()).mid(m_logOffset)); }

    // What the program has written to standard error so far.
    QString errorText() const { return QString::fromUtf8(readAll(path(QStringLiteral("stderr.txt")))); }

    // The lines of the last run's log.
    QStringList logLines() const
    {
        QStringList lines = runLogText().split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    QString nginxLog() const { return QString::fromUtf8(readAll(nginxLogPath())); }

    QString path(const QString& relative) const { return QDir(m_dir.path()).filePath(relative); }
    QString iniPath() const { return PrivateSystemFolders(m_dir.path()).etc() + QStringLiteral("/quillon.conf"); }
    QString dataDirectory() const { return path(QStringLiteral("data")); }
    QString runtimeDirectory() const { return m_frontend.runtime(); }
    QString logDirectory() const { return path(QStringLiteral("log")); }
    // "internal/db_credential_path": the credentials file's folder, where the
    // migration and upgrade tools run.
    QString credentialsFolder() const { return path(QStringLiteral("credentials")); }
    QString libraryFolder() const { return path(QStringLiteral("modules")); }
    QString logPath() const { return logDirectory() + QStringLiteral("/core.log"); }
    QString nginxLogPath() const { return logDirectory() + QStringLiteral("/nginx.log"); }
    // The running nginx master's id from its pid file; 0 when there is none.
    qint64 nginxPid() const
    {
        return readAll(runtimeDirectory() + QStringLiteral("/quillon-nginx.pid")).trimmed().toLongLong();
    }
    QString teardownLogPath() const { return path(QStringLiteral("teardown.log")); }
    // INSTALL_ROOT: the tools are looked for in its usr/sbin.
    QString installRoot() const { return path(QStringLiteral("install")); }
    int port() const { return m_port; }
    // In place of the port prepare() chose, for the next start.
    void usePort(int port) { m_port = port; }
    // The running program's process id (it leads its group); 0 before a start.
    pid_t pid() const { return m_group; }
    CredentialsFile credentials() const { return CredentialsFile(iniPath()); }

    // Makes `tool` of INSTALL_ROOT's usr/sbin a link to target.
    bool linkTool(const QString& tool, const QString& target) const
    {
        const QString link = installRoot() + QStringLiteral("/usr/sbin/") + tool;
        QFile::remove(link);
        return QFile::link(target, link);
    }

    int dbMode = 1;
    // "global/tempdirectory"; empty: a folder of the harness.
    QString tempDirectory;
    // When set, the whole INI file in place of the settings above.
    QByteArray iniOverride;
    QByteArray logLevel = "info";
    QByteArray extraGlobal;
    QByteArray extraInternal;

private:
    bool waitForText(const std::function<QString()>& read, const QString& text, int timeoutMs) const
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            if (read().contains(text))
                return true;
            if (!running() || deadline.hasExpired())
                return read().contains(text);
            QThread::msleep(50);
        }
    }

    static QByteArray readAll(const QString& filePath)
    {
        QFile file(filePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void writeIniFile(const QByteArray& content) const
    {
        QFile file(iniPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            ADD_FAILURE() << "cannot write " << iniPath().toStdString();
    }

    QString m_program;
    QTemporaryDir m_dir;
    backendtest::FrontendLayout m_frontend;
    ReservedLoopbackPort m_reservedPort{ReservedLoopbackPort::Until::Closed};
    int m_port = 0;
    std::unique_ptr<QProcess> m_process;
    pid_t m_group = 0;
    qint64 m_logOffset = 0;
};

} // namespace testsupport
