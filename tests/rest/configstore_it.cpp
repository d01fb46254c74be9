/*
 * Runs the configuration store on a real database and checks what reaches the tables, the audit
 * log, the process log and the registered listeners. The base fixture builds module manager, audit
 * log, certificate manager and store in that order, and takes them down again with the module
 * stopped first; calling startStore once more inside a test therefore acts as a restart on the
 * same data. Tests work from two sides: through the store's own calls, and through plain SQL that
 * prepares rows or reads back what was written. Features held in memory, a validator without
 * objections and a recording audit log make the outcome observable. Two derived fixtures add audit
 * rows with chosen times and certificates kept as encrypted secrets.
 */
#include "rest/baseconfig.h"
#include "rest/cert.h"
#include "rest/certmanagernonshared.h"
#include "rest/certmanagershared.h"
#include "rest/configdb.h"
#include "rest/configfeature.h"
#include "rest/sharedkey.h"

#include "common/extension/auditlog.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "support/testcertificates.h"

#include "configdbtestaccess.h"
#include "recordinglistener.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace configstore_it {

using tesk::Extension::ExtensionManager;
using tesk::audit::AuditLog;
using tesk::audit::AuditLogItem;
using tesk::rest::BaseConfig;
using tesk::rest::CertManager;
using tesk::rest::ConfigDb;
using tesk::rest::ConfigDbTestAccess;
using tesk::rest::ConfigFeature;
using tesk::rest::EntityType;
using testsupport::RecordingListener;
using testsupport::spinUntil;

namespace {

// The same text is the path in the store and the key column in the parameter tables. The tests
// paste it into SQL with arg(), without escaping, so a path here must not contain a single quote.
const QString AUDITLOG = QStringLiteral("/admin/config/auditlog");
const QString CERTS = QStringLiteral("/admin/config/certs");
const QString SSL = QStringLiteral("/admin/config/ssl");
const QString USER_SETTINGS = QStringLiteral("/admin/config/user");
const QString FIRST_START_PAGE = QStringLiteral("/admin/firststartpage");
// Read back by MemoryFeature during its set-up, which lets a test tell a first start from a later
// one.
const QString FIRST_SETUP = QStringLiteral("_/first_setup");

// Accepts every value: lets a test write paths of its own.
class AcceptingValidator : public ConfigDb::Validator
{
public:
    // The returned text is the reason for a refusal, which the store passes on in the caller's
    // error; returning none lets the value through to the database.
    QString validate(const QVariantMap&) override { return {}; }
};

// Keeps its entities in memory and notes what it found at set-up.
class MemoryFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // The flag is optional. When given, it is written by the destructor, so it has to outlive the
    // feature, whose lifetime is in the store's hands after setFeatures.
    explicit MemoryFeature(bool* deleted = nullptr)
        : m_deleted(deleted)
    {
    }
    ~MemoryFeature() override
    {
        // Setting the flag here lets a test see the moment of deletion without touching the dead
        // object.
        if (m_deleted)
            *m_deleted = true;
    }

    void initFeature(ExtensionManager* manager, BaseConfig* baseConfig, ConfigDb* configDb) override
    {
        // The base set-up runs before the marker is read. A null string then means that no marker
        // was stored when this feature was set up, while "{}" means that an earlier start had
        // already written it.
        ConfigFeature::initFeature(manager, baseConfig, configDb);
        markerAtSetUp = baseConfig->fetch(FIRST_SETUP);
        ++setUps;
    }

    // An unknown id yields an empty map and no error; value() also leaves the container unchanged,
    // where operator[] would add an entry.
    QVariantMap getEntity(EntityType, quint64 id) override { return m_entities.value(id); }
    bool deleteEntity(EntityType, quint64 id, QString& error) override
    {
        // remove() returns how many entries went, so deleting the same id twice succeeds once and
        // then fails with NOTEXISTS.
        if (m_entities.remove(id) == 0) {
            error = QStringLiteral("NOTEXISTS");
            return false;
        }
        return true;
    }
    QVariantList getEntities(EntityType) override
    {
        // QMap iterates by key, so the list comes out in ascending id order, which is the order of
        // creation.
        QVariantList list;
        for (const QVariantMap& entity : std::as_const(m_entities))
            list.append(entity);
        return list;
    }
    quint64 createEntity(EntityType, const QVariantMap& fields, QString& error) override
    {
        // A missing name and an empty one are refused alike, because value() gives an invalid
        // variant whose text is empty. The check comes before the counter moves, so a refused
        // creation uses up no id.
        if (fields.value(QStringLiteral("name")).toString().isEmpty()) {
            error = QStringLiteral("INVALID_NAME");
            return 0;
        }
        // The counter is raised before use, so the first id is 1 and 0 stays free as the failure
        // result.
        m_entities.insert(++m_lastId, fields);
        return m_lastId;
    }
    bool modifyEntity(EntityType, quint64 id, const QVariantMap& fields, QString& error) override
    {
        // Without this check the operator[] below would quietly create an entity under the unknown
        // id.
        if (!m_entities.contains(id)) {
            error = QStringLiteral("NOTEXISTS");
            return false;
        }
        // Fields are merged, not replaced: modifying {name, email, password} with {email} alone
        // keeps the name and the password. The audit test relies on this to see exactly one
        // changed row.
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            m_entities[id].insert(it.key(), it.value());
        return true;
    }

    // What fetch gave for the first-setup marker during the latest initFeature call.
    QString markerAtSetUp;
    // Counts initFeature calls, so a feature that serves several entity types can be shown to be
    // set up once.
    int setUps = 0;

private:
    // May be null; not owned.
    bool* m_deleted;
    QMap<quint64, QVariantMap> m_entities;
    // Last id handed out. It does not go back on deletion, so an id is not used twice within one
    // feature.
    quint64 m_lastId = 0;
};

// The store finds a feature by its class, so the tests need distinct classes with the same
// behaviour. Each carries its own Q_OBJECT and thus its own meta-object.
class AlphaFeature : public MemoryFeature
{
    Q_OBJECT

public:
    using MemoryFeature::MemoryFeature;
};

// Serves three entity types in one test and is put under the key of AlphaFeature in another, to
// show that the store looks at the object's class and not just at the key.
class BetaFeature : public MemoryFeature
{
    Q_OBJECT

public:
    using MemoryFeature::MemoryFeature;
};

// A feature class that is registered but never added.
class GammaFeature : public MemoryFeature
{
    Q_OBJECT

public:
    using MemoryFeature::MemoryFeature;
};

// Encrypts its data with the key file it is given.
class SealedFeature : public MemoryFeature
{
    Q_OBJECT

public:
    // The path is set during construction because the key file is already expected on disk when
    // setFeatures returns.
    explicit SealedFeature(const QString& keyPath) { m_keyPath = keyPath; }
    // With this on, encrypt and decrypt work; a feature that leaves the default, such as
    // AlphaFeature, gets an exception from both.
    bool useEncryption() const override { return true; }
};

// Gives the integer Qt assigns to the pointer type T*. It is the same for one class throughout the
// process and differs between classes, which makes it usable as the key in setFeatures. It should
// not be stored, since another run may assign another number.
template<typename T>
int classKey()
{
    return qMetaTypeId<T*>();
}

// Notes every retention range the configuration gives it.
class RecordingAuditLog : public AuditLog
{
public:
    RecordingAuditLog()
        : AuditLog(true)
    {
    }
    void setCleanupRange(qint64 range) override
    {
        // Recorded before the real audit log acts on the value, so the list shows each range as it
        // was handed in.
        ranges.append(range);
        AuditLog::setCleanupRange(range);
    }
    // In milliseconds, oldest first, although the configuration counts in hours.
    QList<qint64> ranges;
};

