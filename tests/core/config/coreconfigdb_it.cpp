/*
 * Starts the core's settings store on a PostgreSQL test database and compares what it wrote,
 * mostly through plain SQL, with literal expectations. The fixture prepares clean tables, an audit
 * log and a policy store without rules; start() then builds the configuration loader, registers
 * the services and initialises the store, in that order. Later steps go through the store's
 * features or through usePolicy(), which changes the rules under a running store. The store works
 * on raw pointers to the fixture's other members, so those must outlive it, and the user manager
 * must go before the store it was given.
 */
#include "core/config/coreconfigdb.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/extension/auditlog.h"
#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/textutils.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "core/scandb/scandb.h"
#include "core/skiplist/skiplist.h"
#include "core/status/statusconstants.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/quarantine.h"
#include "core/storage/sanitizedstorage.h"
#include "core/webhook/webhookretrylistener.h"
#include "rest/baseconfig.h"
#include "rest/certmanager.h"
#include "rest/certmanagernonshared.h"
#include "rest/passwordsettings.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/userfeatures.h"
#include "users/rolefeature.h"
#include "users/rulefeature.h"
#include "users/scanpolicytestsupport.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "users/usermanager.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using tesk::core::CoreConfigDb;
using tesk::rest::RoleFeature;
using tesk::rest::RuleFeature;

namespace {

// The list shape a policy expects, with nothing in it. SetUp() starts from it as the rule list,
// and policyOf() passes it for the two lists these tests don't vary.
const QByteArray NO_ITEMS = R"({"items": []})";

// A rule list of the item bodies given, numbered from 1 in that order.
QByteArray rulesOf(const QList<QByteArray>& bodies)
{
    // Bodies are the inside of a JSON object without braces. Two bodies, the first empty and the
    // second "scan_allowed": ["2"], give {"items": [{"id": 1, "name": "rule1", "active": true},
    // {"id": 2, "name": "rule2", "active": true, "scan_allowed": ["2"]}]}. No bodies give an empty
    // list.
    QByteArray items;
    for (int i = 0; i < bodies.size(); ++i) {
        if (i > 0)
            items += ", ";
        // The comma before a body is added only when there is a body: a comma straight before the
        // closing brace would make the JSON invalid.
        items += QByteArray(R"({"id": )") + QByteArray::number(i + 1) + R"(, "name": "rule)" + QByteArray::number(i + 1)
            + R"(", "active": true)" + (bodies[i].isEmpty() ? QByteArray() : ", " + bodies[i]) + "}";
    }
    return R"({"items": [)" + items + "]}";
}

// Only the rules vary, so whatever role or certificate a test finds in use can have been named
// only by one of its own rules.
QVariantMap policyOf(const QByteArray& rules)
{
    return userstest::scanPolicy(rules, NO_ITEMS, NO_ITEMS);
}

// Text that is not a JSON object gives an empty map, so a wrong stored value shows up as a failed
// comparison. Going through a map also makes a comparison independent of blanks and key order,
// which stored() alone is not.
QVariantMap parsed(const QString& json)
{
    return QJsonDocument::fromJson(json.toUtf8()).toVariant().toMap();
}

// The store as the core starts it: on the dbpg module of the test cluster,
// the real audit log and certificate manager, the rules of a scan policy
// in a schema configuration, and the core's configuration file in the
// database mode asked for. Each test starts on empty settings, roles,
// users and directories.
class CoreConfigDbIT : public testsupport::DbpgSuite<CoreConfigDbIT>
{
public:
    static constexpr const char* database = "coreconfigdb_it";
    static constexpr const char* instance = "coreconfigdb-it";
    static constexpr bool requireCluster = true;

protected:
    // The store is not started here. Tests start it themselves, because some must first insert a
    // row, load rules, hide a table or choose a database mode.
    void SetUp() override
    {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without
        // a module or a directory for its files.
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(dataDirectory.isValid());
        testsupport::clearUserTables(setup);
        // This table is emptied separately from the user tables. RESTART IDENTITY also sets its id
        // counter back, so ids don't depend on the tests that ran before.
        sql(QStringLiteral("TRUNCATE setup.shared_external_scanner RESTART IDENTITY"));
        // The log is initialised before start() hands its address to a store.
        audit.init(manager);
        policy = std::make_unique<testsupport::PolicyStore>(userstest::scanPolicySchema(), policyOf(NO_ITEMS));
    }

