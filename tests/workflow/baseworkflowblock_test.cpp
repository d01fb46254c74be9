/*
 * Checks how a workflow block turns its declared options into values and how start() turns the
 * outcome of a run into a result. An option is declared with addBlockOption, given a value through
 * setOptions or start, and read with getBlockOptionValue, which follows a leading '&' into the
 * context's variables, applies the type test and either returns a value or throws. The start tests
 * put a lambda in block.body, which runs inside start(), and then look at the returned bool, the
 * context's variables and the recorded messages. Tests of logging pick captured lines by their
 * numeric message id. Each test builds its own context and block, so no variable or option carries
 * over from one to the next.
 */
#include "common/foundation/logtestsupport.h"
#include "support/rowname.h"
#include "support/thrown.h"
#include "workflowtestsupport.h"

#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

using tesk::workflow::BaseWorkflowBlock;
using tesk::workflow::WorkflowContext;
using testsupport::thrownMessage;
using workflowtest::BlockOption;
using workflowtest::ScriptedBlock;

namespace {

// With both forms allowed, the text itself decides: "&count" is looked up as a variable, "plain"
// is taken as it is. With Literal alone, "&count" stays plain text.
constexpr BlockOption::Values literalOrReference = BlockOption::Literal | BlockOption::Reference;

// One row of the resolution table: how option 'x' is declared, what it is given, and what must
// come out. Rows that end in a value leave out the last two fields, so `error` stays null and the
// test takes its value branch.
struct ResolutionCase
{
    const char* name;
    BlockOption::Ordinality ordinality;
    BlockOption::Values forms;
    BlockOption::Types types;
    // The option as the definition gives it; unset: not given.
    std::optional<QVariant> given;
    // The expected value, or the expected message when `error` is set.
    QVariant expected;
    const char* error = nullptr;
    // The HTTP status the error carries: a referenced value of the wrong type
    // is the caller's fault (400); 0 for a plain failure.
    int status = 0;
};

// Carries only the parameter type. The context and the block are locals of the test body, so a row
// cannot see what an earlier row stored.
class OptionResolutionTest : public testing::TestWithParam<ResolutionCase>
{
};

// Variables every resolution case sees.
QVariantMap caseVariables()
{
    // The flat key "rest.header.apikey" and the map under "nested" are there to show that a
    // reference is one whole key: "&rest.header.apikey" finds "flat-key", while
    // "&nested.header.apikey" fails although walking the maps would reach "inner". "invalid"
    // exists but holds an invalid QVariant, which must fail exactly like an absent name.
    return {
        {QStringLiteral("count"), 5},
        {QStringLiteral("items"), QVariantList{1, 2}},
        {QStringLiteral("rest.header.apikey"), QStringLiteral("flat-key")},
        {QStringLiteral("nested"),
         QVariantMap{{QStringLiteral("header"), QVariantMap{{QStringLiteral("apikey"), QStringLiteral("inner")}}}}},
        {QStringLiteral("invalid"), QVariant()},
    };
}

// Runs one row: declares 'x', gives it a value if the row has one, then expects either the exact
// message and status or the exact value.
TEST_P(OptionResolutionTest, ResolvesOrThrows)
{
    const ResolutionCase& c = GetParam();
    // Declared before the block so that it is destroyed after it. The block works on this same
    // object: the error tests further down read from the context what the block wrote.
    WorkflowContext context;
    context.insert(caseVariables());
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("x"), c.ordinality, c.forms, c.types);
    // An option nobody declared is always present, so "missing" rows prove that 'x' itself is
    // looked for, not that the map is empty, and that undeclared extras do no harm.
    QVariantMap options{{QStringLiteral("unrelated"), 1}};
    if (c.given)
        options.insert(QStringLiteral("x"), *c.given);
    block.setOptions(options);

