/*
 * Runs the configuration store against a PostgreSQL cluster and checks the rows it writes, its
 * cache, its recorded change times, its log lines and what its listeners are told. The database
 * lives as long as the suite, while module, listener registry and store are rebuilt per test, so
 * tests build keys from their own names. A test changes data either through the store or in a
 * separate session, whose change comes back as an event on a module thread. Since those events are
 * asynchronous, a test waits for a listener, or drains the events, before it asserts that nothing
 * happened.
 */
#include "rest/baseconfig.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/hashutils.h"
#include "rest/configdb.h"

#include "recordinglistener.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

using tesk::Extension::ExtensionManager;
using tesk::rest::BaseConfig;
using tesk::rest::ConfigDb;
using testsupport::RecordingListener;
using testsupport::spinUntil;

namespace {

const QString SESSION = QStringLiteral("/admin/config/session");
// The path decides where a value is kept: this one goes to a row per instance, the two external
// paths below to item tables, and the keys made by uniqueKey to shared rows.
const QString SSL = QStringLiteral("/admin/config/ssl");
const QString SCANNERS = QStringLiteral("/admin/config/external/scanners");
const QString ACTIONS = QStringLiteral("/admin/config/external/actions");
// Listeners to scanner changes register under this name instead of the scanners' path, and they
// are told it with an empty map.
const QString SCANNERS_UPDATED = QStringLiteral("on_external_scanner_updated_in_cache");

// The using-declaration gives insertListener public access, so a test can register a listener
// without going through the store.
class ListenedConfigDb : public ConfigDb
{
public:
    using ConfigDb::insertListener;
};

// The store with one seam: a write the test hands over runs on the test's
// thread between the next item read of that thread and its store, as
// another thread's write can in a running core. Reads of the module's
// event thread pass untouched.
class InterleavingBaseConfig : public BaseConfig
{
public:
    // Must be constructed on the test's thread, because that thread is the one whose reads are
    // counted and intercepted.
    explicit InterleavingBaseConfig(ConfigDb* configDb)
        : BaseConfig(configDb)
        , m_thread(QThread::currentThread())
    {
    }

    // Holds one write at a time: a second call before the next read replaces the first.
    void runAfterNextRead(std::function<void()> write) { m_write = std::move(write); }
    // Item reads of the test's thread so far.
    int reads() const { return m_reads; }

    // Takes effect inside the store because the store's own refreshes and cache misses reach this
    // override through virtual dispatch.
    QString FetchExternalItems(const QString& key) override
    {
        // The read is finished before the pending write runs, so the document shows the items as
        // they were before that write.
        const QString document = BaseConfig::FetchExternalItems(key);
        // Leaving here before touching m_reads and m_write keeps both confined to one thread,
        // which is why they need no lock.
        if (QThread::currentThread() != m_thread)
            return document;
        // Counted before the write runs; reads that the write itself makes on this thread add to
        // the count as well.
        ++m_reads;
        // The member is emptied before the call, so if the write reads items too, the nested call
        // finds nothing to run and the recursion ends.
        if (m_write)
            std::exchange(m_write, {})();
        // By now this document may be out of date; the caller gets it all the same, which is the
        // situation the store has to cope with.
        return document;
    }

private:
    QThread* const m_thread;
    std::function<void()> m_write;
    int m_reads = 0;
};

// The real database module on the test cluster, set up afresh for every test
// (its teardown ends the store's subscriptions) on a database of the suite.
class BaseConfigIT : public testing::Test
{
protected:
    // Runs once for the suite, so parameter rows written by one test are still there for the next.
    static void SetUpTestSuite()
    {
        // An empty map means that there is no cluster; SetUp turns that into a failure of each
        // test.
        s_setup = testsupport::dbpgSetup(QStringLiteral("baseconfig_it"), QStringLiteral("params-it"));
    }

