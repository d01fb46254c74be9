// Storing the outputs of the sanitization and DLP engines on network
// storage: the two remote blocks over the test build of our engine-kernel
// module, our network-storage module on a temporary shared folder, the real
// output stores, requests cached by a real scan database and users in a real
// user store. The pauses of the wait for another transfer go through the
// blocks' clock seam, which only records them unless a test acts on one.

#include "../nas/sharedfolder.h"
#include "storedoutputblockfixture.h"

#include "core/sanitization_dlp/addtodlpfilesblock.h"
#include "core/sanitization_dlp/addtosanitizedfilesblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "support/ekmtestsupport.h"

#include <QtCore/QScopeGuard>
#include <QtCore/QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace remoteoutputblocks_it {

using ekmtest::ScriptedEkm;
using tesk::jsonToMap;
using testsupport::LogCapture;

constexpr qsizetype MIB = 1048576;
// The expected cache messages below spell these ids out as 51 and 52, so the numbers have to
// change together.
constexpr quint64 SANITIZED_REQUEST = 51;
constexpr quint64 DLP_REQUEST = 52;
// The data ids also end up in the generated file names, as in "..._abc.pdf", so expected names
// depend on them.
const QString SANITIZED_DATA_ID = QStringLiteral("abc");
const QString DLP_DATA_ID = QStringLiteral("D");
const QString OTHER_DATA_ID = QStringLiteral("other");
const QByteArray PDF_BYTES = "%PDF-1.7\n% a sanitized document\n";

using coretest::DLP_OPTIONS;
using coretest::SANITIZED_OPTIONS;

// Announces one byte more than the kernel holds, so that network storage
// refuses the upload when the last chunk completes it.
template<typename Block>
class ShortUploadBlock : public Block
{
public:
    using Block::Block;

protected:
    // Raises the announced size before the base class handles the first chunk, because by the time
    // of a later chunk the upload has already begun with the old size. An output of MIB + 1 bytes
    // is thus announced as MIB + 2.
    bool dataReceived(const QByteArray& chunk, bool last) override
    {
        // The size grows once per block; without the flag each further chunk would add another
        // byte.
        if (!m_grown) {
            m_grown = true;
            // The "this->" is needed because fileSize belongs to a base class that depends on the
            // template parameter.
            ++this->fileSize;
        }
        return Block::dataReceived(chunk, last);
    }

private:
    bool m_grown = false;
};

