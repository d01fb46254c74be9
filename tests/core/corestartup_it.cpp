#include "core/core.h"

#include "coretestaccess.h"
#include "harnesswirings.h"
#include "core/update/coreupdatepoolfixture.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/exception.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/version.h"
#include "common/foundation/network/outboundpolicy.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "core/config/externalconfighandler.h"
#include "core/coreconstants.h"
#include "core/engines/enginefeatures.h"
#include "core/intake/getavailableworkflowsforscanblock.h"
#include "core/migration/migrationthread.h"
#include "core/postgres/postgresservice.h"
#include "core/scandb/scandb.h"
#include "core/storage/quarantine_p.h"
#include "postgres/postgresservertestsupport.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/baseconfig.h"
#include "rest/configdbtestaccess.h"
#include "rest/dataencrypter.h"
#include "rest/sessioncookievalidator.h"
#include "support/credentialsfile.h"
#include "support/curlclient.h"
#include "support/eventloopwait.h"
#include "support/processended.h"
#include "support/scopedenvironment.h"
#include "support/thrown.h"
#include "users/rulefeature.h"

#include <QtCore/QDir>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corestartup_test {

using tesk::core::Core;
using tesk::core::CoreConfigLoader;
using tesk::core::CoreTestAccess;
using tesk::core::PostgresService;

// The text init throws when the stored record says that the last upgrade failed and no new one is
// asked for; it is compared as a whole, so a change of wording in the core must be repeated here.
const QString UPGRADE_STATUS_TEXT =
    QStringLiteral("Cannot start the service, something went wrong with the upgrade process");

// How many objects a signal reaches.
struct ReceiverCount : QObject
{
    static int of(const QObject* sender, const char* signal)
    {
        // QObject::receivers is protected. Named through the derived struct, the pointer to member
        // still has QObject as its class, so it applies to any sender without a cast. The signal
        // is the string SIGNAL() makes: a wrong signature compiles and counts as 0.
        return (sender->*(&ReceiverCount::receivers))(signal);
    }
};

