/*
 * Runs real programs through runProgram() and checks how a run ends, what it returns and what the
 * program gets to see. The process tests share a fixture whose shell script leaves sleepers behind
 * in three different ways, each recording its process id, so that a test can look for them once
 * the run is over. The remaining tests cover the environment handed to programs, the texts that
 * reject unusable variables, and the time a program gets out of its request's time.
 */
#include "processgone.h"

#include "modules/ekm/externalprogram.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using tesk::ekm::programEnvironment;
using tesk::ekm::ProgramRun;
using tesk::ekm::runProgram;

namespace {

using ekmtest::processGone;

// A program that starts three sleepers that each write their process id
// beside it: one in a session of its own, one handed to nobody (its parent
// exits at once) and one plain child. Once all three are there it prints
// "started" and then exits with 0, or with "hang" sleeps itself.
class BackgroundSleepers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("starter.sh")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // With "sh -c" the first argument after the command becomes $0, here the path of the id
        // file, and exec keeps the process id, so the id written is that of the sleep itself. The
        // loop waits for files that are not empty, since a file exists before its id is in it.
        // "ready" is made after "started" is printed, so a run stopped on seeing it already has
        // its output.
        file.write("#!/bin/sh\n"
                   "d=$(dirname \"$0\")\n"
                   "sleeper='echo $$ > \"$0\"; exec sleep 300'\n"
                   "setsid sh -c \"$sleeper\" \"$d/session.pid\" &\n"
                   "( sh -c \"$sleeper\" \"$d/orphan.pid\" & )\n"
                   "sh -c \"$sleeper\" \"$d/child.pid\" &\n"
                   "while [ ! -s \"$d/session.pid\" ] || [ ! -s \"$d/orphan.pid\" ] || [ ! -s \"$d/child.pid\" ]; do\n"
                   "    sleep 0.01\n"
                   "done\n"
                   "echo started\n"
                   "touch \"$d/ready\"\n"
                   "[ \"$1\" = hang ] && exec sleep 300\n"
                   "exit 0\n");
        // Writes out what is still buffered; besides, Linux refuses to execute a file that is open
        // for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        starter = file.fileName();
    }

    // A file that is missing is left out, so fewer than three ids mean that a sleeper did not
    // start.
    QList<qint64> sleeperPids() const
    {
        QList<qint64> pids;
        for (const char* name : {"session.pid", "orphan.pid", "child.pid"}) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            if (file.open(QIODevice::ReadOnly))
                pids << file.readAll().trimmed().toLongLong();
        }
        return pids;
    }

    // Every sleeper started, and none there any more.
    void expectNoSleeperLeft() const
    {
        const QList<qint64> pids = sleeperPids();
        // Checked first, because the loop below would pass on an empty list.
        ASSERT_EQ(pids.size(), 3);
        for (const qint64 pid : pids)
            EXPECT_TRUE(processGone(pid)) << pid;
    }

    QTemporaryDir dir;
    QString starter;
    // For runs that nothing is to stop; it stays false.
    const std::atomic<bool> noStop{false};
};

TEST_F(BackgroundSleepers, EveryProcessAProgramStartedEndsWhenItExits)
{
    // The sleepers would last 300 seconds, far beyond the limit of 60, so they cannot be gone by
    // having finished on their own.
    const ProgramRun run = runProgram({starter, QStringLiteral("exit")}, {}, 60s, noStop, dir.path(),
                                      programEnvironment({}));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output, "started\n");
    expectNoSleeperLeft();
}