// The usual course of a test is sanitizedRun() or dlpRun() to store an output and fill the
// variables, then runSanitized() or runDlp(), then checks of the shared folder, the store's record
// and the messages to the workers. Helpers for "another run" work directly on the same stores, so
// that a block meets a registration it did not make.
class RemoteOutputBlocksIT : public coretest::StoredOutputBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("remoteoutputblocks"), QStringLiteral("east")); }

    void SetUp() override
    {
        // The stores find their storage client when they start.
        registry.add(&shared.client);
        StoredOutputBlockIT::SetUp();
        // Three requests with ids 51, 52 and 53; the third serves as a second request for the same
        // output.
        cacheRequest(SANITIZED_DATA_ID, SANITIZED_REQUEST);
        cacheRequest(DLP_DATA_ID, DLP_REQUEST);
        cacheRequest(OTHER_DATA_ID, 53);
    }

    // Builds a new block for each run, so no transfer state carries over between two runs in one
    // test.
    bool runSanitized(const QVariantMap& options = SANITIZED_OPTIONS)
    {
        tesk::core::AddToRemoteSanitizedFilesBlock block(context);
        return runOn(block, options);
    }
    bool runDlp(const QVariantMap& options = DLP_OPTIONS)
    {
        tesk::core::AddToRemoteDLPFilesBlock block(context);
        return runOn(block, options);
    }

    // Replaces the whole variable map, so a test has to insert variables of its own after this
    // call. The kernel id kept in outputId is also the signature under which the stores register
    // the upload.
    void sanitizedRun(const QByteArray& bytes, const QString& fileName = QStringLiteral("report.final.pdf"))
    {
        outputId = ScriptedEkm::storeFile(*kernel, bytes);
        context.m_variables = {{"data_id", SANITIZED_DATA_ID},
                               {"rest.header.filename", "docs%2Freport.final.docx"},
                               {"sanitized_file.file_id", outputId},
                               {"sanitized_file.filename_in", fileName},
                               {"sanitized_file.converted_to", "pdf"}};
    }
    // Also replaces all variables. The result names "engine.pdf" so that tests can tell whether
    // the block put its own file name in its place.
    void dlpRun(const QByteArray& bytes, const QString& convertedTo = QStringLiteral("pdf"))
    {
        outputId = ScriptedEkm::storeFile(*kernel, bytes);
        context.m_variables = {{"data_id", DLP_DATA_ID},
                               {"rest.header.filename", "report.docx"},
                               {"watermarked_file.file_id", outputId},
                               {"watermarked_file.filename_in", "report.pdf"},
                               {"watermarked_file.converted_to", convertedTo},
                               {"dlp_result", R"({"verdict":1,"filename":"engine.pdf"})"}};
    }

    tesk::core::SanitizedFile sanitizedRecord(quint64 requestId)
    {
        // The found flag goes no further than this helper, so tests judge the record by its path.
        bool found = false;
        return stores.sanitized->getSanitizedFile(requestId, OWN, &found);
    }
    tesk::core::WatermarkedFile watermarkedRecord(quint64 requestId)
    {
        bool found = false;
        return stores.dlp->getWatermarkedFile(qint64(requestId), OWN, &found);
    }

    // The whole output as network storage hands it back.
    template<typename Store, typename Record>
    QByteArray readBack(Store& store, const Record& record)
    {
        // Kept outside the loop because the store continues the same transfer through it from one
        // call to the next.
        std::shared_ptr<tesk::core::CoreNetworkedStorageRequest> transfer;
        QByteArray content;
        QString contentType;
        bool last = false;
        // The limit of 100 calls turns a transfer that never reports its last chunk into a failed
        // comparison instead of an endless loop.
        for (int calls = 0; calls < 100 && !last; ++calls) {
            QByteArray chunk;
            QString error;
            if (!store.readFromNAS(record, chunk, last, error, contentType, transfer)) {
                ADD_FAILURE() << error.toStdString();
                // Returns what has been read so far, so the caller's comparison of contents will
                // usually fail as well.
                break;
            }
            content += chunk;
        }
        return content;
    }

    // Another run's registration of the signature for the request; with
    // finished, completed with the uploaded bytes; its network-storage id.
    template<typename Store, typename Record>
    QString otherRunUploads(Store& store, Record record, const QString& signature, bool finished)
    {
        // Both this and the blocks register under the signature, which is what makes a later run
        // with the same kernel file collide with this record.
        record.signature = signature;
        record.fileName = QStringLiteral("other.pdf");
        // Preset to true, so that the check below proves that addFileRemote() wrote false, meaning
        // this registration came first.
        bool exists = true;
        EXPECT_TRUE(store.addFileRemote(record, QStringLiteral("other"), exists));
        EXPECT_FALSE(exists);
        // Leaves a registration without an upload. A block that meets it has to wait, until
        // completeOtherUpload() is called or its limit is reached.
        if (!finished)
            return {};
        return completeOtherUpload(store, signature);
    }
    template<typename Store>
    QString completeOtherUpload(Store& store, const QString& signature)
    {
        // Deliberately different from the outputs the tests store, and sent as one chunk whose
        // size equals the announced total, so that finalizing can succeed.
        const QByteArray bytes = "the other run's copy";
        std::shared_ptr<tesk::core::CoreNetworkedStorageRequest> upload;
        EXPECT_TRUE(store.addToFileRemote(signature, "other", quint64(bytes.size()), bytes, "application/pdf", upload));
        QString id;
        EXPECT_TRUE(store.finalizeFileRemote(signature, upload, &id));
        return id;
    }
    // Used with request ids such as 77 that none of the cached requests has, so the record clearly
    // belongs to someone else.
    static tesk::core::SanitizedFile sanitizedFor(quint64 requestId)
    {
        tesk::core::SanitizedFile record;
        record.requestId = requestId;
        record.convertedTo = QStringLiteral("pdf");
        return record;
    }
    // This record type keeps the request id signed, hence the conversion.
    static tesk::core::WatermarkedFile watermarkedFor(quint64 requestId)
    {
        tesk::core::WatermarkedFile record;
        record.requestId = qint64(requestId);
        return record;
    }

    // The folder behind the network-storage client that SetUp() registers; shared.stored("files")
    // lists what really arrived there.
    nastest::SharedFolder shared;
    QString outputId;
};