    // The user manager was initialised with a raw pointer to the store, so it is destroyed first.
    // start() keeps the same order.
    void TearDown() override
    {
        userManager.reset();
        store.reset();
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // A (re)started store; a failed start leaves it null.
    void start(int dbMode = 1)
    {
        // Both are dropped before the loader below is replaced: the old store was initialised with
        // a registry that points to the old loader. Clearing them first is also what leaves the
        // store null when this start fails.
        userManager.reset();
        store.reset();
        // Each start writes a new file, so a restart can use another mode without touching
        // settings already read. The mode is the only part that varies.
        const QString ini = iniFiles.writeNew("[global]\ndbmode=" + QByteArray::number(dbMode)
                                              + "\ninstance_name=coreconfigdb-it\n[internal]\n"
                                                "default_admin_email=first@example.org\n");
        // Constructing the loader directly skips the validation that ConfigLoader::create would
        // apply. That is why this file can do without REST address and port, and why a test may
        // pass a mode such as 0 or 7.
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        // The registry receives raw pointers and the fixture keeps the ownership. A restart adds
        // the same types again to the same registry, and lookups must then find the new objects.
        services.add(manager);
        services.add(loader.get());
        auto fresh = std::make_unique<CoreConfigDb>(dataDirectory.path(), &audit, &certificates);
        // The store is registered under its own type and under its base type, because users of the
        // registry look it up by either. The type is spelt out, since the pointer alone would
        // select only the first. Both entries are made before init() receives the registry.
        services.add<CoreConfigDb>(fresh.get());
        services.add<tesk::rest::ConfigDb>(fresh.get());
        fresh->init(&services, &policy->store);
        // The member is set only after init() has returned. If init() throws, the local pointer
        // destroys the half-started store and the member stays null.
        store = std::move(fresh);
    }

    // Users are counted before a role is deleted, by the user manager.
    void startWithUserManager()
    {
        // An ASSERT in a helper returns from that helper only. The macro passes a fatal failure
        // on, here and where the tests call this method, so nobody goes on with a null store.
        ASSERT_NO_FATAL_FAILURE(start());
        auto* users = qobject_cast<tesk::rest::UserFeature*>(store->selectConfigFeature(tesk::rest::USER));
        ASSERT_NE(users, nullptr);
        // The manager needs a started store, since it works on that store and on the user feature
        // taken from it. It is registered after its own init(), so that a role deletion finds it
        // ready.
        userManager = std::make_unique<tesk::rest::UserManager>(dataDirectory.path());
        userManager->init(store.get(), new testsupport::InertSessionHandler(users));
        services.add<tesk::rest::UserManager>(userManager.get());
    }

    // Replaces the configuration inside the existing policy store. The running core store keeps
    // its pointer to that object and sees the new rules at its next check, without a restart.
    void usePolicy(const QByteArray& rules) { policy->store.loadNewConfigurationVariant(policyOf(rules)); }

    // The text stored under the path, as the database holds it.
    static QString stored(const QString& path)
    {
        // The path is put into the statement as it is, without escaping, so it must not contain a
        // quote. The callers pass path constants.
        return sql(QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = '%1'").arg(path));
    }

    // Asks the store again each time, so the result belongs to the current store even after a
    // restart. It is null if the store gives a feature of another type, and it must not be called
    // before a successful start.
    RoleFeature* roles() const { return qobject_cast<RoleFeature*>(store->selectConfigFeature(tesk::rest::ROLE)); }

    // Members are destroyed from the last to the first. The user manager and the store therefore
    // go before the registry, policy, loader, certificates and audit log they point to. A new
    // member that the store uses belongs above the store.
    QTemporaryDir dataDirectory;
    testsupport::IniFiles iniFiles;
    tesk::audit::AuditLog audit{false};
    tesk::rest::CertManagerNonShared certificates;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    std::unique_ptr<testsupport::PolicyStore> policy;
    tesk::ServiceRegistry services;
    std::unique_ptr<CoreConfigDb> store;
    std::unique_ptr<tesk::rest::UserManager> userManager;
};

// The texts are compared byte for byte, not as parsed JSON, so a change in blanks, key order or
// number format fails here even if the meaning stays the same.
TEST_F(CoreConfigDbIT, AFreshDatabaseHoldsTheDefaultOfEveryPathAfterInit)
{
    ASSERT_NO_THROW(start());
    // This default depends on the data directory given to the store, which is a new temporary
    // folder in every run, so the expected text has to be put together at run time.
    const QString pickup = dataDirectory.path() + QStringLiteral("/update_autoadd");
    const QList<std::pair<QString, QString>> defaults = {
        // Literal texts, blanks included.
        {tesk::core::SCAN_HISTORY_CONFIG_PATH, R"({ "cleanuprange": 672 })"},
        {tesk::core::QUARANTINE_CONFIG_PATH, R"({ "cleanuprange": 672 })"},
        {tesk::core::STAT_SETTING_CONFIG_PATH, R"({ "cleanuprange": 4380 })"},
        {tesk::core::HEALTHCHECK_CONFIGURATION_KEY, "{}"},
        // Compact JSON, keys in order.
        {tesk::core::SANITIZE_CONFIG_PATH, R"({"maxage":240})"},
        {tesk::core::DLP_CONFIG_PATH, R"({"maxage":240})"},
        {tesk::core::UPDATE_CONFIG_PATH,
         R"({"autoupdateperiod":240,"deleteafterimport":true,"disabledupdate":[],"pickupfolder":")" + pickup
             + R"(","skipenginedependency":false,"source":"internet"})"},
        {tesk::core::UPDATE_URL_CONFIG_PATH, R"({"updateurl":""})"},
        {tesk::core::SKIP_CONFIGURATION_KEY, R"({"blacklist":{},"skip":{},"whitelist":{}})"},
        {tesk::core::SANDBOX_CONFIG_PATH,
         R"({"sandbox_quarantine_files":false,"sandbox_quarantine_send_freq":60,"sandbox_query_freq":60})"},
        {tesk::core::CLOUD_CONFIG_PATH,
         R"({"cloud_quarantine_files":false,"cloud_quarantine_send_freq":60,"cloud_query_freq":60})"},
        {tesk::core::DIAGNOSTICS_CONFIG_PATH, R"({"reporting":true})"},
        {tesk::core::STATISTIC_CONFIG_PATH,
         R"({"report_info_enable":{"cdr_info":true,"dlp_info":true,"files_scanned_info":true,"node_info":true,)"
         R"("vul_info":true},"reporting":false,"time":"3:00"})"},
        {tesk::core::EMAIL_CONFIG_PATH,
         R"({"authmethod":0,"connectiontype":0,"password":"","port":0,"server":"","username":""})"},
        {tesk::core::WEBHOOK_CONFIG_PATH,
         R"({"delayduration":1000,"delayprogression":1000,"maxretrytime":3,"transfertimeout":30000})"},
        {tesk::core::PROXY_CONFIG_PATH, R"({"enabled":false})"},
        {tesk::core::LOGO_PDF_CONFIG_PATH,
         R"({"filepath":":/resources/images/default_exported_logo_pdf.png","type":"default"})"},
        {tesk::core::SYNC_FILE_SCAN_CONFIG_PATH, R"({"timeout":5})"},
    };
    // EXPECT rather than ASSERT, with the path in the message: one run reports each default that
    // differs instead of stopping at the first.
    for (const auto& [path, text] : defaults)
        EXPECT_EQ(stored(path), text) << path.toStdString();

