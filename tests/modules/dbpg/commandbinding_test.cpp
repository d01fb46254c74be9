/*
 * Checks how BoundCommand::bind() turns a command definition and a QVariant of arguments into the
 * parameters libpq is given, without connecting to a database. Refusals are observed through
 * bindCode(), which reduces a bind to its return code and error text. Accepted values are observed
 * through BoundCommandTestAccess, which reads the bytes, types and formats out of the bound
 * command. Most definitions are made up in the tests; those taken from CommandTable test the
 * limits and the SQL text of real commands.
 */
#include "common/extension/dbpgwire.h"
#include "modules/dbpg/boundcommand.h"
#include "modules/dbpg/commandtable.h"
#include "modules/dbpg/knownschemas.h"

#include "support/qtprinters.h"


#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <limits>

using namespace tesk::dbpg;

namespace tesk::dbpg {

// Gives the tests a view into a bound command's own arrays. The index counts from 0, so index 0 is
// the parameter that SQL calls $1. It stands in tesk::dbpg and not in the unnamed namespace below,
// where the same name would be a different class.
class BoundCommandTestAccess
{
public:
    // There is one offset per parameter, nulls included, so this is the number of parameters and
    // not of values.
    static int count(const BoundCommand& bound) { return int(bound.m_offsets.size()); }
    // A null has no bytes and is marked by a negative offset. Check this before calling bytes(),
    // which would otherwise start reading before the buffer.
    static bool isNull(const BoundCommand& bound, int i) { return bound.m_offsets.at(i) < 0; }
    // The bytes libpq is handed: up to the length, which must end at a NUL.
    static QByteArray bytes(const BoundCommand& bound, int i)
    {
        // All values lie in one buffer, and each is found by its offset from the start.
        const char* start = bound.m_data.constData() + bound.m_offsets.at(i);
        // This is an EXPECT because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(start[bound.m_lengths.at(i)], '\0') << "parameter " << i;
        // The length is passed on explicitly, so a NUL inside a binary value does not cut the copy
        // short.
        return QByteArray(start, bound.m_lengths.at(i));
    }
    // The PostgreSQL type number sent with the parameter; in libpq 0 leaves the type for the
    // server to work out.
    static Oid type(const BoundCommand& bound, int i) { return bound.m_types.at(i); }
    // libpq's format code: 0 for text, 1 for binary.
    static int format(const BoundCommand& bound, int i) { return bound.m_formats.at(i); }
    // A reference into the bound command, valid only as long as that command lives.
    static const QByteArray& sql(const BoundCommand& bound) { return bound.m_sql; }
};

} // namespace tesk::dbpg