    if (c.error) {
        int status = 0;
        // The inner handler only notes the status and rethrows, so thrownMessage still receives
        // the exception and its text. A failure that is not a RestException skips the handler and
        // leaves status at 0. So "&items" read as a Number must give 400, while the literal "2.5"
        // read as a Number gives the same message with 0.
        EXPECT_EQ(thrownMessage(
                      [&] {
                          try {
                              block.getBlockOptionValue(QStringLiteral("x"));
                          } catch (const tesk::RestException& e) {
                              status = e.statusCode;
                              throw;
                          }
                      },
                      0),
                  QString::fromUtf8(c.error));
        EXPECT_EQ(status, c.status);
        return;
    }
    const QVariant value = block.getBlockOptionValue(QStringLiteral("x"));
    // Validity is compared on its own so that "no value" is told apart from a value directly,
    // without leaning on the conversions QVariant equality may apply.
    EXPECT_EQ(value.isValid(), c.expected.isValid());
    EXPECT_EQ(value, c.expected);
}

// Optional excuses only two things: an option that is not given and a reference that finds
// nothing; both yield an invalid QVariant. A form that is not allowed or a referenced value of the
// wrong type throws even then, as "neither form allowed" and "referenced map where a list is
// wanted" show. The type test does not convert: text "17" passes as a Number and comes back as
// text. In rows with an error the expected value is a bare {}, since the test returns before
// reading it.
const ResolutionCase resolutionCases[] = {
    {"required missing", BlockOption::Required, literalOrReference, BlockOption::Any, std::nullopt, {},
     "Required option missing 'x'"},
    {"optional missing", BlockOption::Optional, literalOrReference, BlockOption::String, std::nullopt, QVariant()},
    {"literal text", BlockOption::Required, literalOrReference, BlockOption::String, QStringLiteral("plain"),
     QStringLiteral("plain")},
    {"reference", BlockOption::Required, literalOrReference, BlockOption::Number, QStringLiteral("&count"), 5},
    {"required reference to missing variable", BlockOption::Required, literalOrReference, BlockOption::String,
     QStringLiteral("&absent"), {}, "Required option 'x' use invalid reference '&absent'"},
    {"required reference to invalid value", BlockOption::Required, BlockOption::Reference, BlockOption::Any,
     QStringLiteral("&invalid"), {}, "Required option 'x' use invalid reference '&invalid'"},
    {"optional reference to missing variable", BlockOption::Optional, literalOrReference, BlockOption::String,
     QStringLiteral("&absent"), QVariant()},
    {"reference only given a literal", BlockOption::Required, BlockOption::Reference, BlockOption::String,
     QStringLiteral("plain"), {}, "No value available for option 'x'"},
    {"literal only given an ampersand", BlockOption::Required, BlockOption::Literal, BlockOption::String,
     QStringLiteral("&count"), QStringLiteral("&count")},
    {"neither form allowed", BlockOption::Optional, BlockOption::Sensitive, BlockOption::Any, 1, {},
     "No value available for option 'x'"},
    {"dotted reference is one key", BlockOption::Required, BlockOption::Reference, BlockOption::String,
     QStringLiteral("&rest.header.apikey"), QStringLiteral("flat-key")},
    {"no path walk into maps", BlockOption::Required, BlockOption::Reference, BlockOption::String,
     QStringLiteral("&nested.header.apikey"), {}, "Required option 'x' use invalid reference '&nested.header.apikey'"},
    {"referenced value is type-checked", BlockOption::Required, BlockOption::Reference, BlockOption::Number,
     QStringLiteral("&items"), {}, "Invalid value type for option 'x'", 400},
    {"referenced list where a map is wanted", BlockOption::Required, literalOrReference, BlockOption::Map,
     QStringLiteral("&items"), {}, "Invalid value type for option 'x'", 400},
    {"referenced map where a list is wanted", BlockOption::Optional, BlockOption::Reference, BlockOption::List,
     QStringLiteral("&nested"), {}, "Invalid value type for option 'x'", 400},
    {"number accepts text digits", BlockOption::Required, BlockOption::Literal, BlockOption::Number,
     QStringLiteral("17"), QStringLiteral("17")},
    {"number refuses text 2.5", BlockOption::Required, BlockOption::Literal, BlockOption::Number,
     QStringLiteral("2.5"), {}, "Invalid value type for option 'x'"},
    {"bool refuses text true", BlockOption::Required, BlockOption::Literal, BlockOption::Bool, QStringLiteral("true"),
     {}, "Invalid value type for option 'x'"},
    {"bool accepts true", BlockOption::Required, BlockOption::Literal, BlockOption::Bool, true, true},
    {"no type accepts nothing", BlockOption::Required, BlockOption::Literal, BlockOption::Types(),
     QStringLiteral("v"), {}, "Invalid value type for option 'x'"},
    {"list elements stay as written", BlockOption::Required, literalOrReference, BlockOption::List,
     QVariantList{QStringLiteral("&count")}, QVariantList{QStringLiteral("&count")}},
};

