// "StoreInCacheDb" against a started scan database on the real database
// module: after "TransferBody" in a test definition, with the body played by
// the front end's side of a local socket, and alone on prepared runs for
// the edge cases and the broker-message path.

#include "core/intake/storeincachedbblock.h"

#include "capturerun.h"
#include "scandbwithkernel.h"

#include "../coreblockrun.h"

#include "BackendMsg.pb.h"
#include "FrontendMsg.pb.h"

#include "common/foundation/logtestsupport.h"
#include "core/config/coreconfigloader.h"
#include "core/coreworkflowblockregistry.h"
#include "core/status/corestatusmanager.h"
#include "support/qtprinters.h"
#include "support/restsocketpeer.h"
#include "support/rowname.h"
#include "workflow/workflowfactory.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace storeincachedbblock_it {

using tesk::Verdict;
using tesk::core::ScanRequest;
using tesk::protocol::BackendMsg;
using tesk::protocol::FrontendMsg;

// The default data id of the helpers below, so a test names one only when it needs a second file.
const QString DATA_ID = QStringLiteral("file-1");
// A value starting with "&" names a variable of the run: "&skip" takes the value of "skip", which
// receivedFile sets to false.
const QVariantMap OPTIONS{{"origin", "rest"}, {"is_skip_hash", "&skip"}};

// A run after the intake steps: hashes, size and times of a received file.
QVariantMap receivedFile(const QString& dataId = DATA_ID)
{
    // The three times that can end up in a request differ on purpose: 1000 for the upload, 900 for
    // the receipt and 1100 for the start. A stored time therefore tells which variable it came
    // from.
    return {{"data_id", dataId},
            {"file_info.md5", "m5"},
            {"file_info.sha1", "s1"},
            {"file_info.sha256", "s256"},
            {"file_info.file_size", quint64(3)},
            {"file_info.upload_timestamp", quint64(1000)},
            {"file_info.receive_data_timestamp", quint64(900)},
            {"file_info.start_time", quint64(1100)},
            {"file_info.hash_time", qint64(5)},
            {"skip", false}};
}

// The map with the changes applied: an invalid value removes its key.
QVariantMap changed(QVariantMap map, const QVariantMap& changes)
{
    // The map is a copy, so the shared constants stay as they are. {"file_info.start_time",
    // QVariant()} takes the start time out of a run, which is how the tests play a missing
    // variable. The same helper changes options.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value().isValid())
            map.insert(it.key(), it.value());
        else
            map.remove(it.key());
    }
    return map;
}

// The fixture runs the block alone on a prepared context. A test calls start(), then reads what
// the block wrote to the run with variable(), what the scan database answers with stored(), and
// what reached the table with row().
class StoreInCacheDbIT : public intaketest::ScanDbWithKernelIT
{
protected:
    // The parameterized suites below inherit this, and GoogleTest runs it once for each suite, not
    // once for each test.
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("storeincachedb_it"), QStringLiteral("storeincachedb-core"));
    }

    bool start(const QVariantMap& variables, const QVariantMap& options = OPTIONS)
    {
        // The whole map is replaced, so a second start() in one test sees no outputs of the first.
        // Results needed later must be read before that. The database and its cache keep what the
        // first call stored.
        context.m_variables = variables;
        return coretest::startBlock(QStringLiteral("StoreInCacheDb"), options, context);
    }

    // A variable that was not written comes back as an invalid QVariant, which the tests compare
    // with QVariant().
    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    // What the scan database answers for the data id: the cached copy while there is one.
    std::unique_ptr<ScanRequest> stored(const QString& dataId = DATA_ID) const { return db->queryScanRequest(dataId); }

    // The columns of the data id's row, joined by "|" as the server prints them.
    static QString row(const QString& columns, const QString& dataId = DATA_ID)
    {
        // concat_ws leaves out NULL columns together with their separator, but keeps empty text.
        // An empty sha256 with download status 0 prints as "|0"; a NULL one would print as "0".
        return sql(
            QStringLiteral("SELECT concat_ws('|', %1) FROM scan.file WHERE data_id = '%2'").arg(columns, dataId));
    }
};

