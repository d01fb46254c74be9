// The cloud block and the cloud request bookkeeping blocks on the real cloud
// request store, core update pool and status manager, with the test build of
// our engine-kernel module answering the cloud bookings as scripted.
#include "../coreblockrun.h"
#include "../update/coreupdatepoolfixture.h"

#include "../owninstance.h"
#include "cloudtestaccess.h"

#include "common/foundation/util/jsonutils.h"
#include "core/cloud/cloud.h"
#include "core/cloud/cloudprocessblocks.h"
#include "core/cloud/clouddb.h"
#include "core/coreconstants.h"
#include "core/coreworkflows.h"
#include "core/status/statusconstants.h"
#include "core/storage/quarantine.h"
#include "core/storage/quarantinedfile.h"
#include "core/eventhandler/internaleventhandler.h"
#include "workflow/evaluationpool.h"
#include "workflow/workflowmanager.h"

#include "support/cloudstandin.h"
#include "support/eventloopwait.h"
#include "support/testservers.h"

#include <QtCore/QCryptographicHash>

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>

namespace cloudblocks_it {

using tesk::core::CloudDb;
using tesk::core::CloudRequest;
using tesk::core::CoreUpdatePoolTestAccess;
using tesk::update::PackageState;
using updatetest::Row;
namespace State = tesk::core::CloudRequestState;

// One booking serves both directions: a submitted file has task_type 0, a poll for its progress
// has task_type 1.
constexpr int CLOUD_BOOKING = tesk::ekm::event::CloudResult;
// The ending of an engine id names its platform; a package whose id ends in windows is skipped on
// a linux node.
const QString ACTIVE = QStringLiteral("cloud_1_linux");
const QString DATA_ID = QStringLiteral("req-1");
const QString FILE_ID = QStringLiteral("file-1");

// The engine's answer to a cloud booking carrying the result text.
QVariant answerWith(const QString& result, const QString& engine = ACTIVE)
{
    // The outer map is the kernel's answer. The cloud's own answer lies inside it as plain text,
    // which the block has to parse itself.
    return ekmtest::EkmControl::answerOf(
        {{"rc", 0}, {"result", QVariantMap{{"result", result}, {"engine_id", engine}}}});
}

// Base of the cloud block tests. A test puts packages into the pool, makes engines active, stores
// a request, scripts the engine's answer and runs one block; then it compares the stored row, the
// in-progress list, the finish signals and what was booked. Packages and active engines are
// separate inputs, and the blocks need them to agree.
class CloudBlocksIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        CoreUpdatePoolIT::SetUp();
        // A fatal assertion leaves only the function it stands in, so this set-up must check for
        // itself before it uses what the base should have made.
        if (HasFatalFailure())
            return;
        store.init(manager());
        // The database outlives a test, so rows of an earlier one are removed before anything is
        // counted.
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request; DELETE FROM quarantine.cloud_link; "
                                                 "DELETE FROM quarantine.file"));
        // There is no receiver object, so the lambda runs at once on the thread that finishes the
        // request. Entries read like file-1=FAILED.
        QObject::connect(&store, &CloudDb::finishCloudRequest_signal,
                         [this](const QString& fileId, const QString& state) { finished << fileId + u'=' + state; });
        services.add<CloudDb>(&store);
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        services.add<tesk::core::CoreStatusManager>(&statusManager);
        // The context keeps only a pointer, so services added later, such as the pool in
        // packages(), are seen by the blocks too.
        context.m_services = &services;
        // Options written as &data, &file and &quarantined take their values from these variables.
        context.m_variables.insert(QStringLiteral("data"), DATA_ID);
        context.m_variables.insert(QStringLiteral("file"), FILE_ID);
        context.m_variables.insert(QStringLiteral("quarantined"), QStringLiteral("qf"));
    }

    void TearDown() override
    {
        for (const QString& id : store.getInProgressRequestDataIds())
            store.removeFromInProgressRequestList(id);
        CoreUpdatePoolIT::TearDown();
    }

    // The pool over these engine packages, started.
    void packages(const QList<Row>& rows)
    {
        // Rows and folders come before the start of the pool, so that it finds the packages when
        // it starts.
        insert(rows);
        for (const Row& row : rows)
            folders(QStringLiteral("av"), {QString::fromLatin1(row.folder)});
        startPool();
        CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        services.add<tesk::core::UpdatePool>(pool.get());
    }

    // Active cloud engines of these ids.
    void activeCloudEngines(const QStringList& ids)
    {
        QVariantMap engines;
        for (const QString& id : ids)
            engines.insert(id, ekmtest::ScriptedEkm::engineStatus(tesk::core::CLOUD_ENGINE, id));
        // Registers a status only, so an engine can be active without a package in the pool; the
        // tests with a second engine rely on that.
        ekmtest::ScriptedEkm::registerEngines(statusManager, engines);
    }

    // A stored request of DATA_ID for FILE_ID in "UPLOADING".
    void uploading()
    {
        // The Cloud block works on a request that exists and stops at an unknown data id, so most
        // tests call this before running it.
        CloudRequest request;
        request.dataId = DATA_ID;
        request.fileId = FILE_ID;
        request.state = State::UPLOADING;
        request.startTime = 1;
        store.insertRequest(request);
    }

    bool cloud(const QVariantMap& changes = {})
    {
        // The time-out is in minutes: 0.05 are 3 seconds, so an unanswered run stays short.
        // Entries in changes replace those of the same name.
        QVariantMap options{{"data_id", "&data"}, {"file_id", "&file"}, {"retry", 1}, {"timeout", 0.05}};
        options.insert(changes);
        return coretest::startBlock(QStringLiteral("Cloud"), options, context);
    }

    CloudRequest stored(const QString& dataId = DATA_ID)
    {
        CloudRequest request;
        // An ASSERT cannot stand in a function that returns a value. If the request is missing, an
        // empty one goes back and the caller's checks fail as well.
        EXPECT_TRUE(store.getRequest(dataId, request, 0)) << dataId.toStdString();
        return request;
    }

    QString storeRows()
    {
        // Without rows the aggregate is null and the text comes back empty, which the tests use to
        // show that nothing was stored. coalesce keeps a null column from turning the whole entry
        // into null, and the order makes the text comparable.
        return testsupport::runSql(
            dbpg, QStringLiteral("SELECT string_agg(data_id || '=' || state || '|' || coalesce(cloud_data_id, '') || "
                                 "'|' || coalesce(engine_id, ''), ',' ORDER BY data_id) FROM cloud.request"));
    }

    CloudDb store;
    QStringList finished;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// The pool lists packages oldest first.
Row cloudPackage(const char* engineId, const char* folder, qint64 time = 100,
                 PackageState state = PackageState::production, const char* type = "cloud")
{
    // The defaults describe a package that fits, so a test changes just the trait that is to make
    // it unfit.
    return Row{1, engineId, "1", folder, state, time, "", "", type};
}

// One per cent short of done, so a request answered with this stays ANALYZING.
const QString PROGRESS_99 = QStringLiteral(R"({"data_id":"abc","process_info":{"progress_percentage":99}})");