    // The generic store's defaults: a password policy stricter than an empty
    // one, and the scan queue's capacity.
    EXPECT_EQ(parsed(stored(tesk::rest::passwordsetting::PATH)).value(tesk::rest::passwordsetting::MINIMUM_LENGTH),
              QVariant(8.0));
    // The whole map is compared, so an additional key would fail too. Of the password policy
    // above, only the minimum length is looked at.
    EXPECT_EQ(parsed(stored(tesk::core::SCAN_CONFIGURATION_KEY)), (QVariantMap{{"max_queue_per_agent", 500.0}}));
}

// The listener gets no explicit notification here; adding it must be enough to hand it the stored
// values. The numbers are those of the webhook default: 3 retries, a delay of 1000, a step of 1000
// and a timeout of 30000.
TEST_F(CoreConfigDbIT, AWebhookListenerTakesTheStoredDefaultWhenItIsAdded)
{
    ASSERT_NO_THROW(start());
    tesk::core::WebhookRetrylistener listener;
    store->addListener(&listener);
    // These start at 0, which none of the expected values is, so a getter that leaves them alone
    // fails the test.
    int maxRetries = 0;
    int firstDelay = 0;
    int delayStep = 0;
    listener.getRetrySetttings(maxRetries, firstDelay, delayStep);
    EXPECT_EQ(maxRetries, 3);
    EXPECT_EQ(firstDelay, 1000);
    EXPECT_EQ(delayStep, 1000);
    EXPECT_EQ(listener.getTransferTimeout(), 30000);
    // The store keeps the listener: it goes before the listener does.
    store.reset();
}

