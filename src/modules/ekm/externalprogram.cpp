#include "externalprogram.h"

#include "resourcestore.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>

#include <vector>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tesk::ekm {

namespace {

// Longest pause between looks at the stop flag.
constexpr int stopCheckMs = 50;
// Most time taken off a request's time-out for ending its program's
// processes and answering, a quarter of it at most.
constexpr quint64 answerMarginMs = 1000;
// How long the reaper may take to end a program's processes once told to,
// before it and the program's group are killed from here.
constexpr qint64 reaperGraceMs = 2000;

const char* const defaultPath = "/usr/local/bin:/usr/bin:/bin";
// The variables of the server a program gets.
const char* const passedOn[] = {"PATH", "LANG", "TMPDIR"};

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

QStringList programEnvironment(const QVariantMap& configured)
{
    QVariantMap variables;
    for (const char* name : passedOn) {
        const char* value = std::getenv(name);
        if (value)
            variables.insert(QString::fromLatin1(name), QFile::decodeName(value));
    }
    if (!variables.contains(QStringLiteral("PATH")))
        variables.insert(QStringLiteral("PATH"), QString::fromLatin1(defaultPath));
    for (auto it = configured.cbegin(); it != configured.cend(); ++it)
        variables.insert(it.key(), it.value().toString());
    QStringList entries;
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        entries << it.key() + QLatin1Char('=') + it.value().toString();
    return entries;
}

QString programEnvironmentError(const QVariantMap& configured)
{
    for (auto it = configured.cbegin(); it != configured.cend(); ++it) {
        if (it.key().isEmpty() || it.key().contains(QLatin1Char('=')) || it.key().contains(QChar::Null))
            return QStringLiteral("Cannot pass variable \"%1\" to programs: its name is empty or holds \"=\"")
                .arg(it.key());
        if (it.value().typeId() != QMetaType::QString || it.value().toString().contains(QChar::Null))
            return QStringLiteral("Cannot pass variable \"%1\" to programs: its value is not text").arg(it.key());
    }
    return QString();
}

std::chrono::milliseconds programTimeout(quint64 requestTimeoutMs)
{
    return std::chrono::milliseconds(requestTimeoutMs - qMin(requestTimeoutMs / 4, answerMarginMs));
}

namespace {

// What the reaper tells the runner, each a record of two ints on its pipe.
enum class Report : int {
    NotStarted = 1, // value: the error number
    Ended = 2,      // value: the program's wait status
    Killed = 3,     // told to stop before the program ended
};

struct ReportRecord
{
    Report kind;
    int value;
};

// Where the reaper keeps the descriptors it needs; everything else it closes.
constexpr int reaperStdin = 3;
constexpr int reaperStdout = 4;
constexpr int reaperStderr = 5;
constexpr int reaperReport = 6;
constexpr int reaperFirstFree = 7;
// Rounds of killing what the reaper still has as children; each round kills
// every one there is, so only a program forking without end needs more than
// a few.
constexpr int reaperRounds = 10000;

// What the reaper needs, made before the fork: after it only
// async-signal-safe calls may run.
struct ReaperPlan
{
    const char* program;
    char* const* argv;
    char* const* envp;
    const posix_spawn_file_actions_t* actions;
    const posix_spawnattr_t* attributes;
    int fds[4]; // standard input, output, error and the report, as the runner made them
};

void report(Report kind, int value)
{
    const ReportRecord record{kind, value};
    ssize_t written;
    do
        written = ::write(reaperReport, &record, sizeof record);
    while (written < 0 && errno == EINTR);
}

// The number at the text, moving past it; -1 when there is none.
long readNumber(const char*& at, const char* end)
{
    if (at >= end || *at < '0' || *at > '9')
        return -1;
    long n = 0;
    while (at < end && *at >= '0' && *at <= '9')
        n = n * 10 + (*at++ - '0');
    return n;
}

// The parent of the process, from /proc/<pid>/stat; -1 when it cannot be read.
long parentOf(const char* pid)
{
    char path[64] = "/proc/";
    size_t length = 6;
    for (const char* c = pid; *c && length < sizeof path - 6; ++c)
        path[length++] = *c;
    std::memcpy(path + length, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char stat[512];
    const ssize_t n = ::read(fd, stat, sizeof stat);
    ::close(fd);
    if (n <= 0)
        return -1;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* end = stat + n;
    const char* at = end;
    while (at > stat && at[-1] != ')')
        --at;
    if (at == stat || end - at < 4)
        return -1;
    at += 3; // ") S "
    return readNumber(at, end);
}

// An entry of a folder as getdents64 gives it.
struct FolderEntry
{
    quint64 inode;
    qint64 next;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Kills every process whose parent is the reaper; how many were found and
// how many of those could be signalled.
void killChildren(pid_t self, int& found, int& signalled)
{
    found = 0;
    signalled = 0;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return;
    alignas(8) char entries[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (n <= 0)
            break;
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const FolderEntry*>(entries + offset);
            offset += entry->length;
            const char* name = entry->name;
            const char* nameEnd = name + std::strlen(name);
            const long pid = readNumber(name, nameEnd);
            if (pid <= 0 || name != nameEnd || parentOf(entry->name) != self)
                continue;
            ++found;
            if (::kill(pid_t(pid), SIGKILL) == 0)
                ++signalled;
        }
    }
    ::close(proc);
}

// Ends every process the reaper has under it: killing a child hands its own
// children to the reaper, so rounds go on until none is left.
void endEverything(pid_t self)
{
    for (int round = 0; round < reaperRounds; ++round) {
        int found = 0;
        int signalled = 0;
        killChildren(self, found, signalled);
        if (signalled > 0)
            ::waitpid(-1, nullptr, 0);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (found == 0 || signalled == 0)
            return;
    }
}

// The reaper, in the child of the fork; never returns.
[[noreturn]] void reap(const ReaperPlan& plan, pid_t runner)
{
    // Its descriptors to fixed places, and none of the server's kept open.
    int moved[4];
    for (int i = 0; i < 4; ++i)
        moved[i] = ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, reaperFirstFree);
    for (int i = 0; i < 4; ++i) {
        if (moved[i] < 0 || ::dup3(moved[i], reaperStdin + i, O_CLOEXEC) < 0)
            ::_exit(127);
    }
    if (::syscall(SYS_close_range, reaperFirstFree, ~0U, 0) != 0) {
        for (int fd = reaperFirstFree; fd < 65536; ++fd)
            ::close(fd);
    }
    // The server's own standard descriptors may be anything, even a pipe
    // end of the run.
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && nothing >= 0; ++fd)
        ::dup2(nothing, fd);
    if (nothing > STDERR_FILENO)
        ::close(nothing);
    // Ended children must wait to be reaped here, whatever the server set.
    struct sigaction childEnded{};
    childEnded.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &childEnded, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The runner's thread going ends the program's processes too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != runner)
        ::_exit(127);