// The real database module on a database of the test's own, with the store
// built and started as the core does.
class ConfigStoreIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // These settings name the test's database and are kept for the whole test, which is why a
        // restart finds the earlier data again.
        m_setup = testsupport::dbpgSetup(QStringLiteral("configstore_it"), QStringLiteral("config-it"));
        // A fatal failure here leaves SetUp before anything is built. The test body is then
        // skipped, but googletest still calls TearDown.
        ASSERT_FALSE(m_setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        startStore();
    }

    // Also runs after a failed SetUp, so stopStore has to cope with members that were not created.
    void TearDown() override { stopStore(); }

    // A core (re)starting on the database; the certificate manager is the
    // shared kind when asked.
    void startStore(bool sharedCerts = false)
    {
        // Taking down the previous stack first turns this method into a restart. On the first call
        // there is nothing to stop.
        stopStore();
        m_manager = std::make_unique<ExtensionManager>(QList<QString>{QStringLiteral("dbpg")},
                                                       QStringLiteral(QUILLON_MODULE_DIR));
        // The module must be initialised with the database settings before the audit log and the
        // store are, as both receive the manager in their own init.
        m_manager->init({{QStringLiteral("dbpg"), m_setup}});
        m_audit = std::make_unique<RecordingAuditLog>();
        m_audit->init(m_manager.get());
        if (sharedCerts)
            m_certs = std::make_unique<tesk::rest::CertManagerShared>();
        else
            m_certs = std::make_unique<tesk::rest::CertManagerNonShared>();
        // The store gets plain pointers to the audit log and the certificate manager. Both must
        // exist before it and stay alive until it is gone.
        m_store = std::make_unique<ConfigDb>(m_audit.get(), m_certs.get());
        m_store->init(m_manager.get());
    }

    // No event reaches a store once the module is down.
    void stopStore()
    {
        // Stopped while both stores still exist, so that a late notification cannot meet a
        // destroyed one. The check covers the first start and a failed SetUp.
        if (m_manager)
            m_manager->deinit();
        // From here on the order is the reverse of construction: stores first, then the objects
        // they point to, the manager last. Resetting an empty pointer does nothing, so calling
        // this twice is harmless.
        m_other.reset();
        m_store.reset();
        m_certs.reset();
        m_audit.reset();
        m_manager.reset();
    }

    // Uses the fixture's settings but goes around the store, so what it writes meets no validator
    // and what it reads is the table's content and not a cached value.
    QString run(const QString& statement) { return testsupport::runSql(m_setup, statement); }
    QString stored(const QString& key)
    {
        // Reads the shared table. A value kept for one instance, such as the HTTPS setting, lies
        // in setup.private_parameter and is not found here.
        return run(QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = '%1'").arg(key));
    }
    // Belongs to the current store: fetch it anew after startStore and do not call this after
    // stopStore.
    BaseConfig* baseConfig() const { return ConfigDbTestAccess::baseConfig(*m_store); }

    // The change rows of every configuration audit entry, oldest first.
    QList<QVariantMap> auditEntries()
    {
        QList<QVariantMap> entries;
        // The query lists newest first and is limited to 1000 entries; walking it backwards gives
        // the order in which the changes were made.
        const QList<AuditLogItem> items = m_audit->queryAuditLog({}, 0, 1000, -1, {}, -1, -1, {}, {}, true);
        for (auto it = items.crbegin(); it != items.crend(); ++it) {
            // The message is kept twice: as raw text, to search it for secrets, and parsed, so
            // rows can be compared as values without depending on JSON spacing.
            entries.append({{QStringLiteral("type"), it->module},
                            {QStringLiteral("action"), it->submodule},
                            {QStringLiteral("user"), it->source},
                            {QStringLiteral("message"), it->message},
                            {QStringLiteral("rows"), QJsonDocument::fromJson(it->message.toUtf8()).toVariant()}});
        }
        return entries;
    }

    // Stays unchanged across startStore and stopStore; replacing it would point a restart at a
    // different database.
    QVariantMap m_setup;
    // Members are destroyed in reverse order of declaration, so the declarations from here down
    // follow the order of construction. Moving the store above the audit log or the certificates
    // would let it outlive what it points to.
    std::unique_ptr<ExtensionManager> m_manager;
    std::unique_ptr<RecordingAuditLog> m_audit;
    std::unique_ptr<CertManager> m_certs;
    std::unique_ptr<ConfigDb> m_store;
    // A second core instance on the same database, when a test needs one.
    std::unique_ptr<ConfigDb> m_other;
};

// Builds one change in the shape the audit message uses: label, old value, new value. A side that
// does not exist is passed as QVariant::fromValue(nullptr), which is what Qt makes of a JSON null;
// a default QVariant is something else.
QVariantList row(const QVariant& label, const QVariant& before, const QVariant& after)
{
    return {label, before, after};
}

TEST_F(ConfigStoreIT, StartUpStoresTheBuiltInDefaultsAsWritten)
{
    // The texts are compared character by character, spaces included. That shows the defaults are
    // stored as literal text: a value written through setConfiguration comes out compact and with
    // sorted keys.
    const QList<std::pair<QString, QString>> defaults = {
        {AUDITLOG, QStringLiteral("{ \"cleanuprange\": 672 }")},
        {CERTS, QStringLiteral("{ \"certs\": []}")},
        {QStringLiteral("/admin/config/sessioncookie"), QStringLiteral("{ \"samesite\": \"Lax\"}")},
        {USER_SETTINGS, QStringLiteral("{ \"lockout_timeout\": 5, \"lockout_attempts\": 3 }")},
        {FIRST_START_PAGE, QStringLiteral("{ \"finished\": false, \"version\": 2 }")},
        {QStringLiteral("/admin/welcome_wizard"), QStringLiteral("{ \"finished\": false }")},
        // Without a capacity the scan queue would count as full.
        {QStringLiteral("/admin/config/scan"), QStringLiteral("{ \"max_queue_per_agent\": 500 }")},
    };
    for (const auto& [path, text] : defaults)
        EXPECT_EQ(stored(path), text) << path.toStdString();
    // Each instance keeps its own HTTPS setting.
    EXPECT_EQ(run(QStringLiteral("SELECT value FROM setup.private_parameter WHERE key = '%1' AND instance_id = %2")
                      .arg(SSL)
                      .arg(baseConfig()->getInstanceId())),
              QStringLiteral("{ \"enabled\": false, \"cert\": \"\" }"));
    // The same default seen through the store, as a parsed map in place of text.
    EXPECT_EQ(m_store->getConfiguration(AUDITLOG), (QVariantMap{{QStringLiteral("cleanuprange"), 672}}));
    // The first-setup marker waits for the features.
    EXPECT_EQ(run(QStringLiteral("SELECT count(*) FROM setup.shared_parameter WHERE key = '%1'").arg(FIRST_SETUP)),
              QStringLiteral("0"));
}

TEST_F(ConfigStoreIT, DefaultsNeverOverwriteAStoredValue)
{
    // An empty object is the telling case: it holds none of the default's parameters, yet the row
    // exists and has to count as a stored value.
    run(QStringLiteral("UPDATE setup.shared_parameter SET value = '{}' WHERE key = '%1'").arg(AUDITLOG));
    // Both numbers differ from the defaults 5 and 3, so a default that slipped in, even for a
    // single parameter, would show.
    run(QStringLiteral("UPDATE setup.shared_parameter SET value = '{\"lockout_timeout\":1,\"lockout_attempts\":9}' "
                       "WHERE key = '%1'")
            .arg(USER_SETTINGS));
    // Defaults are written during start-up, so only a restart puts the two rows to the test.
    startStore();
    EXPECT_EQ(stored(AUDITLOG), QStringLiteral("{}"));
    EXPECT_EQ(stored(USER_SETTINGS), QStringLiteral("{\"lockout_timeout\":1,\"lockout_attempts\":9}"));
}

