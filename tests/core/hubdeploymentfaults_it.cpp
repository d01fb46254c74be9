// A hub deployment of two real cores (coretest::HubDeployment) under what
// breaks it: an archive whose members travel through network storage and
// the broker, the shared cache and the broker stopped and started again
// (around scans and archives in flight), core-b stopped or killed while
// scans and archive members run. The deployment is its own and runs on the
// restartable servers of an outage suite; a case that stops a server starts
// it again, also when it fails, and a case finds both instances running.

#include "hubdeployment.h"
#include "rulechange.h"

#include "support/samplefiles.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace hubdeploymentfaults_it {

namespace {

using coretest::HubDeployment;
using testsupport::CoreProcess;

const QString INFECTED = QStringLiteral("Infected");
const QString CLEAN = QStringLiteral("No Threat Detected");

// Log ids: the message acknowledged, the message rejected, the cached
// request values that could not be read.
const QString ACKNOWLEDGED = QStringLiteral("[msgid: 4977]");
const QString REJECTED = QStringLiteral("[msgid: 5070]");
const QString CACHE_FAILED = QStringLiteral("[msgid: 5080]");
// A scan started.
const QString SCAN_STARTED = QStringLiteral("[msgid: 3491]");
// A request delivered again after its scan had finished, only settled.
const QString FINISHED_ALREADY = QStringLiteral("[msgid: 9141]");
const QString SCAN_TIMEOUT_OPTION = QStringLiteral("scan.filescan.global_scan_timeout");

// Runs the action when it goes: a server a case stopped is started again
// also when an assertion ends the case early.
class OnExit
{
public:
    explicit OnExit(std::function<void()> action)
        : m_action(std::move(action))
    {
    }
    ~OnExit() { m_action(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> m_action;
};

// Keeps a test server stopped while it lives and starts it again when it
// goes, also when an assertion ends the case early; restart() starts it
// sooner, as the case's own step.
template<typename Server>
class StoppedServer
{
public:
    explicit StoppedServer(Server& server)
        : m_server(server)
    {
        m_server.stop();
    }
    ~StoppedServer()
    {
        if (!m_restarted) {
            QString log;
            EXPECT_TRUE(m_server.restart(log)) << log.toStdString();
        }
    }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

    bool restart(QString& log)
    {
        m_restarted = true;
        return m_server.restart(log);
    }

private:
    Server& m_server;
    bool m_restarted = false;
};

QByteArray noise(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return bytes;
}

// Holds the writes that finish the requests of one instance: a trigger of
// the test's makes each update of scan.file that gives one of the
// instance's requests its duration wait for an advisory lock that a session
// of the test holds until release(). The instance's runs then stay unfinished
// and their messages unacknowledged, however fast its scans are. The lock
// goes before the trigger: dropping the trigger waits for the writes it holds.
class HeldFinishes
{
public:
    HeldFinishes(const QVariantMap& setup, int instance)
        : m_trigger(setup,
                    QStringLiteral("CREATE FUNCTION public.test_held_finish() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                   "BEGIN IF NEW.instance_id = %1 AND OLD.duration IS NULL AND NEW.duration IS NOT NULL "
                                   "THEN PERFORM pg_advisory_xact_lock_shared(%2); END IF; RETURN NEW; END $$; "
                                   "CREATE TRIGGER test_held_finish BEFORE UPDATE ON scan.file FOR EACH ROW "
                                   "EXECUTE FUNCTION public.test_held_finish()")
                        .arg(instance)
                        .arg(KEY),
                    QStringLiteral("DROP TRIGGER IF EXISTS test_held_finish ON scan.file; "
                                   "DROP FUNCTION IF EXISTS public.test_held_finish()"))
        , m_lock(setup, KEY)
    {
    }

    bool held() const { return m_lock.held(); }
    void release() { m_lock.release(); }

    // How many of the instance's writes wait for the lock.
    int waiting() const { return m_lock.waiters(); }

private:
    static constexpr int KEY = 4714;

    const testsupport::ScopedSql m_trigger;
    testsupport::HeldAdvisoryLock m_lock;
};

} // namespace

class HubDeploymentFaultsCshrdOutageMqrbOutageIT : public coretest::HubDeploymentSuite<coretest::HubServers::Restartable>
{
protected:
    static void SetUpTestSuite()
    {
        HubDeploymentSuite::SetUpTestSuite();
        if (s_deployment && s_failed.isEmpty())
            s_failed = distributeArchives();
    }

