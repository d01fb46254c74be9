/*
 * Runs the stored configuration against a real PostgreSQL cluster: reading, saving with a patch
 * history, start-up and change events. The fixture empties both tables before each test, and
 * direct SQL plays the part of another instance or breaks a table for a while. Some tests call
 * SchemaDB alone; others wire it to a SchemaConfig, so that saves go straight to the database and
 * loads come back through the store's event queue. The last test starts and stops its own module,
 * because it checks the history with an external oracle.
 */
#include "schemaconfig/schemadb.h"

#include "common/foundation/logtestsupport.h"
#include "schemaconfig/patchoracle.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "schemaconfig/textpatch.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using tesk::Extension::ExtensionManager;
using tesk::schemaconfig::SchemaConfig;
using tesk::schemaconfig::SchemaDB;
using tesk::schemaconfig::TextPatch;

namespace {

const QString RULE = QStringLiteral("rule");

QString compact(const QVariantMap& document)
{
    // Compact output with map keys in sorted order, so equal documents give equal text.
    return QString::fromUtf8(QJsonDocument::fromVariant(document).toJson(QJsonDocument::Compact));
}

// policyValues() with rule 1 named `name`, as stored text.
QString documentWithRuleNamed(const QString& name)
{
    // Each nested map or list is taken out as a copy, so a change has to be put back level by
    // level, from the rule up to the document.
    QVariantMap document = testsupport::policyValues();
    QVariantMap config = document.value(QStringLiteral("config")).toMap();
    QVariantMap rules = config.value(QStringLiteral("policy.rule.rule")).toMap();
    QVariantList items = rules.value(QStringLiteral("items")).toList();
    QVariantMap first = items.first().toMap();
    first.insert(QStringLiteral("name"), name);
    items.replace(0, first);
    rules.insert(QStringLiteral("items"), items);
    config.insert(QStringLiteral("policy.rule.rule"), rules);
    document.insert(QStringLiteral("config"), config);
    return compact(document);
}

QStringList ruleNames(SchemaConfig& store)
{
    QStringList names;
    for (const QVariant& rule : store.listItems(RULE))
        names.append(rule.toMap().value(QStringLiteral("name")).toString());
    return names;
}

// What tests break and mend in the database, through testsupport::ScopedSql.
const QString HIDE_CURRENT = QStringLiteral("ALTER TABLE setup.shared_config RENAME TO shared_config_hidden");
// Undo statements address the table by its hidden name, so they work only after their counterpart
// has run.
const QString SHOW_CURRENT = QStringLiteral("ALTER TABLE setup.shared_config_hidden RENAME TO shared_config");
const QString HIDE_HISTORY = QStringLiteral("ALTER TABLE setup.schema_config_history RENAME TO history_hidden");
const QString SHOW_HISTORY = QStringLiteral("ALTER TABLE setup.history_hidden RENAME TO schema_config_history");
// Lets reads through but refuses every write of the current document.
const QString REFUSE_CURRENT_WRITES = QStringLiteral(
    "CREATE FUNCTION setup.refuse_write() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN RAISE EXCEPTION 'writes refused'; END; $$;"
    "CREATE TRIGGER refuse_write BEFORE INSERT OR UPDATE ON setup.shared_config "
    "FOR EACH ROW EXECUTE FUNCTION setup.refuse_write()");
// CASCADE also drops the trigger that depends on the function.
const QString ALLOW_CURRENT_WRITES = QStringLiteral("DROP FUNCTION setup.refuse_write() CASCADE");

// Counts the events of "on_config_changed" another object receives.
class EventCounter : public tesk::sql::DbPrivate
{
public:
    EventCounter()
        : DbPrivate(QStringLiteral("setup"), 68)
    {
    }
    // Withdrawn here because the counters and this class's handleEvent() are gone once the base
    // destructor runs.
    ~EventCounter() override { withdrawBookings(); }
    void handleEvent(const QVariantMap& event) override
    {
        if (event.value(QStringLiteral("payload")) == QVariant(QStringLiteral("last")))
            sawLast = true;
        ++events;
    }
    std::atomic<int> events{0};
    std::atomic<bool> sawLast{false};
};

// The stored configuration on the test cluster; each test starts with no
// document and no history.
class SchemaDbIT : public testsupport::DbpgSuite<SchemaDbIT>
{
public:
    static constexpr const char* database = "schemadb_it";
    static constexpr const char* instance = "schemadb-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test goes on without
        // a module.
        ASSERT_NE(manager, nullptr);
        sql(QStringLiteral("TRUNCATE setup.shared_config, setup.schema_config_history"));
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }
    static int historyRows() { return sql(QStringLiteral("SELECT count(*) FROM setup.schema_config_history")).toInt(); }
    static QStringList history()
    {
        // json_agg over no rows gives NULL; the COALESCE turns that into an empty array. Ordering
        // by id keeps the patches in the order they were inserted.
        const QString patches = sql(QStringLiteral("SELECT COALESCE(json_agg(patch ORDER BY id), '[]') "
                                                   "FROM setup.schema_config_history"));
        QStringList texts;
        for (const QJsonValue& patch : QJsonDocument::fromJson(patches.toUtf8()).array())
            texts.append(patch.toString());
        return texts;
    }
    static QString current() { return sql(QStringLiteral("SELECT text FROM setup.shared_config")); }
    // Stores the text as another instance would.
    static void storeElsewhere(const QString& text)
    {
        // The fixed id 1 makes a second call replace the row instead of adding one. Quotes are
        // doubled for the SQL literal: it's becomes it''s. No history row is written on this path.
        sql(QStringLiteral("INSERT INTO setup.shared_config (id, text) VALUES (1, '%1') "
                           "ON CONFLICT (id) DO UPDATE SET text = EXCLUDED.text")
                .arg(QString(text).replace(QLatin1Char('\''), QStringLiteral("''"))));
    }
};

