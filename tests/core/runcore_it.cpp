// The core program run as the machine runs it (support/coreprocess.h): how
// its owner reports a failed start and ends on a signal.

#include "common/foundation/config/configloader.h"
#include "common/foundation/exception.h"
#include "core/config/coreconfigkeys.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservertestsupport.h"
#include "core/dbadmin/vacuumdbblocks.h"
#include "core/storage/quarantine_p.h"
#include "common/foundation/util/verdict.h"

#include "support/coreprocess.h"
#include "support/eventloopwait.h"
#include "support/processended.h"
#include "support/rowname.h"
#include "support/testhttpserver.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>

#include <signal.h>

namespace runcore_it {

using testsupport::CoreExit;
using testsupport::CoreProcess;
using testsupport::processEnded;

// What the loader says of the INI file at path; empty when it loads.
QString loaderMessage(const QString& path)
{
    try {
        tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(path);
    } catch (const tesk::Exception& e) {
        return e.message();
    }
    return {};
}

// The index of the last log line holding the message id; -1 when none does.
qsizetype lastLineOf(const QStringList& lines, int messageId)
{
    const QString mark = QStringLiteral("[msgid: %1]").arg(messageId);
    for (qsizetype i = lines.size() - 1; i >= 0; --i)
        if (lines.at(i).contains(mark))
            return i;
    return -1;
}

class RunCoreIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = CoreProcess::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        const QString error = core.prepare({{QStringLiteral("auth"), QStringLiteral(CORE_FAKE_AUTH_DIR "/libyvoauth.so")}});
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "core log:\n" << core.logText().toStdString() << "\nstandard error:\n"
                      << core.errorText().toStdString() << "\nnginx log:\n"
                      << core.nginxLog().toStdString() << std::endl;
    }

    // SIGTERM (or the signal given) to a running core: status 0, the
    // module's shutdown line and then its end as the last line, and nothing
    // of the run left.
    void expectCleanEndOnSigterm(int signal = SIGTERM)
    {
        core.signal(signal);
        const std::optional<CoreExit> exit = core.waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exitCode, 0) << exit->err.toStdString();
        const QStringList lines = core.logLines();
        const qsizetype ready = lastLineOf(lines, 4636);
        EXPECT_NE(ready, -1) << "no \"Ready to shutdown Corvane Core service\"";
        EXPECT_GT(lastLineOf(lines, 357), ready);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.last().contains(QStringLiteral("==== END ===="))) << lines.last().toStdString();
        EXPECT_TRUE(core.groupGone()) << "nginx or a tool outlived the core";
    }

    CoreProcess core;
};

struct BadIni
{
    const char* name;
    QByteArray content;
};

// The loader's own message, exactly as it would say it, and nothing started.
TEST_F(RunCoreIT, AConfigurationThatDoesNotLoadEndsWithStatusOneAndTheLoadersMessage)
{
    const BadIni rows[] = {
        {"restport missing", "[global]\nrestaddress=127.0.0.1\n"},
        {"address without port", "[global]\nrestaddress=127.0.0.1\nrestport=8008\naddress=127.0.0.1\n"},
        {"log file without its level", "[global]\nrestaddress=127.0.0.1\nrestport=8008\n[logger]\nlogfile=/dev/null\n"},
    };
    for (const BadIni& row : rows) {
        SCOPED_TRACE(row.name);
        core.iniOverride = row.content;
        core.writeIni();
        const QString message = loaderMessage(core.iniPath());
        ASSERT_FALSE(message.isEmpty()) << "the file loads";
        ASSERT_TRUE(core.start());
        const std::optional<CoreExit> exit = core.waitForExit(60000);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exitCode, 1);
        EXPECT_EQ(exit->err, message + u'\n');
        EXPECT_TRUE(core.groupGone());
    }
}

const QByteArray REFUSED = "{\"error_code\": 500, \"error\": \"Request refused\"}";

struct Route
{
    const char* method;
    const char* path;
};

// The paths core mode 2 serves, each with its method.
const Route NO_DATABASE_ROUTES[] = {
    {"GET", "/status/coremode"},
    {"POST", "/dbconfig/testpgconnection"},
    {"POST", "/dbconfig/savepgconnection"},
    {"GET", "/pincode"},
    {"POST", "/pincode/test"},
};

testsupport::HttpReply send(const CoreProcess& core, const Route& route)
{
    QStringList arguments{QStringLiteral("-X"), QString::fromLatin1(route.method)};
    if (QByteArrayView(route.method) == "POST")
        arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json") << QStringLiteral("-d")
                  << QStringLiteral("{}");
    return CoreProcess::request(arguments << core.url(QString::fromLatin1(route.path)));
}

void writeFileIn(const QString& folder, const QString& name)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(QDir(folder).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write("left over"), 9);
}

class RunCoreNoDatabaseIT : public RunCoreIT, public testing::WithParamInterface<const char*>
{
};