    // Turns the rule's distributed-archive option on; empty on success.
    static QString distributeArchives()
    {
        return setRuleOption(QStringLiteral("process_info.distributed_archive"), true);
    }

    // Sets an option of the rule through core-a's REST interface, as an
    // administrator would, and waits until core-b, which shares the
    // configuration database, shows it too (an option given its default
    // value is shown as none); empty on success.
    static QString setRuleOption(const QString& option, const QJsonValue& value, bool isDefault = false)
    {
        HubDeployment& d = *s_deployment;
        const auto rule = [&](CoreProcess& core) {
            const testsupport::HttpReply reply =
                CoreProcess::request(HubDeployment::apiKey() + QStringList{core.url(QStringLiteral("/admin/config/rule"))});
            const QJsonDocument listed = QJsonDocument::fromJson(reply.body);
            const QJsonArray items =
                listed.isArray() ? listed.array() : listed.object().value(QStringLiteral("items")).toArray();
            for (const QJsonValue& item : items) {
                if (item.toObject().value(QStringLiteral("name")).toString() == HubDeployment::RULE)
                    return item.toObject();
            }
            return QJsonObject();
        };
        const QJsonObject item = rule(d.coreA);
        if (item.isEmpty())
            return QStringLiteral("core-a lists no rule \"%1\"").arg(HubDeployment::RULE);
        const coretest::RuleChange change = coretest::ruleChange(item, option, value);
        const testsupport::HttpReply put = CoreProcess::request(
            HubDeployment::apiKey()
            + QStringList{QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                          QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                          QString::fromUtf8(change.body), d.coreA.url(change.path)});
        if (put.status != 200)
            return QStringLiteral("PUT of the rule answered %1: %2").arg(put.status).arg(QString::fromUtf8(put.body));
        QJsonValue shownValue;
        const bool shown = testsupport::spinUntil(
            [&] {
                shownValue = rule(d.coreB).value(QStringLiteral("option_values")).toObject().value(option);
                return shownValue == value || (isDefault && shownValue.isUndefined());
            },
            HubDeployment::WAIT_MS, 100);
        if (shown)
            return {};
        return QStringLiteral("core-b shows the rule's option \"%1\" as %2 after %3 answered %4")
            .arg(option, QString::fromUtf8(QJsonDocument(QJsonArray{shownValue}).toJson(QJsonDocument::Compact)),
                 QString::fromUtf8(change.body), QString::fromUtf8(put.body));
    }

    void SetUp() override
    {
        HubDeploymentSuite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A case that stopped an instance leaves it to the next one to start.
        for (CoreProcess* core : deployment().cores()) {
            if (!core->running()) {
                ASSERT_EQ(deployment().startCore(*core), QString());
            }
        }
    }

    // The lines of both instances' logs (every run of each) that hold both texts.
    int loggedTogether(const QString& id, const QString& dataId)
    {
        int count = 0;
        for (CoreProcess* core : deployment().cores()) {
            for (const QString& line : core->logText().split(u'\n'))
                count += line.contains(id) && line.contains(dataId) ? 1 : 0;
        }
        return count;
    }

    // The message of the data id was acknowledged once, by either instance.
    // A run acknowledges its message after its result is complete and shown:
    // the count is read once the line is there.
    void expectAcknowledgedOnce(const QString& dataId)
    {
        EXPECT_TRUE(testsupport::spinUntil([&] { return loggedTogether(ACKNOWLEDGED, dataId) >= 1; },
                                           HubDeployment::WAIT_MS, 50))
            << dataId.toStdString();
        EXPECT_EQ(loggedTogether(ACKNOWLEDGED, dataId), 1) << dataId.toStdString();
    }

