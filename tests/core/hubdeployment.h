#pragma once

// A hub deployment of two real cores: the core program run twice as
// testsupport::CoreProcess runs it ("core-a" and "core-b", each in its own
// private mount namespace with its own INI file, folders, REST port and
// nginx), both in database mode 2 on one database of the test cluster (the
// same shared-database record), the same test Redis, the same test RabbitMQ
// node and one network-storage folder. The test plays the hub on a
// coretest::ScanHarness of its own in the same database.

#include "hubside.h"
#include "scanharness.h"

#include "common/extension/mqrbwire.h"
#include "support/coreprocess.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/rabbitmqtestserver.h"
#include "support/redistestserver.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <optional>

namespace coretest {

// The deployment's servers, its hub and its two instances. Made and started
// once per suite (SetUpTestSuite), stopped in TearDownTestSuite; everything
// is called from the test's thread. The servers are the test's (the shared
// ones, or the restartable ones of an outage suite) and outlive the
// deployment.
class HubDeployment
{
public:
    // The administrator the first-start file of core-a makes, in the
    // deployment's database for both instances; the API key every request
    // of apiKey() carries.
    static inline const QString ADMIN = QStringLiteral("admin");
    static inline const QString ADMIN_PASSWORD = QStringLiteral("Quill,Hub-3141!");
    static inline const QString ADMIN_APIKEY = QStringLiteral("0123456789abcdef0123456789abcdef0b1c");
    // The rule of the instances' default policy that the hub names.
    static inline const QString RULE = QStringLiteral("Default");
    static constexpr quint64 RULE_ID = 1;
    // A start runs the whole normal start-up, nginx among it.
    static constexpr int START_MS = 180000;
    static constexpr int WAIT_MS = 120000;
    static constexpr int STOP_MS = 120000;
    // The longest pause of every broker client between two attempts to
    // connect.
    static constexpr int BROKER_PAUSE_MS = 1000;

    HubDeployment(testsupport::RedisTestServer& cache, testsupport::RabbitTestServer& broker)
        : cacheServer(cache)
        , brokerServer(broker)
        , deploymentId(newDeploymentId())
    {
    }
    HubDeployment(const HubDeployment&) = delete;
    HubDeployment& operator=(const HubDeployment&) = delete;
    ~HubDeployment() { stop(); }

    // Why this machine cannot run a deployment; empty when it can.
    static QString unavailable()
    {
        if (const QString why = testsupport::CoreProcess::unavailable(); !why.isEmpty())
            return why;
        return ScanHarness::unavailable();
    }

    // The hub, then core-a (which reads the first-start file), then core-b,
    // each waited to core mode 0. Empty on success, otherwise what failed
    // (and the logs went to standard error).
    QString start()
    {
        if (!sharedFolder.isValid())
            return QStringLiteral("no temporary folder");
        // The hub first: its start empties the scan and user tables of the
        // database, which the instances then fill.
        hub.dbpgSettings.insert(QStringLiteral("dbname"), database);
        hub.dbMode = 2;
        hub.instanceName = QStringLiteral("hub");
        hub.withNetworkStorage = true;
        hub.networkStorageHost = sharedFolder.path();
        hub.sharedCacheSetup = cacheServer.setup();
        hub.brokerSetup = brokerServer.setup(deploymentId);
        // After an outage the clients are back within a second, not their
        // pause of up to 30 s.
        hub.brokerSetup.insert(tesk::mqrb::setting::longestPause(), BROKER_PAUSE_MS);
        if (const QString why = hub.start(QStringLiteral("hubdeployment_it"), oneRulePolicy(RULE_ID, RULE));
            !why.isEmpty())
            return QStringLiteral("the hub: ") + why;
        // The hub only sends: it takes no message of the work queue.
        hub.broker->deinit();
        for (testsupport::CoreProcess* core : cores()) {
            if (const QString why = prepare(*core); !why.isEmpty())
                return nameOf(*core) + QStringLiteral(": ") + why;
            if (const QString why = startCore(*core); !why.isEmpty())
                return why;
        }
        return {};
    }

    // Stops both instances (SIGTERM, waited for) and the hub; safe to call twice.
    void stop()
    {
        for (testsupport::CoreProcess* core : cores()) {
            if (core->running())
                stopCore(*core);
        }
        for (const QString& key : std::as_const(cachedKeys)) {
            if (hub.sharedCache)
                hub.sharedCache->removeCachingKey(key);
        }
        cachedKeys.clear();
        hub.stop();
    }