// Without a database the core serves only what sets one up, and ends as
// cleanly as it runs, never touching the extension modules.
TEST_P(RunCoreNoDatabaseIT, ServesOnlyTheDatabaseSetUpRoutesAndEndsCleanlyOnSigterm)
{
    if (QByteArrayView(GetParam()) == "nothing listens")
        core.credentials().writeTestCluster(QStringLiteral("postgres"), testsupport::freeLoopbackTcpPort());
    // Left over with files in one row; missing, which is no error, in the other.
    if (QByteArrayView(GetParam()) == "no credentials") {
        for (const char* folder : {"report_pdf", "imex"})
            writeFileIn(core.dataDirectory() + u'/' + QString::fromLatin1(folder) + QStringLiteral("/sub"),
                        QStringLiteral("file"));
    }

    ASSERT_TRUE(core.start());
    const testsupport::HttpReply mode = core.waitForServed(QStringLiteral("/status/coremode"));
    ASSERT_EQ(mode.status, 200) << mode.body.toStdString();
    EXPECT_EQ(backendtest::jsonBody(mode).value(QStringLiteral("core_mode")).toInt(), 2) << mode.body.toStdString();
    for (const Route& route : NO_DATABASE_ROUTES) {
        const testsupport::HttpReply reply = send(core, route);
        EXPECT_NE(reply.status, 0) << route.path;
        EXPECT_NE(reply.body.trimmed(), REFUSED) << route.path;
    }
    for (const Route& route : {Route{"GET", "/version"}, Route{"POST", "/login"}, Route{"GET", "/admin/config/scan"}}) {
        const testsupport::HttpReply reply = send(core, route);
        EXPECT_EQ(reply.status, 500) << route.path;
        EXPECT_EQ(reply.body.trimmed(), REFUSED) << route.path;
    }
    const QString log = core.runLogText();
    EXPECT_TRUE(log.contains(QStringLiteral("Starting no-DB init module")));
    EXPECT_FALSE(log.contains(QStringLiteral("[msgid: 158]"))) << "the normal list started";
    for (const char* folder : {"report_pdf", "imex"})
        EXPECT_FALSE(QFileInfo::exists(core.dataDirectory() + u'/' + QString::fromLatin1(folder))) << folder;

    expectCleanEndOnSigterm();
    EXPECT_FALSE(QFileInfo::exists(core.teardownLogPath())) << "a module was torn down that was never set up";
}

// SIGINT ends a run as SIGTERM does.
TEST_F(RunCoreIT, SigintEndsTheRunCleanly)
{
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(core.waitForServed(QStringLiteral("/status/coremode")).status == 200);
    expectCleanEndOnSigterm(SIGINT);
}

// A start on a port another listener took after the harness chose it is
// refused, though that listener answers as the core would; the same
// harness on a free port serves.
TEST_F(RunCoreIT, AStartOnAPortAnotherListenerHoldsIsRefused)
{
    testsupport::TestHttpServer other(
        [](const testsupport::TestRequest&) { return testsupport::httpResponse(200, R"({"core_mode":2})"); });
    core.usePort(other.port());
    ASSERT_TRUE(core.start());
    const testsupport::HttpReply taken = core.waitForServed(QStringLiteral("/status/coremode"));
    EXPECT_EQ(taken.status, 0) << taken.body.toStdString();
    EXPECT_TRUE(taken.body.contains("is held by a listener of another process")) << taken.body.toStdString();
    EXPECT_GT(other.requestCount(), 0) << "the other listener was never asked";
    EXPECT_EQ(core.coreMode(), -1);
    // The core starts no nginx on it and stops, naming the port and its holder.
    const std::optional<CoreExit> exit = core.waitForExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_TRUE(core.runLogText().contains(QStringLiteral("Could not start the REST front end: port %1 on ").arg(other.port())))
        << core.runLogText().toStdString();
    EXPECT_TRUE(core.runLogText().contains(QStringLiteral("is in use by process %1").arg(::getpid())));
    ASSERT_TRUE(core.groupGone());

    core.usePort(testsupport::freeLoopbackTcpPort());
    ASSERT_TRUE(core.start());
    const testsupport::HttpReply free = core.waitForServed(QStringLiteral("/status/coremode"));
    EXPECT_EQ(free.status, 200) << free.body.toStdString();
    expectCleanEndOnSigterm();
}

INSTANTIATE_TEST_SUITE_P(, RunCoreNoDatabaseIT, testing::Values("no credentials", "nothing listens"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return testsupport::testName(info.param);
                         });

