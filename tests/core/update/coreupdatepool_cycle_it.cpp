// The five-second cycle of the core update pool over real stores and the
// real status manager: which events it posts with which data, what it
// resets, what it holds back while a workflow runs, and its replies. The
// events go to a recorder on the test's thread, which answers them as the
// event workflows' executors would.

#include "coreupdatepoolfixture.h"

#include "common/foundation/teskevent.h"
#include "core/coreconstants.h"
#include "core/status/corestatusmanager.h"

#include "support/eventloopwait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>

namespace coreupdatecycle_it {

using tesk::TESKEvent;
using tesk::core::CoreUpdatePoolTestAccess;
using tesk::update::PackageState;
using updatetest::Row;

// Lives on the test's thread: keeps every event the pool posts.
class Recorder : public QObject
{
public:
    void customEvent(QEvent* event) override
    {
        if (const auto* posted = dynamic_cast<const TESKEvent*>(event))
            received.append(*posted);
    }
    QList<TESKEvent> received;
};

// "NAME {json of the data}" of an event; the reply target and name follow
// when they are not the pool and the event's own name.
QString describe(const TESKEvent& event, const QObject* pool)
{
    QString text = event.event + u' '
                 + QString::fromUtf8(QJsonDocument::fromVariant(event.data).toJson(QJsonDocument::Compact));
    if (event.replyTo != pool || event.replyEvent != event.event)
        text += QStringLiteral(" (reply %1 to another)").arg(event.replyEvent);
    return text;
}

class CoreUpdatePoolCycleIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        CoreUpdatePoolIT::SetUp();
        if (HasFatalFailure())
            return;
        // Without the engine kernel's events the status manager knows only
        // the engines a test reports running.
        pool = std::make_unique<tesk::core::UpdatePool>(base, &audit, &recorder, &statusManager, nullptr, true);
        pool->init(manager(), nullptr);
        pool->start();
        ASSERT_TRUE(pool->waitForInitialized());
        CoreUpdatePoolTestAccess::stopBroadcast(*pool);
    }

    // A record with its signed package of the database interface.
    void package(int store, const char* engineId, const char* version, const char* folder, PackageState state,
                 int dbApi = 1)
    {
        const QString path = store == 1 ? av(QString::fromLatin1(folder)) : db(QString::fromLatin1(folder));
        ASSERT_TRUE(QDir().mkpath(path));
        updatetest::PackageSpec spec;
        spec.engineId = QString::fromLatin1(engineId);
        spec.version = QString::fromLatin1(version);
        spec.contentType = store == 1 ? "engine" : "database";
        spec.dbApi = dbApi;
        updatetest::writePackage(path, spec);
        insert(QList<Row>{{store, engineId, version, folder, state, 100}});
    }

    // The engine as the engine kernel reports it running.
    void running(const QString& engineId, const QString& version, bool active = true)
    {
        QVariantMap status = ekmtest::ScriptedEkm::engineStatus(1, QStringLiteral("Engine"));
        status.insert(tesk::ekm::status::engineVersion(), version);
        status.insert(tesk::ekm::status::active(), active);
        ekmtest::ScriptedEkm::registerEngines(statusManager, {{engineId, status}});
    }

    // One cycle; the events it posted, as describe gives them. The timer
    // the cycle started again stays off, so no cycle comes unasked.
    QList<QString> cycle()
    {
        CoreUpdatePoolTestAccess::runCycle(*pool);
        CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        return posted();
    }

    QList<QString> posted()
    {
        QCoreApplication::sendPostedEvents(&recorder, TESKEvent::TYPE);
        QList<QString> texts;
        for (const TESKEvent& event : std::as_const(recorder.received)) {
            texts.append(describe(event, pool.get()));
            answered.append(event);
        }
        recorder.received.clear();
        return texts;
    }

    // Answers the posted event of that name as its executor would: the data
    // sent plus "workflow.result". A later call into the pool finds it done.
    void reply(const QString& event, const QString& engineId)
    {
        for (const TESKEvent& sent : std::as_const(answered)) {
            if (sent.event != event || !sent.data.values().contains(engineId))
                continue;
            replyWith(sent.replyEvent, sent.data);
            return;
        }
        ADD_FAILURE() << "no " << event.toStdString() << " for " << engineId.toStdString();
    }
    void replyWith(const QString& event, QVariantMap data)
    {
        data.insert(QStringLiteral("workflow.result"), true);
        QCoreApplication::postEvent(pool.get(), new TESKEvent(event, data));
    }

    QString busy() { return CoreUpdatePoolTestAccess::busy(*pool); }

    void disabledWindow(bool manual)
    {
        const QVariantList always{QVariantMap{{"days", "1-7"}, {"from", 0}, {"to", 1439}}};
        pool->notify(QStringLiteral("/admin/config/update"),
                     {{"source", manual ? "manual" : "online"}, {"disabledupdate", always}});
    }

    updatetest::ScopedSignerCertificate trusted;
    Recorder recorder;
    QList<TESKEvent> answered;
    testsupport::LogCapture log;
};

