/*
 * Builds Core objects on INI files written for each test and checks what construction and
 * destruction leave behind: registered services, signal connections, threads, log lines and
 * process-wide settings. The CoreTest fixture prepares a library folder and a data folder name,
 * and loader() writes both into the INI file, so a test that changes either must do so before it
 * calls loader(). Thread leaks show as a difference between the process's thread counts before a
 * core and after it, which is why the counting helpers wait for the number to settle. The cores
 * are built and deleted but not started; what a test needs beyond construction it triggers itself
 * through the test-access classes.
 */
#include "core/core.h"

#include "coretestaccess.h"

#include "common/extension/auditlog.h"
#include "common/extension/extensionmanager.h"
#include "common/extension/mqrbwire.h"
#include "common/foundation/network/outboundpolicy.h"
#include "common/foundation/exception.h"
#include "common/foundation/filestore.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/network/httpdownloader.h"
#include "common/foundation/network/networkmanager.h"
#include "common/foundation/resourceusagereporter.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/thread/eventloopthread.h"
#include "common/foundation/config/configtestsupport.h"
#include "core/agents/agentpool.h"
#include "core/agents/corecommunicationmanager.h"
#include "core/broker/messagequeuemanager.h"
#include "core/ekm/fakeekm.h"
#include "core/cloud/cloud.h"
#include "core/cloud/clouddb.h"
#include "core/config/coreconfigdb.h"
#include "core/config/coreconfigloader.h"
#include "core/config/externalconfighandler.h"
#include "core/config/schemagenerators.h"
#include "core/config/workflowpreprocessors.h"
#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflowmanager.h"
#include "core/dbadmin/vacuumworker.h"
#include "core/download/basedownloader.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/nimbraservice.h"
#include "core/eventhandler/internaleventhandler.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/postgres/postgresservice.h"
#include "core/proxy/proxymanager.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "core/skiplist/skiplist.h"
#include "core/status/corestatusmanager.h"
#include "core/status/healthchecker.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/quarantine.h"
#include "core/storage/sanitizedstorage.h"
#include "core/syncscan/syncfilescanmonitor.h"
#include "core/update/coreupdatepool.h"
#include "core/update/nimbraupdater.h"
#include "core/warehouse/corewarehouse.h"
#include "core/warehouse/instancedb.h"
#include "core/warehouse/warehousecleaner.h"
#include "core/warehouse/warehousetestaccess.h"
#include "core/webhook/incompletedrequestresponser.h"
#include "core/webhook/incompletedrequestrespondertestaccess.h"
#include "core/webhook/sanitizedwebhookresponser.h"
#include "core/webhook/webhookresponser.h"
#include "core/yara/yarapackagegenerator.h"
#include "yara/yarapackagegeneratortestaccess.h"
#include "core/yara/yararulesfeature.h"
#include "rest/asymmetrickeymanager.h"
#include "rest/backend/restbackend.h"
#include "rest/certmanagernonshared.h"
#include "rest/certmanagershared.h"
#include "schemaconfig/module/schemaconfigmodule.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "schemaconfig/schemadb.h"
#include "support/eventloopwait.h"
#include "support/thrown.h"
#include "update/descriptorparser.h"
#include "update/packagedescriptor.h"
#include "update/updatecommon.h"
#include "update/updatedownloader.h"
#include "update/updatepackageexporter.h"
#include "users/ssomanager.h"
#include "users/usermanager.h"
#include "workflow/evaluationpool.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowexecutor.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QResource>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <typeinfo>
#include <vector>


namespace tesk::workflow {

// Hands an executor straight to the manager, so that a test can run one it wrote itself without a
// workflow definition or a request behind it.
class WorkflowManagerTestAccess
{
public:
    static void run(WorkflowManager& manager, WorkflowExecutor* executor) { manager.runWorkflow(executor); }
};

} // namespace tesk::workflow