// A database of the test cluster for one case, dropped with whatever is
// still connected to it.
class ScratchDatabase
{
public:
    ScratchDatabase()
        : name(QStringLiteral("runcore_") + testsupport::randomHex(6))
    {
        testsupport::ClusterSession(QStringLiteral("postgres")).exec(QStringLiteral("CREATE DATABASE %1").arg(name));
    }
    ~ScratchDatabase()
    {
        testsupport::ClusterSession(QStringLiteral("postgres"))
            .exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const QString name;
};

QString teardownLog(const CoreProcess& core)
{
    QFile file(core.teardownLogPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A database that needs nothing: the whole start-up runs, the core serves
// everything, and the extension modules are torn down once at the end.
TEST_F(RunCoreIT, OnAReadyDatabaseTheCoreStartsNormallyAndTearsItsModulesDownOnceOnSigterm)
{
    const ScratchDatabase database;
    core.credentials().writeInstalled(database.name);
    ASSERT_TRUE(core.start());
    const testsupport::HttpReply version = core.waitForServed(QStringLiteral("/version"), 200, 120000);
    ASSERT_EQ(version.status, 200) << version.body.toStdString();
    const testsupport::HttpReply mode = core.waitForServed(QStringLiteral("/status/coremode"));
    EXPECT_EQ(backendtest::jsonBody(mode).value(QStringLiteral("core_mode")).toInt(), 0) << mode.body.toStdString();
    const QString log = core.runLogText();
    EXPECT_TRUE(log.contains(QStringLiteral("[msgid: 158]")));
    EXPECT_FALSE(log.contains(QStringLiteral("Starting no-DB init module")));
    const QVariantMap record = core.credentials().read();
    EXPECT_TRUE(record.value(tesk::core::postgres::KEY_UPGRADE_V2_STATUS).toBool());
    EXPECT_EQ(record.value(tesk::core::postgres::KEY_DBSERVER_CORE_VERSION).toString(), QStringLiteral("5.4.1"));
    EXPECT_EQ(teardownLog(core), QString()) << "torn down while running";

    expectCleanEndOnSigterm();
    EXPECT_EQ(teardownLog(core), QStringLiteral("auth\n"));
    // The database is remote: the machine's own server is not the core's to stop.
    EXPECT_FALSE(core.runLogText().contains(QStringLiteral("service quillon-pg stop")));
}

const QString PIN = QStringLiteral("Ab12cd");

testsupport::HttpReply post(const CoreProcess& core, const QString& path, const QVariantMap& body)
{
    return CoreProcess::request({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                 QStringLiteral("Content-Type: application/json"), QStringLiteral("-d"),
                                 QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(body)).toJson()),
                                 core.url(path)});
}

// Polls until the core reports mode, it ends or the deadline (ms) passes.
bool waitForCoreMode(const CoreProcess& core, int mode, int timeoutMs = 120000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (core.coreMode() != mode) {
        if (!core.running() || deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
    return true;
}

// Polls until a request is no longer refused by the restriction (ms).
bool waitUntilServed(const CoreProcess& core, const Route& route, int timeoutMs = 60000)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const testsupport::HttpReply reply = send(core, route);
        if (reply.status != 0 && reply.body.trimmed() != REFUSED)
            return true;
        if (!core.running() || deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

// The settings a client saves to reach the test cluster's database dbName.
QVariantMap savedSettings(const QString& dbName)
{
    return {{QStringLiteral("type"), QStringLiteral("remote")},
            {QStringLiteral("host"), qEnvironmentVariable("QUILLON_TEST_PGHOST")},
            {QStringLiteral("port"), qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
            {QStringLiteral("user"), qEnvironmentVariable("QUILLON_TEST_PGUSER")},
            {QStringLiteral("password"), qEnvironmentVariable("QUILLON_TEST_PGPASSWORD")},
            {QStringLiteral("dbname"), dbName},
            {QStringLiteral("pin_code"), PIN}};
}

int countOf(const QString& text, const QString& part)
{
    return int(text.count(part));
}

// Saved settings of a database that needs nothing carry the running process
// from core mode 2 to 0: the whole start-up runs and the restriction goes.
TEST_F(RunCoreIT, SettingsSavedWithoutADatabaseStartTheCoreNormallyInTheSameProcess)
{
    const ScratchDatabase database;
    // An installation whose database moved: nothing listens where it was.
    core.credentials().writeInstalled(QStringLiteral("postgres"),
                                      {{QStringLiteral("port"), testsupport::freeLoopbackTcpPort()},
                                       {QStringLiteral("pin_code"), PIN}});
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(waitForCoreMode(core, 2));
    const qint64 nginx = core.nginxPid();
    // The installation's PIN, from this machine.
    const testsupport::HttpReply saved =
        post(core, QStringLiteral("/dbconfig/savepgconnection"), savedSettings(database.name));
    ASSERT_EQ(saved.status, 200) << saved.body.toStdString();
    EXPECT_EQ(saved.body, R"({"do_restart":false})");

    ASSERT_TRUE(waitForCoreMode(core, 0));
    EXPECT_TRUE(waitUntilServed(core, {"POST", "/login"}));
    EXPECT_TRUE(core.running());
    EXPECT_EQ(core.nginxPid(), nginx) << "nginx was restarted";
    EXPECT_EQ(countOf(core.runLogText(), QStringLiteral("[msgid: 158]")), 1);
    EXPECT_EQ(core.credentials().read().value(tesk::core::postgres::KEY_DBSERVER_CORE_VERSION).toString(),
              QStringLiteral("5.4.1"));

    expectCleanEndOnSigterm();
    EXPECT_EQ(teardownLog(core), QStringLiteral("auth\n"));
}

// A first run on an installed record sets the database up; its teardown
// record is dropped.
void setUpDatabase(CoreProcess& core, const QString& dbName)
{
    core.credentials().writeInstalled(dbName);
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(waitForCoreMode(core, 0));
    core.terminate();
    const std::optional<CoreExit> exit = core.waitForExit();
    ASSERT_TRUE(exit);
    ASSERT_EQ(exit->exitCode, 0) << exit->err.toStdString();
    QFile::remove(core.teardownLogPath());
}

// A core that ran on its database and then lost it, behind nginx that takes
// the client's address from a proxy on loopback: a client elsewhere sets no
// PIN, a guessed PIN saves nothing, and even the right one from this machine
// gives the core no database without an administrator's session, which no
// client has in this mode.
TEST_F(RunCoreIT, ACoreThatLostItsDatabaseIsClaimedByNoClient)
{
    const ScratchDatabase database;
    ASSERT_NO_FATAL_FAILURE(setUpDatabase(core, database.name));
    QVariantMap record = core.credentials().read();
    ASSERT_FALSE(record.value(tesk::core::postgres::KEY_DBSERVER_CORE_VERSION).toString().isEmpty());
    record.insert(QStringLiteral("port"), testsupport::freeLoopbackTcpPort());
    record.insert(QStringLiteral("pin_code"), PIN);
    core.credentials().write(record);
    core.extraGlobal = "trusted_proxies=127.0.0.1/32\n";
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(waitForCoreMode(core, 2));
    record = core.credentials().read();

    const auto from = [&](const QString& client, const QString& path, const QVariantMap& body) {
        return CoreProcess::request({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                     QStringLiteral("Content-Type: application/json"), QStringLiteral("-H"),
                                     QStringLiteral("X-Forwarded-For: ") + client, QStringLiteral("-d"),
                                     QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(body)).toJson()),
                                     core.url(path)});
    };
    const testsupport::HttpReply pin =
        from(QStringLiteral("203.0.113.9"), QStringLiteral("/pincode"), {{QStringLiteral("new_pin_code"), "Zz9876"}});
    EXPECT_EQ(pin.status, 401) << pin.body.toStdString();
    QVariantMap guessed = savedSettings(database.name);
    guessed.insert(QStringLiteral("pin_code"), QStringLiteral("Zz0000"));
    const testsupport::HttpReply guess = post(core, QStringLiteral("/dbconfig/savepgconnection"), guessed);
    EXPECT_EQ(guess.status, 401) << guess.body.toStdString();
    const testsupport::HttpReply right =
        post(core, QStringLiteral("/dbconfig/savepgconnection"), savedSettings(database.name));
    EXPECT_EQ(right.status, 401) << right.body.toStdString();
    const testsupport::HttpReply tested =
        post(core, QStringLiteral("/dbconfig/testpgconnection"), savedSettings(database.name));
    EXPECT_EQ(tested.status, 200) << tested.body.toStdString();
    EXPECT_EQ(core.credentials().read(), record);
    EXPECT_EQ(core.coreMode(), 2);
    expectCleanEndOnSigterm();
}

// A core on an installation's record that never ran on its database: a
// client elsewhere meets the session check on every restricted route, and a
// guessed PIN from this machine is refused and counted.
TEST_F(RunCoreIT, ANewInstallationWithoutItsDatabaseAnswersOnlyThisMachineWithoutASession)
{
    core.credentials().writeInstalled(QStringLiteral("postgres"),
                                      {{QStringLiteral("port"), testsupport::freeLoopbackTcpPort()},
                                       {QStringLiteral("pin_code"), PIN}});
    core.extraGlobal = "trusted_proxies=127.0.0.1/32\n";
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(waitForCoreMode(core, 2));
    // As the start completed it.
    const QVariantMap record = core.credentials().read();
    for (const Route& route : NO_DATABASE_ROUTES) {
        if (QByteArrayView(route.path) == "/status/coremode")
            continue;
        QStringList arguments{QStringLiteral("-X"), QString::fromLatin1(route.method), QStringLiteral("-H"),
                              QStringLiteral("X-Forwarded-For: 203.0.113.9")};
        if (QByteArrayView(route.method) == "POST")
            arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json") << QStringLiteral("-d")
                      << QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(savedSettings("postgres"))).toJson());
        const testsupport::HttpReply reply = CoreProcess::request(arguments << core.url(QString::fromLatin1(route.path)));
        EXPECT_EQ(reply.status, 401) << route.path << ": " << reply.body.toStdString();
    }
    QVariantMap guessed = savedSettings(QStringLiteral("postgres"));
    guessed.insert(QStringLiteral("pin_code"), QStringLiteral("Zz0000"));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(post(core, QStringLiteral("/dbconfig/savepgconnection"), guessed).status, 403);
    // Past the guard's limit the right PIN from the guessing client is refused too.
    EXPECT_EQ(post(core, QStringLiteral("/pincode/test"), {{QStringLiteral("pin_code"), PIN}}).status, 403);
    EXPECT_EQ(core.credentials().read(), record);
    expectCleanEndOnSigterm();
}

// A tool that waits for the test's word before it runs ours, so that the
// test sees the migration mode while it lasts.
void writeGatedTool(const CoreProcess& core, const QString& name, const QString& gate, const QString& tool)
{
    const QString script = core.path(QStringLiteral("gated-") + name);
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray text = "#!/bin/sh\ni=0\nwhile [ ! -e '" + QFile::encodeName(gate) + "' ] && [ $i -lt 1200 ]; do\n"
        "    sleep 0.1; i=$((i + 1))\ndone\nexec '" + QFile::encodeName(tool) + "' \"$@\"\n";
    ASSERT_EQ(file.write(text), text.size());
    file.close();
    ASSERT_TRUE(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(core.linkTool(name, script));
}

// Saved settings of a database that needs an upgrade: the migration mode
// runs under the same nginx, a second save starts nothing more, and the
// core ends in mode 0 with the mark cleared.
TEST_F(RunCoreIT, SettingsSavedWithoutADatabaseThatNeedsAnUpgradeMigrateThenStartNormally)
{
    const ScratchDatabase database;
    ASSERT_NO_FATAL_FAILURE(setUpDatabase(core, database.name));
    QVariantMap record = core.credentials().read();
    record.insert(QStringLiteral("port"), testsupport::freeLoopbackTcpPort());
    record.insert(QStringLiteral("pin_code"), PIN);
    record.insert(tesk::core::postgres::KEY_IS_NEED_UPGRADE, true);
    // A record the installer wrote anew, which tells of no earlier run: a
    // core that ran takes new settings only from an administrator's session.
    record.remove(tesk::core::postgres::KEY_DBSERVER_CORE_VERSION);
    core.credentials().write(record);
    const QString gate = core.path(QStringLiteral("go"));
    ASSERT_NO_FATAL_FAILURE(
        writeGatedTool(core, QStringLiteral("quillon-upgrade-db-v2"), gate, QStringLiteral(QUILLON_UPGRADE_TOOL)));

    ASSERT_TRUE(core.start());
    ASSERT_TRUE(waitForCoreMode(core, 2));
    const qint64 nginx = core.nginxPid();
    const QVariantMap settings = savedSettings(database.name);
    ASSERT_EQ(post(core, QStringLiteral("/dbconfig/savepgconnection"), settings).status, 200);
    ASSERT_TRUE(waitForCoreMode(core, 1));
    EXPECT_EQ(core.nginxPid(), nginx) << "nginx was restarted";
    EXPECT_TRUE(waitUntilServed(core, {"GET", "/migration/stat"}));
    const testsupport::HttpReply login = send(core, {"POST", "/login"});
    EXPECT_EQ(login.body.trimmed(), REFUSED);
    // The second save is answered; the mode it was made for is over.
    EXPECT_NE(post(core, QStringLiteral("/dbconfig/savepgconnection"), settings).status, 0);

    QFile(gate).open(QIODevice::WriteOnly);
    QString lastStatus;
    const QDeadlineTimer deadline(120000);
    while (core.coreMode() == 1 && !deadline.hasExpired()) {
        const testsupport::HttpReply stat = CoreProcess::request({core.url(QStringLiteral("/migration/stat"))}, 10);
        if (stat.status == 200)
            lastStatus = backendtest::jsonBody(stat).value(QStringLiteral("overal_status")).toString();
        QThread::msleep(50);
    }
    EXPECT_NE(lastStatus, QStringLiteral("FAILED"));
    ASSERT_TRUE(waitForCoreMode(core, 0));
    EXPECT_TRUE(waitUntilServed(core, {"POST", "/login"}));
    EXPECT_EQ(core.nginxPid(), nginx);
    const QString log = core.runLogText();
    EXPECT_EQ(countOf(log, QStringLiteral("[msgid: 158]")), 1) << "a second transition started the module again";
    EXPECT_EQ(countOf(log, QStringLiteral("[msgid: 4078]")), 0) << "the backend was started again";
    EXPECT_EQ(countOf(log, QStringLiteral("[msgid: 4188]")), 1) << "the upgrade ran twice";
    EXPECT_FALSE(core.credentials().read().value(tesk::core::postgres::KEY_IS_NEED_UPGRADE).toBool());

    expectCleanEndOnSigterm();
    EXPECT_EQ(teardownLog(core), QStringLiteral("auth\n"));
}

// SIGTERM while an upgrade tool runs: the tool goes with the core, the
// upgrade stays marked as needed, and the next start with our tools
// finishes it.
TEST_F(RunCoreIT, SigtermDuringAnUpgradeStopsTheToolAndTheNextStartFinishesIt)
{
    const ScratchDatabase database;
    ASSERT_NO_FATAL_FAILURE(setUpDatabase(core, database.name));

    QVariantMap record = core.credentials().read();
    record.insert(tesk::core::postgres::KEY_IS_NEED_UPGRADE, true);
    core.credentials().write(record);
    ASSERT_TRUE(core.linkTool(QStringLiteral("quillon-upgrade-db-v2"), QStringLiteral(MIGRATION_FIXTURE_DIR "/hang")));
    ASSERT_TRUE(core.start());
    const QString childPidFile = core.credentialsFolder() + QStringLiteral("/hang-child.pid");
    const QDeadlineTimer deadline(60000);
    while (!QFileInfo::exists(childPidFile) && core.running() && !deadline.hasExpired())
        QThread::msleep(50);
    QFile pidFile(childPidFile);
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly)) << "the tool did not start";
    const pid_t child = pid_t(pidFile.readAll().trimmed().toInt());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(waitForCoreMode(core, 1));