    void SetUp() override
    {
        // A fatal failure here makes the framework skip the test body but still run TearDown,
        // which therefore has to cope with a null manager and store.
        ASSERT_FALSE(s_setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        m_manager = std::make_unique<ExtensionManager>(QList<QString>{QStringLiteral("dbpg")},
                                                       QStringLiteral(QUILLON_MODULE_DIR));
        // The module has to be up before the store is initialised with the manager, since the
        // deletions below already go through the database.
        m_manager->init({{QStringLiteral("dbpg"), s_setup}});
        m_store = std::make_unique<InterleavingBaseConfig>(&m_configDb);
        m_store->init(m_manager.get());
        // Every test starts with empty item lists.
        for (const QString& table :
             {QStringLiteral("shared_external_scanner"), QStringLiteral("shared_external_action")}) {
            QString error;
            // Goes through the store's own import call, so it also relies on these two tables
            // being accepted there. The refused cases in the last test use the same function name
            // with another table.
            m_store->callImportFuction(QStringLiteral("utils.deleteAllRecords"), {QStringLiteral("setup"), table},
                                       error);
            ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        }
    }

    void TearDown() override
    {
        // No event reaches the store once the module is down.
        tearDownModule();
        // The store was handed a raw pointer to the manager, so it is released first.
        m_store.reset();
        m_manager.reset();
    }

    // Can be called twice: a test may take the module down midway to make database calls fail, and
    // TearDown then calls it again without a second deinit.
    void tearDownModule()
    {
        // The manager is null when SetUp stopped for want of a cluster.
        if (m_manager && !m_tornDown)
            m_manager->deinit();
        m_tornDown = true;
    }

    // Runs a statement in a session of its own, as another core would.
    QString run(const QString& statement) { return testsupport::runSql(s_setup, statement); }

    // A key that no other test uses.
    QString uniqueKey(const QString& name) const
    {
        // For example, the name "echo" in the test TheEchoOfOurOwnWritesChangesNothing gives
        // "/test/TheEchoOfOurOwnWritesChangesNothing/echo".
        return QStringLiteral("/test/%1/%2")
            .arg(QString::fromUtf8(testing::UnitTest::GetInstance()->current_test_info()->name()), name);
    }

    // A change of another instance, with the time it passed.
    void changeElsewhere(const QString& key, const QString& value, qulonglong time)
    {
        // The upsert bypasses the store, so the store learns of the new value and time through the
        // database's event, or by reading the row after a cache miss.
        run(QStringLiteral("INSERT INTO setup.shared_parameter (key, value, last_time) VALUES ('%1', '%2', %3) "
                           "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, last_time = EXCLUDED.last_time")
                .arg(key, value)
                .arg(time));
    }

    // Events of one session arrive in order: once a later change of another
    // key has been told, every earlier event has been handled.
    void drainEvents()
    {
        RecordingListener sentinel;
        // The counter gives each call a fresh key, so the wait cannot be satisfied by an earlier
        // sentinel, and the small time 1 still counts as a change because the store has no time
        // for that key.
        const QString key = uniqueKey(QStringLiteral("sentinel%1").arg(++m_sentinels));
        m_configDb.insertListener(key, &sentinel);
        changeElsewhere(key, QStringLiteral("{\"s\":1}"), 1);
        // A fatal assertion in a helper returns from the helper alone: the calling test is marked
        // as failed but goes on.
        ASSERT_TRUE(sentinel.waitFor(1)) << "the sentinel change was not told";
    }

    static inline QVariantMap s_setup;
    std::unique_ptr<ExtensionManager> m_manager;
    // Declared before the store, which keeps a pointer to it, so that it is destroyed after the
    // store.
    ListenedConfigDb m_configDb;
    std::unique_ptr<InterleavingBaseConfig> m_store;
    bool m_tornDown = false;
    // Numbers both the sentinel keys and the probe keys, so neither repeats within a test.
    int m_sentinels = 0;
};

// Both kinds of parameter go in through the same insert call; the rows are then checked with plain
// SQL, so a wrong table cannot be hidden by the cache.
TEST_F(BaseConfigIT, SharedAndPerInstanceParametersGoToTheirOwnRows)
{
    const QString shared = uniqueKey(QStringLiteral("shared"));
    EXPECT_TRUE(m_store->insert(shared, QStringLiteral("{\"a\":1}")));
    EXPECT_TRUE(m_store->insert(SSL, QStringLiteral("{\"enabled\":false,\"cert\":\"\"}")));

    EXPECT_EQ(run(QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = '%1'").arg(shared)),
              QStringLiteral("{\"a\":1}"));
    // A count of 0 shows that the per-instance value was not written to the shared table in
    // addition to its own.
    EXPECT_EQ(run(QStringLiteral("SELECT count(*) FROM setup.shared_parameter WHERE key = '%1'").arg(SSL)),
              QStringLiteral("0"));
    EXPECT_EQ(run(QStringLiteral("SELECT value FROM setup.private_parameter WHERE instance_id = %1 AND key = '%2'")
                      .arg(m_store->getInstanceId())
                      .arg(SSL)),
              QStringLiteral("{\"enabled\":false,\"cert\":\"\"}"));

    // Read back from the database, not from the cache.
    m_store->removeConfigValueInCache(shared);
    m_store->removeConfigValueInCache(SSL);
    EXPECT_EQ(m_store->fetch(shared), QStringLiteral("{\"a\":1}"));
    EXPECT_EQ(m_store->fetch(SSL), QStringLiteral("{\"enabled\":false,\"cert\":\"\"}"));

    // Another instance's value of the per-instance key is not ours.
    run(QStringLiteral("INSERT INTO setup.private_parameter (instance_id, key, value) VALUES (%1, '%2', '{\"x\":1}')")
            .arg(m_store->getInstanceId() + 100)
            .arg(SSL));
    // Two rows now carry this key. With the cache emptied, the read has to pick the one of this
    // instance, and a query without the instance id could return {"x":1}.
    m_store->removeConfigValueInCache(SSL);
    EXPECT_EQ(m_store->fetch(SSL), QStringLiteral("{\"enabled\":false,\"cert\":\"\"}"));
}

// The per-instance key suits this test because changing its row sends no event; with a shared key
// the cache would be refreshed by itself.
TEST_F(BaseConfigIT, ReadsComeFromTheCacheUntilItIsDropped)
{
    const QString key = uniqueKey(QStringLiteral("cached"));
    ASSERT_TRUE(m_store->insert(SSL, QStringLiteral("{\"v\":1}")));
    ASSERT_TRUE(m_store->insert(key, QStringLiteral("{\"v\":1}")));
    // Behind the store's back: no event tells of a per-instance change.
    run(QStringLiteral("UPDATE setup.private_parameter SET value = '{\"v\":2}' WHERE key = '%1'").arg(SSL));
    // The row already holds 2, so the answer 1 can only come from the cache that the insert
    // filled.
    EXPECT_EQ(m_store->fetch(SSL), QStringLiteral("{\"v\":1}"));
    m_store->removeConfigValueInCache(SSL);
    EXPECT_EQ(m_store->fetch(SSL), QStringLiteral("{\"v\":2}"));
    // Removing what is not cached changes nothing.
    m_store->removeConfigValueInCache(uniqueKey(QStringLiteral("never")));
    EXPECT_EQ(m_store->fetch(key), QStringLiteral("{\"v\":1}"));
}

// Separates three cases: no row and a row with an empty text both read as null, while a row with
// {} is a real value and reads as such.
TEST_F(BaseConfigIT, AnAbsentOrEmptyParameterReadsAsANullTextEveryTime)
{
    testsupport::LogCapture capture;
    const QString absent = uniqueKey(QStringLiteral("absent"));
    const QString empty = uniqueKey(QStringLiteral("empty"));
    const QString emptyObject = uniqueKey(QStringLiteral("object"));
    run(QStringLiteral("INSERT INTO setup.shared_parameter VALUES ('%1', '', 1), ('%2', '{}', 1)")
            .arg(empty, emptyObject));

    // isNull is stricter than isEmpty: an empty but non-null text would fail here.
    EXPECT_TRUE(m_store->fetch(absent).isNull());
    EXPECT_TRUE(m_store->fetch(absent).isNull());
    EXPECT_TRUE(m_store->fetch(empty).isNull());
    const QString object = m_store->fetch(emptyObject);
    EXPECT_FALSE(object.isNull());
    EXPECT_EQ(object, QStringLiteral("{}"));
    // Nothing was cached for the absent key: each read asked the database.
    const QList<QString> misses = capture.linesWithId(4107);
    // The key was fetched twice and missed twice. Had the first miss been cached, there would be
    // one line.
    EXPECT_EQ(testsupport::linesOf(misses, 4107, absent).size(), 2);
    // A row with an empty text is reported as a miss just like an absent row.
    EXPECT_EQ(testsupport::linesOf(misses, 4107, empty).size(), 1);
    EXPECT_TRUE(misses.first().contains(QLatin1String("(common.rest.db) Fetch baseconfig failed, no affected rows")));

    run(QStringLiteral("INSERT INTO setup.shared_parameter VALUES ('%1', '{\"late\":1}', 1)").arg(absent));
    EXPECT_EQ(m_store->fetch(absent), QStringLiteral("{\"late\":1}"));
}

// Makes the database calls fail by taking the module down while the store lives on, then checks
// return values, log lines and the state left behind.
TEST_F(BaseConfigIT, AFailedReadIsANullTextAndFailedWritesChangeNothing)
{
    const QString key = uniqueKey(QStringLiteral("down"));
    ASSERT_TRUE(m_store->insert(key, QStringLiteral("{\"v\":1}")));
    // A copy taken before the failures, to compare with afterwards.
    const QMap<QString, quint64> times = m_store->getLastTime();
    tearDownModule();
    // Starts after the teardown, so that lines logged by the teardown itself are not counted.
    testsupport::LogCapture capture;

    // The key has to be one that is not cached, or the fetch would succeed without the database.
    EXPECT_TRUE(m_store->fetch(uniqueKey(QStringLiteral("other"))).isNull());
    EXPECT_EQ(capture.countId(4106), 1);
    // Covers two ways in which masking could miss a field: a capital letter in the field's name
    // and a field inside a nested object. The user is an ordinary field and has to stay readable.
    const QString secretValue =
        QStringLiteral("{\"user\":\"bob\",\"Password\":\"hunter2\",\"nested\":{\"api_key\":\"k-123\"}}");
    EXPECT_FALSE(m_store->insert(key, secretValue));
    EXPECT_FALSE(m_store->update(key, secretValue));
    EXPECT_FALSE(
        m_store->insert(SCANNERS, QStringLiteral("{\"name\":\"s\",\"command\":\"c\",\"password\":\"hunter2\"}")));
    EXPECT_FALSE(m_store->testDbConnection());
    EXPECT_FALSE(m_store->setSecret(QStringLiteral("name"), QStringLiteral("hunter2")));
    EXPECT_TRUE(m_store->getSecret(QStringLiteral("name")).isNull());
    EXPECT_FALSE(m_store->changePasswdPgUser(QStringLiteral("quillon"), QStringLiteral("hunter2")));

    // The cache and the times are as they were.
    EXPECT_EQ(m_store->fetch(key), QStringLiteral("{\"v\":1}"));
    EXPECT_EQ(m_store->getLastTime(), times);

    const QList<QString> lines = capture.sync();
    // Seven calls failed since the read above, and seven ids are expected, one line each, so no
    // failure goes unreported or is reported twice.
    for (const auto& [id, count] : QList<std::pair<int, int>>{{4102, 1}, {4104, 1}, {4895, 1}, {4369, 1}, {4367, 1},
                                                              {4365, 1}, {4456, 1}})
        EXPECT_EQ(testsupport::linesOf(lines, quint64(id)).size(), count) << id;
    // An update that failed is not also reported as changing no row.
    EXPECT_TRUE(testsupport::linesOf(lines, 4105).isEmpty());
    // value(0) yields an empty text when the line is missing, so the test fails on the next check
    // instead of reading past the list's end.
    const QString insertLine = testsupport::linesOf(lines, 4102).value(0);
    EXPECT_TRUE(insertLine.contains(QLatin1String("bob"))) << insertLine.toStdString();
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QLatin1String("hunter2"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String("k-123"))) << line.toStdString();
    }
}

// Covers a shared and a per-instance key, since the two are updated in different tables.
TEST_F(BaseConfigIT, AnUpdateOfNoRowFailsAndLeavesCacheAndTimesAlone)
{
    // The database is shared by the suite, so another test may have left a row under this key that
    // the update would find.
    run(QStringLiteral("DELETE FROM setup.private_parameter WHERE key = '%1'").arg(SSL));
    testsupport::LogCapture capture;
    const QString key = uniqueKey(QStringLiteral("missing"));
    EXPECT_FALSE(m_store->update(key, QStringLiteral("{\"v\":1}")));
    EXPECT_FALSE(m_store->update(SSL, QStringLiteral("{\"v\":1}")));
    // One line for each of the two updates that matched no row.
    EXPECT_EQ(capture.countId(4105), 2);
    EXPECT_FALSE(m_store->getLastTime().contains(key));
    EXPECT_TRUE(m_store->fetch(key).isNull());

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(m_store->insert(key, QStringLiteral("{\"v\":1}")));
    const quint64 inserted = m_store->getLastTime().value(key);
    // The recorded time is in milliseconds of the wall clock, which makes it comparable with the
    // value taken just before.
    EXPECT_GE(qint64(inserted), before);
    // Insert and update could fall in the same millisecond and get equal times; the pause makes
    // the strict comparison below valid.
    QThread::msleep(2);
    EXPECT_TRUE(m_store->update(key, QStringLiteral("{\"v\":2}")));
    EXPECT_GT(m_store->getLastTime().value(key), inserted);
    EXPECT_EQ(m_store->fetch(key), QStringLiteral("{\"v\":2}"));
    // The database holds the time the store recorded.
    EXPECT_EQ(run(QStringLiteral("SELECT last_time FROM setup.shared_parameter WHERE key = '%1'").arg(key)),
              QString::number(m_store->getLastTime().value(key)));
}

// Follows one foreign change from the row through the event to cache, listener, time and log, then
// sends two changes that must not reach the listener.
TEST_F(BaseConfigIT, AChangeElsewhereRefreshesTheCacheAndTellsTheListeners)
{
    testsupport::LogCapture capture;
    const QString key = uniqueKey(QStringLiteral("changed"));
    RecordingListener listener;
    m_configDb.insertListener(key, &listener);
    ASSERT_TRUE(m_store->insert(key, QStringLiteral("{\"v\":1}")));

    // 12345 is far below the clock time that the insert recorded, so a change counts as new
    // because its time differs, not because it is later.
    changeElsewhere(key, QStringLiteral("{\"v\":2}"), 12345);
    ASSERT_TRUE(listener.waitFor(1));
    EXPECT_EQ(listener.told().first(), std::make_pair(key, QVariantMap{{QStringLiteral("v"), 2}}));
    // The module's thread records the time and logs after telling the listeners.
    QList<QString> applied;
    // Waiting for the listener is not enough, since the time may not be recorded yet when it
    // returns. The log line comes after that, so it is the signal to wait for.
    EXPECT_TRUE(spinUntil([&] { return !(applied = testsupport::linesOf(capture.sync(), 4364, key)).isEmpty(); },
                          10000));
    EXPECT_EQ(m_store->fetch(key), QStringLiteral("{\"v\":2}"));
    EXPECT_EQ(m_store->getLastTime().value(key), 12345u);
    ASSERT_EQ(applied.size(), 1);
    EXPECT_TRUE(applied.first().contains(QLatin1String("12345"))) << applied.first().toStdString();

    // The same change again is known already; a text that is no JSON object
    // only moves the time on.
    changeElsewhere(key, QStringLiteral("{\"v\":3}"), 12345);
    // The row now holds an array. The cache keeps {"v":2} and the listener hears nothing, yet the
    // time goes from 12345 to 23456.
    changeElsewhere(key, QStringLiteral("[1,2]"), 23456);
    drainEvents();
    // Still the single call from the first change; neither of the two later ones was passed on.
    EXPECT_EQ(listener.told().size(), 1);
    EXPECT_EQ(m_store->fetch(key), QStringLiteral("{\"v\":2}"));
    EXPECT_EQ(m_store->getLastTime().value(key), 23456u);
}

// The events of the store's own writes come back like anybody else's and must be recognised by
// their times.
TEST_F(BaseConfigIT, TheEchoOfOurOwnWritesChangesNothing)
{
    testsupport::LogCapture capture;
    const QString key = uniqueKey(QStringLiteral("echo"));
    RecordingListener listener;
    m_configDb.insertListener(key, &listener);
    ASSERT_TRUE(m_store->insert(key, QStringLiteral("{\"v\":1}")));
    // Writes in a row finish before their echoes come back.
    for (int v = 2; v <= 5; ++v)
        ASSERT_TRUE(m_store->update(key, QStringLiteral("{\"v\":%1}").arg(v)));
    drainEvents();
    // The drain has to come first: without it, an empty list could just mean that the echoes had
    // not arrived yet.
    EXPECT_TRUE(listener.told().isEmpty());
    EXPECT_TRUE(testsupport::linesOf(capture.sync(), 4364, key).isEmpty());
    EXPECT_EQ(m_store->fetch(key), QStringLiteral("{\"v\":5}"));
}

// Calls handleEvent directly, so the events are handled on the test's thread and the results can
// be checked without waiting.
TEST_F(BaseConfigIT, ChangeEventsWithoutPayloadOrForeignNamesAreIgnored)
{
    testsupport::LogCapture capture;
    const QString key = uniqueKey(QStringLiteral("quiet"));
    ASSERT_TRUE(m_store->insert(key, QStringLiteral("{\"v\":1}")));
    const QMap<QString, quint64> times = m_store->getLastTime();

    m_store->handleEvent({{QStringLiteral("event"), QStringLiteral("on_param_changed")}});
    // The payload is complete and its time of 5 differs from the recorded one, so only the capital
    // letters in the name keep it from being applied.
    m_store->handleEvent({{QStringLiteral("event"), QStringLiteral("On_Param_Changed")},
                          {QStringLiteral("payload"), QStringLiteral("{\"key\":\"%1\",\"last_time\":5}").arg(key)}});
    // Starts with the name of a known event, so matching has to be on the whole name.
    m_store->handleEvent({{QStringLiteral("event"), QStringLiteral("on_lost_connection_soon")}});
    const QList<QString> empty = capture.linesWithId(4363);
    // The event without a payload is the one that is logged as an error; the two unknown names add
    // no line with this id.
    ASSERT_EQ(empty.size(), 1);
    EXPECT_TRUE(empty.first().startsWith(QLatin1String("[ERROR"))) << empty.first().toStdString();
    EXPECT_TRUE(empty.first().contains(QLatin1String("on_param_changed"))) << empty.first().toStdString();
    EXPECT_EQ(m_store->getLastTime(), times);
    EXPECT_EQ(m_store->fetch(key), QStringLiteral("{\"v\":1}"));
}

// Events sent during an outage are lost, so cached values can no longer be relied on, while the
// recorded times are still needed to recognise the store's own writes.
TEST_F(BaseConfigIT, ALostConnectionEmptiesTheCacheButKeepsTheTimes)
{
    const QString key = uniqueKey(QStringLiteral("lost"));
    ASSERT_TRUE(m_store->insert(SSL, QStringLiteral("{\"v\":1}")));
    ASSERT_TRUE(m_store->insert(key, QStringLiteral("{\"v\":1}")));
    const QMap<QString, quint64> times = m_store->getLastTime();
    run(QStringLiteral("UPDATE setup.private_parameter SET value = '{\"v\":2}' WHERE key = '%1'").arg(SSL));
    // Confirms that the old value is still cached; otherwise the later read of 2 would prove
    // nothing about the lost connection.
    ASSERT_EQ(m_store->fetch(SSL), QStringLiteral("{\"v\":1}"));

    // Ends the session that listens for events from the server's side and leaves the store itself
    // untouched.
    run(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND application_name = 'quillon-dbpg-events'"));
    // The module announces the drop unasked; the next read goes to the database.
    EXPECT_TRUE(spinUntil([&] { return m_store->fetch(SSL) == QStringLiteral("{\"v\":2}"); }, 15000));
    EXPECT_EQ(m_store->getLastTime(), times);

    // The echo of the earlier write is still known once the events are back.
    RecordingListener listener;
    m_configDb.insertListener(key, &listener);
    // The subscription takes a while to return, and changes made before that are not announced.
    // Each round therefore repeats both changes until a probe is told.
    ASSERT_TRUE(spinUntil(
        [&] {
            // Written before the probe and with the time already recorded. Once the probe has been
            // told, this event has been handled too, and it must not have reached the listener.
            changeElsewhere(key, QStringLiteral("{\"v\":1}"), times.value(key));
            RecordingListener sentinel;
            // A new key in each round, since the store may already know the time of an earlier
            // probe.
            const QString probe = uniqueKey(QStringLiteral("probe%1").arg(++m_sentinels));
            m_configDb.insertListener(probe, &sentinel);
            changeElsewhere(probe, QStringLiteral("{\"p\":1}"), 1);
            return sentinel.waitFor(1);
        },
        15000));
    EXPECT_TRUE(listener.told().isEmpty());
}

// The capture spans the whole test, so the check at the end covers successful writes, reads and
// the deletion as well as the misses.
TEST_F(BaseConfigIT, SecretsAreStoredButNeverCached)
{
    testsupport::LogCapture capture;
    const QString name = uniqueKey(QStringLiteral("secret"));
    EXPECT_TRUE(m_store->getSecret(name).isNull());
    EXPECT_EQ(capture.countId(4366), 1);

    ASSERT_TRUE(m_store->setSecret(name, QStringLiteral("s3cr3t-value")));
    EXPECT_EQ(m_store->getSecret(name), QStringLiteral("s3cr3t-value"));
    // Read from the database every time.
    run(QStringLiteral("UPDATE setup.shared_secret SET secret = 'changed' WHERE name = '%1'").arg(name));
    EXPECT_EQ(m_store->getSecret(name), QStringLiteral("changed"));
    // A secret's name is not a parameter key: fetching it finds nothing even though the secret
    // exists.
    EXPECT_TRUE(m_store->fetch(name).isNull());
    EXPECT_TRUE(m_store->deleteSecret(name));
    EXPECT_TRUE(m_store->getSecret(name).isNull());
    EXPECT_TRUE(m_store->testDbConnection());

    for (const QString& line : capture.sync())
        EXPECT_FALSE(line.contains(QLatin1String("s3cr3t"))) << line.toStdString();
}

TEST_F(BaseConfigIT, ThePasswordOfAnotherUserIsRefused)
{
    testsupport::LogCapture capture;
    // The database is reachable here, unlike in the test with the module down, so the refusal is
    // due to the user's name.
    EXPECT_FALSE(m_store->changePasswdPgUser(QStringLiteral("somebody_else"), QStringLiteral("hunter2")));
    const QList<QString> lines = capture.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 4456).size(), 1);
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QLatin1String("hunter2"))) << line.toStdString();
}