    pid_t program = -1;
    const int spawned =
        ::posix_spawn(&program, plan.program, plan.actions, plan.attributes, plan.argv, plan.envp);
    if (spawned != 0) {
        report(Report::NotStarted, spawned);
        ::_exit(0);
    }
    ::close(reaperStdin);
    ::close(reaperStdout);
    ::close(reaperStderr);

    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, SIGTERM);
    for (;;) {
        siginfo_t info;
        const int signal = ::sigwaitinfo(&wanted, &info);
        // The program's group is killed first, while the program is not
        // reaped yet and so still holds its number.
        if (signal == SIGTERM) {
            ::kill(-program, SIGKILL);
            endEverything(::getpid());
            report(Report::Killed, 0);
            ::_exit(0);
        }
        if (signal != SIGCHLD)
            continue;
        // Looked at before it is reaped: the program's end is kept for the
        // report, orphans handed over that ended already are just reaped.
        siginfo_t child{};
        while (::waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) == 0 && child.si_pid != 0) {
            if (child.si_pid == program) {
                ::kill(-program, SIGKILL);
                int status = 0;
                ::waitpid(program, &status, 0);
                endEverything(::getpid());
                report(Report::Ended, status);
                ::_exit(0);
            }
            ::waitpid(child.si_pid, nullptr, 0);
            child = {};
        }
    }
}

// The program's path: as given when it names a folder, else the first
// executable of that name in the environment's PATH.
QString programPath(const QString& program, const QStringList& environment)
{
    if (program.contains(QLatin1Char('/')))
        return program;
    QStringList folders;
    for (const QString& entry : environment) {
        if (entry.startsWith(QLatin1String("PATH=")))
            folders = entry.mid(5).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    }
    return QStandardPaths::findExecutable(program, folders);
}