namespace core_test {

using tesk::core::Core;
using tesk::core::CoreConfigLoader;
using tesk::core::CoreTestAccess;

// The values every later run's context gets, as the manager holds them.
struct ContextPeek : tesk::workflow::WorkflowManager
{
    // Returns a copy, so the values can be examined without holding on to the manager.
    static QVariantMap of(const tesk::workflow::WorkflowManager& manager)
    {
        // Naming the member through the derived class satisfies the access check for a protected
        // member, while the resulting pointer has the type of a WorkflowManager member. It
        // therefore applies to a manager that is not a ContextPeek, and no cast is needed.
        return manager.*(&ContextPeek::m_addToContext);
    }
};

// How many objects a signal reaches.
struct ReceiverPeek : QObject
{
    // QObject::receivers is protected, so it is reached by the same member-pointer route as in
    // ContextPeek. The signal must be given as SIGNAL(...) text, because receivers looks it up by
    // signature and not by member pointer.
    static int of(const QObject* sender, const char* signal) { return (sender->*(&ReceiverPeek::receivers))(signal); }
};

// Breaks the connection it checks, so it has to come after anything that still relies on that
// connection. The member pointer and signalText must name the same signal; the compiler cannot
// tell when they differ, and the count would then be that of another signal.
template<typename Sender, typename Signal, typename Receiver, typename Slot>
void expectConnectedOnce(Sender* sender, Signal signal, const char* signalText, Receiver* receiver, Slot slot)
{
    // The count is what catches a duplicate connection, since one disconnect call removes every
    // match. With a single connection, 1 receiver becomes 0 and before - 1 is 0. Were the slot
    // connected twice, 2 would become 0 while 1 is expected. The count is relative, so other
    // receivers of the same signal do not disturb it.
    const int before = ReceiverPeek::of(sender, signalText);
    EXPECT_TRUE(QObject::disconnect(sender, signal, receiver, slot)) << signalText;
    EXPECT_FALSE(QObject::disconnect(sender, signal, receiver, slot)) << signalText;
    EXPECT_EQ(ReceiverPeek::of(sender, signalText), before - 1) << signalText;
}

// Linux lists one directory per thread of the process here, the calling thread included. The
// absolute number depends on what ran earlier in the process, so tests compare it only with
// another count taken in the same test.
int runningThreads()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The count once it has not changed for a while: threads that have been
// joined may linger in the task list for a moment.
int steadyThreads()
{
    // Two limits work together: the steady window must pass without a change, and the deadline
    // ends the wait after 10 seconds even if the count keeps moving. In that case the latest count
    // is returned and no failure is raised here.
    QDeadlineTimer deadline(10000);
    int count = runningThreads();
    QDeadlineTimer steady(200);
    while (!steady.hasExpired() && !deadline.hasExpired()) {
        QThread::msleep(10);
        if (const int now = runningThreads(); now != count) {
            count = now;
            // Each change starts the quiet window again. If the count drops from 9 to 8 after 150
            // ms, the wait lasts until about 350 ms and returns 8.
            steady.setRemainingTime(200);
        }
    }
    return count;
}

// A thread that has been joined may linger in the task list for a moment.
int settledThreads(int expected)
{
    // Returns as soon as the expected number is seen, without asking for it to stay. On a timeout
    // the actual count comes back, so the caller's comparison fails and prints how many threads
    // were left.
    QDeadlineTimer deadline(10000);
    int count = runningThreads();
    while (count != expected && !deadline.hasExpired()) {
        QThread::msleep(10);
        count = runningThreads();
    }
    return count;
}

// Gives each test a temporary folder that holds the module copies, the data directory and the log
// paths, so that nothing carries over from one test's files to another's. The members m_dataName
// and m_libraries are the state that the path helpers read: changing them moves what the next
// loader() call writes, and leaves INI files already written as they are.
class CoreTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        // The environment belongs to the whole process, so the variable is set before a core can
        // load a module and names a file in this test's own folder.
        qputenv("QUILLON_FAKE_TEARDOWN_LOG", QFile::encodeName(teardownLog()));
        makeLibraryFolder();
    }

    // Without this, the variable would go on naming a file in a folder that is deleted together
    // with the fixture.
    void TearDown() override { qunsetenv("QUILLON_FAKE_TEARDOWN_LOG"); }

    QString path(const QString& name) const { return m_folder.filePath(name); }
    // Follows the counter: after SetUp it is "lib1", and after one more makeLibraryFolder() it is
    // "lib2". A configuration written before that second call still points to "lib1".
    QString libraryFolder() const { return path(QStringLiteral("lib%1").arg(m_libraries)); }
    QString dataFolder() const { return path(m_dataName); }
    QString teardownLog() const { return path(QStringLiteral("teardown.log")); }

    // The build's modules, with the fake module standing in for "auth", in a
    // folder not used before: the process keeps every library it loaded,
    // and a second load by the same path finds the first.
    void makeLibraryFolder()
    {
        // The counter goes up first, because libraryFolder() derives the folder name from it and
        // every line below has to work on the new folder.
        ++m_libraries;
        ASSERT_TRUE(QDir().mkpath(libraryFolder()));
        const QDir modules(QStringLiteral(QUILLON_MODULE_DIR));
        for (const QString& name : modules.entryList({QStringLiteral("libyvo*.so")}, QDir::Files))
            ASSERT_TRUE(QFile::copy(modules.filePath(name), QDir(libraryFolder()).filePath(name))) << name.toStdString();
        // QFile::copy does not overwrite an existing file, so the build's own module must go
        // before the fake one can take its name. The result is ignored, since it makes no
        // difference if there was none to remove.
        QFile::remove(QDir(libraryFolder()).filePath(QStringLiteral("libyvoauth.so")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(CORE_FAKE_AUTH_DIR "/libyvoauth.so"),
                                QDir(libraryFolder()).filePath(QStringLiteral("libyvoauth.so"))));
    }

    // Takes the short name, so "ekm" removes libyvoekm.so from the current library folder only;
    // the build's modules stay untouched. Call it after makeLibraryFolder(), which would otherwise
    // bring the module back in a new folder. The assertion catches a name that matches no copied
    // module.
    void removeModule(const QString& name)
    {
        ASSERT_TRUE(QFile::remove(QDir(libraryFolder()).filePath(QStringLiteral("libyvo%1.so").arg(name))));
    }

    // Writes a new INI file and opens it. internalKeys goes in last because the text ends inside
    // the [internal] section: each key needs its own closing line break, and a key for another
    // section would be read as an internal one. The Core receives the result as a raw pointer, so
    // callers keep it in a variable declared before the core, which makes it outlive the core.
    std::unique_ptr<CoreConfigLoader> loader(int dbMode, const QByteArray& internalKeys = {})
    {
        const QByteArray folder = QFile::encodeName(m_folder.path());
        const QString ini = m_iniFiles.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode="
                                                + QByteArray::number(dbMode)
                                                + "\ntempdirectory=" + folder + "/tmp"
                                                + "\n[logger]\nnginx_logfile=" + folder + "/log/nginx.log"
                                                + "\n[internal]\ndata_directory=" + QFile::encodeName(dataFolder())
                                                + "\nlibrary_path=" + QFile::encodeName(libraryFolder())
                                                + "\nruntime_directory=" + folder + "/run\n" + internalKeys);
        // Kept so that a test can change the file after a core has been built from it.
        m_iniPath = ini;
        return std::make_unique<CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
    }

    QTemporaryDir m_folder;
    testsupport::IniFiles m_iniFiles;
    QString m_iniPath;
    QString m_dataName = QStringLiteral("data");
    int m_libraries = 0;
};

