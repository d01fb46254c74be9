// A hub deployment of two real cores (coretest::HubDeployment): both
// instances in database mode 2 on one database, the test Redis, the test
// RabbitMQ node and one network-storage folder, the test playing the hub.
// The deployment is started once for the suite; every case leaves it idle.

#include "hubdeployment.h"

#include "support/samplefiles.h"

#include <QtCore/QJsonArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QMap>
#include <QtCore/QThread>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <functional>

namespace hubdeployment_it {

namespace {

using coretest::HubDeployment;
using testsupport::CoreProcess;
using testsupport::HttpReply;

const QByteArray CLEAN = "A plain text file the hub hands on.\n";

QJsonObject objectOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

// The lines of the instance's log with the message id that name the data id.
int loggedFor(const CoreProcess& core, int messageId, const QString& dataId)
{
    const QString mark = QStringLiteral("[msgid: %1]").arg(messageId);
    int count = 0;
    for (const QString& line : core.logText().split(u'\n'))
        count += line.contains(mark) && line.contains(dataId);
    return count;
}

// "Message handled": the acknowledgement of a broker message.
constexpr int ACKNOWLEDGED = 4977;
// "Message rejected".
constexpr int REJECTED = 5070;
// A part of the deployment found away, and found back: the broker's, the
// shared cache's.
constexpr int BROKER_LOST = 9306;
constexpr int BROKER_REGAINED = 9307;
constexpr int CACHE_LOST = 9308;
constexpr int CACHE_REGAINED = 9309;

// Prints the logs of an instance outside the deployment's two ("core-c")
// when the case failed while it ran.
struct LogsOnFailure
{
    const HubDeployment& deployment;
    const CoreProcess& core;
    const bool failedBefore = ::testing::Test::HasFailure();
    ~LogsOnFailure()
    {
        if (!failedBefore && ::testing::Test::HasFailure())
            deployment.printLogs(core, QStringLiteral("core-c"));
    }
};

// The lines of the instance's log with the message id.
QStringList loggedLines(const CoreProcess& core, int messageId)
{
    return core.logText().split(u'\n').filter(QStringLiteral("[msgid: %1]").arg(messageId));
}

// The "status" of the part in the instance's GET "/ready?verbose=1" (a
// boolean) or GET "/health" (a text) reply, with the reply's status code.
QJsonValue partStatus(const CoreProcess& core, const QString& route, const QString& part, int& code)
{
    const HttpReply reply = CoreProcess::request({core.url(route)}, 10);
    code = reply.status;
    return objectOf(reply.body).value(part).toObject().value(QStringLiteral("status"));
}

} // namespace

class HubDeploymentCshrdMqrbIT : public coretest::HubDeploymentSuite<coretest::HubServers::Shared>
{
protected:
    static void TearDownTestSuite()
    {
        if (s_deployment) {
            // An idle instance ends cleanly on SIGTERM, nginx with it.
            for (CoreProcess* core : s_deployment->cores()) {
                if (!core->running())
                    continue;
                const std::optional<testsupport::CoreExit> exit = s_deployment->stopCore(*core);
                EXPECT_TRUE(exit && exit->exitCode == 0) << s_deployment->nameOf(*core).toStdString();
                EXPECT_TRUE(core->groupGone()) << s_deployment->nameOf(*core).toStdString();
            }
        }
        s_deployment.reset();
    }

    void SetUp() override
    {
        HubDeploymentSuite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(s_deployment->coreA.running() && s_deployment->coreB.running()) << "an instance has ended";
    }

    // The instance whose run acknowledged the data id's message, checking
    // that exactly one did so exactly once; null otherwise.
    CoreProcess* runnerOf(const QString& dataId)
    {
        CoreProcess* runner = nullptr;
        int acknowledged = 0;
        for (CoreProcess* core : deployment().cores()) {
            const int count = loggedFor(*core, ACKNOWLEDGED, dataId);
            acknowledged += count;
            if (count > 0)
                runner = core;
        }
        EXPECT_EQ(acknowledged, 1) << dataId.toStdString();
        // A run that gave the message back would have rejected it.
        for (CoreProcess* core : deployment().cores())
            EXPECT_EQ(loggedFor(*core, REJECTED, dataId), 0) << deployment().nameOf(*core).toStdString();
        return acknowledged == 1 ? runner : nullptr;
    }

