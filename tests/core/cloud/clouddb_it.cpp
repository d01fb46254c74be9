// The cloud request store on the real database module.
#include "core/cloud/clouddb.h"

#include "core/owninstance.h"

#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "support/pgcluster.h"


#include <gtest/gtest.h>

namespace clouddb_it {

using tesk::core::CloudDb;
using tesk::core::CloudRequest;
namespace State = tesk::core::CloudRequestState;

// The signals a store emitted, in order, each as its arguments.
struct Emitted
{
    explicit Emitted(CloudDb& store)
    {
        QObject::connect(&store, &CloudDb::insertCloudRequest_signal,
                         [this](const QString& fileId) { inserted.append({fileId}); });
        QObject::connect(&store, &CloudDb::finishCloudRequest_signal,
                         [this](const QString& fileId, const QString& state) { finished.append({fileId, state}); });
    }
    QList<QList<QVariant>> inserted;
    QList<QList<QVariant>> finished;
};

constexpr int OWN = 300;
constexpr int OTHER = 44;

class CloudDbIT : public testing::Test
{
protected:
    static void SetUpTestSuite() { testsupport::startDbpgAsInstance(QStringLiteral("clouddb_it"), QStringLiteral("west"), OWN, setup, manager); }
    static void TearDownTestSuite() { testsupport::stopDbpgModule(manager); }

    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        sql("DELETE FROM cloud.request; DELETE FROM quarantine.file");
    }

    // A store after its init.
    std::unique_ptr<CloudDb> started()
    {
        auto store = std::make_unique<CloudDb>();
        store->init(manager);
        return store;
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }
    static QString sql(const char* statement) { return sql(QString::fromUtf8(statement)); }

    static void row(int instance, const char* dataId, const char* state)
    {
        sql(QStringLiteral("INSERT INTO cloud.request (instance_id, data_id, state, file_id) VALUES (%1, '%2', '%3', 'f-%2')")
                .arg(instance)
                .arg(QLatin1String(dataId), QLatin1String(state)));
    }

    static QString states()
    {
        return sql("SELECT string_agg(instance_id || ':' || data_id || '=' || state, ',' ORDER BY instance_id, data_id) "
                   "FROM cloud.request");
    }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;
};

TEST_F(CloudDbIT, InitRetiresThisInstancesUnfinishedRequestsOnly)
{
    row(OWN, "a", "UPLOADING");
    row(OWN, "b", "ANALYZING");
    row(OWN, "c", "FINISHED");
    row(OTHER, "d", "UPLOADING");
    const auto store = started();
    EXPECT_EQ(states(), QStringLiteral("44:d=UPLOADING,300:a=NOT_ANALYZED,300:b=NOT_ANALYZED,300:c=FINISHED"));
}

TEST_F(CloudDbIT, ASchemaVersionOtherThanThreeStopsInitBeforeTheCleanUp)
{
    row(OWN, "a", "UPLOADING");
    const testsupport::ScopedSql older(
        setup, QStringLiteral("UPDATE cloud.schema_version SET version = 2 WHERE instance_id = %1").arg(OWN),
        QStringLiteral("UPDATE cloud.schema_version SET version = 3 WHERE instance_id = %1").arg(OWN));
    CloudDb store;
    try {
        store.init(manager);
        ADD_FAILURE() << "init did not throw";
    } catch (const tesk::Exception& e) {
        EXPECT_TRUE(e.message().startsWith(
            QStringLiteral("Schema version doesn't match expected version, expected = 3, actually = 2")))
            << e.message().toStdString();
    }
    EXPECT_EQ(states(), QStringLiteral("300:a=UPLOADING"));
}

TEST_F(CloudDbIT, ARequestIsStoredReadBackAndFinishedWithItsFileId)
{
    const auto store = started();
    Emitted emitted(*store);
    const auto& inserted = emitted.inserted;
    const auto& finished = emitted.finished;
    CloudRequest request;
    request.dataId = QStringLiteral("req-1");
    request.fileId = QStringLiteral("file-1");
    request.state = State::UPLOADING;
    request.startTime = 1798420961071ULL;
    store->insertRequest(request);
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted.first().first(), QVariant(QStringLiteral("file-1")));

    EXPECT_TRUE(store->updateRequestState(QStringLiteral("req-1"), State::ANALYZING));
    store->setDetails(QStringLiteral("req-1"), {QStringLiteral("cloud-7"), QStringLiteral("{\"a\":1}"), QStringLiteral("sandbox_1_linux")});
    store->updateResult(QStringLiteral("req-1"), QStringLiteral("{\"progress\":50}"));
    EXPECT_TRUE(finished.isEmpty());

    CloudRequest read;
    ASSERT_TRUE(store->getRequest(QStringLiteral("req-1"), read, 0));
    EXPECT_EQ(read.dataId, QStringLiteral("req-1"));
    EXPECT_EQ(read.fileId, QStringLiteral("file-1"));
    EXPECT_EQ(read.state, State::ANALYZING);
    EXPECT_EQ(read.startTime, 1798420961071ULL);
    EXPECT_EQ(read.cloudDataId, QStringLiteral("cloud-7"));
    EXPECT_EQ(read.result, QStringLiteral("{\"progress\":50}"));
    EXPECT_EQ(read.engineId, QStringLiteral("sandbox_1_linux"));
    EXPECT_TRUE(read.reserved.isEmpty());
    CloudRequest same;
    ASSERT_TRUE(store->getRequest(QStringLiteral("req-1"), same, OWN));
    EXPECT_EQ(same.fileId, read.fileId);

    EXPECT_TRUE(store->finishRequest(QStringLiteral("req-1"), State::FINISHED));
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.first(), (QList<QVariant>{QStringLiteral("file-1"), State::FINISHED}));
    // An unknown request finishes without a signal and reads as nothing.
    testsupport::LogCapture capture;
    EXPECT_TRUE(store->finishRequest(QStringLiteral("unknown"), State::FAILED));
    EXPECT_EQ(finished.size(), 1);
    CloudRequest untouched;
    EXPECT_FALSE(store->getRequest(QStringLiteral("unknown"), untouched, 0));
    EXPECT_EQ(untouched.state, State::INVALID);
    EXPECT_EQ(capture.countId(3350), 0);
}