// A core of the test's own, started in this process: its folders, modules
// (the fake one standing in for "auth"), nginx and front-end handlers in a
// temporary folder, its credentials pointing at the test cluster.
class CoreStartUpIT : public testing::Test
{
protected:
    // A skip or a failed assertion leaves SetUp at once. The test body is then not run, but
    // TearDown is, so TearDown has to cope with a missing core and an empty database name.
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QUILLON_TEST_PGHOST"))
            GTEST_SKIP() << "no test cluster: run the tests through scripts/test";
        if (backendtest::nginxProgram().isEmpty())
            GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
        ASSERT_TRUE(m_dir.isValid());
        // nginx's workers pass through to the handlers and the socket.
        ASSERT_TRUE(QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                            | QFile::ExeGroup | QFile::ExeOther));
        for (const char* folder : {"data", "lib", "run", "tmp", "log", "credentials", "etc", "rest"})
            ASSERT_TRUE(QDir().mkpath(path(QString::fromLatin1(folder))));
        // The resource folder lies below "root", which writeIni names as the nginx prefix; the two
        // have to stay in step.
        const QString resource = path(QStringLiteral("root/usr/lib/quillon/resource/"));
        ASSERT_TRUE(QDir().mkpath(resource));
        for (const QString& name :
             {QStringLiteral("resourcehandler.raw"), QStringLiteral("restrict.raw"), QStringLiteral("frontendwire.raw")})
            ASSERT_TRUE(QFile::copy(backendtest::frontendSources + QLatin1Char('/') + name, resource + name));
        const QDir modules(QStringLiteral(QUILLON_MODULE_DIR));
        for (const QString& name : modules.entryList({QStringLiteral("libyvo*.so")}, QDir::Files)) {
            // QFile::copy does not overwrite: were the built auth module copied here as well, the
            // copy of the fake one below would fail on the existing name.
            if (name != QLatin1String("libyvoauth.so")) {
                ASSERT_TRUE(QFile::copy(modules.filePath(name), path(QStringLiteral("lib/") + name)));
            }
        }
        ASSERT_TRUE(QFile::copy(QStringLiteral(CORE_FAKE_AUTH_DIR "/libyvoauth.so"),
                                path(QStringLiteral("lib/libyvoauth.so"))));
        ASSERT_TRUE(QFile::link(backendtest::nginxProgram(), path(QStringLiteral("lib/nginx"))));
        // The log lies in this test's own folder, so teardownLog cannot pick up lines of an
        // earlier test.
        qputenv("QUILLON_FAKE_TEARDOWN_LOG", QFile::encodeName(path(QStringLiteral("teardown.log"))));
        m_port = m_reservedPort.port();
        ASSERT_NE(m_port, 0);
        // A random name keeps runs that share a cluster apart. The database is not created here:
        // the tests connect to it after a first start of the core.
        m_dbName = QStringLiteral("corestart_") + testsupport::randomHex(6);
        // Needs m_port, so it comes after the port is known.
        writeIni();
    }

    // The core goes first so that its own connections are closed before the database is dropped;
    // FORCE ends those that remain.
    void TearDown() override
    {
        stopCore();
        // The name is still empty when SetUp skipped or failed early; then no cluster is
        // contacted, as there may be none.
        if (!m_dbName.isEmpty()) {
            testsupport::ClusterSession(QStringLiteral("postgres"))
                .exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_dbName));
        }
        // The deployment id is static and outlives the core, so without this the next test in the
        // process would begin with the id of this one.
        tesk::GlobalAsset::setDeploymentId(QString());
        qunsetenv("QUILLON_FAKE_TEARDOWN_LOG");
    }

    QString path(const QString& relative) const { return QDir(m_dir.path()).filePath(relative); }

    // Writes the whole ini afresh, which also undoes changes made to it. globalExtra lands at the
    // end of the [global] section, directly before "[logger]", so it must consist of complete
    // lines with their line break, such as "tempdirectory_create_timeout=50\n"; without the break
    // the section header would become part of the value.
    void writeIni(const QByteArray& globalExtra = {})
    {
        const auto at = [this](const char* relative) { return QFile::encodeName(path(QString::fromLatin1(relative))); };
        const QByteArray ini = "[global]\nrestaddress=127.0.0.1\nrestport=" + QByteArray::number(m_port)
            + "\ndbmode=1\ntempdirectory=" + at("tmp") + "\n" + globalExtra + "[logger]\nlogfile=" + at("log/core.log")
            + "\nloglevel=info\nnginx_logfile=" + at("log/nginx.log") + "\n[internal]\ndata_directory=" + at("data")
            + "\nlibrary_path=" + at("lib") + "\nnginxlibrarypath=" + at("lib") + "\nnginxprefix=" + at("root")
            + "\nincluded_rest_config=" + at("rest") + "/*.conf\nruntime_directory=" + at("run")
            + "\ndb_credential_path=" + at("credentials") + "\nignition_file_location=" + at("etc/ignition.conf")
            + "\n";
        ASSERT_TRUE(backendtest::writeFile(iniPath(), ini));
    }

    QString iniPath() const { return path(QStringLiteral("etc/quillon.ini")); }

    // A loader apart from m_loader, so that the paths in the ini can be asked for while no core
    // exists, as writeRecord and storedRecord do.
    std::unique_ptr<CoreConfigLoader> newLoader() const
    {
        return tesk::config::ConfigLoader::create<CoreConfigLoader>(iniPath());
    }

    // The key file comes from the ini, so each call names the same one and storedRecord can
    // decrypt what writeRecord or the core has encrypted.
    tesk::rest::DataEncrypter encrypter() const
    {
        tesk::rest::DataEncrypter encrypter;
        encrypter.init(newLoader()->dbKeyFilePath());
        return encrypter;
    }

    // The encrypted credentials data file, as a saved connection leaves it.
    void writeRecord(const QVariantMap& record) const
    {
        // A failed assertion here returns from this helper and not from the test that called it.
        ASSERT_TRUE(backendtest::writeFile(newLoader()->dbDataFilepath(),
                                           encrypter().encrypt(tesk::mapToJson(record))));
    }

    // A remote server: the test cluster, or a port where nothing listens.
    void writeCredentials(int port, const QVariantMap& extra = {}) const
    {
        QVariantMap record = testsupport::CredentialsFile::testClusterRecord(m_dbName, port);
        // An absent status reads as a failed upgrade.
        record.insert(QStringLiteral("upgrade_v2_status"), true);
        // Inserted last, so that a key in extra replaces the default: {"upgrade_v2_status", false}
        // overrides the true set above and gives the record of a failed upgrade.
        record.insert(extra);
        writeRecord(record);
    }

    void writeClusterCredentials(const QVariantMap& extra = {}) const
    {
        writeCredentials(qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT"), extra);
    }

    // The record as it is on disk now, including what the core wrote into it. A file that cannot
    // be opened gives an empty map, so the keys a test asks for appear as absent.
    QVariantMap storedRecord() const
    {
        QFile file(newLoader()->dbDataFilepath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return tesk::jsonToMap(encrypter().decrypt(file.readAll()));
    }

    void constructCore()
    {
        // The core starts nginx on the held port.
        ASSERT_TRUE(m_reservedPort.openToServer());
        // The assignment destroys the loader an earlier core was given, so that core must have
        // gone through stopCore before.
        m_loader = newLoader();
        m_core = std::make_unique<Core>(m_loader.get());
    }

    // Returns in no-database, migration or normal mode, depending on the record. A test that
    // expects init to throw calls constructCore and init itself, to catch the exception from init
    // alone.
    void startCore()
    {
        constructCore();
        m_core->init();
    }

    // As the owner ends a run: the module's stop, then the core.
    void stopCore()
    {
        // Without a core this does nothing, so a test may stop the core itself and TearDown may
        // call it again.
        if (m_core) {
            m_core->stop();
            m_core.reset();
        }
        // After the core, which was constructed with a plain pointer to this loader.
        m_loader.reset();
    }

    // The instance id a first run on the test cluster registers; the core is
    // stopped again, so that the test can leave rows as an earlier run would.
    int registeredInstance()
    {
        writeClusterCredentials();
        startCore();
        // Read before stopCore, which destroys the core and with it the registry the scan database
        // is looked up in.
        const int instance = m_core->registry()->get<tesk::core::ScanDb>()->getInstanceId();
        stopCore();
        return instance;
    }

    // A first run, the statements made of its instance id as an earlier run
    // would leave the database, and the start of the core again.
    void startAfter(const std::function<QStringList(int instance)>& leftBehind)
    {
        // The first run also leaves the database and its tables behind, which the statements need.
        // An id of 0 or below ends the helper before anything is written.
        const int instance = registeredInstance();
        ASSERT_GT(instance, 0);
        {
            // The inner block closes this session before the core starts again. The statements run
            // in the order given, so a constraint may follow the rows it has to accept.
            testsupport::ClusterSession session(m_dbName);
            for (const QString& statement : leftBehind(instance))
                ASSERT_TRUE(session.exec(statement)) << statement.toStdString();
        }
        // The credentials are not written again: the second run uses the record the first one
        // left, and with it the same database.
        startCore();
        EXPECT_EQ(asset().getCoreMode(), tesk::NORMAL);
    }

    // The references point into the running core and are valid until stopCore.
    tesk::GlobalAsset& asset() const { return *m_core->registry()->get<tesk::GlobalAsset>(); }
    tesk::rest::RestBackend& backend() const { return *m_core->registry()->get<tesk::rest::RestBackend>(); }

    // Emits the saved-settings signal from another thread, as the saving
    // workflow does, count times; true once the core's thread has handled
    // every one of them.
    bool saveFromExecutor(int count)
    {
        // The core lives on the test's thread, so signals from this one are queued to it and
        // nothing has been handled when the join returns. The join also puts all the signals in
        // the queue before the marker below.
        std::thread executor([this, count] {
            for (int i = 0; i < count; ++i)
                Q_EMIT asset().savePgConfigurationDone_signal(true);
        });
        executor.join();
        // Queued behind the signals on the same thread, so handled after them.
        bool handled = false;
        QMetaObject::invokeMethod(m_core.get(), [&handled] { handled = true; }, Qt::QueuedConnection);
        // The queued signals and the marker are delivered while this waits; false means that the
        // marker was not reached in time.
        return testsupport::spinUntil([&handled] { return handled; }, 120000, 10);
    }

    // Runs the application's loop, as the owner does, until the core's
    // start-up ends it (a failure: 1) or the core reaches normal mode (0).
    int runUntilNormalOrFailure()
    {
        // Quits queued by the threads of earlier cores must not end it.
        QCoreApplication::sendPostedEvents();
        QTimer poll;
        // Normal mode alone is not enough: the loop goes on until the extensions are set up too,
        // as the tests inspect both afterwards. Both timers are locals, so neither can end a later
        // loop.
        QObject::connect(&poll, &QTimer::timeout, [this] {
            if (asset().getCoreMode() == tesk::NORMAL && CoreTestAccess::extensionsInitialized(*m_core))
                QCoreApplication::exit(0);
        });
        poll.start(10);
        QTimer deadline;
        deadline.setSingleShot(true);
        // A third result, -1, tells a start-up that hangs from one that failed (1); it comes after
        // 120000 ms, two minutes.
        QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
        deadline.start(120000);
        return QCoreApplication::exec();
    }

    // The upgrade tool the migration thread finds below INSTALL_ROOT.
    void installUpgradeTool(const char* fixture) const
    {
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("install/usr/sbin"))));
        const QString link = path(QStringLiteral("install/usr/sbin/quillon-upgrade-db-v2"));
        // QFile::link refuses an existing name, so a link from an earlier call has to go; with
        // none there the removal fails without harm.
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(QStringLiteral(MIGRATION_FIXTURE_DIR "/") + QLatin1String(fixture), link));
    }

    // A log that was never written reads as an empty string, which is how a test sees that no
    // module was torn down.
    QString teardownLog() const
    {
        QFile file(path(QStringLiteral("teardown.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Declared first and so destroyed last: the folder is removed after the core and the loader
    // that use it are gone.
    QTemporaryDir m_dir;
    testsupport::ReservedLoopbackPort m_reservedPort{testsupport::ReservedLoopbackPort::Until::Closed};
    quint16 m_port = 0;
    QString m_dbName;
    // Declared before m_core, so that it is destroyed after it even when stopCore was not called.
    std::unique_ptr<CoreConfigLoader> m_loader;
    std::unique_ptr<Core> m_core;
};

TEST_F(CoreStartUpIT, WithoutAUsableDatabaseOnlyTheRestrictedFrontEndRunsAndTheWorkFoldersAreEmptied)
{
    struct Row
    {
        const char* name;
        bool credentials;
        bool workFolders;
    };
    // The second row has no work folders, so the step that empties them must also accept folders
    // that do not exist. Its credentials can be decrypted but name a port without a server,
    // whereas the first row has no record at all.
    for (const Row& row : {Row{"no credentials file", false, true}, Row{"nothing listens", true, false}}) {
        SCOPED_TRACE(row.name);
        // Both rows share one fixture, so each begins by removing the credentials and the work
        // folders of the one before.
        QFile::remove(newLoader()->dbDataFilepath());
        if (row.credentials)
            writeCredentials(testsupport::freeLoopbackPort());
        for (const QString& name : {tesk::core::REPORT_PDF_DIR_NAME, tesk::core::IMEX_DIR_NAME}) {
            const QString folder = path(QStringLiteral("data/") + name);
            QDir(folder).removeRecursively();
            if (row.workFolders) {
                ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
                ASSERT_TRUE(backendtest::writeFile(folder + QStringLiteral("/sub/left.pdf"), "left over"));
            }
        }

        // Capturing has to begin before the start, as the lines looked for below are logged during
        // init.
        testsupport::LogCapture log;
        startCore();

        EXPECT_EQ(asset().getCoreMode(), tesk::NO_DATABASE);
        EXPECT_EQ(tesk::rest::RestBackendTestAccess::restrictedUrls(backend()),
                  tesk::REST_URLS_BY_MODE.value(tesk::NO_DATABASE));
        // The backend is the one module registered for this mode, and it is not in the first-start
        // list, so the normal start-up has not been entered.
        EXPECT_EQ(tesk::ModuleTestAccess::noDatabase(*m_core), QList<tesk::EventLoopThread*>{&backend()});
        EXPECT_TRUE(tesk::ModuleTestAccess::firstStart(*m_core).isEmpty());
        // One comparison for both cases: the backend has to run, and each other expected thread
        // has to be idle.
        for (const tesk::EventLoopThread* thread : CoreTestAccess::expectedThreads(*m_core))
            EXPECT_EQ(thread->isRunning(), thread == &backend()) << thread->metaObject()->className();
        for (const QThread* thread : CoreTestAccess::ownStartedThreads(*m_core))
            EXPECT_FALSE(thread->isRunning()) << thread->metaObject()->className();
        EXPECT_FALSE(CoreTestAccess::extensionsInitialized(*m_core));
        EXPECT_EQ(CoreTestAccess::scanPrefThread(*m_core), nullptr);
        // One receiver each: the core waits for settings to be saved and for its module set-up to
        // be reported done. Those two connections are the way out of this mode.
        EXPECT_EQ(ReceiverCount::of(&asset(), SIGNAL(savePgConfigurationDone_signal(bool))), 1);
        EXPECT_EQ(ReceiverCount::of(m_core.get(), SIGNAL(initModuleDone_signal())), 1);
        for (const QString& name : {tesk::core::REPORT_PDF_DIR_NAME, tesk::core::IMEX_DIR_NAME})
            EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("data/") + name))) << name.toStdString();
        const QList<QString> lines = log.sync();
        // The two log lines tell the start paths apart: one belongs to the no-database path, the
        // other to the normal one, and just the first may appear.
        EXPECT_FALSE(testsupport::linesOf(lines, 4457, QStringLiteral("Starting no-DB init module")).isEmpty());
        EXPECT_TRUE(testsupport::linesOf(lines, 158, QStringLiteral("Starting module")).isEmpty());

        stopCore();
        // Never set up, so never torn down.
        EXPECT_EQ(teardownLog(), QString());
    }
}