    // Waits until the verdict of every data id can be read through core,
    // and until its message was acknowledged.
    void expectVerdicts(const QStringList& dataIds, const QStringList& verdicts, const CoreProcess& core)
    {
        for (int i = 0; i < dataIds.size(); ++i) {
            SCOPED_TRACE(i);
            const QJsonObject shown = deployment().waitForResult(core, dataIds.at(i));
            ASSERT_FALSE(shown.isEmpty()) << dataIds.at(i).toStdString() << " has no result through "
                                          << deployment().nameOf(core).toStdString();
            EXPECT_EQ(HubDeployment::verdictOf(shown), verdicts.at(i));
        }
        // The acknowledgement follows the result's storing.
        EXPECT_TRUE(testsupport::spinUntil(
            [&] {
                for (const QString& dataId : dataIds) {
                    int acknowledged = 0;
                    for (CoreProcess* instance : deployment().cores())
                        acknowledged += loggedFor(*instance, ACKNOWLEDGED, dataId);
                    if (acknowledged == 0)
                        return false;
                }
                return true;
            },
            HubDeployment::WAIT_MS));
    }

    // Network storage, each instance's local copies and the work queue end
    // empty.
    void expectNothingLeft()
    {
        EXPECT_TRUE(testsupport::spinUntil([&] { return deployment().storedFiles().isEmpty(); }, HubDeployment::WAIT_MS))
            << deployment().storedFiles().join(' ').toStdString();
        for (CoreProcess* core : deployment().cores()) {
            EXPECT_TRUE(testsupport::spinUntil([&] { return HubDeployment::localFiles(*core).isEmpty(); },
                                               HubDeployment::WAIT_MS))
                << deployment().nameOf(*core).toStdString() << ": "
                << HubDeployment::localFiles(*core).join(' ').toStdString();
        }
        EXPECT_TRUE(deployment().scanQueueEmpties());
    }

};

TEST_F(HubDeploymentCshrdMqrbIT, BothInstancesServeInCoreModeZeroWithEveryModuleOfTheDeploymentLoaded)
{
    const QSet<QString> expected{QStringLiteral("dbpg"), QStringLiteral("dwpg"), QStringLiteral("ekm"),
                                 QStringLiteral("auth"), QStringLiteral("cshrd"), QStringLiteral("mqrb"),
                                 QStringLiteral("nsh2")};
    for (CoreProcess* core : deployment().cores()) {
        SCOPED_TRACE(deployment().nameOf(*core).toStdString());
        EXPECT_EQ(HubDeployment::coreMode(*core), 0);
        EXPECT_EQ(CoreProcess::request({core->url(QStringLiteral("/ready"))}).status, 200);
        // A module whose set-up failed would have stopped the start.
        const QSet<QString> loaded = HubDeployment::loadedModules(*core);
        EXPECT_TRUE(loaded.contains(expected)) << QStringList(loaded.values()).join(' ').toStdString();
    }
}

TEST_F(HubDeploymentCshrdMqrbIT, EachInstanceConsumesTheScanQueueUnderTheDeploymentsIdentifierAndIsListed)
{
    const QStringList tags = deployment().scanQueueConsumers();
    ASSERT_EQ(tags.size(), 2) << tags.join(' ').toStdString();
    for (const QString& tag : tags)
        EXPECT_TRUE(tag.startsWith(deployment().deploymentId + u'.')) << tag.toStdString();
    EXPECT_NE(tags.at(0), tags.at(1));

    const int idA = deployment().instanceId(deployment().coreA);
    const int idB = deployment().instanceId(deployment().coreB);
    EXPECT_GT(idA, 0);
    EXPECT_GT(idB, 0);
    EXPECT_NE(idA, idB);
    for (CoreProcess* core : deployment().cores()) {
        SCOPED_TRACE(deployment().nameOf(*core).toStdString());
        const HttpReply reply =
            CoreProcess::request(HubDeployment::apiKey() + QStringList{core->url(QStringLiteral("/admin/status/instances"))});
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        QMap<QString, int> listed;
        for (const QJsonValue& status : objectOf(reply.body).value(QStringLiteral("statuses")).toArray())
            listed.insert(status[QStringLiteral("instance_name")].toString(), status[QStringLiteral("instance_id")].toInt());
        EXPECT_EQ(listed.value(QStringLiteral("core-a")), idA) << reply.body.toStdString();
        EXPECT_EQ(listed.value(QStringLiteral("core-b")), idB) << reply.body.toStdString();
        // Without a credential the list is refused.
        EXPECT_EQ(CoreProcess::request({core->url(QStringLiteral("/admin/status/instances"))}).status, 401);
    }
}

TEST_F(HubDeploymentCshrdMqrbIT, OneInstanceScansEachFileTheHubSendsAndEitherShowsTheVerdict)
{
    struct Case
    {
        const char* what;
        QByteArray bytes;
        const char* name;
        const char* verdict;
    };
    const Case cases[] = {
        {"the test string", testsupport::eicar(), "eicar.com", "Infected"},
        {"a clean file", CLEAN, "notes.txt", "No Threat Detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString dataId = deployment().submit(c.bytes, QString::fromLatin1(c.name));
        ASSERT_FALSE(dataId.isEmpty());
        for (CoreProcess* core : deployment().cores())
            expectVerdicts({dataId}, {QString::fromLatin1(c.verdict)}, *core);
        EXPECT_NE(runnerOf(dataId), nullptr);
        expectNothingLeft();
    }
}

TEST_F(HubDeploymentCshrdMqrbIT, FortyFilesSentAtOnceAreEachScannedOnceAndBothInstancesTakePart)
{
    constexpr int FILES = 40;
    QStringList dataIds;
    QStringList verdicts;
    for (int i = 0; i < FILES; ++i) {
        const bool infected = i % 4 == 0;
        dataIds << deployment().submit(infected ? testsupport::eicar() : CLEAN + QByteArray::number(i),
                                       QStringLiteral("many-%1").arg(i));
        ASSERT_FALSE(dataIds.last().isEmpty());
        verdicts << (infected ? QStringLiteral("Infected") : QStringLiteral("No Threat Detected"));
    }
    expectVerdicts(dataIds, verdicts, deployment().coreA);
    QMap<CoreProcess*, int> ran;
    for (const QString& dataId : dataIds) {
        CoreProcess* runner = runnerOf(dataId);
        ASSERT_NE(runner, nullptr);
        ++ran[runner];
    }
    EXPECT_GT(ran.value(&deployment().coreA), 0);
    EXPECT_GT(ran.value(&deployment().coreB), 0);
    expectNothingLeft();
}

TEST_F(HubDeploymentCshrdMqrbIT, ASessionOpenedThroughOneInstanceServesOnTheOtherUntilALogoutThere)
{
    CoreProcess& a = deployment().coreA;
    CoreProcess& b = deployment().coreB;
    const QStringList session = HubDeployment::signedIn(a);
    ASSERT_FALSE(session.isEmpty());
    const auto statusThrough = [&](const CoreProcess& core) {
        return CoreProcess::request(session + QStringList{core.url(QStringLiteral("/admin/status/instances"))}).status;
    };
    EXPECT_EQ(statusThrough(a), 200);
    EXPECT_EQ(statusThrough(b), 200);

    const HttpReply logout =
        CoreProcess::request(session + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), b.url(QStringLiteral("/logout"))});
    ASSERT_EQ(logout.status, 200) << logout.body.toStdString();
    EXPECT_EQ(statusThrough(a), 401);
    EXPECT_EQ(statusThrough(b), 401);
}