// The store and the stored configuration connected as the core connects them.
class WiredStore
{
public:
    WiredStore()
    {
        // Counted before the store is sent the text: slots run in the order
        // they were connected, and a test that sees the store loaded must
        // also see the load counted.
        QObject::connect(
            &db, &SchemaDB::loadConfiguration_signal, &db, [this] { ++loads; }, Qt::DirectConnection);
        // Direct, because the signal carries a pointer to the result: the database write must have
        // filled it in before the emit returns.
        QObject::connect(&store, &SchemaConfig::newConfiguration_signal, &db, &SchemaDB::updateNewConfiguration,
                         Qt::DirectConnection);
        // Queued, so the store loads from its own event queue and not inside the database object's
        // call. A later request served by the same queue therefore sees the loaded document.
        QObject::connect(&db, &SchemaDB::loadConfiguration_signal, &store, &SchemaConfig::loadNewConfiguration_slot,
                         Qt::QueuedConnection);
        QObject::connect(&db, &SchemaDB::loadDefaultConfiguration_signal, &store,
                         &SchemaConfig::loadDefaultConfig_slot, Qt::QueuedConnection);
    }

    // The store is started before init(), whose load or default signal is queued to it.
    void start(ExtensionManager* manager)
    {
        store.start();
        db.init(manager);
        store.waitForInitialized();
    }

    // Declared before `db`, so it is destroyed after it and the sender never outlives its
    // receiver.
    SchemaConfig store{testsupport::policySchema(), testsupport::policyValues(), nullptr};
    SchemaDB db;
    std::atomic<int> loads{0};
};

