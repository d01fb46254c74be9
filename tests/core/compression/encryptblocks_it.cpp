// "InitializeEncrypt", "Encrypt" and "FinalizeEncrypt": a decrypted
// document's sanitized output protected again with its source's password,
// by scripted compression engines of the test build of our engine-kernel
// module and by its real one.

#include "compressionfixture.h"

#include "core/engines/engineresultcontainer.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>

namespace encryptblocks_it {

using archivetest::ARCHIVE_ID;
using archivetest::EkmScripts;
using archivetest::ScriptedEkm;

// The registrations and the scripted bookings both use this key. They have to agree, because a
// scripted answer is tied to the engine id it names.
const QString SCRIPTED = QStringLiteral("compress_9_scripted");
const QString REAL_COMPRESSION = QStringLiteral("compress_1_linux");
const QString PASSWORD = QStringLiteral("pw");

// A leading "&" makes the value the name of a workflow variable to read: "&file_info.type_id"
// gives the block "pdf" after reset(). In ENCRYPT_OPTIONS one value has no "&":
// decrypted_sanitized.file_id names the variable that the block writes the old output's id to.
const QVariantMap INITIALIZE_OPTIONS{{"data_id", "&data_id"},
                                     {"file_id", "&file_id"},
                                     {"sanitized_file", "&sanitized_file.file_id"},
                                     {"file_type", "&file_info.type_id"}};
// As the scan definition binds the block.
const QVariantMap ENCRYPT_OPTIONS{{"data_id", "&data_id"},
                                  {"encrypt_file", "&sanitized_file.file_id"},
                                  {"file_type", "&file_info.type_id"},
                                  {"password", "&compress_password"},
                                  {"timeout", "&timeout_document_encryption"},
                                  {"skip_hash", "&process_info.skip_hash"},
                                  {"true_sanitized_file", "decrypted_sanitized.file_id"},
                                  {"name", "&rest.header.filename"}};

// zip an archive type, pdf a document type, as our file-type engine groups
// them.
const char* const GROUPS = R"({
    "A": {"description": "Archives", "types": [{"id": "zip", "description": "Zip archive", "extensions": "zip"}]},
    "D": {"description": "Documents", "types": [{"id": "pdf", "description": "Adobe PDF", "extensions": "pdf"}]}})";

// Runs the blocks against the module and looks at four places afterwards: the context's variables,
// the cached request, the tasks the module received and the captured log. A test registers an
// engine, scripts its answer, calls encrypt() and then reads these. A test that runs a block in a
// loop calls reset() before each run, so that one run's results can't satisfy the next run's
// checks.
class EncryptBlocksIT : public compressiontest::CompressionBlockIT
{
protected:
    // GoogleTest calls this once before the suite's first test, not before each one, so per-test
    // state belongs in SetUp() and reset().
    static void SetUpTestSuite() { startModule(QStringLiteral("encryptblocks_it"), QStringLiteral("encrypt-core")); }

    // The order matters: the base SetUp() comes before storeFile(), which needs the kernel client,
    // and the file is stored before reset(), which copies its id into the variables.
    void SetUp() override
    {
        CompressionBlockIT::SetUp();
        sanitizedId = storeFile(QStringLiteral("sanitized report\n"));
        reset();
    }

    // The base variables, the request's actions cleared, the module's
    // messages forgotten.
    void reset()
    {
        // The failed action is kept in the cached request, not in the context, so clearing the
        // variables alone would leave the last run's action for expectFailure() to find. A failed
        // ASSERT_TRUE returns from reset() only; the calling test goes on.
        ASSERT_TRUE(tesk::core::ScanDbTestAccess::update(*db, ARCHIVE_ID, [](tesk::core::CachedScanRequest& entry) {
            entry.request->actionFailed.clear();
            entry.request->actionRan.clear();
        }));
        // Empties what the last run wrote, such as sanitize_failed or decrypted_sanitized.file_id.
        // Several checks ask whether a variable is absent, which a leftover would spoil. start()
        // brings the context back to the contents of `variables`.
        context.m_variables.clear();
        // Two values change on their way into the task: the name "docs%2Freport.pdf" is sent
        // decoded as "docs/report.pdf", and the time-out of 1 minute as 60000 ms.
        variables = {{"data_id", ARCHIVE_ID},
                     {"file_id", "document-file"},
                     {"sanitized_file.file_id", sanitizedId},
                     {"file_info.type_id", "pdf"},
                     {"compress_password", PASSWORD},
                     {"timeout_document_encryption", 1},
                     {"process_info.skip_hash", false},
                     {"rest.header.filename", "docs%2Freport.pdf"}};
        // Called for its effect, the result is dropped: messages() hands out what came in since
        // its last call, so compressTasks() then sees the coming run only.
        scripted->messages();
    }