TEST_F(BaseConfigIT, ExternalItemsAreDocumentsOfTheirTables)
{
    // An empty table reads as a document with an empty array, whereas an absent parameter reads as
    // a null text.
    EXPECT_EQ(m_store->fetch(ACTIONS), QStringLiteral("{\"external_actions\":[]}"));
    EXPECT_EQ(m_store->fetch(SCANNERS), QStringLiteral("{\"external_scanners\":[]}"));

    // The accented letter checks that the command passes through JSON, database and hash without a
    // change of encoding.
    const QString command = QStringLiteral("/opt/scan --fast \u00e9");
    // The caller's id and hash are not taken.
    ASSERT_TRUE(m_store->insert(SCANNERS, QStringLiteral("{\"id\":\"999\",\"name\":\"fast\",\"command\":\"%1\","
                                                         "\"cmd_hash\":\"bogus\"}")
                                              .arg(command)));
    // The tables were cleared in SetUp, so this is the one row just inserted and the query needs
    // no condition.
    const QString id = run(QStringLiteral("SELECT id FROM setup.shared_external_scanner"));
    ASSERT_FALSE(id.isEmpty());
    ASSERT_NE(id, QStringLiteral("999"));
    const QString hash = tesk::hashString(command, QCryptographicHash::Sha256);
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    ASSERT_EQ(hash.size(), 64);
    // The comparison is by exact text: compact JSON with the members in alphabetical order and the
    // id as a string, not a number.
    const QString expected =
        QStringLiteral("{\"external_scanners\":[{\"cmd_hash\":\"%1\",\"command\":\"%2\",\"id\":\"%3\","
                       "\"name\":\"fast\"}]}")
            .arg(hash, command, id);
    // The same document has to come from the cache after the insert, from a read after the cache
    // was dropped, and from the direct item read.
    EXPECT_EQ(m_store->fetch(SCANNERS), expected);
    m_store->removeConfigValueInCache(SCANNERS);
    EXPECT_EQ(m_store->fetch(SCANNERS), expected);
    EXPECT_EQ(m_store->FetchExternalItems(SCANNERS), expected);

    // Without a command the item is kept with the hash of the empty text.
    ASSERT_TRUE(m_store->insert(ACTIONS, QStringLiteral("{\"name\":\"bare\"}")));
    EXPECT_EQ(run(QStringLiteral("SELECT cmd_hash FROM setup.shared_external_action WHERE name = 'bare'")),
              tesk::hashString(QString(), QCryptographicHash::Sha256));
}