TEST_F(CoreStartUpIT, AReadyDatabaseRunsTheWholeNormalStartUpBeforeInitReturns)
{
    writeClusterCredentials();
    // What an earlier migration left in the log folder.
    ASSERT_TRUE(backendtest::writeFile(
        path(QStringLiteral("log/") + tesk::core::MigrationThread::MIG_PERCENT_FILE_NAME),
        R"({"percentage":100,"stage":"done","total_records":7,"migrated_records":7})"));
    // The first-start settings lie where the ini's ignition_file_location points. The samesite
    // value is looked up in the configuration store further down, which shows that the file was
    // applied.
    ASSERT_TRUE(backendtest::writeFile(path(QStringLiteral("etc/ignition.conf")),
                                       "eula=true\n[security]\nsession_cookie_samesite=Strict\n"));
    testsupport::LogCapture log;
    startCore();

    EXPECT_EQ(asset().getCoreMode(), tesk::NORMAL);
    EXPECT_EQ(m_core->startFailure(), nullptr);
    const QVariantMap record = storedRecord();
    EXPECT_EQ(record.value(QStringLiteral("upgrade_v2_status")), QVariant(true));
    // The version literal is repeated in the two upgrade tests that read the record back, so a new
    // version has to be entered in all of them.
    EXPECT_EQ(record.value(QStringLiteral("core_version")).toString(), QStringLiteral("5.4.1"));
    EXPECT_EQ(tesk::getVersion(), QStringLiteral("5.4.1"));
    // The finished state is expected although no migration thread exists in this run: the progress
    // file written above, with 7 of 7 records at stage "done", stands for the earlier migration.
    const tesk::MigrationStruct migration = asset().getMigrationStage();
    EXPECT_EQ(migration.status, tesk::FINISHED);
    EXPECT_EQ(migration.dbName, QStringLiteral("ALL"));
    EXPECT_FALSE(CoreTestAccess::migrationRunning(*m_core));
    EXPECT_EQ(CoreTestAccess::migrationThread(*m_core), nullptr);
    EXPECT_TRUE(CoreTestAccess::extensionsInitialized(*m_core));
    EXPECT_TRUE(tesk::rest::RestBackendTestAccess::restrictedUrls(backend()).isEmpty());
    // In no-database and migration mode this signal has one receiver. After a complete start-up
    // there is none, so a late signal cannot start the modules a second time.
    EXPECT_EQ(ReceiverCount::of(m_core.get(), SIGNAL(initModuleDone_signal())), 0);

    // Every listener of the core's; those that share a path in the order
    // registered. (Services add listeners of their own as well.)
    auto* store = m_core->registry()->get<tesk::rest::ConfigDb>();
    const QList<tesk::rest::ConfigDb::Listener*> expected = CoreTestAccess::expectedListeners(*m_core);
    // Fixes the length of the helper's list, so a listener added to or dropped from it has to be
    // entered here too.
    EXPECT_EQ(expected.size(), 18);
    const QSet<tesk::rest::ConfigDb::Listener*> registered = tesk::rest::ConfigDbTestAccess::listeners(*store);
    for (qsizetype i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(registered.contains(expected[i])) << i;
    // The store hands out the listeners of a path with the latest first, so positions in the
    // expected list must fall along it: listeners 3 and 7, registered in that order, come back as
    // 7, 3, and 7 > 3 holds. Listeners that services add on their own are filtered out first, as
    // they have no expected position.
    for (const QString& configPath : tesk::rest::ConfigDbTestAccess::paths(*store)) {
        QList<tesk::rest::ConfigDb::Listener*> newestFirst;
        for (tesk::rest::ConfigDb::Listener* listener : tesk::rest::ConfigDbTestAccess::listenersOf(*store, configPath))
            if (expected.contains(listener))
                newestFirst.append(listener);
        for (qsizetype i = 1; i < newestFirst.size(); ++i)
            EXPECT_GT(expected.indexOf(newestFirst[i - 1]), expected.indexOf(newestFirst[i])) << configPath.toStdString();
    }

    for (const tesk::EventLoopThread* thread : CoreTestAccess::expectedThreads(*m_core))
        EXPECT_TRUE(thread->isRunning()) << thread->metaObject()->className();
    for (const QThread* thread : CoreTestAccess::ownStartedThreads(*m_core))
        EXPECT_TRUE(thread->isRunning()) << thread->metaObject()->className();
    // A running thread may still be initialising, so the pool is waited for separately.
    EXPECT_TRUE(m_core->registry()->get<tesk::core::UpdatePool>()->waitForInitialized());

    // Both one-shot threads end on their own and are deleted by their end.
    const QPointer<tesk::core::HandleScanPrefThread> preferences = CoreTestAccess::scanPrefThread(*m_core);
    // A QPointer turns null when its object is deleted, so the wait below sees the deletion
    // without touching a dead pointer. Without this check first, the wait would also pass for a
    // thread that was never made.
    ASSERT_FALSE(preferences.isNull());
    EXPECT_TRUE(testsupport::spinUntil([&] { return preferences.isNull(); }, 60000, 10));
    EXPECT_TRUE(testsupport::spinUntil([&] { return CoreTestAccess::runningReplayer(*m_core) == nullptr; }, 60000, 10));

    // The first-start file was applied.
    EXPECT_EQ(store->getConfiguration(tesk::rest::SESSION_COOKIE_CONFIG_PATH),
              (QVariantMap{{QStringLiteral("samesite"), QStringLiteral("Strict")}}));

    const QString deployment = record.value(QStringLiteral("deployment_id")).toString();
    EXPECT_EQ(deployment.size(), 12);
    // The record keeps 12 characters, the process-wide id the first 6 in lower case:
    // "AB12CD34EF56" would give "ab12cd".
    EXPECT_EQ(tesk::GlobalAsset::deploymentId(), deployment.left(6).toLower());

    const QList<QString> lines = log.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 158, QStringLiteral("Starting module")).size(), 1);
    EXPECT_TRUE(testsupport::linesOf(lines, 4457, QStringLiteral("Starting no-DB init module")).isEmpty());

    stopCore();
    // The whole log is compared, so a second tear-down of the module would show as extra text.
    EXPECT_EQ(teardownLog().trimmed(), QStringLiteral("auth"));
}