    // The list of encrypted types matters to InitializeEncrypt. The Encrypt tests leave it empty
    // and still succeed, so that block does not depend on it.
    static QVariantMap compressionStatus(const QStringList& encrypted = {})
    {
        QVariantMap engine = ScriptedEkm::engineStatus(tesk::core::COMPRESSION_ENGINE, "Scripted compression");
        engine.insert(tesk::ekm::status::encryptedSupportedTypes(), encrypted);
        return engine;
    }

    // Has to run before encrypt(); with no compression engine registered the block fails before it
    // books a task.
    void useScriptedCompression(const QString& engineId = SCRIPTED)
    {
        ScriptedEkm::registerEngines(status, {{engineId, compressionStatus()}});
    }

    // The scripted engine's answer to its compression tasks.
    void answerWith(const QVariantMap& answer, const QString& engineId = SCRIPTED)
    {
        // The reply with rc 0 accepts the booking; the answer then follows as a separate step. A
        // test of a refused booking or of a missing answer therefore calls scriptBooking() itself.
        scripted->scriptBooking(int(tesk::ekm::event::Compress), {{"rc", 0}}, {EkmScripts::answerOf(answer)},
                                {{"engine_id", engineId}});
    }

    // The inputs of the compression tasks the module received since the
    // last call.
    QList<QVariantMap> compressTasks()
    {
        // Reading takes all waiting messages, also those of other events, which are dropped here.
        // A second call without a new task returns an empty list, so keep the result if it is
        // needed twice.
        QList<QVariantMap> inputs;
        for (const QVariant& message : scripted->messages()) {
            if (message.toMap().value("event").toInt() == int(tesk::ekm::event::Compress))
                inputs.append(message.toMap().value("input").toMap());
        }
        return inputs;
    }

    // True when the encrypted copy became the sanitized output, false on every failure the tests
    // script.
    bool encrypt() { return start(QStringLiteral("Encrypt"), ENCRYPT_OPTIONS); }

    // Reads the request from the cache on each call, so call it after the block has run. In
    // expectFailure(context, *request(), ...) the temporary owner lives until the call returns,
    // which keeps the reference valid.
    std::unique_ptr<tesk::core::ScanRequest> request() { return cachedRequest(ARCHIVE_ID); }

    // The answer of one archive task of the real archive engine.
    QVariantMap archiveTask(
        const std::function<bool(const std::shared_ptr<tesk::core::EngineResultContainer>&, QString&)>& book)
    {
        // Filled by the container's callback, which holds a reference to this local; the wait
        // below therefore comes before the return. If the booking fails the map stays empty, and
        // value("result").toInt() of an empty map is 0, so the EXPECTs here are what report it.
        QVariantMap result;
        const auto container = tesk::core::EngineResultContainer::createContainer(
            [&](const QVariantMap& answer) { result = answer; }, {}, 1);
        QString error;
        const bool booked = book(container, error);
        EXPECT_TRUE(booked) << error.toStdString();
        // The && skips the wait for a task that was never booked, which would otherwise have no
        // answer to wait for.
        EXPECT_TRUE(booked && container->wait(120000));
        return result;
    }

