// The batch blocks against a started scan database on the real database
// module and the process-wide batch registry: opening, linking, reporting
// finished files, checking, closing and cancelling, and the status report,
// with callers of the test's making in the real user store.

#include "../coreblockrun.h"
#include "../ownscandb.h"
#include "../scandbtestaccess.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/textutils.h"
#include "core/batch/batch.h"
#include "core/batch/storebatchstatusblock.h"
#include "core/scandb/scanrequest.h"
#include "support/cannedcallers.h"
#include "support/qtprinters.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDateTime>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace batchblocks_it {

namespace {

using tesk::Verdict;
using tesk::core::Batch;
using tesk::core::ScanRequest;

// Callers by API key: the owner of the owned batches (id 2) and another
// user (id 3), both with "fetch" "read".
const QString OWNER = QStringLiteral("a2");
const QString OTHER = QStringLiteral("b3");
// User ids follow the order of the callers.add calls: SetUp adds OWNER first and OTHER second,
// which makes them 2 and 3, and the next caller a test adds becomes 4. Reordering those calls
// breaks every test that stores a batch for a given owner.
constexpr quint32 OWNER_ID = 2;
// Another core of the same database.
constexpr int OTHER_INSTANCE = 301;

const QString URL = QStringLiteral("https://hooks.example/batch");

QString newId()
{
    // Id128 gives 32 hex digits without braces or hyphens, so an id can be pasted between quotes
    // in the SQL texts below without escaping.
    return QUuid::createUuid().toString(QUuid::Id128);
}

// What one block run left.
struct BlockRun
{
    bool result = false;
    QVariantMap variables;

    // A variable the block did not set comes back as an invalid QVariant, whose toString() is
    // empty. Tests that compare with an empty code rely on that; where "not set" must be told from
    // "set to an empty text", use has().
    QVariant operator[](const QString& name) const { return variables.value(name); }
    bool has(const QString& name) const { return variables.contains(name); }
};

// Fixture for the blocks that act on a batch. A batch exists in two places here: as a row of the
// scan database and as an entry of the process-wide registry behind Batch's static functions. The
// helpers fill both, the blocks run through run(), and the tests then look at the two places
// separately, since a refused or failed step may leave them different.
class BatchBlocksIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("batchblocks_it"), QStringLiteral("batchblocks-core")); }

    // A fatal failure in here keeps the test body from running, but TearDown still runs, so m_used
    // must be usable at any point.
    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        // The callers have to be started before any is added; start() reports a failure as a text,
        // and an empty one means it worked.
        ASSERT_EQ(callers.start(manager, setup, registry), QString());
        const QStringList read{QStringLiteral("read")};
        callers.add(OWNER, QStringLiteral("owner"), {{"fetch", read}});
        callers.add(OTHER, QStringLiteral("other"), {{"fetch", read}});
        // The blocks get at the database through the services of their context, so without this
        // line a block run on the fixture's registry would have no scan database to work on.
        registry.add(db.get());
    }

    void TearDown() override
    {
        // The registry is process-wide: nothing of a test stays in it.
        QString ignored;
        // The outcome is ignored on purpose: many of these ids were already closed or cancelled by
        // their test, and some were never registered because the database refused them. No
        // database is passed, so this is about the registry entry and not about the row.
        for (const QString& id : m_used)
            Batch::cancel(nullptr, id, ignored);
    }

    // Runs one block the way a workflow would, with a context made for this run alone. An option
    // value such as "&batch" names the variable "batch" to read, while a value without "&" is
    // taken as it is. Pass services only to replace the fixture's registry for this run; the
    // objects in it must outlive the call.
    BlockRun run(const QString& type, const QVariantMap& options, const QVariantMap& variables = {},
            tesk::ServiceRegistry* services = nullptr)
    {
        tesk::workflow::WorkflowContext context;
        context.m_services = services ? services : &registry;
        context.m_variables = variables;
        const bool result = coretest::startBlock(type, options, context);
        // The variables are copied out after the block has run, so the result holds what went in
        // plus whatever the block set.
        return {result, context.m_variables};
    }

    // A batch of this instance stored, cached and registered as the open
    // block leaves it; owner 0: nobody's.
    QString openBatch(quint32 owner = 0, const QString& userData = QString())
    {
        ScanRequest batch;
        batch.requestType = QStringLiteral("batch");
        batch.dataId = newId();
        batch.userId = owner;
        batch.userData = userData;
        QString error;
        db->insertBatchRequest(error, batch);
        // EXPECT and not ASSERT: a fatal gtest assertion returns without a value and so does not
        // compile in a function that returns one. A failed insert therefore still goes on to the
        // registry and hands out the id.
        EXPECT_EQ(error, QString());
        // Registers the batch in memory, which the insert above is checked apart from.
        // Batch::fileLinkToBatch takes no database and answers from this entry alone.
        Batch::cacheBatch(batch.dataId, Verdict::InProgress);
        // Noted here so that TearDown takes the batch out of the registry even when the test fails
        // halfway.
        m_used.append(batch.dataId);
        return batch.dataId;
    }

    // A file request of this instance, cached; linked to the batch when one is given.
    QString storeFile(const QString& batchId = QString())
    {
        ScanRequest file;
        // The request type tells the two kinds of file apart: "rest" for one uploaded on its own,
        // "batched" for one that belongs to a batch.
        file.requestType = batchId.isEmpty() ? QStringLiteral("rest") : QStringLiteral("batched");
        file.dataId = newId();
        file.displayName = QStringLiteral("file-") + file.dataId.left(4);
        QString error;
        db->insertScanRequest(error, file, true);
        EXPECT_EQ(error, QString());
        // The link names the file by its data id, so the request is stored first.
        if (!batchId.isEmpty())
            db->linkToBatch(file.dataId, batchId, 0, -1);
        return file.dataId;
    }

    // The batch's stored row: verdict|blocked|open, as the server prints them.
    static QString row(const QString& batchId)
    {
        // An open batch reads "255|t|t": verdict 255 while in progress, blocked until decided, and
        // open. Closed after one infected and blocked file it reads "1|t|f", cancelled "19|t|f".
        // concat_ws leaves out NULL columns together with their separator, so a missing part in a
        // failed comparison means a NULL.
        return sql(QStringLiteral("SELECT concat_ws('|', verdict, blocked, open) FROM scan.batch WHERE data_id = '%1'")
                       .arg(batchId));
    }

    // A batch row refuses to be closed while this lives.
    std::unique_ptr<testsupport::ScopedSql> refuseClosing()
    {
        // The trigger fires before an UPDATE of a row whose user data is 'refused', so such a
        // batch can still be inserted and fails only when its end is written. The trigger is
        // dropped before the function because it depends on it. The caller must keep the returned
        // object, as the trigger goes with it.
        return std::make_unique<testsupport::ScopedSql>(
            setup,
            QStringLiteral("CREATE FUNCTION scan.test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$BEGIN RAISE EXCEPTION 'test_refuse'; END$$; "
                           "CREATE TRIGGER test_refuse BEFORE UPDATE ON scan.batch FOR EACH ROW "
                           "WHEN (NEW.user_data = 'refused') EXECUTE FUNCTION scan.test_refuse()"),
            QStringLiteral("DROP TRIGGER IF EXISTS test_refuse ON scan.batch; "
                           "DROP FUNCTION IF EXISTS scan.test_refuse()"));
    }

    // A core configuration of database mode 2 beside the scan database.
    std::unique_ptr<tesk::core::CoreConfigLoader> instanceModeConfig()
    {
        // The caller keeps the loader alive for as long as a ServiceRegistry holds the plain
        // pointer to it.
        return testsupport::coreConfigOf(files, QStringLiteral("batch-mode-2"), 2);
    }

    testsupport::CannedCallers callers;
    // Ids of the batches a test may have put into the registry. A test that lets the block open a
    // batch, or registers one by hand, has to add the id itself; openBatch does it for its own.
    QStringList m_used;
};