TEST_F(ConfigStoreIT, AnOlderFirstStartPageIsShownAgainInItsNewForm)
{
    // Stored text before the restart and the text expected after it.
    struct Case
    {
        const char* before;
        const char* after;
    };
    const QString upgraded = QStringLiteral("{\"finished\":false,\"version\":2}");
    // Expected version is 2. A page with no version or with version 1 is replaced as a whole, so
    // finished goes from true back to false. Version 2 stays as it is, and so does the text "3",
    // which is neither converted nor reset. Text that does not parse is replaced as well.
    const QList<Case> cases = {
        {R"({"finished":true})", R"({"finished":false,"version":2})"},
        {R"({"finished":true,"version":1})", R"({"finished":false,"version":2})"},
        {R"({"finished":true,"version":2})", R"({"finished":true,"version":2})"},
        {R"({"finished":true,"version":"3"})", R"({"finished":true,"version":"3"})"},
        {R"(not json)", R"({"finished":false,"version":2})"},
    };
    for (const Case& c : cases) {
        // The row is overwritten for every case, so no case depends on the result of the one
        // before. The texts go into SQL unescaped and must not contain a single quote.
        run(QStringLiteral("UPDATE setup.shared_parameter SET value = '%1' WHERE key = '%2'")
                .arg(QString::fromUtf8(c.before), FIRST_START_PAGE));
        startStore();
        EXPECT_EQ(stored(FIRST_START_PAGE), QString::fromUtf8(c.after)) << c.before;
    }
}

TEST_F(ConfigStoreIT, TheFirstStartPageUpgradeReachesTheOtherInstances)
{
    // Registration already tells this listener the current page, which is the built-in default
    // with finished false and version 2.
    RecordingListener page(QStringLiteral("page"), {FIRST_START_PAGE});
    m_store->addListener(&page);
    // An instance of the older release wrote its page.
    run(QStringLiteral("UPDATE setup.shared_parameter SET value = '{\"finished\":true}', last_time = 5 "
                       "WHERE key = '%1'")
            .arg(FIRST_START_PAGE));
    // The wait does more than allow for delay. The default told at registration equals the
    // upgraded value expected below, so without first seeing the old page arrive, the later check
    // could pass on that first notice. The row was changed by SQL, so the news has to come from
    // the database through the event loop.
    ASSERT_TRUE(spinUntil([&] { return page.last() == QVariantMap{{QStringLiteral("finished"), true}}; }, 10000));

    // Another instance of this release starts on the database.
    m_other = std::make_unique<ConfigDb>();
    // Start-up of the second store performs the upgrade. It shares the manager but not the state
    // of m_store, which must learn of the new value by itself.
    m_other->init(m_manager.get());
    const QVariantMap upgraded{{QStringLiteral("finished"), false}, {QStringLiteral("version"), 2}};
    // On failure the number of notices is printed, which tells a missing notification from a wrong
    // value.
    EXPECT_TRUE(spinUntil([&] { return page.last() == upgraded; }, 10000)) << page.told().size();
    EXPECT_EQ(m_store->getConfiguration(FIRST_START_PAGE), upgraded);
}

TEST_F(ConfigStoreIT, APathWithoutValidatorCannotBeWritten)
{
    testsupport::LogCapture capture;
    const QString path = QStringLiteral("/test/unvalidated");
    RecordingListener listener(QStringLiteral("l"), {path});
    m_store->addListener(&listener);
    // Two starting texts, a null one and a filled one, show that this refusal leaves the caller's
    // error untouched. Callers must go by the return value here, since the text may be left over
    // from an earlier call.
    for (const QString& before : {QString(), QStringLiteral("caller's text")}) {
        QString error = before;
        EXPECT_FALSE(m_store->setConfiguration(path, {{QStringLiteral("a"), 1}}, QStringLiteral("alice"), error));
        EXPECT_EQ(error, before);
        EXPECT_FALSE(m_store->insert(path, {{QStringLiteral("a"), 1}}, QStringLiteral("alice"), error));
        EXPECT_EQ(error, before);
    }
    EXPECT_EQ(run(QStringLiteral("SELECT count(*) FROM setup.shared_parameter WHERE key = '%1'").arg(path)),
              QStringLiteral("0"));
    // The one notice is the one from registration; the four refused writes add none.
    EXPECT_EQ(listener.told().size(), 1);
    // Two rounds with one setConfiguration and one insert give four refusals, and each of the two
    // message ids accounts for two of them.
    EXPECT_EQ(capture.countId(490), 2);
    EXPECT_EQ(capture.countId(4893), 2);
    EXPECT_TRUE(auditEntries().isEmpty());
}

TEST_F(ConfigStoreIT, ARefusedValueIsLoggedMaskedAndNotStored)
{
    testsupport::LogCapture capture;
    QString error;
    // The negative range causes the refusal, and the password is there to be found: the refused
    // value is logged, so a secret inside it has to be masked even when nothing is stored.
    const QVariantMap refused{{QStringLiteral("cleanuprange"), -1}, {QStringLiteral("password"), QStringLiteral("hunter2")}};
    EXPECT_FALSE(m_store->setConfiguration(AUDITLOG, refused, QStringLiteral("alice"), error));
    EXPECT_EQ(error, QStringLiteral("Value cannot be negative: cleanuprange"));
    // The spaces in the text matter. They belong to the built-in default and would be gone if the
    // row had been rewritten, even with the same number.
    EXPECT_EQ(stored(AUDITLOG), QStringLiteral("{ \"cleanuprange\": 672 }"));
    const QList<QString> lines = capture.sync();
    // Exactly one line reports the refusal, and it must show the mask; leaving the parameter out
    // altogether would not pass.
    ASSERT_EQ(testsupport::linesOf(lines, 491).size(), 1);
    EXPECT_TRUE(testsupport::linesOf(lines, 491).first().contains(QLatin1String("***")));
    // Searches the whole captured log, since the secret could leak through a message other than
    // the refusal.
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QLatin1String("hunter2"))) << line.toStdString();
}

TEST_F(ConfigStoreIT, AChangeIsStoredAuditedAndToldNewestFirst)
{
    testsupport::LogCapture capture;
    // Both listeners append their names to this one list, which makes the order between them
    // visible.
    QList<QString> journal;
    RecordingListener older(QStringLiteral("older"), {USER_SETTINGS}, &journal);
    RecordingListener newer(QStringLiteral("newer"), {USER_SETTINGS}, &journal);
    m_store->addListener(&older);
    m_store->addListener(&newer);
    const QVariantMap defaults{{QStringLiteral("lockout_timeout"), 5}, {QStringLiteral("lockout_attempts"), 3}};
    // The listener has the value as soon as addListener returns; no event loop is needed.
    EXPECT_EQ(older.last(), defaults);
    // Drops the two notices from registration, so the next check sees those of the change alone.
    journal.clear();

    QString error;
    const QVariantMap changed{{QStringLiteral("lockout_timeout"), 10}, {QStringLiteral("lockout_attempts"), 3}};
    ASSERT_TRUE(m_store->setConfiguration(USER_SETTINGS, changed, QStringLiteral("alice"), error)) << error.toStdString();
    // The listener registered last is told first.
    EXPECT_EQ(journal, (QList<QString>{QStringLiteral("newer"), QStringLiteral("older")}));
    EXPECT_EQ(newer.last(), changed);
    // Values written through the store are serialised compactly with sorted keys, so
    // lockout_attempts comes first although the test names lockout_timeout first.
    EXPECT_EQ(stored(USER_SETTINGS), QStringLiteral("{\"lockout_attempts\":3,\"lockout_timeout\":10}"));

    QList<QVariantMap> entries = auditEntries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().value(QStringLiteral("type")), QStringLiteral("settings"));
    EXPECT_EQ(entries.first().value(QStringLiteral("action")), QStringLiteral("update"));
    EXPECT_EQ(entries.first().value(QStringLiteral("user")), QStringLiteral("alice"));
    // One row, not two: lockout_attempts is 3 before and after and is left out. The label joins
    // path and parameter with a dot, and the numbers are the old 5 and the new 10.
    EXPECT_EQ(entries.first().value(QStringLiteral("rows")),
              QVariant(QVariantList{row(QStringLiteral("/admin/config/user.lockout_timeout"), 5, 10)}));
    const QList<QString> changes = capture.linesWithId(1120);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_TRUE(changes.first().contains(QLatin1String("(audit.config) Value changed"))) << changes.first().toStdString();

    // The same value again is stored and told, but there is nothing to audit.
    journal.clear();
    // An identical value is not short-cut: both listeners are told again, while the audit log
    // stays at one entry because there is no difference to record.
    ASSERT_TRUE(m_store->setConfiguration(USER_SETTINGS, changed, QStringLiteral("alice"), error));
    EXPECT_EQ(journal.size(), 2);
    EXPECT_EQ(auditEntries().size(), 1);
    // Without a user nothing is audited or logged as changed.
    journal.clear();
    // The value does change here, from 10 back to 5. What keeps it out of the audit log is the
    // missing user name.
    ASSERT_TRUE(m_store->setConfiguration(USER_SETTINGS, defaults, QString(), error));
    EXPECT_EQ(journal.size(), 2);
    EXPECT_EQ(stored(USER_SETTINGS), QStringLiteral("{\"lockout_attempts\":3,\"lockout_timeout\":5}"));
    EXPECT_EQ(auditEntries().size(), 1);
    // Three successful writes, but one logged change: the second changed nothing and the third had
    // no user.
    EXPECT_EQ(capture.countId(1120), 1);
}

