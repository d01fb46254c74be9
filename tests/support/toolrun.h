#pragma once

#include <QtCore/QProcess>
#include <QtCore/QString>

#include <gtest/gtest.h>

namespace testsupport {

// How a program the test ran ended: its exit code (-1 when it crashed or
// did not end) and its two outputs.
struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Waits up to two minutes for a started program; one that does not end is
// killed and fails the test.
inline ToolRun finishTool(QProcess& process, const char* what)
{
    ToolRun result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << what << " did not end in time";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace testsupport