// The whole path in one run: the test plays the front end on a socket, the workflow takes in the
// body and stores it, and the capture block hands the final variables back. They are then compared
// with the reply, the table row, the cached request and the request read from the row.
TEST_F(StoreInCacheDbIT, AnUploadRegisteredAfterTransferBodyStoresEveryFieldAndReadsBack)
{
    tesk::core::CoreStatusManager status;
    services.add<tesk::core::CoreStatusManager>(&status);
    config->setResourcesPath(QFileInfo(resourceRoot()).path());
    services.add<tesk::core::CoreConfigLoader>(config.get());
    tesk::core::CoreWorkflowBlockRegistry blocks;
    // The capture block is added to the regular ones so that the test definition can use it to
    // hand the run's variables to the test.
    blocks.addBlock<intaketest::CaptureRunBlock>();
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/storeincachedbtest"), &blocks, QStringList());
    factory.setServices(&services);
    tesk::workflow::WorkflowManager manager(&factory);
    // What the rule selection would have left; the rule id is cut to 32 bits.
    manager.setAddToContext({{"internal.body_transfer_chunk_size", 1},
                             {"test.max_size", 10},
                             {"test.skip_hash", false},
                             {"test.callback", "https://hooks.example/done"},
                             {"test.sanitized_callback", "https://hooks.example/clean"},
                             {"_workflow.name", "standard"},
                             {"_workflow.rule_name", "rule-a"},
                             {"_workflow.rule_id", quint64(0x100000007)},
                             {"_workflow.user_agent", "scanner/2"},
                             {"user.id", quint32(12)}});

    const QByteArray body = "abc";
    FrontendMsg head;
    head.mutable_head()->set_method(tesk::protocol::FrontendMsg_Head::HTTP_POST);
    head.mutable_head()->set_url("/file");
    head.mutable_head()->set_source("127.0.0.1");
    // The name is sent percent-encoded and with a full path; "my file.exe" is what must reach the
    // display name.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"content-length", "3"},
                                     {"filename", "/home/user/my%20file.exe"}}) {
        auto* pair = head.mutable_head()->add_headers();
        pair->set_key(key);
        pair->set_value(value);
    }
    // The capture is one shared instance, so it is cleared before the run starts. Otherwise wait()
    // could return what an earlier run left.
    intaketest::Capture::instance().reset();
    exchangetest::SocketPair pair;
    const exchangetest::FrontendPeer peer(pair.frontend);
    // The core's end of the socket pair goes to the workflow as a number, while the test keeps the
    // front end's side.
    manager.startWorkflow(quint64(pair.takeCore()));
    ASSERT_TRUE(peer.send(head));
    // The body in one piece, then the reply with the data id and the close.
    std::optional<BackendMsg> reply;
    // The loop ends when a read brings nothing more, and after ten messages at the latest, so a
    // run that keeps sending cannot hold the test. A body request is answered with the whole body
    // marked as the last chunk; a response is kept for the checks below.
    for (int messages = 0; messages < 10; ++messages) {
        const std::optional<BackendMsg> message = peer.read(30000);
        if (!message)
            break;
        if (message->has_response())
            reply = message;
        if (!message->has_body_request())
            continue;
        FrontendMsg chunk;
        chunk.mutable_body()->set_data(body.toStdString());
        chunk.mutable_body()->set_last_chunk(true);
        ASSERT_TRUE(peer.send(chunk));
    }
    const std::optional<intaketest::Captured> run = intaketest::Capture::instance().wait();
    // The wait comes before the checks: a failed ASSERT returns at once, and the run must not
    // still be using the status manager, blocks and factory that are then destroyed.
    manager.waitForWorkflowsFinished();
    ASSERT_TRUE(run);
    ASSERT_EQ(run->mark, QStringLiteral("default"));
    ASSERT_TRUE(reply);
    const QVariantMap& variables = run->variables;
    const QString dataId = variables.value("data_id").toString();
    EXPECT_EQ(reply->response().body(), "{\"data_id\":\"" + dataId.toStdString() + "\"}");
    EXPECT_FALSE(variables.contains("allowed"));
    EXPECT_FALSE(variables.contains("cachedb.error"));

    // The hashes are worked out here from the body and not read from the run, so the row also
    // proves that the transfer hashed the right bytes.
    const auto hex = [&](QCryptographicHash::Algorithm algorithm) {
        return QString::fromLatin1(QCryptographicHash::hash(body, algorithm).toHex());
    };
    const QString md5 = hex(QCryptographicHash::Md5);
    const QString sha1 = hex(QCryptographicHash::Sha1);
    const QString sha256 = hex(QCryptographicHash::Sha256);
    // A missing variable converts to 0, so the check against 0 also catches a run that never got a
    // request id.
    const quint64 requestId = variables.value("request_id").toULongLong();
    ASSERT_NE(requestId, 0u);
    EXPECT_EQ(variables.value("request_id").typeId(), QMetaType::ULongLong);
    // These values depend on the clock, so they are taken from the run. The row must hold the same
    // ones.
    const QString uploaded = variables.value("file_info.upload_timestamp").toString();
    const QString received = variables.value("file_info.receive_data_timestamp").toString();
    const QString hashTime = variables.value("file_info.hash_time").toString();
    // The values stand in the order of the columns. Rule id 7 is what 32 bits keep of 0x100000007,
    // "f" is how PostgreSQL prints false for the hash option, and the empty entry is the download
    // URL of a file that was uploaded.
    EXPECT_EQ(row(QStringLiteral("request_id, instance_id, request_type, user_agent, upload_timestamp, verdict, "
                                 "source, rule_id, rule, user_id, md5, sha1, sha256, display_name, size, metadata, "
                                 "callback_url, sanitized_callback_url, download_url, download_status, is_skip_hash, "
                                 "current_av_verdict, receive_data_timestamp, hash_time"),
                  dataId),
              QStringList({QString::number(requestId), "300", "rest", "scanner/2", uploaded, "255", "127.0.0.1", "7",
                           "rule-a", "12", md5, sha1, sha256, "my file.exe", "3", "{}",
                           "https://hooks.example/done", "https://hooks.example/clean", "", "0", "f", "255", received,
                           hashTime})
                  .join(QLatin1Char('|')));

    // This copy still comes from the cache. The workflow, start time and allowed results are
    // checked here and not on the copy read from the row further down.
    const std::unique_ptr<ScanRequest> request = stored(dataId);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestId, requestId);
    EXPECT_EQ(request->workflow, QStringLiteral("standard"));
    EXPECT_EQ(request->displayName, QStringLiteral("my file.exe"));
    EXPECT_EQ(request->startTime, variables.value("file_info.start_time").toULongLong());
    EXPECT_EQ(request->allowedResults, tesk::getDefaultAllowedVerdicts());
    EXPECT_EQ(request->verdict, Verdict::InProgress);

    // Past the cache, from the row.
    db->clearCache();
    const std::unique_ptr<ScanRequest> fromRow = stored(dataId);
    ASSERT_TRUE(fromRow);
    EXPECT_EQ(fromRow->requestId, requestId);
    EXPECT_EQ(fromRow->displayName, QStringLiteral("my file.exe"));
    EXPECT_EQ(fromRow->sha256, sha256);
    EXPECT_EQ(fromRow->rule, QStringLiteral("rule-a"));
    EXPECT_EQ(fromRow->callbackUrl, QStringLiteral("https://hooks.example/done"));
}

