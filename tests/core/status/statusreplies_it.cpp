// The issues reply and the core instances reply: the issues over the real
// status manager and an update downloader whose disk probe finds no room,
// the instances over the real instance registry in the test database with
// a core configuration file of each database mode.

#include "core/status/statusreplyblocks.h"

#include "../config/coreconfigcallers.h"
#include "../coreblockrun.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/network/httpdownloader.h"
#include "common/foundation/serviceregistry.h"
#include "core/status/corestatusmanager.h"
#include "core/warehouse/instancedb.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "update/updatedownloadertestsupport.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

namespace statusreplies_it {

using tesk::core::DbModeType;

// Builds an expected entry with the four fields of a core issue. The whole map is compared, so an
// extra or missing field in the reply fails too.
QVariantMap issue(const QString& id, const QString& msg, bool removable, const QString& level)
{
    return {{"id", id}, {"msg", msg}, {"removable", removable}, {"level", level}};
}

const QVariantMap DISK_SPACE = issue("disk_space_issue", "Update packages can not be downloaded due to insufficient space",
                                     false, "warning");
const QVariantMap ENGINES = issue("engines_issue",
                                  "There are one or more issue(s) with some active engines. Go to Inventory/Modules "
                                  "page to check",
                                  false, "warning");

// A downloader whose last check found no room for a package, as its disk
// probe tells it; nothing is started.
class CrampedDownloader : public tesk::update::UpdateDownloader
{
public:
    CrampedDownloader(tesk::HttpDownloader* http, tesk::rest::ConfigDb* configDb)
        : UpdateDownloader(http, nullptr, configDb, new tesk::update::UpdateInfo)
    {
        // The probe ignores the size and the path and says no, so a request for room fails
        // whatever the test machine's disk holds.
        tesk::update::UpdateDownloaderTestAccess::setDiskProbe(*this, [](quint64, const QString&) { return false; });
    }
    // Asking is what makes the issue appear: the same downloader reports nothing before this call
    // and the disk space issue after it.
    bool askForRoom() { return canDownloadPackage(1024, QStringLiteral("/")); }
};

// Runs the issues block over a context whose services are members of this fixture. The registry is
// given their addresses, so status and asset are declared before it and outlive it.
class StoreIssuesCoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        services.add(&status);
        services.add(&asset);
        context.m_services = &services;
        context.m_variables.insert("rights", QVariantMap{});
    }

    QVariantList run()
    {
        // EXPECT keeps going after a failed start, and a missing variable converts to an empty
        // list, so the caller gets a list in either case.
        EXPECT_TRUE(coretest::startBlock("StoreIssues", {{"output", "issues"}, {"rights", "&rights"}}, context));
        return context.m_variables.value("issues").toList();
    }

    tesk::core::CoreStatusManager status;
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(StoreIssuesCoreTest, NothingToReportLeavesOnlyTheGenericIssues)
{
    EXPECT_EQ(run(), QVariantList());
    asset.setPerformanceWarning(true);
    const QVariantList issues = run();
    ASSERT_EQ(issues.size(), 1);
    EXPECT_EQ(issues.first().toMap().value("id"), QVariant("database_size_warning"));
}

// Checks the order in full: disk space, then the shared engine issue, then one entry for each
// dependency message, then the generic issue. That makes 1 + 1 + 3 + 1 = 6 entries.
TEST_F(StoreIssuesCoreTest, TheCoresIssuesComeFirstEngineIssuesOnceAndEachDependencyMessageRemovable)
{
    tesk::HttpDownloader http(QStringLiteral("https://127.0.0.1:9/"));
    tesk::rest::ConfigDb configDb;
    CrampedDownloader downloader(&http, &configDb);
    services.add<tesk::update::UpdateDownloader>(&downloader);
    // The downloader is registered but has not been asked for room yet, so this empty list is the
    // baseline.
    EXPECT_EQ(run(), QVariantList());
    EXPECT_FALSE(downloader.askForRoom());

    // Two engines with issues must still give a single entry, for its text names no engine.
    status.addEngineIssue(QStringLiteral("alpha_1_linux"));
    status.addEngineIssue(QStringLiteral("beta_1_linux"));
    // The third message has neither a message nor a level, and still takes a number: its entry
    // ends up as "Alpha: " with an empty level.
    const QVariantList messages{QVariantMap{{"message", "needs the database"}, {"level", "error"}},
                                QVariantMap{{"message", "old interface"}, {"level", "warning"}},
                                QVariantMap{{"other", "no text"}}};
    tesk::core::EngineIssues record(QStringLiteral("Alpha"), QStringLiteral("1.0"), messages);
    // The id is copied now because record is moved from below, and the expected ids are built on
    // it.
    const QString r = record.id;
    ASSERT_EQ(r.size(), 32);
    status.addEngineDependencyIssue(QStringLiteral("alpha_1_linux"), std::move(record));
    asset.setPerformanceWarning(true);

    const QVariantList issues = run();
    ASSERT_EQ(issues.size(), 6) << QJsonDocument::fromVariant(issues).toJson().toStdString();
    EXPECT_EQ(issues.at(0), QVariant(DISK_SPACE));
    EXPECT_EQ(issues.at(1), QVariant(ENGINES));
    // The suffix is the message's position counted from 1, so the message at index 0 becomes _1.
    // It keeps the ids of one record distinct.
    EXPECT_EQ(issues.at(2), QVariant(issue(r + "_1", "Alpha: needs the database", true, "error")));
    EXPECT_EQ(issues.at(3), QVariant(issue(r + "_2", "Alpha: old interface", true, "warning")));
    EXPECT_EQ(issues.at(4), QVariant(issue(r + "_3", "Alpha: ", true, "")));
    EXPECT_EQ(issues.at(5).toMap().value("id"), QVariant("database_size_warning"));
}