TEST_F(HubDeploymentCshrdMqrbIT, AStartWithAWrongCachePasswordOrBrokerPasswordWritesNeitherSecretAnywhere)
{
    struct Case
    {
        const char* what;
        QString cachePassword;
        QString brokerPassword;
    };
    const Case cases[] = {
        {"a wrong cache password", QStringLiteral("Cache-Secret-4711"), QString()},
        {"a wrong broker password", QString(), QStringLiteral("Broker-Secret-0815")},
    };
    HubDeployment& d = deployment();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An instance of a database of its own: it joins neither the
        // deployment's instances nor its database.
        CoreProcess core;
        const LogsOnFailure logsOnFailure{d, core};
        const QString database =
            testsupport::dbpgSetup(QStringLiteral("hubdeployment_it"), QString()).value(QStringLiteral("dbname")).toString();
        ASSERT_EQ(d.prepareInstance(core, QStringLiteral("core-c"), database,
                                    d.instanceSettings(c.cachePassword, c.brokerPassword), true),
                  QString());
        ASSERT_TRUE(core.start());
        // The modules set up without reaching their servers, and the core
        // serves; the login opens its session in the shared cache, the
        // broker client keeps trying to log in meanwhile. The first-start
        // file may be read before or after the front end starts.
        const QDeadlineTimer deadline(HubDeployment::START_MS);
        const auto made = [&] { return core.logText().contains(QStringLiteral("[msgid: 3372]")); };
        while (core.running() && !(made() && HubDeployment::coreMode(core) == 0) && !deadline.hasExpired())
            QThread::msleep(100);
        ASSERT_TRUE(made());
        ASSERT_EQ(HubDeployment::coreMode(core), 0);
        const HttpReply login = CoreProcess::request(
            {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
             QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("username"), HubDeployment::ADMIN},
                                                         {QStringLiteral("password"), HubDeployment::ADMIN_PASSWORD}})
                                   .toJson(QJsonDocument::Compact)),
             core.url(QStringLiteral("/login"))});
        // Without the cache no session opens.
        EXPECT_EQ(login.status == 200, c.cachePassword.isEmpty()) << login.status << " " << login.body.toStdString();
        const std::optional<testsupport::CoreExit> exit = d.stopCore(core);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exitCode, 0) << exit->err.toStdString();
        const QString written = core.logText() + exit->out + exit->err + core.nginxLog();
        for (const QString& secret : {c.cachePassword, c.brokerPassword, d.cacheServer.password(), d.brokerServer.password()}) {
            if (!secret.isEmpty()) {
                EXPECT_FALSE(written.contains(secret)) << written.toStdString();
            }
        }
    }
}