TEST_F(StoreInCacheDbIT, TheHashesAreLoggedOnceStored)
{
    // The capture has to exist before the block starts, or the line would be missed. The text
    // names all three hashes and the data id. A broker message logs the same text under another
    // id, 4904.
    testsupport::LogCapture log;
    ASSERT_TRUE(start(receivedFile()));
    const QList<QString> lines = log.linesWithId(2139);
    ASSERT_EQ(lines.size(), 1);
    for (const char* part : {"DEBUG", "Hashes calculated", "dataId='file-1'", "sha256sum='s256'", "md5sum='m5'",
                             "sha1sum='s1'", "workflow_id="})
        EXPECT_TRUE(lines.first().contains(QLatin1String(part))) << part << " in " << lines.first().toStdString();
}

// Refusals drop the pending request the intake left, except for a missing origin.
struct RefusalRow
{
    // The variables and options of a row are changes to receivedFile() and OPTIONS, not full maps,
    // so a row shows just what causes the refusal.
    const char* name;
    QVariantMap variables;
    QVariantMap options;
    // The one line logged at WARNING, none when 0.
    int warning;
    // Whether the request cached before the start is still there afterwards.
    bool pendingKept;
};

void PrintTo(const RefusalRow& row, std::ostream* os)
{
    *os << row.name;
}

class StoreInCacheDbRefusalIT : public StoreInCacheDbIT, public ::testing::WithParamInterface<RefusalRow>
{
};

// Each refusal must leave no request id in the run and no row in the table. They differ in the log
// line and in what becomes of the pending request.
TEST_P(StoreInCacheDbRefusalIT, StoreNothingAndFail)
{
    const RefusalRow& param = GetParam();
    // This plays the request that the intake cached. Without it, a dropped request could not be
    // told from one that was never there.
    db->addToCache(testsupport::scanRequest(DATA_ID), false, false);
    testsupport::LogCapture log;
    EXPECT_FALSE(start(changed(receivedFile(), param.variables), changed(OPTIONS, param.options)));
    EXPECT_FALSE(context.m_variables.contains("request_id"));
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM scan.file")), QStringLiteral("0"));
    EXPECT_EQ(cachedRequest(DATA_ID) != nullptr, param.pendingKept);
    QList<QString> warnings;
    // All warnings are gathered first and the id is counted after that, so a second, unexpected
    // warning fails the test as well. The silent refusal must log none.
    for (const QString& line : log.sync()) {
        if (line.contains(QLatin1String("WARNING")))
            warnings.append(line);
    }
    ASSERT_EQ(warnings.size(), param.warning == 0 ? 0 : 1) << warnings.join(QLatin1Char('\n')).toStdString();
    if (param.warning != 0) {
        EXPECT_EQ(log.countId(quint64(param.warning)), 1);
    }
}

// The last row has a download URL but no "_download_db_updated" variable. The download test below
// sets that to true and gets its request stored.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoreInCacheDbRefusalIT,
    ::testing::Values(
        RefusalRow{"an empty origin", {}, {{"origin", ""}}, 2107, true},
        RefusalRow{"an upload the client left", {{"_transfer_not_completed", true}}, {}, 3774, false},
        RefusalRow{"a download whose row was never made", {{"url", "https://files.example/a"}},
                   {{"download_url", "&url"}}, 0, false}),
    testsupport::rowName<RefusalRow>);

