// The external-item block run directly on the real configuration store of a
// database on the test cluster, its lists guarded by their validators as the
// core registers them.

#include "core/configeventfence.h"
#include "core/coreblockrun.h"

#include "common/foundation/serviceregistry.h"
#include "core/config/externalconfighandler.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/externalitemvalidator.h"
#include "support/dbpgmodule.h"
#include "support/externalitemvalidators.h"
#include "support/owncluster.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace setexternalitemblock_it {

using tesk::rest::ConfigDb;
using tesk::rest::EXTERNAL_ACTIONS_CONFIG_PATH;
using tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH;

namespace {

// Text that is not a JSON object comes out as an empty map, because fromJson, toVariant and toMap
// all fall back to empty values. A mistyped literal therefore reaches the block as an item without
// keys, not as a parse error.
QVariantMap parsed(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).toVariant().toMap();
}

// Lower-case hex over the UTF-8 bytes, 64 characters long. The tests expect this text as an item's
// cmd_hash and as the key under which the handler keeps a scanner.
QString sha256(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// An empty text means accepted, so with this validator a list takes names and commands it already
// holds.
class AcceptingValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap&) override { return {}; }
};

// The options of the shipped definition.
const QVariantMap OPTIONS{{"config", "&rest.url"}, {"input", "&body"}, {"output", "item"}, {"user", "&user.name"}};

// Runs the block with the configuration store as its run's service, in the
// name of "LOCAL/admin".
class ExternalItemRun
{
public:
    // The context keeps the address of the services member and the registry is given the bare
    // store pointer, so a run must stay where it was built and must go before its store.
    explicit ExternalItemRun(ConfigDb* store)
    {
        services.add<ConfigDb>(store);
        context.m_services = &services;
    }

    bool add(const QString& path, const QVariantMap& item)
    {
        // Drops what the previous run left, such as item or _errorCode; otherwise a check that a
        // variable is absent could trip over the result of an earlier addition.
        context.m_variables.clear();
        // The three names are those the options refer to after their ampersand. The output option
        // has no ampersand: its value names the variable in which the tests find the stored item.
        context.insert(QStringLiteral("rest.url"), path);
        context.insert(QStringLiteral("body"), item);
        context.insert(QStringLiteral("user.name"), QStringLiteral("LOCAL/admin"));
        return coretest::startBlock(QStringLiteral("SetExternalItem"), OPTIONS, context);
    }

    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// Both lists empty and numbered from 1 again for every test.
class SetExternalItemBlockIT : public testsupport::DbpgSuite<SetExternalItemBlockIT>
{
public:
    static constexpr const char* database = "setexternalitem_it";
    static constexpr const char* instance = "external-item";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // Restarting the identities matters as much as emptying the tables, since the tests expect
        // literal ids such as "1" for the first item.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.shared_external_scanner RESTART IDENTITY;"
                                                  "TRUNCATE setup.shared_external_action RESTART IDENTITY"));
        // The store is new for each test, so a listener or validator that one test adds does not
        // carry over to the next.
        store = std::make_unique<ConfigDb>();
        store->init(manager);
        fence.follow(*store);
        testsupport::addExternalItemValidators(*store);
        run = std::make_unique<ExternalItemRun>(store.get());
    }

    void TearDown() override
    {
        run.reset();
        store.reset();
    }

    bool add(const QString& path, const char* item)
    {
        // ASSERT_TRUE cannot be used in a function that returns a value, so a fence that does not
        // pass is recorded as a failure and the addition still runs.
        EXPECT_TRUE(fence.pass(setup));
        return run->add(path, parsed(item));
    }

    QString count(const QString& table)
    {
        // The count comes back as text, which is why the tests compare it with "1" and "0" as
        // strings.
        return testsupport::runSql(setup, QStringLiteral("SELECT count(*) FROM %1").arg(table));
    }

    coretest::ConfigEventFence fence;
    // Outlives the store, which may tell it of changes until TearDown.
    tesk::core::ExternalConfigHandler handler;
    std::unique_ptr<ConfigDb> store;
    std::unique_ptr<ExternalItemRun> run;
};