// An instance whose broker or shared-cache login is refused starts and
// serves, logs the refusal once as an ERROR naming the server, and answers
// readiness with 503 and that part disconnected (health shows it too). Once
// the server takes the password the instance has, the module's next attempt
// logs in: the instance is ready and uses the part, with no restart. The
// broker's row changes an account of the case's own, the cache's row the
// password of a Redis server of the case's own; the deployment's servers
// stay as they are.
TEST_F(HubDeploymentCshrdMqrbIT, ARefusedLoginIsLoggedAndNotReadyUntilTheServerTakesThePasswordThenThePartIsUsed)
{
    HubDeployment& d = deployment();
    const QString token = QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString wrong = QStringLiteral("Wrong-Secret-") + token;
    const QString accountPassword = QStringLiteral("Account-Secret-") + token;
    testsupport::RabbitTestAccount account(d.brokerServer, QStringLiteral("core-c-") + token, accountPassword);
    ASSERT_TRUE(account.created()) << account.error().toStdString();
    testsupport::RedisTestServer ownCache;
    const QString ownCachePassword = ownCache.password();

    struct Case
    {
        const char* what;
        QString part;
        HubDeployment::InstanceServers servers;
        quint16 port;
        int lost;
        int regained;
        std::function<bool(QString&)> mend;
        std::function<void(CoreProcess&)> used;
    };
    const Case cases[] = {
        {"a refused broker login", QStringLiteral("broker"), {QString(), wrong, 0, account.name()},
         d.brokerServer.port(), BROKER_LOST, BROKER_REGAINED,
         [&](QString& error) {
             const bool changed = account.setPassword(wrong);
             error = account.error();
             return changed;
         },
         [&](CoreProcess& core) {
             // The broker hands idle consumers the work queue's messages in
             // turn: of a few requests, core-c takes one and scans it.
             QString taken;
             for (int i = 0; i < 12 && taken.isEmpty(); ++i) {
                 const QString dataId =
                     d.submit(CLEAN + token.toUtf8() + QByteArray::number(i), QStringLiteral("mended-%1.txt").arg(i));
                 ASSERT_FALSE(dataId.isEmpty());
                 ASSERT_TRUE(testsupport::spinUntil(
                     [&] {
                         return loggedFor(core, ACKNOWLEDGED, dataId) + loggedFor(d.coreA, ACKNOWLEDGED, dataId)
                             + loggedFor(d.coreB, ACKNOWLEDGED, dataId)
                             > 0;
                     },
                     HubDeployment::WAIT_MS, 100))
                     << dataId.toStdString();
                 if (loggedFor(core, ACKNOWLEDGED, dataId) == 1)
                     taken = dataId;
             }
             ASSERT_FALSE(taken.isEmpty()) << "core-c took no request";
             EXPECT_EQ(HubDeployment::verdictOf(d.waitForResult(core, taken)), QStringLiteral("No Threat Detected"));
         }},
        {"a refused cache login", QStringLiteral("shared_cache"), {wrong, QString(), ownCache.port(), QString()},
         ownCache.port(), CACHE_LOST, CACHE_REGAINED,
         [&](QString& error) { return ownCache.setPassword(wrong, error); },
         // The login opens its session in the shared cache.
         [&](CoreProcess& core) { EXPECT_FALSE(HubDeployment::signedIn(core).isEmpty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A third instance of the deployment's database, which the
        // administrator core-a made already.
        CoreProcess core;
        const LogsOnFailure logsOnFailure{d, core};
        ASSERT_EQ(d.prepareInstance(core, QStringLiteral("core-c"), d.database, d.instanceSettings(c.servers)),
                  QString());
        ASSERT_TRUE(core.start());
        ASSERT_TRUE(testsupport::spinUntil(
            [&] {
                return !core.running()
                    || (HubDeployment::coreMode(core) == 0 && !loggedLines(core, c.lost).isEmpty());
            },
            HubDeployment::START_MS, 100));
        ASSERT_TRUE(core.running());
        const QString address = QStringLiteral("\"127.0.0.1:%1\"").arg(c.port);
        const QStringList refused = loggedLines(core, c.lost);
        ASSERT_EQ(refused.size(), 1) << refused.join(u'\n').toStdString();
        EXPECT_TRUE(refused.first().startsWith(QStringLiteral("[ERROR  ]"))) << refused.first().toStdString();
        EXPECT_TRUE(refused.first().contains(address)) << refused.first().toStdString();

        // The checker looks every five seconds: the first reports may
        // precede its first look at the part.
        int code = 0;
        EXPECT_TRUE(testsupport::spinUntil(
            [&] { return partStatus(core, QStringLiteral("/ready?verbose=1"), c.part, code) == QJsonValue(false); },
            HubDeployment::WAIT_MS, 200));
        EXPECT_EQ(code, 503);
        EXPECT_EQ(partStatus(core, QStringLiteral("/health"), c.part, code), QJsonValue("disconnected"));

        QString error;
        ASSERT_TRUE(c.mend(error)) << error.toStdString();
        // The module's pause between attempts grows to 30 s.
        const HttpReply ready = core.waitForServed(QStringLiteral("/ready?verbose=1"), 200, HubDeployment::WAIT_MS);
        ASSERT_EQ(ready.status, 200) << ready.body.toStdString();
        EXPECT_EQ(objectOf(ready.body).value(c.part).toObject().value(QStringLiteral("status")), QJsonValue(true));
        EXPECT_EQ(partStatus(core, QStringLiteral("/health"), c.part, code), QJsonValue("connected"));
        EXPECT_TRUE(core.waitForLog(QStringLiteral("[msgid: %1]").arg(c.regained), HubDeployment::WAIT_MS));
        c.used(core);
        EXPECT_EQ(loggedLines(core, c.lost).size(), 1);

        const std::optional<testsupport::CoreExit> exit = d.stopCore(core);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exitCode, 0) << exit->err.toStdString();
        const QString written = core.logText() + exit->out + exit->err + core.nginxLog();
        for (const QString& secret :
             {wrong, accountPassword, ownCachePassword, d.cacheServer.password(), d.brokerServer.password()})
            EXPECT_FALSE(written.contains(secret)) << written.toStdString();
    }
}

} // namespace hubdeployment_it