const QString X = QStringLiteral("x_1_linux");

// One engine of each kind of work: x to test with its database, y's new
// database with y running, z in production but not running, w running
// without a production database.
TEST_F(CoreUpdatePoolCycleIT, EachEventCarriesItsDataAndHoldsItsEngineUntilTheReply)
{
    package(1, "x_1_linux", "2", "x2", PackageState::downloaded);
    package(2, "x_1_linux", "7", "xd7", PackageState::downloaded);
    package(1, "y_1_linux", "1", "y1", PackageState::production);
    package(2, "y_1_linux", "4", "yd4", PackageState::production);
    package(2, "y_1_linux", "5", "yd5", PackageState::downloaded);
    package(1, "z_1_linux", "3", "z3", PackageState::production);
    package(2, "z_1_linux", "3", "zd3", PackageState::production);
    package(1, "w_1_linux", "3", "w3", PackageState::production);
    running(QStringLiteral("y_1_linux"), QStringLiteral("1"));
    running(QStringLiteral("w_1_linux"), QStringLiteral("3.1"));

    const QList<QString> first{
        R"(EVENT_TEST_ENGINE {"engine":"x_1_linux","engine.state":"downloaded","engine.version":"2"})",
        R"(EVENT_TEST_DATABASE {"database":"y_1_linux","engine.state":"downloaded"})",
        R"(EVENT_UPDATE_ENGINE {"engine":"z_1_linux","engine.state":"production"})",
        R"(EVENT_REMOVE_ENGINE {"engine":"w_1_linux","engine.state":"production","version":"3.1"})"};
    EXPECT_EQ(cycle(), first);
    EXPECT_EQ(busy(), QStringLiteral("tested=x_linux;databases=y_linux;loaded=z_linux;removed=w_linux"));
    // Nothing answered yet: nothing new for any of them.
    EXPECT_EQ(cycle(), QList<QString>());

    ASSERT_TRUE(pool->reloadEngine(QStringLiteral("w_")));
    EXPECT_EQ(posted(), QList<QString>{
                            R"(EVENT_RELOAD_ENGINE_CONFIG {"engine_id":"w_1_linux","forced":true,"target_version":""})"});
    EXPECT_TRUE(pool->reloadEngine(QStringLiteral("W_")));
    EXPECT_EQ(posted(), QList<QString>());

    reply(tesk::EVENT_TEST_ENGINE, X);
    reply(tesk::EVENT_TEST_DATABASE, QStringLiteral("y_1_linux"));
    reply(tesk::EVENT_UPDATE_ENGINE, QStringLiteral("z_1_linux"));
    reply(tesk::EVENT_REMOVE_ENGINE, QStringLiteral("w_1_linux"));
    reply(tesk::EVENT_RELOAD_ENGINE_CONFIG, QStringLiteral("w_1_linux"));
    EXPECT_EQ(busy(), QStringLiteral("tested=;databases=;loaded=;removed="));
    log.sync();
    const auto finished = [](const char* text, const char* engine) {
        return QList<QString>{QStringLiteral("[DEBUG] (core.update) %1, engine='%2'")
                                  .arg(QLatin1String(text), QLatin1String(engine))};
    };
    EXPECT_EQ(updatetest::logged(log, 2639), finished("Testing engine finished", "x_1_linux"));
    EXPECT_EQ(updatetest::logged(log, 4736), finished("Testing database finished", "y_1_linux"));
    EXPECT_EQ(updatetest::logged(log, 411), finished("Load engine finished", "z_1_linux"));
    EXPECT_EQ(updatetest::logged(log, 4737), finished("Remove engine finished", "w_1_linux"));
    EXPECT_EQ(updatetest::logged(log, 4851), finished("Reload engine finished", "w_1_linux"));
    // The workflows changed nothing, so the same work comes again.
    EXPECT_EQ(cycle(), first);
}