    expectCleanEndOnSigterm();
    const bool childEnded = processEnded(child);
    EXPECT_TRUE(childEnded) << "the tool's child outlived the core";
    if (!childEnded)
        ::kill(child, SIGKILL);
    EXPECT_EQ(teardownLog(core), QString()) << "modules torn down that were never set up";
    EXPECT_TRUE(core.credentials().read().value(tesk::core::postgres::KEY_IS_NEED_UPGRADE).toBool());

    ASSERT_TRUE(core.linkTool(QStringLiteral("quillon-upgrade-db-v2"), QStringLiteral(QUILLON_UPGRADE_TOOL)));
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(waitForCoreMode(core, 0));
    EXPECT_TRUE(waitUntilServed(core, {"POST", "/login"}));
    EXPECT_FALSE(core.credentials().read().value(tesk::core::postgres::KEY_IS_NEED_UPGRADE).toBool());
    expectCleanEndOnSigterm();
    EXPECT_EQ(teardownLog(core), QStringLiteral("auth\n"));
}

const QString UPGRADE_STATUS_TEXT =
    QStringLiteral("Cannot start the service, something went wrong with the upgrade process");

std::unique_ptr<tesk::core::CoreConfigLoader> loaderOf(const CoreProcess& core)
{
    return tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(core.iniPath());
}

