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

#include "support/coreprocess.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/rabbitmqtestserver.h"
#include "support/redistestserver.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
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
            if (!core->running())
                continue;
            core->terminate();
            if (!core->waitForExit(STOP_MS))
                printLogs(*core);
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
    static int coreMode(const testsupport::CoreProcess& core)
    {
        const testsupport::HttpReply reply =
            testsupport::CoreProcess::request({core.url(QStringLiteral("/status/coremode"))}, 10);
        return reply.status == 200
            ? QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("core_mode")).toInt(-1)
            : -1;
    }

    // Stores the bytes through network storage and submits them as the hub
    // does under the rule; the data id, empty after a failure (reported).
    QString submit(const QByteArray& bytes, const QString& fileName, const QString& ruleName = RULE,
                   quint64 ruleId = RULE_ID)
    {
        const QString storedId = hub.putOnStorage(bytes);
        if (storedId.isEmpty()) {
            ADD_FAILURE() << "network storage kept no copy of " << fileName.toStdString();
            return {};
        }
        const QString dataId = QUuid::createUuid().toString(QUuid::Id128);
        cachedKeys.append(dataId);
        HubSubmission file;
        file.dataId = dataId;
        file.storedId = storedId;
        file.fileName = fileName;
        file.ruleName = ruleName;
        file.ruleId = ruleId;
        if (const QString why = submitThroughHub(hub, file); !why.isEmpty()) {
            ADD_FAILURE() << fileName.toStdString() << ": " << why.toStdString();
            return {};
        }
        return dataId;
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
        QJsonObject shown;
        const bool done = testsupport::spinUntil(
            [&] {
                const testsupport::HttpReply reply = fileReply(core, dataId);
                if (reply.status != 200)
                    return false;
                shown = QJsonDocument::fromJson(reply.body).object();
                return shown.value(QStringLiteral("process_info"))
                           .toObject()
                           .value(QStringLiteral("progress_percentage"))
                    == 100;
            },
            timeoutMs, 50);
        return done ? shown : QJsonObject();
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
    // its engine kernel's resources folder holds.
    static QStringList localFiles(const testsupport::CoreProcess& core)
    {
        QStringList files;
        for (const QString& folder : QStringList{core.dataDirectory() + QStringLiteral("/nas"), core.path(QStringLiteral("tmp"))})
            files += QDir(folder).entryList(QDir::Files | QDir::Hidden);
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

    // curl's arguments that present the administrator's API key.
    static QStringList apiKey() { return testsupport::CannedCallers::as(ADMIN_APIKEY); }

    // "global/instance_name" of the instance.
    QString nameOf(const testsupport::CoreProcess& core) const
    {
        return QString::fromLatin1(&core == &coreA ? "core-a" : "core-b");
    }

    // The instance's logs and standard error, for a failed test's output.
    void printLogs(const testsupport::CoreProcess& core) const
    {
        std::cerr << nameOf(core).toStdString() << " log:\n"
                  << core.logText().toStdString() << "\nstandard error:\n"
                  << core.errorText().toStdString() << "\nnginx log:\n"
                  << core.nginxLog().toStdString() << std::endl;
    }

    std::array<testsupport::CoreProcess*, 2> cores() { return {&coreA, &coreB}; }

    // Writes an instance's folders, INI file (settings of instanceSettings()
    // over extraGlobal, extraInternal and extra) and the shared-database
    // record; empty on success.
    QString prepare(testsupport::CoreProcess& core, const QByteArray& extra = {})
    {
        core.dbMode = 2;
        if (const QString why = core.prepare(); !why.isEmpty())
            return why;
        core.extraGlobal = "instance_name=" + nameOf(core).toUtf8() + "\n";
        core.extraInternal = extra;
        if (&core == &coreA) {
            const QString ignition = core.path(QStringLiteral("ignition.conf"));
            QFile file(ignition);
            const QByteArray content = "eula=true\n[user]\nname=" + ADMIN.toUtf8() + "\npassword="
                + ADMIN_PASSWORD.toUtf8() + "\nemail=admin@example.test\napikey=" + ADMIN_APIKEY.toUtf8() + "\n";
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                return QStringLiteral("cannot write the first-start file");
            core.extraInternal += "ignition_file_location=" + QFile::encodeName(ignition) + "\n";
        }
        core.extraInternal += instanceSettings();
        QVariantMap record = testsupport::CredentialsFile::testClusterRecord(database);
        record.insert(QStringLiteral("upgrade_v2_status"), true);
        record.insert(QStringLiteral("deployment_id"), deploymentId);
        core.credentials().writeShared(record);
        core.writeIni();
        return {};
    }

    // The sections every instance shares: the cache, the broker and network
    // storage. They follow "[internal]"'s own settings in the INI file.
    QByteArray instanceSettings() const
    {
        return "[cache]\nhost=127.0.0.1\nport=" + QByteArray::number(cacheServer.port())
            + "\npassword=" + cacheServer.password().toUtf8() + "\n[broker]\nhost=127.0.0.1\nport="
            + QByteArray::number(brokerServer.port()) + "\nuser=" + brokerServer.username().toUtf8()
            + "\npassword=" + brokerServer.password().toUtf8() + "\nsecure=0\n[nas]\nhost="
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
    static QString newDeploymentId()
    {
        QString id;
        for (int i = 0; i < 6; ++i)
            id += QLatin1Char("abcdefghijklmnopqrstuvwxyz0123456789"[QRandomGenerator::global()->bounded(36)]);
        return id;
    }
};

} // namespace coretest