TEST_F(SetExternalItemBlockIT, ANewItemIsStoredAndHandedBackAsTheStoreHoldsIt)
{
    // The lists are numbered and checked for duplicates apart from each other: the same item gets
    // id "1" in both, and the second addition is not refused.
    for (const QString& path : {EXTERNAL_SCANNERS_CONFIG_PATH, EXTERNAL_ACTIONS_CONFIG_PATH}) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_TRUE(add(path, R"({"name": "clam", "command": "/usr/bin/clamscan --stdout"})"));
        const QString command = QStringLiteral("/usr/bin/clamscan --stdout");
        // Whole maps are compared, so a further key would fail too. The id, a string, and cmd_hash
        // were not sent; they are there because the item is read back from the store.
        EXPECT_EQ(run->variable(QStringLiteral("item")),
                  QVariant(QVariantMap{{"id", "1"}, {"name", "clam"}, {"command", command}, {"cmd_hash", sha256(command)}}));
        EXPECT_FALSE(run->context.m_variables.contains(QStringLiteral("_errorCode")));
    }
    EXPECT_EQ(count(QStringLiteral("setup.shared_external_scanner")), QStringLiteral("1"));
    EXPECT_EQ(count(QStringLiteral("setup.shared_external_action")), QStringLiteral("1"));
}

TEST_F(SetExternalItemBlockIT, TheExternalConfigurationHandlerHoldsTheNewItemWhenTheBlockHasRun)
{
    // The handler keys its map by the command's hash, and the inner map holds the command under
    // the item's own name, beside id. For clam that gives {hash: {id: "1", clam: command}}; an
    // item named id would collide with the id entry.
    store->addListener(&handler);
    const QString command = QStringLiteral("/usr/bin/clamscan --stdout");
    ASSERT_TRUE(add(EXTERNAL_SCANNERS_CONFIG_PATH, R"({"name": "clam", "command": "/usr/bin/clamscan --stdout"})"));
    // No wait: the store tells its listeners before the addition returns.
    EXPECT_EQ(handler.getScanners(), (QVariantMap{{sha256(command), QVariantMap{{"id", "1"}, {"clam", command}}}}));
    EXPECT_EQ(handler.getActions(), QVariantMap());
}