struct FailedStart
{
    const char* name;
    // Prepares the run on a set-up database; gives the text expected on
    // standard error (a prefix when it ends with "'").
    std::function<QString(CoreProcess&, const QString&)> prepare;
    // Whether the step failed after the extension modules were set up,
    // which are then torn down.
    bool modulesSetUp = false;
};

// A start that cannot go on ends the program with status 1 and the failure's
// text on standard error; no later step runs, and only modules that were set
// up are torn down.
TEST_F(RunCoreIT, AStartThatCannotGoOnEndsWithStatusOneAndItsTextOnStandardError)
{
    const FailedStart rows[] = {
        {"the last upgrade failed",
         [](CoreProcess& run, const QString& db) {
             run.credentials().writeInstalled(db, {{QStringLiteral("upgrade_v2_status"), false}});
             return UPGRADE_STATUS_TEXT;
         }},
        {"the upgrade tool fails",
         [](CoreProcess& run, const QString& db) {
             run.credentials().writeInstalled(db, {{tesk::core::postgres::KEY_IS_NEED_UPGRADE, true}});
             EXPECT_TRUE(run.linkTool(QStringLiteral("quillon-upgrade-db-v2"),
                                      QStringLiteral(MIGRATION_FIXTURE_DIR "/upgrade-exit3")));
             return QStringLiteral("Something went wrong with the upgrade process");
         }},
        {"the engine kernel refuses its set-up",
         [](CoreProcess& run, const QString& db) {
             run.credentials().writeInstalled(db);
             // Its resource folder would have to be made below a file.
             QFile blocker(run.path(QStringLiteral("blocker")));
             EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
             run.tempDirectory = blocker.fileName();
             run.extraGlobal = "tempdirectory_create_timeout=50\n";
             return QStringLiteral("Extension setting up failed: extension: 'ekm', rc: '");
         }},
        {"the update signer certificate named is missing",
         [](CoreProcess& run, const QString& db) {
             run.credentials().writeInstalled(db);
             const QString missing = run.path(QStringLiteral("no-such-signer.pem"));
             run.extraInternal = "update_signer_certificate=" + QFile::encodeName(missing) + "\n";
             return QStringLiteral("Could not read the update signer certificate \"%1\" named by \"%2\": No such file or "
                                   "directory")
                 .arg(missing, tesk::core::corekeys::KEY_UPDATE_SIGNER_CERTIFICATE);
         }},
        {"scrambled quarantined files without their salt",
         [](CoreProcess& run, const QString& db) -> QString {
             run.credentials().writeInstalled(db);
             const QString folder = loaderOf(run)->quarantineFolderPath();
             writeFileIn(folder + QStringLiteral("/ab/cd"), QStringLiteral("abcd0123"));
             return QStringLiteral("Salt file is missing while quarantined files exist: ")
                 + QDir(folder).absoluteFilePath(QString::fromLatin1(tesk::core::QUARANTINE_SALT_FILE));
         },
         true},
    };
    for (const FailedStart& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchDatabase database;
        CoreProcess run;
        ASSERT_EQ(run.prepare({{QStringLiteral("auth"), QStringLiteral(CORE_FAKE_AUTH_DIR "/libyvoauth.so")}}), QString());
        const QString expected = row.prepare(run, database.name);
        ASSERT_TRUE(run.start());
        const std::optional<CoreExit> exit = run.waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exitCode, 1);
        if (expected.endsWith(u'\''))
            EXPECT_TRUE(exit->err.startsWith(expected)) << exit->err.toStdString();
        else
            EXPECT_EQ(exit->err, expected + u'\n');
        EXPECT_TRUE(run.groupGone()) << "nginx or a tool outlived the core";
        EXPECT_EQ(teardownLog(run), row.modulesSetUp ? QStringLiteral("auth\n") : QString());
        EXPECT_FALSE(run.runLogText().contains(QStringLiteral("[msgid: 158]"))) << "the normal list started";
        if (HasFailure())
            std::cerr << run.logText().toStdString() << std::endl;
    }
}