// The values every later run's context gets, as the manager holds them.
struct ContextPeek : tesk::workflow::WorkflowManager
{
    static QVariantMap of(const tesk::workflow::WorkflowManager& manager)
    {
        // The member is reached as in ReceiverCount: the derived struct may name it, and the
        // pointer to member then works on any manager. The result is a copy, so a test cannot
        // change the running manager through it.
        return manager.*(&ContextPeek::m_addToContext);
    }
};

// What the scan harness wires for the road, the core started as the program
// starts it wires as well: every entry of the harness's list has a check
// here, and each check holds.
TEST_F(CoreStartUpIT, TheStartedCoreMakesEveryWiringTheScanHarnessMakes)
{
    writeClusterCredentials();
    startCore();
    ASSERT_EQ(asset().getCoreMode(), tesk::NORMAL);
    const tesk::ServiceRegistry& r = *m_core->registry();
    auto* store = r.get<tesk::rest::ConfigDb>();
    // Null when the store has no rule feature or one of another type; the check named "the
    // configuration store's feature: the rules" reports that.
    auto* rules = qobject_cast<tesk::rest::RuleFeature*>(store->selectConfigFeature(tesk::rest::RULE));
    const auto listens = [store](tesk::rest::ConfigDb::Listener* listener) {
        return tesk::rest::ConfigDbTestAccess::listeners(*store).contains(listener);
    };
    const auto validates = [store](const QString& configPath) {
        return tesk::rest::ConfigDbTestAccess::validatorOf(*store, configPath) != nullptr;
    };
    // The keys must equal the harness's texts character for character, as they are looked up by
    // them. The functions run later, in the loop below, and hold references to the locals of this
    // test.
    const std::map<std::string, std::function<bool()>> checks{
        {"the configuration store's listener: the external configuration handler",
         [&] { return listens(r.get<tesk::core::ExternalConfigHandler>()); }},
        {"the configuration store's listener: the certificate manager",
         [&] { return listens(r.get<tesk::rest::CertManager>()); }},
        {"the configuration store's listener: the synchronous scans' monitor",
         [&] { return listens(r.get<tesk::core::SyncFileScanMonitor>()); }},
        {"the configuration store's validator: the external scanners",
         [&] { return validates(tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH); }},
        {"the configuration store's validator: the external actions",
         [&] { return validates(tesk::rest::EXTERNAL_ACTIONS_CONFIG_PATH); }},
        {"the configuration store's validator: the synchronous scans' time-out",
         [&] { return validates(tesk::core::SYNC_FILE_SCAN_CONFIG_PATH); }},
        {"the configuration store's default: the synchronous scans' time-out",
         [&] {
             // No test configuration was saved, so the value read here has to be the default that
             // the core registered.
             return store->getConfiguration(tesk::core::SYNC_FILE_SCAN_CONFIG_PATH)
                        .value(QStringLiteral("timeout"))
                        .toInt()
                 == tesk::core::SyncFileScanTimeoutListener::getDefaultTimeout();
         }},
        {"the configuration store's feature: the rules", [&] { return rules != nullptr; }},
        {"the status manager's rule feature",
         [&] {
             // The manager publishes what it derives from the engines to its rule feature.
             r.get<tesk::core::CoreStatusManager>()->setEngineStatus(QString(), {});
             // The call above, with an empty name and no status, is made for its side effect of
             // publishing. The mapping value stays invalid if the manager was never given the rule
             // feature.
             return rules && rules->getMappingValue(tesk::core::enginefeatures::fileTypeGroupConfigKey()).isValid();
         }},
        {"the engine kernel's status events booked",
         [&] {
             return tesk::core::CoreUpdatePoolTestAccess::bookedEvents(*r.get<tesk::core::UpdatePool>())
                 .contains(tesk::ekm::event::EngineStatusChanged);
         }},
        {"the thread started: the synchronous scans' monitor",
         [&] { return r.get<tesk::core::SyncFileScanMonitor>()->isRunning(); }},
        {"the thread started: the download engine", [&] { return r.get<tesk::core::BaseDownloader>()->isRunning(); }},
        {"the download engine's outbound policy: the registry's",
         [&] { return &r.get<tesk::core::BaseDownloader>()->outboundPolicy() == r.get<tesk::OutboundPolicy>(); }},
        {"the outbound policy's own ports: the front end's",
         [&] {
             // A webhook to the loopback address on the REST port would reach the core itself. The
             // policy can refuse it with this text only if it was told the front end's port, so
             // the refusal proves the wiring.
             return r.get<tesk::OutboundPolicy>()
                 ->refusalOf(QHostAddress::LocalHost, m_loader->restPort(), tesk::OutboundUse::Webhook)
                 .contains(QLatin1String("is this server itself"));
         }},
        {"the REST backend's largest upload: the rules'",
         [&] {
             const std::optional<quint64> largest = tesk::core::largestUploadOf(rules->getRules());
             // The first operand matters: if the rules gave no limit and the backend had none, two
             // empty optionals would compare equal and the check would pass without any wiring.
             return largest && tesk::rest::RestBackendTestAccess::largestUpload(backend()) == largest;
         }},
        {"the run context's body transfer chunk size",
         [&] {
             return ContextPeek::of(*CoreTestAccess::workflowManager(*m_core))
                 .contains(QStringLiteral("internal.body_transfer_chunk_size"));
         }},
    };
    for (const char* wiring : coretest::SCAN_HARNESS_WIRINGS) {
        SCOPED_TRACE(wiring);
        const auto check = checks.find(wiring);
        // A wiring added to the harness without a check here ends the test, instead of being
        // passed over.
        ASSERT_NE(check, checks.end()) << "no check of the core for it";
        EXPECT_TRUE(check->second());
    }
    // The loop finds a check for each wiring; equal sizes then show that no check is left over for
    // a wiring the harness has dropped.
    EXPECT_EQ(checks.size(), std::size(coretest::SCAN_HARNESS_WIRINGS));
}