TEST_F(BaseConfigIT, ExternalItemChangesRecordTimesOnlyWhenTheyAddOrChange)
{
    testsupport::LogCapture capture;
    ASSERT_TRUE(m_store->insert(ACTIONS, QStringLiteral("{\"name\":\"a\",\"command\":\"/bin/a\"}")));
    // The time is kept under the path of the whole list, not per item.
    const quint64 added = m_store->getLastTime().value(ACTIONS);
    EXPECT_GT(added, 0u);
    const QString id = run(QStringLiteral("SELECT id FROM setup.shared_external_action"));
    const QString document = m_store->fetch(ACTIONS);

    // No such id, or none at all: 0 rows, nothing changes.
    EXPECT_FALSE(m_store->update(ACTIONS, QStringLiteral("{\"id\":\"424242\",\"name\":\"x\",\"command\":\"y\"}")));
    EXPECT_FALSE(m_store->update(ACTIONS, QStringLiteral("{\"name\":\"x\",\"command\":\"y\"}")));
    // An unknown id and a missing id are reported the same way, one line each.
    EXPECT_EQ(testsupport::linesOf(capture.sync(), 4897, ACTIONS).size(), 2);
    EXPECT_EQ(m_store->fetch(ACTIONS), document);
    EXPECT_EQ(m_store->getLastTime().value(ACTIONS), added);

    QThread::msleep(2);
    ASSERT_TRUE(
        m_store->update(ACTIONS, QStringLiteral("{\"id\":\"%1\",\"name\":\"b\",\"command\":\"/bin/b\"}").arg(id)));
    // The pause before the update makes a later time certain to differ, so the strict comparison
    // is meaningful.
    const quint64 changed = m_store->getLastTime().value(ACTIONS);
    EXPECT_GT(changed, added);
    // The hash follows the new command, and the item keeps its id.
    EXPECT_EQ(m_store->fetch(ACTIONS),
              QStringLiteral("{\"external_actions\":[{\"cmd_hash\":\"%1\",\"command\":\"/bin/b\",\"id\":\"%2\","
                             "\"name\":\"b\"}]}")
                  .arg(tesk::hashString(QStringLiteral("/bin/b"), QCryptographicHash::Sha256), id));

    QThread::msleep(2);
    EXPECT_TRUE(m_store->removeExternalItem(ACTIONS, id.toInt()));
    EXPECT_EQ(m_store->fetch(ACTIONS), QStringLiteral("{\"external_actions\":[]}"));
    // Removing an item refreshes the document but leaves the time as the update set it. Thanks to
    // the pause before, a newly recorded time would show up as a difference.
    EXPECT_EQ(m_store->getLastTime().value(ACTIONS), changed);
}