// A failed upgrade is recorded, and once nothing asks for another one the
// next start refuses with the first text.
TEST_F(RunCoreIT, AFailedUpgradeIsRecordedAndTheNextStartRefuses)
{
    const ScratchDatabase database;
    core.credentials().writeInstalled(database.name, {{tesk::core::postgres::KEY_IS_NEED_UPGRADE, true}});
    ASSERT_TRUE(core.linkTool(QStringLiteral("quillon-upgrade-db-v2"),
                              QStringLiteral(MIGRATION_FIXTURE_DIR "/upgrade-exit3")));
    ASSERT_TRUE(core.start());
    std::optional<CoreExit> exit = core.waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_EQ(exit->err, QStringLiteral("Something went wrong with the upgrade process\n"));
    QVariantMap record = core.credentials().read();
    EXPECT_EQ(record.value(tesk::core::postgres::KEY_UPGRADE_V2_STATUS), QVariant(false));
    EXPECT_EQ(record.value(tesk::core::postgres::KEY_DBSERVER_CORE_VERSION).toString(), QStringLiteral("5.4.1"));

    // While the upgrade stays marked as needed a start tries it again.
    record.insert(tesk::core::postgres::KEY_IS_NEED_UPGRADE, false);
    core.credentials().write(record);
    ASSERT_TRUE(core.start());
    exit = core.waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_EQ(exit->err, UPGRADE_STATUS_TEXT + u'\n');
}

