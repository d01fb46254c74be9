// The upload metadata check as the file routes meet it: the header's text
// on "/file" and "/file/sync", and the header dropped everywhere else.

#include "core/coreworkflowblockregistry.h"
#include "core/intake/metadatavalidatorblock.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace metadatavalidatorblock_test {

namespace {

// Runs the registered metadata validator on hand-made request variables and checks whether it
// passes, what it leaves in the variables and what it logs. validate() builds a new registry,
// context and block for each call and returns copies of the results, so the cases share no state.
// The tests follow the block's decisions: the URL settles whether the metadata is read or dropped,
// its text is parsed and checked for shape, and the file name is checked on either path. A refusal
// shows as a false result with _errorCode and _errorDesc set.
const QString HEADER = QStringLiteral("rest.header.metadata");
const QString OUTPUT = QStringLiteral("metadata");
const QString INVALID = QStringLiteral("Invalid format metadata");
const QString FILE_NAME = QStringLiteral("rest.header.filename");

// Copies of what a run leaves behind, because the context and the log capture end with validate().
struct Outcome
{
    bool passed = false;
    QVariantMap variables;
    QList<QString> log;
};

// Runs the registered block on a request to url whose header variables
// hold header and fileName (none when absent).
Outcome validate(const QString& url, const std::optional<QVariant>& header,
                 const std::optional<QString>& fileName = std::nullopt)
{
    // Has to exist before the block starts, or the block's log lines would not be collected.
    testsupport::LogCapture capture;
    tesk::core::CoreWorkflowBlockRegistry registry;
    tesk::workflow::WorkflowContext context;
    context.insert(QStringLiteral("rest.url"), url);
    // Two kinds of absence are kept apart: std::nullopt leaves the variable out, while an optional
    // holding an invalid QVariant creates it with nothing inside. The first passes, the second is
    // refused as "Null metadata".
    if (header)
        context.insert(HEADER, *header);
    if (fileName)
        context.insert(FILE_NAME, *fileName);
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
        registry.createWorkflowBlock(QStringLiteral("PostActionMetadataValidator"), context));
    // Also fails for a null block, since the cast of a null pointer gives null. As the check is
    // not fatal, the start below tests the pointer again.
    EXPECT_NE(dynamic_cast<tesk::core::MetadataValidatorBlock*>(block.get()), nullptr);
    Outcome outcome;
    outcome.passed = block && block->start({{QStringLiteral("output"), OUTPUT}});
    outcome.variables = context.m_variables;
    outcome.log = capture.sync();
    return outcome;
}

