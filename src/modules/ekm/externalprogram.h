#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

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

// Runs the program (words[0], looked up in PATH) with the other words as its
// arguments, never through a shell, in its own process group. The input goes
// to its standard input. At the time-out, or as soon as stop is set, the
// whole group is killed; the run is then timedOut. A program that cannot be
// started answers exit status 127 with the reason as its error. Blocks the
// calling thread until the program is gone.
ProgramRun runProgram(const QStringList& words, const QByteArray& input, std::chrono::milliseconds timeout,
                      const std::atomic<bool>& stop, const QString& workingDirectory = QString());

} // namespace tesk::ekm
