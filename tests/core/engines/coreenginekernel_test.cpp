/*
 * Tests how CoreEngineKernel turns method calls into messages for the "ekm" module, and the
 * module's answers into results, error texts, callbacks and log lines. The fixture's tests
 * typically script an answer in FakeEkm by command or event number, call the kernel and compare
 * the recorded message or the returned values. Commands have their answer when the call returns,
 * while a request is only booked and answered later through an EngineResultContainer, so those
 * tests go through settle() or wait() first. The last two tests run the same command and request
 * tables against a kernel without a module and one that was not initialised.
 */
#include "core/engines/coreenginekernel.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/log/logoverride.h"
#include "common/foundation/logtestsupport.h"
#include "communication/frontendtimeout.h"
#include "core/engines/engineresultcontainer.h"
#include "core/ekm/fakeekm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using ekmtest::describe;
using ekmtest::EkmScripts;
using ekmtest::FakeEkm;
using tesk::core::CoreEngineKernel;
using tesk::core::EngineResultContainer;
using tesk::core::Hashes;

namespace {

const QString notFound = QStringLiteral("Extension 'ekm' not found");

// What becomes of a command's error text when it fails.
enum class ErrorText { Reported, OutputOnly, None };

// One row of the command table: a call with fixed arguments and the message it must produce. The
// rows are used with a working module, with no module and before init(), so a new command added to
// the table is covered in these three situations.
struct Command
{
    const char* name;
    // Not unique: destroyResource and destroyFile both send 1004 and differ in the key of their
    // input.
    int mid;
    // Returns the kernel's own result and passes its error text out through the second parameter.
    // Lambdas for methods without an error parameter leave that text untouched.
    std::function<bool(CoreEngineKernel&, QString&)> call;
    QVariantMap input;
    // OutputOnly is for hashFile, which ignores the answer's top-level error. None is for calls
    // that have no error parameter, so there is no text to check.
    ErrorText errorText = ErrorText::Reported;
};

// Every synchronous operation with the exact input it sends.
QList<Command> commands()
{
    // These three serve as output arguments. The lambdas outlive this function, so they capture
    // copies, and they are mutable because the kernel writes into those copies.
    QVariantMap map;
    QString text;
    Hashes hashes;
    // The expected values spell out conversions as well as keys. For scanReference the schema
    // version "1.2" becomes the number 1.2, while "v1" is no number and becomes 0.0. For
    // fetchEngineStatus an empty engine id gives an empty input instead of an empty "engine_id".
    return {
        {"createResource", 1001, [=](auto& k, auto& e) mutable { return k.createResource(42, true, text, e); },
         {{"file_size", quint64(42)}, {"is_skip_hash", true}}},
        {"appendResource", 1002, [](auto& k, auto& e) { return k.appendResource("r1", QByteArray("abc"), e); },
         {{"resource_id", "r1"}, {"chunk", QByteArray("abc")}}},
        {"closeResource", 1003, [](auto& k, auto& e) { return k.closeResource("r1", e); }, {{"resource_id", "r1"}}},
        {"destroyResource", 1004, [](auto& k, auto& e) { return k.destroyResource("r1", e); },
         {{"resource_id", "r1"}}},
        {"destroyFile", 1004, [](auto& k, auto& e) { return k.destroyFile("f1", e); }, {{"file_id", "f1"}}},
        {"addLocalResource", 1005,
         [=](auto& k, auto& e) mutable { return k.addLocalResource("/in/a", false, text, e); },
         {{"file_path", "/in/a"}, {"is_skip_hash", false}, {"is_download_file", false}}},
        {"addLocalResourceDownload", 1005,
         [=](auto& k, auto& e) mutable { return k.addLocalResourceDownload("/in/a", true, text, e); },
         {{"file_path", "/in/a"}, {"is_skip_hash", true}, {"is_download_file", true}}},
        {"getResourceInfo without chunk size", 1006,
         [=](auto& k, auto& e) mutable { return k.getResourceInfo("f1", map, e); }, {{"file_id", "f1"}}},
        {"getResourceInfo with chunk size", 1006,
         [=](auto& k, auto& e) mutable { return k.getResourceInfo("f1", map, e, 1048576); },
         {{"file_id", "f1"}, {"chunk_size", quint32(1048576)}}},
        {"getResourceChunk", 1007,
         [=](auto& k, auto& e) mutable { return k.getResourceChunk("f1", 64, 3, map, e); },
         {{"file_id", "f1"}, {"chunk_size", quint32(64)}, {"chunk_index", quint64(3)}}},
        {"markResourceUsage", 1008, [](auto& k, auto& e) { return k.markResourceUsage("f1", e); },
         {{"file_id", "f1"}}},
        {"getResourcePath", 1009, [=](auto& k, auto& e) mutable { return k.getResourcePath("f1", map, e); },
         {{"file_id", "f1"}}},
        {"hashFile", 1101, [=](auto& k, auto& e) mutable { return k.hashFile("r1", 5000, hashes, text, e); },
         {{"resource_id", "r1"}, {"timeout", quint64(5000)}}, ErrorText::OutputOnly},
        {"stopHashFile", 1102, [](auto& k, auto& e) { return k.stopHashFile("r1", e); }, {{"resource_id", "r1"}}},
        {"installEngine", 1201,
         [=](auto& k, auto& e) mutable { return k.installEngine("/d.json", "/a.zip", 30, map, e); },
         {{"archive_path", "/a.zip"}, {"descriptor_path", "/d.json"}, {"timeout", 30}}},
        {"installDatabase without flags", 1202,
         [=](auto& k, auto& e) mutable { return k.installDatabase("2.1", "/d.json", "/a.zip", 30, map, e); },
         {{"target_version", "2.1"}, {"archive_path", "/a.zip"}, {"descriptor_path", "/d.json"}, {"timeout", 30}}},
        {"installDatabase with flags", 1202,
         [=](auto& k, auto& e) mutable {
             // The two trailing flags appear in the input when they are passed; the row without
             // them expects neither key.
             return k.installDatabase("2.1", "/d.json", "/a.zip", 30, map, e, true, true);
         },
         {{"target_version", "2.1"},
          {"archive_path", "/a.zip"},
          {"descriptor_path", "/d.json"},
          {"timeout", 30},
          {"is_custom_engine", true},
          {"is_generated", true}}},
        {"installCustom", 1203, [](auto& k, auto& e) { return k.installCustom("av1", "3", 30, e); },
         {{"engine_id", "av1"}, {"target_version", "3"}, {"timeout", 30}}},
        {"testEngine without configuration", 1204,
         [=](auto& k, auto& e) mutable { return k.testEngine("av1", "3", 30, map, e); },
         {{"engine_id", "av1"}, {"target_version", "3"}, {"timeout", 30}}},
        {"testEngine with configuration", 1204,
         [=](auto& k, auto& e) mutable { return k.testEngine("av1", "3", 30, map, e, "{}"); },
         {{"engine_id", "av1"}, {"target_version", "3"}, {"timeout", 30}, {"engine_config", "{}"}}},
        {"loadEngine", 1205, [=](auto& k, auto&) mutable { return k.loadEngine("av1", "3", 30, map); },
         {{"engine_id", "av1"}, {"target_version", "3"}, {"timeout", 30}}, ErrorText::None},
        {"removeEngine", 1206, [](auto& k, auto& e) { return k.removeEngine("av1", "3", 30, "pinned", e); },
         {{"engine_id", "av1"}, {"target_version", "3"}, {"timeout", 30}, {"state", "pinned"}}},
        {"fetchEngineStatus of one engine", 1207,
         [=](auto& k, auto&) mutable { return k.fetchEngineStatus("av1", map); }, {{"engine_id", "av1"}},
         ErrorText::None},
        {"fetchEngineStatus of every engine", 1207,
         [=](auto& k, auto&) mutable { return k.fetchEngineStatus("", map); }, {}, ErrorText::None},
        {"scanReference with a number", 1208,
         [=](auto& k, auto& e) mutable { return k.scanReference("av1", "<p/>", "1.2", 120000, map, e); },
         {{"engine_id", "av1"}, {"timeout", quint64(120000)}, {"pref_in", "<p/>"}, {"pref_schema_version", 1.2}}},
        {"scanReference with a text", 1208,
         [=](auto& k, auto& e) mutable { return k.scanReference("av1", "<p/>", "v1", 120000, map, e); },
         {{"engine_id", "av1"}, {"timeout", quint64(120000)}, {"pref_in", "<p/>"}, {"pref_schema_version", 0.0}}},
        {"reloadEngine", 1209,
         [=](auto& k, auto&) mutable { return k.reloadEngine("av1", "3", true, 30, map, "{}"); },
         {{"engine_id", "av1"}, {"target_version", "3"}, {"force", true}, {"timeout", 30}, {"engine_config", "{}"}},
         ErrorText::None},
        {"updateEngine", 1210, [](auto& k, auto& e) { return k.updateEngine("av1", "3", e); },
         {{"engine_id", "av1"}, {"target_version", "3"}}},
        {"checkEngineDependency", 1212, [](auto& k, auto& e) { return k.checkEngineDependency("av1", "3", 30, e); },
         {{"engine_id", "av1"}, {"target_version", "3"}, {"timeout", 30}}},
        {"handleEngineAssets", 1213, [](auto& k, auto&) { return k.handleEngineAssets("av1", "3"); },
         {{"engine_id", "av1"}, {"target_version", "3"}}, ErrorText::None},
    };
}

// One row of the request table. Unlike a command, a request takes a container for its later
// answer, and its input carries a handler number that differs from booking to booking and so
// cannot be listed here.
struct Request
{
    const char* name;
    int id;
    std::function<bool(CoreEngineKernel&, std::shared_ptr<EngineResultContainer>, QString&)> call;
    // Without "handler_id".
    QVariantMap input;
};

// Every request booking with the exact input it sends.
QList<Request> requests()
{
    return {
        {"detectFileType", 2011,
         [](auto& k, auto c, auto& e) { return k.detectFileType(c, "f1", "ft", 10, ".doc", "{m}", e); },
         {{"file_id", "f1"}, {"engine_id", "ft"}, {"timeout", quint64(10)}, {"extension", ".doc"},
          {"metadata", "{m}"}}},
        {"scanFile", 2021, [](auto& k, auto c, auto& e) { return k.scanFile(c, "f1", "av1", 10, "sig", e); },
         {{"file_id", "f1"}, {"engine_id", "av1"}, {"timeout", quint64(10)}, {"signature", "sig"}}},
        {"sanitizeFile", 2031,
         [](auto& k, auto c, auto& e) {
             // The true before "pdf" is expected as "is_skip_hash" and the 7 as "rule_id". The
             // strings differ from one another, so two swapped arguments would show up in the
             // comparison.
             return k.sanitizeFile(c, "f1", "ds", 10, true, "pdf", "png", "a>b", "h1", "{p}", 7, "{m}", e);
         },
         {{"file_id", "f1"}, {"engine_id", "ds"}, {"timeout", quint64(10)}, {"is_skip_hash", true},
          {"file_type", "pdf"}, {"convert_to", "png"}, {"from_to_parameter", "a>b"}, {"preference_hash", "h1"},
          {"preference", "{p}"}, {"rule_id", 7}, {"metadata", "{m}"}}},
        {"preventDataLeak", 2041,
         [](auto& k, auto c, auto& e) { return k.preventDataLeak(c, "f1", "dlp", 10, false, "{p}", "{m}", e); },
         {{"file_id", "f1"}, {"engine_id", "dlp"}, {"timeout", quint64(10)}, {"is_skip_hash", false},
          {"preference", "{p}"}, {"metadata", "{m}"}}},
        {"applyYaraRule", 2051, [](auto& k, auto c, auto& e) { return k.applyYaraRule(c, "f1", "y", 10, "{p}", e); },
         {{"file_id", "f1"}, {"engine_id", "y"}, {"timeout", quint64(10)}, {"preference", "{p}"}}},
        {"fetchCloudResult", 2061,
         [](auto& k, auto c, auto& e) { return k.fetchCloudResult(c, "f1", "cl", 10, 4, "{q}", "id9", e); },
         {{"file_id", "f1"}, {"engine_id", "cl"}, {"timeout", quint64(10)}, {"task_type", 4}, {"params", "{q}"},
          {"id", "id9"}}},
        {"fetchDetermineVulnerability", 2071,
         [](auto& k, auto c, auto& e) { return k.fetchDetermineVulnerability(c, "f1", "q", 10, "high", "sig", e); },
         {{"file_id", "f1"}, {"engine_id", "q"}, {"timeout", quint64(10)}, {"severity_threshold", "high"},
          {"signature", "sig"}}},
        {"openArchive", 2081,
         [](auto& k, auto c, auto& e) {
             // The four operations on an opened archive share event 2081, and "type" tells them
             // apart: "open", "password", "next" or "stop". Their time-out is expected as quint32,
             // whereas scanFile and its neighbours use quint64.
             return k.openArchive(c, "f1", "ar", 10, 1000, "zip", {"p1", "p2"}, "n1", e);
         },
         {{"file_id", "f1"}, {"engine_id", "ar"}, {"timeout", quint32(10)}, {"type", "open"},
          {"max_size", quint64(1000)}, {"file_type", "zip"}, {"passwords", QStringList{"p1", "p2"}}, {"name", "n1"}}},
        {"getArchivePassword", 2081,
         [](auto& k, auto c, auto& e) { return k.getArchivePassword(c, "f1", "ar", 10, "n1", e); },
         {{"file_id", "f1"}, {"engine_id", "ar"}, {"timeout", quint32(10)}, {"type", "password"}, {"name", "n1"}}},
        {"nextArchive", 2081,
         [](auto& k, auto c, auto& e) { return k.nextArchive(c, "f1", "ar", 10, "n1", true, e); },
         {{"file_id", "f1"}, {"engine_id", "ar"}, {"timeout", quint32(10)}, {"type", "next"}, {"name", "n1"},
          {"is_skip_hash", true}}},
        {"stopArchive", 2081, [](auto& k, auto c, auto& e) { return k.stopArchive(c, "f1", "ar", 10, "n1", e); },
         {{"file_id", "f1"}, {"engine_id", "ar"}, {"timeout", quint32(10)}, {"type", "stop"}, {"name", "n1"}}},
        {"compressArchive without password", 2091,
         [](auto& k, auto c, auto& e) {
             // The password is passed although the flag before it is false. The expected input has
             // no "password" key, so the flag decides and not the text.
             return k.compressArchive(c, "cmp", 10, {{"f1", "a.txt"}}, "zip", false, "secret", true, e);
         },
         {{"engine_id", "cmp"}, {"timeout", quint64(10)}, {"type", "compress"},
          {"file_list", QVariantMap{{"f1", "a.txt"}}}, {"format", "zip"}, {"is_skip_hash", true}}},
        {"compressArchive with password", 2091,
         [](auto& k, auto c, auto& e) {
             // With the flag set to true the same password is sent. The last argument is turned
             // round as well, to show that "is_skip_hash" follows it and not the password flag.
             return k.compressArchive(c, "cmp", 10, {{"f1", "a.txt"}}, "7z", true, "secret", false, e);
         },
         {{"engine_id", "cmp"}, {"timeout", quint64(10)}, {"type", "compress"},
          {"file_list", QVariantMap{{"f1", "a.txt"}}}, {"format", "7z"}, {"is_skip_hash", false},
          {"password", "secret"}}},
        {"doExternalScan", 2211,
         [](auto& k, auto c, auto& e) { return k.doExternalScan(c, "f1", 10, "ext", "scan.sh", "{i}", e); },
         {{"file_id", "f1"}, {"timeout", quint64(10)}, {"name", "ext"}, {"command", "scan.sh"},
          {"cmd_input", "{i}"}}},
        {"doExternalAction", 2212,
         [](auto& k, auto c, auto& e) { return k.doExternalAction(c, "f1", 10, "ext", "act.sh", "{i}", e); },
         {{"file_id", "f1"}, {"timeout", quint64(10)}, {"name", "ext"}, {"command", "act.sh"},
          {"cmd_input", "{i}"}}},
    };
}

// Records what a container hands on; read on the waiting thread.
struct Received
{
    QList<QVariantMap> results;
    QList<QPair<QString, QString>> errors;