TEST_F(ConfigStoreIT, DroppedParametersAreAuditedAsRemovedAndSecretsMasked)
{
    testsupport::LogCapture capture;
    const QString path = QStringLiteral("/test/service");
    // Without a validator for the path, the writes below would be refused before they reached the
    // database.
    m_store->addValidator(path, new AcceptingValidator);
    QString error;
    // Seeds the value without a user, so the two entries counted later come from the two writes in
    // bob's name.
    ASSERT_TRUE(m_store->insert(path,
                                {{QStringLiteral("host"), QStringLiteral("a.example")},
                                 {QStringLiteral("password"), QStringLiteral("old-secret")},
                                 {QStringLiteral("port"), 25}},
                                QString(), error));
    // setConfiguration replaces the whole value. Leaving port out removes it, so the stored object
    // has two parameters afterwards and not three.
    ASSERT_TRUE(m_store->setConfiguration(path,
                                          {{QStringLiteral("host"), QStringLiteral("b.example")},
                                           {QStringLiteral("password"), QStringLiteral("new-secret")}},
                                          QStringLiteral("bob"), error));
    EXPECT_EQ(stored(path), QStringLiteral("{\"host\":\"b.example\",\"password\":\"new-secret\"}"));
    // An empty map is a valid value: it drops what is left and stores "{}", and the row itself
    // remains.
    ASSERT_TRUE(m_store->setConfiguration(path, {}, QStringLiteral("bob"), error));
    EXPECT_EQ(stored(path), QStringLiteral("{}"));

    const QList<QVariantMap> entries = auditEntries();
    ASSERT_EQ(entries.size(), 2);
    // Rows come sorted by parameter name. The password row appears because the value changed, but
    // both sides are masked, so the entry tells that it changed and not to what. The dropped port
    // goes from 25 to null.
    EXPECT_EQ(entries.at(0).value(QStringLiteral("rows")),
              QVariant(QVariantList{row(QStringLiteral("/test/service.host"), QStringLiteral("a.example"),
                                        QStringLiteral("b.example")),
                                    row(QStringLiteral("/test/service.password"), QStringLiteral("***"),
                                        QStringLiteral("***")),
                                    row(QStringLiteral("/test/service.port"), 25, QVariant::fromValue(nullptr))}));
    // For a removed secret the new side is null and not masked, so a removal can be told from a
    // change.
    EXPECT_EQ(entries.at(1).value(QStringLiteral("rows")),
              QVariant(QVariantList{row(QStringLiteral("/test/service.host"), QStringLiteral("b.example"),
                                        QVariant::fromValue(nullptr)),
                                    row(QStringLiteral("/test/service.password"), QStringLiteral("***"),
                                        QVariant::fromValue(nullptr))}));
    const QList<QString> lines = capture.sync();
    // One line per audit row: three from the first write and two from the second.
    EXPECT_EQ(testsupport::linesOf(lines, 1120).size(), 5);
    // The fragment "-secret" occurs in both the old and the new password but not in the
    // parameter's name, so one search covers both.
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QLatin1String("-secret"))) << line.toStdString();
    for (const QVariantMap& entry : entries)
        EXPECT_FALSE(entry.value(QStringLiteral("message")).toString().contains(QLatin1String("-secret")));
}

TEST_F(ConfigStoreIT, AnAdditionInAUsersNameIsAuditedAsTheAddedParameters)
{
    // The two paths behave differently on insert: here each call adds an item to a list, while
    // /test/added holds one value that the call replaces.
    const QString scanners = QStringLiteral("/admin/config/external/scanners");
    const QString path = QStringLiteral("/test/added");
    m_store->addValidator(scanners, new AcceptingValidator);
    m_store->addValidator(path, new AcceptingValidator);
    QString error;
    // Seeded without a user, which leaves the audit log empty and gives bob's later write an old
    // value to compare with.
    ASSERT_TRUE(m_store->insert(path, {{QStringLiteral("v"), 1}}, QString(), error));
    ASSERT_TRUE(m_store->insert(
        scanners, {{QStringLiteral("name"), QStringLiteral("one")}, {QStringLiteral("command"), QStringLiteral("/bin/one")}},
        QString(), error));
    EXPECT_TRUE(auditEntries().isEmpty());

    // An item is new: only its given fields count, from nothing.
    ASSERT_TRUE(m_store->insert(
        scanners, {{QStringLiteral("name"), QStringLiteral("two")}, {QStringLiteral("command"), QStringLiteral("/bin/two")}},
        QStringLiteral("alice"), error));
    // Elsewhere the added value replaces the stored one and is compared with it.
    ASSERT_TRUE(m_store->insert(path, {{QStringLiteral("v"), 2}, {QStringLiteral("password"), QStringLiteral("s3cret")}},
                                QStringLiteral("bob"), error));

    const QList<QVariantMap> entries = auditEntries();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).value(QStringLiteral("type")), QStringLiteral("settings"));
    EXPECT_EQ(entries.at(0).value(QStringLiteral("user")), QStringLiteral("alice"));
    // The stored item "one" does not show up: the new item is compared with nothing, so both old
    // sides are null. Rows are sorted, which puts command before name.
    EXPECT_EQ(entries.at(0).value(QStringLiteral("rows")),
              QVariant(QVariantList{row(QString(scanners + QStringLiteral(".command")), QVariant::fromValue(nullptr),
                                        QStringLiteral("/bin/two")),
                                    row(QString(scanners + QStringLiteral(".name")), QVariant::fromValue(nullptr),
                                        QStringLiteral("two"))}));
    EXPECT_EQ(entries.at(1).value(QStringLiteral("user")), QStringLiteral("bob"));
    // Compared with the stored {v: 1}, v goes from 1 to 2 while password is new. Its old side is
    // null and its new side is masked.
    EXPECT_EQ(entries.at(1).value(QStringLiteral("rows")),
              QVariant(QVariantList{row(QString(path + QStringLiteral(".password")), QVariant::fromValue(nullptr),
                                        QStringLiteral("***")),
                                    row(QString(path + QStringLiteral(".v")), 1, 2)}));
    EXPECT_FALSE(entries.at(1).value(QStringLiteral("message")).toString().contains(QLatin1String("s3cret")));
}