// One registration of a prepared run; check looks at the stored request and
// the run's variables afterwards.
struct FieldRow
{
    const char* name;
    // As with the refusals, these are changes to the prepared run and its options, and an invalid
    // value takes a key away.
    QVariantMap variables;
    QVariantMap options;
    std::function<void(const ScanRequest&, const QVariantMap&)> check;
};

void PrintTo(const FieldRow& row, std::ostream* os)
{
    *os << row.name;
}

class StoreInCacheDbFieldsIT : public StoreInCacheDbIT, public ::testing::WithParamInterface<FieldRow>
{
};

TEST_P(StoreInCacheDbFieldsIT, FollowTheRunAndTheOptions)
{
    const FieldRow& param = GetParam();
    ASSERT_TRUE(start(changed(receivedFile(), param.variables), changed(OPTIONS, param.options)));
    const std::unique_ptr<ScanRequest> request = stored();
    // The check takes a reference, so a request that was not stored has to end the test here.
    ASSERT_TRUE(request);
    EXPECT_NE(request->requestId, 0u);
    param.check(*request, context.m_variables);
}

// The verdicts expected from the template "p.%1", whose placeholder takes a verdict's number. Just
// one p key below is true, yet two verdicts are expected, so the result is more than a list of the
// keys set to true.
const QSet<Verdict> CUSTOM_ALLOWED{Verdict::NoThreatDetected, Verdict::UnsupportedFileType};
const QVariantMap CUSTOM_VALUES{{"custom", true}, {"p.0", true}, {"p.1", false}};