// Compares addresses and not only presence: a registry that held a second object of the right type
// would pass a null check, yet its users would work on another state than the core does.
TEST_F(CoreTest, TheRegistryAnswersEveryRegisteredTypeWithTheObjectTheCoreBuilt)
{
    const auto config = loader(1);
    Core core(config.get());
    const auto entries = CoreTestAccess::registered(core, config.get());
    for (const auto& entry : entries) {
        EXPECT_NE(entry.built, nullptr) << entry.type;
        EXPECT_EQ(entry.found, entry.built) << entry.type;
    }
    const tesk::ServiceRegistry& registry = *core.registry();
    // The same object is asked for under a base type and a derived type. Both pointers are brought
    // to QObject first, so that the comparison is between addresses of the same base part.
    EXPECT_EQ(static_cast<QObject*>(registry.get<tesk::rest::ConfigDb>()),
              static_cast<QObject*>(registry.get<tesk::core::CoreConfigDb>()));
    EXPECT_EQ(static_cast<QObject*>(registry.get<tesk::update::UpdatePool>()),
              static_cast<QObject*>(registry.get<tesk::core::UpdatePool>()));
    // Built, not registered. (The workflow manager has no meta-object of its
    // own, so the registry cannot even be asked for it.)
    EXPECT_EQ(registry.get<tesk::core::HealthChecker>(), nullptr);
    EXPECT_EQ(registry.get<tesk::core::Cloud>(), nullptr);
}

// The generator finds its rules store through the registry it was handed.
TEST_F(CoreTest, TheYaraPackageGeneratorLooksItsRulesStoreUpInTheCoresRegistry)
{
    const auto config = loader(1);
    Core core(config.get());
    tesk::core::YaraPackageGenerator* generator = CoreTestAccess::yaraGenerator(core);
    ASSERT_NE(generator, nullptr);
    generator->initdb();
    EXPECT_EQ(tesk::core::YaraPackageGeneratorTestAccess::rulesStoreOf(*generator), CoreTestAccess::yaraRules(core));
}

// Modes 2 and 4 are the shared ones. For mode 2 the lookup by CertManager finds an object, the
// core reports it as shared, and the lookup by CertManagerShared still yields null. Code that asks
// the registry for the concrete class would therefore get nothing in any of the modes tried here.
TEST_F(CoreTest, TheCertificateManagerIsSharedInTheSharedDatabaseModesAndFoundOnlyUnderItsBase)
{
    struct Row
    {
        int dbMode;
        bool shared;
    };
    // A core is built for each row and destroyed at the end of its turn, before the configuration
    // it was built from, so no two of them exist at once.
    for (const Row& row : {Row{0, false}, Row{1, false}, Row{2, true}, Row{3, false}, Row{4, true}}) {
        const auto config = loader(row.dbMode);
        Core core(config.get());
        const tesk::ServiceRegistry& registry = *core.registry();
        EXPECT_NE(registry.get<tesk::rest::CertManager>(), nullptr) << row.dbMode;
        EXPECT_EQ(CoreTestAccess::sharedCertificates(core), row.shared) << row.dbMode;
        EXPECT_EQ(registry.get<tesk::rest::CertManagerShared>(), nullptr) << row.dbMode;
        EXPECT_EQ(registry.get<tesk::rest::CertManagerNonShared>(), nullptr) << row.dbMode;
    }
}

// Mode 3 has to switch off the clean-up in both the audit log and the warehouse, and mode 1 in
// neither. Running both modes matters: a flag that was fixed to true or to false would pass one of
// the two rounds.
TEST_F(CoreTest, OnlyTheImpersistentModeDisablesTheCleanUpsAndTheReplayerGetsTheMode)
{
    for (const int dbMode : {1, 3}) {
        const auto config = loader(dbMode);
        Core core(config.get());
        const tesk::ServiceRegistry& registry = *core.registry();
        const bool impersistent = dbMode == 3;
        EXPECT_EQ(tesk::audit::AuditLogTestAccess::noCleanup(*registry.get<tesk::audit::AuditLog>()), impersistent)
            << dbMode;
        EXPECT_EQ(tesk::core::WarehouseTestAccess::noCleanup(*registry.get<tesk::core::Warehouse>()), impersistent)
            << dbMode;
        EXPECT_EQ(tesk::core::InCompletedRequestResponserTestAccess::dbMode(*CoreTestAccess::replayer(core)),
                  tesk::core::dbModeType(dbMode));
    }
}

// Each row takes one module away and states whether the core can do without it in that mode. An
// empty error means that construction must succeed: without "dwpg" mode 3 still comes up, while
// mode 1 must fail and name that module.
TEST_F(CoreTest, TheDatabaseModeChoosesWhichModuleLibrariesMustLoad)
{
    struct Row
    {
        const char* removed;
        int dbMode;
        QString error;
    };
    // Only the beginning of the message is fixed. The rest is the library loader's own wording, so
    // the rows are compared by prefix.
    const QString reason = QStringLiteral("Failed to load extension '%1'. Reason: ");
    const std::vector<Row> rows{
        {"cshrd", 1, {}},
        {"cshrd", 3, {}},
        {"cshrd", 2, reason.arg("cshrd")},
        {"mqrb", 2, reason.arg("mqrb")},
        {"nsh2", 2, reason.arg("nsh2")},
        {"dwpg", 3, {}},
        {"dwpg", 1, reason.arg("dwpg")},
        {"ekm", 1, reason.arg("ekm")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.removed) + " removed, database mode " + std::to_string(row.dbMode));
        // Every row starts from a complete set in a new folder. Reusing one would leave the
        // modules of earlier rows missing, and a row could then fail because of a module other
        // than its own.
        makeLibraryFolder();
        removeModule(QString::fromLatin1(row.removed));
        const auto config = loader(row.dbMode);
        // The core is built inside the lambda, so it is gone again when the call returns, whether
        // or not it threw. With no exception the text to expect is "no exception".
        const QString message = testsupport::thrownMessage([&] { Core core(config.get()); }, 0);
        if (row.error.isEmpty())
            EXPECT_EQ(message, QStringLiteral("no exception"));
        else
            EXPECT_TRUE(message.startsWith(row.error)) << message.toStdString();
        // The loader's own text follows.
        EXPECT_NE(message, row.error);
    }
}