    // Asks the kernel for the file's path and reads it from disk. The checks are not fatal: after
    // a failure the result is an empty array, which also fails the callers' comparisons with
    // non-empty content.
    QByteArray storedBytes(const QString& fileId)
    {
        QVariantMap path;
        QString error;
        EXPECT_TRUE(kernel->getResourcePath(fileId, path, error)) << error.toStdString();
        QFile file(path.value("resource_path").toString());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    // The id of the output before encryption, new for each test. Success has to move it to
    // decrypted_sanitized.file_id; failure has to leave it in sanitized_file.file_id.
    QString sanitizedId;
};

// The failure variables and the failed action, or none of them.
void expectFailure(const tesk::workflow::WorkflowContext& context, const tesk::core::ScanRequest& request,
                   std::optional<int> reason, const QString& action)
{
    // Success means that the variables are absent, not that they are false.
    if (!reason) {
        EXPECT_FALSE(context.m_variables.contains("sanitize_failed"));
        EXPECT_FALSE(context.m_variables.contains("encrypt_failed"));
        EXPECT_FALSE(context.m_variables.contains("sanitized_fail_reason"));
        EXPECT_EQ(request.actionFailed, "");
        return;
    }
    EXPECT_EQ(context.m_variables.value("sanitize_failed"), QVariant(true));
    EXPECT_EQ(context.m_variables.value("encrypt_failed"), QVariant(true));
    EXPECT_EQ(context.m_variables.value("sanitized_fail_reason"), QVariant(*reason));
    EXPECT_EQ(request.actionFailed, action);
}

// Each row starts from variables that allow encryption and changes at most one of them, so a
// refusal has one cause.
TEST_F(EncryptBlocksIT, InitializeEncryptNeedsAnEncryptableTypeAndASanitizedOutputAsText)
{
    QVariantMap compression = compressionStatus({"pdf"});
    QVariantMap fileTypes = ScriptedEkm::engineStatus(tesk::core::FILETYPE_ENGINE, "File types");
    fileTypes.insert(tesk::ekm::status::engineFeatures(), QString::fromLatin1(GROUPS));
    ScriptedEkm::registerEngines(status, {{SCRIPTED, compression}, {"filetype_1_linux", fileTypes}});
    // Both settings are on for every row before its own changes; the row "the setting off" turns
    // the first one off again.
    const QVariantMap on{{"ds.filescan.retain_password", true}, {"ds.filescan.retain_password.support_pdf", true}};

    struct Row
    {
        const char* name;
        // An invalid QVariant() stands for removing the variable, while "" is a valid value and
        // stays. The block tells them apart: an empty id is accepted, a missing one refused.
        QVariantMap changes;
        bool expected;
        // The check's refusal logged before the block's own line.
        std::optional<quint64> checkLog;
    };
    const Row rows[] = {
        {"a sanitized output", on, true, {}},
        {"an empty sanitized output", {{"sanitized_file.file_id", ""}}, true, {}},
        {"no sanitized output", {{"sanitized_file.file_id", QVariant()}}, false, {}},
        {"a number for a sanitized output", {{"sanitized_file.file_id", 42}}, false, {}},
        {"pdf-encrypted asks for pdf", {{"file_info.type_id", "pdf-encrypted"}}, true, {}},
        {"the setting off", {{"ds.filescan.retain_password", false}}, false, 3891},
        {"a type no engine keeps", {{"file_info.type_id", "docx"}}, false, 3892},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        // Goes in before the row's changes, otherwise it would overwrite the row that sets
        // ds.filescan.retain_password to false.
        variables.insert(on);
        for (auto change = row.changes.cbegin(); change != row.changes.cend(); ++change) {
            if (change.value().isValid())
                variables.insert(change.key(), change.value());
            else
                variables.remove(change.key());
        }
        testsupport::LogCapture capture;
        EXPECT_EQ(start(QStringLiteral("InitializeEncrypt"), INITIALIZE_OPTIONS), row.expected);
        const QList<QString> lines = ownLines(capture);
        // The ids in the order they must appear. "docx" gives 3892, then 4598; a missing output
        // gives 4598 alone, since the check itself passed; an accepted row gives none.
        QList<QString> expectedIds;
        if (row.checkLog)
            expectedIds.append(QStringLiteral("[msgid: %1]").arg(*row.checkLog));
        if (!row.expected)
            expectedIds.append(QStringLiteral("[msgid: 4598]"));
        // Fatal, because the loop below indexes both lists together and lines.last() needs a line
        // to exist.
        ASSERT_EQ(lines.size(), expectedIds.size()) << lines.join('\n').toStdString();
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].endsWith(expectedIds[i])) << lines[i].toStdString();
        if (!row.expected) {
            for (const QString& part :
                 {QStringLiteral("DEBUG"), QStringLiteral("Cannot encrypt this file"),
                  QStringLiteral("data_id='%1'").arg(ARCHIVE_ID), QStringLiteral("file_id='document-file'"),
                  QStringLiteral("file_type='%1'").arg(variables.value("file_info.type_id").toString())})
                EXPECT_TRUE(lines.last().contains(part)) << lines.last().toStdString();
        }
        // The block only decides; accepted or refused, it changes no variable.
        EXPECT_EQ(context.m_variables, variables);
    }
}

