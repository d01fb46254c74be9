// Storing the outputs of the sanitization and DLP engines: the two blocks
// over the test build of our engine-kernel module, the real output stores,
// requests cached by a real scan database and users in a real user store.
// The pauses of the wait for another transfer go through the blocks' clock
// seam, which only records them here unless a test acts on one.

#include "storedoutputblockfixture.h"

#include "core/sanitization_dlp/addtodlpfilesblock.h"
#include "core/sanitization_dlp/addtosanitizedfilesblock.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "support/ekmtestsupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <functional>
#include <mutex>
#include <utility>

namespace storedoutputblocks_it {

using ekmtest::ScriptedEkm;
using tesk::jsonToMap;
using testsupport::LogCapture;

// Each test puts bytes into the engine kernel, sets the run's variables and starts a block on its
// own thread, then looks at the stored file, the variables, the worker's calls, the log and the
// recorded pauses. The id that the kernel gives the bytes is also the signature under which the
// output store registers the file. Registering that signature first from "another run" makes the
// block find a twin and wait or share instead of transferring. The helpers replace the whole
// variable map, so a test adds its own variables after calling them.
constexpr qsizetype MIB = 1048576;
constexpr quint64 SANITIZED_REQUEST = 41;
constexpr quint64 DLP_REQUEST = 42;
// Milliseconds since the epoch; "${filetime|epoch}" prints this number unchanged.
constexpr qint64 RECEIVED_AT = 1700000000123;
const QString SANITIZED_DATA_ID = QStringLiteral("abc");
const QString DLP_DATA_ID = QStringLiteral("d1");
// SetUp caches no request under this id, so a block run with it gets no requester, source or time,
// and works with request id 0.
const QString NO_REQUEST = QStringLiteral("unknown");

using coretest::DLP_OPTIONS;
using coretest::SANITIZED_OPTIONS;

// The partial file of the signature becomes a folder before the chunk of
// that order is written, so that writing it fails as a full disk would.
template<typename Block>
class BrokenDiskBlock : public Block
{
public:
    // Takes a function and not a finished path, because the path depends on the block's fileId,
    // which is read only when a chunk arrives.
    BrokenDiskBlock(tesk::workflow::WorkflowContext& context, std::function<QString(const QString&)> pathOf)
        : Block(context)
        , m_pathOf(std::move(pathOf))
    {
    }

protected:
    bool dataReceived(const QByteArray& chunk, bool last) override
    {
        // The first chunk goes through normally, so a partial file and its record already exist
        // when the second one fails. The content must be long enough to arrive in at least two
        // chunks, or nothing breaks.
        if (++m_chunks == 2) {
            const QString path = m_pathOf(this->fileId);
            // The file has to go first: mkpath can't create a folder where a file of that name
            // exists.
            QFile::remove(path);
            QDir().mkpath(path);
        }
        return Block::dataReceived(chunk, last);
    }

private:
    std::function<QString(const QString&)> m_pathOf;
    int m_chunks = 0;
};

class StoredOutputBlocksIT : public coretest::StoredOutputBlockIT
{
protected:
    // Runs once before the first test of the suite, so the tests share what startModule starts.
    static void SetUpTestSuite() { startModule(QStringLiteral("storedoutputblocks"), QStringLiteral("east")); }

    void SetUp() override
    {
        // Has to come first, since cacheRequest needs the database and the user id that the base
        // sets up.
        StoredOutputBlockIT::SetUp();
        cacheRequest(SANITIZED_DATA_ID, SANITIZED_REQUEST, RECEIVED_AT);
        cacheRequest(DLP_DATA_ID, DLP_REQUEST, RECEIVED_AT);
    }

    // Returns true when this run stored the output itself. A twin, a timed-out wait, a stop and a
    // failed write all return false; "_sanitized_stored" tells them apart, being true for the
    // first two and false for the others.
    bool runSanitized(const QVariantMap& options = SANITIZED_OPTIONS)
    {
        tesk::core::AddToSanitizedFilesBlock block(context);
        return runOn(block, options);
    }
    // DLP_OPTIONS names no output variable, so the tests judge a false return by the log, the
    // store and the request's details.
    bool runDlp(const QVariantMap& options = DLP_OPTIONS)
    {
        tesk::core::AddToDLPFilesBlock block(context);
        return runOn(block, options);
    }