TEST_F(CoreTest, TheWorkflowsGetTheFourContextValuesReadOnceAndTheBackendTheAccessLog)
{
    const auto config = loader(1, "prefer_archive_in_queue=true\nbody_transfer_chunk_size=7\nbody_transfer_method=1\n");
    Core core(config.get());
    {
        // The file changes while the core is alive. If the values were read again after
        // construction, the checks below would see a chunk size of 9 and a preference of false
        // instead of 7 and true.
        QSettings changed(m_iniPath, QSettings::IniFormat);
        changed.setValue(QStringLiteral("internal/body_transfer_chunk_size"), 9);
        changed.setValue(QStringLiteral("internal/prefer_archive_in_queue"), false);
        // Writes the changes to the file at once, so that they are on disk before the values are
        // looked at.
        changed.sync();
    }
    const QVariantMap values = ContextPeek::of(*CoreTestAccess::workflowManager(core));
    // A QVariantMap yields its keys sorted, so the expected list is alphabetical. Comparing the
    // whole list also fails on a fifth value.
    EXPECT_EQ(values.keys(), (QStringList{"internal.body_transfer_chunk_size", "internal.body_transfer_method",
                                          "internal.prefer_archive_in_queue", "product_name"}));
    const QVariant prefer = values.value(QStringLiteral("internal.prefer_archive_in_queue"));
    // The type is checked apart from the value because an INI file yields text. A string "true"
    // would also convert to true below, so only the meta-type shows that the value was converted
    // before it was stored. The same holds for the two numbers.
    EXPECT_EQ(prefer.metaType(), QMetaType::fromType<bool>());
    EXPECT_EQ(prefer.toBool(), true);
    EXPECT_EQ(values.value(QStringLiteral("product_name")), QVariant(QStringLiteral("quillon")));
    const QVariant chunk = values.value(QStringLiteral("internal.body_transfer_chunk_size"));
    EXPECT_EQ(chunk.metaType(), QMetaType::fromType<quint64>());
    EXPECT_EQ(chunk.toULongLong(), 7u);
    const QVariant method = values.value(QStringLiteral("internal.body_transfer_method"));
    EXPECT_EQ(method.metaType(), QMetaType::fromType<int>());
    EXPECT_EQ(method.toInt(), 1);

    EXPECT_EQ(tesk::rest::RestBackendTestAccess::logLocation(*core.registry()->get<tesk::rest::RestBackend>()),
              path(QStringLiteral("log/nginx.log")));
}

// Only the block names are compared, not the objects behind them. The expected side is assembled
// from a registry made here, so a newly added block needs no change in this test, whereas one that
// reaches just one of the two registries makes it fail.
TEST_F(CoreTest, TheBlockRegistryHoldsEveryBlockOfAFreshRegistryWithTheSchemaConfigurationBlocks)
{
    const auto config = loader(1);
    Core core(config.get());
    tesk::core::CoreWorkflowBlockRegistry fresh;
    tesk::schemaconfig::SchemaConfigModule::init(&fresh);
    EXPECT_EQ(CoreTestAccess::blockRegistry(core)->getBlocks().keys(), fresh.getBlocks().keys());
}

// The schema configuration's types of what the core registered, in order.
template<typename T>
QStringList typesOf(const QList<T*>& objects)
{
    // The typeid of a dereferenced pointer to a polymorphic class gives the object's actual class,
    // not T. A subclass in the place of an expected class is therefore noticed.
    QStringList types;
    for (const T* object : objects)
        types.append(QString::fromLatin1(typeid(*object).name()));
    return types;
}

// Yields the same form of name that typesOf() collects. What typeid returns is up to the compiler
// and need not be the class name as written, so expected lists are built with this function and
// never from literal names.
template<typename T>
QString typeOf()
{
    return QString::fromLatin1(typeid(T).name());
}

// Both the set and the order of the pre-processors are checked, since the lists are compared
// element by element. Adding, dropping or moving a registration means changing the expected list
// along with it.
TEST_F(CoreTest, TheStartUpHandsTheSchemaConfigurationEveryWorkflowPreProcessorAndEveryGenerator)
{
    using namespace tesk::core;
    using tesk::schemaconfig::SchemaConfigTestAccess;
    const auto config = loader(1);
    Core core(config.get());
    CoreTestAccess::registerSchemaExtensions(core);
    const tesk::schemaconfig::SchemaConfig& schema = *CoreTestAccess::schemaConfig(core);

    // The store's own item cleaner leads the display list.
    const QStringList display =
        typesOf(SchemaConfigTestAccess::displayPreProcessors(schema, tesk::schemaconfig::WORKFLOW_TYPE));
    // One entry of the store's own and eight from the core make 9. The size is asserted first so
    // that a wrong count ends the test with the types printed, before mid(1) drops the first
    // entry.
    ASSERT_EQ(display.size(), 9) << display.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(display.mid(1), (QStringList{typeOf<SchemaDefaultWorkflowPreProcessor>(),
                                           typeOf<SchemaWorkflowDefaultOptionsPreProcessor>(),
                                           typeOf<SchemaWorkflowPreProcessor>(),
                                           typeOf<SchemaWorkflowDLPPreProcessor>(),
                                           typeOf<SchemaWorkflowArchivePreProcessor>(),
                                           typeOf<SchemaWorkflowVulnerabilityPreProcessor>(),
                                           typeOf<SchemaWorkflowDSPreProcessor>(),
                                           typeOf<SchemaWorkflowDistributedArchivePreProcessor>()}));
    EXPECT_EQ(typesOf(SchemaConfigTestAccess::storePreProcessors(schema, tesk::schemaconfig::WORKFLOW_TYPE)),
              QStringList{typeOf<SchemaWorkflowStorePreProcessor>()});

    // Turning the generators into a map of name to type lets one comparison cover a missing name,
    // an extra one and a name tied to the wrong class.
    const auto generators = SchemaConfigTestAccess::generators(schema);
    QMap<QString, QString> generatorTypes;
    for (auto it = generators.cbegin(); it != generators.cend(); ++it)
        generatorTypes.insert(it.key(), QString::fromLatin1(typeid(*it.value()).name()));
    EXPECT_EQ(generatorTypes, (QMap<QString, QString>{
                                  {ROLE_SELECTOR_VALUES_NAME, typeOf<CoreSchemaRoleGenerator>()},
                                  {CERT_SELECTOR_VALUES_NAME, typeOf<CoreSchemaCertGenerator>()},
                                  {ASYMMETRIC_KEY_SELECT_VALUE_NAME, typeOf<CoreSchemaAsymKeyGenerator>()},
                                  {ENGINE_SELECTOR_VALUES_NAME, typeOf<CoreSchemaEngineGenerator>()},
                                  {EXTERNAL_SCANNERS_NAME, typeOf<CoreExternalScannerGenerator>()},
                                  {EXTERNAL_ACTIONS_NAME, typeOf<CoreExternalActionGenerator>()},
                                  {MANDATORY_ENGINES_NAME, typeOf<CoreSchemaMandatoryEngineGenerator>()},
                              }));
}