TEST_F(RemoteOutputBlocksIT, TheSanitizedOutputIsUploadedAndItsRecordNamesTheStorageId)
{
    const QByteArray bytes = PDF_BYTES + ekmtest::randomBytes(2 * MIB + 5, 31);
    sanitizedRun(bytes);
    LogCapture log;
    EXPECT_TRUE(runSanitized());
    // Only the last extension is cut, so "report.final" survives. The data id follows the name,
    // and the extension is the converted type "pdf", not the header's "docx".
    const QString name = QStringLiteral("report.final_sanitized_by_Vantrel_Corvane_abc.pdf");
    EXPECT_EQ(variable("sanitized_file.filename"), name);
    EXPECT_EQ(variable("_sanitized_stored"), true);

    const tesk::core::SanitizedFile stored = sanitizedRecord(SANITIZED_REQUEST);
    ASSERT_TRUE(tesk::core::nas::isNasFile(stored.path)) << stored.path.toStdString();
    EXPECT_EQ(stored.fileName, name);
    EXPECT_EQ(shared.stored("files"), QStringList{stored.path});
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two megabytes.
    EXPECT_TRUE(readBack(*stores.sanitized, stored) == bytes);
    // Before the registration's outcome is known and again with the path.
    const QString cached = QStringLiteral("addSanitizedFileToCache abc %1 %2 51 pdf").arg(outputId, name);
    // Two messages that differ only in the storage path at the end, in this order: the cache first
    // learns of the output and then of its place.
    EXPECT_EQ(workerCalls("addSanitizedFileToCache"), (QStringList{cached, cached + " " + stored.path}));
    EXPECT_EQ(log.countId(5042), 1);
    EXPECT_EQ(log.countId(5043), 0);
    // Nothing in the store's own folder.
    EXPECT_FALSE(QFile::exists(stores.sanitized->genFilePathFromFileId(outputId)));
}

TEST_F(RemoteOutputBlocksIT, WithoutTheKernelsPathTheTypeComesFromTheGeneratedName)
{
    sanitizedRun(PDF_BYTES);
    // Fails the path lookup for this one file. That costs a 5043 line but not the upload, which
    // still delivers all the bytes.
    scripted->scriptCommand(tesk::ekm::mid::GetResourcePath, {{"rc", -1}, {"output", QVariantMap{{"error", "gone"}}}},
                            {{"file_id", outputId}});
    LogCapture log;
    EXPECT_TRUE(runSanitized());
    const QList<QString> lines = log.linesWithId(5043);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("dataId='abc'")) << lines.first().toStdString();
    EXPECT_TRUE(readBack(*stores.sanitized, sanitizedRecord(SANITIZED_REQUEST)) == PDF_BYTES);
}