// The last argument generates the suffix of each test's name. Googletest requires these suffixes
// to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, OptionResolutionTest, testing::ValuesIn(resolutionCases),
                         testsupport::rowName<ResolutionCase>);

// Giving a value is not enough: the declaration is required, and without one the read throws
// instead of returning the 1 stored under 'y'.
TEST(BlockOptionTest, UndeclaredOptionThrowsEvenWhenGiven)
{
    WorkflowContext context;
    ScriptedBlock block(context);
    block.setOptions({{QStringLiteral("y"), 1}});
    EXPECT_EQ(thrownMessage([&] { block.getBlockOptionValue(QStringLiteral("y")); }, 0),
              QStringLiteral("Block do not have option 'y'"));
}

// Declares 'x' twice with every attribute changed, so a merge of old and new, such as Literal
// surviving next to Reference, would show up.
TEST(BlockOptionTest, LaterDeclarationReplacesTheFirst)
{
    WorkflowContext context;
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("x"), BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    block.addBlockOption(QStringLiteral("x"), BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(QStringLiteral("a"), BlockOption::Optional, BlockOption::Literal, BlockOption::Any);
    // Kept in a local because `x` below is a reference into this map; taken from a temporary it
    // would dangle.
    const QMap<QString, BlockOption> declared = block.getAvailableOptions();
    // QMap returns its keys in ascending order, so "a" comes first although it was declared last.
    // Two keys for three declarations show that the second 'x' took the place of the first.
    EXPECT_EQ(declared.keys(), (QStringList{"a", "x"}));
    const BlockOption& x = declared.find(QStringLiteral("x")).value();
    EXPECT_EQ(x.name, QStringLiteral("x"));
    EXPECT_EQ(x.ordinality, BlockOption::Optional);
    EXPECT_EQ(x.value, BlockOption::Values(BlockOption::Reference));
    EXPECT_EQ(x.type, BlockOption::Types(BlockOption::String));
}

// One value, the set of types it is tested against and the expected verdict; the label identifies
// the row in a failure message.
struct TypeCase
{
    const char* label;
    QVariant value;
    BlockOption::Types types;
    bool valid;
};

TEST(BlockOptionTest, TypeTests)
{
    // Several verdicts are easy to get wrong. Empty text is not a String, yet the integer 0 is.
    // The double 2.5 is a Number, but the text "2.5" is not, while the text "17" is. The unsigned
    // row uses 2^40 = 1099511627776, which does not fit in 32 bits. Any accepts a valid variant
    // holding nullptr but refuses an invalid one. Where flags are combined, passing one of them is
    // enough, and with no flags nothing passes.
    const TypeCase cases[] = {
        {"string: text", QStringLiteral("a"), BlockOption::String, true},
        {"string: empty text", QString(), BlockOption::String, false},
        {"string: integer 0", 0, BlockOption::String, true},
        {"string: map", QVariantMap{{QStringLiteral("k"), 1}}, BlockOption::String, false},
        {"number: 3", 3, BlockOption::Number, true},
        {"number: 2.5", 2.5, BlockOption::Number, true},
        {"number: unsigned 64-bit", QVariant::fromValue(quint64(1) << 40), BlockOption::Number, true},
        {"number: text 17", QStringLiteral("17"), BlockOption::Number, true},
        {"number: text abc", QStringLiteral("abc"), BlockOption::Number, false},
        {"number: text 2.5", QStringLiteral("2.5"), BlockOption::Number, false},
        {"list: variant list", QVariantList{1}, BlockOption::List, true},
        {"list: string list", QStringList{QStringLiteral("a")}, BlockOption::List, true},
        {"list: text", QStringLiteral("a,b"), BlockOption::List, false},
        {"map: map", QVariantMap(), BlockOption::Map, true},
        {"map: list", QVariantList(), BlockOption::Map, false},
        {"bool: true", true, BlockOption::Bool, true},
        {"bool: text true", QStringLiteral("true"), BlockOption::Bool, false},
        {"bool: 1", 1, BlockOption::Bool, false},
        {"any: null", QVariant::fromValue(nullptr), BlockOption::Any, true},
        {"any: invalid", QVariant(), BlockOption::Any, false},
        {"convertible: integer", 7, BlockOption::ConvertibleToString, true},
        {"convertible: map", QVariantMap(), BlockOption::ConvertibleToString, false},
        {"either: map passes the second test", QVariantMap(), BlockOption::String | BlockOption::Map, true},
        {"either: neither passes", QVariantList(), BlockOption::String | BlockOption::Bool, false},
        {"no flags", 1, BlockOption::Types(), false},
    };
    // EXPECT_EQ does not stop the loop, so one run reports all the rows that fail, each by its
    // label.
    for (const TypeCase& c : cases)
        EXPECT_EQ(BaseWorkflowBlock::isValidType(c.value, c.types), c.valid) << c.label;
}

// Only a leading '&' in text marks a reference; "a&" and the number 5 are not references. Text
// without the marker is not passed through by removeReference but yields an empty string, so test
// with isReference first if the text is still needed.
TEST(BlockOptionTest, ReferenceHelpers)
{
    EXPECT_TRUE(BaseWorkflowBlock::isReference(QStringLiteral("&a.b")));
    EXPECT_FALSE(BaseWorkflowBlock::isReference(QStringLiteral("a&")));
    EXPECT_FALSE(BaseWorkflowBlock::isReference(5));
    EXPECT_EQ(BaseWorkflowBlock::removeReference(QStringLiteral("&a.b")), QStringLiteral("a.b"));
    EXPECT_EQ(BaseWorkflowBlock::removeReference(QStringLiteral("plain")), QString());
}

// References are replaced one level deep and only in values. Of the entries, 'a' becomes "value",
// while the map under 'c', the list under 'l' and the key "&present" keep their text.
TEST(BlockOptionTest, MapOptionResolvesOnlyItsTopLevelReferences)
{
    testsupport::LogCapture capture;
    WorkflowContext context;
    context.insert(QStringLiteral("present"), QStringLiteral("value"));
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("m"), BlockOption::Required, BlockOption::Literal, BlockOption::Map);
    const QVariantMap nested{{QStringLiteral("d"), QStringLiteral("&present")}};
    block.setOptions({{QStringLiteral("m"),
                       QVariantMap{{QStringLiteral("a"), QStringLiteral("&present")},
                                   {QStringLiteral("b"), QStringLiteral("&absent")},
                                   {QStringLiteral("c"), nested},
                                   {QStringLiteral("e"), QStringLiteral("plain")},
                                   {QStringLiteral("l"), QVariantList{QStringLiteral("&present")}},
                                   {QStringLiteral("&present"), QStringLiteral("key stays")}}}});

    const QVariantMap resolved = block.getBlockOptionValue(QStringLiteral("m")).toMap();
    EXPECT_EQ(resolved.value(QStringLiteral("a")), QVariant(QStringLiteral("value")));
    // An unresolved reference keeps its key with an invalid value and does not throw, even though
    // the option is Required. The key is checked separately because value() would also return an
    // invalid variant if 'b' had been dropped.
    EXPECT_TRUE(resolved.contains(QStringLiteral("b")));
    EXPECT_FALSE(resolved.value(QStringLiteral("b")).isValid());
    EXPECT_EQ(resolved.value(QStringLiteral("c")), QVariant(nested));
    EXPECT_EQ(resolved.value(QStringLiteral("e")), QVariant(QStringLiteral("plain")));
    EXPECT_EQ(resolved.value(QStringLiteral("l")), QVariant(QVariantList{QStringLiteral("&present")}));
    EXPECT_EQ(resolved.value(QStringLiteral("&present")), QVariant(QStringLiteral("key stays")));

    const QList<QString> lines = capture.sync();
    // A single read leaves one record of the value as given and one of the value after resolution.
    EXPECT_EQ(testsupport::linesOf(lines, 2647, QStringLiteral("BlockOptionValue raw")).size(), 1);
    const QList<QString> resolvedLines = testsupport::linesOf(lines, 2648, QStringLiteral("BlockOptionValue"));
    // Has to be an ASSERT: first() must not be called on an empty list.
    ASSERT_EQ(resolvedLines.size(), 1);
    EXPECT_TRUE(resolvedLines.first().contains(QStringLiteral("name='m'"))) << resolvedLines.first().toStdString();
    EXPECT_TRUE(resolvedLines.first().contains(QStringLiteral("value"))) << resolvedLines.first().toStdString();
}