// Runs once with an output to replace and once without. The second run still succeeds: the task
// carries an empty file id, and the old output is recorded as an empty string.
TEST_F(EncryptBlocksIT, ASuccessMakesTheEncryptedCopyTheSanitizedOutputAndKeepsTheOldOne)
{
    useScriptedCompression();
    const QByteArray encrypted = "encrypted copy";
    for (const bool hadOutput : {true, false}) {
        SCOPED_TRACE(hadOutput ? "with a sanitized output" : "without one");
        reset();
        if (!hadOutput)
            variables.remove("sanitized_file.file_id");
        // An answer without "result" is a success too.
        QVariantMap result{{"resource_id", ScriptedEkm::storeResource(*kernel, encrypted)}};
        if (hadOutput)
            result.insert("result", 0);
        answerWith({{"rc", 0}, {"result", result}});
        // Drops whatever the module received while the resource was stored and the answer
        // scripted, leaving just this run's task.
        scripted->messages();
        testsupport::LogCapture capture;
        ASSERT_TRUE(encrypt());

        const QList<QVariantMap> sent = compressTasks();
        ASSERT_EQ(sent.size(), 1);
        const QVariantMap expectedInput{
            {"engine_id", SCRIPTED},
            {"timeout", quint64(60000)},
            {"type", "compress"},
            {"file_list", QVariantMap{{"docs/report.pdf", QVariantMap{{"file_id", hadOutput ? sanitizedId : QString()},
                                                                      {"file_name", ""},
                                                                      {"extra_info", ""}}}}},
            {"format", "pdf"},
            {"is_skip_hash", false},
            {"password", PASSWORD}};
        // Compares key by key, so further keys in the task do not fail the test.
        for (auto key = expectedInput.cbegin(); key != expectedInput.cend(); ++key)
            EXPECT_EQ(sent[0].value(key.key()), key.value()) << key.key().toStdString();

        // The engine answers with a resource id, but the variable must hold a stored file's id,
        // which storedBytes() can resolve to the encrypted bytes.
        const QString newId = variable("sanitized_file.file_id").toString();
        EXPECT_FALSE(newId.isEmpty());
        EXPECT_NE(newId, sanitizedId);
        EXPECT_EQ(storedBytes(newId), encrypted);
        // The signature is the SHA-256 of the encrypted copy in lowercase hex, so it has to change
        // together with the file id.
        EXPECT_EQ(variable("sanitized_file.signature").toString(),
                  QString::fromLatin1(QCryptographicHash::hash(encrypted, QCryptographicHash::Sha256).toHex()));
        // Without an earlier output the variable is still set, to an empty string; after a failure
        // it does not exist at all.
        EXPECT_EQ(variable("decrypted_sanitized.file_id"), QVariant(hadOutput ? sanitizedId : QString()));
        expectFailure(context, *request(), {}, {});

        const QList<QString> lines = ownLines(capture);
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        for (const QString& part : {QStringLiteral("DEBUG"), QStringLiteral("Finished encrypt task"),
                                    QStringLiteral("block='Encrypt'"), QStringLiteral("data_id='%1'").arg(ARCHIVE_ID),
                                    QStringLiteral("[msgid: 4582]")})
            EXPECT_TRUE(lines[0].contains(part)) << lines[0].toStdString();
    }
}