TEST(MetadataValidatorBlockTest, OnTheFileRoutesAWellShapedObjectIsHandedOnAsAMap)
{
    struct Case
    {
        const char* url;
        const char* header;
        QVariantMap parsed;
    };
    // Nested objects become maps and arrays become lists at any depth. In the last case the
    // doubled backslash leaves a JSON escape, so the key holds a real tab after parsing; that key
    // and the empty one are both accepted.
    const Case cases[] = {
        {"/file", "{}", {}},
        {"/file/sync", R"({"a": "b"})", {{"a", "b"}}},
        {"/file", R"({"n": 1.5, "t": true, "list": ["s", 2, false, {"in": "x"}], "deep": {"more": {"x": [[1]]}}})",
         {{"n", 1.5},
          {"t", true},
          {"list", QVariantList{"s", 2, false, QVariantMap{{"in", "x"}}}},
          {"deep", QVariantMap{{"more", QVariantMap{{"x", QVariantList{QVariantList{1}}}}}}}}},
        // Only the space is refused in keys.
        {"/file", "{\"tab\\tkey\": 1, \"\": 2}", {{"tab\tkey", 1}, {"", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const Outcome outcome = validate(QString::fromLatin1(c.url), QString::fromUtf8(c.header));
        EXPECT_TRUE(outcome.passed);
        EXPECT_EQ(outcome.variables.value(OUTPUT), QVariant(c.parsed));
        // The parsed map goes to the output variable, and the header keeps its original text.
        EXPECT_EQ(outcome.variables.value(HEADER), QVariant(QString::fromUtf8(c.header)));
        EXPECT_FALSE(outcome.variables.contains(QStringLiteral("_errorCode")));
    }
}

TEST(MetadataValidatorBlockTest, ARequestToFileWithoutTheHeaderPassesUntouched)
{
    const Outcome outcome = validate(QStringLiteral("/file"), std::nullopt);
    EXPECT_TRUE(outcome.passed);
    // The map still holds just the URL, so a missing header produces no empty metadata that a
    // later step could mistake for a sent one.
    EXPECT_EQ(outcome.variables, (QVariantMap{{"rest.url", "/file"}}));
}

TEST(MetadataValidatorBlockTest, EveryOtherRouteDropsTheHeaderUnread)
{
    // The route has to match exactly: a trailing slash, capitals, a longer path or an empty URL
    // all count as another route.
    for (const char* url : {"/file/", "/FILE", "/file/sync/", "/file/rules", ""}) {
        SCOPED_TRACE(url);
        // This text would be refused on "/file", so passing here shows that it is dropped without
        // being parsed.
        const Outcome outcome = validate(QString::fromLatin1(url), QStringLiteral("not json at all"));
        EXPECT_TRUE(outcome.passed);
        EXPECT_FALSE(outcome.variables.contains(HEADER));
        EXPECT_FALSE(outcome.variables.contains(OUTPUT));
        EXPECT_FALSE(outcome.variables.contains(QStringLiteral("_errorCode")));
    }
}

TEST(MetadataValidatorBlockTest, ARefusalIs400WithItsReasonAndItsOwnLogLine)
{
    struct Case
    {
        const char* what;
        QVariant header;
        quint64 logId;
        QString reason;
    };
    // The log id tells at which stage the header failed: 3678 for no value, 3679 for empty text,
    // 3680 for text that does not parse, 3681 for JSON of the wrong shape. Blanks are not empty
    // text, so they reach the parser and give 3680. The client sees the same reason for the last
    // three.
    const Case cases[] = {
        {"a null header value", QVariant::fromValue(nullptr), 3678, QStringLiteral("Null metadata")},
        {"a header variable holding nothing", QVariant(), 3678, QStringLiteral("Null metadata")},
        {"empty text", QString(""), 3679, INVALID},
        {"blanks only", QStringLiteral("   "), 3680, INVALID},
        {"broken JSON", QStringLiteral("{\"a\": "), 3680, INVALID},
        {"a top-level array", QStringLiteral("[{\"a\": 1}]"), 3681, INVALID},
        {"a bare number", QStringLiteral("5"), 3681, INVALID},
        {"a bare text", QStringLiteral("\"text\""), 3681, INVALID},
        {"a bare null", QStringLiteral("null"), 3681, INVALID},
        {"a key with a space", QStringLiteral("{\"a b\": 1}"), 3681, INVALID},
        {"a key with a space in an object in an array",
         QStringLiteral("{\"list\": [1, {\"ok\": {\"a b\": 1}}]}"), 3681, INVALID},
        {"a null member", QStringLiteral("{\"a\": null}"), 3681, INVALID},
        {"a null deep in arrays", QStringLiteral("{\"a\": {\"b\": [1, [2, null]]}}"), 3681, INVALID},
        // The stores keep no U+0000 in a text.
        {"a U+0000 in a text", QStringLiteral("{\"a\": \"x\\u0000y\"}"), 3681, INVALID},
        {"a U+0000 in a text deep in arrays", QStringLiteral("{\"a\": [{\"b\": [\"\\u0000\"]}]}"), 3681, INVALID},
        {"a U+0000 in a key", QStringLiteral("{\"a\\u0000\": 1}"), 3681, INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A QVariant() from the table is wrapped into an optional that has a value, so the
        // variable exists and holds nothing.
        const Outcome outcome = validate(QStringLiteral("/file"), c.header);
        EXPECT_FALSE(outcome.passed);
        EXPECT_EQ(outcome.variables.value(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(outcome.variables.value(QStringLiteral("_errorDesc")), QVariant(c.reason));
        // A refused header must not leave a partly checked map for later steps.
        EXPECT_FALSE(outcome.variables.contains(OUTPUT));
        const QList<QString> lines = testsupport::linesOf(outcome.log, c.logId);
        ASSERT_EQ(lines.size(), 1) << outcome.log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("WARNING"))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("core.workflow"))) << lines.first().toStdString();
        // Just the parse failure has a parser message to pass on, so the other ids are not asked
        // for one.
        if (c.logId == 3680) {
            EXPECT_TRUE(lines.first().contains(QLatin1String("error description"))) << lines.first().toStdString();
        }
    }
}

// No file system and no database text keeps a U+0000: a name that holds
// one once decoded is refused on every upload route, before the body is
// read; a broken metadata header is named first.
TEST(MetadataValidatorBlockTest, AFileNameHoldingUPlus0000IsRefusedOnEveryRoute)
{
    struct Case
    {
        const char* what;
        const char* url;
        std::optional<QVariant> header;
        std::optional<QString> fileName;
        // The reason of the refusal; empty when the block passes.
        QString refused;
    };
    const QString nameRefused = QStringLiteral("Invalid file name");
    // The name is decoded once: "%00" gives U+0000 and is refused, while "evil%2500" gives the
    // harmless text "evil%00" and passes. On "/process" the bad metadata is dropped, so the name
    // is what gets refused; on "/file" the broken metadata is reported before the name.
    const Case cases[] = {
        {"percent-encoded", "/file", std::nullopt, QStringLiteral("evil.exe%00"), nameRefused},
        {"plain", "/file/sync", std::nullopt, QStringLiteral("evil") + QChar::Null + QStringLiteral(".exe"),
         nameRefused},
        {"on the other upload route", "/process", std::nullopt, QStringLiteral("%00"), nameRefused},
        {"with good metadata", "/file", QStringLiteral("{\"a\": 1}"), QStringLiteral("a%00b"), nameRefused},
        {"beside a dropped header", "/process", QStringLiteral("not json"), QStringLiteral("a%00"), nameRefused},
        {"after broken metadata", "/file", QStringLiteral("{"), QStringLiteral("a%00"), INVALID},
        {"an encoded percent sign", "/file", std::nullopt, QStringLiteral("evil%2500"), {}},
        {"a plain name", "/file", QStringLiteral("{}"), QStringLiteral("notes.txt"), {}},
        {"an empty name", "/file", std::nullopt, QString(), {}},
        {"no name header", "/file", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = validate(QString::fromLatin1(c.url), c.header, c.fileName);
        EXPECT_EQ(outcome.passed, c.refused.isEmpty());
        // A missing _errorDesc reads as an empty text, which equals the empty refused of the
        // passing cases, so one comparison serves both outcomes.
        EXPECT_EQ(outcome.variables.value(QStringLiteral("_errorDesc")).toString(), c.refused);
        // For a passing case the expected value is an invalid QVariant, which is what value()
        // returns when no error code was set.
        EXPECT_EQ(outcome.variables.value(QStringLiteral("_errorCode")),
                  c.refused.isEmpty() ? QVariant() : QVariant(400));
    }
}

} // namespace

} // namespace metadatavalidatorblock_test