// --- Opening a batch ---

TEST_F(BatchBlocksIT, AnOpenedBatchIsStoredWithTheRunsFieldsRegisteredAndReadsBack)
{
    const QString id = newId();
    // Noted before the block runs, so that the batch is cleaned up even if an assertion below ends
    // the test.
    m_used.append(id);
    // Taken on both sides of the run, the two clock readings bracket the times the block may have
    // stored, which avoids comparing with an exact time.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Only the metadata is named by an option; the other fields are read from variables with fixed
    // names. The rule id is 0x100000007 on purpose: it does not fit into 32 bits, and what is
    // stored is its low half, 7. The metadata is percent-encoded and is stored decoded,
    // "tag%3Dfirst%20batch" as "tag=first batch".
    const BlockRun opened = run(QStringLiteral("StoreBatchInCacheDb"), {{"metadata", "&rest.header.metadata"}},
                           {{"batch_id", id},
                            {"source", "192.0.2.7"},
                            {"_workflow.rule_name", "rule-a"},
                            {"_workflow.rule_id", quint64(0x100000007)},
                            {"_workflow.user_agent", "scanner/2"},
                            {"_workflow.name", "standard"},
                            {"user.id", quint32(12)},
                            {"rest.header.metadata", "tag%3Dfirst%20batch"}});
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(opened.result);

    // In the expected text 300 is this instance and 255 the verdict of a batch in progress. The
    // two final "t" are the open flag and the comparison of the two timestamps, which have to be
    // equal.
    EXPECT_EQ(sql(QStringLiteral("SELECT concat_ws('|', instance_id, request_type, user_agent, source, rule_id, rule, "
                                 "user_id, user_data, verdict, open, upload_timestamp = receive_data_timestamp) "
                                 "FROM scan.batch WHERE data_id = '%1'")
                      .arg(id)),
              QStringLiteral("300|batch|scanner/2|192.0.2.7|7|rule-a|12|tag=first batch|255|t|t"));
    const qint64 received = sql(QStringLiteral("SELECT receive_data_timestamp FROM scan.batch WHERE data_id = '%1'")
                                    .arg(id))
                                .toLongLong();
    EXPECT_GE(received, before);
    EXPECT_LE(received, after);

    // Reads the batch back through the database object, which also shows fields the SQL above does
    // not select: the workflow name, the start time and the allowed verdicts.
    const std::unique_ptr<ScanRequest> batch = db->getScanBatch(id);
    ASSERT_TRUE(batch);
    EXPECT_NE(batch->requestId, 0u);
    EXPECT_EQ(batch->workflow, QStringLiteral("standard"));
    EXPECT_GE(batch->startTime, quint64(before));
    EXPECT_LE(batch->startTime, quint64(after));
    EXPECT_EQ(batch->allowedResults, tesk::getDefaultAllowedVerdicts());
    // Registered: a file can be linked.
    EXPECT_EQ(Batch::fileLinkToBatch(id), Batch::DONE);
}

TEST_F(BatchBlocksIT, TheAllowedVerdictsOfABatchFollowTheSwitchAndTheKeyTemplate)
{
    const QSet<Verdict> defaults = tesk::getDefaultAllowedVerdicts();
    // Pins the defaults, as the cases below mean something only if the custom set differs from
    // them: verdict 1 is not among the defaults, so a block that ignored the switch would fail the
    // last case.
    ASSERT_EQ(defaults, (QSet<Verdict>{Verdict(0), Verdict(7), Verdict(18), Verdict(21), Verdict(23), Verdict(1014)}));
    // "custom" and "off" are the names useCustomAllowedResults points to, and the "v_" names are
    // what the template "v_%1" becomes once a number is filled in. They reach the block as one map
    // under "_workflow.option_values", not as variables of their own.
    const QVariantMap values{{"custom", true}, {"off", false}, {"v_1", true}, {"v_2", false}, {"v_300", true}};
    struct Case
    {
        const char* what;
        QVariantMap options;
        QSet<Verdict> allowed;
    };
    // Custom verdicts need both the switch on and a template containing %1; if either is missing,
    // the defaults stay. In the last case v_1 is true and allows 1, v_2 is false and allows
    // nothing, v_300 is never asked for, and 23 (UnsupportedFileType) is added although no v_23
    // exists.
    const Case cases[] = {
        {"no switch", {{"allowedResults", "v_%1"}}, defaults},
        {"the switch off", {{"useCustomAllowedResults", "off"}, {"allowedResults", "v_%1"}}, defaults},
        {"an empty template", {{"useCustomAllowedResults", "custom"}, {"allowedResults", ""}}, defaults},
        {"no template", {{"useCustomAllowedResults", "custom"}}, defaults},
        {"a template without %1", {{"useCustomAllowedResults", "custom"}, {"allowedResults", "v_1"}}, defaults},
        // 300 lies beyond the numbers a template is filled with; 23 always.
        {"the switch on", {{"useCustomAllowedResults", "custom"}, {"allowedResults", "v_%1"}},
         {Verdict(1), Verdict::UnsupportedFileType}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case opens a batch of its own, because the data id is what the batch is read back
        // by.
        const QString id = newId();
        m_used.append(id);
        ASSERT_TRUE(run(QStringLiteral("StoreBatchInCacheDb"), c.options,
                        {{"batch_id", id}, {"_workflow.option_values", values}})
                        .result);
        const std::unique_ptr<ScanRequest> batch = db->getScanBatch(id);
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->allowedResults, c.allowed);
    }
}