    // The verdict through the instance once the scan is complete; empty
    // when it did not complete in time.
    QString verdictThrough(CoreProcess& core, const QString& dataId)
    {
        return HubDeployment::verdictOf(deployment().waitForResult(core, dataId));
    }

    // Stores the bytes through network storage and makes their request as
    // the hub does, without sending it (HubDeployment::sendToBroker); the
    // data id, empty after a failure (reported).
    QString prepared(const QByteArray& bytes, const QString& fileName)
    {
        QString dataId;
        const QString why = deployment().trySubmit(bytes, fileName, dataId, HubDeployment::RULE,
                                                   HubDeployment::RULE_ID, false);
        EXPECT_EQ(why, QString()) << fileName.toStdString();
        return why.isEmpty() ? dataId : QString();
    }

    // The data ids of requests that the instance has taken over and not finished.
    QStringList unfinishedAt(int instance, const QStringList& dataIds)
    {
        const QString listed = testsupport::runSql(
            deployment().hub.setup,
            QStringLiteral("SELECT string_agg(data_id, ' ') FROM scan.file WHERE instance_id = %1 AND duration IS NULL "
                           "AND data_id IN ('%2')")
                .arg(QString::number(instance), dataIds.join(QStringLiteral("', '"))));
        return listed.split(u' ', Qt::SkipEmptyParts);
    }

    // Whether the instance that is stopping has cancelled both its consumers
    // (those of one set-up, which their tags share) of the deployment's
    // consumers before the stop. The broker delivers it no more then, and
    // its stop asks its runs to stop right after, with two calls inside the
    // process: a run let go now still has its write to end, five blocks to
    // run and its acknowledgement to send through the module's thread.
    bool consumersCancelled(const QStringList& before)
    {
        const QStringList now = deployment().deploymentConsumers();
        const auto setUpOf = [](const QString& tag) { return tag.section(u'.', 0, 1); };
        for (const QString& tag : before) {
            const QString setUp = setUpOf(tag);
            if (std::none_of(now.cbegin(), now.cend(), [&](const QString& one) { return setUpOf(one) == setUp; }))
                return true;
        }
        return false;
    }