TEST_F(CoreConfigDbIT, ImportedUpdatesAreKeptOnlyWhereOtherCoresShareTheDatabase)
{
    // Modes 2 and 4 keep an imported update, because another core on the same database may still
    // need it. The other numbers delete it, including 7, which shows that a mode outside the
    // shared ones counts as not shared.
    const struct
    {
        int mode;
        bool deleteAfterImport;
    } modes[] = {{0, true}, {1, true}, {2, false}, {3, true}, {4, false}, {7, true}};
    for (const auto& row : modes) {
        SCOPED_TRACE(row.mode);
        // A start leaves an existing value alone, so without this the row written for the first
        // mode would still be there for every later one.
        testsupport::clearUserTables(setup);
        ASSERT_NO_THROW(start(row.mode));
        EXPECT_EQ(parsed(stored(tesk::core::UPDATE_CONFIG_PATH)).value(QStringLiteral("deleteafterimport")),
                  QVariant(row.deleteAfterImport));
    }
}

TEST_F(CoreConfigDbIT, ARestartChangesNoStoredValueAndAddsNoRole)
{
    // Stored before the first start: kept, and never completed.
    sql(QStringLiteral("INSERT INTO setup.shared_parameter (key, value, last_time) VALUES ('%1', '{}', 1)")
            .arg(tesk::core::SCAN_CONFIGURATION_KEY));
    // The row inserted above holds {} where a fresh database would get the scan queue's capacity.
    // It must come through as {}, because a default is written only for a path that has no row at
    // all.
    ASSERT_NO_THROW(start());
    EXPECT_EQ(stored(tesk::core::SCAN_CONFIGURATION_KEY), QStringLiteral("{}"));

    QString error;
    ASSERT_TRUE(store->setConfiguration(tesk::core::SCAN_HISTORY_CONFIG_PATH, {{QStringLiteral("cleanuprange"), 24}},
                                        QStringLiteral("admin"), error))
        << error.toStdString();
    // The id is looked up by name so that the test does not rely on the position at which the
    // default roles are inserted.
    const quint64 auditor = sql(QStringLiteral("SELECT role_id FROM setup.shared_role WHERE name = 'security_auditor'"))
                                .toULongLong();
    ASSERT_TRUE(roles()->modifyRole(
        auditor, {{QStringLiteral("rights"), QVariantMap{{QStringLiteral("scan"), QStringList{"read", "write"}}}}},
        error))
        << error.toStdString();
    // Takes every right from the administrator behind the store's back. The second start must
    // bring them back, while the auditor's changed rights must survive it.
    sql(QStringLiteral("UPDATE setup.shared_role SET rights = '{}' WHERE name = 'admin'"));

    // Joins all rows into one text, so a single comparison notices a changed, added or lost
    // setting. ORDER BY is needed because the database promises no row order without it.
    const QString everySetting = QStringLiteral(
        "SELECT string_agg(key || '=' || value, E'\\n' ORDER BY key) FROM setup.shared_parameter");
    const QString settingsBefore = sql(everySetting);
    ASSERT_NO_THROW(start());
    EXPECT_EQ(sql(everySetting), settingsBefore);
    // A value set through the store is written as compact JSON, without the blanks that the
    // literal default of this same path has.
    EXPECT_EQ(stored(tesk::core::SCAN_HISTORY_CONFIG_PATH), QStringLiteral(R"({"cleanuprange":24})"));

    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(name, ',' ORDER BY role_id) FROM setup.shared_role")),
              QStringLiteral("admin,security_admin,security_auditor,help_desk"));
    // The auditor has just the one right given above: modifyRole() replaced the rights instead of
    // merging them, and the restart did not put the default ones back.
    EXPECT_EQ(roles()->getRoleById(auditor, false).rights,
              (tesk::rest::Rights{{QStringLiteral("scan"), {"read", "write"}}}));
    // The administrator role is written at every start.
    EXPECT_EQ(roles()->getRoleById(1, false).rights.size(), 23);
}