// Stopping is what the time-out does too; stopped once the program is
// ready, the test waits on no clock.
TEST_F(BackgroundSleepers, AStoppedRunEndsEveryProcessAndKeepsTheOutputSoFar)
{
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // If the script never gets ready, the thread gives up after 60 seconds and stops the run
        // anyway, well before the run's own limit of 120.
        const QDeadlineTimer limit(60000);
        while (!QFile::exists(dir.filePath(QStringLiteral("ready"))) && !limit.hasExpired())
            std::this_thread::sleep_for(10ms);
        stop = true;
    });
    const ProgramRun run = runProgram({starter, QStringLiteral("hang")}, {}, 120s, stop, dir.path(),
                                      programEnvironment({}));
    stopper.join();
    // A stopped run is reported just like one out of time, with -1 in place of an exit status.
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.exitStatus, -1);
    EXPECT_EQ(run.output, "started\n");
    expectNoSleeperLeft();
}

TEST(ExternalProgramTest, AProgramSeesOnlyPathLangTmpdirAndTheConfiguredVariables)
{
    // Set in this process while the list is built, so a list that took over the server's own
    // variables would contain it.
    ASSERT_EQ(::setenv("QUILLON_TEST_SERVER_SECRET", "hidden", 1), 0);
    const QStringList environment =
        programEnvironment({{QStringLiteral("SCANNER_LICENSE"), QStringLiteral("k=1")},
                            {QStringLiteral("LANG"), QStringLiteral("C.UTF-8")}});
    ::unsetenv("QUILLON_TEST_SERVER_SECRET");
    const std::atomic<bool> noStop{false};
    const ProgramRun run = runProgram({QStringLiteral("printenv")}, {}, 60s, noStop, QString(), environment);
    ASSERT_EQ(run.exitStatus, 0) << run.error.toStdString();
    QStringList names;
    for (const QByteArray& line : run.output.split('\n')) {
        if (!line.isEmpty())
            names << QString::fromUtf8(line.left(line.indexOf('=')));
    }
    // The line end is part of the text looked for, so that a longer value such as "k=10" would not
    // pass.
    EXPECT_TRUE(run.output.contains("SCANNER_LICENSE=k=1\n")) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("LANG=C.UTF-8\n")) << run.output.toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("PATH")));
    // Other names than these four fail. TMPDIR may be absent, whereas PATH was required above.
    for (const QString& name : names) {
        EXPECT_TRUE(QStringList({"PATH", "LANG", "TMPDIR", "SCANNER_LICENSE"}).contains(name))
            << name.toStdString();
    }
}

TEST(ExternalProgramTest, ConfiguredVariablesThatCannotBePassedOnAreNamed)
{
    struct Case
    {
        const char* name;
        QVariantMap variables;
        QString error;
    };
    // An empty error means that the variables can be passed on. An empty value is accepted, as for
    // B_2, but an empty name is not.
    const QList<Case> cases{
        {"text values", {{"A", "1"}, {"B_2", ""}}, QString()},
        {"an empty name", {{"", "1"}}, "Cannot pass variable \"\" to programs: its name is empty or holds \"=\""},
        {"a name with =", {{"A=B", "1"}}, "Cannot pass variable \"A=B\" to programs: its name is empty or holds \"=\""},
        {"a list value", {{"A", QStringList{"x"}}}, "Cannot pass variable \"A\" to programs: its value is not text"},
        {"U+0000 in a value",
         {{"A", QString(QStringLiteral("x") + QChar::Null)}},
         "Cannot pass variable \"A\" to programs: its value is not text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tesk::ekm::programEnvironmentError(c.variables), c.error);
    }
}

TEST(ExternalProgramTest, AProgramEndsALittleBeforeItsRequestIsGivenUp)
{
    // The expected times are the request's less a quarter, with at most 1000 taken off: 100 gives
    // 75 and 4000 gives 3000, where the quarter just reaches 1000, while 60000 gives 59000 and not
    // 45000. Zero stays zero.
    const std::pair<quint64, qint64> cases[] = {{0, 0}, {100, 75}, {2000, 1500}, {4000, 3000}, {60000, 59000}};
    for (const auto& [request, program] : cases)
        EXPECT_EQ(tesk::ekm::programTimeout(request).count(), program) << request;
}

} // namespace