    // Starts a prepared instance (again) and waits for core mode 0 and
    // "/ready"; empty when it serves, otherwise what failed (and its logs
    // went to standard error).
    QString startCore(testsupport::CoreProcess& core)
    {
        const QString name = nameOf(core);
        if (!core.start())
            return name + QStringLiteral(": the core program did not start");
        const QDeadlineTimer deadline(START_MS);
        while (coreMode(core) != 0) {
            if (!core.running() || deadline.hasExpired()) {
                printLogs(core);
                return name + QStringLiteral(": no core mode 0; it %1")
                                  .arg(core.running() ? QStringLiteral("still runs") : QStringLiteral("ended"));
            }
            QThread::msleep(100);
        }
        const testsupport::HttpReply ready =
            core.waitForServed(QStringLiteral("/ready"), 200, int(qMax<qint64>(deadline.remainingTime(), 1000)));
        if (ready.status != 200) {
            printLogs(core);
            return name + QStringLiteral(": not ready: %1 %2").arg(ready.status).arg(QString::fromUtf8(ready.body));
        }
        // Core-a makes the administrator after it serves.
        if (&core == &coreA && !core.waitForLog(QStringLiteral("[msgid: 3372]"), START_MS)) {
            printLogs(core);
            return name + QStringLiteral(": the first-start file made no administrator");
        }
        return {};
    }

    // SIGTERM and the wait for the end; nothing when it did not end in time
    // (a failure then).
    std::optional<testsupport::CoreExit> stopCore(testsupport::CoreProcess& core)
    {
        core.terminate();
        std::optional<testsupport::CoreExit> exit = core.waitForExit(STOP_MS);
        if (!exit)
            printLogs(core);
        return exit;
    }

    // The core mode "/status/coremode" reports; -1 without an answer.
    static int coreMode(const testsupport::CoreProcess& core) { return core.coreMode(); }

    // Stores the bytes through network storage and submits them as the hub
    // does under the rule; the data id, empty after a failure (reported).
    QString submit(const QByteArray& bytes, const QString& fileName, const QString& ruleName = RULE,
                   quint64 ruleId = RULE_ID)
    {
        QString dataId;
        if (const QString why = trySubmit(bytes, fileName, dataId, ruleName, ruleId); !why.isEmpty()) {
            ADD_FAILURE() << fileName.toStdString() << ": " << why.toStdString();
            return {};
        }
        return dataId;
    }

    // The same, for a hub that may fail (a server being down): empty on
    // success, otherwise what failed. dataId is set once the request was
    // made, also when only its sending failed (sendToBroker() again).
    // Without send the request is made and left for sendToBroker().
    QString trySubmit(const QByteArray& bytes, const QString& fileName, QString& dataId,
                      const QString& ruleName = RULE, quint64 ruleId = RULE_ID, bool send = true)
    {
        dataId.clear();
        const QString storedId = hub.putOnStorage(bytes);
        if (storedId.isEmpty())
            return QStringLiteral("network storage kept no copy");
        const QString id = QUuid::createUuid().toString(QUuid::Id128);
        cachedKeys.append(id);
        HubSubmission file;
        file.dataId = id;
        file.storedId = storedId;
        file.fileName = fileName;
        file.ruleName = ruleName;
        file.ruleId = ruleId;
        file.send = send;
        const QString why = submitThroughHub(hub, file);
        if (why.isEmpty() || why == HUB_SEND_FAILED)
            dataId = id;
        return why;
    }

    // Sends the data id of a request the hub made to the broker's work
    // queue once more; whether the hub's block took that way.
    bool sendToBroker(const QString& dataId)
    {
        return runHubBlock(hub, QStringLiteral("SendScanRequestToBroker"), {{"data_id", "&data_id"}},
                           {{"data_id", dataId}});
    }

    // The request of the data id as the deployment's scan database holds it
    // (through the hub's); null when there is none.
    std::unique_ptr<tesk::core::ScanRequest> storedRequest(const QString& dataId) const
    {
        return hub.scanDb->queryScanRequest(dataId);
    }

    // The instance id register.instance gives each instance's name.
    int instanceId(const testsupport::CoreProcess& core) const
    {
        QVariantMap setup = testsupport::dbpgSetup(QStringLiteral("unused"), QString());
        setup.insert(QStringLiteral("dbname"), database);
        return testsupport::runSql(setup, QStringLiteral("SELECT instance_id FROM register.instance WHERE instance_name = '%1'")
                                              .arg(nameOf(core)))
            .toInt();
    }

