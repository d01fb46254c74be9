// scripts/run as an operator runs it: `scripts/run --state DIR --port N`
// brings up the product on a fresh installation, a scan of the EICAR test
// string and of a clean file through nginx reads their verdicts, SIGTERM ends
// it with nothing left running, a second run reuses the installation; and
// every cause that stops it names itself in one line and leaves nothing
// half-written.

#include "installationrun.h"

#include "support/folderaccess.h"

#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <memory>

namespace runscript_it {

namespace {

using namespace runscript;

class RunScriptIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
};

// A fresh installation with the database server the core makes and runs:
// secrets printed once and kept 0600, both verdicts, a clean stop, and a
// second run on the same folder that prints no new key and still reads the
// first run's results.
TEST_F(RunScriptIT, TheManagedServerScansStopsCleanlyAndARerunReadsItsResults)
{
    Installation installation;
    ASSERT_NO_FATAL_FAILURE(installation.start(installation.arguments()));
    ASSERT_TRUE(installation.waitReady()) << installation.logs();
    const QString key = installation.printedKey();
    ASSERT_FALSE(key.isEmpty()) << installation.logs();
    for (const QString& secret : {QStringLiteral("first-start.conf"), QStringLiteral("pincode"),
                                  QStringLiteral("quillon_postgres.dat"), QStringLiteral("quillon.conf")})
        EXPECT_EQ(QFileInfo(installation.etc() + u'/' + secret).permissions() & 0x0077, 0) << secret.toStdString();
    // The credential folder is listed by nobody else; the database server's
    // account alone passes it, by a named entry whose mask shows as the
    // group's execute bit.
    struct stat etcMode{};
    ASSERT_EQ(::stat(QFile::encodeName(installation.etc()).constData(), &etcMode), 0);
    EXPECT_EQ(etcMode.st_mode & 0067, 0u) << std::oct << etcMode.st_mode;
    EXPECT_EQ(testsupport::openToOtherAccounts(installation.etc()), QStringList());
    // Below the data folder only what the front end serves lies open; the
    // managed server's cluster is closed to all but its account, which keeps
    // its files inside as the server's settings say.
    const QString data = installation.state() + QStringLiteral("/data");
    QStringList open = testsupport::openToOtherAccounts(data);
    for (const QString& line : testsupport::takeFolder(open, data + QStringLiteral("/static-content")))
        EXPECT_EQ(testsupport::modeOfLine(line) & 0022, 0u) << line.toStdString();
    struct stat cluster{};
    ASSERT_EQ(::stat(QFile::encodeName(data + QStringLiteral("/pg_data")).constData(), &cluster), 0);
    EXPECT_EQ(cluster.st_mode & 0077, 0u) << std::oct << cluster.st_mode;
    testsupport::takeFolder(open, data + QStringLiteral("/pg_data"));
    EXPECT_EQ(open, QStringList());
    const QVariantMap record = installation.credential();
    EXPECT_EQ(record.value(QStringLiteral("type")).toString(), QStringLiteral("local"));
    EXPECT_EQ(record.value(QStringLiteral("pin_code")).toString() + u'\n',
              QString::fromLatin1(readAll(installation.etc() + QStringLiteral("/pincode"))));

    const QString eicarId = scanBothWays(installation, key);
    EXPECT_EQ(installation.stop(), 0) << installation.logs();
    EXPECT_TRUE(installation.nothingLeft()) << "left running: " << installation.processes().size();

    ASSERT_NO_FATAL_FAILURE(installation.start(installation.arguments()));
    ASSERT_TRUE(installation.waitReady()) << installation.logs();
    EXPECT_EQ(installation.printedKey(), QString()) << installation.out().toStdString();
    EXPECT_EQ(verdictOf(polledResult(installation, key, eicarId)), INFECTED);
    EXPECT_EQ(installation.stop(SIGINT), 0) << installation.logs();
    EXPECT_TRUE(installation.nothingLeft());

    EXPECT_EQ(installation.run(installation.arguments({QStringLiteral("--print-key")})), 0);
    EXPECT_EQ(installation.printedKey(), key);
}

// --database: the record names the given server and the core keeps its data there.
TEST_F(RunScriptIT, AnExistingServerGivenByItsUrlScansAndStopsCleanly)
{
    const ScratchDatabase database;
    Installation installation;
    ASSERT_NO_FATAL_FAILURE(installation.start(installation.arguments({QStringLiteral("--database"), clusterUrl(database.name)})));
    ASSERT_TRUE(installation.waitReady()) << installation.logs();
    const QString key = installation.printedKey();
    ASSERT_FALSE(key.isEmpty()) << installation.logs();
    const QVariantMap record = installation.credential();
    EXPECT_EQ(record.value(QStringLiteral("type")).toString(), QStringLiteral("remote"));
    EXPECT_EQ(record.value(QStringLiteral("dbname")).toString(), database.name);
    EXPECT_EQ(record.value(QStringLiteral("port")).toInt(), qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT"));

    scanBothWays(installation, key);
    EXPECT_EQ(installation.stop(), 0) << installation.logs();
    EXPECT_TRUE(installation.nothingLeft());
    EXPECT_FALSE(QDir(installation.state() + QStringLiteral("/data/pg_data")).exists()) << "a server was made";
    // The tables are on the given server.
    QVariantMap connection = maintenanceConnection();
    connection.insert(QStringLiteral("dbname"), database.name);
    EXPECT_EQ(testsupport::runSql(connection, QStringLiteral("SELECT count(*) > 0 FROM scan.file")), QStringLiteral("true"));
}

// A cause that stops scripts/run, what it says, and how the test takes the
// cause away again.
struct FailureRow
{
    const char* name;
    // Makes the cause; the run's extra arguments and the command around it.
    std::function<void(Installation&, QStringList& arguments, QStringList& command)> cause;
    const char* says;
    // Takes the cause away before the rerun.
    std::function<void(Installation&)> removeCause = [](Installation&) {};
};

class RunScriptFailureIT : public ::testing::TestWithParam<FailureRow>
{
protected:
    void SetUp() override
    {
        if (const QString why = unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
};

// Held by the row whose port another listener takes.
std::unique_ptr<QTcpServer> g_listener;

TEST_P(RunScriptFailureIT, EndsWithOneLineNamingTheCauseAndARerunStartsOnceItIsGone)
{
    const ScratchDatabase database;
    Installation installation;
    QStringList arguments{QStringLiteral("--database"), clusterUrl(database.name)};
    QStringList command{RUN_SCRIPT};
    ASSERT_NO_FATAL_FAILURE(GetParam().cause(installation, arguments, command));
    const QStringList before = installation.etcFiles();
    QMap<QString, QByteArray> contents;
    for (const QString& name : before)
        contents.insert(name, readAll(installation.etc() + u'/' + name));

    EXPECT_EQ(installation.run(installation.arguments(arguments), command), 1) << installation.logs();
    const QString err = installation.err();
    EXPECT_TRUE(err.endsWith(u'\n') && err.count(u'\n') == 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromUtf8(GetParam().says))) << err.toStdString();
    // Nothing new, nothing changed.
    EXPECT_EQ(installation.etcFiles(), before);
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        EXPECT_EQ(readAll(installation.etc() + u'/' + it.key()), it.value()) << it.key().toStdString();

    GetParam().removeCause(installation);
    ASSERT_NO_FATAL_FAILURE(installation.start(installation.arguments({QStringLiteral("--database"), clusterUrl(database.name)})));
    EXPECT_TRUE(installation.waitReady()) << installation.logs();
    EXPECT_EQ(installation.stop(), 0) << installation.logs();
    EXPECT_TRUE(installation.nothingLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunScriptFailureIT,
    ::testing::Values(
        FailureRow{"port in use",
                   [](Installation& installation, QStringList&, QStringList&) {
                       g_listener = std::make_unique<QTcpServer>();
                       ASSERT_TRUE(g_listener->listen(QHostAddress::LocalHost, quint16(installation.port())));
                   },
                   "is already in use", [](Installation&) { g_listener.reset(); }},
        FailureRow{"a second run on the installation",
                   [](Installation& installation, QStringList& arguments, QStringList&) {
                       // The first run is running; the second is on another port, so that only the lock stops it.
                       installation.start(installation.arguments(arguments));
                       ASSERT_TRUE(installation.waitReady()) << installation.logs();
                       arguments << QStringLiteral("--port") << QString::number(testsupport::freeLoopbackTcpPort());
                   },
                   "already runs on the installation",
                   [](Installation& installation) { EXPECT_EQ(installation.stopFirst(), 0) << installation.logs(); }},
        FailureRow{"a database that refuses the login",
                   [](Installation&, QStringList& arguments, QStringList&) {
                       arguments = QStringList{QStringLiteral("--database"),
                                               clusterUrl(QStringLiteral("refused"), QStringLiteral("not-the-password"))};
                   },
                   "Could not log in to the database server"},
        FailureRow{"a missing library folder",
                   [](Installation&, QStringList&, QStringList& command) {
                       // The machine's folder is hidden in a mount namespace of the run's own.
                       command = QStringList{QStringLiteral("unshare"), QStringLiteral("--mount"),
                                             QStringLiteral("--propagation"), QStringLiteral("private"),
                                             QStringLiteral("sh"), QStringLiteral("-c"),
                                             QStringLiteral("mount -t tmpfs quillon-test /usr/lib/quillon && exec \"$@\""),
                                             QStringLiteral("sh"), RUN_SCRIPT};
                   },
                   "The library folder \"/usr/lib/quillon\" lacks"}),
    testsupport::rowName<FailureRow>);

} // namespace

} // namespace runscript_it