TEST_F(BatchBlocksIT, MetadataIsCutTo1024CharactersBeforeItIsDecoded)
{
    struct Case
    {
        const char* what;
        QString metadata;
        QString stored;
    };
    // The first case tells the order of the two steps: cutting "a%20b" plus 1995 x to 1024
    // characters leaves 5 + 1019, which decodes to 1022 characters. Decoding first would leave
    // 1021 x instead of 1019. In the second case 1022 x and "%2" make up the 1024, and the "0" is
    // lost.
    const Case cases[] = {
        {"2000 characters", QStringLiteral("a%20b") + QString(1995, QLatin1Char('x')),
         QStringLiteral("a b") + QString(1019, QLatin1Char('x'))},
        // The cut splits the escape, which then stays as it is.
        {"an escape across the cut", QString(1022, QLatin1Char('x')) + QStringLiteral("%20"),
         QString(1022, QLatin1Char('x')) + QStringLiteral("%2")},
        {"UTF-8 escapes", QStringLiteral("caf%C3%A9"), QStringLiteral("café")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = newId();
        m_used.append(id);
        ASSERT_TRUE(run(QStringLiteral("StoreBatchInCacheDb"), {{"metadata", "&meta"}},
                        {{"batch_id", id}, {"meta", c.metadata}})
                        .result);
        // Checked in the row and through the database object, so that a difference between what is
        // stored and what is handed out shows up.
        EXPECT_EQ(sql(QStringLiteral("SELECT user_data FROM scan.batch WHERE data_id = '%1'").arg(id)), c.stored);
        EXPECT_EQ(db->getScanBatch(id)->userData, c.stored);
    }
}

TEST_F(BatchBlocksIT, ARunWithoutItsVariablesStillStoresABatchOfEmptyTextsAndZeroIds)
{
    // The batch is stored under an empty id, and that is the entry TearDown has to cancel.
    m_used.append(QString());
    ASSERT_TRUE(run(QStringLiteral("StoreBatchInCacheDb"), {}).result);
    // Seven values and six separators: all the texts are there but empty, and both ids are 0. As
    // concat_ws skips NULL, a column left NULL would cost a separator, so the comparison also
    // proves that empty texts are stored and not NULL. Without a WHERE the query counts on this
    // being the only batch in the table.
    EXPECT_EQ(sql(QStringLiteral("SELECT concat_ws('|', data_id, user_agent, source, rule_id, rule, user_id, "
                                 "user_data) FROM scan.batch")),
              QStringLiteral("|||0||0|"));
}

TEST_F(BatchBlocksIT, ABatchTheDatabaseRefusesIsNeitherRegisteredNorLeftCached)
{
    // A check constraint makes the INSERT itself fail, unlike the trigger of refuseClosing(),
    // which lets the insert pass. Its name appears in the database's error text, which is how the
    // test recognises that text in the log line.
    const testsupport::ScopedSql refuse(
        setup, QStringLiteral("ALTER TABLE scan.batch ADD CONSTRAINT test_refuse CHECK (user_data <> 'refused')"),
        QStringLiteral("ALTER TABLE scan.batch DROP CONSTRAINT IF EXISTS test_refuse"));
    const QString id = newId();
    // The block is expected not to register the batch; should it do so after all, the entry still
    // does not leak into the next test.
    m_used.append(id);
    // The capture has to exist before the run, as it is asked for the lines written meanwhile.
    testsupport::LogCapture capture;
    EXPECT_FALSE(run(QStringLiteral("StoreBatchInCacheDb"), {{"metadata", "&meta"}},
                     {{"batch_id", id}, {"meta", "refused"}})
                     .result);
    const QList<QString> warned = capture.linesWithId(2384);
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned.first().contains(id)) << warned.first().toStdString();
    EXPECT_TRUE(warned.first().contains(QLatin1String("test_refuse"))) << warned.first().toStdString();
    // The refusal must leave no trace in any of the places a batch can live: not in the registry,
    // not in the database object's cache, and not as a row. An entry left in the registry would
    // accept files for a batch that has no row.
    EXPECT_EQ(Batch::fileLinkToBatch(id), Batch::NOT_REGISTERED);
    EXPECT_EQ(db->getScanBatch(id), nullptr);
    EXPECT_FALSE(tesk::core::ScanDbTestAccess::cachedIds(*db).contains(id));
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM scan.batch")), QStringLiteral("0"));
}

// --- Linking files and reporting them finished ---

TEST_F(BatchBlocksIT, AFileIsLinkedToAnOpenBatchAndRefusedByAClosedOne)
{
    // The block takes the names of its result variables from the options: "linked" for success,
    // "link_error" for an error. "batchAlreadyClosed" is not configurable; the block sets it under
    // that fixed name.
    const QVariantMap options{{"data_id", "&data_id"}, {"batch_id", "&batch"}, {"error", "link_error"},
                              {"output", "linked"}};
    struct Case
    {
        const char* what;
        // How the batch ends before the link: none, close or cancel.
        const char* end;
    };
    const Case cases[] = {{"open", ""}, {"closed", "close"}, {"cancelled", "cancel"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString batchId = openBatch();
        const QString end = QString::fromLatin1(c.end);
        QString error;
        if (end == QLatin1String("close")) {
            ASSERT_EQ(Batch::close(db.get(), batchId, error), Batch::DONE);
        } else if (end == QLatin1String("cancel")) {
            ASSERT_EQ(Batch::cancel(db.get(), batchId, error), Batch::DONE);
        }
        // The file is stored after the batch has ended, so in the closed and cancelled cases it
        // comes too late for its batch.
        const QString fileId = storeFile();
        // One capture for each case, so that the line of the closed batch is not counted again for
        // the cancelled one.
        testsupport::LogCapture capture;
        const BlockRun linked = run(QStringLiteral("LinkLocalFileToBatch"), options, {{"data_id", fileId}, {"batch", batchId}});
        // A refused link does not fail the block. The workflow learns of it from
        // "batchAlreadyClosed" being set and the output being absent, while the error variable
        // stays unset in all three cases.
        EXPECT_TRUE(linked.result);
        EXPECT_FALSE(linked.has("link_error"));
        if (end.isEmpty()) {
            EXPECT_EQ(linked["linked"], QVariant(true));
            EXPECT_FALSE(linked.has("batchAlreadyClosed"));
            EXPECT_EQ(capture.countId(3611), 0);
            EXPECT_TRUE(db->queryScanRequest(fileId));
            // One pending file: the batch closes only after its report.
            EXPECT_EQ(Batch::close(db.get(), batchId, error), Batch::UNCHANGED);
            // Reports the one file linked above; after that the same close call that just returned
            // UNCHANGED returns DONE.
            EXPECT_EQ(Batch::fileDoneInBatch(batchId, Verdict::NoThreatDetected, false), 0);
            EXPECT_EQ(Batch::close(db.get(), batchId, error), Batch::DONE);
        } else {
            EXPECT_FALSE(linked.has("linked"));
            EXPECT_EQ(linked["batchAlreadyClosed"], QVariant(true));
            const QList<QString> lines = capture.linesWithId(3611);
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines.first().contains(batchId) && lines.first().contains(fileId))
                << lines.first().toStdString();
            // The refused file is also dropped from the cache, whereas after a successful link it
            // can still be queried.
            EXPECT_FALSE(tesk::core::ScanDbTestAccess::cachedIds(*db).contains(fileId));
        }
    }
}