// Contrast with the literal map above: once "&body" has been replaced by the map it names, the
// entries of that map are not resolved in turn. Otherwise 'name' would become "server-side", and
// the contents of one variable could pull in another.
TEST(BlockOptionTest, AReferencedMapIsTakenAsItStands)
{
    WorkflowContext context;
    context.insert(QStringLiteral("secret"), QStringLiteral("server-side"));
    const QVariantMap body{{QStringLiteral("name"), QStringLiteral("&secret")}};
    context.insert(QStringLiteral("body"), body);
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("input"), BlockOption::Required, literalOrReference, BlockOption::Map);
    block.setOptions({{QStringLiteral("input"), QStringLiteral("&body")}});
    EXPECT_EQ(block.getBlockOptionValue(QStringLiteral("input")), QVariant(body));
}

// Covers both ways an optional option ends without a value: 'x' is not given at all, and 'y' is
// given a reference that finds nothing. Neither may leave a raw or a resolved record.
TEST(BlockOptionTest, OptionalOptionNotGivenLogsNothing)
{
    testsupport::LogCapture capture;
    WorkflowContext context;
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("x"), BlockOption::Optional, literalOrReference, BlockOption::Any);
    block.setOptions({{QStringLiteral("y"), QStringLiteral("&absent")}});
    EXPECT_FALSE(block.getBlockOptionValue(QStringLiteral("x")).isValid());
    // 'y' is declared only after its value was set. The read still works, because declaration and
    // value are matched when the option is read.
    block.addBlockOption(QStringLiteral("y"), BlockOption::Optional, literalOrReference, BlockOption::Any);
    EXPECT_FALSE(block.getBlockOptionValue(QStringLiteral("y")).isValid());
    EXPECT_EQ(capture.countId(2647), 0);
    EXPECT_EQ(capture.countId(2648), 0);
}