    // Holds core-b's runs unfinished, sends scans until core-b has taken one
    // and its run waits to write the finished scan, stops core-b with
    // SIGTERM and lets its runs go on once its stop has cancelled its
    // consumers, so that core-b holds, unacknowledged, the messages its stop
    // interrupts. It keeps sending until core-b has ended. Every scan sent
    // ends with a verdict through core-a and is settled once; what core-b
    // held unfinished and had not settled, core-a settled: it scanned it,
    // or, where core-b's scan had ended before the stop, only acknowledged
    // it. Returns how many core-a settled for core-b.
    int stopCoreBWhileBusy()
    {
        const int coreB = deployment().instanceId(deployment().coreB);
        if (coreB <= 0) {
            ADD_FAILURE() << "core-b is not registered";
            return 0;
        }
        HeldFinishes held(deployment().hub.setup, coreB);
        if (!held.held()) {
            ADD_FAILURE() << "the lock that holds core-b's runs was not taken";
            return 0;
        }
        QStringList dataIds;
        // The requests core-b was seen to have taken over and not finished.
        QSet<QString> heldByB;
        const auto sendOne = [&] {
            const QString dataId = deployment().submit(noise(1048576), QStringLiteral("noise-%1.bin").arg(dataIds.size()));
            if (dataId.isEmpty())
                return false;
            dataIds.append(dataId);
            for (const QString& held : unfinishedAt(coreB, dataIds))
                heldByB.insert(held);
            return true;
        };
        const QDeadlineTimer busy(HubDeployment::WAIT_MS);
        while (heldByB.isEmpty() && !busy.hasExpired()) {
            if (!sendOne())
                return 0;
        }
        if (heldByB.isEmpty()) {
            ADD_FAILURE() << "core-b took no request";
            return 0;
        }
        if (!testsupport::spinUntil([&] { return held.waiting() > 0; }, HubDeployment::WAIT_MS, 20)) {
            ADD_FAILURE() << "no run of core-b's came to write its finished scan";
            return 0;
        }
        const QStringList consumers = deployment().deploymentConsumers();
        if (consumers.size() != 4) {
            ADD_FAILURE() << "not two consumers per instance: " << consumers.join(' ').toStdString();
            return 0;
        }

        deployment().coreB.terminate();
        const QDeadlineTimer stopping(HubDeployment::STOP_MS);
        while (deployment().coreB.running() && !stopping.hasExpired()) {
            if (held.held() && consumersCancelled(consumers))
                held.release();
            if (!sendOne())
                return 0;
        }
        held.release();
        const std::optional<testsupport::CoreExit> exit = deployment().coreB.waitForExit(HubDeployment::STOP_MS);
        if (!exit)
            return 0;
        EXPECT_EQ(exit->exitCode, 0) << exit->err.toStdString();

        for (const QString& dataId : dataIds) {
            EXPECT_EQ(verdictThrough(deployment().coreA, dataId), CLEAN) << dataId.toStdString();
            expectAcknowledgedOnce(dataId);
        }
        // What core-b held unfinished and had not settled, core-a settled: it
        // scanned it, or, where core-b's scan had ended before the stop, only
        // acknowledged it.
        const QString coreA = QString::number(deployment().instanceId(deployment().coreA));
        const QStringList acknowledgedByA = deployment().coreA.logText().split(u'\n').filter(ACKNOWLEDGED);
        const QStringList acknowledgedByB = deployment().coreB.logText().split(u'\n').filter(ACKNOWLEDGED);
        const QStringList settledOnlyByA = deployment().coreA.logText().split(u'\n').filter(FINISHED_ALREADY);
        int movedToA = 0;
        for (const QString& dataId : std::as_const(heldByB)) {
            if (!acknowledgedByB.filter(dataId).isEmpty())
                continue;
            ++movedToA;
            EXPECT_FALSE(acknowledgedByA.filter(dataId).isEmpty()) << dataId.toStdString();
            const QString ranAt = testsupport::runSql(
                deployment().hub.setup, QStringLiteral("SELECT instance_id FROM scan.file WHERE data_id = '%1'").arg(dataId));
            if (ranAt != coreA) {
                EXPECT_EQ(ranAt, QString::number(coreB)) << dataId.toStdString();
                EXPECT_FALSE(settledOnlyByA.filter(dataId).isEmpty()) << dataId.toStdString();
            }
        }
        return movedToA;
    }

    // The zip of three members, one of them infected, that the archive cases
    // submit.
    static QByteArray threeMembers()
    {
        QTemporaryDir folder;
        if (!folder.isValid())
            return {};
        return testsupport::writtenArchive(folder.filePath(QStringLiteral("three.zip")),
                                           {{QStringLiteral("notes.txt"), "nothing to see here\n", {}},
                                            {QStringLiteral("eicar.com"), testsupport::eicar(), {}},
                                            {QStringLiteral("data.bin"), noise(65536), {}}});
    }

    // The instance that took the request over; 0 while none has.
    int takenBy(const QString& dataId)
    {
        const int instance = testsupport::runSql(deployment().hub.setup,
                                                 QStringLiteral("SELECT instance_id FROM scan.file WHERE data_id = '%1'")
                                                     .arg(dataId))
                                 .toInt();
        const int a = deployment().instanceId(deployment().coreA);
        const int b = deployment().instanceId(deployment().coreB);
        return instance == a || instance == b ? instance : 0;
    }