// The block meets an unfinished registration, pauses, and finds it finished afterwards. It returns
// false because it transferred nothing itself, while "_sanitized_stored" is true because the
// output is on storage.
TEST_F(RemoteOutputBlocksIT, AnIdenticalSanitizedOutputOnStorageIsTakenOverWithoutATransfer)
{
    sanitizedRun(PDF_BYTES);
    otherRunUploads(*stores.sanitized, sanitizedFor(77), outputId, false);
    QString otherId;
    // Finishes the other upload inside the block's first pause, which fixes the order of events
    // without real waiting.
    onPause = [&] { otherId = completeOtherUpload(*stores.sanitized, outputId); };
    // Takes away the messages so far, so that chunkRequests() counts those of the run alone.
    scripted->messages();
    LogCapture log;
    EXPECT_FALSE(runSanitized());
    EXPECT_EQ(variable("_sanitized_stored"), true);
    EXPECT_EQ(chunkRequests(), 0);
    EXPECT_EQ(recordedPauses(), QList<quint16>{1});
    EXPECT_EQ(log.countId(5045), 1);
    EXPECT_EQ(log.countId(5048), 1);
    ASSERT_TRUE(tesk::core::nas::isNasFile(otherId));
    EXPECT_EQ(shared.stored("files"), QStringList{otherId});
    // The record handed over names the other run's copy, which no local file
    // backs.
    const QString name = QStringLiteral("report.final_sanitized_by_Vantrel_Corvane_abc.pdf");
    // A single message, already with the path, where a run that uploads by itself sends two.
    EXPECT_EQ(workerCalls("addSanitizedFileToCache"),
              QStringList{QStringLiteral("addSanitizedFileToCache abc %1 %2 51 pdf %3").arg(outputId, name, otherId)});
}

// A registration refused by the database must end the run before any chunk is requested, but the
// cache still gets its one record of the output.
TEST_F(RemoteOutputBlocksIT, ARefusedRegistrationStillHandsTheRecordToTheCache)
{
    sql(QStringLiteral("CREATE OR REPLACE FUNCTION public.refuse_insert() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$;"
                       "CREATE TRIGGER refuse_insert BEFORE INSERT ON sanitized.file "
                       "FOR EACH ROW EXECUTE FUNCTION public.refuse_insert()"));
    // Removes the trigger however the test ends. If it stayed, each later insert into
    // sanitized.file in this database would fail.
    const auto dropTrigger = qScopeGuard([] {
        sql(QStringLiteral("DROP TRIGGER refuse_insert ON sanitized.file; DROP FUNCTION public.refuse_insert()"));
    });
    sanitizedRun(PDF_BYTES);
    scripted->messages();
    LogCapture log;
    EXPECT_FALSE(runSanitized());
    EXPECT_EQ(variable("_sanitized_stored"), false);
    EXPECT_EQ(log.countId(5044), 1);
    EXPECT_EQ(chunkRequests(), 0);
    EXPECT_EQ(workerCalls("addSanitizedFileToCache").size(), 1);
    EXPECT_TRUE(shared.stored("files").isEmpty());
}

// The refusal comes at the very end of the transfer, when a registration already exists. It has to
// be withdrawn, or later runs would wait for an upload that nobody continues; the cache entry, by
// contrast, stays.
TEST_F(RemoteOutputBlocksIT, AFailedSanitizedUploadWithdrawsTheRegistrationAndKeepsTheCacheEntry)
{
    sanitizedRun(ekmtest::randomBytes(MIB + 1, 32));
    LogCapture log;
    ShortUploadBlock<tesk::core::AddToRemoteSanitizedFilesBlock> block(context);
    EXPECT_FALSE(runOn(block, SANITIZED_OPTIONS));
    EXPECT_EQ(variable("_sanitized_stored"), false);
    EXPECT_EQ(log.countId(5046), 1);
    EXPECT_GE(log.countId(5047), 1);
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM sanitized.file")), QStringLiteral("0"));
    EXPECT_TRUE(workerCalls("removeSanitizedFileFromCache").isEmpty());
    EXPECT_EQ(workerCalls("addSanitizedFileToCache").size(), 1);
    EXPECT_TRUE(shared.stored("files").isEmpty());
}