    // The consumer tags of the broker's work queue (rabbitmqctl
    // list_consumers); empty when it cannot be asked (reported).
    QStringList scanQueueConsumers() const
    {
        QStringList tags;
        for (const QStringList& row : brokerRows({QStringLiteral("list_consumers"), QStringLiteral("queue_name"),
                                                  QStringLiteral("consumer_tag")})) {
            if (row.size() == 2 && row.at(0) == tesk::mqrb::workQueueName())
                tags << row.at(1);
        }
        return tags;
    }

    // The consumer tags of the deployment's consumers on any queue, the work
    // queue's and each instance's broadcast queue's; empty when the node
    // cannot be asked (reported).
    QStringList deploymentConsumers() const
    {
        QStringList tags;
        for (const QStringList& row : brokerRows({QStringLiteral("list_consumers"), QStringLiteral("consumer_tag")})) {
            if (row.size() == 1 && row.at(0).startsWith(deploymentId + u'.'))
                tags << row.at(0);
        }
        return tags;
    }

    // The messages of the work queue ready and unacknowledged (rabbitmqctl
    // list_queues); -1 when it cannot be asked.
    int scanQueueMessages() const
    {
        for (const QStringList& row : brokerRows({QStringLiteral("list_queues"), QStringLiteral("name"),
                                                  QStringLiteral("messages")})) {
            if (row.size() == 2 && row.at(0) == tesk::mqrb::workQueueName())
                return row.at(1).toInt();
        }
        return -1;
    }

    // Until the work queue holds no message, ready or unacknowledged; false
    // when it still held some after WAIT_MS (the count then reported). An
    // acknowledgement is not answered: the node may count it a little after
    // the instance has logged it.
    bool scanQueueEmpties() const
    {
        int messages = -1;
        if (testsupport::spinUntil([&] { return (messages = scanQueueMessages()) == 0; }, WAIT_MS, 100))
            return true;
        ADD_FAILURE() << "the work queue holds " << messages << " messages";
        return false;
    }

    // The answer of GET "/file/<id>" through the instance's nginx, with the
    // administrator's API key.
    testsupport::HttpReply fileReply(const testsupport::CoreProcess& core, const QString& dataId) const
    {
        return testsupport::CoreProcess::request(apiKey() + QStringList{core.url(QStringLiteral("/file/") + dataId)});
    }

    // Polls GET "/file/<id>" through the instance until the processing is
    // complete; the answer then, empty when the deadline (ms) passed first.
    QJsonObject waitForResult(const testsupport::CoreProcess& core, const QString& dataId, int timeoutMs = WAIT_MS) const
    {
        return core.waitForFinishedFile(apiKey(), dataId, timeoutMs);
    }

    // The overall verdict of an answer of GET "/file/<id>".
    static QString verdictOf(const QJsonObject& shown)
    {
        return shown.value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_all_result_a")).toString();
    }

    // The files network storage holds.
    QStringList storedFiles() const
    {
        return QDir(sharedFolder.path() + QStringLiteral("/files")).entryList(QDir::Files);
    }

    // What an instance keeps of network storage's files locally, and what
    // its engine kernel's resources folder holds (paths below the
    // instance's folder).
    static QStringList localFiles(const testsupport::CoreProcess& core)
    {
        QStringList files;
        const QDir root(core.path(QString()));
        for (const QString& folder : QStringList{core.dataDirectory() + QStringLiteral("/nas"),
                                                 core.path(QStringLiteral("tmp/resources"))}) {
            QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << root.relativeFilePath(it.next());
        }
        return files;
    }

    // The extension modules the running instance has loaded (the libraries
    // "libyvo<name>.so" mapped into its process).
    static QSet<QString> loadedModules(const testsupport::CoreProcess& core)
    {
        QSet<QString> names;
        QFile maps(QStringLiteral("/proc/%1/maps").arg(core.pid()));
        if (core.pid() <= 0 || !maps.open(QIODevice::ReadOnly))
            return names;
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const int at = line.lastIndexOf("/libyvo");
            if (at >= 0 && line.endsWith(".so"))
                names.insert(QString::fromUtf8(line.mid(at + 7, line.size() - at - 10)));
        }
        return names;
    }