TEST_F(SetExternalItemBlockIT, ARefusedItemFailsWith400AndTheValidatorsText)
{
    // The one stored item that makes the first two rows below duplicates, one by name and one by
    // command.
    ASSERT_TRUE(add(EXTERNAL_SCANNERS_CONFIG_PATH, R"({"name": "clam", "command": "/bin/clam"})"));
    struct Row
    {
        const char* item;
        QString text;
    };
    const Row rows[] = {
        {R"({"name": "clam", "command": "/bin/other"})", QStringLiteral("name is duplicated: clam")},
        {R"({"name": "other", "command": "/bin/clam"})", QStringLiteral("command is duplicated: /bin/clam")},
        {R"({"name": "abcdefghijklmnopq", "command": "c"})", QStringLiteral("name's lenght must be less than 16 letters")},
        {R"({"name": "caf\u00e9", "command": "c"})", QStringLiteral("name cannot contains non-unicode charater")},
        {R"({"name": "x", "command": "c", "args": "-v"})", QStringLiteral("Invalid key: args")},
        {R"({"name": "id", "command": "c"})", QStringLiteral("Invalid value: name")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        EXPECT_FALSE(add(EXTERNAL_SCANNERS_CONFIG_PATH, row.item));
        EXPECT_EQ(run->variable(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(run->variable(QStringLiteral("_errorMsgString")), QVariant(row.text));
        EXPECT_FALSE(run->context.m_variables.contains(QStringLiteral("item")));
    }
    // Six refusals later the table still holds just the item added at the start.
    EXPECT_EQ(count(QStringLiteral("setup.shared_external_scanner")), QStringLiteral("1"));
}

TEST_F(SetExternalItemBlockIT, AnIdThatNamesNoItemEndsWithTheValidatorsStatusAndText)
{
    // SetUp emptied the list, so no id can match, and the sent id must not become that of a new
    // row.
    EXPECT_FALSE(add(EXTERNAL_ACTIONS_CONFIG_PATH, R"({"id": "9", "name": "mail", "command": "/bin/mail"})"));
    EXPECT_EQ(run->variable(QStringLiteral("_errorCode")), QVariant(400));
    EXPECT_EQ(run->variable(QStringLiteral("_errorMsgString")), QVariant("External action is not found"));
    EXPECT_FALSE(run->context.m_variables.contains(QStringLiteral("item")));
    EXPECT_EQ(count(QStringLiteral("setup.shared_external_action")), QStringLiteral("0"));
}

TEST_F(SetExternalItemBlockIT, APathWithoutValidatorFailsWith400AndAnEmptyText)
{
    EXPECT_FALSE(add(QStringLiteral("/admin/config/external/other"), R"({"name": "x", "command": "c"})"));
    EXPECT_EQ(run->variable(QStringLiteral("_errorCode")), QVariant(400));
    // The variable must be set and empty: had the block left it out, value() would give an invalid
    // QVariant, which does not equal one that holds an empty string.
    EXPECT_EQ(run->variable(QStringLiteral("_errorMsgString")), QVariant(QString()));
    EXPECT_FALSE(run->context.m_variables.contains(QStringLiteral("item")));
}

// Only a list written around the validator holds a name twice.
TEST_F(SetExternalItemBlockIT, TheFirstItemOfTheSentNameIsHandedBackLetterCaseCounting)
{
    // Takes the place of the validator from SetUp, which would refuse the second "twin" below as a
    // duplicate name.
    store->addValidator(EXTERNAL_SCANNERS_CONFIG_PATH, new AcceptingValidator);
    QString error;
    ASSERT_TRUE(store->insert(EXTERNAL_SCANNERS_CONFIG_PATH, parsed(R"({"name": "twin", "command": "/bin/first"})"),
                              QString(), error));
    ASSERT_TRUE(store->insert(EXTERNAL_SCANNERS_CONFIG_PATH, parsed(R"({"name": "Twin", "command": "/bin/upper"})"),
                              QString(), error));

    // This addition becomes row 3, but the block looks the item up by its name and meets row 1
    // first, so the caller gets /bin/first and not what it sent.
    ASSERT_TRUE(add(EXTERNAL_SCANNERS_CONFIG_PATH, R"({"name": "twin", "command": "/bin/third"})"));
    const QVariantMap first = run->variable(QStringLiteral("item")).toMap();
    EXPECT_EQ(first.value(QStringLiteral("id")), QVariant("1"));
    EXPECT_EQ(first.value(QStringLiteral("command")), QVariant("/bin/first"));

    // Row 4 is the first whose name is exactly "TWIN", as "twin" and "Twin" differ in case, so
    // here the item sent is the item handed back.
    ASSERT_TRUE(add(EXTERNAL_SCANNERS_CONFIG_PATH, R"({"name": "TWIN", "command": "/bin/fourth"})"));
    const QVariantMap own = run->variable(QStringLiteral("item")).toMap();
    EXPECT_EQ(own.value(QStringLiteral("id")), QVariant("4"));
    EXPECT_EQ(own.value(QStringLiteral("command")), QVariant("/bin/fourth"));
}

// Checks as the real validator does, then stops the cluster: the write
// that follows finds no database.
class StoppingValidator : public tesk::rest::ExternalScannersValidator
{
public:
    StoppingValidator(ConfigDb* store, testsupport::OwnCluster* cluster)
        : ExternalScannersValidator(store)
        , m_cluster(cluster)
    {
    }

    QString validate(const QVariantMap& value) override
    {
        // The store validates before it writes, so stopping here puts the loss of the database
        // between the two. A refused value leaves the cluster running.
        const QString text = ExternalScannersValidator::validate(value);
        if (text.isEmpty())
            m_cluster->stop();
        return text;
    }

private:
    testsupport::OwnCluster* m_cluster;
};

TEST(SetExternalItemBlockStorageIT, AWriteTheDatabaseDidNotTakeFailsTheBlockWithTheStoresText)
{
    // The test stops its cluster, so it starts one of its own instead of using the one the suite
    // above shares.
    testsupport::OwnCluster cluster;
    QString why;
    ASSERT_TRUE(cluster.start(&why)) << why.toStdString();
    tesk::Extension::ExtensionManager* manager =
        testsupport::startDbpgModule(cluster.dbpgSetup(QStringLiteral("setexternalitem_gone"), QStringLiteral("gone")));
    {
        // The inner scope ends the run and the store before stopDbpgModule takes away the module
        // behind the manager they were given.
        ConfigDb store;
        store.init(manager);
        store.addValidator(EXTERNAL_SCANNERS_CONFIG_PATH, new StoppingValidator(&store, &cluster));
        ExternalItemRun run(&store);
        EXPECT_FALSE(run.add(EXTERNAL_SCANNERS_CONFIG_PATH, parsed(R"({"name": "clam", "command": "/bin/clam"})")));
        // The same status as for a refused item; the text alone tells a failed write from a
        // refusal.
        EXPECT_EQ(run.variable(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(run.variable(QStringLiteral("_errorMsgString")),
                  QVariant(QStringLiteral("Failed to store configuration: /admin/config/external/scanners")));
        EXPECT_FALSE(run.context.m_variables.contains(QStringLiteral("item")));
    }
    testsupport::stopDbpgModule(manager);
}

} // namespace

} // namespace setexternalitemblock_it