TEST_F(RemoteOutputBlocksIT, TheDlpOutputIsUploadedUnderTheDefaultNameAndTheResultNamesIt)
{
    const QByteArray bytes = PDF_BYTES + ekmtest::randomBytes(MIB + 3, 33);
    dlpRun(bytes);
    LogCapture log;
    EXPECT_TRUE(runDlp());
    const QString name = QStringLiteral("report_wardex-dlp-processed_by_Vantrel_Corvane_D.pdf");
    EXPECT_EQ(variable("watermarked_file.filename"), name);
    const tesk::core::WatermarkedFile stored = watermarkedRecord(DLP_REQUEST);
    ASSERT_TRUE(tesk::core::nas::isNasFile(stored.path)) << stored.path.toStdString();
    EXPECT_TRUE(readBack(*stores.dlp, stored) == bytes);
    // The verdict from "dlp_result" is kept and only its file name changes, from "engine.pdf" to
    // the generated name.
    EXPECT_EQ(jsonToMap(dlpDetails(DLP_DATA_ID)), (QVariantMap{{"verdict", 1}, {"filename", name}}));
    const QString cached = QStringLiteral("addDlpFileToCache D %1 %2 52").arg(outputId, name);
    // As for sanitized outputs, once without and once with the storage path.
    EXPECT_EQ(workerCalls("addDlpFileToCache"), (QStringList{cached, cached + " " + stored.path}));
    EXPECT_EQ(log.countId(5024), 1);
}

// A name part per row; "CORP/jdoe" has nine characters, whose last three
// would leave "doe" where the account is "jdoe".
struct NameRow
{
    const char* name;
    QString nameTemplate;
    QString convertedTo;
    // Chooses the request's user: jsmith if true, the directory account jdoe if not.
    bool localUser;
    // The complete file name. The template is used as it stands and no extension is added, so
    // "${user}" gives just "jdoe".
    QString expected;
};

TEST_F(RemoteOutputBlocksIT, TheDlpNameTakesTheHeaderNameWhenNothingWasConvertedAndTheAccountName)
{
    // An empty converted type falls back on the header's "report.docx" and gives "docx". The
    // directory is dropped from "CORP/jdoe", and a local account has none to drop.
    const NameRow rows[] = {
        {"an empty converted type", "${converted.extension}", "", false, "docx"},
        {"a directory account", "${user}", "pdf", false, "jdoe"},
        {"a local account", "${user}", "pdf", true, "jsmith"},
    };
    for (const NameRow& row : rows) {
        SCOPED_TRACE(row.name);
        tesk::core::ScanDbTestAccess::update(*db, DLP_DATA_ID, [&](tesk::core::CachedScanRequest& entry) {
            entry.request->userId = row.localUser ? jsmith : jdoe;
        });
        dlpRun("bytes", row.convertedTo);
        context.m_variables.insert("nameformat", row.nameTemplate);
        EXPECT_TRUE(runDlp(coretest::withOption(DLP_OPTIONS, "name_template", "&nameformat")));
        EXPECT_EQ(variable("watermarked_file.filename"), row.expected);
        // Clears the registration, so that the next row uploads again instead of taking over this
        // row's copy and returning false.
        sql(QStringLiteral("DELETE FROM dlp.file"));
    }
}

// A missing or unreadable engine result does not stop the upload; the details are then built from
// nothing and hold no verdict.
TEST_F(RemoteOutputBlocksIT, AnAbsentOrInvalidDlpResultGivesDetailsWithOnlyTheFileName)
{
    for (const QVariant& result : {QVariant(), QVariant(QStringLiteral("not json"))}) {
        SCOPED_TRACE(result.isValid() ? "invalid" : "absent");
        dlpRun("bytes");
        // dlpRun() has just set a valid result, so the absent case must remove it and not merely
        // leave it alone.
        if (result.isValid())
            context.m_variables.insert("dlp_result", result);
        else
            context.m_variables.remove("dlp_result");
        EXPECT_TRUE(runDlp());
        EXPECT_EQ(jsonToMap(dlpDetails(DLP_DATA_ID)),
                  (QVariantMap{{"filename", "report_wardex-dlp-processed_by_Vantrel_Corvane_D.pdf"}}));
        sql(QStringLiteral("DELETE FROM dlp.file"));
    }
}