// Both cases return the same empty string. Only the log tells them apart: 4004 at INFO when
// nothing is stored, 4003 at ERROR when the read fails.
TEST_F(SchemaDbIT, TheLatestConfigurationIsEmptyWhenNoneIsStoredOrTheReadFails)
{
    struct Case
    {
        const char* name;
        QString change;
        QString undo;
        int messageId;
        const char* level;
    };
    const QList<Case> cases = {
        {"nothing stored", {}, {}, 4004, "INFO"},
        {"failing command", HIDE_CURRENT, SHOW_CURRENT, 4003, "ERROR"},
    };
    SchemaDB db;
    db.init(manager);
    for (const Case& c : cases) {
        const testsupport::ScopedSql sabotage(setup, c.change, c.undo);
        // A new capture for each case, so a line logged by the previous one is not counted.
        testsupport::LogCapture log;
        EXPECT_EQ(db.getLatestConfiguration(), QString()) << c.name;
        const QList<QString> lines = log.linesWithId(c.messageId);
        ASSERT_EQ(lines.size(), 1) << c.name;
        EXPECT_TRUE(lines.first().contains(QLatin1String(c.level))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("common.db"))) << lines.first().toStdString();
    }
    // Read through the same object that has just failed: an earlier failure must not stick.
    storeElsewhere(QStringLiteral("{\"stored\":1}"));
    EXPECT_EQ(db.getLatestConfiguration(), QStringLiteral("{\"stored\":1}"));
}

TEST_F(SchemaDbIT, ASaveWritesThePatchFromTheStoredTextThenTheDocument)
{
    SchemaDB db;
    db.init(manager);
    // Stored by another instance: the patch starts from it, not from what this one saved.
    storeElsewhere(QStringLiteral("{\"from\":\"elsewhere\"}"));
    bool ok = false;
    EXPECT_TRUE(db.updateNewConfiguration(QStringLiteral("{\"from\":\"here\"}"), &ok, false));
    EXPECT_TRUE(ok);
    EXPECT_EQ(current(), QStringLiteral("{\"from\":\"here\"}"));
    // The expected patch is computed from the other instance's text, so a patch based on a
    // remembered or empty text would differ.
    EXPECT_EQ(history(), QStringList{TextPatch().makePatchText(QStringLiteral("{\"from\":\"elsewhere\"}"),
                                                               QStringLiteral("{\"from\":\"here\"}"))});

    // The same text again stores it without a history row.
    ok = false;
    // `ok` was reset above, so a true here was written by this call and is not left over from the
    // first.
    EXPECT_TRUE(db.updateNewConfiguration(QStringLiteral("{\"from\":\"here\"}"), &ok, false));
    EXPECT_TRUE(ok);
    EXPECT_EQ(historyRows(), 1);
}

TEST_F(SchemaDbIT, FailedStepsLeaveTheStoredDocument)
{
    struct Case
    {
        const char* name;
        QString change;
        QString undo;
        bool skipHistory;
        bool ok;
        int historyRows;
        QString current;
    };
    const QString before = QStringLiteral("{\"v\":1}");
    const QString next = QStringLiteral("{\"v\":2}");
    // History is written before the document, which explains the row counts: a failure at the
    // history leaves 0 rows, one at the document leaves 1. In the last case the history table is
    // hidden and the save still succeeds, so skipping must not touch that table.
    const QList<Case> cases = {
        {"history write fails", HIDE_HISTORY, SHOW_HISTORY, false, false, 0, before},
        // The two writes are not one transaction: the history row stays.
        {"document write fails after the history", REFUSE_CURRENT_WRITES, ALLOW_CURRENT_WRITES, false, false, 1, before},
        // A patch from "" would be written if the failed read counted as "nothing stored".
        {"reading the stored text fails", HIDE_CURRENT, SHOW_CURRENT, false, false, 0, before},
        {"history skipped", HIDE_HISTORY, SHOW_HISTORY, true, true, 0, next},
    };
    SchemaDB db;
    db.init(manager);
    for (const Case& c : cases) {
        // Cleared for each case, since the refused document write leaves a history row that would
        // spoil the next count.
        sql(QStringLiteral("TRUNCATE setup.shared_config, setup.schema_config_history"));
        storeElsewhere(before);
        // Starts as the opposite of the expected result, so a call that never sets the flag fails
        // the check.
        bool ok = !c.ok;
        {
            // The block ends before the checks because current() and historyRows() need the tables
            // under their real names.
            const testsupport::ScopedSql sabotage(setup, c.change, c.undo);
            EXPECT_EQ(db.updateNewConfiguration(next, &ok, c.skipHistory), c.ok) << c.name;
        }
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(historyRows(), c.historyRows) << c.name;
        EXPECT_EQ(current(), c.current) << c.name;
    }
}