// Each row changes as little as it can, so a failure points to one rule. The first two show that
// symlink_type is compared with its case: "Fast" leaves the request blocked, "fast" does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoreInCacheDbFieldsIT,
    ::testing::Values(
        FieldRow{"Fast is not a fast symlink", {}, {{"symlink_type", "Fast"}},
                 [](const ScanRequest& r, const QVariantMap&) { EXPECT_TRUE(r.blocked); }},
        FieldRow{"a fast symlink is not blocked", {}, {{"symlink_type", "fast"}},
                 [](const ScanRequest& r, const QVariantMap&) { EXPECT_FALSE(r.blocked); }},
        FieldRow{"the run's times", {}, {},
                 [](const ScanRequest& r, const QVariantMap&) {
                     // With origin "rest", each time comes from its own variable, and a run
                     // without a metadata header stores an empty JSON object.
                     EXPECT_EQ(r.receiveDataTimestamp, 900);
                     EXPECT_EQ(r.startTime, 1100u);
                     EXPECT_EQ(r.hashTime, 5);
                     EXPECT_EQ(r.metadata, QStringLiteral("{}"));
                 }},
        FieldRow{"an extracted file takes the upload time", {}, {{"origin", "extracted"}},
                 [](const ScanRequest& r, const QVariantMap&) {
                     // For this origin the upload time wins over both others: the run still holds
                     // 900 and 1100, but 1000 is stored twice.
                     EXPECT_EQ(r.requestType, QStringLiteral("extracted"));
                     EXPECT_EQ(r.receiveDataTimestamp, 1000);
                     EXPECT_EQ(r.startTime, 1000u);
                 }},
        FieldRow{"without a start time the receive time starts", {{"file_info.start_time", QVariant()}}, {},
                 [](const ScanRequest& r, const QVariantMap&) { EXPECT_EQ(r.startTime, 900u); }},
        FieldRow{"without a hash time every bit is set", {{"file_info.hash_time", QVariant()}}, {},
                 [](const ScanRequest& r, const QVariantMap&) { EXPECT_EQ(quint64(r.hashTime), ~quint64(0)); }},
        FieldRow{"an absolute name keeps its last part", {{"rest.header.filename", "/a/b/my%20file.exe"}}, {},
                 [](const ScanRequest& r, const QVariantMap&) {
                     // The name is decoded and then cut to the part after the last slash, because
                     // it starts with one.
                     EXPECT_EQ(r.displayName, QStringLiteral("my file.exe"));
                 }},
        FieldRow{"a relative name keeps its folders", {{"rest.header.filename", "dir%2Ffile"}}, {},
                 [](const ScanRequest& r, const QVariantMap&) {
                     // "%2F" decodes to a slash, but the name does not start with one, so the
                     // folder stays in it.
                     EXPECT_EQ(r.displayName, QStringLiteral("dir/file"));
                 }},
        FieldRow{"the metadata header is kept", {{"rest.header.metadata", "{\"a\":1}"}}, {},
                 [](const ScanRequest& r, const QVariantMap&) { EXPECT_EQ(r.metadata, QStringLiteral("{\"a\":1}")); }},
        FieldRow{"without a batch the origin is the type", {}, {{"origin", "batch-less"}, {"batch_id", "&batch"}},
                 [](const ScanRequest& r, const QVariantMap& after) {
                     // The batch_id option names a variable that the run does not have. The file
                     // then counts as having no batch: the type stays the origin instead of
                     // "batched", and no batch variable appears.
                     EXPECT_EQ(r.requestType, QStringLiteral("batch-less"));
                     EXPECT_TRUE(r.parentDataId.isEmpty());
                     EXPECT_FALSE(after.contains("batch"));
                 }},
        FieldRow{"custom allowed results", {{"_workflow.option_values", CUSTOM_VALUES}},
                 {{"useCustomAllowedResults", "custom"}, {"allowedResults", "p.%1"}},
                 [](const ScanRequest& r, const QVariantMap&) { EXPECT_EQ(r.allowedResults, CUSTOM_ALLOWED); }},
        FieldRow{"a template without a placeholder", {{"_workflow.option_values", CUSTOM_VALUES}},
                 {{"useCustomAllowedResults", "custom"}, {"allowedResults", "p.0"}},
                 [](const ScanRequest& r, const QVariantMap&) {
                     // Without "%1" the template cannot tell one verdict from another, so the
                     // defaults apply although "custom" is true and "p.0" exists.
                     EXPECT_EQ(r.allowedResults, tesk::getDefaultAllowedVerdicts());
                 }},
        FieldRow{"custom results switched off", {{"_workflow.option_values", CUSTOM_VALUES}},
                 {{"useCustomAllowedResults", "p.1"}, {"allowedResults", "p.%1"}},
                 [](const ScanRequest& r, const QVariantMap&) {
                     // The switch itself is looked up among the option values. "p.1" is false
                     // there, so the usable template is ignored.
                     EXPECT_EQ(r.allowedResults, tesk::getDefaultAllowedVerdicts());
                 }},
        FieldRow{"a failed transfer", {{"upload.error", "HASH"}},
                 {{"transferFailedReason", "&upload.error"}, {"out_allowed", "allowed"}, {"out_verdict", "verdict"}},
                 [](const ScanRequest& r, const QVariantMap& after) {
                     // A reason in the variable named by transferFailedReason is enough to store
                     // the request as failed, even though the run holds hashes and a size.
                     EXPECT_EQ(r.verdict, Verdict::Failed);
                     EXPECT_EQ(r.currentAvVerdict, Verdict::Failed);
                     EXPECT_TRUE(r.blocked);
                     EXPECT_EQ(after.value("allowed"), QVariant(false));
                     // The verdict is written to the run as an unsigned number. 3 is the number of
                     // Verdict::Failed, which is why the next row allows it through "p.3".
                     EXPECT_EQ(after.value("verdict"), QVariant(3u));
                 }},
        FieldRow{"a failed transfer whose verdict is allowed is still not let on",
                 {{"upload.error", "HASH"}, {"_workflow.option_values", QVariantMap{{"custom", true}, {"p.3", true}}}},
                 {{"transferFailedReason", "&upload.error"}, {"out_allowed", "allowed"},
                  {"useCustomAllowedResults", "custom"}, {"allowedResults", "p.%1"}},
                 [](const ScanRequest& r, const QVariantMap& after) {
                     // Two answers that must not be mixed up: blocked follows the allowed results,
                     // so it is false here, while the run's "allowed" variable stays false after
                     // any failed transfer.
                     EXPECT_FALSE(r.blocked);
                     EXPECT_EQ(after.value("allowed"), QVariant(false));
                 }}),
    testsupport::rowName<FieldRow>);