// Here the other upload was finished before the run began, so there is no pause at all. The false
// result again means that this run transferred nothing, yet the details are written and the cache
// gets the other run's path.
TEST_F(RemoteOutputBlocksIT, AnAlreadyCompleteDlpOutputIsRecordedWithoutATransfer)
{
    dlpRun("twin bytes");
    const QString otherId = otherRunUploads(*stores.dlp, watermarkedFor(77), outputId, true);
    scripted->messages();
    LogCapture log;
    EXPECT_FALSE(runDlp());
    EXPECT_EQ(chunkRequests(), 0);
    EXPECT_EQ(log.countId(5027), 1);
    EXPECT_TRUE(recordedPauses().isEmpty());
    EXPECT_EQ(jsonToMap(dlpDetails(DLP_DATA_ID)).value("filename"),
              "report_wardex-dlp-processed_by_Vantrel_Corvane_D.pdf");
    EXPECT_EQ(shared.stored("files"), QStringList{otherId});
    EXPECT_TRUE(workerCalls("addDlpFileToCache").first().endsWith(" " + otherId));
}

TEST_F(RemoteOutputBlocksIT, AWaitOverTheLimitRecordsTheDlpOutputAndAStopEndsItAsNotStored)
{
    dlpRun("slow bytes");
    // Never completed, so the only ways out of the wait are the limit and a stop.
    otherRunUploads(*stores.dlp, watermarkedFor(99), outputId, false);
    {
        LogCapture log;
        EXPECT_FALSE(runDlp());
        // The pauses grow through 1, 2, 3 and 5 seconds and then stay at 8. That makes 11 + 149 *
        // 8 = 1203 seconds: 1195 before the last pause was still within the limit, and 1203 is
        // over it. The seam records them, so no real time passes.
        QList<quint16> expected{1, 2, 3, 5};
        for (int i = 0; i < 149; ++i)
            expected.append(8);
        EXPECT_EQ(recordedPauses(), expected);
        const QList<QString> timedOut = log.linesWithId(5031);
        ASSERT_EQ(timedOut.size(), 1);
        EXPECT_TRUE(timedOut.first().contains("totalWaitTime='1203'")) << timedOut.first().toStdString();
        // Giving up on the wait still records the output's name, unlike the stop below, which
        // leaves the details as they were.
        EXPECT_EQ(jsonToMap(dlpDetails(DLP_DATA_ID)).value("filename"),
                  "report_wardex-dlp-processed_by_Vantrel_Corvane_D.pdf");
    }

    // Again with a stop asked during the first pause.
    context.m_variables.insert("data_id", OTHER_DATA_ID);
    const QString before = dlpDetails(OTHER_DATA_ID);
    {
        // The list is shared with the thread that pauses, so it is cleared under its lock. Without
        // clearing, the second run's single pause would follow the first run's 153.
        std::lock_guard lock(pausesMutex);
        pauses.clear();
    }
    // The hook runs inside the pause, so the current thread is the one the block waits on, and the
    // wait notices the request once the pause returns.
    onPause = [] { QThread::currentThread()->requestInterruption(); };
    LogCapture log;
    EXPECT_FALSE(runDlp());
    EXPECT_EQ(recordedPauses(), QList<quint16>{1});
    EXPECT_EQ(log.countId(5031), 0);
    EXPECT_EQ(dlpDetails(OTHER_DATA_ID), before);
}

// Everything up to the last chunk succeeds, so this shows that details are written only after a
// completed upload and that the registration does not outlive a failed one.
TEST_F(RemoteOutputBlocksIT, ADlpUploadFailingOnTheLastChunkRemovesTheRegistrationAndWritesNoDetails)
{
    dlpRun(ekmtest::randomBytes(2 * MIB, 34));
    const QString before = dlpDetails(DLP_DATA_ID);
    LogCapture log;
    ShortUploadBlock<tesk::core::AddToRemoteDLPFilesBlock> block(context);
    EXPECT_FALSE(runOn(block, DLP_OPTIONS));
    EXPECT_EQ(log.countId(5028), 1);
    EXPECT_GE(log.countId(5029), 1);
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM dlp.file")), QStringLiteral("0"));
    EXPECT_EQ(dlpDetails(DLP_DATA_ID), before);
    EXPECT_TRUE(shared.stored("files").isEmpty());
}