TEST_F(BatchBlocksIT, AFileWithoutBatchIsLinkedNowhere)
{
    const QString batchId = openBatch();
    // An empty batch id means there is nothing to link. It is not treated as an unknown or closed
    // batch, so the block succeeds and sets neither the output nor "batchAlreadyClosed".
    const BlockRun linked = run(QStringLiteral("LinkLocalFileToBatch"),
                           {{"data_id", "&data_id"}, {"batch_id", "&batch"}, {"error", "e"}, {"output", "linked"}},
                           {{"data_id", storeFile()}, {"batch", QString()}});
    EXPECT_TRUE(linked.result);
    EXPECT_FALSE(linked.has("linked"));
    EXPECT_FALSE(linked.has("batchAlreadyClosed"));
    // The open batch got no file.
    QString error;
    EXPECT_EQ(Batch::close(db.get(), batchId, error), Batch::DONE);
}

TEST_F(BatchBlocksIT, AFinishedFileIsReportedWithItsVerdictAndAsBlockedUnlessAllowed)
{
    struct Case
    {
        const char* what;
        QVariant allowed;
        QVariant verdict;
        QString row;
    };
    // The expected rows show the flag turned round: allowed true becomes blocked "f", allowed
    // false becomes "t". For 0x10001 the low 16 bits are 1, so the row begins with 1.
    const Case cases[] = {
        {"an allowed clean file", true, 0, QStringLiteral("0|f|f")},
        {"a blocked suspicious file", false, 2, QStringLiteral("2|t|f")},
        // Only the low 16 bits of the number are the verdict.
        {"a verdict beyond 16 bits", false, 0x10001, QStringLiteral("1|t|f")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString batchId = openBatch();
        // Linked straight in the registry, without a file request: the report block is given only
        // the batch id, the flag and the verdict, and needs no stored file.
        ASSERT_EQ(Batch::fileLinkToBatch(batchId), Batch::DONE);
        EXPECT_TRUE(run(QStringLiteral("SetFileDoneInBatch"),
                        {{"batch_id", "&batch"}, {"file_allowed", "&allowed"}, {"file_verdict", "&verdict"}},
                        {{"batch", batchId}, {"allowed", c.allowed}, {"verdict", c.verdict}})
                        .result);
        QString error;
        // The row is read after the close, when it shows the reported verdict and blocked flag and
        // the open flag is "f".
        ASSERT_EQ(Batch::close(db.get(), batchId, error), Batch::DONE);
        EXPECT_EQ(row(batchId), c.row);
    }
    // A batch the registry does not hold: nothing happens, still true.
    EXPECT_TRUE(run(QStringLiteral("SetFileDoneInBatch"),
                    {{"batch_id", "&batch"}, {"file_allowed", false}, {"file_verdict", 3}}, {{"batch", newId()}})
                    .result);
}

TEST_F(BatchBlocksIT, InDatabaseModeTwoAFinishedFileIsNotReportedToThisInstancesRegistry)
{
    const std::unique_ptr<tesk::core::CoreConfigLoader> modeTwo = instanceModeConfig();
    // A registry of its own, holding the same database and the mode 2 configuration, so that the
    // other tests' registry keeps its mode. It stores plain pointers; modeTwo is declared before
    // it and so outlives it.
    tesk::ServiceRegistry services;
    services.add(db.get());
    services.add(modeTwo.get());
    const QString batchId = openBatch();
    ASSERT_EQ(Batch::fileLinkToBatch(batchId), Batch::DONE);
    testsupport::LogCapture capture;
    EXPECT_TRUE(run(QStringLiteral("SetFileDoneInBatch"),
                    {{"batch_id", "&batch"}, {"file_allowed", true}, {"file_verdict", 0}}, {{"batch", batchId}},
                    &services)
                    .result);
    // The block still returns true, and the warning naming the batch is the only sign that the
    // report was not counted.
    const QList<QString> warned = capture.linesWithId(9172);
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned.first().contains(batchId)) << warned.first().toStdString();
    QString error;
    // The linked file is still pending as far as the registry knows, so the batch cannot be
    // closed. Had the report been counted, this would return DONE.
    EXPECT_EQ(Batch::close(db.get(), batchId, error), Batch::UNCHANGED);
}

// --- The batch id, the check of an upload's batch, closing and cancelling ---

TEST_F(BatchBlocksIT, TheBatchIdIsHandedBackAsAOneEntryMap)
{
    // The id is read from the variable "batch_id" directly; only the name of the output is an
    // option.
    EXPECT_EQ(run(QStringLiteral("StoreBatchId"), {{"output", "reply"}}, {{"batch_id", "abc"}})["reply"],
              QVariant(QVariantMap{{"batch_id", "abc"}}));
    const BlockRun none = run(QStringLiteral("StoreBatchId"), {{"output", "reply"}});
    EXPECT_TRUE(none.result);
    // The key is kept even when there is no id: the reply is a map with an empty text, not an
    // empty map.
    EXPECT_EQ(none["reply"], QVariant(QVariantMap{{"batch_id", QString()}}));
}