// Each status runs twice: first with the row and cached request that a download step leaves, then
// under a data id that has neither.
TEST_F(StoreInCacheDbIT, ADownloadsStatusDecidesItsVerdictOnTheRowTheDownloadMade)
{
    struct Row
    {
        const char* name;
        // An invalid value stands for a run without the status variable.
        QVariant status;
        Verdict verdict;
        qint32 progress;
    };
    // progress: of the request the block hands over, which the store keeps
    // when the download step's copy is no longer cached.
    const Row rows[] = {
        {"succeeded", 1, Verdict::InProgress, 100},
        {"cancelled", 4, Verdict::Cancelled, 0},
        {"timed out", 2, Verdict::Failed, 0},
        {"still running", 0, Verdict::Failed, 0},
        {"no status", QVariant(), Verdict::Failed, 0},
    };
    // The options name the variables to read, with "&", and the variables to write, without it.
    const QVariantMap options = changed(OPTIONS, {{"download_url", "&url"},
                                                  {"downloadStatus", "&status"},
                                                  {"downloadErrDetail", "&detail"},
                                                  {"out_allowed", "allowed"},
                                                  {"out_verdict", "verdict"}});
    // Raised before use, so the rows take 41 to 45 and each gets its own data id.
    quint64 requestId = 40;
    for (const Row& param : rows) {
        SCOPED_TRACE(param.name);
        const QString dataId = QStringLiteral("download-%1").arg(++requestId);
        // The download step made the row and cached the request.
        insertFile(requestId, dataId);
        ScanRequest downloaded = testsupport::scanRequest(dataId);
        downloaded.requestId = requestId;
        // The cached request carries the id of the row just made. The block must hand that id on
        // as request_id instead of drawing a new one.
        db->addToCache(downloaded, true, true);
        // "_download_db_updated" says that the row exists; without it the block refuses the
        // download. An invalid status makes changed() leave the key out.
        const QVariantMap variables = changed(receivedFile(dataId), {{"url", "https://files.example/a"},
                                                                     {"_download_db_updated", true},
                                                                     {"status", param.status},
                                                                     {"detail", "slow"}});
        ASSERT_TRUE(start(variables, options));
        const std::unique_ptr<ScanRequest> request = stored(dataId);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->verdict, param.verdict);
        EXPECT_EQ(request->currentAvVerdict, param.verdict);
        // A missing status is stored as 3, which none of the other rows uses.
        EXPECT_EQ(request->downloadStatus, param.status.isValid() ? param.status.toInt() : 3);
        EXPECT_EQ(request->downloadError, QStringLiteral("slow"));
        EXPECT_EQ(variable("request_id"), QVariant(requestId));
        // A finished download goes on with the run, so neither output is written yet. Any other
        // status settles the verdict here: "allowed" becomes false, and the row keeps its empty
        // hash and status 0.
        const bool decided = param.verdict != Verdict::InProgress;
        EXPECT_EQ(variable("allowed"), decided ? QVariant(false) : QVariant());
        EXPECT_EQ(variable("verdict"), decided ? QVariant(uint(param.verdict)) : QVariant());
        // Only a request still in progress has its row written now.
        EXPECT_EQ(row(QStringLiteral("sha256, download_status"), dataId),
                  decided ? QStringLiteral("|0") : QStringLiteral("s256|1"));

        // Nothing is cached under this id, so stored() shows the request as the block built it,
        // with 100 or 0 as its progress.
        const QString evicted = dataId + QStringLiteral("-evicted");
        ASSERT_TRUE(start(changed(variables, {{"data_id", evicted}}), options));
        EXPECT_EQ(stored(evicted)->downloadProgress, param.progress);
        EXPECT_EQ(stored(evicted)->verdict, param.verdict);
    }
}

TEST_F(StoreInCacheDbIT, ABatchIdLinksTheFileToItsBatchInThisInstance)
{
    // The batch is not const because its request id is read again further down, after the insert,
    // to check the link.
    ScanRequest batch = testsupport::scanRequest(QStringLiteral("batch-open"), QStringLiteral("batch"));
    QString error;
    db->insertBatchRequest(error, batch);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const QVariantMap options = changed(OPTIONS, {{"batch_id", "&batch_id"}});

    // The origin is still "rest", but a batch id that is set turns the stored type into "batched".
    ASSERT_TRUE(start(changed(receivedFile(), {{"batch_id", "batch-open"}}), options));
    EXPECT_EQ(variable("batch"), QVariant("batch-open"));
    // Read now, because the next start() replaces the run's variables.
    const quint64 fileId = variable("request_id").toULongLong();
    EXPECT_EQ(stored()->requestType, QStringLiteral("batched"));
    EXPECT_EQ(stored()->parentDataId, QStringLiteral("batch-open"));
    // The link joins two pairs of instance and request: the file is found by its own pair, and the
    // batch's pair is what gets compared.
    EXPECT_EQ(sql(QStringLiteral("SELECT concat_ws('|', batch_instance_id, batch_request_id) FROM scan.batch_link "
                                 "WHERE instance_id = 300 AND request_id = %1")
                      .arg(fileId)),
              QStringLiteral("300|%1").arg(batch.requestId));

    // A batch this instance does not hold: the link names request 0.
    ASSERT_TRUE(start(changed(receivedFile(QStringLiteral("file-2")), {{"batch_id", "batch-elsewhere"}}), options));
    // The unknown batch does not fail the file. The query goes by the new request id, since the
    // table now also holds the first file's link.
    EXPECT_EQ(sql(QStringLiteral("SELECT concat_ws('|', batch_instance_id, batch_request_id) FROM scan.batch_link "
                                 "WHERE request_id = %1")
                      .arg(variable("request_id").toULongLong())),
              QStringLiteral("300|0"));
}