// Two workflows meet one kernel file: the second waits for the first's
// upload, which it lets go on only while it pauses, and takes it over.
TEST_F(RemoteOutputBlocksIT, TwoWorkflowsMeetingOneKernelFileUploadItOnce)
{
    dlpRun(ekmtest::randomBytes(MIB + 9, 35));
    tesk::workflow::WorkflowContext second;
    second.m_services = &services;
    // Copies the kernel file's id as well, which makes both runs use the same signature; only the
    // data id differs.
    second.m_variables = context.m_variables;
    second.m_variables.insert("data_id", OTHER_DATA_ID);

    std::mutex mutex;
    std::condition_variable changed;
    bool firstRegistered = false;
    bool firstDone = false;
    // Reads the flag under the mutex by reference. The limit of 60 seconds turns a run that got
    // stuck into a test failure instead of a hang.
    const auto waitFor = [&](const bool& flag) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return flag; }));
    };
    const auto set = [&](bool& flag) {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    };
    // The first run is held before its first chunk until the second pauses.
    class HeldBlock : public tesk::core::AddToRemoteDLPFilesBlock
    {
    public:
        HeldBlock(tesk::workflow::WorkflowContext& on, std::function<void()> hold)
            : AddToRemoteDLPFilesBlock(on)
            , m_hold(std::move(hold))
        {
        }

    protected:
        bool dataReceived(const QByteArray& chunk, bool last) override
        {
            // Clears the hold before calling it, so it runs for the first chunk only and later
            // chunks pass straight through.
            if (m_hold)
                std::exchange(m_hold, nullptr)();
            return AddToRemoteDLPFilesBlock::dataReceived(chunk, last);
        }

    private:
        std::function<void()> m_hold;
    };
    bool secondPaused = false;
    // The second run's pause becomes a meeting point: it lets the first run go on and returns only
    // when that one is done, so one pause is enough to find the upload complete.
    tesk::core::storedoutput::TransferWaitTestAccess::setSleeper([&](quint16 seconds) {
        {
            // The lock ends with this inner scope; kept during the wait below, it would block
            // others from the list for as long as the first upload takes.
            std::lock_guard lock(pausesMutex);
            pauses.append(seconds);
        }
        set(secondPaused);
        waitFor(firstDone);
    });
    // By the first chunk the registration exists, so signalling from here promises the second run
    // something to meet.
    HeldBlock firstBlock(context, [&] {
        set(firstRegistered);
        waitFor(secondPaused);
    });
    coretest::BlockThread first([&] {
        // The flag is set after start() whatever it returns, so a failed first run cannot leave
        // the second one waiting.
        const bool ok = firstBlock.start(DLP_OPTIONS);
        set(firstDone);
        return ok;
    });
    // Without this wait the second run might register first, and the roles would be swapped.
    waitFor(firstRegistered);
    tesk::core::AddToRemoteDLPFilesBlock secondBlock(second);
    EXPECT_FALSE(runOn(secondBlock, DLP_OPTIONS));
    bool firstResult = false;
    EXPECT_TRUE(first.finish(firstResult));
    EXPECT_TRUE(firstResult);

    EXPECT_EQ(shared.stored("files").size(), 1);
    const QString stored = watermarkedRecord(DLP_REQUEST).path;
    EXPECT_EQ(shared.stored("files"), QStringList{stored});
    // One pause shows that the second run did wait, and that it did not need another look after
    // the first had finished.
    EXPECT_EQ(recordedPauses(), QList<quint16>{1});
    for (const QString& dataId : {DLP_DATA_ID, OTHER_DATA_ID}) {
        EXPECT_EQ(jsonToMap(dlpDetails(dataId)).value("filename"),
                  QString("report_wardex-dlp-processed_by_Vantrel_Corvane_" + dataId + ".pdf"));
        // Each request has a record of its own, 52 and 53, and both name the single uploaded file.
        EXPECT_EQ(watermarkedRecord(dataId == DLP_DATA_ID ? DLP_REQUEST : 53).path, stored);
    }
}

} // namespace remoteoutputblocks_it