TEST_F(CoreStartUpIT, SavedSettingsCarryTheCoreFromNoDatabaseModeToNormalModeOnceOnANewPostgresService)
{
    writeCredentials(testsupport::freeLoopbackPort());
    testsupport::LogCapture log;
    startCore();
    ASSERT_EQ(asset().getCoreMode(), tesk::NO_DATABASE);
    tesk::ServiceRegistry& registry = *m_core->registry();
    // Kept as an address to compare with; it is not dereferenced after the change, when the
    // replaced service may be gone.
    const PostgresService* old = registry.get<PostgresService>();
    ASSERT_EQ(old, CoreTestAccess::postgresService(*m_core));

    // Services are looked up on other threads while the entry changes.
    std::atomic<bool> reading{true};
    std::atomic<int> lookups{0};
    std::vector<std::thread> executors;
    for (int i = 0; i < 3; ++i)
        executors.emplace_back([&] {
            while (reading.load()) {
                // A lookup counts when both services are found; the total is checked later to show
                // that the readers really ran.
                if (registry.get<PostgresService>() && registry.get<tesk::core::ScanDb>())
                    ++lookups;
            }
        });

    // The new record has to be on disk before the signal, which makes the core read its settings
    // again.
    writeClusterCredentials();
    // Two saves in quick succession: one transition.
    const bool handled = saveFromExecutor(2);
    // The readers are stopped and joined before the result is asserted: a fatal assertion returns
    // from the test, and destroying a std::thread that is still joinable terminates the process.
    reading = false;
    for (std::thread& executor : executors)
        executor.join();
    ASSERT_TRUE(handled);
    EXPECT_GT(lookups.load(), 0);

    EXPECT_EQ(m_core->startFailure(), nullptr);
    EXPECT_EQ(asset().getCoreMode(), tesk::NORMAL);
    auto* fresh = registry.get<PostgresService>();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh, CoreTestAccess::postgresService(*m_core));
    EXPECT_TRUE(CoreTestAccess::extensionsInitialized(*m_core));
    // The backend drops its restriction on its own thread.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return tesk::rest::RestBackendTestAccess::restrictedUrls(backend()).isEmpty(); }, 10000, 10));
    const QList<QString> lines = log.sync();
    // Exactly one such line although two saves were signalled, so the second one did not start the
    // modules again.
    EXPECT_EQ(testsupport::linesOf(lines, 158, QStringLiteral("Starting module")).size(), 1);
    EXPECT_EQ(tesk::GlobalAsset::deploymentId(),
              storedRecord().value(QStringLiteral("deployment_id")).toString().left(6).toLower());

    // A lost database connection reaches the new service, and only it.
    auto* scanDb = registry.get<tesk::core::ScanDb>();
    // One receiver is counted, and the disconnect below returns true only if that connection led
    // to the new service. Together they prove that the old service is no longer connected.
    EXPECT_EQ(ReceiverCount::of(scanDb, SIGNAL(connectionFailedPermanently_signal())), 1);
    EXPECT_TRUE(QObject::disconnect(scanDb, &tesk::core::ScanDb::connectionFailedPermanently_signal, fresh,
                                    &PostgresService::connectionFailedPermanently_slot));
}