TEST_F(CoreConfigDbIT, EveryPathIsJudgedByItsValidatorAndPathsWithoutOneCannotBeChanged)
{
    ASSERT_NO_THROW(start());
    // Each row gives a path, a value that must be refused and the error text expected. The webhook
    // row shows that its missing keys are reported together, whereas the skip row names only the
    // first one, blacklist.
    const struct
    {
        QString path;
        QVariantMap value;
        QString error;
    } refusals[] = {
        // No validator: the error is left as it was.
        {tesk::core::SANDBOX_CONFIG_PATH, {{"sandbox_quarantine_files", true}}, QStringLiteral("unchanged")},
        {tesk::core::LOGO_PDF_CONFIG_PATH, {{"type", "custom"}, {"filepath", "/etc/shadow"}},
         QStringLiteral("unchanged")},
        {tesk::core::SCAN_CONFIGURATION_KEY, {{"max_queue_per_agent", 3}},
         QStringLiteral("Invalid value: max_queue_per_agent")},
        {tesk::rest::passwordsetting::PATH, {{"minimum_password_length", QVariantList{8}}},
         QStringLiteral("Invalid value: minimum_password_length")},
        {tesk::core::WEBHOOK_CONFIG_PATH, {{"maxretrytime", 3}}, QStringLiteral("Missing keys: delayduration, "
                                                                                 "delayprogression, transfertimeout")},
        {tesk::core::SYNC_FILE_SCAN_CONFIG_PATH, {{"timeout", 31}}, QStringLiteral("Invalid value: timeout")},
        {tesk::core::PROXY_CONFIG_PATH, {{"enabled", true}}, QStringLiteral("Missing server field")},
        {tesk::core::SKIP_CONFIGURATION_KEY, {{"skip", QVariantMap()}}, QStringLiteral("Missing key: blacklist")},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.path.toStdString());
        const QString before = stored(row.path);
        // A marker rather than an empty text: it tells a refusal that sets no message from one
        // that sets an empty message. The rows without a validator must leave it as it is.
        QString error = QStringLiteral("unchanged");
        EXPECT_FALSE(store->setConfiguration(row.path, row.value, QString(), error));
        EXPECT_EQ(error, row.error);
        // A refusal must not write, so the stored text has to be exactly the one read before the
        // call.
        EXPECT_EQ(stored(row.path), before);
    }

    QString error;
    // Entities added with insert() are validated as well. The name and command alone are not the
    // reason for the refusal; the unknown key shell is, and no row may be left behind.
    EXPECT_FALSE(store->insert(tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH,
                               {{"name", "clam"}, {"command", "/usr/bin/clamscan"}, {"shell", true}}, QString(), error));
    EXPECT_EQ(error, QStringLiteral("Invalid key: shell"));
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM setup.shared_external_scanner")), QStringLiteral("0"));

    // 4 is accepted where the table above has 3 refused, which pins the smallest capacity allowed
    // from both sides.
    EXPECT_TRUE(store->setConfiguration(tesk::core::SCAN_CONFIGURATION_KEY, {{"max_queue_per_agent", 4}}, QString(),
                                        error))
        << error.toStdString();
}

TEST_F(CoreConfigDbIT, TheRightsAreListedInTheirOrderWithTheirNamesAndGroups)
{
    ASSERT_NO_THROW(start());
    const QStringList expected = {
        "scanlog|Processing history|Dashboard",
        "statistics|Executive report|Dashboard",
        "quarantine|Quarantine|Dashboard",
        "updatelog|Update history|Dashboard",
        "configlog|Config history|Dashboard",
        "rule|Workflow rules|Policies",
        "workflow|Workflow templates|Policies",
        "zone|Security zones|Policies",
        "agents|System information|Inventory",
        "engines|Modules|Inventory",
        "retention|Data retention|Settings",
        "maintain|Maintenance|Settings",
        "reporting|Reporting|Settings",
        "users|User management|Settings",
        "update|Update settings|Settings",
        "scan|Scan settings|Settings",
        "healthcheck|Heath check settings|Settings",
        "external|External settings|Inventory",
        "skip|Skip by hash settings|Inventory",
        "cert|Certificates|Inventory",
        "webhook_auth|Webhook authentication settings|Inventory",
        "fetch|Processing result fetching|API access",
        "download|Download processed file|API access",
    };
    // Id, name and group are joined into one text per right, so one list comparison covers the
    // contents, the order and the number of rights.
    QStringList listed;
    for (const auto& right : roles()->getAvailableRights())
        listed << right.id + QLatin1Char('|') + right.displayName + QLatin1Char('|') + right.groupName;
    EXPECT_EQ(listed, expected);
}