// Definitions of the test's own, registered below ":/workflows" while a test runs.
class CoreDefinitionsTest : public CoreTest
{
protected:
    // Registered resources are visible to the whole process, so they are withdrawn here; a later
    // test's core would otherwise validate these definitions too. The root has to be the one used
    // for registering. The path is empty when a test registered nothing.
    void TearDown() override
    {
        if (!m_resource.isEmpty())
            QResource::unregisterResource(m_resource, QStringLiteral("/workflows/coretest"));
        CoreTest::TearDown();
    }

    // Call it before the core is built, because the constructor is what validates the definitions.
    // Use it once per test: m_resource remembers a single path, so a second call would leave the
    // first set registered after the test.
    void registerDefinitions(const char* set)
    {
        // The path is stored before registering, since TearDown needs the same one to undo it.
        m_resource = QStringLiteral(CORE_TEST_RESOURCE_DIR "/%1.rcc").arg(QLatin1String(set));
        ASSERT_TRUE(QResource::registerResource(m_resource, QStringLiteral("/workflows/coretest")));
    }

    QString m_resource;
};

// The whole message is compared, so an error from any other definition would show up as well. The
// invalid file lies in the subfolder "sub", which shows that the search for definitions goes below
// the top folder.
TEST_F(CoreDefinitionsTest, OneInvalidDefinitionStopsTheCoreWithExactlyItsErrors)
{
    const int before = steadyThreads();
    registerDefinitions("invalid_one");
    const auto config = loader(1);
    EXPECT_EQ(testsupport::thrownMessage([&] { Core core(config.get()); }, 0),
              QStringLiteral(":/workflows/coretest/sub/unknown_block.workflow: WorkflowBlock not available "
                             "'NoSuchCoreTestBlock'"));
    // Every service had been built: their threads ended with them.
    EXPECT_EQ(settledThreads(before), before);
}

// One broken definition does not end the validation: the errors of both are gathered, joined by a
// single line break and with none at the end. The order is part of the expectation too, with the
// file in the subfolder first.
TEST_F(CoreDefinitionsTest, TwoInvalidDefinitionsGiveBothErrorsOnALineEach)
{
    registerDefinitions("invalid_two");
    const auto config = loader(1);
    EXPECT_EQ(testsupport::thrownMessage([&] { Core core(config.get()); }, 0),
              QStringLiteral(":/workflows/coretest/sub/unknown_block.workflow: WorkflowBlock not available "
                             "'NoSuchCoreTestBlock'\n"
                             ":/workflows/coretest/no_start.workflow: Workflow doesn't have a 'start' item"));
}

// The resource is registered just as in the tests above, so the only difference is the file's
// kind: it must be passed over and not reported as an invalid workflow.
TEST_F(CoreDefinitionsTest, AFileThatIsNoDefinitionIsNotValidated)
{
    registerDefinitions("not_definition");
    const auto config = loader(1);
    EXPECT_EQ(testsupport::thrownMessage([&] { Core core(config.get()); }), QStringLiteral("no exception"));
}