TEST_F(ConfigStoreIT, AWriteTheDatabaseDidNotTakeFailsAndIsNotAnnounced)
{
    // Two ways to fail: this path has a validator but no row, so an update matches nothing, and
    // the other has a row that the database refuses to change.
    const QString absent = QStringLiteral("/test/absent");
    const QString broken = QStringLiteral("/test/broken");
    m_store->addValidator(absent, new AcceptingValidator);
    m_store->addValidator(broken, new AcceptingValidator);
    QString error;
    // Has to come before the trigger is created, because the trigger rejects inserts of this key
    // as well.
    ASSERT_TRUE(m_store->insert(broken, {{QStringLiteral("v"), 1}}, QString(), error));
    // The exception is raised for one key, so other writes pass. RETURN NEW is needed for them: a
    // BEFORE row trigger that returns null makes PostgreSQL skip the row.
    run(QStringLiteral("CREATE FUNCTION setup.refuse_broken() RETURNS trigger LANGUAGE plpgsql AS $$ "
                       "BEGIN IF NEW.key = '%1' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END; $$")
            .arg(broken));
    run(QStringLiteral("CREATE TRIGGER refuse_broken BEFORE INSERT OR UPDATE ON setup.shared_parameter "
                       "FOR EACH ROW EXECUTE FUNCTION setup.refuse_broken()"));
    RecordingListener listener(QStringLiteral("l"), {absent, broken});
    m_store->addListener(&listener);
    // Registration has already told the listener something, so the count is taken now and compared
    // with the one after the failures.
    const int told = listener.told().size();

    struct Case
    {
        const char* what;
        QString path;
        bool insert;
    };
    // An update that matches no row is no error in SQL, so the first case passes only if the store
    // looks at the number of rows changed. It also shows that setConfiguration does not create a
    // missing row.
    for (const Case& c : {Case{"an update of no row", absent, false}, Case{"a refused update", broken, false},
                          Case{"a refused insert", broken, true}}) {
        // Cleared for each case, so a text left by the previous one cannot satisfy the check.
        error.clear();
        const QVariantMap value{{QStringLiteral("v"), 2}};
        const bool done = c.insert ? m_store->insert(c.path, value, QStringLiteral("alice"), error)
                                   : m_store->setConfiguration(c.path, value, QStringLiteral("alice"), error);
        EXPECT_FALSE(done) << c.what;
        // Unlike a path without validator, a failed write does fill in the error, and names the
        // path.
        EXPECT_EQ(error, QStringLiteral("Failed to store configuration: ") + c.path) << c.what;
    }
    EXPECT_EQ(listener.told().size(), told);
    // Still the seeded 1, where all the refused writes carried 2.
    EXPECT_EQ(stored(broken), QStringLiteral("{\"v\":1}"));
    EXPECT_TRUE(auditEntries().isEmpty());
}

TEST_F(ConfigStoreIT, ExternalItemsAreAddedAndRemovedOneByOne)
{
    testsupport::LogCapture capture;
    const QString scanners = QStringLiteral("/admin/config/external/scanners");
    m_store->addValidator(scanners, new AcceptingValidator);
    RecordingListener listener(QStringLiteral("l"), {scanners});
    m_store->addListener(&listener);
    QString error;
    ASSERT_TRUE(m_store->insert(
        scanners, {{QStringLiteral("name"), QStringLiteral("one")}, {QStringLiteral("command"), QStringLiteral("/bin/one")}},
        QString(), error));
    // The listener receives the complete list under external_scanners, not just the added item.
    const QVariantList items = listener.last().value(QStringLiteral("external_scanners")).toList();
    ASSERT_EQ(items.size(), 1);
    // The id was not given by the test; it is assigned on insertion and read back from the
    // announced item.
    const int id = items.first().toMap().value(QStringLiteral("id")).toInt();

    const int told = listener.told().size();
    // With a single item in the list, the next number belongs to no item. The call has to fail
    // with one log line and without a notice.
    EXPECT_FALSE(m_store->removeExternalItem(scanners, id + 1));
    EXPECT_EQ(capture.countId(4894), 1);
    EXPECT_EQ(listener.told().size(), told);

    EXPECT_TRUE(m_store->removeExternalItem(scanners, id));
    // A successful removal is announced once, and with the remaining list, which is empty here.
    EXPECT_EQ(listener.told().size(), told + 1);
    EXPECT_TRUE(listener.last().value(QStringLiteral("external_scanners")).toList().isEmpty());
}

TEST_F(ConfigStoreIT, EventKeysAreToldAnEmptyMapOnRegistration)
{
    // The key names an event and not a stored value, so there is nothing to look up, yet the
    // listener is still told once when it registers.
    RecordingListener listener(QStringLiteral("l"), {QStringLiteral("on_external_scanner_updated_in_cache")});
    m_store->addListener(&listener);
    ASSERT_EQ(listener.told().size(), 1);
    EXPECT_TRUE(listener.last().isEmpty());
    // Added twice, it is told twice.
    m_store->addListener(&listener);
    // Registrations are not merged: the same listener added again is one more registration with
    // its own first notice.
    EXPECT_EQ(listener.told().size(), 2);
}

TEST_F(ConfigStoreIT, TheAuditLogTakesItsRetentionFromTheStore)
{
    m_store->addListener(m_audit.get());
    // The setting is in hours and the audit log works in milliseconds: 672 * 3600000 = 2419200000.
    // That is above 2147483647, the largest 32-bit signed number, so the factor has to be 64 bits
    // wide.
    constexpr qint64 hour = 3600000;
    // The check waits on the event loop and does not assume that the range has arrived when
    // addListener returns.
    ASSERT_TRUE(spinUntil([&] { return !m_audit->ranges.isEmpty(); }));
    EXPECT_EQ(m_audit->ranges.last(), 672 * hour);
    QString error;
    ASSERT_TRUE(m_store->setConfiguration(AUDITLOG, {{QStringLiteral("cleanuprange"), 1}}, QString(), error));
    // The first range came from registration and the second comes from the change, so two are
    // expected.
    ASSERT_TRUE(spinUntil([&] { return m_audit->ranges.size() == 2; }));
    EXPECT_EQ(m_audit->ranges.last(), hour);
}

TEST_F(ConfigStoreIT, FeaturesAreFoundByTheTypesTheyServeOnceAdded)
{
    // Ties an entity type to a class, not to an object. The tests do this before any feature
    // exists, so a lookup stays null until setFeatures supplies an instance.
    m_store->registerFeatureTypeToEntityType<AlphaFeature>(tesk::rest::USER);
    for (const EntityType type : {tesk::rest::ZONE, tesk::rest::RULE, tesk::rest::WORKFLOW})
        m_store->registerFeatureTypeToEntityType<BetaFeature>(type);
    m_store->registerFeatureTypeToEntityType<GammaFeature>(tesk::rest::DIRECTORY);
    EXPECT_EQ(m_store->selectConfigFeature(tesk::rest::USER), nullptr);

    auto* alpha = new AlphaFeature;
    auto* beta = new BetaFeature;
    // From this call on the store owns both objects; the raw pointers are kept for comparison and
    // must not be deleted here.
    m_store->setFeatures({{classKey<AlphaFeature>(), alpha}, {classKey<BetaFeature>(), beta}});
    EXPECT_EQ(m_store->selectConfigFeature(tesk::rest::USER), alpha);
    for (const EntityType type : {tesk::rest::ZONE, tesk::rest::RULE, tesk::rest::WORKFLOW})
        EXPECT_EQ(m_store->selectConfigFeature(type), beta) << int(type);
    // DIRECTORY is registered, but to a class of which no instance was added; the other values
    // were not registered at all. Both cases, including numbers without a name here, give null and
    // do not fail.
    for (const int type : {0, int(tesk::rest::DIRECTORY), int(tesk::rest::REPORT), int(tesk::rest::PRODUCT), 9})
        EXPECT_EQ(m_store->selectConfigFeature(EntityType(type)), nullptr) << type;
    // BetaFeature serves three entity types through one instance, so its set-up must run once and
    // not three times.
    EXPECT_EQ(alpha->setUps, 1);
    EXPECT_EQ(beta->setUps, 1);
}

TEST_F(ConfigStoreIT, AFeatureOfAnotherClassUnderAKeyIsNoFeature)
{
    m_store->registerFeatureTypeToEntityType<AlphaFeature>(tesk::rest::USER);
    // BetaFeature and AlphaFeature are siblings, so the object stored under this key is no
    // AlphaFeature and the lookup has to give null in place of a wrongly typed pointer.
    m_store->setFeatures({{classKey<AlphaFeature>(), new BetaFeature}});
    EXPECT_EQ(m_store->selectConfigFeature(tesk::rest::USER), nullptr);
}