TEST_F(CoreConfigDbIT, TheDefaultRolesGrantExactlyTheRightsOfTheirTable)
{
    ASSERT_NO_THROW(start());
    const QStringList rw{"read", "write"};
    const QStringList r{"read"};
    const QStringList anyone{"anyone"};
    // Gives every id in the list the same levels and then adds fetch and download for anyone,
    // which all four roles have. The rows below list only what differs; the administrator's 21 ids
    // thus become 23 rights.
    const auto rights = [](const QStringList& ids, const QStringList& levels) {
        tesk::rest::Rights granted;
        for (const QString& id : ids)
            granted.insert(id, levels);
        granted.insert(QStringLiteral("fetch"), {"anyone"});
        granted.insert(QStringLiteral("download"), {"anyone"});
        return granted;
    };
    const struct
    {
        QString name;
        QString displayName;
        tesk::rest::Rights rights;
    } expected[] = {
        {"admin", "Administrators",
         rights({"scanlog", "statistics", "quarantine", "updatelog", "configlog", "rule", "workflow", "zone", "agents",
                 "engines", "retention", "maintain", "reporting", "users", "update", "scan", "healthcheck",
                 "external", "skip", "cert", "webhook_auth"},
                rw)},
        {"security_admin", "Security administrators",
         rights({"cert", "webhook_auth", "scanlog", "quarantine", "updatelog", "rule", "zone", "workflow", "agents",
                 "engines", "update", "scan", "external", "skip", "healthcheck"},
                rw)},
        {"security_auditor", "Security auditor",
         rights({"cert", "webhook_auth", "scanlog", "quarantine", "updatelog", "configlog", "rule", "zone", "workflow",
                 "agents", "engines", "retention", "users", "update", "scan", "external", "skip", "healthcheck"},
                r)},
        {"help_desk", "Help desk",
         rights({"scanlog", "updatelog", "rule", "zone", "workflow", "agents", "engines", "scan", "external", "skip"},
                r)},
    };
    const QList<tesk::rest::Role> stored = roles()->getRoles(false);
    // Fatal on purpose: the loop indexes the expected table by the position of the stored role,
    // and a further role would read past its end.
    ASSERT_EQ(stored.size(), std::size(expected));
    for (int i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(expected[i].name.toStdString());
        EXPECT_EQ(stored[i].name, expected[i].name);
        EXPECT_EQ(stored[i].displayName, expected[i].displayName);
        EXPECT_EQ(stored[i].rights, expected[i].rights);
    }
}