// The Sensitive flag changes what is logged, not what is returned: the caller gets "hunter2" from
// both options while the log shows '***'. The third option, without the flag, shows that ordinary
// values stay readable.
TEST(BlockOptionTest, SensitiveValuesAreLoggedAsMask)
{
    testsupport::LogCapture capture;
    WorkflowContext context;
    context.insert(QStringLiteral("secret"), QStringLiteral("hunter2"));
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("password"), BlockOption::Required,
                         BlockOption::Reference | BlockOption::Sensitive, BlockOption::String);
    block.addBlockOption(QStringLiteral("credentials"), BlockOption::Required,
                         BlockOption::Literal | BlockOption::Sensitive, BlockOption::Map);
    block.addBlockOption(QStringLiteral("visible"), BlockOption::Required, BlockOption::Literal, BlockOption::String);
    block.setOptions({{QStringLiteral("password"), QStringLiteral("&secret")},
                      {QStringLiteral("credentials"), QVariantMap{{QStringLiteral("pin"), QStringLiteral("&secret")},
                                                                  {QStringLiteral("raw"), QStringLiteral("s3cr3t")}}},
                      {QStringLiteral("visible"), QStringLiteral("shown-value")}});

    EXPECT_EQ(block.getBlockOptionValue(QStringLiteral("password")), QVariant(QStringLiteral("hunter2")));
    EXPECT_EQ(block.getBlockOptionValue(QStringLiteral("credentials")).toMap().value(QStringLiteral("pin")),
              QVariant(QStringLiteral("hunter2")));
    EXPECT_EQ(block.getBlockOptionValue(QStringLiteral("visible")), QVariant(QStringLiteral("shown-value")));

    const QList<QString> lines = capture.sync();
    const QList<QString> masked = testsupport::linesOf(lines, 2648, QStringLiteral("value='***'"));
    // Three options are read, so there are three resolved records: the two sensitive ones masked
    // and one with "shown-value". Among the raw records just one is masked.
    EXPECT_EQ(masked.size(), 2);
    EXPECT_EQ(testsupport::linesOf(lines, 2647, QStringLiteral("value='***'")).size(), 1);
    EXPECT_EQ(testsupport::linesOf(lines, 2648, QStringLiteral("shown-value")).size(), 1);
    // Goes through all captured lines, not only the two option messages, so a secret that slips
    // out through another record fails the test too.
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QStringLiteral("hunter2"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("s3cr3t"))) << line.toStdString();
    }
}