class StoreCoreStatusIT : public testsupport::DbpgSuite<StoreCoreStatusIT>
{
public:
    static constexpr const char* database = "storecorestatus_it";
    static constexpr const char* instance = "storecorestatus-first";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        registry.init(manager);
        services.add(&registry);
        context.m_services = &services;
    }

    bool run(DbModeType mode)
    {
        // The service registry is handed a plain pointer, so the loader lives in a member.
        // Assigning a new one destroys the last, which is why it is registered again before the
        // block starts.
        loader = coretest::coreConfigLoader(files, mode);
        services.add(loader.get());
        return coretest::startBlock("StoreCoreStatus", {{"output", "instances"}, {"errorOutput", "why"}}, context);
    }
    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::core::InstanceDb registry;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(StoreCoreStatusIT, TheSharedModesListTheRegisteredInstancesInOrder)
{
    // The second statement undoes the first when the guard goes out of scope, so the row does not
    // reach the next test.
    const testsupport::ScopedSql second(setup,
                                        "INSERT INTO register.instance (instance_id, instance_name) "
                                        "VALUES (7, 'storecorestatus-second')",
                                        "DELETE FROM register.instance WHERE instance_id = 7");
    for (DbModeType mode : {DbModeType::Instance, DbModeType::Shared}) {
        SCOPED_TRACE(int(mode));
        // Without this the list written for the first mode could pass for the second one's.
        context.m_variables.clear();
        ASSERT_TRUE(run(mode)) << variable("why").toString().toStdString();
        EXPECT_EQ(variable("instances"),
                  QVariant(QVariantMap{{"statuses", QVariantList{QVariantMap{{"instance_name", "storecorestatus-first"},
                                                                             {"instance_id", int(registry.getInstanceId())}},
                                                                 QVariantMap{{"instance_name", "storecorestatus-second"},
                                                                             {"instance_id", 7}}}}}));
        EXPECT_FALSE(context.m_variables.contains("why"));
    }
}

TEST_F(StoreCoreStatusIT, OtherModesAskNothingOfTheDatabaseAndAFailedQueryIsNamed)
{
    // A broken registry table shows whether the command ran.
    const testsupport::ScopedSql broken(setup,
                                        "ALTER TABLE register.instance RENAME COLUMN instance_name TO instance_label",
                                        "ALTER TABLE register.instance RENAME COLUMN instance_label TO instance_name");
    testsupport::LogCapture capture;
    for (DbModeType mode : {DbModeType::Pelion, DbModeType::Standalone, DbModeType::Impersistent}) {
        SCOPED_TRACE(int(mode));
        // Replacing the whole map drops the last message and plants a value in the output, so a
        // failed run that touched it would show.
        context.m_variables = {{"instances", "kept"}};
        EXPECT_FALSE(run(mode));
        EXPECT_EQ(variable("why"), QVariant("Instances information can only be queried in shared mode"));
        EXPECT_EQ(variable("instances"), QVariant("kept"));
    }
    // No query error was logged, so even with the broken table these modes were turned down before
    // the query.
    EXPECT_EQ(capture.countId(4404), 0);

    context.m_variables = {{"instances", "kept"}};
    // Shared mode does reach the query, which fails on the renamed column: another message, one
    // log entry, and the output again left alone.
    EXPECT_FALSE(run(DbModeType::Shared));
    EXPECT_EQ(variable("why"), QVariant("Error when querying instances information"));
    EXPECT_EQ(variable("instances"), QVariant("kept"));
    EXPECT_EQ(capture.countId(4404), 1);
}

TEST_F(StoreCoreStatusIT, WithoutTheConfigurationLoaderNothingIsAsked)
{
    // A bare nullptr has no service type to deduce, so the type is named. The block then finds no
    // loader and fails with a message of its own.
    services.add<tesk::core::CoreConfigLoader>(nullptr);
    EXPECT_FALSE(coretest::startBlock("StoreCoreStatus", {{"output", "instances"}, {"errorOutput", "why"}}, context));
    EXPECT_EQ(variable("why"), QVariant("Error when getting instances information"));
    EXPECT_FALSE(context.m_variables.contains("instances"));
}

} // namespace statusreplies_it
