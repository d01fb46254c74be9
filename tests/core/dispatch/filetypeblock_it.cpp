// "FileType" against the test build of our engine-kernel module: its real
// file-type engine, and scripted engines for the answers ours never gives,
// with the request cached by a real scan database.

#include "core/dispatch/filetypeblock.h"

#include "../coreblockrun.h"
#include "../scriptedekmblock.h"

#include "common/foundation/logtestsupport.h"
#include "core/status/statusconstants.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <thread>

namespace filetypeblock_it {

using ekmtest::EkmScripts;
using ekmtest::ScriptedEkm;
using tesk::Verdict;

const QString DATA_ID = QStringLiteral("file-1");
const QString SCRIPTED_ENGINE = QStringLiteral("filetype_9_scripted");
const QString REAL_ENGINE = QStringLiteral("filetype_1_linux");
const QByteArray PDF = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";

const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_id", "&file_id"},
                          {"output", "detected_type"},
                          {"timeout", "&timeout"},
                          {"mismatch", "&mismatch"},
                          {"skip_process_if_not_detected", "&skip_undetected"}};

QString json(const QVariantMap& map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

class FileTypeBlockIT : public testsupport::ScriptedEkmBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("filetype_it"), QStringLiteral("filetype-core")); }

    void SetUp() override
    {
        ScriptedEkmBlockIT::SetUp();
        db->addToCache(testsupport::scanRequest(DATA_ID), false, false);
        variables = {{"data_id", DATA_ID}, {"file_id", "stored-file"}, {"timeout", 1}};
    }

    void useScriptedEngine()
    {
        ScriptedEkm::registerEngines(status, {{SCRIPTED_ENGINE, ScriptedEkm::engineStatus(
                                                                    tesk::core::FILETYPE_ENGINE, "Scripted")}});
    }

    void useRealEngine()
    {
        ScriptedEkm::registerEngines(status, {{REAL_ENGINE, scripted->moduleEngines(*kernel).value(REAL_ENGINE)}});
    }

    // The scripted engine answers with the detection result and duration.
    void answerWith(const QVariantMap& detection, quint64 duration = 7)
    {
        const QVariantMap result{{"description", json(detection)}, {"duration", duration}};
        scripted->scriptBooking(2011, {{"rc", 0}}, {EkmScripts::answerOf({{"rc", 0}, {"result", result}})},
                                {{"engine_id", SCRIPTED_ENGINE}});
    }

    bool start(const QVariantMap& options = OPTIONS)
    {
        context.m_variables = variables;
        return coretest::startBlock(QStringLiteral("FileType"), options, context);
    }

    std::unique_ptr<tesk::core::ScanRequest> cached() const { return db->queryScanRequest(DATA_ID); }

    // The cached request's file-type details.
    QVariantMap details() const
    {
        return QJsonDocument::fromJson(cached()->filetypeDetails.toUtf8()).object().toVariantMap();
    }
    QVariantMap fileTypeInfo() const { return details().value("filetype_info").toMap(); }

    // The detection requests the module received.
    QList<QVariantMap> detectionRequests() const { return bookingInputs(2011); }

    QVariantMap variables;
};

TEST_F(FileTypeBlockIT, TheRealEngineDetectsTypesThroughTheBlock)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        const char* typeId;
        QStringList groups;
        const char* type;
        const char* recordTypeId;
    };
    const Case cases[] = {
        {"a PDF", PDF, "pdf", {"D"}, "application/pdf", "PDF"},
        {"a zip", QByteArray("PK\x05\x06") + QByteArray(18, '\0'), "zip", {"A"}, "application/zip", "ZIP"},
        {"random bytes", QByteArray(4096, '\x9c') + "\x01\xff\x7f", "not available", {"Not available"},
         "Not available", "Not available"},
    };
    useRealEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variables.insert("file_id", ScriptedEkm::storeFile(*kernel, c.bytes));
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        EXPECT_TRUE(start());
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        EXPECT_EQ(variable("file_info.type_id"), c.typeId);
        EXPECT_EQ(variable("file_info.group_ids").toStringList(), c.groups);
        EXPECT_EQ(variable("file_info.type"), c.type);
        EXPECT_EQ(variable("detected_type"), c.type);
        EXPECT_EQ(fileTypeInfo().value("typeID"), c.recordTypeId);
        EXPECT_EQ(fileTypeInfo().value("is_file_type_mismatch"), false);
        const qint64 scanStart = variable("scan_start_timestamp").toLongLong();
        EXPECT_GE(scanStart, before);
        EXPECT_LE(scanStart, after);
        EXPECT_EQ(qint64(cached()->startTime), scanStart);
        EXPECT_TRUE(details().contains("filetype_time"));
        EXPECT_EQ(cached()->verdict, Verdict::InProgress);
        EXPECT_FALSE(context.m_variables.contains("allowed"));
    }
}

