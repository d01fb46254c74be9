// The migration-mode routes as a client meets them: Debian's nginx on
// loopback in front of the shipped definitions. In migration mode (the
// restricted list of that mode set) the migration thread runs our own tools
// on a database of the test cluster and nobody needs a session; in normal
// mode the routes need the "maintain" right, and callers come from the
// test's canned sessions.

#include "core/migration/migrationtestsupport.h"

#include "core/coreconstants.h"
#include "core/postgres/postgresservertestsupport.h"
#include "core/shippedroutestestsupport.h"

#include "common/extension/auditlog.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/qtprinters.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <unistd.h>

#include <atomic>

namespace migrationroutes_it {

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

const QString MIGRATION_STAT = QStringLiteral("/migration/stat");
const QString MIGRATION_FINISH = QStringLiteral("/migration/finish");
const QString UPGRADE_STAT = QStringLiteral("/upgrade/stat");

QVariantMap json(const HttpReply& reply)
{
    return tesk::jsonToMap(QString::fromUtf8(reply.body));
}

class MigrationModeRoutesIT : public testing::Test
{
protected:
    MigrationModeRoutesIT()
        : installRoot("INSTALL_ROOT", QFile::encodeName(install.installRoot))
    {
    }

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "our migration tool runs in a mount namespace, which needs root";
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("QUILLON_TEST_PGHOST"))
            << "no test cluster: run the tests through scripts/test";
        dbName = QStringLiteral("migrationroutes_") + testsupport::randomHex(6);
        ASSERT_TRUE(testsupport::ClusterSession(QStringLiteral("postgres"))
                        .exec(QStringLiteral("CREATE DATABASE %1").arg(dbName)));
        created = true;
        credential = install.writeClusterCredential(dbName);
        ASSERT_NO_FATAL_FAILURE(install.linkMigrateToolInNamespace());
        install.linkTool(QStringLiteral("quillon-upgrade-db-v2"), QStringLiteral(QUILLON_UPGRADE_TOOL));

        asset.setCoreMode(tesk::MIGRATION);
        services.add<tesk::GlobalAsset>(&asset);
        services.add<tesk::core::CoreConfigLoader>(install.loader.get());
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.create(routes.manager.get()), QString());
        served.backend->setRestrictedUrlList(tesk::REST_URLS_BY_MODE.value(tesk::MIGRATION));
        served.backend->setIsMigration(true);
        ASSERT_EQ(served.start(QStringLiteral("/status/coremode")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
        if (created)
            testsupport::ClusterSession(QStringLiteral("postgres"))
                .exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(dbName));
    }

    HttpReply get(const QString& path) const { return curl({served.url(path)}); }
    HttpReply post(const QString& path) const
    {
        return curl({QStringLiteral("-X"), QStringLiteral("POST"), served.url(path)});
    }

    migrationtest::Installation install;
    migrationtest::ScopedEnvironment installRoot;
    QString dbName;
    bool created = false;
    tesk::core::DB_CREDENTIAL credential;
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(MigrationModeRoutesIT, AClientFollowsTheMigrationAndSeesTheUpgradeButConfirmsNothingWithoutASession)
{
    EXPECT_EQ(get(QStringLiteral("/status/coremode")).body, R"({"core_mode":1})");
    const HttpReply before = get(MIGRATION_STAT);
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(json(before).value("overal_status"), QVariant(QStringLiteral("NOT_RUNNING")));

    tesk::core::MigrationThread thread(&services, true, true, credential);
    tesk::core::MigrationThreadTestAccess::setBounds(thread, 50, 400, 60000);
    std::atomic<int> signalled{-1};
    QObject::connect(
        &thread, &tesk::core::MigrationThread::migration_done, &thread, [&signalled](bool ok) { signalled = ok; },
        Qt::DirectConnection);
    thread.start();

    // No session: the client polls as the migration goes on.
    QSet<QString> seen;
    QVariantMap status;
    const QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        const HttpReply reply = get(MIGRATION_STAT);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        status = json(reply);
        seen.insert(status.value("overal_status").toString());
        if (status.value("overal_status") == QVariant(QStringLiteral("FINISHED")))
            break;
        QThread::msleep(20);
    }
    EXPECT_TRUE(seen.subtract({QStringLiteral("NOT_RUNNING"), QStringLiteral("RUNNING"), QStringLiteral("FINISHED")})
                    .isEmpty())
        << seen.values().join(u' ').toStdString();
    EXPECT_EQ(status.value("overal_status"), QVariant(QStringLiteral("FINISHED")));
    EXPECT_EQ(status.value("percentage"), QVariant(100));
    EXPECT_EQ(status.value("db_name"), QVariant(QStringLiteral("ALL")));
    EXPECT_EQ(status.value("log_location"), QVariant(QStringLiteral("migration_log.log")));

    ASSERT_TRUE(thread.wait(QDeadlineTimer(120000)));
    EXPECT_EQ(signalled.load(), 1);

    const QByteArray progress = migrationtest::Installation::readFile(install.progressFile());
    const HttpReply confirmed = post(MIGRATION_FINISH);
    EXPECT_EQ(confirmed.status, 401);
    EXPECT_EQ(confirmed.body, R"({"err":"Authentication required"})");
    EXPECT_EQ(migrationtest::Installation::readFile(install.progressFile()), progress);

    const QVariantMap upgrade = json(get(UPGRADE_STAT));
    EXPECT_EQ(upgrade.value("overal_status"), QVariant(QStringLiteral("FINISHED")));
    EXPECT_GT(upgrade.value("end_time").toLongLong(), 0);
    const QStringList log = upgrade.value("log").toStringList();
    EXPECT_TRUE(log.contains(QStringLiteral("=== ALL DONE ==="))) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Applied the schema files of the database module")))
        << log.join(u'\n').toStdString();
    const QVariantMap estimation = upgrade.value("estimation").toMap();
    EXPECT_GT(estimation.value("total_schemas").toInt(), 0);
    EXPECT_EQ(estimation.value("upgraded_schemas"), estimation.value("total_schemas"));

    // The rest of the core stays shut in this mode.
    EXPECT_EQ(get(QStringLiteral("/dbconfig")).status, 500);
}

