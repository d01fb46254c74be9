#include "externalprogram.h"

#include "resourcestore.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tesk::ekm {

namespace {

// Longest pause between looks at the stop flag.
constexpr int stopCheckMs = 50;

class Pipe
{
public:
    Pipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return m_fds[0] >= 0; }
    int read() const { return m_fds[0]; }
    int write() const { return m_fds[1]; }
    void closeRead() { closeEnd(0); }
    void closeWrite() { closeEnd(1); }

private:
    void closeEnd(int end)
    {
        if (m_fds[end] >= 0)
            ::close(m_fds[end]);
        m_fds[end] = -1;
    }
    int m_fds[2];
};

// Reads what is there into the buffer up to the cap; false at the end.
bool drain(int fd, QByteArray& buffer, qsizetype cap)
{
    char block[65536];
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    const qsizetype room = cap - buffer.size();
    if (room > 0)
        buffer.append(block, qMin<qsizetype>(room, n));
    return true;
}

ProgramRun notStarted(const QString& program, int code)
{
    ProgramRun run;
    run.exitStatus = 127;
    run.error = QStringLiteral("Could not start program \"%1\": %2")
                    .arg(program, systemError(code))
                    .toUtf8();
    return run;
}

} // namespace

std::optional<QStringList> splitCommandLine(const QString& commandLine)
{
    enum class Quote { None, Single, Double };
    QStringList words;
    QString word;
    bool inWord = false;
    Quote quote = Quote::None;
    for (qsizetype i = 0; i < commandLine.size(); ++i) {
        const QChar c = commandLine.at(i);
        if (quote == Quote::Single) {
            if (c == QLatin1Char('\''))
                quote = Quote::None;
            else
                word += c;
            continue;
        }
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= commandLine.size())
                return std::nullopt;
            const QChar next = commandLine.at(i + 1);
            const bool escapes = quote == Quote::None || QStringLiteral("\"\\$`").contains(next);
            if (escapes)
                ++i;
            word += escapes ? next : c;
            inWord = true;
            continue;
        }
        if (quote == Quote::Double) {
            if (c == QLatin1Char('"'))
                quote = Quote::None;
            else
                word += c;
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c == QLatin1Char('\'') ? Quote::Single : Quote::Double;
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != Quote::None)
        return std::nullopt;
    if (inWord)
        words << word;
    return words;
}

ProgramRun runProgram(const QStringList& words, const QByteArray& input, std::chrono::milliseconds timeout,
                      const std::atomic<bool>& stop, const QString& workingDirectory)
{
    QElapsedTimer clock;
    clock.start();
    Pipe in;
    Pipe out;
    Pipe err;
    if (!in.ok() || !out.ok() || !err.ok())
        return notStarted(words.value(0), errno);

    std::vector<QByteArray> encoded;
    for (const QString& word : words)
        encoded.push_back(QFile::encodeName(word));
    std::vector<char*> argv;
    for (QByteArray& word : encoded)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write(), STDERR_FILENO);
    const QByteArray directory = QFile::encodeName(workingDirectory);
    if (!workingDirectory.isEmpty() && QDir(workingDirectory).exists())
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that a kill reaches what the program started;
    // the module's threads block SIGPIPE, the program must not inherit that.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return notStarted(words.value(0), spawned);
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    ::fcntl(in.write(), F_SETFL, O_NONBLOCK);

    ProgramRun run;
    qsizetype written = 0;
    if (input.isEmpty())
        in.closeWrite();
    bool outOpen = true;
    bool errOpen = true;
    int status = 0;
    bool exited = false;
    while (!exited) {
        const qint64 left = timeout.count() - clock.elapsed();
        if (left <= 0 || stop) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.timedOut = true;
            break;
        }
        if (!outOpen && !errOpen) {
            // Its output is closed; it may still be running.
            const pid_t waited = ::waitpid(pid, &status, WNOHANG);
            if (waited == pid)
                exited = true;
            else
                ::poll(nullptr, 0, int(qMin<qint64>(left, stopCheckMs)));
            continue;
        }
        pollfd fds[3];
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            if (fd >= 0)
                fds[count++] = {fd, events, 0};
        };
        watch(outOpen ? out.read() : -1, POLLIN);
        watch(errOpen ? err.read() : -1, POLLIN);
        watch(in.write(), POLLOUT);
        const int ready = ::poll(fds, count, int(qMin<qint64>(left, stopCheckMs)));
        if (ready <= 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == out.read())
                outOpen = drain(out.read(), run.output, programOutputCap);
            else if (fds[i].fd == err.read())
                errOpen = drain(err.read(), run.error, programErrorCap);
            else if (fds[i].revents & (POLLERR | POLLHUP)) {
                in.closeWrite();
            } else {
                const ssize_t n = ::write(in.write(), input.constData() + written, size_t(input.size() - written));
                if (n > 0)
                    written += n;
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size())
                    in.closeWrite();
            }
        }
    }
    run.durationMs = clock.elapsed();
    if (!run.timedOut && WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    return run;
}

} // namespace tesk::ekm