// The engine's own time comes off the clock, but never before the run began.
TEST_F(FileTypeBlockIT, TheScanStartIsNeverBeforeTheRunBegan)
{
    useScriptedEngine();
    answerWith({{"typeID", "pdf"}}, 5000000);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_TRUE(start());
    EXPECT_GE(variable("scan_start_timestamp").toLongLong(), before);
    EXPECT_EQ(details().value("filetype_time").toLongLong(), 5000000);
}

TEST_F(FileTypeBlockIT, TheTimeLimitIsTheTimeoutInMinutesPlusTenSeconds)
{
    useScriptedEngine();
    answerWith({{"typeID", "pdf"}});
    for (const auto& [timeout, limit] : {std::pair{1.0, 70000}, std::pair{0.0, 10000}, std::pair{0.5, 40000}}) {
        variables.insert("timeout", timeout);
        EXPECT_TRUE(start());
        const QList<QVariantMap> requests = detectionRequests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests.first().value("timeout").toULongLong(), quint64(limit)) << timeout;
    }
}

TEST_F(FileTypeBlockIT, OnlyTheFallbackModeSendsTheExtension)
{
    useScriptedEngine();
    answerWith({{"typeID", "pdf"}});
    variables.insert("rest.header.filename", "dir.v2/report.pdf");
    for (const auto& [fallback, sent] :
         {std::pair{QVariant(), ""}, std::pair{QVariant(false), ""}, std::pair{QVariant(true), "PDF"}}) {
        if (fallback.isValid())
            variables.insert("filetype_analysis.filetype_fallback", fallback);
        EXPECT_TRUE(start());
        const QList<QVariantMap> requests = detectionRequests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests.first().value("extension"), sent);
        EXPECT_EQ(requests.first().value("engine_id"), SCRIPTED_ENGINE);
        EXPECT_EQ(requests.first().value("file_id"), "stored-file");
    }
}

TEST_F(FileTypeBlockIT, TheMainGroupJoinsTheGroupListOnce)
{
    useScriptedEngine();
    for (const auto& [group, expected] :
         {std::pair{"c", QStringList{"a", "b", "c"}}, std::pair{"b", QStringList{"a", "b"}}}) {
        answerWith({{"typeID", "pdf"}, {"groupIDs", QStringList{"a", "b"}}, {"groupID", group}});
        EXPECT_TRUE(start());
        EXPECT_EQ(variable("file_info.group_ids").toStringList(), expected);
        EXPECT_EQ(fileTypeInfo().value("groupIDs").toStringList(), expected);
    }
}

// One answer text met again is read as it was the first time: what the block
// added to the first file's record (the main group, the mismatch, the
// upper-case id) is not in the next one's.
TEST_F(FileTypeBlockIT, AnAnswerMetAgainIsReadAfreshForEachFile)
{
    useScriptedEngine();
    variables.insert("mismatch", true);
    for (const auto& [fileName, mismatch] : {std::pair{"setup.txt", true}, std::pair{"setup.exe", false},
                                             std::pair{"setup.txt", true}}) {
        SCOPED_TRACE(fileName);
        answerWith({{"file_info", QVariantMap{{"typeID", "exe"}, {"groupID", "c"},
                                              {"groupIDs", QStringList{"a", "b"}}, {"extensions", "exe"}}}});
        variables.insert("rest.header.filename", fileName);
        EXPECT_TRUE(start());
        EXPECT_EQ(variable("file_info.group_ids").toStringList(), (QStringList{"a", "b", "c"}));
        EXPECT_EQ(variable("file_info.type_id"), "exe");
        const QVariantMap info = fileTypeInfo();
        EXPECT_EQ(info.value("is_file_type_mismatch"), mismatch);
        const QVariantMap inner = info.value("file_info").toMap();
        EXPECT_EQ(inner.value("groupIDs").toStringList(), (QStringList{"a", "b", "c"}));
        EXPECT_EQ(inner.value("typeID"), "EXE");
        EXPECT_FALSE(inner.contains("is_file_type_mismatch"));
    }
}