// Running or finished, a migration is not confirmed by a client without a
// session.
TEST_F(MigrationModeRoutesIT, ConfirmingWithoutASessionAnswers401)
{
    for (const tesk::MigrationStatus status : {tesk::RUNNING, tesk::FINISHED}) {
        tesk::MigrationStruct stage;
        stage.status = status;
        stage.confirmed = false;
        asset.updateMigrationStage(stage);
        const HttpReply refused = post(MIGRATION_FINISH);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, R"({"err":"Authentication required"})");
        EXPECT_FALSE(QFileInfo::exists(install.progressFile()));
        EXPECT_FALSE(asset.getMigrationStage().confirmed);
    }
}

const QString MAINTAINER = QStringLiteral("a1");
const QString OTHER = QStringLiteral("b2");

// In normal mode the routes are the maintainer's.
class MigrationRoutesOutsideTheModeIT : public testsupport::DbpgSuite<MigrationRoutesOutsideTheModeIT>
{
public:
    static constexpr const char* database = "migrationroutes_it";
    static constexpr const char* instance = "migration-routes";

protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        audit.init(manager);
        services.add<tesk::audit::AuditLog>(&audit);
        services.add<tesk::GlobalAsset>(&asset);
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        callers.add(MAINTAINER, QStringLiteral("maintainer"), {{"maintain", QStringList{QStringLiteral("read")}}});
        callers.add(OTHER, QStringLiteral("other"), {{"skip", QStringList{QStringLiteral("read"), QStringLiteral("write")}}});
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override { EXPECT_TRUE(served.finish(HasFailure())); }

    tesk::audit::AuditLog audit{false};
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    CannedCallers callers{&audit};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(MigrationRoutesOutsideTheModeIT, OnlyACallerWithTheMaintainRightIsAnswered)
{
    ASSERT_EQ(asset.getCoreMode(), tesk::NORMAL);
    tesk::MigrationStruct finished;
    finished.status = tesk::FINISHED;
    finished.percentage = 100;
    finished.confirmed = false;
    asset.updateMigrationStage(finished);
    const struct
    {
        const char* method;
        const QString* path;
        QString key;
        int status;
        QByteArray body;
    } cases[] = {
        {"GET", &MIGRATION_STAT, QString(), 401, R"({"err":"Authentication required"})"},
        {"POST", &MIGRATION_FINISH, QString(), 401, R"({"err":"Authentication required"})"},
        {"GET", &UPGRADE_STAT, QString(), 401, R"({"err":"Authentication required"})"},
        {"GET", &MIGRATION_STAT, OTHER, 403, R"({"err":"Permission denied"})"},
        {"POST", &MIGRATION_FINISH, OTHER, 403, R"({"err":"Permission denied"})"},
        {"GET", &UPGRADE_STAT, OTHER, 403, R"({"err":"Permission denied"})"},
        // Reading is not confirming.
        {"POST", &MIGRATION_FINISH, MAINTAINER, 403, R"({"err":"Permission denied"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path->toStdString() + " " + c.key.toStdString());
        const HttpReply reply = curl(CannedCallers::as(c.key)
                                     + QStringList{QStringLiteral("-X"), QString::fromLatin1(c.method), served.url(*c.path)});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_FALSE(asset.getMigrationStage().confirmed);

    const HttpReply read = curl(CannedCallers::as(MAINTAINER) + QStringList{served.url(MIGRATION_STAT)});
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(json(read).value("overal_status"), QVariant(QStringLiteral("FINISHED")));
}

} // namespace migrationroutes_it