TEST_F(EncryptBlocksIT, TheTaskGoesToTheCompressionEngineWhoseKeySortsFirst)
{
    // The "b" engine is registered first on purpose for the check: if registration order decided,
    // it would get the task.
    ScriptedEkm::registerEngines(status, {{"compress_b_scripted", compressionStatus()}});
    ScriptedEkm::registerEngines(status, {{"compress_a_scripted", compressionStatus()}});
    // Both engines answer with a failure, so no resource has to be stored, and the single task
    // below also shows that the block does not turn to the second engine when the first one fails.
    answerWith({{"rc", 0}, {"result", QVariantMap{{"result", 3}}}}, "compress_a_scripted");
    answerWith({{"rc", 0}, {"result", QVariantMap{{"result", 3}}}}, "compress_b_scripted");
    scripted->messages();
    EXPECT_FALSE(encrypt());
    const QList<QVariantMap> sent = compressTasks();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("engine_id").toString(), "compress_a_scripted");
}

// Minutes outside 0 to 35791 are held to them, so the wait stays a signed
// 32-bit count.
TEST_F(EncryptBlocksIT, TheEngineTimeOutIsTheMinutesInMillisecondsHeldToTheLongest)
{
    useScriptedCompression();
    answerWith({{"rc", 0}, {"result", QVariantMap{{"result", 3}}}});
    // Minutes times 60000: 0.5 gives 30000 and 35791 gives 2147460000, still below the signed
    // 32-bit limit of 2147483647. One minute more would be 2147520000 and exceed it, so 40000 is
    // sent as 35791 is, and -3 as 0.
    const std::pair<QVariant, quint64> rows[] = {
        {0.5, 30000}, {0, 0}, {35791, 2147460000}, {40000, 2147460000}, {-3, 0}};
    for (const auto& [minutes, sentMs] : rows) {
        SCOPED_TRACE(minutes.toString().toStdString());
        reset();
        variables.insert("timeout_document_encryption", minutes);
        // False for every row, whether the scripted failure arrives or a wait of 0 runs out first;
        // what counts here is the time-out sent.
        EXPECT_FALSE(encrypt());
        const QList<QVariantMap> sent = compressTasks();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].value("timeout").toULongLong(), sentMs);
    }
}