TEST_F(CoreUpdatePoolCycleIT, ADisabledWindowLoadsOnlyUnlessTheSourceIsManual)
{
    package(1, "x_1_linux", "2", "x2", PackageState::downloaded);
    package(2, "x_1_linux", "7", "xd7", PackageState::downloaded);
    package(1, "z_1_linux", "3", "z3", PackageState::production);
    package(2, "z_1_linux", "3", "zd3", PackageState::production);
    package(1, "w_1_linux", "3", "w3", PackageState::production);
    running(QStringLiteral("w_1_linux"), QStringLiteral("3.1"));

    disabledWindow(false);
    CoreUpdatePoolTestAccess::runCycle(*pool);
    // The cycle ends with its timer started again also here.
    EXPECT_TRUE(CoreUpdatePoolTestAccess::broadcastTimer(*pool).active);
    CoreUpdatePoolTestAccess::stopBroadcast(*pool);
    EXPECT_EQ(posted(), QList<QString>{R"(EVENT_UPDATE_ENGINE {"engine":"z_1_linux","engine.state":"production"})"});
    log.sync();
    EXPECT_EQ(updatetest::logged(log, 1200),
              QList<QString>{"[DEBUG] (core.update) Package testing aborted because current time is disabled"});
    EXPECT_EQ(log.countId(469), 0);

    reply(tesk::EVENT_UPDATE_ENGINE, QStringLiteral("z_1_linux"));
    disabledWindow(true);
    EXPECT_EQ(cycle(),
              (QList<QString>{
                  R"(EVENT_TEST_ENGINE {"engine":"x_1_linux","engine.state":"downloaded","engine.version":"2"})",
                  R"(EVENT_UPDATE_ENGINE {"engine":"z_1_linux","engine.state":"production"})",
                  R"(EVENT_REMOVE_ENGINE {"engine":"w_1_linux","engine.state":"production","version":"3.1"})"}));
    log.sync();
    EXPECT_EQ(log.countId(1200), 1);
}

// Failed packages come back as downloaded by the rule that fits them first.
TEST_F(CoreUpdatePoolCycleIT, FailedPackagesAreResetByTheirFirstRuleOnce)
{
    // a: one database both downloaded and temporarily failed.
    package(2, "a_1_linux", "2", "ad2", PackageState::downloaded);
    package(2, "a_1_linux", "1", "ad1", PackageState::temporarily_failed);
    // b: a new database for a permanently failed engine.
    package(1, "b_1_linux", "1", "b1", PackageState::permanently_failed);
    package(2, "b_1_linux", "2", "bd2", PackageState::downloaded);
    // c: an engine to try again; d: a new engine for a failed database.
    package(1, "c_1_linux", "1", "c1", PackageState::temporarily_failed);
    package(1, "d_1_linux", "2", "d2", PackageState::downloaded);
    package(2, "d_1_linux", "1", "dd1", PackageState::permanently_failed);
    // e: a new database for an engine in production that is not active; f:
    // the same for an active engine, and g for a disabled one.
    package(1, "e_1_linux", "1", "e1", PackageState::production);
    package(2, "e_1_linux", "2", "ed2", PackageState::downloaded);
    package(1, "f_1_linux", "1", "f1", PackageState::production);
    package(2, "f_1_linux", "2", "fd2", PackageState::downloaded);
    package(1, "g_1_linux", "1", "g1", PackageState::disabled);
    package(2, "g_1_linux", "2", "gd2", PackageState::downloaded);
    running(QStringLiteral("e_1_linux"), QStringLiteral("1"), false);
    running(QStringLiteral("f_1_linux"), QStringLiteral("1"));

    CoreUpdatePoolTestAccess::runCycle(*pool);
    log.sync();
    const auto ids = [&](quint64 id) {
        QStringList found;
        for (const QString& line : updatetest::logged(log, id))
            found.append(line.section(QStringLiteral("id='"), 1).chopped(1));
        return found;
    };
    EXPECT_EQ(ids(4734), QStringList{"a_1_linux"});
    EXPECT_EQ(ids(985), QStringList{"b_1_linux"});
    EXPECT_EQ(ids(1840), QStringList{"e_1_linux"});
    EXPECT_EQ(ids(4735), QStringList{"c_1_linux"});
    EXPECT_EQ(ids(986), QStringList{"d_1_linux"});
    EXPECT_EQ(states(1), QStringLiteral("b1=1,c1=1,d2=1,e1=1,f1=3,g1=9"));
    EXPECT_TRUE(states(2).contains(QStringLiteral("dd1=1")));
    EXPECT_EQ(ids(1840).count(QStringLiteral("a_1_linux")), 0);
}