TEST_F(CloudBlocksIT, NotExactlyOneActiveCloudEngineFailsTheRequestWithoutLookingAtPackages)
{
    // This package would fit, so the failure can come only from the number of active engines: none
    // in the first round, two in the second.
    packages({cloudPackage("cloud_1_linux", "c1")});
    const QString second = QStringLiteral("nimbus_1_linux");
    for (const QStringList& engines : {QStringList(), QStringList{ACTIVE, second}}) {
        SCOPED_TRACE(engines.join(u',').toStdString());
        // Engines of the earlier round would be counted too, so each round starts without any.
        statusManager.removeEngineStatus(ACTIVE);
        statusManager.removeEngineStatus(second);
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request"));
        uploading();
        activeCloudEngines(engines);
        testsupport::LogCapture capture;
        EXPECT_FALSE(cloud());
        EXPECT_EQ(stored().state, State::FAILED);
        // 3364 reports a skipped package and 4544 a package that is not the active engine, so
        // their absence shows that the block stopped before it went through the packages.
        EXPECT_EQ(capture.countId(3364) + capture.countId(3365) + capture.countId(4544), 0);
        EXPECT_TRUE(scripted->bookingInputs(CLOUD_BOOKING).isEmpty());
    }
}

TEST_F(CloudBlocksIT, UnfitPackagesAreSkippedWithTheirReasonsAndTheActiveOneIsBookedOnce)
{
    // The times 100 to 400 put the three unfit packages ahead of the fitting one, so each of them
    // has to be passed over. The type is compared with its case, so "Cloud" is not "cloud"; a
    // staging package is accepted just like one in production.
    packages({cloudPackage("a_1_linux", "a1", 100, PackageState::production, "Cloud"),
              cloudPackage("b_1_linux", "b1", 200, PackageState::disabled),
              cloudPackage("c_1_windows", "c1", 300),
              cloudPackage("cloud_1_linux", "d1", 400, PackageState::staging)});
    activeCloudEngines({ACTIVE});
    uploading();
    scripted->scriptBooking(CLOUD_BOOKING, {{"rc", 0}},
                            {answerWith(QStringLiteral(R"({"data_id":"abc","process_info":{"progress_percentage":100}})"))});
    testsupport::LogCapture capture;
    // Five tries are allowed, yet an answered booking must not be repeated; one booking is
    // expected below.
    EXPECT_TRUE(cloud({{"retry", 5}, {"timeout", 0.5}}));

    const QList<QString> skipped = capture.linesWithId(3364);
    ASSERT_EQ(skipped.size(), 3);
    const char* reasons[] = {"Engine is not cloud", "Cloud engine is disabled",
                             "Cloud engine platform does not match, linux node"};
    const char* engines[] = {"a_1_linux", "b_1_linux", "c_1_windows"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(skipped[i].contains(QLatin1String(reasons[i]))) << skipped[i].toStdString();
        EXPECT_TRUE(skipped[i].contains(QLatin1String(engines[i]))) << skipped[i].toStdString();
    }
    const QList<QVariantMap> booked = scripted->bookingInputs(CLOUD_BOOKING);
    ASSERT_EQ(booked.size(), 1);
    EXPECT_EQ(booked.first().value("file_id").toString(), FILE_ID);
    EXPECT_EQ(booked.first().value("engine_id").toString(), ACTIVE);
    // 0.5 minutes are 30 seconds, handed to the kernel as 30000 ms.
    EXPECT_EQ(booked.first().value("timeout").toULongLong(), 30000u);
    // 0 marks a submission; the update block's polls carry 1.
    EXPECT_EQ(booked.first().value("task_type").toInt(), 0);
    EXPECT_EQ(stored().state, State::FINISHED);
}

TEST_F(CloudBlocksIT, TheFirstAcceptablePackageMustBeTheActiveEngine)
{
    // The older package comes first and fits by type, state and platform, but it is not the active
    // engine. The block does not go on to the second package, which would match; the request fails
    // unbooked.
    packages({cloudPackage("cloud_0_linux", "c0", 100), cloudPackage("cloud_1_linux", "c1", 200)});
    activeCloudEngines({ACTIVE});
    uploading();
    testsupport::LogCapture capture;
    // The return value is not the request's outcome: here it is true with the state FAILED, while
    // a wrong number of active engines gives false with the same state.
    EXPECT_TRUE(cloud());
    EXPECT_EQ(capture.countId(4544), 1);
    EXPECT_EQ(capture.countId(3363), 1);
    EXPECT_EQ(stored().state, State::FAILED);
    EXPECT_TRUE(scripted->bookingInputs(CLOUD_BOOKING).isEmpty());
    EXPECT_EQ(finished, QStringList{FILE_ID + QStringLiteral("=FAILED")});
}

TEST_F(CloudBlocksIT, TheAnswerDecidesTheStateDetailsAndInProgressEntry)
{
    // One answer text and what must be kept for it; invalid marks the answers that must be logged
    // as unusable.
    struct Case
    {
        const char* result;
        QString state;
        const char* cloudDataId;
        bool inProgress;
        bool invalid;
    };
    // Under 100, or without any progress, the request goes on as ANALYZING and is listed as in
    // progress; 100 and more finish it, 150 included. An answer without data_id fails even at 100,
    // because the cloud's id for the request is missing.
    const Case cases[] = {
        {R"({"data_id":"abc","process_info":{"progress_percentage":99}})", State::ANALYZING, "abc", true, false},
        {R"({"data_id":"abc","process_info":{"progress_percentage":100}})", State::FINISHED, "abc", false, false},
        {R"({"data_id":"abc","process_info":{"progress_percentage":150}})", State::FINISHED, "abc", false, false},
        {R"({"data_id":"abc"})", State::ANALYZING, "abc", true, false},
        {R"({"process_info":{"progress_percentage":100}})", State::FAILED, "", false, true},
        {"not json", State::FAILED, "", false, true},
    };
    packages({cloudPackage("cloud_1_linux", "c1")});
    activeCloudEngines({ACTIVE});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request"));
        // The in-progress list is not part of the table, so deleting the rows does not clear what
        // an ANALYZING case left in it.
        store.removeFromInProgressRequestList(DATA_ID);
        uploading();
        scripted->scriptBooking(CLOUD_BOOKING, {{"rc", 0}}, {answerWith(QString::fromUtf8(c.result))});
        testsupport::LogCapture capture;
        EXPECT_TRUE(cloud());
        const CloudRequest request = stored();
        EXPECT_EQ(request.state, c.state);
        EXPECT_EQ(request.cloudDataId, QString::fromLatin1(c.cloudDataId));
        // The text is stored as it came, even when it could not be used.
        EXPECT_EQ(request.result, QString::fromUtf8(c.result));
        EXPECT_EQ(request.engineId, ACTIVE);
        const tesk::core::CloudRequestInProgress entry = store.getInProgressRequest(DATA_ID);
        // For an id that is not listed the store gives an empty entry, so empty texts here mean
        // that the request is not in progress.
        EXPECT_EQ(entry.engineId, c.inProgress ? ACTIVE : QString());
        EXPECT_EQ(entry.cloudDataId, c.inProgress ? QStringLiteral("abc") : QString());
        EXPECT_EQ(capture.countId(3368), c.invalid ? 1 : 0);
        const QList<QString> debug = capture.linesWithId(3413);
        ASSERT_EQ(debug.size(), c.invalid ? 1 : 0);
        if (c.invalid) {
            EXPECT_TRUE(debug.first().contains(QString::fromUtf8(c.result))) << debug.first().toStdString();
        }
    }
}