TEST_F(ConfigStoreIT, ALaterFeatureUnderTheSameKeyReplacesTheFirst)
{
    // Feature destructors write to these flags, so the features must die before the flags do.
    // TearDown would come too late, as it runs after the test's locals are gone; the explicit
    // stopStore below takes care of that.
    bool firstDeleted = false;
    bool secondDeleted = false;
    m_store->registerFeatureTypeToEntityType<AlphaFeature>(tesk::rest::USER);
    m_store->setFeatures({{classKey<AlphaFeature>(), new AlphaFeature(&firstDeleted)}});
    auto* second = new AlphaFeature(&secondDeleted);
    m_store->setFeatures({{classKey<AlphaFeature>(), second}});
    // The replaced feature is deleted by the setFeatures call itself and not kept until the store
    // goes.
    EXPECT_TRUE(firstDeleted);
    // The type was registered once, and that registration leads to the new instance without being
    // repeated.
    EXPECT_EQ(m_store->selectConfigFeature(tesk::rest::USER), second);
    // The store owns its features.
    stopStore();
    EXPECT_TRUE(secondDeleted);
}

TEST_F(ConfigStoreIT, TheFirstSetupMarkerIsWrittenOnceAfterTheFirstFeatures)
{
    auto* first = new AlphaFeature;
    m_store->setFeatures({{classKey<AlphaFeature>(), first}});
    // During the first set-up the marker is still absent, which is how a feature can recognise a
    // new database. Writing it before the features were set up would break that.
    EXPECT_TRUE(first->markerAtSetUp.isNull());
    EXPECT_EQ(stored(FIRST_SETUP), QStringLiteral("{}"));
    // The marker's text would be the same after a second write, so the time of writing is what
    // shows whether one took place.
    const QString writtenAt =
        run(QStringLiteral("SELECT last_time FROM setup.shared_parameter WHERE key = '%1'").arg(FIRST_SETUP));

    startStore();
    auto* later = new AlphaFeature;
    m_store->setFeatures({{classKey<AlphaFeature>(), later}});
    // The feature added after the restart finds the marker, unlike the first one.
    EXPECT_EQ(later->markerAtSetUp, QStringLiteral("{}"));
    EXPECT_EQ(run(QStringLiteral("SELECT last_time FROM setup.shared_parameter WHERE key = '%1'").arg(FIRST_SETUP)),
              writtenAt);
}

TEST_F(ConfigStoreIT, EntityChangesInAUsersNameAreAudited)
{
    testsupport::LogCapture capture;
    auto* feature = new AlphaFeature;
    // create, modify and remove are called on the feature directly; setFeatures comes first
    // because it sets the feature up with the store and the manager.
    m_store->setFeatures({{classKey<AlphaFeature>(), feature}});
    const EntityType user = tesk::rest::USER;
    QString error;

    // Without a user, and when the hook fails, nothing is audited.
    EXPECT_EQ(feature->create(user, {{QStringLiteral("name"), QStringLiteral("quiet")}}, error, QString()), 1u);
    // The missing name makes createEntity fail with 0 and INVALID_NAME. The user is given, so it
    // is the failure that keeps the audit log empty.
    EXPECT_EQ(feature->create(user, {}, error, QStringLiteral("alice")), 0u);
    EXPECT_EQ(error, QStringLiteral("INVALID_NAME"));
    // No entity has the id 42, so modifyEntity reports failure.
    EXPECT_FALSE(feature->modify(user, 42, {}, error, QStringLiteral("alice")));
    EXPECT_TRUE(auditEntries().isEmpty());

    const quint64 id = feature->create(user,
                                       {{QStringLiteral("name"), QStringLiteral("ops")},
                                        {QStringLiteral("email"), QStringLiteral("ops@a.example")},
                                        {QStringLiteral("password"), QStringLiteral("plain-pass")}},
                                       error, QStringLiteral("alice"));
    // The entity named "quiet" took id 1 and the refused creation took none.
    ASSERT_EQ(id, 2u);
    EXPECT_EQ(feature->get(user, id).value(QStringLiteral("email")), QStringLiteral("ops@a.example"));
    // "quiet" and "ops"; the refused creation left nothing behind.
    EXPECT_EQ(feature->getList(user).size(), 2);
    // Just the email is passed. The stored name survives the merge, and the audit label built from
    // it depends on that.
    ASSERT_TRUE(feature->modify(user, id, {{QStringLiteral("email"), QStringLiteral("ops@b.example")}}, error,
                                QStringLiteral("alice")));
    ASSERT_TRUE(feature->remove(error, user, id, QStringLiteral("bob")));
    EXPECT_TRUE(feature->get(user, id).isEmpty());
    // The second removal fails in deleteEntity and must not be audited, so three entries remain:
    // create, edit and delete.
    EXPECT_FALSE(feature->remove(error, user, id, QStringLiteral("bob")));
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));

    const QList<QVariantMap> entries = auditEntries();
    ASSERT_EQ(entries.size(), 3);
    // Expected action and user for each entry, in the order of the calls above.
    const QList<std::pair<QString, QString>> actions = {{QStringLiteral("create"), QStringLiteral("alice")},
                                                        {QStringLiteral("edit"), QStringLiteral("alice")},
                                                        {QStringLiteral("delete"), QStringLiteral("bob")}};
    for (int i = 0; i < 3; ++i) {
        // The entry's type follows the entity type here, whereas changes to paths are filed under
        // "settings".
        EXPECT_EQ(entries.at(i).value(QStringLiteral("type")), QStringLiteral("user"));
        EXPECT_EQ(entries.at(i).value(QStringLiteral("action")), actions.at(i).first);
        EXPECT_EQ(entries.at(i).value(QStringLiteral("user")), actions.at(i).second);
        EXPECT_FALSE(entries.at(i).value(QStringLiteral("message")).toString().contains(QLatin1String("plain-pass")));
    }
    // Labels of entity changes are the entity's name and the field with a space between them, not
    // a path with a dot. One field changed, so there is one row.
    EXPECT_EQ(entries.at(1).value(QStringLiteral("rows")),
              QVariant(QVariantList{row(QStringLiteral("ops email"), QStringLiteral("ops@a.example"),
                                        QStringLiteral("ops@b.example"))}));
    // A removal lists what was lost: name, email and password make three rows, and the password is
    // covered by the search for plain-pass above.
    EXPECT_EQ(entries.at(2).value(QStringLiteral("rows")).toList().size(), 3);
    const QList<QString> lines = capture.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 1118).size(), 1);
    ASSERT_EQ(testsupport::linesOf(lines, 1117).size(), 1);
    EXPECT_TRUE(testsupport::linesOf(lines, 1117).first().contains(QLatin1String("Configuration entity removed")));
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QLatin1String("plain-pass"))) << line.toStdString();
}

// Entries written straight into the table, so that several share one
// millisecond for certain.
class AuditListingIT : public ConfigStoreIT
{
protected:
    // The action goes into the submodule column, which actions() reads back. The message is an
    // empty JSON list, as the order of the entries is all that matters here.
    void insertEntry(const QString& action, qint64 timeMs)
    {
        run(QStringLiteral("INSERT INTO audit.log (instance_id, system, module, submodule, message, time_ms, level, "
                           "source) VALUES (1, 'config', 'user', '%1', '[]', %2, 0, 'alice')")
                .arg(action)
                .arg(timeMs));
    }

    // Returns the action names in the order of the query, without the reversal that auditEntries
    // applies, so paging and sorting can be checked directly.
    QStringList actions(qulonglong offset, uint limit)
    {
        QStringList listed;
        for (const AuditLogItem& item : m_audit->queryAuditLog({}, offset, limit, -1, {}, -1, -1, {}, {}, false))
            listed.append(item.submodule);
        return listed;
    }
};

TEST_F(AuditListingIT, EntriesOfOneMillisecondAreListedNewestFirst)
{
    // Three entries get this time and one is a millisecond older. Among the three, the order of
    // insertion is the only thing left to sort by.
    const qint64 at = 1700000000000;
    insertEntry(QStringLiteral("earlier"), at - 1);
    insertEntry(QStringLiteral("create"), at);
    insertEntry(QStringLiteral("edit"), at);
    insertEntry(QStringLiteral("delete"), at);

    // Within the shared millisecond the last one inserted comes first. Offset 1 and limit 2 must
    // then skip "delete" and give "edit" and "create"; with an undefined order among equal times,
    // a page could repeat or miss an entry.
    EXPECT_EQ(actions(0, 10), (QStringList{QStringLiteral("delete"), QStringLiteral("edit"), QStringLiteral("create"),
                                           QStringLiteral("earlier")}));
    // Pages split the tie where the whole listing does.
    EXPECT_EQ(actions(1, 2), (QStringList{QStringLiteral("edit"), QStringLiteral("create")}));
}