TEST_F(BatchBlocksIT, AnUploadsBatchMustBeAnOpenBatchOfThisInstance)
{
    const QString open = openBatch();
    const QString closed = openBatch();
    const QString cancelled = openBatch();
    QString error;
    ASSERT_EQ(Batch::close(db.get(), closed, error), Batch::DONE);
    ASSERT_EQ(Batch::cancel(db.get(), cancelled, error), Batch::DONE);
    const QString foreign = newId();
    // Stored as a row only and not registered, with the other core's instance id. The empty third
    // and fourth arguments leave out the additional column, which the owner test further down uses
    // to set user_id.
    insertBatch(900, foreign, QString(), QString(), OTHER_INSTANCE);
    const QString file = storeFile();
    const std::unique_ptr<tesk::core::CoreConfigLoader> modeTwo = instanceModeConfig();
    tesk::ServiceRegistry instanceMode;
    instanceMode.add(db.get());
    instanceMode.add(modeTwo.get());

    struct Case
    {
        const char* what;
        QString id;
        tesk::ServiceRegistry* services;
        // Empty: passes.
        QString code;
        int logId;
    };
    // An ended batch, a file and an unknown id all get the same code and log line, so the caller
    // cannot tell them apart. The foreign batch is refused for its instance in the normal mode,
    // and the same batch passes in database mode 2.
    const Case cases[] = {
        {"an open batch", open, nullptr, {}, 0},
        {"a closed batch", closed, nullptr, QStringLiteral("NOT_FOUND"), 2383},
        {"a cancelled batch", cancelled, nullptr, QStringLiteral("NOT_FOUND"), 2383},
        {"a file's data id", file, nullptr, QStringLiteral("NOT_FOUND"), 2383},
        {"an unknown id", newId(), nullptr, QStringLiteral("NOT_FOUND"), 2383},
        {"another instance's batch", foreign, nullptr, QStringLiteral("INSTANCE_MISMATCHED"), 4374},
        {"another instance's batch in database mode 2", foreign, &instanceMode, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture capture;
        const BlockRun checked = run(QStringLiteral("CheckBatch"), {{"batch_id", "&batch"}, {"error", "batch_error"}},
                                {{"batch", c.id}}, c.services);
        // Unlike closing and cancelling, this block fails on a refusal, which stops the upload;
        // the code tells why.
        EXPECT_EQ(checked.result, c.code.isEmpty());
        EXPECT_EQ(checked["batch_error"].toString(), c.code);
        // Both log ids are looked at in every case: the expected one must appear exactly once and
        // the other not at all. A logId of 0 matches neither, so a passing case must log neither
        // line.
        for (const int id : {2383, 4374}) {
            const QList<QString> lines = capture.linesWithId(id);
            ASSERT_EQ(lines.size(), id == c.logId ? 1 : 0) << id;
            if (!lines.isEmpty()) {
                EXPECT_TRUE(lines.first().contains(c.id)) << lines.first().toStdString();
            }
        }
    }
    // Without "error" the code goes under the empty name.
    const BlockRun unnamed = run(QStringLiteral("CheckBatch"), {{"batch_id", "&batch"}}, {{"batch", closed}});
    EXPECT_FALSE(unnamed.result);
    EXPECT_EQ(unnamed[QString()], QVariant(QStringLiteral("NOT_FOUND")));
}

TEST_F(BatchBlocksIT, AnUploadsBatchIsFoundOpenBeforeItsOwnerIsCheckedAndTheOwnerBeforeTheInstance)
{
    const QString closed = openBatch(OWNER_ID);
    QString error;
    ASSERT_EQ(Batch::close(db.get(), closed, error), Batch::DONE);
    const QString foreign = newId();
    insertBatch(902, foreign, QStringLiteral("user_id"), QString::number(OWNER_ID), OTHER_INSTANCE);
    // Each batch breaks two rules at once for the caller OTHER, and the code tells which was
    // checked first. The closed one is ended and somebody else's: NOT_FOUND, so being open comes
    // before the owner. The foreign one is somebody else's and of another instance:
    // APIKEY_INVALID, so the owner comes before the instance.
    const std::pair<QString, QString> checks[] = {
        {closed, QStringLiteral("NOT_FOUND")},
        {foreign, QStringLiteral("APIKEY_INVALID")},
    };
    for (const auto& [batchId, code] : checks) {
        SCOPED_TRACE(code.toStdString());
        const BlockRun checked = run(QStringLiteral("CheckBatch"), {{"batch_id", "&batch"}, {"error", "batch_error"}},
                                     {{"batch", batchId}, {"rest.header.apikey", OTHER}});
        EXPECT_FALSE(checked.result);
        EXPECT_EQ(checked["batch_error"].toString(), code);
    }
}

TEST_F(BatchBlocksIT, ABatchClosesOnceItsLastFileHasFinishedAndOnlyOnce)
{
    const QString batchId = openBatch();
    ASSERT_EQ(Batch::fileLinkToBatch(batchId), Batch::DONE);
    const QVariantMap options{{"batch_id", "&batch"}, {"error", "batch_error"}};
    const QVariantMap variables{{"batch", batchId}};

    // Trying to close too early is no failure of the block: it returns true, puts IN_PROGRESS into
    // the error variable and leaves the row as it was, so the workflow can try again later.
    const BlockRun pending = run(QStringLiteral("CloseBatch"), options, variables);
    EXPECT_TRUE(pending.result);
    EXPECT_EQ(pending["batch_error"], QVariant(QStringLiteral("IN_PROGRESS")));
    EXPECT_EQ(row(batchId), QStringLiteral("255|t|t"));

    // The file's verdict and its blocked flag become those of the batch: Infected is 1, which
    // gives the row "1|t|f" after the close.
    ASSERT_EQ(Batch::fileDoneInBatch(batchId, Verdict::Infected, true), 0);
    const BlockRun closed = run(QStringLiteral("CloseBatch"), options, variables);
    EXPECT_TRUE(closed.result);
    EXPECT_FALSE(closed.has("batch_error"));
    EXPECT_EQ(row(batchId), QStringLiteral("1|t|f"));
    // Closing queues nothing for eviction.
    EXPECT_FALSE(tesk::core::ScanDbTestAccess::evictionQueue(*db).contains(batchId));

    // The second close reports CLOSED and not "404": an ended batch is still told apart from an id
    // that was never a batch.
    EXPECT_EQ(run(QStringLiteral("CloseBatch"), options, variables)["batch_error"], QVariant(QStringLiteral("CLOSED")));
}

TEST_F(BatchBlocksIT, ACancelledBatchEndsWithFilesPendingAndIsQueuedForEviction)
{
    const QString batchId = openBatch();
    ASSERT_EQ(Batch::fileLinkToBatch(batchId), Batch::DONE);
    const QVariantMap options{{"batch_id", "&batch"}, {"error", "batch_error"}};
    // The linked file has not been reported, which would hold up a close with IN_PROGRESS, but a
    // cancel does not wait for it.
    const BlockRun cancelled = run(QStringLiteral("CancelBatch"), options, {{"batch", batchId}});
    EXPECT_TRUE(cancelled.result);
    EXPECT_FALSE(cancelled.has("batch_error"));
    EXPECT_EQ(row(batchId), QStringLiteral("19|t|f"));
    // This is where cancelling differs from closing, which leaves the eviction queue alone.
    EXPECT_TRUE(tesk::core::ScanDbTestAccess::evictionQueue(*db).contains(batchId));
    // The file's later report does not bring it back.
    EXPECT_EQ(Batch::fileDoneInBatch(batchId, Verdict::NoThreatDetected, false), Batch::FILE_OF_UNKNOWN_BATCH);
    EXPECT_EQ(run(QStringLiteral("CancelBatch"), options, {{"batch", batchId}})["batch_error"],
              QVariant(QStringLiteral("CLOSED")));

    // A batch waiting for its callback stays cached for it.
    const QString waiting = openBatch();
    quint32 pendingFiles = 0;
    // Once a callback URL is set, the cancelled batch is still needed to serve the callback, so it
    // must not be queued for eviction.
    ASSERT_EQ(Batch::setCloseCallback(db.get(), waiting, URL, pendingFiles), Batch::DONE);
    ASSERT_TRUE(run(QStringLiteral("CancelBatch"), options, {{"batch", waiting}}).result);
    EXPECT_FALSE(tesk::core::ScanDbTestAccess::evictionQueue(*db).contains(waiting));
}

TEST_F(BatchBlocksIT, OnlyTheOwnerEndsOrAddsToAnOwnedBatchAndAnyoneOneWithoutOwner)
{
    const QString foreign = newId();
    insertBatch(901, foreign, QString(), QString(), OTHER_INSTANCE);
    // The foreign batch is registered in this process as well. Otherwise the link check at the end
    // of the loop would fail for want of an entry, and not show that the refused block had left
    // the batch open.
    Batch::cacheBatch(foreign, Verdict::InProgress);
    m_used.append(foreign);
    struct Case
    {
        const char* what;
        // Whose batch; -1: the other instance's, nobody's.
        int owner;
        // The caller's API key; empty: no credential.
        QString caller;
        QString code;
    };
    // A missing credential and a wrong one have different codes, and a key nobody has counts as a
    // wrong one. A batch without owner (id 0) can be ended by anyone, with or without a key.
    const Case cases[] = {
        {"an owned batch without credential", int(OWNER_ID), QString(), QStringLiteral("APIKEY_MISSING")},
        {"an owned batch and another user's key", int(OWNER_ID), OTHER, QStringLiteral("APIKEY_INVALID")},
        {"an owned batch and a key nobody has", int(OWNER_ID), QStringLiteral("ffff"), QStringLiteral("APIKEY_INVALID")},
        {"an owned batch and its owner's key", int(OWNER_ID), OWNER, {}},
        {"a batch without owner and no credential", 0, QString(), {}},
        {"a batch without owner and a key", 0, OTHER, {}},
        {"another instance's batch", -1, QString(), QStringLiteral("INSTANCE_MISMATCHED")},
    };
    // "CheckBatch" vets an upload's batch: it ends nothing and fails on a refusal.
    for (const char* type : {"CloseBatch", "CancelBatch", "CheckBatch"}) {
        // The std::string makes this compare the characters; two const char pointers would be
        // compared by address.
        const bool checking = type == std::string("CheckBatch");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(type) + ": " + c.what);
            // A batch for each case, since a permitted close or cancel uses it up. The foreign one
            // can be shared because all three blocks refuse it.
            const QString batchId = c.owner < 0 ? foreign : openBatch(quint32(c.owner));
            QVariantMap variables{{"batch", batchId}};
            // No credential means that the variable is absent, not that it is an empty text.
            if (!c.caller.isEmpty())
                variables.insert("rest.header.apikey", c.caller);
            const BlockRun ended = run(QString::fromLatin1(type), {{"batch_id", "&batch"}, {"error", "batch_error"}},
                                  variables);
            // CloseBatch and CancelBatch return true even when they refuse, with the reason in the
            // error variable; CheckBatch returns false. So OTHER closing OWNER's batch gives true
            // and APIKEY_INVALID, while checking it gives false and the same code.
            EXPECT_EQ(ended.result, !checking || c.code.isEmpty());
            EXPECT_EQ(ended["batch_error"].toString(), c.code);
            // Whether a file can still be linked shows if the batch is alive. It must be after a
            // check and after a refusal, and must not be after a permitted close or cancel.
            EXPECT_EQ(Batch::fileLinkToBatch(batchId) == Batch::DONE, checking || !c.code.isEmpty());
        }
        // An explicit session id names the caller as well.
        const QString batchId = openBatch(OWNER_ID);
        // The "session_id" option points to a variable holding the owner's key, and
        // "rest.header.apikey" is not set at all, so the caller can only have come from that
        // option.
        const BlockRun named = run(QString::fromLatin1(type), {{"batch_id", "&batch"}, {"error", "batch_error"},
                                                               {"session_id", "&session"}},
                                   {{"batch", batchId}, {"session", OWNER}});
        EXPECT_TRUE(named.result) << type;
        EXPECT_FALSE(named.has("batch_error")) << type;
    }
}