// The option lacks the Sensitive flag, yet the value under its "password" key must not be logged.
// The user name must still appear in both records, which rules out masking the whole map. The raw
// value is only "&pw", so "from-context" comes in with resolution.
TEST(BlockOptionTest, PasswordsInsideUndeclaredSensitiveMapsAreMaskedInTheLog)
{
    testsupport::LogCapture capture;
    WorkflowContext context;
    context.insert(QStringLiteral("pw"), QStringLiteral("from-context"));
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("login"), BlockOption::Required, BlockOption::Literal, BlockOption::Map);
    block.setOptions({{QStringLiteral("login"), QVariantMap{{QStringLiteral("user"), QStringLiteral("alice-name")},
                                                            {QStringLiteral("password"), QStringLiteral("&pw")}}}});

    const QVariantMap login = block.getBlockOptionValue(QStringLiteral("login")).toMap();
    EXPECT_EQ(login.value(QStringLiteral("password")), QVariant(QStringLiteral("from-context")));

    const QList<QString> lines = capture.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 2647, QStringLiteral("alice-name")).size(), 1);
    EXPECT_EQ(testsupport::linesOf(lines, 2648, QStringLiteral("alice-name")).size(), 1);
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QStringLiteral("from-context"))) << line.toStdString();
}

// Unlike getBlockOptionValue, this call reports failure through its return value and `error`, not
// by throwing, and it delivers text: the integer 42 arrives as "42".
TEST(BlockOptionTest, HeaderValueReadsTextOrNamesTheOption)
{
    WorkflowContext context;
    context.insert(QStringLiteral("n"), 42);
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("h"), BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    block.addBlockOption(QStringLiteral("missing"), BlockOption::Required, BlockOption::Literal, BlockOption::Any);
    block.setOptions({{QStringLiteral("h"), QStringLiteral("&n")}});

    QString value = QStringLiteral("before");
    QString error;
    EXPECT_TRUE(block.getHeaderValue(QStringLiteral("h"), value, error));
    EXPECT_EQ(value, QStringLiteral("42"));
    EXPECT_TRUE(error.isEmpty());

    // On failure the output value is left alone, so it still holds "42" from the call before.
    // Callers must go by the returned bool, not by whether the value is filled.
    EXPECT_FALSE(block.getHeaderValue(QStringLiteral("missing"), value, error));
    EXPECT_EQ(value, QStringLiteral("42"));
    EXPECT_EQ(error, QStringLiteral("Could not get value of: missing"));
}

// The body reads 'x' while start() is running, which proves that the options are stored before the
// run begins.
TEST(BlockStartTest, StoresOptionsAndReturnsTheRunResult)
{
    WorkflowContext context;
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("x"), BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    QVariant seen;
    block.body = [&](ScriptedBlock& self) {
        seen = self.getBlockOptionValue(QStringLiteral("x"));
        return true;
    };
    EXPECT_TRUE(block.start({{QStringLiteral("x"), 3}}));
    EXPECT_EQ(seen, QVariant(3));
    // start() can be called again on the same block, and a false from the body comes back as it
    // is, without an exception.
    block.body = [](ScriptedBlock&) { return false; };
    EXPECT_FALSE(block.start({}));
    // The id matches the thread that called start(), as no other thread is involved here.
    EXPECT_EQ(block.workflowId(), QThread::currentThread());
    EXPECT_FALSE(block.isInterrupted());
}

// Without a derived class to supply the work, start() reports failure instead of throwing, so a
// block type that does not override the run cannot succeed by accident.
TEST(BlockStartTest, BaseRunFails)
{
    WorkflowContext context;
    BaseWorkflowBlock block(context);
    EXPECT_FALSE(block.start({}));
}

