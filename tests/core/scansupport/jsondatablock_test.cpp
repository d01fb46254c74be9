/*
 * Checks that a workflow block parses JSON text from one context variable into a structure in
 * another, and which log line each outcome writes. The fixture puts the raw text into the context,
 * starts a new block on it, and the tests then look at the context and the captured log. Context
 * and log last for a whole test, so runs within one test add up in both unless the variables are
 * cleared. The last test gets the block from the registry by name instead of constructing it.
 */
#include "core/scansupport/jsondatablock.h"

#include "common/foundation/logtestsupport.h"
#include "core/coreworkflowblockregistry.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

#include <gtest/gtest.h>

#include <memory>

using tesk::core::ValidateAndStoreJsonDataBlock;

namespace jsondatablock_test {

// A context with the raw text under "raw"; the block stores under "parsed".
class JsonDataBlockCheck : public testing::Test
{
protected:
    // An invalid variant means that neither the variable nor the "value" option exists, which is a
    // different case from an empty text. The result is what start() returned.
    bool runWith(const QVariant& raw)
    {
        if (raw.isValid())
            context.insert(QStringLiteral("raw"), raw);
        QVariantMap options{{QStringLiteral("key"), QStringLiteral("parsed")}};
        if (raw.isValid())
            options.insert(QStringLiteral("value"), QStringLiteral("&raw"));
        ValidateAndStoreJsonDataBlock block(context);
        return block.start(options);
    }

    QVariant parsed() const { return context.m_variables.value(QStringLiteral("parsed")); }

    testsupport::LogCapture log;
    tesk::workflow::WorkflowContext context;
};

TEST_F(JsonDataBlockCheck, NoValueStoresNothingAndFollowsDefault)
{
    EXPECT_TRUE(runWith(QVariant()));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("parsed")));
    const QList<QString> lines = log.linesWithId(4703);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[DEBUG  ]")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("(core.workflow) Json data is empty, param='parsed'")));
}

TEST_F(JsonDataBlockCheck, AnEncodedOrPlainDocumentIsStoredAsItsStructure)
{
    struct Case
    {
        const char* name;
        QString raw;
        QVariant expected;
    };
    // Percent escapes are decoded before parsing: %7B, %22, %3A and %7D give the brace, quote,
    // colon and closing brace of {"size":12}, and %C3%A9 are the two UTF-8 bytes of one letter.
    const QList<Case> cases{
        {"percent-encoded object", "%7B%22size%22%3A12%7D", QVariantMap{{"size", 12}}},
        {"object without escapes", R"({"size":12})", QVariantMap{{"size", 12}}},
        {"plus signs stay and UTF-8 is decoded", "%7B%22n%22%3A%22a+%C3%A9%22%7D", QVariantMap{{"n", "a+\u00e9"}}},
        {"array", "%5B1%2C%22two%22%2C%7B%22x%22%3Atrue%7D%5D",
         QVariantList{1, "two", QVariantMap{{"x", true}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous row's result, so a row that stores nothing cannot pass on an old
        // value. The log is not cleared and gathers one line per row.
        context.m_variables.clear();
        EXPECT_TRUE(runWith(c.raw));
        // Both sides go through QJsonDocument so that the integer type inside the variants does
        // not matter; the next check then pins the outer type, map or list.
        EXPECT_EQ(QJsonDocument::fromVariant(parsed()), QJsonDocument::fromVariant(c.expected));
        EXPECT_EQ(parsed().metaType(), c.expected.metaType());
    }
    const QList<QString> lines = log.linesWithId(4705);
    ASSERT_EQ(lines.size(), cases.size());
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[DEBUG  ]")));
    EXPECT_TRUE(lines.first().contains(
        QStringLiteral("(core.workflow) Valid Json data. Successfully parsed, param='parsed', value='{\"size\":12}'")));
}

TEST_F(JsonDataBlockCheck, TextThatIsNoObjectOrArrayFailsWithTheParsersReason)
{
    // The first text decodes to "{not json"; 42 and "text" are JSON values but neither object nor
    // array; the last has text after a complete array.
    for (const QString& raw : {QStringLiteral("%7Bnot json"), QStringLiteral("42"), QStringLiteral("%22text%22"),
                              QStringLiteral("[1,2] trailing")}) {
        SCOPED_TRACE(raw.toStdString());
        context.m_variables.clear();
        EXPECT_FALSE(runWith(raw));
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("parsed")));
    }
    const QList<QString> lines = log.linesWithId(4704);
    ASSERT_EQ(lines.size(), 4);
    QJsonParseError error;
    // The expected reason comes from Qt's own parser on the same decoded text, so the test does
    // not depend on Qt's wording.
    QJsonDocument::fromJson("{not json", &error);
    ASSERT_NE(error.error, QJsonParseError::NoError);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[WARNING]")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("(core.workflow) Invalid Json data. Parsing failure, "
                                                      "param='parsed', error='%1'")
                                           .arg(error.errorString())))
        << lines.first().toStdString();
    EXPECT_EQ(log.countId(4705), 0);
}

TEST_F(JsonDataBlockCheck, ASecondRunReplacesTheVariable)
{
    EXPECT_TRUE(runWith(QStringLiteral(R"({"first":1})")));
    EXPECT_TRUE(runWith(QStringLiteral("[3]")));
    EXPECT_EQ(parsed().toList(), QVariantList{3});

    // Invalid text leaves the earlier value in place.
    EXPECT_FALSE(runWith(QStringLiteral("{")));
    EXPECT_EQ(parsed().toList(), QVariantList{3});
}

TEST_F(JsonDataBlockCheck, AMissingKeyEndsTheRunWithoutStoring)
{
    context.insert(QStringLiteral("raw"), QStringLiteral("[1]"));
    ValidateAndStoreJsonDataBlock block(context);
    EXPECT_FALSE(block.start({{QStringLiteral("value"), QStringLiteral("&raw")}}));
    // The one variable left is "raw", put there by the test itself.
    EXPECT_EQ(context.m_variables.size(), 1);
}

TEST(JsonDataBlockRegistryTest, TheCoreRegistryMakesTheBlockByItsName)
{
    tesk::core::CoreWorkflowBlockRegistry registry;
    tesk::workflow::WorkflowContext context;
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
        registry.createWorkflowBlock(QStringLiteral("ValidateAndStoreJsonData"), context));
    // A null block also casts to null, so an unknown name fails here without a crash.
    EXPECT_NE(dynamic_cast<ValidateAndStoreJsonDataBlock*>(block.get()), nullptr);
}

} // namespace jsondatablock_test