TEST_F(BatchBlocksIT, AnUnknownIdOrAFilesDataIdIsNoBatchToEnd)
{
    // The second id does exist as a scan request, but not as a batch, and is answered just like
    // one that does not exist.
    for (const QString& id : {newId(), storeFile()}) {
        for (const char* type : {"CloseBatch", "CancelBatch"}) {
            SCOPED_TRACE(type);
            const BlockRun ended =
                run(QString::fromLatin1(type), {{"batch_id", "&batch"}, {"error", "batch_error"}}, {{"batch", id}});
            EXPECT_TRUE(ended.result);
            EXPECT_EQ(ended["batch_error"], QVariant(QStringLiteral("404")));
        }
    }
}

TEST_F(BatchBlocksIT, AFinalizationTheDatabaseRefusesFailsTheBlockWithTheErrorVariableUntouched)
{
    // Held in a variable for the whole test, since the trigger is dropped as soon as the object
    // goes.
    const auto refuse = refuseClosing();
    for (const char* type : {"CloseBatch", "CancelBatch"}) {
        SCOPED_TRACE(type);
        const QString batchId = openBatch(0, QStringLiteral("refused"));
        const BlockRun ended = run(QString::fromLatin1(type), {{"batch_id", "&batch"}, {"error", "batch_error"}},
                              {{"batch", batchId}});
        // A database error is told differently from a refusal: the block itself fails and no code
        // is set, whereas a refusal returns true with a code.
        EXPECT_FALSE(ended.result);
        EXPECT_FALSE(ended.has("batch_error"));
        // The row still says open although the registry has given the batch up, so from here on
        // the two no longer agree and no file can be added to it.
        EXPECT_EQ(row(batchId), QStringLiteral("255|t|t"));
        // Out of the registry all the same.
        EXPECT_EQ(Batch::fileLinkToBatch(batchId), Batch::NOT_REGISTERED);
    }
}