    // The archives' members the instance has taken over and not finished.
    QStringList unfinishedMembersAt(int instance, const QStringList& archives)
    {
        const QString listed = testsupport::runSql(
            deployment().hub.setup,
            QStringLiteral("SELECT string_agg(c.data_id, ' ') FROM scan.file a JOIN scan.archive_link l "
                           "ON l.archive_request_id = a.request_id JOIN scan.file c ON c.instance_id = l.instance_id "
                           "AND c.request_id = l.request_id WHERE a.data_id IN ('%1') AND c.instance_id = %2 "
                           "AND c.duration IS NULL")
                .arg(archives.join(QStringLiteral("', '")), QString::number(instance)));
        return listed.split(u' ', Qt::SkipEmptyParts);
    }

    // The archive ended through the instance, and not allowed: a verdict
    // other than clean, "Blocked".
    void expectEndedBlocked(CoreProcess& core, const QString& dataId)
    {
        const QJsonObject shown = deployment().waitForResult(core, dataId);
        ASSERT_FALSE(shown.isEmpty()) << deployment().nameOf(core).toStdString() << ": " << dataId.toStdString()
                                      << " never ended";
        EXPECT_NE(HubDeployment::verdictOf(shown), CLEAN) << dataId.toStdString();
        EXPECT_EQ(shown.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")).toString(),
                  QStringLiteral("Blocked"))
            << dataId.toStdString();
    }