TEST_F(CoreStartUpIT, SettingsTheRebuiltServiceCannotUseEndTheLoopWithTheFailureKept)
{
    writeCredentials(testsupport::freeLoopbackPort());
    startCore();
    ASSERT_EQ(asset().getCoreMode(), tesk::NO_DATABASE);
    // A data file that cannot be decrypted: the new service does not start.
    ASSERT_TRUE(backendtest::writeFile(newLoader()->dbDataFilepath(), "not an encrypted record"));

    // Quits queued by the threads of earlier cores must not end the loop.
    QCoreApplication::sendPostedEvents();
    // The application's loop, as the owner runs it: the failure ends it.
    QTimer::singleShot(0, m_core.get(), [this] {
        // Emitted from a timer so that the loop is already running: an exit requested before exec
        // begins has no effect. The second thread makes the delivery a queued one, as with a real
        // save.
        std::thread([this] { Q_EMIT asset().savePgConfigurationDone_signal(true); }).join();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    deadline.start(120000);
    // 1 comes from the failed start-up and -1 from the deadline, so a hang is not taken for the
    // expected failure.
    EXPECT_EQ(QCoreApplication::exec(), 1);
    // The waits below process events too, and the deadline must not fire in them.
    deadline.stop();

    ASSERT_NE(m_core->startFailure(), nullptr);
    // Start-up failed inside a signal handler, where no caller could catch the exception, so the
    // core keeps it and the owner rethrows it after the loop.
    EXPECT_EQ(testsupport::thrownMessage([this] { std::rethrow_exception(m_core->startFailure()); }, 0),
              QStringLiteral("Cannot initialize Postgres service, stop the service"));
    EXPECT_FALSE(CoreTestAccess::extensionsInitialized(*m_core));
    // A later save does not start again on the failed core.
    const PostgresService* failed = CoreTestAccess::postgresService(*m_core);
    // The record can be decrypted again, so an unchanged service below comes from the core
    // refusing a second start and not from the broken file.
    writeCredentials(testsupport::freeLoopbackPort());
    ASSERT_TRUE(saveFromExecutor(1));
    EXPECT_EQ(CoreTestAccess::postgresService(*m_core), failed);
}

TEST_F(CoreStartUpIT, ADatabaseThatNeedsAnUpgradeIsUpgradedInMigrationModeThenTheCoreStartsNormally)
{
    const testsupport::ScopedEnvironment installRoot("INSTALL_ROOT", QFile::encodeName(path(QStringLiteral("install"))));
    installUpgradeTool("upgrade-blank-stderr");
    // This flag makes init return in migration mode with the upgrade still under way; the rest of
    // the start-up follows when the loop runs.
    writeClusterCredentials({{QStringLiteral("is_need_db_upgrade"), true}});
    testsupport::LogCapture log;
    startCore();

    EXPECT_EQ(asset().getCoreMode(), tesk::MIGRATION);
    EXPECT_TRUE(CoreTestAccess::migrationRunning(*m_core));
    EXPECT_NE(CoreTestAccess::migrationThread(*m_core), nullptr);
    EXPECT_EQ(tesk::rest::RestBackendTestAccess::restrictedUrls(backend()),
              tesk::REST_URLS_BY_MODE.value(tesk::MIGRATION));
    // Here the backend is started for the first time by the migration path. In the next test it
    // already runs, and the same list is empty.
    EXPECT_EQ(tesk::ModuleTestAccess::firstStart(*m_core), QList<tesk::EventLoopThread*>{&backend()});
    EXPECT_TRUE(backend().isRunning());
    EXPECT_EQ(ReceiverCount::of(m_core.get(), SIGNAL(initModuleDone_signal())), 1);
    EXPECT_FALSE(CoreTestAccess::extensionsInitialized(*m_core));

    ASSERT_EQ(runUntilNormalOrFailure(), 0);
    EXPECT_EQ(m_core->startFailure(), nullptr);
    EXPECT_EQ(CoreTestAccess::migrationThread(*m_core), nullptr);
    const QVariantMap record = storedRecord();
    // A successful upgrade clears the flag, or the next start would run the tool again.
    EXPECT_EQ(record.value(QStringLiteral("is_need_db_upgrade")), QVariant(false));
    EXPECT_EQ(record.value(QStringLiteral("upgrade_v2_status")), QVariant(true));
    EXPECT_EQ(record.value(QStringLiteral("core_version")).toString(), QStringLiteral("5.4.1"));
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return tesk::rest::RestBackendTestAccess::restrictedUrls(backend()).isEmpty(); }, 10000, 10));
    EXPECT_EQ(testsupport::linesOf(log.sync(), 158, QStringLiteral("Starting module")).size(), 1);
}