    // The callbacks hold a pointer to this object, so it has to outlive the container. The tests
    // therefore declare the Received before the container. count is the number of answers the
    // container waits for, for example 2 when two scans are booked on it.
    std::shared_ptr<EngineResultContainer> container(quint16 count)
    {
        return EngineResultContainer::createContainer([this](const QVariantMap& r) { results.append(r); },
                                                      [this](const QString& engine, const QString& error) {
                                                          errors.append({engine, error});
                                                      },
                                                      count);
    }
};

// Gives each test a fresh fake module and a kernel already initialised with it.
class EngineKernelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kernel.init(fake.manager.get());
        // init() books the module's log event, which the fake records like other messages. Reading
        // the list here discards that booking; otherwise onlyMessage() would find two messages
        // after the first call of a test.
        fake.messages();
    }

    // The one message the module received since the last call.
    QVariantMap onlyMessage()
    {
        // Reading also empties the fake's list, so a loop can call this once per row. With no
        // message, value(0) gives an invalid variant and the result is an empty map, so the
        // comparisons that follow fail without reading out of range.
        const QVariantList received = fake.messages();
        EXPECT_EQ(received.size(), 1);
        return received.value(0).toMap();
    }

    // Declared before the kernel so that it is destroyed after it: the kernel is given a pointer
    // to this object's manager.
    FakeEkm fake;
    CoreEngineKernel kernel{{{"ekm", "settings"}}};
};

} // namespace