// What the block reads from an answer and writes to the file's record is
// the same whether the answer's text is new to the thread or met again:
// each answer, file name and switch is run first on a thread of its own
// (where every text is new), then in rounds on one thread among more texts
// than it keeps, in changing orders.
TEST_F(FileTypeBlockIT, AnAnswerMetAgainReadsAndRecordsAsANewOne)
{
    useScriptedEngine();
    QList<QVariantMap> answers{
        {{"typeID", "pdf"}, {"groupID", "D"}, {"groupIDs", QStringList{"x"}}, {"extensions", "pdf"},
         {"encrypted", true}},
        {{"file_info", QVariantMap{{"typeID", "Docx"}, {"groupID", "D_ENC"}, {"encrypted", true},
                                   {"type_ids", QStringList{"DOCX", "Zip"}}, {"extensions", "docx"}}},
         {"engine", "outer"}},
        {{"typeID", "Aborted"}, {"groupIDs", QStringList{"y"}}},
        {},
        {{"typeID", "Not Available"}, {"type", "Not available"}},
    };
    for (int i = 0; i < 8; ++i)
        answers.append({{"typeID", QStringLiteral("T%1").arg(i)}, {"extensions", QStringLiteral("e%1").arg(i)}});
    struct Run
    {
        QVariantMap answer;
        const char* fileName;
        bool skip;
    };
    QList<Run> runs;
    for (const QVariantMap& answer : answers) {
        for (const char* fileName : {"a.pdf", "a.txt"}) {
            for (const bool skip : {false, true})
                runs.append({answer, fileName, skip});
        }
    }
    variables.insert("mismatch", true);
    const QStringList shown{"file_info.type",       "file_info.description", "file_info.type_id",
                            "file_info.type_ids",   "file_info.group_ids",   "file_info.extensions",
                            "is_file_type_mismatch", "encrypted_documents",  "allowed",
                            "detected_type"};
    const auto runOnce = [&](const Run& run) {
        db->addToCache(testsupport::scanRequest(DATA_ID), false, true);
        answerWith(run.answer);
        variables.insert("rest.header.filename", run.fileName);
        variables.insert("skip_undetected", run.skip);
        QVariantMap seen{{"result", start()}, {"record", details()}, {"verdict", int(cached()->verdict)},
                         {"blocked", cached()->blocked}};
        for (const QString& name : shown)
            seen.insert(name, context.m_variables.value(name));
        return seen;
    };
    QList<QVariantMap> fresh;
    for (const Run& run : runs) {
        std::thread([&] { fresh.append(runOnce(run)); }).join();
    }
    // Forward, backward, and the few texts of the first answers alone.
    QList<qsizetype> order;
    for (qsizetype i = 0; i < runs.size(); ++i)
        order.append(i);
    for (qsizetype i = runs.size() - 1; i >= 0; --i)
        order.append(i);
    for (int round = 0; round < 3; ++round) {
        for (qsizetype i = 0; i < 5 * 4; ++i)
            order.append((i * 7 + round) % 20);
    }
    for (const qsizetype i : order) {
        SCOPED_TRACE(testing::Message() << "run " << i);
        EXPECT_EQ(runOnce(runs.at(i)), fresh.at(i));
    }
}

struct MismatchRow
{
    std::string name;
    const char* extensions;
    const char* fileName;
    bool mismatch;
};

void PrintTo(const MismatchRow& row, std::ostream* os)
{
    *os << row.name;
}

class FileTypeMismatchIT : public FileTypeBlockIT, public testing::WithParamInterface<MismatchRow>
{
};