    // Nothing of the hub's files is left: network storage holds none, and no
    // instance keeps a local copy.
    void expectNothingLeft()
    {
        EXPECT_TRUE(testsupport::spinUntil([&] { return deployment().storedFiles().isEmpty(); },
                                           HubDeployment::WAIT_MS, 50))
            << deployment().storedFiles().join(' ').toStdString();
        for (CoreProcess* core : deployment().cores()) {
            EXPECT_TRUE(testsupport::spinUntil([&] { return HubDeployment::localFiles(*core).isEmpty(); },
                                               HubDeployment::WAIT_MS, 50))
                << deployment().nameOf(*core).toStdString() << ": "
                << HubDeployment::localFiles(*core).join(' ').toStdString();
        }
    }
};

// The archive's members are stored in network storage and sent to the
// broker as requests of their own, which either instance scans; the
// archive's run waits for them all and keeps the one verdict.
TEST_F(HubDeploymentFaultsCshrdOutageMqrbOutageIT, AnArchiveExtractedAcrossTheInstancesIsInfectedWithItsThreeChildrenListedByEither)
{
    const QByteArray zip = threeMembers();
    ASSERT_FALSE(zip.isEmpty());
    const QString dataId = deployment().submit(zip, QStringLiteral("three.zip"));
    ASSERT_FALSE(dataId.isEmpty());

    const QMap<QString, QString> expected{{"data.bin", CLEAN}, {"eicar.com", INFECTED}, {"notes.txt", CLEAN}};
    QStringList children;
    for (CoreProcess* core : deployment().cores()) {
        SCOPED_TRACE(deployment().nameOf(*core).toStdString());
        EXPECT_EQ(verdictThrough(*core, dataId), INFECTED);
        // The listing may lag behind the verdict while the last child is linked.
        QMap<QString, QString> listed;
        children.clear();
        testsupport::spinUntil(
            [&] {
                listed.clear();
                children.clear();
                const QJsonArray files = deployment()
                                             .waitForResult(*core, dataId)
                                             .value(QStringLiteral("extracted_files"))
                                             .toObject()
                                             .value(QStringLiteral("files_in_archive"))
                                             .toArray();
                for (const QJsonValue& file : files) {
                    const QJsonObject child = file.toObject();
                    listed.insert(child.value(QStringLiteral("display_name")).toString(),
                                  child.value(QStringLiteral("scan_all_result_a")).toString());
                    children.append(child.value(QStringLiteral("data_id")).toString());
                }
                return listed == expected;
            },
            HubDeployment::WAIT_MS, 100);
        EXPECT_EQ(listed, expected);
        // The children route lists the members from the shared database,
        // wherever they were scanned.
        const testsupport::HttpReply reply = CoreProcess::request(
            HubDeployment::apiKey() + QStringList{core->url(QStringLiteral("/file/%1/children").arg(dataId))});
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QJsonObject page = QJsonDocument::fromJson(reply.body).object();
        QStringList routed;
        for (const QJsonValue& child : page.value(QStringLiteral("details")).toArray())
            routed.append(child.toObject().value(QStringLiteral("data_id")).toString());
        EXPECT_EQ(page.value(QStringLiteral("total")).toInt(), 3) << reply.body.toStdString();
        EXPECT_EQ(QSet<QString>(routed.cbegin(), routed.cend()), QSet<QString>(children.cbegin(), children.cend()));
    }
    // Each child came as a message of its own and was settled once, by
    // whichever instance took it; so was the archive.
    ASSERT_EQ(children.size(), 3);
    for (const QString& child : children + QStringList{dataId}) {
        expectAcknowledgedOnce(child);
        EXPECT_EQ(loggedTogether(REJECTED, child), 0) << child.toStdString();
    }
    expectNothingLeft();
}

// While Redis is away a delivered request cannot be read: the message's
// definition requeues it once and drops the redelivery. Neither instance
// stops, and once Redis is back (empty) new scans go through.
TEST_F(HubDeploymentFaultsCshrdOutageMqrbOutageIT, WhileRedisIsDownARequestIsRequeuedOnceThenDroppedAndScansSucceedAfterItsRestart)
{
    testsupport::RedisTestServer& cache = deployment().cacheServer;
    const QString lost = QUuid::createUuid().toString(QUuid::Id128);
    {
        QString restartLog;
        StoppedServer stopped(cache);
        // Sending needs only the broker.
        ASSERT_TRUE(deployment().sendToBroker(lost));
        EXPECT_TRUE(testsupport::spinUntil([&] { return loggedTogether(REJECTED, lost) >= 2; },
                                           HubDeployment::WAIT_MS, 50));
        EXPECT_EQ(loggedTogether(CACHE_FAILED, lost), 2);
        for (CoreProcess* core : deployment().cores()) {
            EXPECT_TRUE(core->running()) << deployment().nameOf(*core).toStdString();
        }
        ASSERT_TRUE(stopped.restart(restartLog)) << restartLog.toStdString();
    }

    const QString infected = deployment().submit(testsupport::eicar(), QStringLiteral("eicar.com"));
    const QString clean = deployment().submit("nothing to see here\n", QStringLiteral("notes.txt"));
    ASSERT_FALSE(infected.isEmpty());
    ASSERT_FALSE(clean.isEmpty());
    for (CoreProcess* core : deployment().cores()) {
        SCOPED_TRACE(deployment().nameOf(*core).toStdString());
        EXPECT_EQ(verdictThrough(*core, infected), INFECTED);
        EXPECT_EQ(verdictThrough(*core, clean), CLEAN);
        EXPECT_TRUE(core->running());
    }
    // The dropped request never came back.
    EXPECT_EQ(loggedTogether(REJECTED, lost), 2);
    EXPECT_TRUE(deployment().scanQueueEmpties());
    expectNothingLeft();
}

// The broker's node goes and comes back with its data: neither instance
// stops, each connects again within its pause, declares its queues again
// and takes the scans sent once the node is back; the scans sent just
// before it went are each scanned and settled once.
TEST_F(HubDeploymentFaultsCshrdOutageMqrbOutageIT, AfterTheBrokerIsStoppedAndStartedAgainBothInstancesTakeScansAgain)
{
    testsupport::RabbitTestServer& broker = deployment().brokerServer;
    QMap<QString, QString> sentBefore;
    for (int i = 0; i < 4; ++i) {
        const bool infected = i % 2 == 0;
        const QString dataId = deployment().submit(infected ? testsupport::eicar() : noise(262144),
                                                   QStringLiteral("before-%1.bin").arg(i));
        ASSERT_FALSE(dataId.isEmpty());
        sentBefore.insert(dataId, infected ? INFECTED : CLEAN);
    }
    {
        QString restartLog;
        StoppedServer stopped(broker);
        for (CoreProcess* core : deployment().cores()) {
            EXPECT_TRUE(core->running()) << deployment().nameOf(*core).toStdString();
        }
        ASSERT_TRUE(stopped.restart(restartLog)) << restartLog.toStdString();
    }

    // The hub's own client connects again within its pause too: its first
    // sends may still find it without a connection.
    const QString dataId = prepared(testsupport::eicar(), QStringLiteral("eicar.com"));
    ASSERT_FALSE(dataId.isEmpty());
    ASSERT_TRUE(testsupport::spinUntil([&] { return deployment().sendToBroker(dataId); },
                                       HubDeployment::WAIT_MS, 200));
    for (CoreProcess* core : deployment().cores()) {
        SCOPED_TRACE(deployment().nameOf(*core).toStdString());
        EXPECT_EQ(verdictThrough(*core, dataId), INFECTED);
        EXPECT_TRUE(core->running());
    }
    expectAcknowledgedOnce(dataId);
    // An acknowledgement sent as the node went may be lost with it: the
    // message then comes again and is only settled, never scanned twice.
    for (auto it = sentBefore.cbegin(); it != sentBefore.cend(); ++it) {
        EXPECT_EQ(verdictThrough(deployment().coreA, it.key()), it.value()) << it.key().toStdString();
        EXPECT_TRUE(testsupport::spinUntil([&] { return loggedTogether(ACKNOWLEDGED, it.key()) >= 1; },
                                           HubDeployment::WAIT_MS, 50))
            << it.key().toStdString();
        EXPECT_EQ(loggedTogether(SCAN_STARTED, it.key()), 1) << it.key().toStdString();
    }
    // Both consume again, each with a consumer of the deployment.
    QStringList consumers;
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            consumers = deployment().scanQueueConsumers();
            return consumers.size() == 2;
        },
        HubDeployment::WAIT_MS, 100))
        << consumers.join(' ').toStdString();
    for (const QString& tag : consumers)
        EXPECT_TRUE(tag.startsWith(deployment().deploymentId + u'.')) << tag.toStdString();
    // And each its broadcast queue, declared anew on the restarted node.
    EXPECT_TRUE(testsupport::spinUntil([&] { return deployment().deploymentConsumers().size() == 4; },
                                       HubDeployment::WAIT_MS, 100))
        << deployment().deploymentConsumers().join(' ').toStdString();
    EXPECT_TRUE(deployment().scanQueueEmpties());
    expectNothingLeft();
}