// Every failure leaves the failure variables and the failed action, and the
// sanitized output as it was.
TEST_F(EncryptBlocksIT, EveryFailureMarksTheSanitizationAndTheEncryptionFailed)
{
    struct Row
    {
        const char* name;
        // The scripted engine's answer; none: no engine registered.
        std::optional<QVariantMap> answer;
        // The engine's own failure result is passed on, 3 as 3 and 5 as 5. Where no usable result
        // exists, as with a refused booking or a resource that can't be hashed, the reason is 1.
        int reason;
        QString action;
        QList<quint64> logIds;
        // Accepts the booking unless the row says otherwise; only "a refused booking" replaces it.
        QVariantMap bookingReply = {{"rc", 0}};
    };
    const QString failed = QStringLiteral("Encryption Failed");
    const QString timedOut = QStringLiteral("Encryption Timed Out");
    // The order of the log ids counts. An unusable answer logs 4581 and then 4582, as the task did
    // finish; a kernel error or a refused booking logs its own line without 4582.
    const QList<Row> rows = {
        {"an engine failure", QVariantMap{{"rc", 0}, {"result", QVariantMap{{"result", 3}}}}, 3, failed, {4582}},
        {"the engine's time-out", QVariantMap{{"rc", 0}, {"result", QVariantMap{{"result", 5}}}}, 5, timedOut, {4582}},
        {"no result and no resource", QVariantMap{{"rc", 0}, {"result", QVariantMap{}}}, 1, failed, {4581, 4582}},
        {"a resource that cannot be hashed",
         QVariantMap{{"rc", 0}, {"result", QVariantMap{{"result", 0}, {"resource_id", "no-such-resource"}}}}, 1,
         failed, {4581, 4582}},
        {"a kernel error", QVariantMap{{"rc", -1}, {"error", "engine went away"}, {"engine_id", SCRIPTED}}, 1, failed,
         {4551}},
        {"the end of the task without an answer", QVariantMap{{"rc", 1}}, 1, failed, {}},
        {"a refused booking", QVariantMap{}, 1, failed, {4579}, {{"rc", -5}, {"error", "queue is full"}}},
        {"no compression engine", std::nullopt, 1, failed, {4578}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A manager of its own for each row, so "no compression engine" does not find an engine
        // that an earlier row registered.
        tesk::core::CoreStatusManager fresh;
        services.add<tesk::core::CoreStatusManager>(&fresh);
        if (row.answer) {
            ScriptedEkm::registerEngines(fresh, {{SCRIPTED, compressionStatus()}});
            scripted->scriptBooking(int(tesk::ekm::event::Compress), row.bookingReply,
                                    {EkmScripts::answerOf(*row.answer)}, {{"engine_id", SCRIPTED}});
        }
        reset();
        testsupport::LogCapture capture;
        EXPECT_FALSE(encrypt());
        // Result 5 is the one row whose action reads "Encryption Timed Out"; the other rows give
        // "Encryption Failed".
        expectFailure(context, *request(), row.reason, row.action);
        EXPECT_EQ(variable("sanitized_file.file_id"), QVariant(sanitizedId));
        EXPECT_FALSE(context.m_variables.contains("decrypted_sanitized.file_id"));
        EXPECT_FALSE(context.m_variables.contains("sanitized_file.signature"));
        QList<quint64> ids;
        for (const QString& line : ownLines(capture)) {
            // The id closes the line, hence the search from the end. "[msgid: " has 8 characters
            // and the "]" one more: for "[msgid: 4582]" at 0, the size is 13 and mid(8, 4) gives
            // "4582".
            const qsizetype at = line.lastIndexOf(QLatin1String("[msgid: "));
            ids.append(line.mid(at + 8, line.size() - at - 9).toULongLong());
            EXPECT_FALSE(line.contains(PASSWORD)) << line.toStdString();
        }
        EXPECT_EQ(ids, row.logIds);
        // `services` holds the address of `fresh`, which dies at the end of this iteration, so the
        // suite's manager has to be put back first. The checks in this loop body are EXPECTs; an
        // ASSERT would return from the test before this line.
        services.add<tesk::core::CoreStatusManager>(&status);
    }
}

TEST_F(EncryptBlocksIT, AWaitThatRunsOutIsATimeOutThatLogsNoFinishedTask)
{
    useScriptedCompression();
    // The booking is accepted but hold() keeps the answer back, so only the block's own wait can
    // end the run.
    scripted->scriptBooking(int(tesk::ekm::event::Compress), {{"rc", 0}}, {EkmScripts::hold()},
                            {{"engine_id", SCRIPTED}});
    // With 0 minutes the wait ends without delay. The reason and action match those of the
    // engine's own time-out, but the log has 4580 in place of 4582.
    variables.insert("timeout_document_encryption", 0);
    testsupport::LogCapture capture;
    EXPECT_FALSE(encrypt());
    expectFailure(context, *request(), 5, QStringLiteral("Encryption Timed Out"));
    const QList<QString> lines = ownLines(capture);
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    for (const QString& part : {QStringLiteral("DEBUG"), QStringLiteral("Encryption task timed out"),
                                QStringLiteral("data_id='%1'").arg(ARCHIVE_ID), QStringLiteral("[msgid: 4580]")})
        EXPECT_TRUE(lines[0].contains(part)) << lines[0].toStdString();
}

TEST_F(EncryptBlocksIT, FinalizeEncryptFollowsDefaultWhateverItIsGiven)
{
    // The usual options, none at all, and a reference to a variable that does not exist beside a
    // number: the block succeeds each time and changes no variable.
    for (const QVariantMap& options : {QVariantMap{{"data_id", "&data_id"}, {"file_id", "&file_id"}}, QVariantMap{},
                                       QVariantMap{{"data_id", "&missing"}, {"file_id", 7}}}) {
        reset();
        EXPECT_TRUE(start(QStringLiteral("FinalizeEncrypt"), options));
        EXPECT_EQ(context.m_variables, variables);
    }
}

// Our compression engine encrypts the sanitized file into a zip whose one
// entry only the password opens; the password is in no log line.
TEST_F(EncryptBlocksIT, TheRealEngineMakesAZipThatOnlyThePasswordOpens)
{
    // Registers the status that the module itself reports for its engine and scripts no booking,
    // so the engine does the work.
    ScriptedEkm::registerEngines(status, {{REAL_COMPRESSION, scripted->moduleEngines(*kernel).value(REAL_COMPRESSION)}});
    // Must equal the bytes that SetUp() stored, as the unpacked entry is compared with them at the
    // end.
    const QByteArray original = "sanitized report\n";
    // The file type is sent as the task's format, so "zip" here makes the output a zip, which the
    // archive engine can open.
    variables.insert("file_info.type_id", "zip");
    testsupport::LogCapture capture;
    ASSERT_TRUE(encrypt());
    const QString zipId = variable("sanitized_file.file_id").toString();
    EXPECT_EQ(variable("decrypted_sanitized.file_id"), QVariant(sanitizedId));

    const QString engine = archivetest::REAL_ENGINE;
    // The name identifies the open archive: nextArchive() and stopArchive() below have to pass the
    // same one, "encrypted".
    const auto open = [&](const QStringList& passwords, const QString& name) {
        return archiveTask([&](const auto& container, QString& error) {
            return kernel->openArchive(container, zipId, engine, 60000, 1 << 30, "zip", passwords, name, error);
        });
    };
    // No password, the wrong case and a trailing space are all refused with 6, so the password is
    // compared exactly.
    for (const QStringList& wrong : {QStringList(), QStringList{"PW"}, QStringList{"pw "}}) {
        // A refused open keeps nothing open under its name.
        EXPECT_EQ(open(wrong, "refused").value("result").toInt(), 6) << wrong.join(',').toStdString();
    }
    // The right password comes second in the list, so a wrong one before it does not stop the
    // open.
    const QVariantMap opened = open({"wrong", PASSWORD}, "encrypted");
    ASSERT_EQ(opened.value("result").toInt(), 0);
    const QVariantMap entry = archiveTask([&](const auto& container, QString& error) {
        return kernel->nextArchive(container, zipId, engine, 60000, "encrypted", false, error);
    });
    ASSERT_EQ(entry.value("result").toInt(), 0);
    EXPECT_EQ(entry.value("file_name").toString(), "docs/report.pdf");
    tesk::core::Hashes hashes;
    QString entryId;
    QString error;
    // The entry arrives as a resource id. This call also yields the file id that storedBytes()
    // needs to find the content.
    ASSERT_TRUE(kernel->calculateHashForFileGeneratedByEngine(entry.value("resource_id").toString(), hashes, entryId,
                                                              error))
        << error.toStdString();
    EXPECT_EQ(storedBytes(entryId), original);
    // Asking again gives 4 instead of another entry, which shows that the zip holds just one.
    EXPECT_EQ(archiveTask([&](const auto& container, QString& error) {
                  return kernel->nextArchive(container, zipId, engine, 60000, "encrypted", false, error);
              }).value("result").toInt(),
              4);
    // Closes the archive opened under "encrypted", which stays open in the engine until then.
    archiveTask([&](const auto& container, QString& error) {
        return kernel->stopArchive(container, zipId, engine, 60000, "encrypted", error);
    });

    // Takes the whole capture, since ownLines() would leave out the base block's option lines, and
    // the password must not appear in those either.
    const QList<QString> lines = capture.sync();
    // Without any line the loop below would pass without having checked anything.
    EXPECT_FALSE(lines.isEmpty());
    bool masked = false;
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(PASSWORD)) << line.toStdString();
        // At least one line has to name the password option and show "***", so the password is
        // missing because it was masked and not because the option was never logged.
        masked = masked || (line.contains(QLatin1String("name='password'")) && line.contains(QLatin1String("***")));
    }
    EXPECT_TRUE(masked);
}

} // namespace encryptblocks_it