TEST_F(CoreStartUpIT, SettingsSavedForADatabaseThatNeedsAnUpgradeOnlyReloadTheRunningFrontEnd)
{
    const testsupport::ScopedEnvironment installRoot("INSTALL_ROOT", QFile::encodeName(path(QStringLiteral("install"))));
    installUpgradeTool("upgrade-blank-stderr");
    writeCredentials(testsupport::freeLoopbackPort());
    startCore();
    ASSERT_EQ(asset().getCoreMode(), tesk::NO_DATABASE);

    // Replaces the record with the dead port; the core has not seen it yet and stays in
    // no-database mode until the signal.
    writeClusterCredentials({{QStringLiteral("is_need_db_upgrade"), true}});
    // Handled at once on this thread: the core is in migration mode after it.
    Q_EMIT asset().savePgConfigurationDone_signal(true);
    EXPECT_EQ(asset().getCoreMode(), tesk::MIGRATION);
    EXPECT_TRUE(CoreTestAccess::migrationRunning(*m_core));
    // Not started a second time: the running backend only reloads.
    EXPECT_TRUE(tesk::ModuleTestAccess::firstStart(*m_core).isEmpty());
    EXPECT_EQ(tesk::rest::RestBackendTestAccess::restrictedUrls(backend()),
              tesk::REST_URLS_BY_MODE.value(tesk::MIGRATION));
    // The core has stopped listening for saves, so another save during the upgrade cannot begin a
    // second transition. The receiver that waits for the end of the migration remains.
    EXPECT_EQ(ReceiverCount::of(&asset(), SIGNAL(savePgConfigurationDone_signal(bool))), 0);
    EXPECT_EQ(ReceiverCount::of(m_core.get(), SIGNAL(initModuleDone_signal())), 1);

    ASSERT_EQ(runUntilNormalOrFailure(), 0);
    EXPECT_EQ(storedRecord().value(QStringLiteral("is_need_db_upgrade")), QVariant(false));
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return tesk::rest::RestBackendTestAccess::restrictedUrls(backend()).isEmpty(); }, 10000, 10));
}

TEST_F(CoreStartUpIT, AFailedUpgradeIsRecordedEndsTheRunAndStopsTheNextStart)
{
    const testsupport::ScopedEnvironment installRoot("INSTALL_ROOT", QFile::encodeName(path(QStringLiteral("install"))));
    installUpgradeTool("upgrade-exit3");
    writeClusterCredentials({{QStringLiteral("is_need_db_upgrade"), true}});
    startCore();
    ASSERT_EQ(asset().getCoreMode(), tesk::MIGRATION);

    // The application's loop is ended by the core itself, as soon as the tool's failure reaches
    // it.
    EXPECT_EQ(runUntilNormalOrFailure(), 1);
    ASSERT_NE(m_core->startFailure(), nullptr);
    EXPECT_EQ(testsupport::thrownMessage([this] { std::rethrow_exception(m_core->startFailure()); }, 0),
              QStringLiteral("Something went wrong with the upgrade process"));
    EXPECT_FALSE(CoreTestAccess::extensionsInitialized(*m_core));
    const QVariantMap record = storedRecord();
    EXPECT_EQ(record.value(QStringLiteral("upgrade_v2_status")), QVariant(false));
    EXPECT_EQ(record.value(QStringLiteral("core_version")).toString(), QStringLiteral("5.4.1"));
    stopCore();

    // While the upgrade stays marked as needed the next start tries it
    // again; once nothing asks for one, the failed status stops the start.
    QVariantMap failed = storedRecord();
    EXPECT_EQ(failed.value(QStringLiteral("is_need_db_upgrade")), QVariant(true));
    // Now the flag is false and the status is false, the one combination that stops init. With the
    // flag true, as the failed run left it, the start would go into migration mode again.
    failed.insert(QStringLiteral("is_need_db_upgrade"), false);
    writeRecord(failed);
    constructCore();
    EXPECT_EQ(testsupport::thrownMessage([this] { m_core->init(); }, 0), UPGRADE_STATUS_TEXT);
}

TEST_F(CoreStartUpIT, ACoreDeletedDuringAnUpgradeStopsTheToolFirstAndTheUpgradeStaysMarked)
{
    const testsupport::ScopedEnvironment installRoot("INSTALL_ROOT", QFile::encodeName(path(QStringLiteral("install"))));
    installUpgradeTool("hang");
    writeClusterCredentials({{QStringLiteral("is_need_db_upgrade"), true}});
    startCore();
    ASSERT_EQ(asset().getCoreMode(), tesk::MIGRATION);
    // The tools run in the credential folder; the fixture's child shares its group.
    const QString pidFile = path(QStringLiteral("credentials/hang-child.pid"));
    // The file shows that the tool has started its child. Stopping earlier could pass without any
    // process to end.
    ASSERT_TRUE(testsupport::spinUntil([&] { return QFileInfo::exists(pidFile); }, 60000, 10));
    const QByteArray pid = backendtest::readFile(pidFile).trimmed();
    // An empty text would become process id 0 below, and kill with 0 signals the caller's own
    // process group, which here is the test run.
    ASSERT_FALSE(pid.isEmpty());

    stopCore();

    // The tool's group was signalled before the core went; its child ends
    // on that signal, which a loaded machine may deliver a moment later.
    const pid_t child = pid_t(pid.toInt());
    const bool childEnded = testsupport::processEnded(child);
    EXPECT_TRUE(childEnded) << "the tool's child outlived the core";
    // Cleans up after a failed expectation, so that the hanging child does not outlive the test.
    if (!childEnded)
        ::kill(child, SIGKILL);
    // An interrupted upgrade counts as not done: the flag stays set and the next start tries
    // again.
    EXPECT_EQ(storedRecord().value(QStringLiteral("is_need_db_upgrade")), QVariant(true));
}