TEST_P(FileTypeMismatchIT, ANameExtensionOutsideTheTypesExtensionsIsAMismatch)
{
    const MismatchRow& row = GetParam();
    useScriptedEngine();
    answerWith({{"typeID", "exe"}, {"extensions", row.extensions}});
    variables.insert("rest.header.filename", row.fileName);
    variables.insert("mismatch", true);
    EXPECT_TRUE(start());
    EXPECT_EQ(variable("is_file_type_mismatch").toBool(), row.mismatch);
    EXPECT_EQ(context.m_variables.contains("is_file_type_mismatch"), row.mismatch);
    EXPECT_EQ(fileTypeInfo().value("is_file_type_mismatch"), row.mismatch);
    EXPECT_EQ(cached()->verdict, row.mismatch ? Verdict::Mismatch : Verdict::InProgress);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FileTypeMismatchIT,
    testing::Values(MismatchRow{"upper case extension of the type", "exe,dll", "setup.EXE", false},
                    MismatchRow{"extension of another type", "exe,dll", "setup.txt", true},
                    MismatchRow{"no extension", "exe,dll", "setup", false},
                    MismatchRow{"a blank after the comma", "exe, dll", "setup.dll", true},
                    MismatchRow{"no extensions of the type", "", "setup.txt", false}),
    testsupport::rowName<MismatchRow>);

TEST_F(FileTypeBlockIT, WithoutTheSwitchNoNameIsAMismatch)
{
    useScriptedEngine();
    answerWith({{"typeID", "exe"}, {"extensions", "exe,dll"}});
    variables.insert("rest.header.filename", "setup.txt");
    EXPECT_TRUE(start());
    EXPECT_FALSE(context.m_variables.contains("is_file_type_mismatch"));
    EXPECT_EQ(cached()->verdict, Verdict::InProgress);
}

TEST_F(FileTypeBlockIT, OnlyAnEncryptedAnswerInTheExactEncryptedGroupMarksAnEncryptedDocument)
{
    useScriptedEngine();
    struct Case
    {
        bool encrypted;
        const char* group;
        bool expected;
    };
    for (const Case& c : {Case{true, "D_ENC", true}, Case{true, "d_enc", false}, Case{false, "D_ENC", false}}) {
        answerWith({{"typeID", "pdf"}, {"encrypted", c.encrypted}, {"groupID", c.group}});
        EXPECT_TRUE(start());
        EXPECT_EQ(variable("encrypted_documents"), c.expected) << c.encrypted << c.group;
    }
}

TEST_F(FileTypeBlockIT, ANestedAnswerIsReadAndWrittenBackNested)
{
    useScriptedEngine();
    answerWith({{"file_info", QVariantMap{{"typeID", "Docx"},
                                          {"type", "application/x-test"},
                                          {"groupID", "D"},
                                          {"type_ids", QStringList{"DOCX", "Zip"}}}},
                {"engine", "outer"}});
    EXPECT_TRUE(start());
    EXPECT_EQ(variable("file_info.type_id"), "docx");
    EXPECT_EQ(variable("file_info.type_ids").toStringList(), (QStringList{"docx", "zip"}));
    EXPECT_EQ(variable("file_info.type"), "application/x-test");
    EXPECT_EQ(variable("file_info.description"), "Not available");
    const QVariantMap info = fileTypeInfo();
    EXPECT_EQ(info.value("engine"), "outer");
    EXPECT_FALSE(info.contains("typeID"));
    const QVariantMap inner = info.value("file_info").toMap();
    EXPECT_EQ(inner.value("typeID"), "DOCX");
    EXPECT_EQ(inner.value("groupIDs").toStringList(), QStringList{"D"});
    EXPECT_EQ(info.value("is_file_type_mismatch"), false);
}

