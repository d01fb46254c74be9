#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <atomic>
#include <chrono>
#include <optional>

namespace tesk::ekm {

// Splits a command line into words as a shell would, without expanding
// anything: blanks separate words; single quotes keep everything up to the
// next single quote; double quotes keep everything but a backslash before
// '"', '\\', '$' or '`'; a backslash outside quotes keeps the next
// character. Nothing when a quote is left open or a backslash ends the line.
std::optional<QStringList> splitCommandLine(const QString& commandLine);

// What one run of a program gave.
struct ProgramRun
{
    // Exit status; -1 when it was killed or died by a signal.
    int exitStatus = -1;
    QByteArray output;
    QByteArray error;
    qint64 durationMs = 0;
    bool timedOut = false;
};

// Most bytes kept of a program's standard output and of its standard error;
// the rest is read and dropped.
constexpr qsizetype programOutputCap = 1 << 20;
constexpr qsizetype programErrorCap = 64 << 10;

// The environment a program runs with, as "NAME=value" entries: the server's
// PATH (a plain default when it has none), LANG and TMPDIR, then the
// configured variables, which replace those of the same name. Nothing else
// of the server's environment is passed on.
QStringList programEnvironment(const QVariantMap& configured);

// Why a configured variable cannot be passed on (a name that is empty or
// holds "=" or U+0000, a value that is not text or holds U+0000); empty when
// every one can.
QString programEnvironmentError(const QVariantMap& configured);

// How long a program of a request with this time-out may run: a little less,
// so that its run is answered, with what it wrote so far, before the
// request's own watch gives up on it.
std::chrono::milliseconds programTimeout(quint64 requestTimeoutMs);

// Runs the program (words[0], looked up in the environment's PATH) with the
// other words as its arguments, never through a shell, with only the
// environment given. The input goes to its standard input.
//
// The program runs under a watcher process of its own, the reaper of every
// process the program starts: when the program ends, or at the time-out, or
// as soon as stop is set, everything it left behind is killed, also what
// left its process group or session. The run is timedOut when the program
// was killed before it ended. A program that cannot be started answers exit
// status 127 with the reason as its error. Blocks the calling thread until
// the program and all it started are gone.
ProgramRun runProgram(const QStringList& words, const QByteArray& input, std::chrono::milliseconds timeout,
                      const std::atomic<bool>& stop, const QString& workingDirectory,
                      const QStringList& environment);

} // namespace tesk::ekm