// --- The status report ---

class BatchStatusIT : public BatchBlocksIT
{
protected:
    // Runs the status block with every option bound to a variable. A test leaves out "first" or
    // "size" to get the default for it; the error messages name the options, "first_index" and
    // "page_size", not these variables.
    BlockRun status(const QVariantMap& variables)
    {
        return run(QStringLiteral("StoreBatchStatus"),
                   {{"input", "&batch"}, {"output", "report"}, {"error", "batch_error"},
                    {"first_index", "&first"}, {"page_size", "&size"}},
                   variables);
    }

    // If there is no report, this yields an empty map and not an error, so tests check "report" or
    // "batch_error" as well.
    static QVariantMap filesOf(const BlockRun& run) { return run["report"].toMap().value("batch_files").toMap(); }
};

TEST_F(BatchStatusIT, TheReportListsOnePageOfTheFilesAndCountsThemAll)
{
    const QString batchId = openBatch();
    QStringList files;
    for (int i = 0; i < 3; ++i)
        files << storeFile(batchId);
    struct Case
    {
        const char* what;
        QVariantMap page;
        quint64 first;
        quint64 size;
        int listed;
    };
    // With three files, a page starting at 2 with size 2 holds only the file at index 2, and one
    // starting at 1 with size 10 holds two. An absent size and a size of 0 both mean 50. An index
    // past the end is no error: it gives an empty list and is echoed as it came.
    const Case cases[] = {
        {"no paging", {}, 0, 50, 3},
        {"a page size of 0", {{"size", 0}}, 0, 50, 3},
        {"a page of two", {{"size", 2}}, 0, 2, 2},
        {"the second page of two", {{"first", 2}, {"size", 2}}, 2, 2, 1},
        {"an index past the end", {{"first", 5}}, 5, 50, 0},
        {"page values as texts", {{"first", "1"}, {"size", "10"}}, 1, 10, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap variables = c.page;
        variables.insert("batch", batchId);
        const BlockRun shown = status(variables);
        ASSERT_TRUE(shown.result);
        ASSERT_FALSE(shown.has("batch_error")) << shown["batch_error"].toString().toStdString();
        const QVariantMap page = filesOf(shown);
        EXPECT_EQ(page.value("first_index").toULongLong(), c.first);
        EXPECT_EQ(page.value("page_size").toULongLong(), c.size);
        // The count covers all files of the batch whatever the page, so a caller can work out from
        // it how many pages there are.
        EXPECT_EQ(page.value("batch_count").toLongLong(), 3);
        const QVariantList listed = page.value("files_in_batch").toList();
        ASSERT_EQ(listed.size(), c.listed);
        // Only membership is checked, so the test does not depend on the order in which the files
        // are listed.
        for (const QVariant& file : listed)
            EXPECT_TRUE(files.contains(file.toMap().value("data_id").toString()));
    }
}

TEST_F(BatchStatusIT, APageValueThatIsNoWholeNumberIsTheCallersFault)
{
    const QString batchId = openBatch();
    struct Case
    {
        QVariantMap page;
        QString message;
    };
    // 1001 is a whole number but too large for a page, and gets the same message as the text
    // "abc". A negative index given as text and a list are refused too, although texts of digits
    // such as "10" are accepted.
    const Case cases[] = {
        {{{"size", "abc"}}, QStringLiteral("Invalid value type for option 'page_size'")},
        {{{"size", 1001}}, QStringLiteral("Invalid value type for option 'page_size'")},
        {{{"first", "-1"}}, QStringLiteral("Invalid value type for option 'first_index'")},
        {{{"first", QVariantList{1}}}, QStringLiteral("Invalid value type for option 'first_index'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        QVariantMap variables = c.page;
        variables.insert("batch", batchId);
        const BlockRun refused = status(variables);
        EXPECT_FALSE(refused.result);
        // The caller's mistake fails the block with an error code and message in the context's own
        // variables. The variable named by "error" stays unset, as it carries the codes about the
        // batch itself.
        EXPECT_EQ(refused["_errorCode"].toInt(), 400);
        EXPECT_EQ(refused["_errorMsgString"].toString(), c.message);
        EXPECT_FALSE(refused.has("report"));
        EXPECT_FALSE(refused.has("batch_error"));
    }
}

TEST_F(BatchStatusIT, TheCallbackUrlIsToldBeforeTheCallerIsRefusedAndNoBatchIs404)
{
    const QString owned = openBatch(OWNER_ID);
    quint32 pendingFiles = 0;
    ASSERT_EQ(Batch::setCloseCallback(db.get(), owned, URL, pendingFiles), Batch::DONE);
    // The batch is owned and no key is given, so the report is refused. The block has set
    // have_callback_url by then, which lets the workflow know of the callback even without a
    // report.
    const BlockRun refused = status({{"batch", owned}});
    EXPECT_TRUE(refused.result);
    EXPECT_EQ(refused["batch_error"], QVariant(QStringLiteral("APIKEY_MISSING")));
    EXPECT_EQ(refused["have_callback_url"], QVariant(true));
    EXPECT_FALSE(refused.has("report"));

    const BlockRun shown = status({{"batch", owned}, {"rest.header.apikey", OWNER}});
    EXPECT_EQ(shown["have_callback_url"], QVariant(true));
    EXPECT_EQ(shown["report"].toMap().value("batch_id"), QVariant(owned));
    EXPECT_FALSE(shown.has("batch_error"));

    // With no batch to look at there is no callback to tell of either, so have_callback_url is
    // absent and not false.
    for (const QString& id : {newId(), storeFile()}) {
        const BlockRun missing = status({{"batch", id}});
        EXPECT_TRUE(missing.result);
        EXPECT_EQ(missing["batch_error"], QVariant(QStringLiteral("404")));
        EXPECT_FALSE(missing.has("have_callback_url"));
    }
}

TEST_F(BatchStatusIT, ACallerIsRefusedAsTheFetchRightAndOwnershipDecide)
{
    const QString selfOnly = QStringLiteral("c4");
    const QString emptyFetch = QStringLiteral("d5");
    const QString anyone = QStringLiteral("e6");
    // Being added third, after OWNER and OTHER of SetUp, this caller gets the user id 4, which is
    // the owner given to the batch "mine" below. An addition before it would shift that id.
    callers.add(selfOnly, QStringLiteral("selfonly"), {{"fetch", QStringList{QStringLiteral("selfonly")}}});
    callers.add(emptyFetch, QStringLiteral("empty"), {{"fetch", QStringList()}});
    callers.add(anyone, QStringLiteral("anyone"), {{"fetch", QStringList{QStringLiteral("anyone")}}});
    const QString mine = openBatch(4);
    const QString nobodys = openBatch();
    struct Case
    {
        QString batch;
        QString caller;
        QString code;
    };
    // A refusal has one code for an owned batch, APIKEY_INVALID, and another for nobody's,
    // PERMISSION_DENIED. The owner with "selfonly" gets its own batch but not nobody's, an empty
    // list gets neither, and "anyone" gets both. Nobody's batch is also reported without any
    // credential, so there the right matters only once a key is given.
    const Case cases[] = {
        {mine, selfOnly, {}},
        {mine, OWNER, QStringLiteral("APIKEY_INVALID")},
        {mine, emptyFetch, QStringLiteral("APIKEY_INVALID")},
        {mine, anyone, {}},
        {nobodys, QString(), {}},
        {nobodys, selfOnly, QStringLiteral("PERMISSION_DENIED")},
        {nobodys, emptyFetch, QStringLiteral("PERMISSION_DENIED")},
        {nobodys, OTHER, QStringLiteral("PERMISSION_DENIED")},
        {nobodys, anyone, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.batch == mine ? "owned, " : "nobody's, ") + c.caller.toStdString());
        QVariantMap variables{{"batch", c.batch}};
        if (!c.caller.isEmpty())
            variables.insert("rest.header.apikey", c.caller);
        const BlockRun shown = status(variables);
        EXPECT_EQ(shown["batch_error"].toString(), c.code);
        EXPECT_EQ(shown.has("report"), c.code.isEmpty());
    }
}

TEST_F(BatchStatusIT, TheReportDescribesABatchInProgressAndFinalizedOnes)
{
    // The expected texts come from the same conversion the report uses, so the test does not
    // depend on the time zone or the format. 5000 is the receive time given to every batch below
    // and 7000 the start time of those that have one.
    const QString epoch = tesk::convertTimestampFromMsecToString(0);
    const QString received = tesk::convertTimestampFromMsecToString(5000);
    const QString started = tesk::convertTimestampFromMsecToString(7000);
    struct Case
    {
        const char* what;
        Verdict verdict;
        bool blocked;
        bool open;
        quint64 startTime;
        qint64 duration;
        QString latest;
        // "result", "blocked_reason", "start_time", "total_time"
        QString result;
        QString reason;
        QString startText;
        qint64 totalTime;
        bool skipped;
    };
    // A start time of 0 is shown as the epoch while the batch is in progress, but replaced by the
    // receive time once it is finalized. A batch in progress is "Processing" without a reason even
    // though its blocked flag is set; the reason appears only for a finalized, blocked batch. The
    // two listed verdicts count as a skipped scan, whichever way they decide.
    const Case cases[] = {
        {"in progress", Verdict::InProgress, true, true, 0, -1, QString(), "Processing", "", epoch, -1, false},
        {"in progress, started", Verdict::InProgress, true, true, 7000, -1, "a.txt", "Processing", "", started, -1,
         false},
        {"finalized, blocked", Verdict::Infected, true, false, 7000, 42, "eicar.com", "Blocked", "Infected", started, 42,
         false},
        {"finalized, allowed", Verdict::NoThreatDetected, false, false, 7000, 42, "a.txt", "Allowed", "", started, 42,
         false},
        {"finalized without start time", Verdict::NoThreatDetected, false, false, 0, 42, QString(), "Allowed", "",
         received, 42, false},
        {"finalized, listed", Verdict::Whitelisted, false, false, 7000, 42, QString(), "Allowed", "", started, 42,
         true},
        {"finalized, block-listed", Verdict::Blacklisted, true, false, 7000, 42, QString(), "Blocked", "Blacklisted",
         started, 42, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The request is filled in by hand and never stored, which allows any combination of
        // verdict, flags and times without running a batch. As no file belongs to "b1", the list
        // of files has to be empty.
        ScanRequest batch;
        batch.requestType = QStringLiteral("batch");
        batch.dataId = QStringLiteral("b1");
        batch.verdict = c.verdict;
        batch.blocked = c.blocked;
        batch.open = c.open;
        batch.startTime = c.startTime;
        batch.receiveDataTimestamp = 5000;
        batch.duration = c.duration;
        batch.latestProcessedName = c.latest;
        batch.userData = QStringLiteral("tag");
        batch.userAgent = QStringLiteral("agent/1");
        batch.rule = QStringLiteral("rule-a");
        batch.avEngineCount = 4;
        const QVariantMap report = tesk::core::StoreBatchStatusBlock::createMap(&batch, &registry, 0, 50);
        EXPECT_EQ(report.value("batch_id"), QVariant("b1"));
        EXPECT_EQ(report.value("user_data"), QVariant("tag"));
        EXPECT_EQ(report.value("is_closed").toBool(), !c.open);
        const QVariantMap results = report.value("scan_results").toMap();
        EXPECT_EQ(results.value("batch_id"), QVariant("b1"));
        EXPECT_EQ(results.value("start_time").toString(), c.startText);
        EXPECT_EQ(results.value("total_time").toLongLong(), c.totalTime);
        EXPECT_EQ(results.value("total_avs").toUInt(), 4u);
        EXPECT_EQ(results.value("scan_all_result_i").toUInt(), uint(c.verdict));
        EXPECT_EQ(results.value("scan_all_result_a").toString(), tesk::verdictToString(c.verdict, false));
        // With no file processed yet the key is left out altogether; reading it would give an
        // empty text either way, so the next check alone would not notice.
        EXPECT_EQ(results.contains("last_file_scanned"), !c.latest.isEmpty());
        EXPECT_EQ(results.value("last_file_scanned").toString(), c.latest);
        const QVariantMap info = report.value("process_info").toMap();
        EXPECT_EQ(info.value("result").toString(), c.result);
        EXPECT_EQ(info.value("blocked_reason").toString(), c.reason);
        EXPECT_EQ(info.value("user_agent"), QVariant("agent/1"));
        EXPECT_EQ(info.value("profile"), QVariant("rule-a"));
        EXPECT_EQ(info.value("file_type_skipped_scan").toBool(), c.skipped);
        EXPECT_EQ(info.value("username"), QVariant(QString()));
        EXPECT_EQ(report.value("batch_files").toMap().value("files_in_batch").toList(), QVariantList());
    }
    // Without a batch the result is an empty map, not a report with empty fields.
    EXPECT_EQ(tesk::core::StoreBatchStatusBlock::createMap(nullptr, &registry, 0, 50), QVariantMap());
}

} // namespace

} // namespace batchblocks_it