TEST_F(CoreConfigDbIT, ARoleThatARuleStillNamesIsNotDeleted)
{
    ASSERT_NO_FATAL_FAILURE(startWithUserManager());
    // The refusal is a JSON text with a status code, not a plain sentence, so the expected one is
    // built with the same helper.
    const QString inUse = tesk::createDeleteErrorJson(
        400, QStringLiteral("Failed to delete the user role, still being used in workflow configuration"));
    // %1 is the id of the role the row deletes.
    const struct
    {
        const char* what;
        QList<QByteArray> rules;
        bool deleted;
    } rows[] = {
        {"no rules", {}, true},
        {"a longer id", {R"("scan_allowed": ["1%1", "%10"])"}, true},
        {"everyone and every role", {R"("scan_allowed": ["#", "*"])"}, true},
        {"allowed to scan", {R"("scan_allowed": ["%1"])"}, false},
        {"shown the result, by number", {"", R"("result_allowed": [{"role": %1, "visibility": 1}])"}, false},
        {"shown the result, by text", {R"("result_allowed": [{"role": "%1", "visibility": 3}])"}, false},
        {"a result entry that is no object", {R"("result_allowed": ["%1"])"}, true},
    };
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QString error;
        // Each row creates a role of its own, because the role of the row before may be gone or
        // may still exist. The counter keeps the names distinct.
        const quint64 id = roles()->createRole({{"name", QStringLiteral("row%1").arg(++number)},
                                                {"display_name", QString::fromLatin1(row.what)},
                                                {"rights", QVariantMap{{"scan", QStringList{"read"}}}}},
                                               error);
        ASSERT_NE(id, 0u) << error.toStdString();
        QList<QByteArray> rules;
        // The id exists only after createRole(), so the rules are filled in and loaded here. The
        // body is copied first because replace() changes the array it is called on.
        for (const QByteArray& body : row.rules)
            rules << QByteArray(body).replace("%1", QByteArray::number(id));
        usePolicy(rulesOf(rules));

        error.clear();
        // Deletes through the generic feature interface, by entity type; the next test calls
        // deleteRole() directly.
        EXPECT_EQ(store->selectConfigFeature(tesk::rest::ROLE)->deleteEntity(tesk::rest::ROLE, id, error), row.deleted);
        EXPECT_EQ(error, row.deleted ? QString() : inUse);
        // Looking up a role that does not exist gives a role with id 0. The lookup confirms the
        // result: a refused role must still be there and a deleted one must not.
        EXPECT_EQ(roles()->getRoleById(id, false).id() == 0, row.deleted);
    }
}

TEST_F(CoreConfigDbIT, ARoleBothAssignedAndNamedIsRefusedForItsUsers)
{
    ASSERT_NO_FATAL_FAILURE(startWithUserManager());
    const quint64 helpDesk = sql(QStringLiteral("SELECT role_id FROM setup.shared_role WHERE name = 'help_desk'"))
                                 .toULongLong();
    // Now both reasons to refuse apply: a user has the role and, after the next statement, a rule
    // names it. The expected message mentions the users, so that check must come before the one on
    // the rules.
    sql(QStringLiteral("INSERT INTO setup.shared_user_role (user_id, role_id) VALUES (1, %1)").arg(helpDesk));
    usePolicy(rulesOf({QByteArray(R"("scan_allowed": [")") + QByteArray::number(helpDesk) + "\"]"}));
    QString error;
    EXPECT_FALSE(roles()->deleteRole(helpDesk, error));
    EXPECT_EQ(error, tesk::createDeleteErrorJson(
                         400, QStringLiteral("Failed to delete the user role, still being assigned to existing users")));
}

QVariantMap certEntry(const QString& name)
{
    // The secret differs with the name, so no two names share one. The sum is turned into a
    // QString explicitly because, with Qt's string builder enabled, it would be an expression type
    // that QVariant does not accept.
    return {{QStringLiteral("name"), name}, {QStringLiteral("secret_key"), QString(QStringLiteral("secret_") + name)}};
}

TEST_F(CoreConfigDbIT, ACertificateListMustKeepEveryCertificateARuleNames)
{
    ASSERT_NO_THROW(start());
    const QString usedByRule = QStringLiteral("Error while modifying cert information. Cert is used by rule");
    // A rule's certificate is matched by its exact name, whether the rule's flag is on, off or
    // absent. Replacing a by a2 therefore counts as dropping a. Only None, spelt exactly so, means
    // no certificate; none and the empty text are ordinary names that the list must contain. An
    // empty error means that the list is accepted.
    const struct
    {
        const char* what;
        QList<QByteArray> rules;
        QStringList names;
        QString error;
    } rows[] = {
        {"no rules, no certificates", {}, {}, {}},
        {"the named one kept", {R"("allow_cert": true, "allow_cert.cert": "a")"}, {"b", "a"}, {}},
        {"the named one dropped", {R"("allow_cert": true, "allow_cert.cert": "a")"}, {"b"}, usedByRule},
        {"named by a rule whose flag is off", {R"("allow_cert": false, "allow_cert.cert": "a")"}, {"b"}, usedByRule},
        {"renamed", {R"("allow_cert": true, "allow_cert.cert": "a")"}, {"a2"}, usedByRule},
        {"the second rule's dropped",
         {R"("allow_cert.cert": "b")", R"("allow_cert.cert": "a")"}, {"b"}, usedByRule},
        {"None names none", {R"("allow_cert": true, "allow_cert.cert": "None")"}, {}, {}},
        {"none is a name", {R"("allow_cert": true, "allow_cert.cert": "none")"}, {"b"}, usedByRule},
        {"none is a name, listed", {R"("allow_cert": true, "allow_cert.cert": "none")"}, {"none"}, {}},
        {"the empty name is a name", {R"("allow_cert.cert": "")"}, {"b"}, usedByRule},
        // The generic check comes first, whatever the rules say.
        {"an entry named None", {R"("allow_cert.cert": "x")"}, {"a", "None"},
         QStringLiteral("Error while modifying cert information. Invalid value: name")},
        {"a name twice", {R"("allow_cert.cert": "x")"}, {"a", "a"},
         QStringLiteral("Error while modifying cert information. Invalid value: name")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The rules are loaded before the list is offered, since the check compares the new list
        // with the rules in force at that moment. Lists stored by earlier rows don't matter.
        usePolicy(rulesOf(row.rules));
        QVariantList certs;
        for (const QString& name : row.names)
            certs << certEntry(name);
        QString error;
        const bool stored = store->setConfiguration(tesk::rest::CERTS_CONFIG_PATH, {{"certs", certs}}, QString(), error);
        EXPECT_EQ(stored, row.error.isEmpty());
        EXPECT_EQ(error, row.error);
    }
}

TEST_F(CoreConfigDbIT, EntityTypesSelectTheFeaturesBuiltHere)
{
    // Two rules without a body are enough: the count of 2 further down shows that the rule feature
    // reads the policy store passed to init().
    usePolicy(rulesOf({"", ""}));
    ASSERT_NO_THROW(start());
    EXPECT_EQ(services.get<CoreConfigDb>(), store.get());
    EXPECT_EQ(services.get<tesk::rest::ConfigDb>(), store.get());

    EXPECT_NE(qobject_cast<tesk::rest::UserFeature*>(store->selectConfigFeature(tesk::rest::USER)), nullptr);
    EXPECT_NE(roles(), nullptr);
    auto* rules = qobject_cast<RuleFeature*>(store->selectConfigFeature(tesk::rest::RULE));
    ASSERT_NE(rules, nullptr);
    // Rules, zones and workflows are served by one object, so the pointers are compared, not just
    // checked for null.
    EXPECT_EQ(store->selectConfigFeature(tesk::rest::ZONE), rules);
    EXPECT_EQ(store->selectConfigFeature(tesk::rest::WORKFLOW), rules);
    EXPECT_EQ(rules->getRules().size(), 2);
    EXPECT_NE(qobject_cast<tesk::rest::UserDirectoryFeature*>(store->selectConfigFeature(tesk::rest::DIRECTORY)),
              nullptr);
    // An entity type without a feature gives null, which callers of selectConfigFeature() have to
    // expect.
    EXPECT_EQ(store->selectConfigFeature(tesk::rest::REPORT), nullptr);
}

TEST_F(CoreConfigDbIT, AStartWhoseRolesCannotBeStoredFailsAndKeepsTheDefaultsWritten)
{
    // Renaming the table makes the role statements fail without damaging its contents. The guard
    // must stay a named variable: it gives the table its name back at the end of the test, also
    // when an assertion returns early.
    const testsupport::ScopedSql hidden(setup, QStringLiteral("ALTER TABLE setup.shared_role RENAME TO shared_role_hidden"),
                                        QStringLiteral("ALTER TABLE setup.shared_role_hidden RENAME TO shared_role"));
    try {
        start();
        ADD_FAILURE() << "the start succeeded";
    } catch (const tesk::Exception& e) {
        // Only the start of the message is fixed; what follows is the reason for the failure.
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Unable to insert/update admin role, error: ")))
            << e.message().toStdString();
    }
    // The default settings are stored before the roles, and a failure with the roles does not undo
    // them.
    EXPECT_EQ(stored(tesk::core::SANITIZE_CONFIG_PATH), QStringLiteral(R"({"maxage":240})"));
}

TEST_F(CoreConfigDbIT, AStartWithoutTheServicesItNeedsFailsBeforeWritingAnything)
{
    // Uses a store of its own instead of start(), because start() would register the services
    // whose absence is tested here.
    auto bare = std::make_unique<CoreConfigDb>(dataDirectory.path(), &audit, &certificates);
    tesk::ServiceRegistry empty;
    try {
        bare->init(&empty, &policy->store);
        ADD_FAILURE() << "the start succeeded";
    } catch (const tesk::Exception& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Cannot start the configuration database: the extension manager is not registered"));
    }
    // The count of zero shows that the services are looked up before the first default is written.
    // Compare the failed start above, which comes far enough to leave its settings behind.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM setup.shared_parameter")), QStringLiteral("0"));
}

} // namespace