// A RestException does not leave start(). It becomes a false result plus three variables: the
// status, a map with the text under "err", and the bare text.
TEST(BlockStartTest, RestExceptionLeavesTheErrorInTheContext)
{
    testsupport::LogCapture capture;
    WorkflowContext context;
    ScriptedBlock block(context);
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    block.body = [](ScriptedBlock&) -> bool { throw tesk::RestException(404, QStringLiteral("File could not be found")); };
    EXPECT_FALSE(block.start({}));

    EXPECT_EQ(context.m_variables.value(QStringLiteral("_errorCode")), QVariant(404));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("_errorMsg")),
              QVariant(QVariantMap{{QStringLiteral("err"), QStringLiteral("File could not be found")}}));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("_errorMsgString")),
              QVariant(QStringLiteral("File could not be found")));
    // REST failures bypass handleException, so an override of it does not see them; they are found
    // in the context and in the log.
    EXPECT_TRUE(block.handled.isEmpty());
    const QList<QString> lines = capture.linesWithId(1113);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Workflow block ended with REST exception")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("error='File could not be found'")));

    // A later REST failure overwrites the three values.
    block.body = [](ScriptedBlock&) -> bool { throw tesk::RestException(409, QStringLiteral("Conflict")); };
    EXPECT_FALSE(block.start({}));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("_errorCode")), QVariant(409));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("_errorMsgString")), QVariant(QStringLiteral("Conflict")));
}

// A plain failure takes the other path: its message reaches handleException, one record is logged,
// and the context gets none of the error variables that a REST failure sets.
TEST(BlockStartTest, OtherExceptionGoesToHandleException)
{
    testsupport::LogCapture capture;
    WorkflowContext context;
    ScriptedBlock block(context);
    // An option fault inside run() ends the block the same way.
    block.addBlockOption(QStringLiteral("x"), BlockOption::Required, BlockOption::Literal, BlockOption::Any);
    block.body = [](ScriptedBlock& self) {
        self.getBlockOptionValue(QStringLiteral("x"));
        return true;
    };
    // No options are passed, so the required 'x' is missing and the read throws before the body
    // can return true.
    EXPECT_FALSE(block.start({}));
    EXPECT_EQ(block.handled, QStringList{QStringLiteral("Required option missing 'x'")});
    EXPECT_TRUE(context.m_variables.isEmpty());
    EXPECT_EQ(capture.linesWithId(97).size(), 1);
}

// start() handles only the program's own exceptions. Anything else, here a std::runtime_error,
// reaches the caller, who must be ready for it.
TEST(BlockStartTest, ForeignExceptionsPassThrough)
{
    WorkflowContext context;
    ScriptedBlock block(context);
    block.body = [](ScriptedBlock&) -> bool { throw std::runtime_error("not ours"); };
    EXPECT_THROW(block.start({}), std::runtime_error);
}

// An interruption that is already pending makes start() return false before it stores options or
// enters the body.
TEST(BlockStartTest, InterruptedThreadDoesNotRunTheBlock)
{
    WorkflowContext context;
    ScriptedBlock block(context);
    block.addBlockOption(QStringLiteral("x"), BlockOption::Optional, BlockOption::Literal, BlockOption::Any);
    bool ran = false;
    block.body = [&](ScriptedBlock&) {
        ran = true;
        return true;
    };
    // Both flags start with the opposite of what is expected, so the checks cannot pass unless the
    // thread really set them.
    bool result = true;
    bool interrupted = false;
    // QThread::create leaves ownership with the caller, hence the unique_ptr. The interruption is
    // requested from inside the thread because Qt ignores the request on a thread that is not
    // running.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QThread::currentThread()->requestInterruption();
        interrupted = block.isInterrupted();
        result = block.start({{QStringLiteral("x"), 1}});
    }));
    thread->start();
    // The lambda writes to locals of this test by reference, so they may be read only once the
    // thread has finished. The time limit turns a hang into a failure.
    ASSERT_TRUE(thread->wait(10000));
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
    // The options were not stored either.
    EXPECT_FALSE(block.getBlockOptionValue(QStringLiteral("x")).isValid());
}

// The text is stored as a map under "error", not "err" as for a REST failure, and "reply.body" is
// one flat key with a dot in it, not a path into a "reply" map.
TEST(BlockStartTest, SetErrorLeavesTheReplyBody)
{
    WorkflowContext context;
    ScriptedBlock block(context);
    block.setError(QStringLiteral("Invalid session"));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("reply.body")),
              QVariant(QVariantMap{{QStringLiteral("error"), QStringLiteral("Invalid session")}}));
}

} // namespace