    // The variables of a run storing the bytes as the sanitized output of
    // the data id.
    void sanitizedRun(const QByteArray& bytes, const QString& dataId = SANITIZED_DATA_ID,
                      const QString& fileName = QStringLiteral("report.final.pdf"),
                      const QString& convertedTo = QStringLiteral("pdf"))
    {
        // The id is kept for the checks and for otherRunWrites, which must register the same
        // signature to be a twin.
        outputId = ScriptedEkm::storeFile(*kernel, bytes);
        // Replaces the whole map, so nothing from an earlier row remains. The submitted name is
        // percent-encoded and has a folder: "docs%2Freport.final.docx" must be decoded and cut to
        // its file part before a name is built from it.
        context.m_variables = {{"data_id", dataId},
                               {"rest.header.filename", "docs%2Freport.final.docx"},
                               {"sanitized_file.file_id", outputId},
                               {"sanitized_file.filename_in", fileName},
                               {"sanitized_file.converted_to", convertedTo}};
    }
    void dlpRun(const QByteArray& bytes, const QString& dataId = DLP_DATA_ID,
                const QString& fileName = QStringLiteral("report.final.pdf"),
                const QString& convertedTo = QStringLiteral("pdf"))
    {
        outputId = ScriptedEkm::storeFile(*kernel, bytes);
        // The result carries a "filename" of its own, so a test can tell whether the block
        // replaced it.
        context.m_variables = {{"data_id", dataId},
                               {"rest.header.filename", "report.final.docx"},
                               {"watermarked_file.file_id", outputId},
                               {"watermarked_file.filename_in", fileName},
                               {"watermarked_file.converted_to", convertedTo},
                               {"dlp_result", R"({"verdict":1,"filename":"engine.pdf"})"}};
    }