// A duplicate data id is the one store error shown here that fails the block. Other errors let the
// run go on, as the next test shows.
TEST_F(StoreInCacheDbIT, ADataIdAlreadyStoredFailsAndLeavesTheFirstRequestAsItWas)
{
    ASSERT_TRUE(start(changed(receivedFile(), {{"rest.header.filename", "first.txt"}})));
    const quint64 first = variable("request_id").toULongLong();
    // Started after the first store, so that just the lines of the second attempt are counted.
    testsupport::LogCapture log;

    EXPECT_FALSE(start(changed(receivedFile(), {{"rest.header.filename", "second.txt"}, {"batch_id", "b"}}),
                       changed(OPTIONS, {{"batch_id", "&batch_id"}})));
    // start() put in a new set of variables, so the first run's request id cannot show up here.
    // The error variable stays unset too, because the failed block already tells the workflow.
    EXPECT_FALSE(context.m_variables.contains("request_id"));
    EXPECT_FALSE(context.m_variables.contains("cachedb.error"));
    EXPECT_FALSE(context.m_variables.contains("batch"));
    const QList<QString> lines = log.linesWithId(133);
    ASSERT_EQ(lines.size(), 1);
    for (const char* part : {"DEBUG", "ScanDb insert/update error", "reason='data_id'", "dataId='file-1'"})
        EXPECT_TRUE(lines.first().contains(QLatin1String(part))) << part << " in " << lines.first().toStdString();
    // Both the answer of the scan database and the table row must still carry the first name, so
    // the refused request may not replace the cached copy either.
    const std::unique_ptr<ScanRequest> request = stored();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestId, first);
    EXPECT_EQ(request->displayName, QStringLiteral("first.txt"));
    EXPECT_EQ(row(QStringLiteral("display_name")), QStringLiteral("first.txt"));
}

TEST_F(StoreInCacheDbIT, AnyOtherStoreErrorIsLeftForTheWorkflowAndTheRunGoesOn)
{
    // The trigger makes the server refuse every insert into scan.file with a text that the test
    // can recognize. The second script takes it away again when the scope ends, also after a
    // failed check, so later tests can insert.
    const testsupport::ScopedSql refuse(
        setup,
        QStringLiteral("CREATE FUNCTION scan.test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$; "
                       "CREATE TRIGGER test_refuse BEFORE INSERT ON scan.file FOR EACH ROW "
                       "EXECUTE FUNCTION scan.test_refuse()"),
        QStringLiteral("DROP TRIGGER IF EXISTS test_refuse ON scan.file; DROP FUNCTION IF EXISTS scan.test_refuse()"));
    // The block succeeds although nothing was stored. The workflow has to look at "cachedb.error",
    // which holds the server's text, or notice that request_id is missing.
    EXPECT_TRUE(start(changed(receivedFile(), {{"batch_id", "b"}}), changed(OPTIONS, {{"batch_id", "&batch_id"}})));
    EXPECT_TRUE(variable("cachedb.error").toString().contains(QLatin1String("refused by test")))
        << variable("cachedb.error").toString().toStdString();
    EXPECT_FALSE(context.m_variables.contains("request_id"));
    // The batch variable is held back as well, since there is no stored file to link.
    EXPECT_FALSE(context.m_variables.contains("batch"));
}

TEST_F(StoreInCacheDbIT, OnlyAChannelAndAMessageIdBothSetMakeABrokerMessage)
{
    const QVariantMap options = changed(OPTIONS, {{"channel_id", "&channel"}, {"message_id", "&message"}});
    // A zero counts as not set, just like a missing variable. The cases are a channel of 0, a
    // message of 0 and no message at all.
    const QVariantMap halves[] = {{{"channel", 0}, {"message", 9}}, {{"channel", 5}, {"message", 0}}, {{"channel", 5}}};
    int files = 0;
    for (const QVariantMap& half : halves) {
        const QString dataId = QStringLiteral("half-%1").arg(++files);
        // No request is stored under the data id: the message path would fail.
        ASSERT_TRUE(start(changed(receivedFile(dataId), half), options)) << dataId.toStdString();
        EXPECT_NE(variable("request_id").toULongLong(), 0u);
        // The broker-message path writes instance_id, so its absence shows that the ordinary path
        // ran.
        EXPECT_FALSE(context.m_variables.contains("instance_id"));
    }
    // One new row for each of the three files.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM scan.file")), QStringLiteral("3"));
}

// The same options as before plus those a broker message uses. The tests set or omit the variables
// behind them, and an option that points to nothing counts as unset.
const QVariantMap MESSAGE_OPTIONS{{"origin", "rest"},          {"is_skip_hash", "&skip"},
                                  {"channel_id", "&channel"},  {"message_id", "&message"},
                                  {"batch_id", "&batch_id"},   {"callback_url", "&callback"}};

QVariantMap brokerMessage(const QString& dataId = DATA_ID)
{
    // Channel and message are both nonzero, which selects the message path. Skip is true here,
    // unlike in receivedFile(), so a test can see that the stored request took it over.
    return changed(receivedFile(dataId), {{"channel", 5},
                                          {"message", quint64(9)},
                                          {"skip", true},
                                          {"callback", "https://hooks.example/m"},
                                          {"rest.header.filename", "/in/msg%20file"},
                                          {"_workflow.name", "from-hub"}});
}

