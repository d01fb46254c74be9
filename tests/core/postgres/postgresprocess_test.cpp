#include "core/postgres/postgresprocess.h"
#include "core/postgres/rootprocess.h"

#include "support/qtprinters.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

using tesk::core::PostgresProcess;
using tesk::core::RootProcess;

namespace {

// A process class for an account that does not exist.
class NobodyKnownProcess : public PostgresProcess
{
public:
    NobodyKnownProcess()
        : PostgresProcess(QStringLiteral("quillon-no-such-account"))
    {
    }
};

QString run(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(10000)) << program.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

class PostgresProcessTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching accounts needs root";
        ASSERT_TRUE(PostgresProcess::lookupAccount(QStringLiteral("veltrix"), &veltrixUid, &veltrixGid))
            << "the account veltrix is missing: run scripts/setup";
    }

    uid_t veltrixUid = 0;
    gid_t veltrixGid = 0;
};

} // namespace

TEST_F(PostgresProcessTest, ChildRunsAsTheServiceAccountWithItsGroups)
{
    PostgresProcess process;
    EXPECT_TRUE(process.accountFound());
    EXPECT_EQ(process.account(), QStringLiteral("veltrix"));
    EXPECT_EQ(run(process, QStringLiteral("/usr/bin/id"), {QStringLiteral("-u")}), QString::number(veltrixUid));
    EXPECT_EQ(process.exitCode(), 0);

    PostgresProcess group;
    EXPECT_EQ(run(group, QStringLiteral("/usr/bin/id"), {QStringLiteral("-g")}), QString::number(veltrixGid));

    // The supplementary groups are the account's own (Debian's "postgres"
    // among them, for the socket folder), none of root's.
    PostgresProcess groups;
    const QStringList ids = run(groups, QStringLiteral("/usr/bin/id"), {QStringLiteral("-G")}).split(QLatin1Char(' '));
    const struct group* postgresGroup = ::getgrnam("postgres");
    ASSERT_NE(postgresGroup, nullptr);
    EXPECT_TRUE(ids.contains(QString::number(postgresGroup->gr_gid))) << ids.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(ids.contains(QStringLiteral("0"))) << ids.join(QLatin1Char(' ')).toStdString();
}

TEST_F(PostgresProcessTest, RootProcessRunsAsRoot)
{
    RootProcess process;
    EXPECT_EQ(process.account(), QStringLiteral("root"));
    EXPECT_EQ(run(process, QStringLiteral("/usr/bin/id"), {QStringLiteral("-u")}), QStringLiteral("0"));
    RootProcess groups;
    EXPECT_EQ(run(groups, QStringLiteral("/usr/bin/id"), {QStringLiteral("-g")}), QStringLiteral("0"));
}

TEST_F(PostgresProcessTest, MissingAccountNeverRunsTheProgram)
{
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("ran"));
    NobodyKnownProcess process;
    EXPECT_FALSE(process.accountFound());
    run(process, QStringLiteral("/usr/bin/touch"), {marker});
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), PostgresProcess::SwitchFailedExitCode);
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardError()),
              QStringLiteral("cannot run as account quillon-no-such-account: no such account\n"));
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST(PostgresProcessLookupTest, AccountLookup)
{
    uid_t uid = 1;
    gid_t gid = 1;
    EXPECT_TRUE(PostgresProcess::lookupAccount(QStringLiteral("root"), &uid, &gid));
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
    EXPECT_FALSE(PostgresProcess::lookupAccount(QStringLiteral("quillon-no-such-account"), &uid, &gid));
}