    // The administrator's login session through the instance (POST
    // "/login"): curl's arguments with its cookie and token; empty after a
    // failure (reported).
    static QStringList signedIn(const testsupport::CoreProcess& core)
    {
        const testsupport::HttpReply reply = testsupport::CoreProcess::request(
            {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
             QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("username"), ADMIN},
                                                         {QStringLiteral("password"), ADMIN_PASSWORD}})
                                   .toJson(QJsonDocument::Compact)),
             core.url(QStringLiteral("/login"))});
        const QByteArray cookie = reply.header("set-cookie").split(';').value(0);
        const QString token = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("yvo-csrf-token")).toString();
        if (reply.status != 200 || !cookie.startsWith("session_id_quillon=") || token.isEmpty()) {
            ADD_FAILURE() << "no login: " << reply.status << " " << reply.body.toStdString();
            return {};
        }
        return {QStringLiteral("-H"), QStringLiteral("Cookie: ") + QString::fromLatin1(cookie), QStringLiteral("-H"),
                QStringLiteral("yvo-csrf-token: ") + token};
    }

    // curl's arguments that present the administrator's API key.
    static QStringList apiKey() { return testsupport::CannedCallers::as(ADMIN_APIKEY); }

    // "global/instance_name" of the instance.
    QString nameOf(const testsupport::CoreProcess& core) const
    {
        return QString::fromLatin1(&core == &coreA ? "core-a" : "core-b");
    }

    // The instance's logs and standard error, for a failed test's output;
    // name for an instance outside the two.
    void printLogs(const testsupport::CoreProcess& core, const QString& name = {}) const
    {
        std::cerr << (name.isEmpty() ? nameOf(core) : name).toStdString() << " log:\n"
                  << core.logText().toStdString() << "\nstandard error:\n"
                  << core.errorText().toStdString() << "\nnginx log:\n"
                  << core.nginxLog().toStdString() << std::endl;
    }

    std::array<testsupport::CoreProcess*, 2> cores() { return {&coreA, &coreB}; }

    // Writes an instance's folders, INI file (settings of instanceSettings()
    // after extraInternal) and the shared-database record; empty on success.
    QString prepare(testsupport::CoreProcess& core, const QByteArray& extra = {})
    {
        return prepareInstance(core, nameOf(core), database, extra + instanceSettings());
    }

    // The same for an instance of that name outside the two on the
    // database given, with the settings after "[internal]"'s own; core-a, or
    // an instance that makesAdministrator, reads the first-start file that
    // makes the administrator.
    QString prepareInstance(testsupport::CoreProcess& core, const QString& name, const QString& databaseName,
                            const QByteArray& settings, bool makesAdministrator = false)
    {
        core.dbMode = 2;
        if (const QString why = core.prepare(); !why.isEmpty())
            return why;
        core.extraGlobal = "instance_name=" + name.toUtf8() + "\n";
        core.extraInternal.clear();
        if ((&core == &coreA || makesAdministrator)
            && !core.writeFirstStartFile(ADMIN, ADMIN_PASSWORD, QStringLiteral("admin@example.test"), ADMIN_APIKEY))
            return QStringLiteral("cannot write the first-start file");
        core.extraInternal += settings;
        QVariantMap record = testsupport::CredentialsFile::testClusterRecord(databaseName);
        record.insert(QStringLiteral("upgrade_v2_status"), true);
        record.insert(QStringLiteral("deployment_id"), deploymentId);
        core.credentials().writeShared(record);
        core.writeIni();
        return {};
    }

    // The servers and accounts of an instance's settings where they are not
    // the deployment's: an empty or zero field takes the deployment's.
    struct InstanceServers
    {
        QString cachePassword;
        QString brokerPassword;
        quint16 cachePort = 0;
        QString brokerUser;
    };

    // The sections every instance shares: the cache, the broker and network
    // storage, with the servers' passwords or the ones given.
    QByteArray instanceSettings(const QString& cachePassword = {}, const QString& brokerPassword = {}) const
    {
        return instanceSettings(InstanceServers{cachePassword, brokerPassword, 0, QString()});
    }

    QByteArray instanceSettings(const InstanceServers& given) const
    {
        const QString cacheSecret = given.cachePassword.isEmpty() ? cacheServer.password() : given.cachePassword;
        const QString brokerSecret = given.brokerPassword.isEmpty() ? brokerServer.password() : given.brokerPassword;
        const quint16 cachePort = given.cachePort != 0 ? given.cachePort : cacheServer.port();
        const QString brokerUser = given.brokerUser.isEmpty() ? brokerServer.username() : given.brokerUser;
        return "[cache]\nhost=127.0.0.1\nport=" + QByteArray::number(cachePort) + "\npassword=" + cacheSecret.toUtf8()
            + "\n[broker]\nhost=127.0.0.1\nport=" + QByteArray::number(brokerServer.port()) + "\nuser="
            + brokerUser.toUtf8() + "\npassword=" + brokerSecret.toUtf8() + "\nsecure=0\nlongest_reconnect_pause_ms="
            + QByteArray::number(BROKER_PAUSE_MS) + "\n[nas]\nhost="
            + QFile::encodeName(sharedFolder.path()) + "\nworker_count=2\n";
    }

    testsupport::RedisTestServer& cacheServer;
    testsupport::RabbitTestServer& brokerServer;
    // Six lower-case characters, shared by both instances' records.
    const QString deploymentId;
    const QString database = testsupport::dbpgSetup(QStringLiteral("hubdeployment_it"), QString())
                                 .value(QStringLiteral("dbname"))
                                 .toString();
    QTemporaryDir sharedFolder;
    ScanHarness hub{QStringLiteral(HUB_COPIES_DIR "/hub")};
    testsupport::CoreProcess coreA;
    testsupport::CoreProcess coreB;
    // Data ids whose values the hub cached; removed at the stop.
    QStringList cachedKeys;