// Makes construction fail for three different reasons and expects the thread count to return to
// the same starting value each time. Each cause is removed before the next is set up, so that
// every message can be tied to its own failure.
TEST_F(CoreTest, AFailedConstructionLeavesNoThreadRunning)
{
    {
        // Threads the process starts once (the logger's and Qt's own) are
        // started before counting.
        m_dataName = QStringLiteral("warm");
        // The warm-up core gets a data folder of its own. In the shared one it would already have
        // made static-content as a folder, and the blocking file below could not be created under
        // that name.
        const auto config = loader(1);
        Core warm(config.get());
        m_dataName = QStringLiteral("data");
    }
    const int before = steadyThreads();

    // A file where the static-content folder should be made.
    ASSERT_TRUE(QDir().mkpath(dataFolder()));
    // A plain file under this name makes it impossible to create a folder there, whatever rights
    // the test runs with.
    QFile blocker(path(QStringLiteral("data/static-content")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    {
        // The inner block also ends the configuration object before the threads are counted, so
        // only what outlived both would be noticed.
        const auto config = loader(1);
        EXPECT_EQ(testsupport::thrownMessage([&] { Core core(config.get()); }, 0),
                  QStringLiteral("Can't create path for static content: '%1'").arg(blocker.fileName()));
    }
    EXPECT_EQ(settledThreads(before), before);
    // With the file left in place, the next core might fail on it and not on the module that is
    // missing.
    ASSERT_TRUE(QFile::remove(blocker.fileName()));

    // A new folder is needed before a module is taken out, because the libraries of the earlier
    // folder may already be loaded in this process.
    makeLibraryFolder();
    removeModule(QStringLiteral("ekm"));
    {
        const auto config = loader(1);
        EXPECT_TRUE(testsupport::thrownMessage([&] { Core core(config.get()); }, 0)
                        .startsWith(QStringLiteral("Failed to load extension 'ekm'. Reason: ")));
    }
    EXPECT_EQ(settledThreads(before), before);

    makeLibraryFolder();
    {
        // The file is never created. Its path goes in through the [internal] section, and the
        // message has to repeat it, which ties the failure to this setting.
        const QString missing = path(QStringLiteral("no-signer.pem"));
        const auto config = loader(1, "update_signer_certificate=" + QFile::encodeName(missing) + "\n");
        EXPECT_TRUE(testsupport::thrownMessage([&] { Core core(config.get()); }, 0)
                        .startsWith(QStringLiteral("Could not read the update signer certificate \"%1\"").arg(missing)));
    }
    EXPECT_EQ(settledThreads(before), before);
}

// Descriptors are checked against the certificate the INI file names while
// the core lives; none named, and after it, against the built-in one.
TEST_F(CoreTest, TheUpdateSignerCertificateIsTheOneTheIniFileNamesWhileTheCoreLives)
{
    // An empty file will do, as only the chosen path is compared and not its content. It has to
    // exist, though: a named certificate that cannot be read stops construction.
    const QString named = path(QStringLiteral("signer.pem"));
    QFile file(named);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const struct
    {
        const char* what;
        QByteArray line;
        QString used;
    } rows[] = {
        {"no key", {}, tesk::update::SIGNER_CERTIFICATE_RESOURCE},
        {"an empty key", "update_signer_certificate=\n", tesk::update::SIGNER_CERTIFICATE_RESOURCE},
        {"a file named", "update_signer_certificate=" + QFile::encodeName(named) + "\n", named},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        makeLibraryFolder();
        const auto config = loader(1, row.line);
        {
            // The inner block sets the moment of the core's destruction, so that the path can be
            // read once during its life and once after it.
            Core core(config.get());
            EXPECT_EQ(tesk::update::DescriptorParser::signerCertificatePath(), row.used);
        }
        // Checked in every row because the path is held for the whole process: a value left behind
        // would reach whatever reads a descriptor next.
        EXPECT_EQ(tesk::update::DescriptorParser::signerCertificatePath(), tesk::update::SIGNER_CERTIFICATE_RESOURCE);
    }
}

// Construction should only prepare the service threads and leave starting them to the start-up.
// The test covers the number of threads that run, the list and its order, and the return to the
// old count once the core is gone.
TEST_F(CoreTest, AfterConstructionTheServiceThreadsWaitListedAndOnlyTwoThreadsRun)
{
    {
        const auto config = loader(1);
        // Threads that are started once per process would otherwise be counted as the second
        // core's.
        Core warm(config.get());
    }
    const int before = steadyThreads();
    const auto config = loader(1);
    auto core = std::make_unique<Core>(config.get());

    // The database clean-up thread and the hash-lookup client's downloader,
    // and the watchdogs that the four script evaluators start when built.
    EXPECT_EQ(settledThreads(before + 2 + 4), before + 2 + 4);
    // This is the list of threads with neither special condition; the two other lists are expected
    // to be empty further down. An added or removed service thread changes the 17, and possibly
    // the index checked below.
    const QList<tesk::EventLoopThread*> listed = tesk::ModuleTestAccess::normal(*core);
    EXPECT_EQ(listed.size(), 17);
    EXPECT_EQ(listed, CoreTestAccess::expectedThreads(*core));
    // Neither running nor finished is the state of a QThread that has not been started. Checking
    // only isRunning() would also accept one that had run and ended.
    for (const tesk::EventLoopThread* thread : listed) {
        EXPECT_FALSE(thread->isRunning());
        EXPECT_FALSE(thread->isFinished());
    }
    // The schema configuration runs on its own event-loop thread, listed
    // where the core's wiring places it.
    EXPECT_EQ(CoreTestAccess::schemaConfig(*core)->thread(), CoreTestAccess::schemaConfig(*core));
    // Counted from zero, so it is the thirteenth of the 17.
    EXPECT_EQ(listed.indexOf(CoreTestAccess::schemaConfig(*core)), 12);
    EXPECT_TRUE(tesk::ModuleTestAccess::firstStart(*core).isEmpty());
    EXPECT_TRUE(tesk::ModuleTestAccess::noDatabase(*core).isEmpty());

    core.reset();
    EXPECT_EQ(settledThreads(before), before);
}

// Getting past the reset is a check in itself: Qt aborts the process when a QThread object is
// destroyed while its thread still runs. The count afterwards shows that the threads really ended.
TEST_F(CoreTest, ACoreDeletedWhileServiceThreadsRunWaitsForThemBeforeDeletingThem)
{
    const int before = steadyThreads();
    const auto config = loader(1);
    auto core = std::make_unique<Core>(config.get());
    // Neither the module's stop nor the application's quit ended them.
    CoreTestAccess::startUnwaitedThreads(*core);
    core.reset();
    EXPECT_EQ(settledThreads(before), before);
}

// Every service a started scan harness registers is found under the same
// type in the core, so a block the harness serves finds it in the product.
TEST_F(CoreTest, TheScanHarnessRegistersNoTypeTheCoreDoesNot)
{
    const auto config = loader(1);
    Core core(config.get());
    const tesk::ServiceRegistry& r = *core.registry();
    // The list is kept by hand, so a type newly registered by the harness has to be added here to
    // be covered. A type unknown to the core's registry comes back as null, and its name is then
    // printed.
    const std::vector<std::pair<const char*, QObject*>> harnessTypes{
        {"ExtensionManager", r.get<tesk::Extension::ExtensionManager>()},
        {"CoreConfigLoader", r.get<CoreConfigLoader>()},
        {"CoreEngineKernel", r.get<tesk::core::CoreEngineKernel>()},
        {"CoreStatusManager", r.get<tesk::core::CoreStatusManager>()},
        {"Skiplist", r.get<tesk::core::Skiplist>()},
        {"ScanDb", r.get<tesk::core::ScanDb>()},
        {"Quarantine", r.get<tesk::core::Quarantine>()},
        {"rest::ConfigDb", r.get<tesk::rest::ConfigDb>()},
        {"UserManager", r.get<tesk::rest::UserManager>()},
        {"ExternalConfigHandler", r.get<tesk::core::ExternalConfigHandler>()},
        {"rest::CertManager", r.get<tesk::rest::CertManager>()},
        {"EvaluationPool", r.get<tesk::workflow::EvaluationPool>()},
        {"WorkflowFactory", r.get<tesk::workflow::WorkflowFactory>()},
        {"BaseDownloader", r.get<tesk::core::BaseDownloader>()},
        {"OutboundPolicy", r.get<tesk::OutboundPolicy>()},
        {"CoreWareHouse", r.get<tesk::core::CoreWareHouse>()},
        {"SyncFileScanMonitor", r.get<tesk::core::SyncFileScanMonitor>()},
        {"CoreNetWorkedStorage", r.get<tesk::core::CoreNetWorkedStorage>()},
        {"RedisManager", r.get<tesk::core::RedisManager>()},
        {"MessageQueueManager", r.get<tesk::core::MessageQueueManager>()},
    };
    for (const auto& [type, found] : harnessTypes)
        EXPECT_NE(found, nullptr) << type;
}

// Works in two steps: first it emits a signal with all connections in place, then it takes the
// seven connections apart one by one. The order cannot be turned round, as the second step leaves
// the core without them.
TEST_F(CoreTest, TheSevenConnectionsEachReachTheirOneReceiver)
{
    const auto config = loader(1);
    Core core(config.get());
    const tesk::ServiceRegistry& r = *core.registry();
    auto* schemaConfig = r.get<tesk::schemaconfig::SchemaConfig>();
    auto* schemaDb = r.get<tesk::schemaconfig::SchemaDB>();
    auto* cloudDb = r.get<tesk::core::CloudDb>();
    auto* scanDb = r.get<tesk::core::ScanDb>();
    auto* downloader = r.get<tesk::update::UpdateDownloader>();
    // The schema database's slot and the server's restart need the
    // database: the start-up's tests observe connections 2 and 7.
    // Queued: the cloud-lookup updater follows only once its event loop
    // runs (its own follow-up needs the package pool's database, so the
    // start-up's tests observe it), never within the emission.
    std::atomic<int> followed{0};
    auto* updater = CoreTestAccess::nimbraUpdater(core);
    // The direct connection is essential. The lambda then runs at the very moment the updater's
    // signal is emitted, in the emitting thread. With the default type it could itself be queued
    // to the updater's thread, and the count would stay 0 even if the updater had followed at
    // once. The counter is atomic because that thread need not be this one.
    const QMetaObject::Connection counting = QObject::connect(
        updater, &tesk::update::NimbraUpdater::update_signal, updater, [&followed] { ++followed; },
        Qt::DirectConnection);
    Q_EMIT downloader->update_signal(false);
    // Lets this thread's event loop turn for a moment, so that something delivered through it
    // would be counted before the check.
    testsupport::spinFor(20);
    EXPECT_EQ(followed.load(), 0);
    // The lambda refers to a local variable that is destroyed before the core is, so it must not
    // stay connected until the end of the test.
    QObject::disconnect(counting);

    // Each connection exists once: the first disconnection finds it, the
    // second nothing, and the signal has one receiver fewer.
    auto* cloud = CoreTestAccess::cloud(core);
    auto* postgres = r.get<tesk::core::PostgresService>();
    // A signal is connected to another signal here: the updater passes the downloader's signal on
    // as its own, so the receiving end is a signal and not a slot.
    expectConnectedOnce(downloader, &tesk::update::UpdateDownloader::update_signal, SIGNAL(update_signal(bool)),
                        updater, &tesk::update::NimbraUpdater::update_signal);
    expectConnectedOnce(schemaConfig, &tesk::schemaconfig::SchemaConfig::newConfiguration_signal,
                        SIGNAL(newConfiguration_signal(QString, bool*, bool)), schemaDb,
                        &tesk::schemaconfig::SchemaDB::updateNewConfiguration);
    expectConnectedOnce(schemaDb, &tesk::schemaconfig::SchemaDB::loadConfiguration_signal,
                        SIGNAL(loadConfiguration_signal(QString)), schemaConfig,
                        &tesk::schemaconfig::SchemaConfig::loadNewConfiguration_slot);
    expectConnectedOnce(schemaDb, &tesk::schemaconfig::SchemaDB::loadDefaultConfiguration_signal,
                        SIGNAL(loadDefaultConfiguration_signal()), schemaConfig,
                        &tesk::schemaconfig::SchemaConfig::loadDefaultConfig_slot);
    expectConnectedOnce(cloudDb, &tesk::core::CloudDb::insertCloudRequest_signal,
                        SIGNAL(insertCloudRequest_signal(QString)), cloud, &tesk::core::Cloud::insertCloudRequest_slot);
    expectConnectedOnce(cloudDb, &tesk::core::CloudDb::finishCloudRequest_signal,
                        SIGNAL(finishCloudRequest_signal(QString, QString)), cloud,
                        &tesk::core::Cloud::finishCloudRequest_slot);
    expectConnectedOnce(scanDb, &tesk::core::ScanDb::connectionFailedPermanently_signal,
                        SIGNAL(connectionFailedPermanently_signal()), postgres,
                        &tesk::core::PostgresService::connectionFailedPermanently_slot);
}

// Three traces of the destructor are followed: the teardown log that must not appear, the closing
// line of the log, and the process-wide descriptor cache, which is tested by changing a file under
// the same path.
TEST_F(CoreTest, ACoreDeletedWithoutStartTearsNoModuleDownAndEmptiesTheDescriptorCache)
{
    // A descriptor the system writes itself: no signature needed.
    const QString descriptor = path(QStringLiteral("packagedescriptor.yml"));
    // Writes the same file each time and cuts off the old content, so that two calls differ only
    // in the version. The cache test relies on that, as the path stays the same.
    const auto writeDescriptor = [&](const QByteArray& version) {
        QFile file(descriptor);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("---\narchive:\n  hash: " + QByteArray(64, 'f')
                   + "\n  name: package.zip\n  size: 1024\n  url: https://updates.test/av/package.zip\n"
                     "content_type: engine\nupdate_method: archive\ndb_api: 3\npackage_version: "
                   + version + "\nengine:\n  name: Test AV\n  id: av_12_linux\n  type: av\nfiles: []\n");
    };
    writeDescriptor("2.1.0");
    testsupport::LogCapture log;
    {
        const auto config = loader(1);
        Core core(config.get());
        // Puts version 2.1.0 into the cache while the core is alive. Without this entry there
        // would be nothing for the destructor to remove, and the check at the end would prove
        // nothing.
        ASSERT_EQ(tesk::update::PackageDescriptor::fromCache(descriptor, true)->packageVersion, "2.1.0");
    }
    EXPECT_FALSE(QFile::exists(teardownLog()));
    const QList<QString> lines = log.sync();
    ASSERT_FALSE(lines.isEmpty());
    // The closing line must be the last one, so a service that still logged after it, during the
    // destruction, would make this fail.
    EXPECT_TRUE(lines.last().contains(QLatin1String("==== END ===="))) << lines.last().toStdString();
    // Read anew: the cache was emptied.
    writeDescriptor("2.2.0");
    // An entry that had survived would answer with 2.1.0 for this path; 2.2.0 shows that the file
    // was read again.
    EXPECT_EQ(tesk::update::PackageDescriptor::fromCache(descriptor, true)->packageVersion, "2.2.0");
    // The line above filled the cache again, and the file behind that entry is deleted with the
    // test's folder.
    tesk::update::PackageDescriptor::freeCache();
}

// A run that lasts until it is asked to stop (at most 30 s) and keeps what
// the scripted broker module had been sent by then.
class StopWitnessRun : public tesk::workflow::WorkflowExecutor
{
public:
    // Keeps references only, so the broker control, the flag and the list must outlive the run.
    // The test declares them before the block in which the core lives.
    StopWitnessRun(const ekmtest::EkmControl& broker, std::atomic<bool>& started, QVariantList& sentAtStop)
        : WorkflowExecutor(new tesk::workflow::WorkflowContext, nullptr, false)
        , m_broker(broker)
        , m_started(started)
        , m_sentAtStop(sentAtStop)
    {
    }
    // The list is taken before the base class is told to stop, so it shows what the broker had
    // been sent at the moment the stop arrived. Taken afterwards, it could also hold messages sent
    // later, and the order under test would be lost.
    void stop() override
    {
        m_sentAtStop = m_broker.messages();
        WorkflowExecutor::stop();
    }

protected:
    void runInternal() override
    {
        // Tells the test that the run is really under way; from then on a deletion of the core
        // meets a live run.
        m_started = true;
        // Keeps a core that fails to stop its runs from blocking the test for good. The run then
        // ends by itself, the list stays empty unless stop() was called, and the test fails on the
        // empty list.
        const QDeadlineTimer deadline(30000);
        while (!isInterruptionRequested() && !deadline.hasExpired())
            QThread::msleep(5);
    }

private:
    const ekmtest::EkmControl& m_broker;
    std::atomic<bool>& m_started;
    // Written by stop() and read by the test only after the core is gone, which is why it needs no
    // lock, unlike the flag, which is polled while the run is active.
    QVariantList& m_sentAtStop;
};

// A message delivered while the runs are being stopped would start a run
// that nobody stops, which could outlive the modules: the broker client
// stops taking messages before the core stops its runs.
TEST_F(CoreTest, ADeletedCoreStopsTakingBrokerMessagesBeforeItStopsItsRuns)
{
    // Declared outside the core's block because the core's destructor still sends through it.
    // Loaded from a folder of its own, it is separate from the modules that the core loads for
    // itself.
    tesk::Extension::ExtensionManager broker{QList<QString>{tesk::mqrb::moduleName()}, QStringLiteral(FAKE_MQRB_DIR)};
    broker.init({});
    const ekmtest::EkmControl control{&broker, tesk::mqrb::moduleName()};
    std::atomic<bool> started{false};
    QVariantList sentAtStop;
    {
        // Mode 2 is one in which the core requires the broker module.
        const auto config = loader(2);
        Core core(config.get());
        auto* runs = static_cast<tesk::core::WorkflowManager*>(CoreTestAccess::workflowManager(core));
        CoreTestAccess::messageQueueManager(core)->init(&broker, runs);
        // The result is dropped on purpose: the call is there so that what init() sent does not
        // head the list taken at the stop, where the first entry is what counts.
        control.messages();
        tesk::workflow::WorkflowManagerTestAccess::run(*runs, new StopWitnessRun(control, started, sentAtStop));
        // Without this wait the core could be deleted before the run had begun. The end of the
        // block then deletes the core, which is the step under test.
        ASSERT_TRUE(testsupport::spinUntil([&] { return started.load(); }, 30000));
    }
    const QVariantMap stopConsuming{{"module", "mqrb"}, {"mid", tesk::mqrb::mid::StopConsuming}, {"input", QVariantMap()}};
    // An empty list means either that the run was never stopped or that the broker had been sent
    // nothing by then. Both are failures, and first() must not be called on an empty list.
    ASSERT_FALSE(sentAtStop.isEmpty());
    EXPECT_EQ(sentAtStop.first().toMap(), stopConsuming);
    // The control works through the broker, so it is reset while the module is still loaded, and
    // deinit() comes last.
    control.reset();
    broker.deinit();
}

} // namespace core_test