// Settings saved in core mode 2 that the rebuilt service cannot use end the
// run from the queued transition.
TEST_F(RunCoreIT, SavedSettingsTheRebuiltServiceCannotUseEndTheRunWithStatusOne)
{
    core.credentials().writeInstalled(QStringLiteral("postgres"),
                                      {{QStringLiteral("port"), testsupport::freeLoopbackTcpPort()},
                                       {QStringLiteral("pin_code"), PIN}});
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(waitForCoreMode(core, 2));
    // A local server whose programs this installation does not have.
    QVariantMap settings = savedSettings(QStringLiteral("postgres"));
    settings.insert(QStringLiteral("type"), QStringLiteral("local"));
    const testsupport::HttpReply saved = post(core, QStringLiteral("/dbconfig/savepgconnection"), settings);
    EXPECT_EQ(saved.status, 200) << saved.body.toStdString();
    const std::optional<CoreExit> exit = core.waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_EQ(exit->err, QStringLiteral("Cannot initialize Postgres service, stop the service\n"));
    EXPECT_TRUE(core.groupGone());
    EXPECT_EQ(teardownLog(core), QString());
}

// The curl arguments that send a login's session (its cookie and its CSRF
// token); empty when the login failed.
QStringList loginSession(const CoreProcess& core, const QString& name, const QString& password)
{
    const testsupport::HttpReply reply = post(
        core, QStringLiteral("/login"), {{QStringLiteral("username"), name}, {QStringLiteral("password"), password}});
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    const QByteArray cookie = reply.header("set-cookie");
    const QString token = backendtest::jsonBody(reply).value(QStringLiteral("yvo-csrf-token")).toString();
    if (cookie.isEmpty() || token.isEmpty())
        return {};
    return {QStringLiteral("-H"), QStringLiteral("Cookie: ") + QString::fromUtf8(cookie.split(';').first()),
            QStringLiteral("-H"), QStringLiteral("yvo-csrf-token: ") + token};
}

// The local administrator the first-start file creates.
const QString ADMIN = QStringLiteral("operator1");
const QString ADMIN_PASSWORD = QStringLiteral("Qu1llon-Test#2026");

void writeIgnitionWithAdmin(CoreProcess& core)
{
    ASSERT_TRUE(core.writeFirstStartFile(ADMIN, ADMIN_PASSWORD, QStringLiteral("operator1@example.com")));
}

// Starts a normal run on the database whose first-start file makes the
// local administrator, and logs in as it once the file is applied.
void startWithAdmin(CoreProcess& core, const QString& dbName, QStringList& session)
{
    core.credentials().writeInstalled(dbName);
    ASSERT_NO_FATAL_FAILURE(writeIgnitionWithAdmin(core));
    ASSERT_TRUE(core.start());
    // The file is applied late in the start-up.
    ASSERT_TRUE(core.waitForLog(QStringLiteral("Ignition file processed"), 120000));
    // The front end may still be starting then; a login before it serves is refused.
    ASSERT_EQ(core.waitForServed(QStringLiteral("/ready"), 200, 120000).status, 200);
    session = loginSession(core, ADMIN, ADMIN_PASSWORD);
    ASSERT_FALSE(session.isEmpty());
}