private:
    // The tab-separated rows rabbitmqctl prints for the arguments, without
    // its headers.
    QList<QStringList> brokerRows(const QStringList& arguments) const
    {
        QString output;
        const int status = brokerServer.control(QStringList{QStringLiteral("-q"), QStringLiteral("--no-table-headers")} + arguments, output);
        QList<QStringList> rows;
        if (status != 0) {
            ADD_FAILURE() << "rabbitmqctl " << arguments.join(' ').toStdString() << ": " << status << " "
                          << output.toStdString();
            return rows;
        }
        for (const QString& line : output.split(u'\n', Qt::SkipEmptyParts))
            rows << line.split(u'\t');
        return rows;
    }

    static QString newDeploymentId()
    {
        QString id;
        for (int i = 0; i < 6; ++i)
            id += QLatin1Char("abcdefghijklmnopqrstuvwxyz0123456789"[QRandomGenerator::global()->bounded(36)]);
        return id;
    }
};

// Which test servers a suite's deployment runs on: the process's shared ones,
// or the restartable ones of an outage suite (its name holds "CshrdOutage"
// and "MqrbOutage"), which its cases may stop and start again.
enum class HubServers { Shared, Restartable };

// The fixture of a suite whose cases share one deployment: SetUpTestSuite
// starts it on the servers chosen, TearDownTestSuite stops it; a case is
// skipped where no deployment can run and fails where it did not start, and
// a failed case prints both instances' logs.
template<HubServers Servers>
class HubDeploymentSuite : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_unavailable = HubDeployment::unavailable();
        if (!s_unavailable.isEmpty())
            return;
        testsupport::RedisServers* cacheServers = testsupport::redisServers();
        testsupport::RabbitServers* brokerServers = testsupport::rabbitServers();
        constexpr bool restartable = Servers == HubServers::Restartable;
        testsupport::RedisTestServer* cache =
            !cacheServers ? nullptr : restartable ? cacheServers->restartable.get() : cacheServers->shared.get();
        testsupport::RabbitTestServer* broker =
            !brokerServers ? nullptr : restartable ? brokerServers->restartable.get() : brokerServers->shared.get();
        if (!cache || !broker) {
            s_failed = QStringLiteral("no test Redis server or RabbitMQ node");
            return;
        }
        s_deployment = std::make_unique<HubDeployment>(*cache, *broker);
        s_failed = s_deployment->start();
    }

    static void TearDownTestSuite() { s_deployment.reset(); }

    void SetUp() override
    {
        if (!s_unavailable.isEmpty())
            GTEST_SKIP() << s_unavailable.toStdString();
        ASSERT_EQ(s_failed, QString());
    }

    void TearDown() override
    {
        if (HasFailure() && s_deployment) {
            for (testsupport::CoreProcess* core : s_deployment->cores())
                s_deployment->printLogs(*core);
        }
    }

    static HubDeployment& deployment() { return *s_deployment; }

    static inline std::unique_ptr<HubDeployment> s_deployment;
    static inline QString s_unavailable;
    static inline QString s_failed;
};

} // namespace coretest