// SIGTERM to core-b while both run scans: it ends with status 0, and what it
// had taken and not acknowledged goes back to the broker and on to core-a,
// so every scan the hub sent ends with a verdict, settled once.
TEST_F(HubDeploymentFaultsCshrdOutageMqrbOutageIT, CoreBStoppedWhileScansRunEndsWithStatusZeroAndCoreAFinishesWhatItHeld)
{
    EXPECT_GT(stopCoreBWhileBusy(), 0) << "core-b settled everything it held before it stopped";
    EXPECT_TRUE(deployment().scanQueueEmpties());
    expectNothingLeft();
}

// SIGKILL of core-b while it scans an archive's members: nothing of core-b
// reports them, yet every archive ends, never allowed, and core-a is left
// with no run unfinished.
TEST_F(HubDeploymentFaultsCshrdOutageMqrbOutageIT, CoreBKilledWhileItScansMembersLeavesEveryArchiveEndedAndBlocked)
{
    const int coreB = deployment().instanceId(deployment().coreB);
    ASSERT_GT(coreB, 0);
    const QByteArray zip = threeMembers();
    ASSERT_FALSE(zip.isEmpty());
    // A member core-b had scanned but not reported is only settled where
    // it is delivered again: its archive ends by the rule's scan time-out,
    // which the case waits out whole. A quarter of a minute is still many
    // times what the scan of a small member takes on a loaded machine, and
    // a member that took longer would leave its archive blocked all the same.
    ASSERT_EQ(setRuleOption(SCAN_TIMEOUT_OPTION, 0.25), QString());
    const OnExit restore([&] { EXPECT_EQ(setRuleOption(SCAN_TIMEOUT_OPTION, 10, true), QString()); });
    QStringList archives;
    {
        HeldFinishes held(deployment().hub.setup, coreB);
        ASSERT_TRUE(held.held());
        // Archives until core-b holds a member of one, its finish waiting.
        const QDeadlineTimer busy(HubDeployment::WAIT_MS);
        while (!busy.hasExpired() && archives.size() < 8
               && (held.waiting() == 0 || unfinishedMembersAt(coreB, archives).isEmpty())) {
            const QString dataId = deployment().submit(zip, QStringLiteral("three-%1.zip").arg(archives.size()));
            ASSERT_FALSE(dataId.isEmpty());
            archives.append(dataId);
            testsupport::spinUntil(
                [&] { return held.waiting() > 0 && !unfinishedMembersAt(coreB, archives).isEmpty(); }, 3000, 50);
        }
        ASSERT_FALSE(unfinishedMembersAt(coreB, archives).isEmpty()) << "core-b scanned no member";
        deployment().coreB.killGroup();
        held.release();
    }
    for (const QString& dataId : std::as_const(archives))
        expectEndedBlocked(deployment().coreA, dataId);
    const int coreA = deployment().instanceId(deployment().coreA);
    EXPECT_TRUE(testsupport::spinUntil([&] { return unfinishedMembersAt(coreA, archives).isEmpty(); },
                                       HubDeployment::WAIT_MS, 100))
        << unfinishedMembersAt(coreA, archives).join(' ').toStdString();
    EXPECT_TRUE(deployment().scanQueueEmpties());
}