namespace {

// The names "test.one" and "arg" come back in error texts, so the tests that compare those depend
// on them. The SQL is not run here.
CommandDefinition oneArgument(ArgType type, bool nullable = false)
{
    return {QStringLiteral("test.one"),
            QStringLiteral("SELECT $1"),
            {{QStringLiteral("arg"), type, nullable}},
            ResultShape::Rows};
}

// Returns 0 when the arguments were accepted and the failure's "rc" otherwise. error is written on
// a refusal only, so a caller that passes an empty text finds it still empty after a success.
int bindCode(const CommandDefinition& definition, const QVariant& arguments, QString* error = nullptr)
{
    QVariantMap failure;
    if (BoundCommand::bind(definition, arguments, &failure))
        return 0;
    if (error)
        *error = failure.value(QStringLiteral("error")).toString();
    return failure.value(QStringLiteral("rc")).toInt();
}

// The types are strict even where QVariant could convert: 5 is no text, "5", true and 5.0 are no
// small integers, and 1 is no boolean. Integers of any width are accepted as long as the value
// fits, and a double also takes a float or an integer. A null text counts as an empty text, while
// an invalid QVariant or a nullptr is a null and needs a nullable argument.
TEST(DbpgCommandBindingTest, ArgumentsAreCheckedAgainstTheirDeclaredType)
{
    struct Case
    {
        ArgType type;
        bool nullable;
        QVariant value;
        // 0 for accepted, otherwise the return code of the refusal. A schema that is a text but
        // not known has a code of its own, apart from that for a value of the wrong type.
        int code;
    };
    // Limits are tested on both sides, such as 32767 and 32768 for SmallInt. Array arguments may
    // be a list or one comma-separated text. An empty list is an empty array, but an empty text or
    // an empty element, as in "12,,15", is refused, and so is a blank after a comma. In a text
    // array the elements may stand in single quotes, which have to be paired. A list element may
    // contain a comma: "a,b" stays one element. Texts holding a NUL are refused.
    const Case cases[] = {
        {ArgType::Text, false, QStringLiteral("x"), 0},
        {ArgType::Text, false, QString(), 0},
        {ArgType::Text, false, 5, rc::BadArguments},
        {ArgType::Text, false, QByteArray("x"), rc::BadArguments},
        {ArgType::Text, false, QString(QStringLiteral("a") + QChar::Null + QStringLiteral("b")), rc::BadArguments},
        {ArgType::Text, false, QString(QChar::Null), rc::BadArguments},
        {ArgType::Text, false, QVariant(), rc::BadArguments},
        {ArgType::Text, true, QVariant(), 0},
        {ArgType::Text, true, QVariant::fromValue(nullptr), 0},
        {ArgType::SmallInt, false, 32767, 0},
        {ArgType::SmallInt, false, -32768, 0},
        {ArgType::SmallInt, false, 32768, rc::BadArguments},
        {ArgType::SmallInt, false, -32769, rc::BadArguments},
        {ArgType::SmallInt, false, qint64(5), 0},
        {ArgType::SmallInt, false, quint16(5), 0},
        {ArgType::SmallInt, false, QStringLiteral("5"), rc::BadArguments},
        {ArgType::SmallInt, false, true, rc::BadArguments},
        {ArgType::SmallInt, false, 5.0, rc::BadArguments},
        {ArgType::Int, false, std::numeric_limits<qint32>::max(), 0},
        {ArgType::Int, false, qint64(std::numeric_limits<qint32>::max()) + 1, rc::BadArguments},
        {ArgType::BigInt, false, std::numeric_limits<qint64>::min(), 0},
        {ArgType::BigInt, false, std::numeric_limits<quint64>::max(), rc::BadArguments},
        {ArgType::BigInt, false, quint64(5), 0},
        {ArgType::BigInt, false, QVariant::fromValue(std::numeric_limits<ulong>::max()), rc::BadArguments},
        {ArgType::SmallInt, false, QVariant::fromValue<signed char>(-128), 0},
        {ArgType::UInt8, false, QVariant::fromValue<signed char>(-1), rc::BadArguments},
        {ArgType::Int, false, QVariant::fromValue(uint(std::numeric_limits<qint32>::max()) + 1), rc::BadArguments},
        {ArgType::UInt8, false, 0, 0},
        {ArgType::UInt8, false, 255, 0},
        {ArgType::UInt8, false, 256, rc::BadArguments},
        {ArgType::UInt8, false, -1, rc::BadArguments},
        {ArgType::UInt16, false, 0, 0},
        {ArgType::UInt16, false, 1003, 0},
        {ArgType::UInt16, false, 65535, 0},
        {ArgType::UInt16, false, quint16(65535), 0},
        {ArgType::UInt16, false, -1, rc::BadArguments},
        {ArgType::UInt16, false, 65536, rc::BadArguments},
        {ArgType::UInt16, false, QStringLiteral("1003"), rc::BadArguments},
        {ArgType::Bool, false, true, 0},
        {ArgType::Bool, false, 1, rc::BadArguments},
        {ArgType::Double, false, 1.5, 0},
        {ArgType::Double, false, 3, 0},
        {ArgType::Double, false, 1.5f, 0},
        {ArgType::Double, false, QStringLiteral("1.5"), rc::BadArguments},
        {ArgType::Bytea, false, QByteArray("\0\xff", 2), 0},
        {ArgType::Bytea, false, QStringLiteral("x"), rc::BadArguments},
        {ArgType::Timestamp, false, QDateTime::currentDateTimeUtc(), 0},
        {ArgType::Timestamp, false, QDateTime(), rc::BadArguments},
        {ArgType::Timestamp, false, QDate(2024, 1, 2), rc::BadArguments},
        {ArgType::Json, false, QVariantMap{{QStringLiteral("k"), 1}}, 0},
        {ArgType::Json, false, QVariantList{1, QStringLiteral("two")}, 0},
        {ArgType::Json, false, QStringList{QStringLiteral("a")}, 0},
        {ArgType::Json, false, QStringLiteral("{}"), rc::BadArguments},
        {ArgType::Json, false, 5, rc::BadArguments},
        {ArgType::SchemaName, false, QStringLiteral("scan"), 0},
        {ArgType::SchemaName, false, QStringLiteral("warehouse"), 0},
        {ArgType::SchemaName, false, QStringLiteral("nosuch"), rc::UnknownSchema},
        {ArgType::SchemaName, false, 5, rc::BadArguments},
        {ArgType::SchemaName, false, QVariant(), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("12,15,40"), 0},
        {ArgType::BigIntArray, false, QVariantList{12, qint64(15), quint64(40)}, 0},
        {ArgType::BigIntArray, false, QStringLiteral("-9223372036854775808"), 0},
        {ArgType::BigIntArray, false, QVariantList{}, 0},
        {ArgType::BigIntArray, false, QStringLiteral(""), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("12,,15"), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("12,15,"), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("1;x"), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("12, 15"), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("+12"), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("0x1f"), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("-"), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("9223372036854775808"), rc::BadArguments},
        {ArgType::BigIntArray, false, QStringLiteral("12) OR (1=1"), rc::BadArguments},
        {ArgType::BigIntArray, false, QVariantList{12, 1.5}, rc::BadArguments},
        {ArgType::BigIntArray, false, QVariantList{12, QVariant()}, rc::BadArguments},
        {ArgType::BigIntArray, false, QVariantList{std::numeric_limits<quint64>::max()}, rc::BadArguments},
        {ArgType::BigIntArray, false, 12, rc::BadArguments},
        {ArgType::TextArray, false, QStringLiteral("a1b2,c3d4"), 0},
        {ArgType::TextArray, false, QStringList{QStringLiteral("a,b"), QString()}, 0},
        {ArgType::TextArray, false, QVariantList{QStringLiteral("a")}, 0},
        {ArgType::TextArray, false, QStringLiteral(""), rc::BadArguments},
        {ArgType::TextArray, false, QStringLiteral("'a1b2','c3d4'"), 0},
        {ArgType::TextArray, false, QStringLiteral("a,,b"), rc::BadArguments},
        {ArgType::TextArray, false, QStringLiteral("'a1b2',''"), rc::BadArguments},
        {ArgType::TextArray, false, QStringLiteral("'a1b2"), rc::BadArguments},
        {ArgType::TextArray, false, QStringLiteral("a'b"), rc::BadArguments},
        {ArgType::TextArray, false, QStringLiteral("'"), rc::BadArguments},
        {ArgType::TextArray, false, QVariantList{QStringLiteral("a"), 5}, rc::BadArguments},
        {ArgType::TextArray, false, QByteArray("a,b"), rc::BadArguments},
        {ArgType::TextArray, false, QStringList{QString(QStringLiteral("a") + QChar::Null)}, rc::BadArguments},
        {ArgType::TextArray, false, QString(QStringLiteral("a,b") + QChar::Null), rc::BadArguments},
    };
    for (const Case& c : cases) {
        QString error;
        // The value is wrapped in a list of one, so a case whose value is itself a list is still a
        // single argument and is not spread over several.
        const int code = bindCode(oneArgument(c.type, c.nullable), QVariantList{c.value}, &error);
        EXPECT_EQ(code, c.code) << int(c.type) << " " << c.value.typeName() << " " << c.value.toString().toStdString();
        // The text is compared for BadArguments alone; the row with an unknown schema is judged by
        // its code.
        if (c.code == rc::BadArguments) {
            // Positions in messages count from 1, like the SQL placeholders, and the declared name
            // follows in brackets.
            EXPECT_TRUE(error.startsWith(QStringLiteral("test.one: argument 1 (arg) must "))) << error.toStdString();
        }
    }
}

TEST(DbpgCommandBindingTest, AMapMayLeaveOutNullableArguments)
{
    // "first" leaves out the nullable flag and is therefore required; "second" sets it.
    const CommandDefinition definition{
        QStringLiteral("test.filter"),
        QStringLiteral("SELECT $1, $2"),
        {{QStringLiteral("first"), ArgType::Int}, {QStringLiteral("second"), ArgType::Text, true}},
        ResultShape::Rows};
    QString error;
    EXPECT_EQ(bindCode(definition, QVariantMap{{QStringLiteral("first"), 1}}, &error), 0) << error.toStdString();
    // Leaving out the required argument is refused even though the map is otherwise valid, and the
    // message names the missing argument.
    EXPECT_EQ(bindCode(definition, QVariantMap{{QStringLiteral("second"), QStringLiteral("b")}}, &error), rc::BadArguments);
    EXPECT_EQ(error, QStringLiteral("test.filter: argument 'first' is missing"));
}

TEST(DbpgCommandBindingTest, ArgumentsComeAsAListOrAMapOfTheDeclaredNames)
{
    // The declared order gives the positions for a list, and the declared names are the keys for a
    // map.
    const CommandDefinition definition{
        QStringLiteral("test.two"),
        QStringLiteral("SELECT $1, $2"),
        {{QStringLiteral("first"), ArgType::Int}, {QStringLiteral("second"), ArgType::Text}},
        ResultShape::Rows};
    struct Case
    {
        QVariant arguments;
        int code;
        QString error;
    };
    // A list has to have exactly the declared length, so both one and three values are refused. A
    // map may be in any order but must not hold a name that was not declared: "third" is refused
    // instead of being ignored. An invalid QVariant counts as no arguments, and a plain text is
    // not taken apart into arguments.
    const Case cases[] = {
        {QVariantList{1, QStringLiteral("b")}, 0, {}},
        {QVariantMap{{QStringLiteral("second"), QStringLiteral("b")}, {QStringLiteral("first"), 1}}, 0, {}},
        {QVariantList{1}, rc::BadArguments, QStringLiteral("test.two: expects 2 arguments (first, second), got 1")},
        {QVariantList{1, QStringLiteral("b"), 3}, rc::BadArguments,
         QStringLiteral("test.two: expects 2 arguments (first, second), got 3")},
        {QVariant(), rc::BadArguments, QStringLiteral("test.two: expects 2 arguments, got none")},
        {QVariantMap{{QStringLiteral("first"), 1}}, rc::BadArguments, QStringLiteral("test.two: argument 'second' is missing")},
        {QVariantMap{{QStringLiteral("first"), 1},
                     {QStringLiteral("second"), QStringLiteral("b")},
                     {QStringLiteral("third"), 3}},
         rc::BadArguments, QStringLiteral("test.two: no argument named 'third'")},
        {QStringLiteral("1, b"), rc::BadArguments, QStringLiteral("test.two: arguments must be a list or a map, got QString")},
        {QVariantList{QStringLiteral("1"), QStringLiteral("b")}, rc::BadArguments,
         QStringLiteral("test.two: argument 1 (first) must be a 32-bit integer, got QString")},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_EQ(bindCode(definition, c.arguments, &error), c.code) << c.error.toStdString();
        // Compared for the accepted rows too, where the text has to stay empty.
        EXPECT_EQ(error, c.error);
    }

    // For a command without parameters, an invalid QVariant and an empty list mean the same; for
    // "test.two" above, the invalid one is refused.
    const CommandDefinition none{QStringLiteral("test.none"), QStringLiteral("SELECT 1"), {}, ResultShape::Rows};
    EXPECT_EQ(bindCode(none, QVariant()), 0);
    EXPECT_EQ(bindCode(none, QVariantList()), 0);
}

TEST(DbpgCommandBindingTest, AnArgumentWithAcceptedTextsRefusesEveryOtherAsUnknown)
{
    // The fourth member of the argument lists the texts it accepts, here the empty text alone. The
    // argument is also nullable, so a null passes without being in that list.
    const CommandDefinition definition{QStringLiteral("test.view"),
                                       QStringLiteral("SELECT $1::text"),
                                       {{QStringLiteral("view"), ArgType::Text, true, {QString()}}},
                                       ResultShape::Rows};
    struct Case
    {
        QVariant view;
        int code;
        QString error;
    };
    // A single blank is refused, which shows that the text is compared as it is and not trimmed
    // first. The message says which argument was wrong but does not repeat the text that was
    // given.
    const Case cases[] = {
        {QVariant(), 0, {}},
        {QStringLiteral(""), 0, {}},
        {QStringLiteral("instance"), rc::BadArguments, QStringLiteral("test.view: Unknown view")},
        {QStringLiteral(" "), rc::BadArguments, QStringLiteral("test.view: Unknown view")},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_EQ(bindCode(definition, QVariantMap{{QStringLiteral("view"), c.view}}, &error), c.code)
            << c.view.toString().toStdString();
        EXPECT_EQ(error, c.error);
    }
}

TEST(DbpgCommandBindingTest, LookUpsOfRequestsByIdTakeAtMostFiftyIds)
{
    // These are entries of the real command table, so renaming one or changing its limit has to be
    // matched here.
    for (const char* name : {"scan.getFiles", "scan.getBatches"}) {
        SCOPED_TRACE(name);
        const CommandDefinition* command = CommandTable::find(QString::fromLatin1(name));
        // Stops before the pointer is used: find() has no command to point to when the name is not
        // in the table.
        ASSERT_NE(command, nullptr);
        QStringList ids;
        for (int i = 1; i <= 50; ++i)
            ids.append(QString::number(i));
        // The ids go in as one text, "1,2,...,50", which is exactly the limit and still accepted.
        EXPECT_EQ(bindCode(*command, QVariantList{300, ids.join(QLatin1Char(','))}), 0);
        // One more id crosses the limit: the same text with ",51" at its end has to be refused as
        // a whole, not cut to 50.
        ids.append(QStringLiteral("51"));
        QString error;
        EXPECT_EQ(bindCode(*command, QVariantList{300, ids.join(QLatin1Char(','))}, &error), rc::BadArguments);
        EXPECT_TRUE(error.contains(QStringLiteral("holds 51 elements, at most 50 are taken"))) << error.toStdString();
        // The same 51 ids as a list instead of a text are refused as well; only the code is
        // compared here.
        EXPECT_EQ(bindCode(*command, QVariantList{300, QVariant(ids)}), rc::BadArguments);
    }
}

// Each parameter reaches libpq as the text (or bytes) the value's own
// conversion gives: UTF-8 as QString::toUtf8() has it, decimal integers as
// QByteArray::number() writes them, nulls as nulls, each where its neighbours
// do not touch it, also once the values outgrow the inline buffer.
TEST(DbpgCommandBindingTest, EveryParameterIsSentAsItsValuesOwnConversion)
{
    // One value with what has to be sent for it: the exact bytes, the type number and the format.
    struct Case
    {
        ArgType type;
        QVariant value;
        QByteArray expected;
        // Small unsigned types are sent under a signed type that holds their whole range: UInt8
        // shares its number with SmallInt, while UInt16 shares it with Int, because 65535 does not
        // fit 16 signed bits.
        Oid oid;
        int format;
    };
    // Half of a surrogate pair, at the end of this text and at the start of the next, is not valid
    // UTF-16. The expected bytes are whatever toUtf8() puts in its place, so a conversion written
    // by hand has to agree with it in this case too.
    const QString loneHigh = QStringLiteral("end") + QChar(0xD83D);
    const QString loneLow = QChar(0xDE00) + QStringLiteral("start");
    // Quotes and backslashes have to arrive unescaped, since a parameter is not part of the SQL
    // text. The other characters take two, three and four bytes in UTF-8, so the length in bytes
    // differs from the length of the QString.
    const QString mixed = QStringLiteral("it's \"q\" \\ é 名 ") + QString::fromUtf8("\xF0\x9F\x98\x80");
    // 3000 letters and a two-byte "é" make 3002 bytes. The row stands in the middle of the table
    // so that values are written both before and after the buffer has to grow.
    const QString longText = QString(3000, QLatin1Char('a')) + QStringLiteral("é");
    // The length is given because the first byte is a NUL; without it the array would be empty.
    const QByteArray bytes("\0\xff\x01'\\", 5);
    // The integer rows come from many C++ types but are all expected as plain decimal text. 0.1 is
    // expected with 17 significant digits, 0.10000000000000001, enough to read the same double
    // back. Bytea is the one row in binary format, and its bytes are expected unchanged.
    const Case cases[] = {
        {ArgType::Text, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"), "d41d8cd98f00b204e9800998ecf8427e", 0, 0},
        {ArgType::Text, QString(), "", 0, 0},
        {ArgType::Text, mixed, mixed.toUtf8(), 0, 0},
        {ArgType::Text, loneHigh, loneHigh.toUtf8(), 0, 0},
        {ArgType::Text, loneLow, loneLow.toUtf8(), 0, 0},
        {ArgType::BigInt, std::numeric_limits<qint64>::min(), QByteArray::number(std::numeric_limits<qint64>::min()),
         20, 0},
        {ArgType::BigInt, quint64(std::numeric_limits<qint64>::max()),
         QByteArray::number(std::numeric_limits<qint64>::max()), 20, 0},
        {ArgType::BigInt, 0, "0", 20, 0},
        {ArgType::Int, -1, "-1", 23, 0},
        {ArgType::SmallInt, qint16(-32768), "-32768", 21, 0},
        {ArgType::UInt8, quint8(255), "255", 21, 0},
        {ArgType::UInt16, quint16(65535), "65535", 23, 0},
        {ArgType::Text, longText, longText.toUtf8(), 0, 0},
        {ArgType::BigInt, QVariant::fromValue(long(-5)), "-5", 20, 0},
        {ArgType::BigInt, QVariant::fromValue(ulong(7)), "7", 20, 0},
        {ArgType::BigInt, QVariant::fromValue(uint(4000000000U)), "4000000000", 20, 0},
        {ArgType::SmallInt, QVariant::fromValue<signed char>(-8), "-8", 21, 0},
        {ArgType::Int, QVariant::fromValue(short(-9)), "-9", 23, 0},
        {ArgType::Int, QVariant::fromValue(ushort(65535)), "65535", 23, 0},
        {ArgType::Bool, false, "false", 16, 0},
        {ArgType::Double, 0.1, QByteArray::number(0.1, 'g', 17), 701, 0},
        {ArgType::Bytea, bytes, bytes, 17, 1},
        {ArgType::Json, QVariantMap{{QStringLiteral("a"), QStringLiteral("é")}}, "{\"a\":\"é\"}", 0, 0},
        {ArgType::BigIntArray, QStringLiteral("3,-4"), "{3,-4}", 1016, 0},
        {ArgType::Text, QStringLiteral("after the arrays"), "after the arrays", 0, 0},
    };
    // The SQL names a single parameter while the loop below declares many more; this works here
    // because the command is bound but not run.
    CommandDefinition definition{QStringLiteral("test.many"), QStringLiteral("SELECT $1"), {}, ResultShape::Rows};
    QVariantList arguments;
    for (const Case& c : cases) {
        // The name is made from the number of arguments so far, giving a0, a1, a2 and so on, so no
        // two are alike. The value of case i lands at index 2 * i and the null after it at 2 * i +
        // 1, which the checks below rely on.
        definition.arguments.append({QStringLiteral("a%1").arg(definition.arguments.size()), c.type});
        arguments.append(c.value);
        // A null between every two values.
        definition.arguments.append({QStringLiteral("a%1").arg(definition.arguments.size()), ArgType::Text, true});
        arguments.append(QVariant());
    }
    QVariantMap failure;
    // All values are bound in one call, so they share one buffer, and a wrong offset or length in
    // one of them would show in its neighbours.
    const std::optional<BoundCommand> bound = BoundCommand::bind(definition, arguments, &failure);
    // Ends the test before the empty optional is read, with the reason from the failure map in the
    // report.
    ASSERT_TRUE(bound) << failure.value(QStringLiteral("error")).toString().toStdString();
    // The 25 cases and their nulls make 50 parameters; a null keeps its place and is not dropped.
    ASSERT_EQ(BoundCommandTestAccess::count(*bound), int(std::size(cases)) * 2);
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        // An ASSERT, because bytes() on the next line must not be called for a null.
        ASSERT_FALSE(BoundCommandTestAccess::isNull(*bound, 2 * i));
        EXPECT_EQ(BoundCommandTestAccess::bytes(*bound, 2 * i), c.expected);
        EXPECT_EQ(BoundCommandTestAccess::type(*bound, 2 * i), c.oid);
        EXPECT_EQ(BoundCommandTestAccess::format(*bound, 2 * i), c.format);
        EXPECT_TRUE(BoundCommandTestAccess::isNull(*bound, 2 * i + 1));
        // A null goes out with type 0, so the server works the type out from the statement.
        EXPECT_EQ(BoundCommandTestAccess::type(*bound, 2 * i + 1), 0u);
    }
    EXPECT_EQ(BoundCommandTestAccess::sql(*bound), "SELECT $1");
}

// The table's commands are sent with their own text; a schema argument fills
// its version table in.
TEST(DbpgCommandBindingTest, TheTextSentIsTheCommandsOwnWithItsSchemaTableFilledIn)
{
    // These two have no schema to fill in, so the bytes kept ready in sentSql have to be the UTF-8
    // form of the command's SQL, unchanged.
    for (const CommandDefinition* command : {CommandTable::find(QStringLiteral("scan.insertRequest")),
                                             CommandTable::find(QStringLiteral("scan.finalizeRequestWithResult"))}) {
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->sentSql, command->sql.toUtf8());
    }
    const CommandDefinition* version = CommandTable::find(QStringLiteral("utils.getSchemaVersion"));
    ASSERT_NE(version, nullptr);
    QVariantMap failure;
    // Two schemas are bound from the same definition, so the first one's table must not stick to
    // the command for the second.
    for (const char* schema : {"scan", "audit"}) {
        const std::optional<BoundCommand> bound =
            BoundCommand::bind(*version, QVariantList{1, QString::fromLatin1(schema)}, &failure);
        ASSERT_TRUE(bound);
        // The table name stands in the text itself, because SQL takes no parameter in place of a
        // table, while the instance id stays $1. The name comes from KnownSchemas, and a schema
        // that is not known there is refused with UnknownSchema, as the first test shows.
        EXPECT_EQ(BoundCommandTestAccess::sql(*bound),
                  QStringLiteral("SELECT version FROM %1 WHERE instance_id = $1")
                      .arg(KnownSchemas::versionTable(QString::fromLatin1(schema)))
                      .toUtf8());
    }
}

} // namespace