TEST_F(StoreInCacheDbIT, ABrokerMessageCompletesTheStoredRequestAndLinksItsBatch)
{
    // The message path fills in a request that already exists, so its row has to be there first.
    insertFile(77, DATA_ID, QStringLiteral("request_type"), QStringLiteral("'rest'"));
    testsupport::LogCapture log;
    // The origin only decides the times; the stored type stays.
    ASSERT_TRUE(start(changed(brokerMessage(), {{"batch_id", "hub-batch"},
                                                {"batch_request_id", quint64(55)},
                                                {"batch_instance_id", qint64(301)}}),
                      changed(MESSAGE_OPTIONS, {{"origin", "extracted"}})));
    // The id is that of the prepared row, 77, and not a new one. This path also hands on the
    // instance, which the ordinary path does not.
    EXPECT_EQ(variable("request_id"), QVariant(quint64(77)));
    EXPECT_EQ(variable("instance_id"), QVariant(300));
    EXPECT_EQ(variable("batch"), QVariant("hub-batch"));

    const std::unique_ptr<ScanRequest> request = stored();
    ASSERT_TRUE(request);
    // The values that came with the message are taken over, but the type stays "rest" although the
    // origin option says "extracted".
    EXPECT_EQ(request->requestType, QStringLiteral("rest"));
    EXPECT_EQ(request->displayName, QStringLiteral("msg file"));
    EXPECT_EQ(request->workflow, QStringLiteral("from-hub"));
    EXPECT_EQ(request->callbackUrl, QStringLiteral("https://hooks.example/m"));
    EXPECT_TRUE(request->isSkipHash);
    // The origin still picks the time: as for an extracted file, both are the upload time of 1000,
    // not 900 and 1100.
    EXPECT_EQ(request->receiveDataTimestamp, 1000);
    EXPECT_EQ(request->startTime, 1000u);
    // Size and hashes are now in the prepared row itself and not just in the cached request.
    EXPECT_EQ(row(QStringLiteral("size, md5, sha1, sha256")), QStringLiteral("3|m5|s1|s256"));
    // The batch may belong to another instance. Its pair 301 and 55 comes from the run's
    // variables, while the file is linked under its own 300 and 77.
    EXPECT_EQ(sql(QStringLiteral("SELECT concat_ws('|', batch_instance_id, batch_request_id) FROM scan.batch_link "
                                 "WHERE instance_id = 300 AND request_id = 77")),
              QStringLiteral("301|55"));
    const QList<QString> lines = log.linesWithId(4904);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("Hashes calculated"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String("sha256sum='s256'"))) << lines.first().toStdString();
}

TEST_F(StoreInCacheDbIT, ABrokerMessageWithoutABatchInstanceLinksToThisOne)
{
    // This run has a batch id but neither batch_instance_id nor batch_request_id. The link then
    // falls back to this instance, 300, and to request 0.
    insertFile(78, DATA_ID, QStringLiteral("request_type"), QStringLiteral("'rest'"));
    ASSERT_TRUE(start(changed(brokerMessage(), {{"batch_id", "local-batch"}}), MESSAGE_OPTIONS));
    EXPECT_EQ(sql(QStringLiteral("SELECT concat_ws('|', batch_instance_id, batch_request_id) FROM scan.batch_link "
                                 "WHERE request_id = 78")),
              QStringLiteral("300|0"));
}

TEST_F(StoreInCacheDbIT, ABrokerMessageWithoutOriginOrStoredRequestFailsWritingNothing)
{
    testsupport::LogCapture log;
    // The row exists, so the empty origin is the one thing that can fail the first attempt.
    insertFile(79, DATA_ID, QStringLiteral("request_type"), QStringLiteral("'rest'"));
    EXPECT_FALSE(start(brokerMessage(), changed(MESSAGE_OPTIONS, {{"origin", ""}})));
    // The ordinary path reports a missing origin under another id, 2107.
    EXPECT_EQ(log.countId(4902), 1);
    EXPECT_FALSE(context.m_variables.contains("request_id"));

    // The second attempt has a valid origin but no request under its data id. The log capture
    // covers both attempts, which works because each reports under its own id.
    EXPECT_FALSE(start(changed(brokerMessage(QStringLiteral("never-stored")), {{"batch_id", "b"}}), MESSAGE_OPTIONS));
    const QList<QString> lines = log.linesWithId(9140);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("WARNING"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String("\"never-stored\""))) << lines.first().toStdString();
    // "cachedb.error" is in the list because this failure is told by the block's result and not
    // left to the workflow as an error text.
    for (const char* name : {"request_id", "instance_id", "batch", "cachedb.error"})
        EXPECT_FALSE(context.m_variables.contains(QLatin1String(name))) << name;
    // The failed message must not create the request it was looking for, neither in the cache nor
    // as a row.
    EXPECT_EQ(stored(QStringLiteral("never-stored")), nullptr);
    // A batch id was given, so this shows that the link is not written ahead of finding the
    // request.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM scan.batch_link")), QStringLiteral("0"));
}

} // namespace storeincachedbblock_it