// No engine, a cancelled file and an engine's error answer all count as an
// empty answer: the type "Not available", and no detection request for the
// first two.
TEST_F(FileTypeBlockIT, AnErrorAnswerNoEngineAndACancelledFileCountAsAnEmptyAnswer)
{
    const auto expectEmptyAnswer = [&] {
        EXPECT_EQ(variable("file_info.type_id"), "not available");
        EXPECT_EQ(variable("file_info.group_ids").toStringList(), QStringList{"Not available"});
        EXPECT_EQ(variable("detected_type"), "Not available");
        EXPECT_EQ(variable("encrypted_documents"), false);
        EXPECT_TRUE(variable("file_info.extensions").toStringList().isEmpty());
        EXPECT_EQ(fileTypeInfo().value("typeID"), "Not available");
    };
    {
        SCOPED_TRACE("no engine");
        EXPECT_TRUE(start());
        expectEmptyAnswer();
        EXPECT_FALSE(details().contains("filetype_time"));
        EXPECT_TRUE(detectionRequests().isEmpty());
    }
    useScriptedEngine();
    {
        SCOPED_TRACE("error answer");
        scripted->scriptBooking(2011, {{"rc", 0}}, {EkmScripts::answerOf({{"rc", -1}, {"error", "engine failed"}})});
        EXPECT_TRUE(start());
        expectEmptyAnswer();
        EXPECT_EQ(details().value("filetype_time").toLongLong(), 1);
        EXPECT_EQ(detectionRequests().size(), 1);
        EXPECT_FALSE(context.m_variables.contains("allowed"));
    }
    {
        SCOPED_TRACE("cancelled");
        tesk::core::ScanRequest request = testsupport::scanRequest(DATA_ID);
        request.verdict = Verdict::Cancelled;
        db->addToCache(request, false, true);
        EXPECT_TRUE(start());
        expectEmptyAnswer();
        EXPECT_TRUE(detectionRequests().isEmpty());
    }
}

TEST_F(FileTypeBlockIT, NoAnswerInTimeRecordsAFailureAndGoesOn)
{
    useScriptedEngine();
    scripted->scriptBooking(2011, {{"rc", 0}}, {EkmScripts::hold()});
    variables.insert("timeout", 0);
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    const QList<QString> lines = log.linesWithId(4701);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("No result received.")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("FileTypeBlock"));
    EXPECT_EQ(variable("allowed"), false);
    EXPECT_EQ(cached()->verdict, Verdict::Failed);
    EXPECT_EQ(fileTypeInfo().value("typeID"), "Not available");
    EXPECT_GE(details().value("filetype_time").toLongLong(), 10000);
    EXPECT_FALSE(context.m_variables.contains("file_info.type"));
}

TEST_F(FileTypeBlockIT, ARefusedBookingRecordsAFailureAndGoesOn)
{
    useScriptedEngine();
    scripted->scriptBooking(2011, {{"rc", -2}, {"error", "unknown engine"}});
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    const QList<QString> lines = log.linesWithId(4700);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Error while send request file type")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("unknown engine"));
    EXPECT_EQ(variable("allowed"), false);
    EXPECT_EQ(cached()->verdict, Verdict::Failed);
    EXPECT_FALSE(context.m_variables.contains("file_info.type"));
}

TEST_F(FileTypeBlockIT, AnUndetectedFileIsStoppedOnlyUnderTheSwitch)
{
    useScriptedEngine();
    for (const char* typeId : {"Aborted", "", "CANCELLED", "not available"}) {
        SCOPED_TRACE(typeId);
        db->addToCache(testsupport::scanRequest(DATA_ID), false, true);
        answerWith({{"typeID", typeId}, {"groupIDs", QStringList{"x"}}});
        variables.insert("skip_undetected", true);
        EXPECT_FALSE(start());
        EXPECT_EQ(variable("allowed"), false);
        EXPECT_FALSE(context.m_variables.contains("file_info.type"));
        const std::unique_ptr<tesk::core::ScanRequest> request = cached();
        EXPECT_EQ(request->verdict, Verdict::NotScanned);
        EXPECT_TRUE(request->blocked);
        EXPECT_EQ(request->scanDuration, 0);
        EXPECT_FALSE(details().contains("filetype_time"));
        EXPECT_TRUE(fileTypeInfo().value("groupIDs").toList().isEmpty());
    }
    variables.insert("skip_undetected", false);
    answerWith({{"typeID", "Aborted"}});
    EXPECT_TRUE(start());
    EXPECT_EQ(variable("file_info.type_id"), "aborted");
}

TEST_F(FileTypeBlockIT, ARequiredOptionWithAMissingReferenceWritesNothing)
{
    useScriptedEngine();
    answerWith({{"typeID", "pdf"}});
    variables.remove("file_id");
    const QString before = cached()->filetypeDetails;
    EXPECT_FALSE(start());
    for (const char* name : {"file_info.type", "detected_type", "allowed", "scan_start_timestamp"})
        EXPECT_FALSE(context.m_variables.contains(name)) << name;
    EXPECT_EQ(cached()->filetypeDetails, before);
    EXPECT_TRUE(detectionRequests().isEmpty());
}

} // namespace filetypeblock_it