// Redis goes for about 10 s while an archive's members are out: their
// verdicts cannot be read, the archive is never allowed on its own result
// and ends; once Redis is back (empty) new archives end right.
TEST_F(HubDeploymentFaultsCshrdOutageMqrbOutageIT, ARedisOutageWhileMembersRunNeverLetsTheArchiveBeAllowed)
{
    testsupport::RedisTestServer& cache = deployment().cacheServer;
    const QByteArray zip = threeMembers();
    ASSERT_FALSE(zip.isEmpty());
    const QString dataId = deployment().submit(zip, QStringLiteral("three.zip"));
    ASSERT_FALSE(dataId.isEmpty());
    // A request the cache cannot give is dropped at its intake: the archive
    // must have been taken first.
    ASSERT_TRUE(testsupport::spinUntil([&] { return takenBy(dataId) != 0; }, HubDeployment::WAIT_MS, 10));
    {
        QString restartLog;
        StoppedServer stopped(cache);
        // Down for about 10 s: the condition only ends it early when the
        // archive ended before the cache went.
        testsupport::spinUntil(
            [&] { return !deployment().waitForResult(deployment().coreA, dataId, 1).isEmpty(); }, 10000, 200);
        ASSERT_TRUE(stopped.restart(restartLog)) << restartLog.toStdString();
    }
    for (CoreProcess* core : deployment().cores()) {
        SCOPED_TRACE(deployment().nameOf(*core).toStdString());
        expectEndedBlocked(*core, dataId);
    }

    const QString after = deployment().submit(zip, QStringLiteral("three-after.zip"));
    ASSERT_FALSE(after.isEmpty());
    for (CoreProcess* core : deployment().cores()) {
        SCOPED_TRACE(deployment().nameOf(*core).toStdString());
        EXPECT_EQ(verdictThrough(*core, after), INFECTED);
        EXPECT_TRUE(core->running());
    }
}

} // namespace hubdeploymentfaults_it