TEST_F(SchemaDbIT, StartUpLoadsTheStoredDocument)
{
    storeElsewhere(documentWithRuleNamed(QStringLiteral("stored rule")));
    WiredStore wired;
    wired.start(manager);
    EXPECT_TRUE(ruleNames(wired.store).contains(QStringLiteral("stored rule"))) << ruleNames(wired.store).join(',').toStdString();
    // Loading a stored document must not save it again.
    EXPECT_EQ(historyRows(), 0);
}

TEST_F(SchemaDbIT, StartUpWithNothingStoredSavesTheDefaultsOnce)
{
    WiredStore wired;
    wired.start(manager);
    // Queued behind the default save, so it sees its outcome.
    EXPECT_TRUE(ruleNames(wired.store).contains(QStringLiteral("first")));
    // One row means one save: the defaults were stored as a patch from nothing.
    EXPECT_EQ(historyRows(), 1);
    const QVariantMap stored = QJsonDocument::fromJson(current().toUtf8()).toVariant().toMap();
    EXPECT_EQ(stored.value(QStringLiteral("schema-version")).toInt(), 3);
    // Defaults travel by their own signal, so the one that carries a stored text was never
    // emitted.
    EXPECT_EQ(wired.loads, 0);
}

// A failed read must not pass for an empty database, or the defaults would be saved over a
// document that is merely out of reach for the moment.
TEST_F(SchemaDbIT, StartUpAfterAFailedReadSavesNothing)
{
    testsupport::LogCapture log;
    {
        const testsupport::ScopedSql sabotage(setup, HIDE_CURRENT, SHOW_CURRENT);
        // Declared after `sabotage`, so it is torn down while the table is still hidden and cannot
        // reach it on the way out.
        WiredStore wired;
        wired.start(manager);
        // Served after anything the start-up queued to the store.
        wired.store.listItems(RULE);
        EXPECT_EQ(log.countId(4003), 1);
        EXPECT_EQ(wired.loads, 0);
    }
    // Counted after the block, when the table has its real name again.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM setup.shared_config")), QStringLiteral("0"));
    EXPECT_EQ(historyRows(), 0);
}

TEST_F(SchemaDbIT, AnotherWritersChangeReloadsTheStoreAndOurOwnSaveDoesNot)
{
    storeElsewhere(documentWithRuleNamed(QStringLiteral("initial")));
    WiredStore wired;
    wired.start(manager);
    ASSERT_TRUE(ruleNames(wired.store).contains(QStringLiteral("initial")));
    ASSERT_EQ(wired.loads, 1);

    QString error;
    // Saves through the wired signal, which raises a change event of its own; that event must not
    // come back as a load.
    ASSERT_TRUE(wired.store.modifyItem(RULE, 1, {{QStringLiteral("name"), QStringLiteral("ours")}},
                                       QStringLiteral("admin"), &error))
        << error.toStdString();
    storeElsewhere(documentWithRuleNamed(QStringLiteral("theirs")));
    // Events arrive in commit order, so our save's came first.
    EXPECT_TRUE(testsupport::spinUntil([&] { return ruleNames(wired.store).contains(QStringLiteral("theirs")); }, 20000));
    // One load from start-up and one from the other writer. A reload caused by our own save would
    // make it 3.
    EXPECT_EQ(wired.loads, 2);
    // The row comes from our save, as storeElsewhere() bypasses the history.
    EXPECT_EQ(historyRows(), 1);
}