TEST_F(ConfigStoreIT, EncryptingFeaturesShareOneStoredKey)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file does not exist yet; setting up the feature creates it. The temporary directory is
    // removed when the test ends.
    const QString firstKeyFile = dir.filePath(QStringLiteral("first.key"));
    auto* first = new SealedFeature(firstKeyFile);
    m_store->setFeatures({{classKey<SealedFeature>(), first}});

    QFile keyFile(firstKeyFile);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    // Reads up to 24 bytes, and the size check makes sure that there are at least that many.
    const QByteArray key = keyFile.read(24);
    EXPECT_EQ(key.size(), 24);
    // In Qt's permission flags the lowest hexadecimal digit is for others and the next for the
    // group, so 0x0077 selects their rights. None may be set, since the file holds the key in
    // clear.
    EXPECT_EQ(keyFile.permissions() & 0x0077, QFileDevice::Permissions());
    // The key is also kept as a secret in the store, as Base64 text; that copy is what lets
    // another instance use the same key.
    EXPECT_EQ(baseConfig()->getSecret(QStringLiteral("setup_info_key")), QString::fromLatin1(key.toBase64()));
    const QByteArray cipher = first->encrypt(QStringLiteral("directory password"));
    EXPECT_NE(cipher, QByteArray("directory password"));
    EXPECT_EQ(first->decrypt(cipher), QStringLiteral("directory password"));
    // Empty input gives empty output in both directions, so an unset password stays recognisable
    // as unset.
    EXPECT_TRUE(first->encrypt(QString()).isEmpty());
    EXPECT_TRUE(first->decrypt(QByteArray()).isEmpty());

    // Another instance with its own key file takes the stored key.
    startStore();
    // A fresh path, so the feature finds no key on disk. The restart deleted the first feature,
    // and only the ciphertext and the expected key are carried over.
    const QString secondKeyFile = dir.filePath(QStringLiteral("second.key"));
    auto* second = new SealedFeature(secondKeyFile);
    m_store->setFeatures({{classKey<SealedFeature>(), second}});
    // Works only with the first feature's key; a newly generated one would not give the text back.
    EXPECT_EQ(second->decrypt(cipher), QStringLiteral("directory password"));
    QFile secondFile(secondKeyFile);
    ASSERT_TRUE(secondFile.open(QIODevice::ReadOnly));
    // The stored key is written to the new file, and comparing the complete content also shows
    // that the file holds nothing else.
    EXPECT_EQ(secondFile.readAll(), key);
    EXPECT_EQ(secondFile.permissions() & 0x0077, QFileDevice::Permissions());
}

TEST_F(ConfigStoreIT, AFeatureWithoutEncryptionRefusesToEncrypt)
{
    auto* plain = new AlphaFeature;
    m_store->setFeatures({{classKey<AlphaFeature>(), plain}});
    // The calls are wrapped in functions so that one loop can run both and compare each exception
    // with its own message.
    const QList<std::pair<std::function<void()>, QString>> calls = {
        {[&] { plain->encrypt(QStringLiteral("x")); }, QStringLiteral("Trying to encrypt when encryption is disabled")},
        {[&] { plain->decrypt(QByteArray("x")); }, QStringLiteral("Trying to decrypt when encryption is disabled")},
    };
    for (const auto& [call, message] : calls) {
        try {
            call();
            // Reached when the call did not throw. An exception of any other type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << message.toStdString();
        } catch (const tesk::Exception& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
    // Setting up a feature without encryption must not create the shared key as a side effect.
    EXPECT_TRUE(baseConfig()->getSecret(QStringLiteral("setup_info_key")).isEmpty());
    const QString salt = ConfigFeature::createSalt();
    // The salt has 32 characters without upper-case letters, and a second call has to give a
    // different one.
    EXPECT_EQ(salt.size(), 32);
    EXPECT_EQ(salt, salt.toLower());
    EXPECT_NE(salt, ConfigFeature::createSalt());
}

// Certificates kept as shared secrets, one encrypted JSON object each.
class SharedCertsIT : public ConfigStoreIT
{
protected:
    // Repeats the base set-up in place of calling it, because the store has to start with the
    // shared certificate manager and on a database of its own.
    void SetUp() override
    {
        m_setup = testsupport::dbpgSetup(QStringLiteral("sharedcerts_it"), QStringLiteral("certs-it"));
        ASSERT_FALSE(m_setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        startStore(true);
        // The key every instance shares, stored before the manager looks up a secret.
        const QByteArray key = QUuid::createUuid().toRfc4122() + QUuid::createUuid().toRfc4122();
        // Two UUIDs of 16 bytes make 32. The secret holds all of them, whereas the test's cipher
        // takes the first SHARED_KEY_SIZE bytes; the two must agree, or the manager could not read
        // what the tests encrypt.
        ASSERT_TRUE(baseConfig()->setSecret(tesk::rest::SHARED_KEY_SECRET, QString::fromLatin1(key.toBase64())));
        m_cipher.init(key.left(tesk::rest::SHARED_KEY_SIZE));
        m_pki = testsupport::makeTestPki();
        // Comes last because registration hands over the current configuration at once, and the
        // manager should find the key in place by then.
        m_store->addListener(m_certs.get());
    }

    // Writes a valid certificate secret. The secret's key in the store and the name inside it are
    // separate, and the tests let them differ from the configured entry. The certificate is the
    // same one for each name.
    void storeSecret(const QString& secret, const QString& name)
    {
        const QVariantMap value{
            {QStringLiteral("name"), name},
            {QStringLiteral("cert"), QString::fromLatin1(m_pki.server.certificate.toPem())},
            {QStringLiteral("key"), QString::fromLatin1(m_pki.server.key.toPem())},
        };
        storeSealed(secret, QString::fromUtf8(QJsonDocument::fromVariant(value).toJson()));
    }

    // Encrypts whatever text it is given, so a test can store something that decrypts correctly
    // but holds no certificate.
    void storeSealed(const QString& secret, const QString& plain)
    {
        // A fatal assertion in a helper ends the helper and not the test, so the caller goes on
        // after a failure here.
        ASSERT_TRUE(baseConfig()->setSecret(secret, tesk::rest::encryptToText(m_cipher, plain)));
    }

    // The configuration holds just a name and the key of the secret; the certificate and its
    // private key stay out of it.
    static QVariantMap entry(const QString& name, const QString& secret)
    {
        return {{QStringLiteral("name"), name}, {QStringLiteral("secret_key"), secret}};
    }

    // Writes without a user, so nothing is audited. When a pointer is given, its text is replaced
    // on success too and does not keep an older message.
    bool setCerts(const QVariantList& entries, QString* error = nullptr)
    {
        QString text;
        const bool done = m_store->setConfiguration(CERTS, {{QStringLiteral("certs"), entries}}, QString(), text);
        if (error)
            *error = text;
        return done;
    }

    testsupport::TestPki m_pki;
    // Holds the same key as the stored secret, which makes the tests a second writer of secrets
    // the manager can read.
    tesk::rest::DataEncrypter m_cipher;
};

TEST_F(SharedCertsIT, ABadSecretIsSkippedAndTheRestLoad)
{
    testsupport::LogCapture capture;
    // Nothing is stored under secret_b, which sits between the two good ones in the list, so the
    // test shows that loading goes on after a failure. The configuration itself is still accepted.
    storeSecret(QStringLiteral("secret_a"), QStringLiteral("a"));
    storeSecret(QStringLiteral("secret_c"), QStringLiteral("c"));
    ASSERT_TRUE(setCerts({entry(QStringLiteral("a"), QStringLiteral("secret_a")),
                          entry(QStringLiteral("b"), QStringLiteral("secret_b")),
                          entry(QStringLiteral("c"), QStringLiteral("secret_c"))}));
    EXPECT_EQ(m_certs->certNames(), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));

    const QList<QString> lines = capture.sync();
    QList<QString> warnings;
    for (const QString& line : lines) {
        // Both ids are collected in one pass over the log, which keeps the order between them;
        // counting each id separately would lose it.
        if (line.endsWith(QLatin1String("[msgid: 4371]")) || line.endsWith(QLatin1String("[msgid: 4370]")))
            warnings.append(line);
    }
    // One missing secret gives two warnings: first that the key does not exist, then that the
    // secret is empty. Both have to name the secret, so the entry at fault can be found.
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings.at(0).contains(QLatin1String("Key is not existed"))) << warnings.at(0).toStdString();
    EXPECT_TRUE(warnings.at(1).contains(QLatin1String("Secret cert is empty"))) << warnings.at(1).toStdString();
    for (const QString& warning : warnings)
        EXPECT_TRUE(warning.contains(QLatin1String("secret_b"))) << warning.toStdString();
    // The key is part of what the manager decrypts, so no log line may contain the header of a PEM
    // private key.
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QLatin1String("PRIVATE KEY"))) << line.toStdString();

    // The returned object is owned by the caller here, hence the unique_ptr.
    const std::unique_ptr<tesk::rest::Cert> cert(m_certs->getCert(QStringLiteral("c")));
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(cert->getCertificate() == QList<QSslCertificate>{m_pki.server.certificate});
    EXPECT_EQ(cert->getPrivateKey(), m_pki.server.key.toPem());
}