    // The stored content of the request's output, empty when there is none.
    QByteArray storedSanitized(quint64 requestId)
    {
        bool found = false;
        const tesk::core::SanitizedFile record = stores.sanitized->getSanitizedFile(requestId, OWN, &found);
        QFile file(record.path);
        // The file is opened only when a record was found. A record whose file can't be opened
        // also gives an empty array, so an expected content must not be empty.
        return found && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QByteArray storedWatermarked(quint64 requestId)
    {
        bool found = false;
        // The DLP store takes a signed request id, hence the cast here and in watermarkedRecord.
        const tesk::core::WatermarkedFile record = stores.dlp->getWatermarkedFile(qint64(requestId), OWN, &found);
        QFile file(record.path);
        return found && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Another run's registration of the signature for the request, with one
    // chunk written; finished when asked.
    template<typename Store, typename Record>
    void otherRunWrites(Store& store, Record record, const QString& signature, bool finished)
    {
        record.signature = signature;
        record.fileName = QStringLiteral("other.pdf");
        // Starts as true so that the check below proves that addFile cleared it, which means the
        // signature was new and this call really registered it.
        bool exists = true;
        // The same "other" goes to addFile, addToFile and finalizeFile, marking all three steps as
        // one writer's. A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(store.addFile(record, QStringLiteral("other"), exists));
        ASSERT_FALSE(exists);
        ASSERT_TRUE(store.addToFile(signature, QStringLiteral("other"), "the other run's copy"));
        // Left unfinished, the registration looks like a transfer in progress, which is what makes
        // the block wait.
        if (finished) {
            ASSERT_TRUE(store.finalizeFile(signature, QStringLiteral("other")));
        }
    }
    static tesk::core::SanitizedFile sanitizedRecord(quint64 requestId)
    {
        tesk::core::SanitizedFile record;
        record.requestId = requestId;
        record.convertedTo = QStringLiteral("pdf");
        return record;
    }
    static tesk::core::WatermarkedFile watermarkedRecord(quint64 requestId)
    {
        tesk::core::WatermarkedFile record;
        record.requestId = qint64(requestId);
        return record;
    }

    // Empty until sanitizedRun or dlpRun has stored the bytes, so otherRunWrites must be called
    // after one of them.
    QString outputId;
};

TEST_F(StoredOutputBlocksIT, TheSanitizedOutputIsStoredWholeUnderTheDefaultNameForItsRequest)
{
    // The five extra bytes give the content a short tail, so a lost or padded end would show in
    // the comparison.
    const QByteArray bytes = ekmtest::randomBytes(2 * MIB + 5, 21);
    sanitizedRun(bytes);
    EXPECT_TRUE(runSanitized());
    const QString name = QStringLiteral("report.final_sanitized_by_Vantrel_Corvane_abc.pdf");
    EXPECT_EQ(variable("sanitized_file.filename"), name);
    EXPECT_EQ(variable("_sanitized_stored"), true);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both arrays of two MiB.
    EXPECT_TRUE(storedSanitized(SANITIZED_REQUEST) == bytes);
    // The call carries the data id, the kernel's file id, the download name, the request id (41 is
    // SANITIZED_REQUEST) and the converted type.
    EXPECT_EQ(workerCalls("addSanitizedFileToCache"),
              QStringList{QStringLiteral("addSanitizedFileToCache abc %1 %2 41 pdf").arg(outputId, name)});
    EXPECT_TRUE(workerCalls("removeSanitizedFileFromCache").isEmpty());
}

// A name part per row; "CORP/jdoe" has nine characters, whose last three
// would leave "doe" where the account is "jdoe".
struct NameRow
{
    const char* name;
    QString nameTemplate;
    QString fileName;
    QString convertedTo;
    QString expected;
};

TEST_F(StoredOutputBlocksIT, TheSanitizedNameTakesTheConvertedExtensionAndTheRequestsFacts)
{
    // The extension comes from the text after the last dot of the converted name, and the
    // converted type is used only when there is no dot. The original's basename ends at its first
    // dot, so "report.final.docx" gives "report" and "docx". An empty template gives an empty
    // name, not the default one.
    const NameRow rows[] = {
        {"the converted file's extension", "${converted.extension}", "out.tar.gz", "pdf", "gz"},
        {"a converted name without a dot", "${converted.extension}", "report", "docx", "docx"},
        {"the account without its directory, the source and the time", "${user}|${client_ip}|${filetime|epoch}",
         "report.pdf", "pdf", "jdoe|10.1.2.3|1700000000123"},
        {"the submitted name's file part", "${original.basename}.${original.extension}", "report.pdf", "pdf",
         "report.docx"},
        {"an empty template", "", "report.pdf", "pdf", ""},
    };
    for (const NameRow& row : rows) {
        SCOPED_TRACE(row.name);
        sanitizedRun("bytes", SANITIZED_DATA_ID, row.fileName, row.convertedTo);
        // Has to follow sanitizedRun, which has just replaced all variables.
        context.m_variables.insert("nameformat", row.nameTemplate);
        EXPECT_TRUE(runSanitized(coretest::withOption(SANITIZED_OPTIONS, "name_template", "&nameformat")));
        EXPECT_EQ(variable("sanitized_file.filename"), row.expected);
        // The rows store equal bytes; a record left from one row could be taken as a twin by the
        // next, whose run would then return false.
        sql(QStringLiteral("DELETE FROM sanitized.file"));
    }
}

TEST_F(StoredOutputBlocksIT, WithoutARequestTheNameHasNoRequesterAndAStoredTwinIsEnough)
{
    sanitizedRun("twin bytes", NO_REQUEST);
    // A finished copy that belongs to another request, 99, so there is nothing to wait for.
    otherRunWrites(*stores.sanitized, sanitizedRecord(99), outputId, true);
    context.m_variables.insert("nameformat", "${user}|${client_ip}|${filetime|epoch}");
    // Reading the messages discards those sent so far, so the later chunkRequests() counts only
    // what the block asks for.
    scripted->messages();
    LogCapture log;
    EXPECT_FALSE(runSanitized(coretest::withOption(SANITIZED_OPTIONS, "name_template", "&nameformat")));
    // The two bars are all that is left of an empty user and an empty source, and the missing time
    // becomes 0.
    EXPECT_EQ(variable("sanitized_file.filename"), "||0");
    EXPECT_EQ(variable("_sanitized_stored"), true);
    EXPECT_EQ(chunkRequests(), 0);
    EXPECT_EQ(log.countId(2571), 1);
    EXPECT_EQ(workerCalls("addSanitizedFileToCache"),
              QStringList{QStringLiteral("addSanitizedFileToCache unknown %1 ||0 0 pdf").arg(outputId)});
}

TEST_F(StoredOutputBlocksIT, ASecondRunOfAnIdenticalOutputWaitsAndTakesTheFirstRunsFile)
{
    sanitizedRun("shared bytes");
    otherRunWrites(*stores.sanitized, sanitizedRecord(77), outputId, false);
    // The other run finishes during the block's first pause, so the next look finds a complete
    // file. This runs on the block's thread after the fixture has released its lock.
    onPause = [this] { ASSERT_TRUE(stores.sanitized->finalizeFile(outputId, QStringLiteral("other"))); };
    scripted->messages();
    LogCapture log;
    EXPECT_FALSE(runSanitized());
    EXPECT_EQ(variable("_sanitized_stored"), true);
    EXPECT_EQ(chunkRequests(), 0) << "nothing is transferred twice";
    // The kernel holds "shared bytes" while the other run wrote different text, so this content
    // proves that request 41 was given the existing file.
    EXPECT_EQ(storedSanitized(SANITIZED_REQUEST), QByteArray("the other run's copy"));
    EXPECT_EQ(recordedPauses(), QList<quint16>{1});
    EXPECT_EQ(log.countId(2571), 1);
    const QList<QString> waiting = log.linesWithId(3787);
    ASSERT_EQ(waiting.size(), 1);
    EXPECT_TRUE(waiting.first().contains("Sleep time (s)='1'")) << waiting.first().toStdString();
    EXPECT_TRUE(waiting.first().contains("signature='" + outputId + "'")) << waiting.first().toStdString();
}

TEST_F(StoredOutputBlocksIT, AnOtherTransferStillRunningAfter1203SecondsEndsTheWait)
{
    sanitizedRun("slow bytes");
    otherRunWrites(*stores.sanitized, sanitizedRecord(77), outputId, false);
    LogCapture log;
    EXPECT_FALSE(runSanitized());
    EXPECT_EQ(variable("_sanitized_stored"), true);
    // The pauses grow to 8 seconds and stay there: 1 + 2 + 3 + 5 = 11, and 149 * 8 = 1192 brings
    // the sum to 1203. After 148 of them the sum is 1195 and one more pause still follows. They
    // are only recorded, so the test doesn't wait.
    QList<quint16> expected{1, 2, 3, 5};
    for (int i = 0; i < 149; ++i)
        expected.append(8);
    EXPECT_EQ(recordedPauses(), expected);
    const QList<QString> timedOut = log.linesWithId(3788);
    ASSERT_EQ(timedOut.size(), 1);
    EXPECT_TRUE(timedOut.first().contains("totalWaitTime='1203'")) << timedOut.first().toStdString();
}

// A shutdown is not held for the twenty minutes of the wait.
TEST_F(StoredOutputBlocksIT, AStopAskedDuringTheWaitEndsItWithoutClaimingTheOutput)
{
    sanitizedRun("slow bytes");
    otherRunWrites(*stores.sanitized, sanitizedRecord(77), outputId, false);
    // The hook runs on the block's thread, so the interruption is requested for exactly the thread
    // that is waiting.
    onPause = [] { QThread::currentThread()->requestInterruption(); };
    LogCapture log;
    EXPECT_FALSE(runSanitized());
    // Differs from the time-out, which leaves this true: a stopped run must not report an output
    // that it neither stored nor saw finished.
    EXPECT_EQ(variable("_sanitized_stored"), false);
    // The twin is logged three times but only one pause is recorded, so once the stop is asked,
    // later attempts end their wait without sleeping.
    EXPECT_EQ(recordedPauses(), QList<quint16>{1});
    EXPECT_EQ(log.countId(2571), 3);
    EXPECT_EQ(log.countId(3788), 0);
}

TEST_F(StoredOutputBlocksIT, AFailedChunkWriteRemovesTheSanitizedOutputAndItsCacheEntry)
{
    // One byte over a MiB makes a second chunk for BrokenDiskBlock to fail on.
    sanitizedRun(ekmtest::randomBytes(MIB + 1, 22));
    LogCapture log;
    BrokenDiskBlock<tesk::core::AddToSanitizedFilesBlock> block(
        context, [this](const QString& id) { return stores.sanitized->genFilePathFromFileId(id); });
    EXPECT_FALSE(runOn(block, SANITIZED_OPTIONS));
    EXPECT_EQ(variable("_sanitized_stored"), false);
    EXPECT_EQ(log.countId(1291), 1);
    // The record registered before the first chunk must be gone too, or a later run of the same
    // output would find a twin that never finishes.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM sanitized.file")), QStringLiteral("0"));
    EXPECT_EQ(workerCalls("removeSanitizedFileFromCache"), QStringList{"removeSanitizedFileFromCache abc"});
    // The name is set whether or not the storing succeeds, so it can't serve as a sign that a file
    // exists.
    EXPECT_EQ(variable("sanitized_file.filename"), "report.final_sanitized_by_Vantrel_Corvane_abc.pdf");
}

TEST_F(StoredOutputBlocksIT, TheDlpOutputIsStoredAndTheResultNamesItsDownloadName)
{
    const QByteArray bytes = ekmtest::randomBytes(MIB + 3, 23);
    dlpRun(bytes);
    EXPECT_TRUE(runDlp());
    const QString name = QStringLiteral("report.final_wardex-dlp-processed_by_Vantrel_Corvane_d1.pdf");
    EXPECT_EQ(variable("watermarked_file.filename"), name);
    EXPECT_TRUE(storedWatermarked(DLP_REQUEST) == bytes);
    // The engine's own "filename" gives way to the download name.
    EXPECT_EQ(jsonToMap(dlpDetails(DLP_DATA_ID)), (QVariantMap{{"verdict", 1}, {"filename", name}}));
}

TEST_F(StoredOutputBlocksIT, TheDlpNameTakesTheSubmittedNameWhenNothingWasConverted)
{
    // With an empty converted type, "ignored.txt" plays no part: both name parts come from the
    // submitted "my%20file.pdf", decoded to "my file" and "pdf". The other rows follow the same
    // rules as the sanitized name.
    const NameRow rows[] = {
        {"an empty converted type", "${original.basename}|${converted.extension}", "ignored.txt", "", "my file|pdf"},
        {"a converted name without a dot", "${converted.extension}", "report", "docx", "docx"},
        {"the account without its directory", "${user}@${client_ip}", "a.pdf", "pdf", "jdoe@10.1.2.3"},
    };
    for (const NameRow& row : rows) {
        SCOPED_TRACE(row.name);
        dlpRun("bytes", DLP_DATA_ID, row.fileName, row.convertedTo);
        // Overrides the submitted name that dlpRun has just set, so the order of these calls
        // matters.
        context.m_variables.insert("rest.header.filename", "my%20file.pdf");
        context.m_variables.insert("nameformat", row.nameTemplate);
        EXPECT_TRUE(runDlp(coretest::withOption(DLP_OPTIONS, "name_template", "&nameformat")));
        EXPECT_EQ(variable("watermarked_file.filename"), row.expected);
        sql(QStringLiteral("DELETE FROM dlp.file"));
    }
}

TEST_F(StoredOutputBlocksIT, WithoutADlpResultTheDetailsAreNeverWritten)
{
    // Covers both an unset variable and one holding an empty string; neither may write or clear
    // the details.
    for (const QVariant& result : {QVariant(), QVariant(QString())}) {
        SCOPED_TRACE(result.isValid() ? "empty" : "absent");
        dlpRun("bytes");
        const QString before = dlpDetails(DLP_DATA_ID);
        if (result.isValid())
            context.m_variables.insert("dlp_result", result);
        else
            context.m_variables.remove("dlp_result");
        // The output is still stored, so a missing result skips only the details and doesn't fail
        // the block.
        EXPECT_TRUE(runDlp());
        EXPECT_EQ(dlpDetails(DLP_DATA_ID), before);
        EXPECT_TRUE(workerCalls("updateDLPDetailsCR").isEmpty());
        // Both passes store the same bytes, so the first copy is removed to keep the second from
        // meeting a twin.
        sql(QStringLiteral("DELETE FROM dlp.file"));
    }
}

TEST_F(StoredOutputBlocksIT, WithoutARequestTheDlpCopyIsLookedUpUnderRequestZero)
{
    dlpRun("twin bytes", NO_REQUEST);
    otherRunWrites(*stores.dlp, watermarkedRecord(99), outputId, true);
    context.m_variables.insert("nameformat", "${user}|${client_ip}|${filetime|epoch}");
    scripted->messages();
    LogCapture log;
    EXPECT_FALSE(runDlp(coretest::withOption(DLP_OPTIONS, "name_template", "&nameformat")));
    EXPECT_EQ(variable("watermarked_file.filename"), "||0");
    // The bytes are not fetched although no copy is found for the request, because the twin is met
    // before a transfer can begin.
    EXPECT_EQ(chunkRequests(), 0);
    // Request 0 of instance 0 lists no copy: every attempt finds the twin.
    EXPECT_EQ(log.countId(3570), 3);
    EXPECT_TRUE(workerCalls("updateDLPDetailsCR").isEmpty());
}

// The wait ends without a finished copy and the block returns false, yet the request's details get
// the download name in place of the engine's "engine.pdf".
TEST_F(StoredOutputBlocksIT, AWaitThatTimesOutStillWritesTheDlpDetails)
{
    dlpRun("slow bytes");
    otherRunWrites(*stores.dlp, watermarkedRecord(77), outputId, false);
    LogCapture log;
    EXPECT_FALSE(runDlp());
    // One entry means one attempt: a timed-out wait is not started again, so the run can't add up
    // to several waits of 1203 seconds.
    EXPECT_EQ(log.countId(3570), 1);
    const QList<QString> timedOut = log.linesWithId(4109);
    ASSERT_EQ(timedOut.size(), 1);
    EXPECT_TRUE(timedOut.first().contains("totalWaitTime='1203'")) << timedOut.first().toStdString();
    EXPECT_TRUE(timedOut.first().contains("fileId='" + outputId + "'")) << timedOut.first().toStdString();
    EXPECT_EQ(jsonToMap(dlpDetails(DLP_DATA_ID)).value("filename"),
              "report.final_wardex-dlp-processed_by_Vantrel_Corvane_d1.pdf");
}

TEST_F(StoredOutputBlocksIT, AFailedChunkWriteRemovesTheDlpOutput)
{
    dlpRun(ekmtest::randomBytes(MIB + 1, 24));
    const QString before = dlpDetails(DLP_DATA_ID);
    LogCapture log;
    BrokenDiskBlock<tesk::core::AddToDLPFilesBlock> block(
        context, [this](const QString& id) { return stores.dlp->genFilePathFromFileId(id); });
    EXPECT_FALSE(runOn(block, DLP_OPTIONS));
    EXPECT_EQ(log.countId(3572), 1);
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM dlp.file")), QStringLiteral("0"));
    // Unlike after a time-out, the details stay as they were, so they don't name a download whose
    // file has been removed.
    EXPECT_EQ(dlpDetails(DLP_DATA_ID), before);
}

} // namespace storedoutputblocks_it