TEST_F(CloudBlocksIT, ARefusedStateUpdateAddsNoInProgressEntry)
{
    packages({cloudPackage("cloud_1_linux", "c1")});
    activeCloudEngines({ACTIVE});
    uploading();
    // The trigger raises an error only when a row is about to become ANALYZING, so storing the
    // request still works and just this one update is refused. The second statement undoes the
    // first at the end of the scope.
    const testsupport::ScopedSql refuse(
        dbpg,
        QStringLiteral("CREATE FUNCTION cloud.refuse_analyzing() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN IF NEW.state = 'ANALYZING' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END$$; "
                       "CREATE TRIGGER refuse_analyzing BEFORE UPDATE ON cloud.request FOR EACH ROW "
                       "EXECUTE FUNCTION cloud.refuse_analyzing()"),
        QStringLiteral("DROP TRIGGER refuse_analyzing ON cloud.request; DROP FUNCTION cloud.refuse_analyzing()"));
    scripted->scriptBooking(CLOUD_BOOKING, {{"rc", 0}}, {answerWith(PROGRESS_99)});
    EXPECT_TRUE(cloud());
    EXPECT_EQ(stored().state, State::UPLOADING);
    // With an entry here the list would call the request in progress while the table still has it
    // as UPLOADING.
    EXPECT_TRUE(store.getInProgressRequestDataIds().isEmpty());
}

// A request the engine never answers, or answers with an error, is over: it
// must not keep its file marked as being analysed.
TEST_F(CloudBlocksIT, NoAnswerInTimeOrAnErrorAnswerFinishesTheRequestFailed)
{
    packages({cloudPackage("cloud_1_linux", "c1")});
    activeCloudEngines({ACTIVE});
    // The first answer never comes, so the block's wait runs out; the second comes at once with a
    // negative rc. Both have to end the request in the same way.
    const QVariant answers[] = {
        ekmtest::EkmControl::hold(),
        ekmtest::EkmControl::answerOf({{"rc", -5}, {"error", "service unreachable"}}),
    };
    for (const QVariant& answer : answers) {
        SCOPED_TRACE(ekmtest::describe(answer.toMap()).join(u' ').toStdString());
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request"));
        finished.clear();
        uploading();
        scripted->scriptBooking(CLOUD_BOOKING, {{"rc", 0}}, {answer});
        // 0.01 minutes: 600 ms.
        EXPECT_TRUE(cloud({{"timeout", 0.01}}));
        EXPECT_EQ(stored().state, State::FAILED);
        EXPECT_EQ(finished, QStringList{FILE_ID + QStringLiteral("=FAILED")});
        EXPECT_TRUE(store.getInProgressRequestDataIds().isEmpty());
        // Drops this round's script, so the held answer does not reach into the next round.
        scripted->reset();
    }
}

TEST_F(CloudBlocksIT, AnUnknownDataIdEndsTheRunWithoutAnyStoreOperation)
{
    packages({cloudPackage("cloud_1_linux", "c1")});
    activeCloudEngines({ACTIVE});
    // Package and engine both fit, so it is the data id without a stored request that stops the
    // run.
    EXPECT_FALSE(cloud());
    EXPECT_EQ(storeRows(), QString());
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(scripted->bookingInputs(CLOUD_BOOKING).isEmpty());
}

TEST_F(CloudBlocksIT, StoreCloudInDbStoresAnUploadingRequestStartedNowAndAnnouncesItsFile)
{
    QStringList inserted;
    QObject::connect(&store, &CloudDb::insertCloudRequest_signal,
                     [&inserted](const QString& fileId) { inserted << fileId; });
    // The block sets the start time itself, so the test can only pin it between two readings of
    // the clock taken around the run.
    const quint64 before = quint64(QDateTime::currentMSecsSinceEpoch());
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("StoreCloudInDb"), {{"data_id", "&data"}, {"file_id", "&file"}},
                                     context));
    const quint64 after = quint64(QDateTime::currentMSecsSinceEpoch());
    const CloudRequest request = stored();
    EXPECT_EQ(request.fileId, FILE_ID);
    EXPECT_EQ(request.state, State::UPLOADING);
    EXPECT_GE(request.startTime, before);
    EXPECT_LE(request.startTime, after);
    // The joined text is empty only if each of the four parts is empty.
    EXPECT_EQ(request.cloudDataId + request.result + request.engineId + request.reserved, QString());
    EXPECT_EQ(inserted, QStringList{FILE_ID});

    // The same data id again: the store refuses, the block goes on.
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("StoreCloudInDb"), {{"data_id", "&data"}, {"file_id", "&file"}},
                                     context));
    // Still one entry: an insert the store refused must not announce the file a second time.
    EXPECT_EQ(inserted, QStringList{FILE_ID});
}

TEST_F(CloudBlocksIT, LinkCloudToQuarantineItemAddsTheDataIdToTheFilesCloudProcesses)
{
    // The link needs a quarantined file to point at; the bare row is enough, as the block does not
    // touch the content.
    testsupport::runSql(dbpg, QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, quarantine_time) "
                                             "VALUES (%1, 'qf', 1)")
                                  .arg(updatetest::instanceIdOf(manager())));
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("LinkCloudToQuarantineItem"),
                                     {{"data_id", "&data"}, {"quarantine_file_id", "&quarantined"}}, context));
    // Reads qf>req-1: the quarantined file, then the data id kept as its process.
    EXPECT_EQ(testsupport::runSql(dbpg, QStringLiteral("SELECT string_agg(file_id || '>' || process_id, ',') "
                                                       "FROM quarantine.cloud_link")),
              QStringLiteral("qf>") + DATA_ID);
    // No such quarantined file: the store logs it, the block goes on.
    context.m_variables.insert(QStringLiteral("quarantined"), QStringLiteral("gone"));
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("LinkCloudToQuarantineItem"),
                                     {{"data_id", "&data"}, {"quarantine_file_id", "&quarantined"}}, context));
}

TEST_F(CloudBlocksIT, FinishCloudDropsTheInProgressEntryOnlyWhenTheStoreTookTheFinish)
{
    // The state is given as a literal text, while data_id has to name a variable.
    const auto finish = [this](const QString& state) {
        return coretest::startBlock(QStringLiteral("FinishCloud"), {{"data_id", "&data"}, {"state", state}}, context);
    };
    uploading();
    store.addToInProgressRequestList(DATA_ID, {QString(), ACTIVE, QStringLiteral("abc")});
    {
        // While the table is renamed, the store's statements on it fail. The scope ends before the
        // next checks, because stored() needs the table under its own name again.
        const testsupport::ScopedSql broken(dbpg, QStringLiteral("ALTER TABLE cloud.request RENAME TO request_away"),
                                            QStringLiteral("ALTER TABLE cloud.request_away RENAME TO request"));
        EXPECT_TRUE(finish(State::FINISHED));
    }
    // The finish was not stored, so the entry has to stay; otherwise a request still open in the
    // table would no longer be followed.
    EXPECT_EQ(store.getInProgressRequestDataIds(), QList<QString>{DATA_ID});
    EXPECT_EQ(stored().state, State::UPLOADING);

    EXPECT_TRUE(finish(State::FINISHED));
    EXPECT_EQ(stored().state, State::FINISHED);
    EXPECT_TRUE(store.getInProgressRequestDataIds().isEmpty());
    // One signal after two attempts: the failed one must not have announced a finish.
    EXPECT_EQ(finished, QStringList{FILE_ID + QStringLiteral("=FINISHED")});

    // A text that is no state goes to the store as it is.
    EXPECT_TRUE(finish(QStringLiteral("SOMETHING_ELSE")));
    EXPECT_EQ(stored().state, QStringLiteral("SOMETHING_ELSE"));
}