TEST_F(SharedCertsIT, ASecretThatIsNoCertificateObjectIsSkippedQuietly)
{
    testsupport::LogCapture capture;
    storeSecret(QStringLiteral("secret_a"), QStringLiteral("a"));
    // These two decrypt without error but are useless: the first is an object without name,
    // certificate and key, the second is no JSON.
    storeSealed(QStringLiteral("empty_object"), QStringLiteral("{}"));
    storeSealed(QStringLiteral("not_json"), QStringLiteral("-----BEGIN"));
    // A secret in clear is no secret this manager wrote.
    const QVariantMap clear{{QStringLiteral("name"), QStringLiteral("clear")},
                            {QStringLiteral("cert"), QString::fromLatin1(m_pki.server.certificate.toPem())},
                            {QStringLiteral("key"), QString::fromLatin1(m_pki.server.key.toPem())}};
    // The content would be a valid certificate object, so the missing encryption is the one thing
    // wrong with it.
    ASSERT_TRUE(baseConfig()->setSecret(QStringLiteral("in_clear"),
                                        QString::fromUtf8(QJsonDocument::fromVariant(clear).toJson())));
    // Four entries, of which the last is good. Its entry name z differs from the name a inside the
    // secret, which shows which of the two is used.
    ASSERT_TRUE(setCerts({entry(QStringLiteral("x"), QStringLiteral("empty_object")),
                          entry(QStringLiteral("y"), QStringLiteral("not_json")),
                          entry(QStringLiteral("w"), QStringLiteral("in_clear")),
                          entry(QStringLiteral("z"), QStringLiteral("secret_a"))}));
    // The name comes from the secret, not from the entry.
    EXPECT_EQ(m_certs->certNames(), QStringList{QStringLiteral("a")});
    // One line for each of the three bad secrets. Message 4371 stays absent: here all the named
    // secrets exist, unlike in the test above.
    EXPECT_EQ(capture.countId(4370), 3);
    EXPECT_EQ(capture.countId(4371), 0);
}

TEST_F(SharedCertsIT, TheHttpsCertificateCannotBeDropped)
{
    storeSecret(QStringLiteral("secret_a"), QStringLiteral("a"));
    storeSecret(QStringLiteral("secret_b"), QStringLiteral("b"));
    // Both certificates have to be loaded first, as the HTTPS setting below is checked against the
    // loaded ones.
    ASSERT_TRUE(setCerts({entry(QStringLiteral("a"), QStringLiteral("secret_a")),
                          entry(QStringLiteral("b"), QStringLiteral("secret_b"))}));
    QString error;
    // Only a loaded certificate can serve HTTPS.
    EXPECT_FALSE(m_store->setConfiguration(SSL, {{QStringLiteral("enabled"), true}, {QStringLiteral("cert"), QStringLiteral("c")}},
                                           QString(), error));
    EXPECT_EQ(error, QStringLiteral("INVALID_PARAMETERS"));
    ASSERT_TRUE(m_store->setConfiguration(SSL, {{QStringLiteral("enabled"), true}, {QStringLiteral("cert"), QStringLiteral("a")}},
                                          QString(), error))
        << error.toStdString();

    // The new list is well formed but leaves out certificate a, which HTTPS is using at this
    // point.
    EXPECT_FALSE(setCerts({entry(QStringLiteral("b"), QStringLiteral("secret_b"))}, &error));
    EXPECT_EQ(error, QStringLiteral("Cert is used for HTTPS"));
    // A refused list must leave the loaded certificates as they were.
    EXPECT_EQ(m_certs->certNames(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    struct Case
    {
        const char* what;
        QVariantMap value;
        QString error;
    };
    // HTTPS still uses certificate a, yet the lists without it are refused for their form: the
    // entry without a name gives "Missing key: name" and not the HTTPS message. The form is
    // therefore checked first. An entry refers either to a secret or to files, and in the second
    // case it needs both cert and key.
    const QList<Case> malformed = {
        {"no list", {}, QStringLiteral("Missing key: certs")},
        {"not a list", {{QStringLiteral("certs"), QStringLiteral("a")}}, QStringLiteral("Invalid value: certs")},
        {"not an object", {{QStringLiteral("certs"), QVariantList{1}}}, QStringLiteral("Invalid value: certs")},
        {"no name", {{QStringLiteral("certs"), QVariantList{QVariantMap{{QStringLiteral("secret_key"), QStringLiteral("s")}}}}},
         QStringLiteral("Missing key: name")},
        {"file entry without key",
         {{QStringLiteral("certs"),
           QVariantList{QVariantMap{{QStringLiteral("name"), QStringLiteral("a")}, {QStringLiteral("cert"), QStringLiteral("/c")}}}}},
         QStringLiteral("Missing key: key")},
        {"secret not a text",
         {{QStringLiteral("certs"),
           QVariantList{QVariantMap{{QStringLiteral("name"), QStringLiteral("a")}, {QStringLiteral("secret_key"), 7}}}}},
         QStringLiteral("Invalid value: secret_key")},
        // "None" is what a rule names when it allows no certificate.
        {"an entry named None", {{QStringLiteral("certs"), QVariantList{entry(QStringLiteral("None"), QStringLiteral("secret_a"))}}},
         QStringLiteral("Invalid value: name")},
        {"a repeated name",
         {{QStringLiteral("certs"), QVariantList{entry(QStringLiteral("a"), QStringLiteral("secret_a")),
                                                 entry(QStringLiteral("a"), QStringLiteral("secret_b"))}}},
         QStringLiteral("Invalid value: name")},
    };
    for (const Case& c : malformed) {
        EXPECT_FALSE(m_store->setConfiguration(CERTS, c.value, QString(), error)) << c.what;
        // The text names the parameter at fault, so checking the return value alone would not be
        // enough.
        EXPECT_EQ(error, c.error) << c.what;
    }

    // Once HTTPS is off, the certificate may go.
    ASSERT_TRUE(m_store->setConfiguration(SSL, {{QStringLiteral("enabled"), false}, {QStringLiteral("cert"), QStringLiteral("a")}},
                                          QString(), error));
    // The HTTPS setting still names certificate a, but with enabled set to false that no longer
    // protects it. The same list was refused above.
    EXPECT_TRUE(setCerts({entry(QStringLiteral("b"), QStringLiteral("secret_b"))}, &error)) << error.toStdString();
    EXPECT_EQ(m_certs->certNames(), QStringList{QStringLiteral("b")});
}

} // namespace

}  // namespace configstore_it

#include "configstore_it.moc"