std::vector<char*> pointersTo(std::vector<QByteArray>& texts)
{
    std::vector<char*> pointers;
    for (QByteArray& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ProgramRun runProgram(const QStringList& words, const QByteArray& input, std::chrono::milliseconds timeout,
                      const std::atomic<bool>& stop, const QString& workingDirectory,
                      const QStringList& environment)
{
    QElapsedTimer clock;
    clock.start();
    const QString program = programPath(words.value(0), environment);
    if (program.isEmpty())
        return notStarted(words.value(0), ENOENT);
    Pipe in;
    Pipe out;
    Pipe err;
    Pipe reports;
    if (!in.ok() || !out.ok() || !err.ok() || !reports.ok())
        return notStarted(words.value(0), errno);

    std::vector<QByteArray> encodedWords;
    for (const QString& word : words)
        encodedWords.push_back(QFile::encodeName(word));
    std::vector<QByteArray> encodedEnvironment;
    for (const QString& entry : environment)
        encodedEnvironment.push_back(QFile::encodeName(entry));
    const std::vector<char*> argv = pointersTo(encodedWords);
    const std::vector<char*> envp = pointersTo(encodedEnvironment);
    const QByteArray path = QFile::encodeName(program);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, reaperStdin, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, reaperStdout, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, reaperStderr, STDERR_FILENO);
    const QByteArray directory = QFile::encodeName(workingDirectory);
    if (!workingDirectory.isEmpty() && QDir(workingDirectory).exists())
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that one kill reaches what stayed in it; no
    // signal blocked, none handled or ignored as the server has them.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const ReaperPlan plan{path.constData(), argv.data(), envp.data(), &actions, &attributes,
                          {in.read(), out.write(), err.write(), reports.write()}};

    // Every signal blocked across the fork: the reaper waits for its own.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t runner = ::getpid();
    const pid_t reaper = ::fork();
    if (reaper == 0)
        reap(plan, runner);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (reaper < 0)
        return notStarted(words.value(0), forkError);
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    reports.closeWrite();
    ::fcntl(in.write(), F_SETFL, O_NONBLOCK);

    ProgramRun run;
    qsizetype written = 0;
    if (input.isEmpty())
        in.closeWrite();
    bool outOpen = true;
    bool errOpen = true;
    bool reaperOpen = true;
    QByteArray records;
    qint64 toldToStopAt = -1;
    while (outOpen || errOpen || reaperOpen) {
        const qint64 left = timeout.count() - clock.elapsed();
        if (left <= 0 || stop) {
            if (!reaperOpen)
                break; // what the program left holding its output is past reach
            if (toldToStopAt < 0) {
                ::kill(reaper, SIGTERM);
                toldToStopAt = clock.elapsed();
            } else if (clock.elapsed() - toldToStopAt > reaperGraceMs) {
                ::kill(reaper, SIGKILL);
                break;
            }
        }
        pollfd fds[4];
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            if (fd >= 0)
                fds[count++] = {fd, events, 0};
        };
        watch(outOpen ? out.read() : -1, POLLIN);
        watch(errOpen ? err.read() : -1, POLLIN);
        watch(reaperOpen ? reports.read() : -1, POLLIN);
        watch(in.write(), POLLOUT);
        const int ready = ::poll(fds, count, int(qBound(qint64(0), left, qint64(stopCheckMs))));
        if (ready <= 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == out.read())
                outOpen = drain(out.read(), run.output, programOutputCap);
            else if (fds[i].fd == err.read())
                errOpen = drain(err.read(), run.error, programErrorCap);
            else if (fds[i].fd == reports.read())
                reaperOpen = drain(reports.read(), records, 64);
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
    ::waitpid(reaper, nullptr, 0);
    run.durationMs = clock.elapsed();

    bool ended = false;
    for (qsizetype at = 0; at + qsizetype(sizeof(ReportRecord)) <= records.size(); at += sizeof(ReportRecord)) {
        ReportRecord record;
        std::memcpy(&record, records.constData() + at, sizeof record);
        if (record.kind == Report::NotStarted) {
            ProgramRun failed = notStarted(words.value(0), record.value);
            failed.durationMs = run.durationMs;
            return failed;
        }
        if (record.kind == Report::Ended) {
            ended = true;
            if (WIFEXITED(record.value))
                run.exitStatus = WEXITSTATUS(record.value);
        }
    }
    run.timedOut = !ended;
    return run;
}

} // namespace tesk::ekm