struct PairingCase
{
    const char* name;
    // Database interface of the downloaded engine, the downloaded and the
    // production database of x (0: no such package).
    int engine;
    int downloadedDatabase;
    int productionDatabase;
    QList<QString> events;
    QList<QString> skipped;
};

void PrintTo(const PairingCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdateCyclePairingIT : public CoreUpdatePoolCycleIT, public testing::WithParamInterface<PairingCase>
{
};

const QString TEST_X = R"(EVENT_TEST_ENGINE {"engine":"x_1_linux","engine.state":"downloaded","engine.version":"2"})";

TEST_P(CoreUpdateCyclePairingIT, OnlyPackagesWithAPartnerAreTested)
{
    const PairingCase& c = GetParam();
    if (c.engine)
        package(1, "x_1_linux", "2", "x2", PackageState::downloaded, c.engine);
    if (c.downloadedDatabase)
        package(2, "x_1_linux", "7", "xd7", PackageState::downloaded, c.downloadedDatabase);
    if (c.productionDatabase)
        package(2, "x_1_linux", "6", "xd6", PackageState::production, c.productionDatabase);
    EXPECT_EQ(cycle(), c.events);
    log.sync();
    QList<QString> skipped = updatetest::logged(log, 409) + updatetest::logged(log, 410);
    EXPECT_EQ(skipped, c.skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdateCyclePairingIT,
    testing::Values(
        PairingCase{"EngineAndDatabaseOfOneIdGiveOneEngineTest", 1, 1, 0, {TEST_X}, {}},
        PairingCase{"EngineWithOnlyAProductionDatabase", 1, 0, 1, {TEST_X}, {}},
        PairingCase{"DatabaseWithoutACompatibleEngine",
                    1,
                    2,
                    0,
                    {},
                    {"[DEBUG] (core.update) Not testing database as there is no compatible engine, id='x_1_linux'",
                     "[DEBUG] (core.update) Not testing engine as there is no compatible database, id='x_1_linux', "
                     "version='2'"}},
        PairingCase{"EngineWithNeitherDatabase",
                    1,
                    0,
                    0,
                    {},
                    {"[DEBUG] (core.update) Not testing engine as there is no compatible database, id='x_1_linux', "
                     "version='2'"}}),
    testsupport::rowName<PairingCase>);

TEST_F(CoreUpdatePoolCycleIT, AnUnansweredTestHoldsBackEveryVersionOfThatEngine)
{
    package(1, "x_1_linux", "2", "x2", PackageState::downloaded);
    package(2, "x_1_linux", "7", "xd7", PackageState::downloaded);
    EXPECT_EQ(cycle(), QList<QString>{TEST_X});
    // Another interface number and version of x, and x's own production
    // engine that is not running.
    package(1, "x_2_linux", "3", "x3", PackageState::downloaded);
    package(2, "x_2_linux", "8", "xd8", PackageState::downloaded);
    package(1, "x_1_linux", "1", "x1", PackageState::production);
    EXPECT_EQ(cycle(), QList<QString>());
    reply(tesk::EVENT_TEST_ENGINE, X);
    // Then one version of x again, whichever the store gives first.
    const QList<QString> next = cycle();
    ASSERT_EQ(next.size(), 1);
    EXPECT_TRUE(next.first().startsWith(QStringLiteral(R"(EVENT_TEST_ENGINE {"engine":"x_)"))) << next.first().toStdString();
}

TEST_F(CoreUpdatePoolCycleIT, ARunningEngineWithoutItsProductionDatabaseIsRemovedWithItsRunningVersionAndABuiltInOneStays)
{
    package(1, "x_1_linux", "2", "x2", PackageState::production);
    package(2, "x_1_linux", "7", "xd7", PackageState::production);
    running(X, QStringLiteral("2.0.1"));
    // An engine of the kernel's own, which came in no package.
    running(QStringLiteral("builtin_1_linux"), QStringLiteral("1.0"));
    EXPECT_EQ(cycle(), QList<QString>());
    testsupport::runSql(dbpg, QStringLiteral("DELETE FROM engine.package WHERE folder = 'xd7'"));
    EXPECT_EQ(cycle(), QList<QString>{
                           R"(EVENT_REMOVE_ENGINE {"engine":"x_1_linux","engine.state":"production","version":"2.0.1"})"});
}

TEST_F(CoreUpdatePoolCycleIT, AReplyClearsTheRunningCustomPackageOnlyForThatVeryEngineId)
{
    pool->setRunningCustomPackage(QStringLiteral("c_2_linux"));
    // Another interface number of the same engine, then the engine id itself.
    for (const QString& event : {tesk::EVENT_TEST_ENGINE, tesk::EVENT_UPDATE_ENGINE, tesk::EVENT_REMOVE_ENGINE})
        replyWith(event, {{"engine", "c_1_linux"}});
    replyWith(tesk::EVENT_TEST_DATABASE, {{"database", "c_1_linux"}});
    replyWith(tesk::EVENT_RELOAD_ENGINE_CONFIG, {{"engine_id", "c_1_linux"}});
    EXPECT_EQ(CoreUpdatePoolTestAccess::runningCustomPackage(*pool), QStringLiteral("c_2_linux"));
    replyWith(tesk::EVENT_TEST_DATABASE, {{"database", "c_2_linux"}});
    EXPECT_EQ(CoreUpdatePoolTestAccess::runningCustomPackage(*pool), QString());
    pool->setRunningCustomPackage(QStringLiteral("c_2_linux"));
    replyWith(tesk::EVENT_REPORT_STATISTIC_INFO, {{"engine", "c_2_linux"}});
    replyWith(QStringLiteral("EVENT_SOMETHING_ELSE"), {{"engine", "c_2_linux"}});
    EXPECT_EQ(CoreUpdatePoolTestAccess::runningCustomPackage(*pool), QStringLiteral("c_2_linux"));
    replyWith(tesk::EVENT_RELOAD_ENGINE_CONFIG, {{"engine_id", "c_2_linux"}});
    EXPECT_EQ(CoreUpdatePoolTestAccess::runningCustomPackage(*pool), QString());
}

// The cycle runs on its timer: a short period stands for the five seconds.
TEST_F(CoreUpdatePoolCycleIT, TheTimerRunsTheCycleAgainAfterEachOne)
{
    package(1, "z_1_linux", "3", "z3", PackageState::production);
    package(2, "z_1_linux", "3", "zd3", PackageState::production);
    CoreUpdatePoolTestAccess::setBroadcastInterval(*pool, 20);
    QList<QString> events;
    ASSERT_TRUE(testsupport::spinUntil([&] {
        events += posted();
        if (!events.isEmpty() && busy() == QStringLiteral("tested=;databases=;loaded=z_linux;removed="))
            reply(tesk::EVENT_UPDATE_ENGINE, QStringLiteral("z_1_linux"));
        return events.size() >= 2;
    }, 20000));
    EXPECT_EQ(events.first(), R"(EVENT_UPDATE_ENGINE {"engine":"z_1_linux","engine.state":"production"})");
    CoreUpdatePoolTestAccess::stopBroadcast(*pool);
}

} // namespace coreupdatecycle_it