TEST_F(CloudBlocksIT, MissingOrWronglyFormedOptionsStopBeforeTheStore)
{
    struct Case
    {
        const char* block;
        QVariantMap options;
    };
    // In order: no time-out; data_id as a literal instead of a variable; retry naming a variable
    // that holds req-1 where a number is needed; no file_id; the quarantined file as a literal; no
    // state.
    const Case cases[] = {
        {"Cloud", {{"data_id", "&data"}, {"file_id", "&file"}, {"retry", 1}}},
        {"Cloud", {{"data_id", "literal"}, {"file_id", "&file"}, {"retry", 1}, {"timeout", 1}}},
        {"Cloud", {{"data_id", "&data"}, {"file_id", "&file"}, {"retry", "&data"}, {"timeout", 1}}},
        {"StoreCloudInDb", {{"data_id", "&data"}}},
        {"LinkCloudToQuarantineItem", {{"data_id", "&data"}, {"quarantine_file_id", "qf"}}},
        {"FinishCloud", {{"data_id", "&data"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_FALSE(coretest::startBlock(QString::fromLatin1(c.block), c.options, context));
    }
    // The return value alone would not show whether a block wrote something before it stopped.
    EXPECT_EQ(storeRows(), QString());
}

// The shipped definition of the cloud send event over the real quarantine:
// the quarantined file goes to the engine as a kernel file of its own, which
// is released again whatever the cloud answered.
class CloudSendEventIT : public CloudBlocksIT
{
protected:
    void SetUp() override
    {
        CloudBlocksIT::SetUp();
        if (HasFatalFailure())
            return;
        config = testsupport::coreConfigOf(files, dbpg.value(QStringLiteral("instance_name")).toString());
        registry.add(manager());
        registry.add(config.get());
        ASSERT_TRUE(folder.isValid());
        // The quarantine is handed a pointer to the registry, so the database manager and the
        // configuration are added to it first.
        quarantine = std::make_unique<tesk::core::Quarantine>(&registry, folder.filePath(QStringLiteral("q")), &store);
        quarantine->init();
        services.add<tesk::core::Quarantine>(quarantine.get());
        evaluation.init();
        services.add<tesk::workflow::EvaluationPool>(&evaluation);
        tesk::core::initCoreWorkflows();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/workflows"), &blocks,
                                                                    QStringList());
        factory->setServices(&services);
        // The pool joins the services only here, after the factory was given their address, so the
        // workflows see it as well.
        packages({cloudPackage("cloud_1_linux", "c1")});
        activeCloudEngines({ACTIVE});
    }

    void TearDown() override
    {
        // The factory goes first, since its workflows reach the evaluation pool and the quarantine
        // through the services.
        factory.reset();
        evaluation.deinit();
        quarantine.reset();
        CloudBlocksIT::TearDown();
    }

    // Quarantines the bytes; the quarantine file id (their SHA-256).
    QString quarantined(const QByteArray& bytes)
    {
        // The id follows from the content, so a test that quarantines two files needs different
        // bytes for each.
        const QString id = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        QString path;
        // The file is added, filled and finalised in this order and under one writer name; its id
        // doubles as its data id.
        EXPECT_TRUE(quarantine->addFile(tesk::core::QuarantinedFileBuilder().setId(id).setDataId(id).build(),
                                        QStringLiteral("writer"), path));
        EXPECT_TRUE(quarantine->addToFile(id, QStringLiteral("writer"), bytes));
        EXPECT_TRUE(quarantine->finalizeFile(id, QStringLiteral("writer")));
        return id;
    }

    // The single request row as "file=state|cloud data id"; the data id it has.
    QString onlyRequest(QString* dataId)
    {
        // A row reads as the data id, a space, then file=state|cloud id. The part before the first
        // space goes out through dataId, which must not be null, and the rest is returned. A
        // second row would follow after a comma and make the comparison with a single row fail.
        const QString row = testsupport::runSql(
            dbpg, QStringLiteral("SELECT string_agg(data_id || ' ' || file_id || '=' || state || '|' || cloud_data_id, ',') "
                                 "FROM cloud.request"));
        *dataId = row.section(u' ', 0, 0);
        return row.section(u' ', 1);
    }

    void send(const QString& fileId)
    {
        // The tests look at the store straight after this call, so the workflow must have run to
        // its end when it returns.
        coretest::runEventWorkflow(*factory, tesk::EVENT_CLOUD_QUARANTINED_FILE, {{"fileId", fileId}});
    }

    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    tesk::ServiceRegistry registry;
    QTemporaryDir folder;
    std::unique_ptr<tesk::core::Quarantine> quarantine;
    // The factory is given a pointer to these blocks, so they are declared before it and outlive
    // it.
    tesk::core::CoreWorkflowBlockRegistry blocks;
    tesk::workflow::EvaluationPool evaluation{1};
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
};

TEST_F(CloudSendEventIT, TheQuarantinedFileIsSubmittedLinkedAndItsKernelCopyReleased)
{
    const QString id = quarantined("cloud bound content");
    scripted->scriptBooking(CLOUD_BOOKING, {{"rc", 0}}, {answerWith(PROGRESS_99)});
    send(id);

    QString dataId;
    EXPECT_EQ(onlyRequest(&dataId), id + QStringLiteral("=ANALYZING|abc"));
    // The workflow makes the data id itself, so only its length can be checked.
    EXPECT_EQ(dataId.size(), 32);
    EXPECT_EQ(store.getInProgressRequest(dataId).cloudDataId, QStringLiteral("abc"));
    // The link must name the very data id the request was stored under, or the file could not be
    // traced to its analysis.
    EXPECT_EQ(testsupport::runSql(dbpg, QStringLiteral("SELECT string_agg(file_id || '>' || process_id, ',') "
                                                       "FROM quarantine.cloud_link")),
              id + u'>' + dataId);
    const QList<QVariantMap> booked = scripted->bookingInputs(CLOUD_BOOKING);
    ASSERT_EQ(booked.size(), 1);
    const QString kernelFile = booked.first().value("file_id").toString();
    EXPECT_FALSE(kernelFile.isEmpty());
    EXPECT_NE(kernelFile, id);
    // 300000 ms are 5 minutes, the time-out that the shipped definition gives the block.
    EXPECT_EQ(booked.first().value("timeout").toULongLong(), 300000u);
    EXPECT_FALSE(ekmtest::ScriptedEkm::holds(kernel, kernelFile));
}

TEST_F(CloudSendEventIT, ACloudThatCannotBeAskedEndsTheRequestFailed)
{
    const QString id = quarantined("cloud bound content");
    // Without an active engine the block fails the request that the workflow stored before it, so
    // the row exists, with an empty cloud id.
    statusManager.removeEngineStatus(ACTIVE);
    send(id);
    QString dataId;
    EXPECT_EQ(onlyRequest(&dataId), id + QStringLiteral("=FAILED|"));
    EXPECT_TRUE(finished.contains(id + QStringLiteral("=FAILED")));
    EXPECT_TRUE(scripted->bookingInputs(CLOUD_BOOKING).isEmpty());
}

TEST_F(CloudSendEventIT, AFileTheQuarantineDoesNotHoldStoresNoRequest)
{
    // It has the form of a SHA-256 in hex, so only its absence from the quarantine can stop the
    // workflow.
    send(QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(storeRows(), QString());
    EXPECT_TRUE(scripted->bookingInputs(CLOUD_BOOKING).isEmpty());
}

// The whole road: the sending service posts the event to the real internal
// event handler, whose workflow sends the quarantined file through the
// kernel to our module's cloud engine, loaded from its package, and on to a
// stand-in analysis service over HTTPS.
class CloudSendRoadIT : public CloudSendEventIT
{
protected:
    void SetUp() override
    {
        CloudSendEventIT::SetUp();
        if (HasFatalFailure())
            return;
        // The engine talks HTTPS to a service whose certificate comes from a test authority, so
        // that authority is written to a file and its path goes into the engine's settings.
        const QString authority = folder.filePath(QStringLiteral("authority.pem"));
        ASSERT_TRUE(testsupport::writePrivateFile(authority, pki.authority.certificate.toPem()));
        testsupport::ArchiveEntry entry;
        entry.name = QStringLiteral("engine.json");
        entry.data = QJsonDocument(QJsonObject{{QStringLiteral("kind"), tesk::ekm::cloudprotocol::kind()},
                                               {tesk::ekm::cloudprotocol::addressKey(), service.address()},
                                               {tesk::ekm::cloudprotocol::apiKeyKey(),
                                                testsupport::CloudStandIn::apiKey()},
                                               {tesk::ekm::cloudprotocol::caFileKey(), authority}})
                         .toJson();
        // The package holds a single entry, engine.json, from which the engine learns the
        // service's address, the key and the authority file.
        const updatetest::SignedPackage package = updatetest::writeEnginePackage(
            folder.filePath(QStringLiteral("package")), ACTIVE.toUtf8(), "Cloud Engine", "cloud", "engine",
            QStringLiteral("1"), {entry});
        QVariantMap result;
        QString error;
        ASSERT_TRUE(kernel.installEngine(package.descriptor, package.archive, 60000, result, error))
            << error.toStdString();
        ASSERT_TRUE(kernel.loadEngine(ACTIVE, QStringLiteral("1"), 60000, result));
        // TearDown removes the engine from the module only when this is set.
        loaded = true;
        // The core learns of the engine from the module itself.
        statusManager.removeEngineStatus(ACTIVE);
        const QVariantMap reported = scripted->moduleEngines(kernel).value(ACTIVE).toMap();
        ASSERT_EQ(reported.value(tesk::ekm::status::engineType()).toUInt(), quint32(tesk::core::CLOUD_ENGINE));
        // From here on the module's own report stands in place of the scripted status that the
        // base set-up registered.
        ekmtest::ScriptedEkm::registerEngines(statusManager, {{ACTIVE, reported}});

        workflows = std::make_unique<tesk::workflow::WorkflowManager>(factory.get());
        handler = std::make_unique<tesk::core::InternalEventHandler>(workflows.get());
        // The handler runs before the sender is made, so an event posted to it finds a working
        // receiver.
        handler->start();
        sender = std::make_unique<tesk::core::Cloud>(handler.get(), &store, quarantine.get());
        QObject::connect(&store, &CloudDb::insertCloudRequest_signal, sender.get(),
                         &tesk::core::Cloud::insertCloudRequest_slot);
        QObject::connect(&store, &CloudDb::finishCloudRequest_signal, sender.get(),
                         &tesk::core::Cloud::finishCloudRequest_slot);
        sender->start();
    }

    void TearDown() override
    {
        // TearDown also runs when SetUp gave up early, so sender and handler can be null. The
        // sender stops first because it posts to the handler, and the handler before the workflow
        // manager it uses.
        if (sender) {
            sender->waitForeverForQuit();
            sender.reset();
        }
        if (handler) {
            handler->waitForeverForQuit();
            handler.reset();
        }
        workflows.reset();
        // The module lives on for the suite's next tests.
        QString error;
        if (loaded) {
            EXPECT_TRUE(kernel.removeEngine(ACTIVE, QStringLiteral("1"), 60000, QStringLiteral("production"), error))
                << error.toStdString();
        }
        CloudSendEventIT::TearDown();
    }

    // Sending on; the first cycle after it rebuilds the waiting files from the database.
    void sendingOn()
    {
        // Both intervals are an hour, so the tests start each cycle themselves.
        sender->notify(tesk::core::CLOUD_CONFIGURATION_KEY,
                       {{"cloud_quarantine_files", true}, {"cloud_quarantine_send_freq", 3600},
                        {"cloud_query_freq", 3600}});
        tesk::runOnOwnerThread(sender.get(), [] {});
    }

    // Declared before service, whose initialiser takes the server certificate from it.
    const testsupport::TestPki pki = testsupport::makeTestPki();
    testsupport::CloudStandIn service{pki.server};
    bool loaded = false;
    std::unique_ptr<tesk::workflow::WorkflowManager> workflows;
    std::unique_ptr<tesk::core::InternalEventHandler> handler;
    std::unique_ptr<tesk::core::Cloud> sender;
};

TEST_F(CloudSendRoadIT, TheNextSendingCycleSubmitsTheWaitingFileAndTheReplyRestartsTheSendTimer)
{
    using Behaviour = testsupport::CloudStandIn::Behaviour;
    using tesk::core::CloudTestAccess;
    const struct
    {
        int progress;
        QString state;
    } cases[] = {{99, State::ANALYZING}, {100, State::FINISHED}};
    testsupport::LogCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        // The earlier case's file is being analysed or done: it is not sent again.
        const QByteArray bytes = "quarantined for the cloud, " + QByteArray::number(c.progress);
        // The progress number is part of the bytes, so the two rounds get different ids and the
        // second file counts as new.
        const QString id = quarantined(bytes);
        service.script(Behaviour::Answer, c.progress, QStringLiteral("abc"));
        // The service's list grows over both rounds, so this round's request is the one beyond
        // this count.
        const qsizetype before = service.requests().size();
        // Looks at this file's rows alone. Had the file been sent twice, two states joined by a
        // comma would never match the expected text.
        const auto requestOfFile = [&] {
            return testsupport::runSql(dbpg, QStringLiteral("SELECT string_agg(state || '|' || coalesce(cloud_data_id, ''), ',') "
                                                            "FROM cloud.request WHERE file_id = '%1'")
                                                 .arg(id));
        };
        sendingOn();
        CloudTestAccess::cycle(*sender);
        // The cycle waits for the reply before the timer runs again.
        ASSERT_TRUE(testsupport::spinUntil(
            [&] {
                // The stored state is not enough: the workflow writes it before its reply reaches
                // the sending service, so the count and the timer are awaited as well.
                return requestOfFile() == c.state + QStringLiteral("|abc") && CloudTestAccess::pending(*sender) == 0
                    && CloudTestAccess::sendTimerActive(*sender);
            },
            60000))
            << requestOfFile().toStdString();
        const QList<testsupport::TestRequest> requests = service.requests();
        ASSERT_EQ(requests.size(), before + 1);
        // After its way through the quarantine, the kernel and HTTPS the content must be
        // unchanged.
        EXPECT_EQ(requests.last().body, bytes);
        EXPECT_EQ(requests.last().path, tesk::ekm::cloudprotocol::submitPath().toUtf8());
    }
    // The key stands in the engine's settings and is sent to the service, but no log line may show
    // it.
    const QList<QString> leaks = testsupport::linesGivingAway(capture.sync(), {testsupport::CloudStandIn::apiKey()});
    // first() is evaluated only when the check fails, which is when the list has an entry.
    EXPECT_TRUE(leaks.isEmpty()) << leaks.first().toStdString();
}

// The mends through the real module: a service that never answers within the
// block's time-out, or refuses the key, ends the request "FAILED" and lets
// its file go.
TEST_F(CloudSendRoadIT, ASilentOrRefusingServiceEndsTheRequestFailed)
{
    using Behaviour = testsupport::CloudStandIn::Behaviour;
    const Behaviour behaviours[] = {Behaviour::Silent, Behaviour::RefuseKey};
    // The real kernel needs a file it holds, so that file's id replaces file-1 in the block's
    // options. The stored request still names FILE_ID, which is why the signal below shows it.
    context.m_variables.insert(QStringLiteral("file"), ekmtest::ScriptedEkm::storeFile(kernel, "cloud bound bytes"));
    for (const Behaviour behaviour : behaviours) {
        SCOPED_TRACE(int(behaviour));
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request"));
        finished.clear();
        uploading();
        service.script(behaviour);
        // 0.01 minutes: 600 ms.
        EXPECT_TRUE(cloud({{"timeout", 0.01}}));
        EXPECT_EQ(stored().state, State::FAILED);
        EXPECT_EQ(finished, QStringList{FILE_ID + QStringLiteral("=FAILED")});
        EXPECT_TRUE(store.getInProgressRequestDataIds().isEmpty());
    }
    // One request for each behaviour: with retry 1 neither the silence nor the refusal is followed
    // by another try.
    EXPECT_EQ(service.requests().size(), 2);
}

// The process update block and the status and in-progress blocks on the
// real store, kernel and module, answered as scripted.
class CloudUpdateBlocksIT : public CloudBlocksIT
{
protected:
    void SetUp() override
    {
        CloudBlocksIT::SetUp();
        if (HasFatalFailure())
            return;
        // The count of runs without an engine is kept for the whole process and not in the
        // fixture, so the entry of DATA_ID is removed before and after each test.
        tesk::core::cloudretry::removeGlobalMap(DATA_ID);
    }

    void TearDown() override
    {
        tesk::core::cloudretry::removeGlobalMap(DATA_ID);
        CloudBlocksIT::TearDown();
    }

    // DATA_ID analysing at the cloud under "abc".
    void analyzing()
    {
        // Leaves what a submission answered below 100 per cent leaves: the row in ANALYZING and an
        // entry in the in-progress list. Without the entry the update block would finish the
        // request as NOT_ANALYZED instead of polling.
        uploading();
        store.updateRequestState(DATA_ID, State::ANALYZING);
        store.addToInProgressRequestList(DATA_ID, {QString(), ACTIVE, QStringLiteral("abc")});
    }

    bool update(const QVariantMap& changes = {})
    {
        // A poll names no file. Here retry limits how many runs without a usable engine the
        // request survives.
        QVariantMap options{{"data_id", "&data"}, {"retry", 3}, {"timeout", 0.05}};
        options.insert(changes);
        return coretest::startBlock(QStringLiteral("UpdateCloudProcess"), options, context);
    }

    // Gives -1 when no count is kept, which is not the same as a count of 0.
    static int count() { return tesk::core::cloudretry::getGlobalMap(DATA_ID); }
};

TEST_F(CloudUpdateBlocksIT, EnginelessRunsAreCountedAcrossRunsUntilTheRetryLimitGivesTheRequestUp)
{
    // No engine is registered in this test. With the limit of 3 the runs count 1 and 2 and leave
    // the request alone; the third reaches the limit, fails the request and drops both its count
    // and its in-progress entry.
    analyzing();
    testsupport::LogCapture capture;
    EXPECT_FALSE(update());
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(update());
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(stored().state, State::ANALYZING);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(update());
    // One line for each of the three runs, the last included.
    EXPECT_EQ(capture.countId(3358), 3);
    EXPECT_EQ(count(), -1);
    EXPECT_EQ(stored().state, State::FAILED);
    EXPECT_EQ(finished, QStringList{FILE_ID + QStringLiteral("=FAILED")});
    EXPECT_TRUE(store.getInProgressRequestDataIds().isEmpty());
    EXPECT_TRUE(scripted->bookingInputs(CLOUD_BOOKING).isEmpty());
}

TEST_F(CloudUpdateBlocksIT, ALimitOfOneOrLessGivesUpAtTheFirstEnginelessRun)
{
    // The first run already counts 1, which is not below any of these limits, so zero and negative
    // limits act like 1.
    for (const int limit : {0, 1, -2}) {
        SCOPED_TRACE(limit);
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request"));
        finished.clear();
        analyzing();
        EXPECT_FALSE(update({{"retry", limit}}));
        EXPECT_EQ(stored().state, State::FAILED);
        EXPECT_EQ(count(), -1);
        EXPECT_EQ(finished, QStringList{FILE_ID + QStringLiteral("=FAILED")});
    }
}

TEST_F(CloudUpdateBlocksIT, TwoActiveEnginesSendNoPoll)
{
    analyzing();
    // Two engines are treated like none: the block does not choose between them, and the run goes
    // into the same count.
    activeCloudEngines({ACTIVE, QStringLiteral("nimbus_1_linux")});
    testsupport::LogCapture capture;
    EXPECT_FALSE(update());
    EXPECT_EQ(capture.countId(3358), 1);
    EXPECT_TRUE(scripted->bookingInputs(CLOUD_BOOKING).isEmpty());
    EXPECT_EQ(stored().state, State::ANALYZING);
    EXPECT_EQ(count(), 1);
}

TEST_F(CloudUpdateBlocksIT, AnAnsweredPollClearsTheCountAndALaterEnginelessRunStartsAgain)
{
    analyzing();
    EXPECT_FALSE(update());
    EXPECT_EQ(count(), 1);
    activeCloudEngines({ACTIVE});
    scripted->scriptBooking(CLOUD_BOOKING, {{"rc", 0}}, {answerWith(PROGRESS_99)});
    EXPECT_TRUE(update());
    // The answered poll removed the count, so the next run without an engine gives 1 again and not
    // 2. Only runs without an answered poll in between add up to the limit.
    EXPECT_EQ(count(), -1);
    statusManager.removeEngineStatus(ACTIVE);
    EXPECT_FALSE(update());
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(stored().state, State::ANALYZING);
}

TEST_F(CloudUpdateBlocksIT, ThePollsAnswerDecidesTheRequestsFate)
{
    struct Case
    {
        const char* result;
        QString state;
        bool invalid;
    };
    // A key error in the status fails the request whatever the progress says, even at 100.
    // Otherwise the progress decides: below 100 or absent goes on, 100 and above finishes. An
    // answer without data_id is invalid and fails.
    const Case cases[] = {
        {R"({"data_id":"abc","status":"apikey_error","process_info":{"progress_percentage":100}})", State::FAILED,
         false},
        {R"({"data_id":"abc","status":"apikey_limit_reached"})", State::FAILED, false},
        {R"({"data_id":"abc","process_info":{"progress_percentage":99}})", State::ANALYZING, false},
        {R"({"data_id":"abc","process_info":{"progress_percentage":100}})", State::FINISHED, false},
        // A service past 100 would otherwise be polled for ever.
        {R"({"data_id":"abc","process_info":{"progress_percentage":101}})", State::FINISHED, false},
        {R"({"data_id":"abc"})", State::ANALYZING, false},
        {"{}", State::FAILED, true},
        {"", State::FAILED, true},
    };
    activeCloudEngines({ACTIVE});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request"));
        store.removeFromInProgressRequestList(DATA_ID);
        finished.clear();
        scripted->reset();
        analyzing();
        scripted->scriptBooking(CLOUD_BOOKING, {{"rc", 0}}, {answerWith(QString::fromUtf8(c.result))});
        testsupport::LogCapture capture;
        EXPECT_TRUE(update());
        const CloudRequest request = stored();
        EXPECT_EQ(request.state, c.state);
        EXPECT_EQ(request.result, QString::fromUtf8(c.result));
        // Only a request still being analysed keeps its in-progress entry and sends no signal;
        // every other outcome here removes the entry and sends exactly one.
        const bool stays = c.state == State::ANALYZING;
        EXPECT_EQ(store.getInProgressRequest(DATA_ID).cloudDataId, stays ? QStringLiteral("abc") : QString());
        EXPECT_EQ(finished.size(), stays ? 0 : 1);
        EXPECT_EQ(capture.countId(3360), c.invalid ? 1 : 0);
        const QList<QString> debug = capture.linesWithId(3412);
        ASSERT_EQ(debug.size(), c.invalid ? 1 : 0);
        if (c.invalid) {
            EXPECT_TRUE(debug.first().contains(QLatin1String("proc_id=''"))) << debug.first().toStdString();
        }
        const QList<QVariantMap> booked = scripted->bookingInputs(CLOUD_BOOKING);
        ASSERT_EQ(booked.size(), 1);
        // A poll names the request by the cloud's own id and leaves the file empty; a submission
        // does the opposite.
        EXPECT_EQ(booked.first().value("task_type").toInt(), 1);
        EXPECT_EQ(booked.first().value("id").toString(), QStringLiteral("abc"));
        EXPECT_EQ(booked.first().value("engine_id").toString(), ACTIVE);
        EXPECT_EQ(booked.first().value("file_id").toString(), QString());
    }
}

TEST_F(CloudUpdateBlocksIT, TheKernelGetsTheWaitsOwnTimeOut)
{
    activeCloudEngines({ACTIVE});
    // Minutes become milliseconds without rounding to whole minutes: 1.5 gives 90000 and 0.5 gives
    // 30000.
    const struct
    {
        double minutes;
        quint64 ms;
    } cases[] = {{1.5, 90000}, {0.5, 30000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        scripted->reset();
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request"));
        analyzing();
        scripted->scriptBooking(CLOUD_BOOKING, {{"rc", 0}}, {answerWith(PROGRESS_99)});
        EXPECT_TRUE(update({{"timeout", c.minutes}}));
        const QList<QVariantMap> booked = scripted->bookingInputs(CLOUD_BOOKING);
        ASSERT_EQ(booked.size(), 1);
        EXPECT_EQ(booked.first().value("timeout").toULongLong(), c.ms);
    }
}

TEST_F(CloudUpdateBlocksIT, APollNeverAnsweredFailsTheRequestOnce)
{
    activeCloudEngines({ACTIVE});
    analyzing();
    // The engine is active, so the poll is sent; it is the missing answer that fails the request,
    // and the signal must come once although the limit of 1 is reached too.
    scripted->scriptBooking(CLOUD_BOOKING, {{"rc", 0}}, {ekmtest::EkmControl::hold()});
    // 0.01 minutes: 600 ms.
    EXPECT_TRUE(update({{"timeout", 0.01}, {"retry", 1}}));
    EXPECT_EQ(stored().state, State::FAILED);
    EXPECT_EQ(finished, QStringList{FILE_ID + QStringLiteral("=FAILED")});
    // No count stays behind for a request that is over.
    EXPECT_EQ(count(), -1);
}

TEST_F(CloudUpdateBlocksIT, ARequestNotInProgressIsFinishedNotAnalyzedOnlyOnce)
{
    // The request is stored but not listed as in progress, and no engine is active either. The run
    // counts 1: at the limit of 1 the count is dropped, at 5 it stays. In both cases the request
    // finishes as NOT_ANALYZED, and reaching the limit must not finish it again as FAILED.
    const struct
    {
        int limit;
        int countAfter;
    } cases[] = {{1, -1}, {5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request"));
        tesk::core::cloudretry::removeGlobalMap(DATA_ID);
        finished.clear();
        uploading();
        testsupport::LogCapture capture;
        EXPECT_TRUE(update({{"retry", c.limit}}));
        EXPECT_EQ(capture.countId(3357), 1);
        EXPECT_EQ(stored().state, State::NOT_ANALYZED);
        EXPECT_EQ(finished, QStringList{FILE_ID + QStringLiteral("=NOT_ANALYZED")});
        EXPECT_EQ(count(), c.countAfter);
    }
}

TEST_F(CloudUpdateBlocksIT, TheRetryMapStoresNoNegativeCount)
{
    using namespace tesk::core::cloudretry;
    // -1 is the answer for an id without a count. A negative value is therefore stored as 0, so
    // that an existing entry cannot be mistaken for a missing one.
    EXPECT_EQ(getGlobalMap(DATA_ID), -1);
    updateGlobalMap(DATA_ID, -7);
    EXPECT_EQ(getGlobalMap(DATA_ID), 0);
    updateGlobalMap(DATA_ID, 4);
    EXPECT_EQ(getGlobalMap(DATA_ID), 4);
}

TEST_F(CloudUpdateBlocksIT, TheStatusMapFollowsTheStoredRequest)
{
    struct Case
    {
        QString state;
        const char* result;
        QVariantMap expected;
    };
    // The request's own id always stands as cloud_id, even where the result carries another. The
    // result's other fields are passed on, and its status wins over the one derived from the
    // state. A text that is not JSON adds nothing, so a finished request is then just available.
    const Case cases[] = {
        {State::UPLOADING, "", {{"cloud_id", DATA_ID}, {"status", "uploading"}}},
        {State::ANALYZING, "", {{"cloud_id", DATA_ID}, {"status", "unavailable"}}},
        {State::NOT_ANALYZED, "", {{"cloud_id", DATA_ID}, {"status", "unavailable"}}},
        {State::FAILED, R"({"data_id":"abc","status":"apikey_error"})",
         {{"cloud_id", DATA_ID}, {"data_id", "abc"}, {"status", "apikey_error"}}},
        {State::FINISHED, R"({"cloud_id":"other","verdict":"clean"})",
         {{"cloud_id", DATA_ID}, {"verdict", "clean"}, {"status", "available"}}},
        {State::FINISHED, "not json", {{"cloud_id", DATA_ID}, {"status", "available"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.toStdString() + ' ' + c.result);
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM cloud.request"));
        uploading();
        store.updateRequestState(DATA_ID, c.state);
        // An empty text in the table above means that no result is stored at all, not that an
        // empty one is written.
        if (*c.result)
            store.updateResult(DATA_ID, QString::fromUtf8(c.result));
        // Without this, a run that wrote nothing would be judged by the map of the case before.
        context.m_variables.remove(QStringLiteral("out"));
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("StoreCloudStatus"),
                                         {{"cloud_id", "&data"}, {"output", "out"}}, context));
        EXPECT_EQ(context.m_variables.value(QStringLiteral("out")).toMap(), c.expected);
    }
}

TEST_F(CloudUpdateBlocksIT, AnUnknownIdIsNotFoundAndAnInstanceThatIsNoNumberMeansThisCore)
{
    const QString unknown = QStringLiteral("0123456789abcdef0123456789abcdef");
    context.m_variables.insert(QStringLiteral("unknown"), unknown);
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("StoreCloudStatus"),
                                     {{"cloud_id", "&unknown"}, {"output", "out"}}, context));
    // An unknown id is itself the key of the single entry, so there is neither a cloud_id nor a
    // status field to read.
    EXPECT_EQ(context.m_variables.value(QStringLiteral("out")).toMap(), (QVariantMap{{unknown, "Not Found"}}));

    uploading();
    // None of these names another core, so the request is found just as if the option had been
    // left out.
    for (const char* instance : {"abc", "-1", "0"}) {
        SCOPED_TRACE(instance);
        context.m_variables.insert(QStringLiteral("instance"), QString::fromLatin1(instance));
        context.m_variables.remove(QStringLiteral("out"));
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("StoreCloudStatus"),
                                         {{"cloud_id", "&data"}, {"instance_id", "&instance"}, {"output", "out"}},
                                         context));
        EXPECT_EQ(context.m_variables.value(QStringLiteral("out")).toMap().value("status").toString(),
                  QStringLiteral("uploading"));
    }
}