TEST_F(CloudDbIT, AnotherInstancesRequestIsReadOnlyUnderItsId)
{
    row(OTHER, "theirs", "FAILED");
    const auto store = started();
    CloudRequest request;
    EXPECT_FALSE(store->getRequest(QStringLiteral("theirs"), request, 0));
    ASSERT_TRUE(store->getRequest(QStringLiteral("theirs"), request, OTHER));
    EXPECT_EQ(request.state, State::FAILED);
    EXPECT_EQ(request.fileId, QStringLiteral("f-theirs"));
}

TEST_F(CloudDbIT, ALinkJoinsTheQuarantinedFilesCloudProcessesAndAMissingFileIsLogged)
{
    const auto store = started();
    sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, quarantine_time) VALUES (%1, 'qf', 1)").arg(OWN));
    store->linkCloud(QStringLiteral("qf"), QStringLiteral("req-9"));
    EXPECT_EQ(sql("SELECT string_agg(file_id || '>' || process_id, ',') FROM quarantine.cloud_link"), QStringLiteral("qf>req-9"));

    testsupport::LogCapture capture;
    store->linkCloud(QStringLiteral("gone"), QStringLiteral("req-10"));
    const QList<QString> lines = capture.linesWithId(4308);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("core.quarantine"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String("Error linking cloud process to item")));
    EXPECT_TRUE(lines.first().contains(QLatin1String("gone")));
}

TEST_F(CloudDbIT, EveryFailingCommandIsLoggedWithItsIdAndEmitsNothing)
{
    const auto store = started();
    Emitted emitted(*store);
    const auto& inserted = emitted.inserted;
    const auto& finished = emitted.finished;
    const testsupport::ScopedSql broken(setup, QStringLiteral("ALTER TABLE cloud.request RENAME TO request_away"),
                                        QStringLiteral("ALTER TABLE cloud.request_away RENAME TO request"));
    testsupport::LogCapture capture;
    CloudRequest request;
    request.dataId = QStringLiteral("x");
    store->insertRequest(request);
    EXPECT_FALSE(store->updateRequestState(QStringLiteral("x"), State::ANALYZING));
    EXPECT_FALSE(store->finishRequest(QStringLiteral("x"), State::FAILED));
    store->updateResult(QStringLiteral("x"), QStringLiteral("{}"));
    store->setDetails(QStringLiteral("x"), {});
    EXPECT_FALSE(store->getRequest(QStringLiteral("x"), request, 0));
    CloudDb again;
    again.init(manager);
    const QList<QString> lines = capture.sync();
    for (const quint64 id : {3338, 3346, 3347, 3349, 3352, 3350, 4066}) {
        const QList<QString> found = testsupport::linesOf(lines, id);
        ASSERT_EQ(found.size(), 1) << id;
        EXPECT_TRUE(found.first().contains(QLatin1String("core.cloud"))) << found.first().toStdString();
    }
    EXPECT_TRUE(inserted.isEmpty());
    EXPECT_TRUE(finished.isEmpty());
}

TEST(CloudDbTest, AResultIsValidOnlyWithADataIdThatReadsAsText)
{
    const struct
    {
        const char* result;
        bool valid;
        const char* cloudDataId;
    } cases[] = {
        {"{}", false, "before"},
        {"x", false, "before"},
        {"", false, "before"},
        {R"({"data_id": 12345})", true, "12345"},
        {R"({"data_id": "abc"})", true, "abc"},
        {R"({"data_id": true})", true, "true"},
        {R"({"data_id": {}})", false, "before"},
        {R"({"data_id": []})", false, "before"},
        {R"({"data_id": null})", false, "before"},
        {R"({"other": 1})", false, "before"},
    };
    for (const auto& c : cases) {
        QString cloudDataId = QStringLiteral("before");
        EXPECT_EQ(CloudDb::validateResult(c.result, &cloudDataId), c.valid) << c.result;
        EXPECT_EQ(cloudDataId, QLatin1String(c.cloudDataId)) << c.result;
    }
}

TEST(CloudDbTest, TheInProgressListIgnoresEmptyIdsAndListsItsKeysAscending)
{
    CloudDb store;
    store.addToInProgressRequestList(QStringLiteral("b"), {QString(), QStringLiteral("e1"), QStringLiteral("c1")});
    store.addToInProgressRequestList(QStringLiteral("a"), {QString(), QStringLiteral("e2"), QStringLiteral("c2")});
    store.addToInProgressRequestList(QString(), {QString(), QStringLiteral("e3"), QStringLiteral("c3")});
    store.addToInProgressRequestList(QStringLiteral("b"), {QString(), QStringLiteral("e4"), QStringLiteral("c4")});
    EXPECT_EQ(store.getInProgressRequestDataIds(), (QList<QString>{"a", "b"}));
    EXPECT_EQ(store.getInProgressRequest(QStringLiteral("b")).engineId, QStringLiteral("e4"));
    EXPECT_TRUE(store.getInProgressRequest(QStringLiteral("none")).cloudDataId.isEmpty());
    store.removeFromInProgressRequestList(QString());
    store.removeFromInProgressRequestList(QStringLiteral("a"));
    EXPECT_EQ(store.getInProgressRequestDataIds(), QList<QString>{"b"});
}

} // namespace clouddb_it