TEST_F(EngineKernelTest, CommandsSendTheirExactInput)
{
    EXPECT_EQ(kernel.getInitConfig(), (QVariantMap{{"ekm", "settings"}}));
    // Commands 1001 and 1005 need a scripted answer because their methods fail without a
    // "resource_id" text. The other rows succeed with the fake's default answer. The script for
    // 1005 serves two rows, addLocalResource and addLocalResourceDownload.
    fake.scriptCommand(1001, {{"output", QVariantMap{{"resource_id", "r1"}}}});
    fake.scriptCommand(1005, {{"output", QVariantMap{{"resource_id", "r2"}}}});
    for (const Command& command : commands()) {
        SCOPED_TRACE(command.name);
        QString error;
        EXPECT_TRUE(command.call(kernel, error));
        const QVariantMap message = onlyMessage();
        EXPECT_EQ(message.value("module"), "ekm");
        // toInt() would also accept a text such as "1001" or a wider integer, so the type is
        // checked separately.
        EXPECT_EQ(message.value("mid").metaType(), QMetaType::fromType<int>());
        EXPECT_EQ(message.value("mid").toInt(), command.mid);
        EXPECT_EQ(describe(message.value("input").toMap()), describe(command.input));
    }
}

TEST_F(EngineKernelTest, AnswersBecomeResultErrorTextAndOutput)
{
    // An "rc" of 0 or more, or none, means success. On failure the top-level "error" becomes the
    // text and "error_rc" is added to the output: rc -1 with output {x: 1} yields {x: 1, error_rc:
    // -1}. On success the text is taken from the output's own "error", and it is empty if there is
    // none.
    const struct
    {
        const char* name;
        QVariantMap answer;
        bool result;
        const char* error;
        QVariantMap output;
    } cases[] = {
        {"no rc is success", {{"output", QVariantMap{{"x", 1}}}}, true, "", {{"x", 1}}},
        {"a failure takes the top-level error",
         {{"rc", -1}, {"error", "engine busy"}, {"output", QVariantMap{{"x", 1}}}},
         false, "engine busy", {{"x", 1}, {"error_rc", -1}}},
        {"a failure without error", {{"rc", -305}}, false, "", {{"error_rc", -305}}},
        {"a success passes the output's error on",
         {{"rc", 0}, {"output", QVariantMap{{"error", "partly"}}}}, true, "partly", {{"error", "partly"}}},
        {"a success clears a stale text", {{"rc", 2}}, true, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.scriptCommand(1204, c.answer);
        // Both start with old content. The exact comparison below then proves that the text is
        // overwritten even by an empty one, and that the output is replaced and not merged, since
        // "old" must be gone.
        QString error = "stale";
        QVariantMap output{{"old", true}};
        EXPECT_EQ(kernel.testEngine("av1", "3", 30, output, error), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(describe(output), describe(c.output));
    }
}

TEST_F(EngineKernelTest, ExceptionsBecomeTheirText)
{
    // The "throw" key has the fake raise an exception instead of answering. With "std" the text of
    // the exception reaches the caller; with 7 there is no text to take, and a fixed one is
    // reported.
    const struct
    {
        QVariantMap answer;
        const char* error;
    } cases[] = {
        {{{"throw", "std"}, {"error", "out of handles"}}, "out of handles"},
        {{{"throw", 7}}, "Unknown exception throw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        fake.scriptCommand(1204, c.answer);
        QString error;
        QVariantMap output{{"kept", true}};
        EXPECT_FALSE(kernel.testEngine("av1", "3", 30, output, error));
        EXPECT_EQ(error, c.error);
        // An exception leaves the output as it was. That differs from an answer with a negative
        // "rc", which replaces the output and adds "error_rc".
        EXPECT_EQ(output, (QVariantMap{{"kept", true}}));
    }
}

TEST_F(EngineKernelTest, HashFileReadsHashesAndTakesOnlyTheOutputsError)
{
    fake.scriptCommand(1101, {{"output", QVariantMap{{"md5", "m"}, {"sha1", "s1"}, {"sha256", "s2"},
                                                      {"file_id", "f9"}}}});
    Hashes hashes;
    QString fileId;
    // The successful call must clear this, although its answer has no error.
    QString error = "stale";
    EXPECT_TRUE(kernel.hashFile("r1", 1000, hashes, fileId, error));
    EXPECT_EQ(hashes.md5, "m");
    EXPECT_EQ(hashes.sha1, "s1");
    EXPECT_EQ(hashes.sha256, "s2");
    EXPECT_EQ(fileId, "f9");
    EXPECT_EQ(error, "");

    // The call fails, yet the text stays empty, because hashFile does not look at the top-level
    // "error". This is the case that ErrorText::OutputOnly stands for in the command table.
    fake.scriptCommand(1101, {{"rc", -1}, {"error", "top"}});
    EXPECT_FALSE(kernel.hashFile("r1", 1000, hashes, fileId, error));
    EXPECT_EQ(error, "");
    // With an error in both places the one inside "output" is reported: "inner" and not "top".
    fake.scriptCommand(1101, {{"rc", -1}, {"error", "top"}, {"output", QVariantMap{{"error", "inner"}}}});
    EXPECT_FALSE(kernel.hashFile("r1", 1000, hashes, fileId, error));
    EXPECT_EQ(error, "inner");
}

TEST_F(EngineKernelTest, ResourceIdMustBeAText)
{
    // The type of "resource_id" decides, not its content. An empty text is accepted, while the
    // number 7 is refused although it could be converted. In the failing cases the caller's id
    // keeps its old value, and a negative "rc" reports the module's error instead of the
    // conversion text.
    const struct
    {
        const char* name;
        QVariantMap answer;
        bool result;
        const char* resourceId;
        const char* error;
    } cases[] = {
        {"a text", {{"output", QVariantMap{{"resource_id", "r7"}}}}, true, "r7", ""},
        {"an empty text", {{"output", QVariantMap{{"resource_id", ""}}}}, true, "", ""},
        {"a number", {{"output", QVariantMap{{"resource_id", 7}}}}, false, "old", "Can't convert result"},
        {"absent", {{"rc", 0}}, false, "old", "Can't convert result"},
        {"a failure", {{"rc", -1}, {"error", "disk full"}}, false, "old", "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same answer is scripted for both numbers because the two calls below send different
        // commands, 1001 and 1005, and must treat it alike.
        fake.scriptCommand(1001, c.answer);
        fake.scriptCommand(1005, c.answer);
        QString resourceId = "old";
        QString error;
        EXPECT_EQ(kernel.createResource(1, false, resourceId, error), c.result);
        EXPECT_EQ(resourceId, c.resourceId);
        EXPECT_EQ(error, c.error);
        // Set back because the first call may have stored "r7" or an empty text, which would hide
        // whether the second call wrote the id itself.
        resourceId = "old";
        EXPECT_EQ(kernel.addLocalResourceDownload("/in/a", false, resourceId, error), c.result);
        EXPECT_EQ(resourceId, c.resourceId);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(EngineKernelTest, HashTimeOutGrowsWithTheFileSize)
{
    // For a file of 1000 bytes the result is the front-end time-out times 1440: 60000 * 1440 =
    // 86400000. Growth through the size stops at 2147483647, the largest int, which even 2^40
    // bytes do not exceed. That limit does not cut the product: 1800000 * 1440 = 2592000000 is
    // sent in full, so the value has to be a quint64.
    const struct
    {
        quint64 size;
        int frontendTimeout;
        quint64 timeout;
    } cases[] = {
        {1000, 60000, 86400000},
        {65469383176, 60000, 2147483646},
        // From this size on the size alone decides.
        {65469383177, 60000, 2147483647},
        {Q_UINT64_C(1) << 40, 60000, 2147483647},
        // 1440 front-end time-outs of 30 minutes leave the int range.
        {1000, 1800000, Q_UINT64_C(2592000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        tesk::communication::setFrontendTimeout(c.frontendTimeout);
        // The method first asks for the file's size with 1006 and then hashes with 1101, so one
        // call needs two scripted answers.
        fake.scriptCommand(1006, {{"output", QVariantMap{{"file_size", c.size}}}});
        fake.scriptCommand(1101, {{"output", QVariantMap{{"file_id", "f2"}}}});
        Hashes hashes;
        QString newFileId;
        QString error;
        EXPECT_TRUE(kernel.calculateHashForFileGeneratedByEngine("f1", hashes, newFileId, error));
        // The front-end time-out is global. It is set back before the first ASSERT, because a
        // failing ASSERT leaves the function at once and later tests would otherwise run with this
        // case's value.
        tesk::communication::setFrontendTimeout(60000);
        EXPECT_EQ(newFileId, "f2");
        const QVariantList received = fake.messages();
        // An ASSERT, since the lines below index both entries.
        ASSERT_EQ(received.size(), 2);
        EXPECT_EQ(describe(received[0].toMap().value("input").toMap()), describe({{"file_id", "f1"}}));
        // The file id given by the caller is sent as "resource_id" in the hash command, whereas
        // the size query before it uses "file_id".
        EXPECT_EQ(describe(received[1].toMap().value("input").toMap()),
                  describe({{"resource_id", "f1"}, {"timeout", c.timeout}}));
    }
}

TEST_F(EngineKernelTest, HashOfAFileWithoutSizeSendsNoHashCommand)
{
    fake.scriptCommand(1006, {{"rc", -1}, {"error", "no such file"}});
    Hashes hashes;
    // Filled in advance to show that a failed size query leaves the caller's hashes and file id
    // alone.
    hashes.md5 = "kept";
    QString newFileId = "kept";
    QString error;
    EXPECT_FALSE(kernel.calculateHashForFileGeneratedByEngine("f1", hashes, newFileId, error));
    EXPECT_EQ(error, "Can't get file info to calculate hash: 'no such file'");
    EXPECT_EQ(hashes.md5, "kept");
    EXPECT_EQ(newFileId, "kept");
    // One message means that the size query was sent and the hash command was not.
    EXPECT_EQ(fake.messages().size(), 1);
}

TEST_F(EngineKernelTest, RequestsBookTheirExactInputWithTheirHandler)
{
    for (const Request& request : requests()) {
        SCOPED_TRACE(request.name);
        Received received;
        QString error = "stale";
        // The container is a temporary and nothing else in this test holds it. That is enough
        // here, because the test looks at the booking and not at the answer.
        EXPECT_TRUE(request.call(kernel, received.container(1), error));
        QVariantMap message = onlyMessage();
        EXPECT_EQ(message.value("module"), "ekm");
        EXPECT_EQ(message.value("event").toInt(), request.id);
        QVariantMap input = message.value("input").toMap();
        // Takes the number out of the input so that the rest can be compared exactly with the
        // table. The number itself must be a nonzero quint64.
        const QVariant handler = input.take("handler_id");
        EXPECT_EQ(handler.metaType(), QMetaType::fromType<quint64>());
        EXPECT_NE(handler.toULongLong(), 0u);
        // The module gets the same number in the input and as the booking's context, which ties an
        // answer to its handler.
        EXPECT_EQ(handler, message.value("context"));
        EXPECT_EQ(describe(input), describe(request.input));
    }
    // Waits for the answers still on their way and counts them: one for each booking, even though
    // the containers are gone.
    EXPECT_EQ(fake.settle(), requests().size());
}

TEST_F(EngineKernelTest, EventAndLogBookingsSendAnEmptyInput)
{
    // A kernel of its own is needed because SetUp() has already discarded the messages of the
    // fixture's kernel, and with them the log booking.
    CoreEngineKernel fresh({});
    fresh.init(fake.manager.get());
    QString error;
    int context = 0;
    const auto ignore = [](QVariantMap*, void*) {};
    EXPECT_TRUE(fresh.bookEventEngineStatusChanged(ignore, &context, error));
    EXPECT_TRUE(fresh.bookEventEngineRestartFailed(ignore, &context, error));
    const QVariantList received = fake.messages();
    // Three messages for two bookings made here: init() has sent the first one itself, for log
    // event 2301.
    ASSERT_EQ(received.size(), 3);
    // The log booking carries no caller context and sends 0. The other two send the address of the
    // caller's object as a number, which is how the callback can be handed the same pointer again.
    const quint64 expectedContext[] = {0, quint64(reinterpret_cast<quintptr>(&context)),
                                       quint64(reinterpret_cast<quintptr>(&context))};
    const int ids[] = {2301, 1221, 1222};
    for (int i = 0; i < 3; ++i) {
        const QVariantMap message = received[i].toMap();
        EXPECT_EQ(message.value("event").toInt(), ids[i]);
        EXPECT_EQ(message.value("input").toMap(), QVariantMap());
        EXPECT_EQ(message.value("context").toULongLong(), expectedContext[i]);
    }
}

TEST_F(EngineKernelTest, EventsReachTheBookersCallbackWithItsContext)
{
    // The count is atomic because the callback may run on a thread of the module. The callback
    // stores the event before it raises the count, so whoever sees the new count can read the
    // event.
    struct Seen
    {
        std::atomic<int> count{0};
        QVariantMap last;
    } seen;
    const auto record = [](QVariantMap* event, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->last = *event;
        ++s->count;
    };
    QString error;
    ASSERT_TRUE(kernel.bookEventEngineStatusChanged(record, &seen, error));
    fake.fire(1221, {{"event", 1221}, {"payload", QVariantMap{{"engine_id", "av1"}}}});
    // Event 1222 was not booked by this test, so the count has to stay at 1.
    fake.fire(1222, {{"event", 1222}});
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.last.value("payload").toMap().value("engine_id"), "av1");
}

TEST_F(EngineKernelTest, BookingRepliesDecideAcceptance)
{
    // A reply without "rc" is read in two ways: a request counts as accepted, an event as refused
    // with an empty error text. With an "rc", both are accepted from 0 up, as the 3 shows, and
    // refused below 0 with the reply's "error".
    const struct
    {
        const char* name;
        int id;
        QVariantMap reply;
        bool accepted;
        const char* error;
    } cases[] = {
        {"request without rc", 2021, {}, true, ""},
        {"request accepted", 2021, {{"rc", 3}}, true, ""},
        {"request refused", 2021, {{"rc", -5}, {"error", "engine busy"}}, false, "engine busy"},
        {"event without rc", 1221, {}, false, ""},
        {"event accepted", 1221, {{"rc", 0}}, true, ""},
        {"event refused", 1221, {{"rc", -2}, {"error", "no events"}}, false, "no events"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is scripted for refused requests too, so that the count of 0 below proves it
        // was held back and not merely absent.
        fake.scriptBooking(c.id, c.reply, {EkmScripts::answerOf({{"rc", 0}, {"result", QVariantMap{{"ok", true}}}})});
        Received received;
        // Kept in a variable so that the container is still alive when the answer comes; an answer
        // for a released container is dropped.
        auto container = received.container(1);
        QString error = "stale";
        const bool accepted = c.id == 2021
            ? kernel.scanFile(container, "f1", "av1", 10, "", error)
            : kernel.bookEventEngineStatusChanged([](QVariantMap*, void*) {}, nullptr, error);
        EXPECT_EQ(accepted, c.accepted);
        // The text is checked for refusals only. Whether an accepted booking clears the old text
        // is left open here.
        if (!c.accepted) {
            EXPECT_EQ(error, c.error);
        }
        if (c.id != 2021)
            continue;
        // A refused booking gets no answer; its handler is gone at once.
        EXPECT_EQ(fake.settle(), c.accepted ? 1 : 0);
        fake.control(9005);
        if (c.accepted) {
            // The callbacks run on this thread during wait(), so the results can be compared only
            // afterwards. The 10000 is an upper bound for a missing answer, not a fixed delay.
            EXPECT_TRUE(container->wait(10000));
            EXPECT_EQ(received.results, (QList<QVariantMap>{{{"ok", true}}}));
        }
    }
}

TEST_F(EngineKernelTest, TwoAnswersOfOneContainerArriveInTheOrderDelivered)
{
    // Both scans are booked on one container, which therefore has to be created for two answers.
    // The answers carry no "rc" and still arrive as results, not as errors.
    Received received;
    auto container = received.container(2);
    QString error;
    fake.scriptBooking(2021, {{"rc", 0}}, {EkmScripts::answerOf({{"result", QVariantMap{{"engine", "av1"}}}})});
    ASSERT_TRUE(kernel.scanFile(container, "f1", "av1", 10, "", error));
    // Makes sure that the answer of av1 is delivered before av2 is booked. Without this the two
    // could arrive in either order and the comparison at the end would depend on timing.
    fake.settle();
    fake.scriptBooking(2021, {{"rc", 0}}, {EkmScripts::answerOf({{"result", QVariantMap{{"engine", "av2"}}}})});
    ASSERT_TRUE(kernel.scanFile(container, "f1", "av2", 10, "", error));
    fake.settle();
    EXPECT_TRUE(container->wait(10000));
    EXPECT_EQ(received.results, (QList<QVariantMap>{{{"engine", "av1"}}, {{"engine", "av2"}}}));
}

TEST_F(EngineKernelTest, AnswerForAReleasedContainerIsDropped)
{
    std::atomic<int> calls{0};
    auto container = EngineResultContainer::createContainer([&](const QVariantMap&) { ++calls; },
                                                            [&](const QString&, const QString&) { ++calls; }, 1);
    // Long enough for the container to be gone when the answer comes.
    fake.scriptBooking(2021, {{"rc", 0}}, {EkmScripts::answerOf({{"rc", 0}}, 300)});
    QString error;
    // Hands over the test's reference, so the container lives on only if the kernel keeps it, and
    // the kernel must not.
    ASSERT_TRUE(kernel.scanFile(std::move(container), "f1", "av1", 10, "", error));
    // The module did deliver its answer. Together with the zero below this shows that the answer
    // was dropped on the kernel's side, without calling either callback.
    EXPECT_EQ(fake.settle(), 1);
    EXPECT_EQ(calls, 0);
}

TEST_F(EngineKernelTest, ContainersReleasedWhileAnswersArrive)
{
    // Many bookings with answer delays from 0 to 3, so that some answers are likely to arrive just
    // while the containers are being destroyed.
    constexpr int bookings = 200;
    QVariantList answers;
    for (int delay = 0; delay < 4; ++delay)
        answers << EkmScripts::answerOf({{"rc", 0}, {"result", QVariantMap{{"n", delay}}}}, delay);
    fake.scriptBooking(2021, {{"rc", 0}}, answers);
    std::vector<std::shared_ptr<EngineResultContainer>> containers;
    std::atomic<int> results{0};
    for (int i = 0; i < bookings; ++i) {
        // The empty error callback is fine here, since the scripted answers have an "rc" of 0 and
        // nobody waits for them.
        auto container = EngineResultContainer::createContainer([&](const QVariantMap&) { ++results; }, {}, 1);
        QString error;
        ASSERT_TRUE(kernel.scanFile(container, "f1", "av1", 10, "", error));
        containers.push_back(std::move(container));
    }
    // Releases the containers on a different thread from the one that booked, while answers are
    // coming in. The vector is not touched here until join() has returned.
    std::thread releaser([&containers] { containers.clear(); });
    releaser.join();
    // One answer per booking, 200 in total: the four scripted answers are spread over the bookings
    // and not sent to each of them.
    EXPECT_EQ(fake.settle(), bookings);
    // Results are handed on during wait(), which nobody calls here. So even an answer that came
    // before its container was released must not reach the callback.
    EXPECT_EQ(results, 0);
}

TEST_F(EngineKernelTest, LogLinesOfTheModuleReachTheLog)
{
    // The parameters are written with "b" first, but a QVariantMap is sorted by key, so the
    // expected line reads a='x', b='2'.
    const QVariantMap example{{"log_level", 3},
                              {"log_id", quint64(12)},
                              {"log_module", "ekm.scan"},
                              {"log_message", "Engine loaded"},
                              {"log_parameters", QVariantMap{{"b", 2}, {"a", "x"}}}};
    // Gives the example message with another level; the rest stays the same, so the end of the
    // expected line does too.
    const auto at = [&](int level) {
        QVariantMap info = example;
        info.insert("log_level", level);
        return QVariantMap{{"rc", 0}, {"log_info", info}};
    };
    // A log message counts with an "rc" of 0 or none. An "rc" of 1 drops it, although a command
    // would take that as success, and so does a "log_info" that is not a map. Levels 0 to 4 give
    // the tags from DUMP to ERROR, with the example's 3 as WARNING. A null line means that nothing
    // may be logged.
    const struct
    {
        const char* name;
        QVariantMap message;
        const char* override;
        const char* line;
    } cases[] = {
        {"the example", {{"rc", 0}, {"log_info", example}}, "", "[WARNING]"},
        {"without rc", {{"log_info", example}}, "", "[WARNING]"},
        {"rc 1", {{"rc", 1}, {"log_info", example}}, "", nullptr},
        {"rc below 0", {{"rc", -1}, {"log_info", example}}, "", nullptr},
        {"log_info a text", {{"rc", 0}, {"log_info", "Engine loaded"}}, "", nullptr},
        {"level 0", at(0), "", "[DUMP   ]"},
        {"level 1", at(1), "", "[DEBUG  ]"},
        {"level 2", at(2), "", "[INFO   ]"},
        {"level 4", at(4), "", "[ERROR  ]"},
        {"an override of the id", {{"rc", 0}, {"log_info", example}}, "12:error", "[ERROR  ]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        // The override "12:error" applies to the message id 12 and lifts the example from WARNING
        // to ERROR. For the other cases the text is empty.
        Log::Logger::getInstance()->setLogOverride(Log::LogOverride::parse(QString::fromLatin1(c.override)));
        fake.fire(2301, c.message);
        const QList<QString> lines = capture.linesWithId(12);
        // The logger is shared by the whole process. The override is removed before the checks,
        // because a failing ASSERT would leave the function with it still in place.
        Log::Logger::getInstance()->setLogOverride({});
        if (!c.line) {
            EXPECT_TRUE(lines.isEmpty()) << lines.value(0).toStdString();
            continue;
        }
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(c.line)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith("(ekm.scan) Engine loaded, a='x', b='2' [msgid: 12]")) << lines[0].toStdString();
    }
}

TEST_F(EngineKernelTest, RefusedLogBookingIsLogged)
{
    // The fixture's kernel booked its log event in SetUp(), before this script, so the refusal
    // meets the second kernel's booking.
    fake.scriptBooking(2301, {{"rc", -2}, {"error", "no log channel"}});
    // Has to exist before init(), since the line is written during that call.
    testsupport::LogCapture capture;
    CoreEngineKernel fresh({});
    fresh.init(fake.manager.get());
    const QList<QString> lines = capture.linesWithId(4726);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("[WARNING]"));
    EXPECT_TRUE(lines[0].endsWith(
        "(core.config) Failed to setup module log callback, error='no log channel', event='2301' [msgid: 4726]"))
        << lines[0].toStdString();
}

TEST(EngineKernelWithoutModuleTest, EveryOperationFailsWithoutThrowing)
{
    // The list of extensions is empty, so a lookup of "ekm" fails even though a directory is
    // given.
    tesk::Extension::ExtensionManager manager(QList<QString>{}, QStringLiteral(FAKE_EKM_DIR));
    testsupport::LogCapture capture;
    CoreEngineKernel kernel({});
    // init() does not report the missing module to its caller; the failed log booking shows up as
    // a warning in the log.
    kernel.init(&manager);
    const QList<QString> lines = capture.linesWithId(4726);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("Failed to setup module log callback, error='Extension 'ekm' not found', "
                                  "event='2301'"))
        << lines[0].toStdString();

    for (const Command& command : commands()) {
        SCOPED_TRACE(command.name);
        QString error = "stale";
        EXPECT_FALSE(command.call(kernel, error));
        if (command.errorText != ErrorText::None) {
            // hashFile must end with an empty text here: it does not report the lookup error, but
            // it still has to clear "stale". The other commands with an error parameter report the
            // missing extension.
            EXPECT_EQ(error, command.errorText == ErrorText::Reported ? notFound : QString());
        }
    }
    for (const Request& request : requests()) {
        SCOPED_TRACE(request.name);
        Received received;
        // Requests have no exception like hashFile: a booking that cannot be sent reports the
        // lookup error for each row of the table.
        QString error;
        EXPECT_FALSE(request.call(kernel, received.container(1), error));
        EXPECT_EQ(error, notFound);
    }
    QString error;
    EXPECT_FALSE(kernel.bookEventEngineStatusChanged([](QVariantMap*, void*) {}, nullptr, error));
    EXPECT_EQ(error, notFound);
}

TEST(EngineKernelBeforeInitTest, OperationsFailWithATextInsteadOfCrashing)
{
    const QString notInitialised =
        QStringLiteral("Cannot send a message to extension \"ekm\": the engine kernel is not initialised");
    // init() is deliberately left out, so there is no manager to send through and each call has to
    // notice that itself.
    CoreEngineKernel kernel({});
    for (const Command& command : commands()) {
        SCOPED_TRACE(command.name);
        QString error;
        EXPECT_FALSE(command.call(kernel, error));
        // Unlike the test without a module, hashFile is expected to report the text here as well,
        // so OutputOnly is not treated separately.
        if (command.errorText != ErrorText::None) {
            EXPECT_EQ(error, notInitialised);
        }
    }
    for (const Request& request : requests()) {
        SCOPED_TRACE(request.name);
        Received received;
        QString error;
        EXPECT_FALSE(request.call(kernel, received.container(1), error));
        EXPECT_EQ(error, notInitialised);
    }
}