// Applying a vacuumed database ends the event loop with the vacuum's code,
// which the owner passes on as the exit status after a clean shutdown.
TEST_F(RunCoreIT, ApplyingAVacuumedDatabaseEndsTheProgramWithTheVacuumsCode)
{
    const ScratchDatabase database;
    QStringList session;
    ASSERT_NO_FATAL_FAILURE(startWithAdmin(core, database.name, session));

    const testsupport::HttpReply started =
        CoreProcess::request(session + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), core.url(QStringLiteral("/admin/vacuum"))});
    ASSERT_EQ(started.status, 200) << started.body.toStdString();
    QString status;
    const QDeadlineTimer deadline(120000);
    do {
        QThread::msleep(100);
        const testsupport::HttpReply state = CoreProcess::request(session + QStringList{core.url(QStringLiteral("/admin/vacuum"))});
        status = backendtest::jsonBody(state).value(QStringLiteral("status")).toString();
    } while (status != QStringLiteral("Success") && status != QStringLiteral("Failed") && !deadline.hasExpired());
    ASSERT_EQ(status, QStringLiteral("Success"));

    const testsupport::HttpReply applied = CoreProcess::request(
        session + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"), QStringLiteral("applydb: true"),
                              core.url(QStringLiteral("/admin/vacuum"))});
    EXPECT_EQ(applied.status, 200) << applied.body.toStdString();
    const std::optional<CoreExit> exit = core.waitForExit();
    ASSERT_TRUE(exit);
    // runCore passes 2000 on; a process's exit status keeps its low eight bits.
    EXPECT_EQ(exit->exitCode, tesk::core::APPLY_VACUUMED_DATABASE_EXIT_CODE & 0xff) << exit->err.toStdString();
    const QStringList lines = core.logLines();
    EXPECT_NE(lastLineOf(lines, 3914), -1);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().contains(QStringLiteral("==== END ===="))) << lines.last().toStdString();
    EXPECT_TRUE(core.groupGone());
    EXPECT_EQ(teardownLog(core), QStringLiteral("auth\n"));
}

// A batch a killed run left open is failed and blocked at the next start;
// another instance's batch in the same database is not this core's to close.
TEST_F(RunCoreIT, ABatchAKilledRunLeftOpenIsFailedAtTheNextStartAndAnotherInstancesStaysOpen)
{
    const ScratchDatabase database;
    QStringList session;
    ASSERT_NO_FATAL_FAILURE(startWithAdmin(core, database.name, session));
    const testsupport::HttpReply opened = CoreProcess::request(
        session + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), core.url(QStringLiteral("/file/batch"))});
    ASSERT_EQ(opened.status, 200) << opened.body.toStdString();
    const QString batch = backendtest::jsonBody(opened).value(QStringLiteral("batch_id")).toString();
    ASSERT_FALSE(batch.isEmpty()) << opened.body.toStdString();
    core.kill();
    ASSERT_TRUE(core.waitForExit());
    core.killGroup();

    testsupport::ClusterSession sql(database.name);
    const QStringList instance =
        sql.column(QStringLiteral("SELECT instance_id FROM scan.batch WHERE data_id = '%1'").arg(batch));
    ASSERT_EQ(instance.size(), 1) << "the batch was not stored";
    ASSERT_TRUE(sql.exec(QStringLiteral("INSERT INTO scan.batch (instance_id, data_id) VALUES (%1, 'other-instance')")
                             .arg(instance.first().toInt() + 1)));
    const QString rows = QStringLiteral("SELECT data_id || ' ' || verdict || ' ' || blocked || ' ' || open "
                                        "FROM scan.batch WHERE data_id IN ('%1', 'other-instance') ORDER BY data_id <> '%1'")
                             .arg(batch);
    ASSERT_EQ(sql.column(rows).value(0), QStringLiteral("%1 %2 true true").arg(batch).arg(int(tesk::Verdict::InProgress)));

    ASSERT_TRUE(core.start());
    // The start closes it before it serves; the first run's lines are in the same log.
    ASSERT_TRUE(core.waitForRunLog(QStringLiteral("[msgid: 158]"), 120000));
    ASSERT_TRUE(waitUntilServed(core, {"POST", "/login"}));
    const QStringList closed{QStringLiteral("%1 %2 true false").arg(batch).arg(int(tesk::Verdict::Failed)),
                             QStringLiteral("other-instance %1 true true").arg(int(tesk::Verdict::InProgress))};
    EXPECT_TRUE(testsupport::spinUntil([&] { return sql.column(rows) == closed; }, 60000));
    EXPECT_EQ(sql.column(rows), closed);
    expectCleanEndOnSigterm();
}

} // namespace runcore_it