// SchemaDB objects come and go on the same module while events stream in. Ending one subscriber
// must neither cancel the other's booking nor lose its events.
TEST_F(SchemaDbIT, AStoreDestroyedWhileEventsArriveLeavesOtherSubscribersBooked)
{
    EventCounter other;
    other.init(manager);
    ASSERT_TRUE(other.book(QStringLiteral("on_config_changed")));
    std::atomic<bool> notifying{true};
    std::thread notifier([&] {
        // Numbering the payloads matters: PostgreSQL folds identical notifications of one
        // transaction into one, so equal payloads would not arrive as 200 events.
        for (int round = 0; round < 5; ++round)
            sql(QStringLiteral("SELECT count(pg_notify('on_config_changed', g::text)) FROM generate_series(1, 200) g"));
        notifying = false;
    });
    int created = 0;
    // Runs for as long as events are sent, and at least 10 times in case the notifier finishes
    // early.
    while (notifying || created < 10) {
        SchemaDB db;
        db.init(manager);
        ++created;
    }
    notifier.join();
    // Sent after the join, so it is committed behind the numbered events and arrives after them.
    sql(QStringLiteral("SELECT pg_notify('on_config_changed', 'last')"));
    EXPECT_TRUE(testsupport::spinUntil([&] { return other.sawLast.load(); }, 30000));
    // 5 rounds of 200 events plus the final one.
    EXPECT_EQ(other.events, 1001);
}

// Its own module, stopped before the reference library runs: the oracle
// must not start from a process whose module threads still run.
TEST(SchemaDbHistoryIT, ConcurrentSavesLeaveAHistoryThatLeadsToTheStoredText)
{
    const QVariantMap setup = testsupport::dbpgSetup(QStringLiteral("schemadb_history"), QStringLiteral("history-it"));
    ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
    ExtensionManager* manager = testsupport::startDbpgModule(setup);
    {
        // The inner scope destroys `db` before the module it was initialised with is stopped.
        SchemaDB db;
        db.init(manager);
        std::atomic<int> failures{0};
        // Both threads save through the same SchemaDB, each call with its own result flag. Every
        // document carries a different rule name, so no save is skipped in the history for being
        // unchanged.
        const auto saver = [&](const QString& who) {
            for (int round = 0; round < 15; ++round) {
                bool ok = false;
                db.updateNewConfiguration(documentWithRuleNamed(QStringLiteral("%1 %2").arg(who).arg(round)), &ok, false);
                if (!ok)
                    ++failures;
            }
        };
        std::thread first(saver, QStringLiteral("first"));
        // The emoji takes two UTF-16 units and four UTF-8 bytes, so patch positions counted in the
        // wrong unit would show up.
        std::thread second(saver, QStringLiteral("second ünïcode 😀"));
        first.join();
        second.join();
        EXPECT_EQ(failures, 0);
    }
    const QString patches = testsupport::runSql(
        setup, QStringLiteral("SELECT json_agg(patch ORDER BY id) FROM setup.schema_config_history"));
    const QString stored = testsupport::runSql(setup, QStringLiteral("SELECT text FROM setup.shared_config"));
    testsupport::stopDbpgModule(manager);

    QStringList history;
    for (const QJsonValue& patch : QJsonDocument::fromJson(patches.toUtf8()).array())
        history.append(patch.toString());
    // Two threads with 15 saves each.
    EXPECT_EQ(history.size(), 30);
    // Replays the patches in id order from an empty text. If two saves had read the same stored
    // text, or written rows and documents in different orders, the chain would not end at the
    // stored text.
    EXPECT_EQ(testsupport::applyWithOracle({{QString(), history}}), QStringList{stored});
}

} // namespace
