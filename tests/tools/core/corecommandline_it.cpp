// quillon-core's command line: help and version on standard output with
// status 0, a wrong argument refused with the usage on standard error and
// status 1, before anything is read or started.

#include "common/foundation/version.h"

#include "support/rowname.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace corecommandline_it {

namespace {

struct CommandRow
{
    const char* name;
    QStringList arguments;
    // Also selects the stream the test expects text on: 0 means standard output, anything else
    // standard error.
    int status;
    // Starts standard output (or, for status 1, standard error after the first line).
    QString out;
};

class CoreCommandLineIT : public ::testing::TestWithParam<CommandRow>
{
};

// Help output must begin with this line, while a refusal carries it after its reason.
const QString USAGE = QStringLiteral("Usage: quillon-core [--config PATH]\n");

// Runs the real program once per row and requires the stream that is not expected to speak to stay
// empty.
TEST_P(CoreCommandLineIT, AnswersWithoutStartingTheCore)
{
    QProcess program;
    program.start(QStringLiteral(QUILLON_CORE_PROGRAM), GetParam().arguments);
    // A core that went on to start its services would not end by itself, so the limit turns that
    // into a failure instead of a hang. It also fails when the program cannot be launched.
    ASSERT_TRUE(program.waitForFinished(30000));
    // The exit code means something only after a normal exit, so a crash stops the test here.
    ASSERT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), GetParam().status);
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    const QString err = QString::fromUtf8(program.readAllStandardError());
    if (GetParam().status == 0) {
        // Only the start is compared, so help may go on with further lines after the usage.
        EXPECT_TRUE(out.startsWith(GetParam().out)) << out.toStdString();
        EXPECT_EQ(err, QString());
    } else {
        EXPECT_EQ(out, QString());
        EXPECT_TRUE(err.startsWith(GetParam().out)) << err.toStdString();
        EXPECT_TRUE(err.contains(USAGE)) << err.toStdString();
    }
}

// The row with "/nonexistent" shows that help wins over a configuration path that could not be
// read. The last row mixes both spellings, "--config /a" and "--config=/b", which must count as
// the same option given twice.
INSTANTIATE_TEST_SUITE_P(
    Rows, CoreCommandLineIT,
    ::testing::Values(
        CommandRow{"help", {QStringLiteral("--help")}, 0, USAGE},
        CommandRow{"short help", {QStringLiteral("-h")}, 0, USAGE},
        CommandRow{"help after a configuration", {QStringLiteral("--config"), QStringLiteral("/nonexistent"), QStringLiteral("-h")}, 0, USAGE},
        CommandRow{"version", {QStringLiteral("--version")}, 0, QStringLiteral("quillon-core ") + tesk::getVersion() + u'\n'},
        CommandRow{"an unknown option", {QStringLiteral("--port")}, 1, QStringLiteral("quillon-core: unknown argument \"--port\"\n")},
        CommandRow{"a bare path", {QStringLiteral("/etc/quillon/quillon.conf")}, 1,
                   QStringLiteral("quillon-core: unknown argument \"/etc/quillon/quillon.conf\"\n")},
        CommandRow{"a configuration without its path", {QStringLiteral("--config")}, 1,
                   QStringLiteral("quillon-core: --config needs a path\n")},
        CommandRow{"an empty path", {QStringLiteral("--config=")}, 1, QStringLiteral("quillon-core: --config needs a path\n")},
        CommandRow{"two configurations",
                   {QStringLiteral("--config"), QStringLiteral("/a"), QStringLiteral("--config=/b")}, 1,
                   QStringLiteral("quillon-core: --config given twice\n")}),
    testsupport::rowName<CommandRow>);

// A configuration that cannot be read ends the run with status 1 and the reason.
TEST(CoreProgramIT, AConfigurationWithAnUnknownKeyEndsTheRunWithStatusOne)
{
    // Declared before the process, so the folder is removed only after the process object is gone.
    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("quillon.conf")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // The test expects the complaint to be about the last key, named by section and key:
    // "nosuchkey" under "[global]" is reported as "global/nosuchkey".
    ini.write("[global]\nrestaddress=127.0.0.1\nrestport=8008\nnosuchkey=1\n");
    // Closing flushes the buffered text, so the program started next reads the complete file.
    ini.close();
    QProcess program;
    program.start(QStringLiteral(QUILLON_CORE_PROGRAM), {QStringLiteral("--config"), ini.fileName()});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(program.readAllStandardError()).contains(QStringLiteral("global/nosuchkey")));
}

} // namespace

} // namespace corecommandline_it