TEST_F(CloudUpdateBlocksIT, TheInProgressListIsWrittenAscending)
{
    testsupport::LogCapture capture;
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("StoreInProgressCloudProcesses"), {{"output", "ids"}}, context));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("ids")).toStringList(), QStringList());
    const QList<QString> debug = capture.linesWithId(3327);
    // An empty list is still written to the output and logged with its amount.
    ASSERT_EQ(debug.size(), 1);
    EXPECT_TRUE(debug.first().contains(QLatin1String("amount='0'"))) << debug.first().toStdString();

    // Ids are ordered by character code, so the capital B comes before the small letters; the
    // order of adding plays no part.
    for (const char* id : {"c", "a", "B", "b"})
        store.addToInProgressRequestList(QString::fromLatin1(id), {QString(), ACTIVE, QStringLiteral("x")});
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("StoreInProgressCloudProcesses"), {{"output", "ids"}}, context));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("ids")).toStringList(), (QStringList{"B", "a", "b", "c"}));
}

// The update cycle through the module to the stand-in service: a request the
// send left analysing is polled by each cycle until the service reports 100.
TEST_F(CloudSendRoadIT, UpdateCyclesFollowAnAnalysingRequestUntilItFinishes)
{
    using Behaviour = testsupport::CloudStandIn::Behaviour;
    using tesk::core::CloudTestAccess;
    const QString id = quarantined("quarantined for the cloud, followed");
    // 10 per cent, so the submission leaves the request in ANALYZING for the update cycles to
    // follow.
    service.script(Behaviour::Answer, 10, QStringLiteral("abc"));
    testsupport::LogCapture capture;
    sendingOn();
    CloudTestAccess::cycle(*sender);
    QString dataId;
    // The workflow runs on the handler's thread, so its result is awaited. Each try also fills
    // dataId, which is used further down.
    ASSERT_TRUE(testsupport::spinUntil([&] { return onlyRequest(&dataId) == id + QStringLiteral("=ANALYZING|abc"); },
                                       60000));
    for (const int progress : {60, 100}) {
        SCOPED_TRACE(progress);
        service.script(Behaviour::Answer, progress, QStringLiteral("abc"));
        const qsizetype before = service.requests().size();
        // This workflow runs directly and not through the sender, so the service's request count
        // can be compared straight after the call.
        coretest::runEventWorkflow(*factory, tesk::EVENT_UPDATE_CLOUD_PROCESSES);
        ASSERT_EQ(service.requests().size(), before + 1);
        // The poll asks under the cloud's id from the first answer and not under the core's data
        // id.
        EXPECT_EQ(service.requests().last().path, tesk::ekm::cloudprotocol::statusPath(QStringLiteral("abc")).toUtf8());
        EXPECT_EQ(onlyRequest(&dataId), id + (progress < 100 ? QStringLiteral("=ANALYZING|abc")
                                                              : QStringLiteral("=FINISHED|abc")));
    }
    // With the entry gone, a further update cycle has nothing left to poll.
    EXPECT_TRUE(store.getInProgressRequestDataIds().isEmpty());
    // The finish reaches the quarantine store's cache through the service's thread.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            // The capture covers the whole test, so the line is picked by the file's id and not by
            // its number alone.
            const QList<QString> removed = capture.linesWithId(4321);
            return std::any_of(removed.begin(), removed.end(), [&](const QString& line) { return line.contains(id); });
        },
        60000));

    // Points &data at the id the workflow made, in place of the fixed one from set-up.
    context.m_variables.insert(QStringLiteral("data"), dataId);
    ASSERT_TRUE(coretest::startBlock(QStringLiteral("StoreCloudStatus"), {{"cloud_id", "&data"}, {"output", "out"}},
                                     context));
    const QVariantMap status = context.m_variables.value(QStringLiteral("out")).toMap();
    EXPECT_EQ(status.value("cloud_id").toString(), dataId);
    EXPECT_EQ(status.value("data_id").toString(), QStringLiteral("abc"));
    EXPECT_EQ(status.value("process_info").toMap().value("progress_percentage").toInt(), 100);
    // The service's own status passes through; "available" stands only where the result has none.
    EXPECT_EQ(status.value("status").toString(), QStringLiteral("done")) << tesk::mapToJson(status).toStdString();
}

} // namespace cloudblocks_it