// A change event's refresh, or a reader filling the cache, that read the
// items before a write of another thread must not replace what the write
// stored afterwards, nor may a read begun before the cache was emptied.
TEST_F(BaseConfigIT, AnItemReadOverTakenByAWriteLeavesTheWritesDocumentCached)
{
    ASSERT_TRUE(m_store->insert(SCANNERS, QStringLiteral("{\"name\":\"s\",\"command\":\"/bin/old\"}")));
    const QString id = run(QStringLiteral("SELECT id FROM setup.shared_external_scanner"));
    // Builds a write for runAfterNextRead. The inner function holds its own copies of the id and
    // the command pointer, so it stays usable after this call has returned.
    const auto rename = [&](const char* command) {
        return [this, id, command] {
            ASSERT_TRUE(m_store->update(
                SCANNERS, QStringLiteral("{\"id\":\"%1\",\"name\":\"s\",\"command\":\"%2\"}")
                              .arg(id, QLatin1String(command))));
        };
    };

    // The order is: the event handler reads /bin/old, the update stores /bin/event, then the
    // handler comes to store what it read. The older document must not win.
    m_store->runAfterNextRead(rename("/bin/event"));
    m_store->handleEvent({{QStringLiteral("event"), QStringLiteral("on_external_scanner_changed")}});
    EXPECT_TRUE(m_store->fetch(SCANNERS).contains(QLatin1String("\"/bin/event\"")))
        << m_store->fetch(SCANNERS).toStdString();

    m_store->removeConfigValueInCache(SCANNERS);
    // Now a plain reader misses the cache and reads /bin/event, and the update to /bin/reader
    // overtakes it before it can store its document.
    m_store->runAfterNextRead(rename("/bin/reader"));
    // This fetch returns what it read itself, although a newer document is cached by then; the
    // next fetch gets the newer one.
    EXPECT_TRUE(m_store->fetch(SCANNERS).contains(QLatin1String("\"/bin/event\"")));
    EXPECT_TRUE(m_store->fetch(SCANNERS).contains(QLatin1String("\"/bin/reader\"")))
        << m_store->fetch(SCANNERS).toStdString();

    // A read under way when the cache is emptied is not kept: the next
    // reader goes to the database. Without the emptying it is kept.
    const QVariantMap lost{{QStringLiteral("event"), QStringLiteral("on_lost_connection")}};
    // Each case runs something between the read of a refresh and its store, then counts the reads
    // of the following fetch: 0 means the refreshed document was kept, 1 means it was dropped.
    const struct
    {
        const char* name;
        std::function<void()> during;
        int readsOfTheNextFetch;
    } cases[] = {
        {"nothing", [] {}, 0},
        {"lost connection", [&] { m_store->handleEvent(lost); }, 1},
        {"path dropped", [&] { m_store->removeConfigValueInCache(SCANNERS); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_store->runAfterNextRead(c.during);
        // Performs the read that triggers the pending function; what it does with the document
        // afterwards is what the case is about.
        m_store->UpdateExtItemInCache(SCANNERS);
        // Taken after the refresh, so that the difference covers the fetch alone.
        const int before = m_store->reads();
        EXPECT_TRUE(m_store->fetch(SCANNERS).contains(QLatin1String("\"/bin/reader\"")));
        EXPECT_EQ(m_store->reads() - before, c.readsOfTheNextFetch);
    }
}

// The two lists are announced differently: scanner listeners get an event name with an empty map
// and fetch for themselves, action listeners get the full document.
TEST_F(BaseConfigIT, ItemChangesElsewhereReachTheirListeners)
{
    // The clearing of the tables in SetUp is announced too; let it pass first.
    drainEvents();
    RecordingListener scanners, scannersKey, actions;
    m_configDb.insertListener(SCANNERS_UPDATED, &scanners);
    m_configDb.insertListener(SCANNERS, &scannersKey);
    m_configDb.insertListener(ACTIONS, &actions);
    // Caches the empty list first, so that finding the new item later proves that the event
    // replaced the cached document.
    ASSERT_EQ(m_store->fetch(ACTIONS), QStringLiteral("{\"external_actions\":[]}"));

    run(QStringLiteral(
        "INSERT INTO setup.shared_external_scanner (name, command, cmd_hash) VALUES ('s', '/bin/s', 'h')"));
    ASSERT_TRUE(scanners.waitFor(1));
    EXPECT_EQ(scanners.told().first(), std::make_pair(SCANNERS_UPDATED, QVariantMap()));
    EXPECT_TRUE(m_store->fetch(SCANNERS).contains(QLatin1String("\"/bin/s\"")));

    run(QStringLiteral(
        "INSERT INTO setup.shared_external_action (name, command, cmd_hash) VALUES ('a', '/bin/a', 'h')"));
    ASSERT_TRUE(actions.waitFor(1));
    // The pair is copied out of the list, so both names stay valid after the list returned by
    // told() is gone.
    const auto [key, value] = actions.told().last();
    EXPECT_EQ(key, ACTIONS);
    const QVariantList items = value.value(QStringLiteral("external_actions")).toList();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first().toMap().value(QStringLiteral("command")).toString(), QStringLiteral("/bin/a"));
    // The map that was told, written as compact JSON, has to equal the cached text character for
    // character.
    EXPECT_EQ(m_store->fetch(ACTIONS),
              QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact)));
    // The scanners' own path is never told directly.
    EXPECT_TRUE(scannersKey.told().isEmpty());
}