// Failures that init throws to its caller; no step after the failing one runs.
TEST_F(CoreStartUpIT, AStartThatCannotGoOnThrowsToTheOwnerWithTheStepsText)
{
    // An empty message stands for the salt text, which the loop completes with a path; prefix
    // compares just the beginning, for a message that ends in a varying code.
    struct Row
    {
        const char* name;
        std::function<void()> prepare;
        QString message;
        bool prefix;
    };
    // Set when the third row's prepare runs, after the table is built, so the row itself cannot
    // hold the finished message.
    QString saltPath;
    const std::vector<Row> rows{
        {"the last upgrade failed",
         [this] { writeClusterCredentials({{QStringLiteral("upgrade_v2_status"), false}}); },
         UPGRADE_STATUS_TEXT, false},
        {"the engine kernel refuses its set-up",
         [this] {
             writeClusterCredentials();
             // Its resource folder would have to be made below a file.
             ASSERT_TRUE(backendtest::writeFile(path(QStringLiteral("blocker")), "a file"));
             writeIni("tempdirectory_create_timeout=50\n");
             // QSettings writes its change to the file when it is destroyed at the end of this
             // function, so the loader made afterwards reads the new folder.
             QSettings ini(iniPath(), QSettings::IniFormat);
             ini.setValue(QStringLiteral("global/tempdirectory"), path(QStringLiteral("blocker")));
         },
         QStringLiteral("Extension setting up failed: extension: 'ekm', rc: '"), true},
        {"scrambled quarantined files without their salt",
         [this, &saltPath] {
             writeClusterCredentials();
             // The scrambled file stays in the data folder, so a row added after this one would
             // start with it.
             const QString folder = newLoader()->quarantineFolderPath();
             ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/ab/cd")));
             ASSERT_TRUE(backendtest::writeFile(folder + QStringLiteral("/ab/cd/abcd0123"), "scrambled"));
             saltPath = QDir(folder).absoluteFilePath(QString::fromLatin1(tesk::core::QUARANTINE_SALT_FILE));
         },
         QString(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Restores the ini that the row before may have changed; prepare comes after it, as it may
        // write its own.
        writeIni();
        row.prepare();
        constructCore();
        const QString message = testsupport::thrownMessage([this] { m_core->init(); }, 0);
        const QString expected =
            row.message.isEmpty() ? QStringLiteral("Salt file is missing while quarantined files exist: ") + saltPath
                                  : row.message;
        if (row.prefix)
            EXPECT_TRUE(message.startsWith(expected)) << message.toStdString();
        else
            EXPECT_EQ(message, expected);
        // Whatever step failed, none of the threads that belong to later steps may have been
        // started.
        EXPECT_EQ(CoreTestAccess::scanPrefThread(*m_core), nullptr);
        for (const tesk::EventLoopThread* thread : CoreTestAccess::expectedThreads(*m_core))
            EXPECT_FALSE(thread->isRunning()) << thread->metaObject()->className();
        stopCore();
        QFile::remove(path(QStringLiteral("blocker")));
    }
}

TEST_F(CoreStartUpIT, BatchesAnEarlierRunLeftOpenAreFailedAndBlockedButAnotherInstancesStayOpen)
{
    // As a killed run leaves them: open, no verdict yet.
    ASSERT_NO_FATAL_FAILURE(startAfter([](int instance) {
        // The second row belongs to the next instance number: with instance 1 the rows are for 1
        // and 2. The start may close the first alone, as the other could belong to a core that is
        // still running.
        return QStringList{QStringLiteral("INSERT INTO scan.batch (instance_id, data_id) "
                                          "VALUES (%1, 'left-open'), (%2, 'other-instance')")
                               .arg(instance)
                               .arg(instance + 1)};
    }));

    testsupport::ClusterSession session(m_dbName);
    // Each row is joined into one text so that all columns are compared at once; the sort order
    // makes the result independent of how the rows are stored.
    EXPECT_EQ(session.column(QStringLiteral("SELECT data_id || ' ' || verdict || ' ' || blocked || ' ' || open "
                                            "FROM scan.batch ORDER BY data_id")),
              (QStringList{QStringLiteral("left-open %1 true false").arg(int(tesk::Verdict::Failed)),
                           QStringLiteral("other-instance %1 true true").arg(int(tesk::Verdict::InProgress))}));
}

// The scan database's clean-up closes a batch without a duration and the
// core's own step with one: a batch that may close only with a duration is
// the core's.
TEST_F(CoreStartUpIT, BatchesTheScanDatabasesCleanUpCannotCloseAreClosedByTheCoresOwnStep)
{
    ASSERT_NO_FATAL_FAILURE(startAfter([](int instance) {
        // The open row satisfies the constraint when it is added. Afterwards an update that sets
        // open to false without a duration is refused by the database, while one that sets both
        // goes through.
        return QStringList{
            QStringLiteral("INSERT INTO scan.batch (instance_id, data_id) VALUES (%1, 'left-open')").arg(instance),
            QStringLiteral("ALTER TABLE scan.batch ADD CONSTRAINT test_closed_with_duration "
                           "CHECK (open OR duration IS NOT NULL)")};
    }));

    testsupport::ClusterSession session(m_dbName);
    // The last field shows that a duration was written, which is the mark of the core's own step.
    EXPECT_EQ(session.column(QStringLiteral("SELECT data_id || ' ' || verdict || ' ' || blocked || ' ' || open || ' ' "
                                            "|| (duration IS NOT NULL) FROM scan.batch")),
              QStringList{QStringLiteral("left-open %1 true false true").arg(int(tesk::Verdict::Failed))});
}

TEST_F(CoreStartUpIT, ABatchThatCannotBeClosedIsLoggedAndStaysOpenWhileTheStartGoesOn)
{
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startAfter([](int instance) {
        // One arg call replaces both places marked %1, so the two batches belong to the same
        // instance. Closing 'refused' breaks the constraint, as open is false and user_data
        // matches; 'left-open' has an empty user_data and may be closed.
        return QStringList{QStringLiteral("INSERT INTO scan.batch (instance_id, data_id, user_data) "
                                          "VALUES (%1, 'refused', 'refused'), (%1, 'left-open', '')")
                               .arg(instance),
                           QStringLiteral("ALTER TABLE scan.batch ADD CONSTRAINT test_refuse "
                                          "CHECK (open OR user_data <> 'refused')")};
    }));

    const QList<QString> warned = testsupport::linesOf(
        log.sync(), 9301, QStringLiteral("Could not close a batch left open by an earlier run"));
    // Fatal, because the lines below take the first element. A single warning also shows that the
    // other batch was closed without complaint.
    ASSERT_EQ(warned.size(), 1) << warned.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(warned.first().contains(QStringLiteral("WARNING"))) << warned.first().toStdString();
    EXPECT_TRUE(warned.first().contains(QStringLiteral("batch_id='refused'"))) << warned.first().toStdString();
    // The constraint's name can only come from the database's error text, so the warning carries
    // the cause as well as the batch.
    EXPECT_TRUE(warned.first().contains(QStringLiteral("test_refuse"))) << warned.first().toStdString();

    testsupport::ClusterSession session(m_dbName);
    // The refused update changed nothing, so that batch keeps its old verdict and stays open,
    // while its failure did not keep the other one from being closed.
    EXPECT_EQ(session.column(QStringLiteral("SELECT data_id || ' ' || verdict || ' ' || open FROM scan.batch "
                                            "ORDER BY data_id")),
              (QStringList{QStringLiteral("left-open %1 false").arg(int(tesk::Verdict::Failed)),
                           QStringLiteral("refused %1 true").arg(int(tesk::Verdict::InProgress))}));
}

} // namespace corestartup_test