// Starts with an import and an export that succeed, so the refusals that follow cannot be
// explained by calls that fail in general.
TEST_F(BaseConfigIT, ImportsWriteOnlyTheTablesAndColumnsOnTheList)
{
    const QString table = QStringLiteral("setup.shared_external_scanner");
    const QVariantList columns = {QStringLiteral("name"), QStringLiteral("command"), QStringLiteral("cmd_hash")};
    QString error;
    // Values belong to columns by position.
    m_store->importConfig(table, columns, {QStringLiteral("n"), QStringLiteral("/bin/n"), QStringLiteral("h")}, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    QVariantList rows;
    m_store->exportConfig({table, columns, QStringLiteral("id")}, rows, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    // The export gives a list of rows, each a list of values in the order of the requested
    // columns.
    EXPECT_EQ(rows, (QVariantList{QVariantList{QStringLiteral("n"), QStringLiteral("/bin/n"), QStringLiteral("h")}}));

    struct Case
    {
        // Names the case in failure messages.
        const char* what;
        std::function<void(QString&)> call;
        // Refused imports and refused function calls are logged under different ids.
        int logId;
    };
    const QList<Case> refused = {
        {"a table off the list",
         [&](QString& e) {
             m_store->importConfig(QStringLiteral("setup.shared_secret"), {QStringLiteral("name")},
                                   {QStringLiteral("x")}, e);
         },
         4637},
        {"a column of another table",
         [&](QString& e) { m_store->importConfig(table, {QStringLiteral("secret")}, {QStringLiteral("x")}, e); }, 4637},
        {"SQL in a column name",
         [&](QString& e) {
             m_store->importConfig(table, {QStringLiteral("name) VALUES ('x'); DROP TABLE setup.shared_secret; --")},
                                   {QStringLiteral("x")}, e);
         },
         4637},
        {"another function",
         [&](QString& e) {
             m_store->callImportFuction(QStringLiteral("setup.setSecret"), {QStringLiteral("a"), QStringLiteral("b")},
                                        e);
         },
         4638},
        {"clearing a table off the list",
         [&](QString& e) {
             // SetUp uses this same function on the item tables, so the arguments have to be
             // checked and not just the function's name.
             m_store->callImportFuction(QStringLiteral("utils.deleteAllRecords"),
                                        {QStringLiteral("setup"), QStringLiteral("shared_secret")}, e);
         },
         4638},
    };
    for (const Case& c : refused) {
        // A new capture for each case keeps the lines of one refusal out of the next one's count.
        testsupport::LogCapture capture;
        QString refusal;
        c.call(refusal);
        EXPECT_FALSE(refusal.isEmpty()) << c.what;
        EXPECT_EQ(capture.countId(quint64(c.logId)), 1) << c.what;
    }
    // The one row is the import from the start of the test; none of the refused calls added to it
    // or cleared it.
    EXPECT_EQ(run(QStringLiteral("SELECT count(*) FROM setup.shared_external_scanner")), QStringLiteral("1"));
    EXPECT_EQ(run(QStringLiteral("SELECT count(*) FROM setup.shared_secret WHERE name = 'a'")), QStringLiteral("0"));
    // to_regclass gives NULL for a table that does not exist, so this shows that the DROP TABLE in
    // the column name was not executed.
    EXPECT_EQ(run(QStringLiteral("SELECT to_regclass('setup.shared_secret') IS NOT NULL")), QStringLiteral("true"));

    // A failed export leaves the caller's rows as they were.
    QVariantList kept = {QStringLiteral("kept")};
    QString exportError;
    // Exports are held to the list as well: this table is refused even for reading.
    m_store->exportConfig({QStringLiteral("setup.shared_secret"), QVariantList{QStringLiteral("name")},
                           QStringLiteral("name")},
                          kept, exportError);
    EXPECT_FALSE(exportError.isEmpty());
    EXPECT_EQ(kept, QVariantList{QStringLiteral("kept")});
}

} // namespace
