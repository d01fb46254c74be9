/*
 * Checks the text helpers against fixed expected strings, from timestamps and short number forms
 * to escaping for logs. The tests call the helpers directly, with no fixture, and the table-driven
 * ones stream the input or row name into the failure message. The timestamp helper is also
 * compared with QDateTime, which serves as the reference over a long range of instants. The last
 * three tests share the TextCase row type.
 */
#include "common/foundation/util/textutils.h"

#include <QtCore/QDateTime>

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(TimestampTest, FormatAndConversion)
{
    EXPECT_EQ(tesk::getTimestampFormat(), "yyyy-MM-ddTHH:mm:ss.zzzZ");
    EXPECT_EQ(tesk::convertTimestampFromMsecToString(0), "1970-01-01T00:00:00.000Z");
    // Built in UTC, so the check does not depend on the machine's time zone. The 89 milliseconds
    // must come out padded, as 089.
    const QDateTime instant(QDate(2021, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);
    EXPECT_EQ(tesk::convertTimestampFromMsecToString(quint64(instant.toMSecsSinceEpoch())), "2021-03-04T05:06:07.089Z");
    // Afternoon hours in 24-hour form.
    EXPECT_EQ(tesk::convertTimestampFromMsecToString(1700000000123ull), "2023-11-14T22:13:20.123Z");
}

TEST(TimestampTest, TextIsQtsOwnFormOfEveryInstant)
{
    // The cast to qint64 turns numbers above the signed maximum into negative ones: the largest
    // quint64 becomes -1, which is 1969-12-31T23:59:59.999Z, and the helper has to give the same
    // text.
    const auto qtText = [](quint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC).toString(tesk::getTimestampFormat());
    };
    const auto at = [](int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
        return quint64(QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::UTC)
                           .toMSecsSinceEpoch());
    };
    const quint64 year10000 = at(9999, 12, 31, 23, 59, 59, 999) + 1;
    // Leap days and the days around them, centuries that are and are not
    // leap years, the ends of a day, and the edge where Qt's own form takes
    // over (and numbers past the signed range, which it reads as negative).
    const quint64 edges[] = {
        0,
        1,
        at(1970, 1, 1, 23, 59, 59, 999),
        at(1972, 2, 29, 12),
        at(1972, 3, 1),
        at(1999, 12, 31, 23, 59, 59, 999),
        at(2000, 2, 29, 1, 2, 3, 4),
        at(2000, 3, 1),
        at(2000, 12, 31, 23, 59, 59, 999),
        at(2024, 2, 29, 23, 59, 59, 999),
        at(2100, 2, 28, 23, 59, 59, 999),
        at(2100, 3, 1),
        at(2400, 2, 29),
        at(9999, 12, 31, 23, 59, 59, 999),
        year10000,
        year10000 + 86400000,
        quint64(std::numeric_limits<qint64>::max()),
        quint64(std::numeric_limits<qint64>::max()) + 1,
        std::numeric_limits<quint64>::max(),
    };
    for (const quint64 ms : edges)
        EXPECT_EQ(tesk::convertTimestampFromMsecToString(ms), qtText(ms)) << ms;
    // A walk through the whole range in steps of about ten days and an odd
    // number of milliseconds, so that every month, day and time of day
    // comes up.
    const quint64 step = 890000017ull;
    // About 285,000 instants are compared. One step is 10 days, 7 hours, 13 minutes and 20.017
    // seconds, so the time of day shifts along with the date. ASSERT_EQ ends the test at the first
    // mismatch instead of printing thousands.
    for (quint64 ms = 0; ms < year10000; ms += step)
        ASSERT_EQ(tesk::convertTimestampFromMsecToString(ms), qtText(ms)) << ms;
}

TEST(ThousandSuffixesTest, Cases)
{
    // Numbers below 1000 get no suffix and no forced decimal. The suffix is settled before
    // rounding: 999999 becomes 999.999 thousand and rounds to 1000.0K, not 1.0M. E is the last
    // suffix, so 5.0e21 grows to 5000.0E. A negative number stays plain, as -2000 shows.
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0"},          {999.0f, "999"},        {12.5f, "12.5"},         {999.5f, "999.5"},
        {-2000.0f, "-2000"},  {1000.0f, "1.0K"},      {1500.0f, "1.5K"},       {999999.0f, "1000.0K"},
        {2500000.0f, "2.5M"}, {1.0e9f, "1.0G"},       {3.5e12f, "3.5T"},      {2.0e15f, "2.0P"},
        {2.0e18f, "2.0E"},    {5.0e21f, "5000.0E"},   {0.5f, "0.5"},           {123456.0f, "123.5K"},
    };
    for (auto [value, expected] : cases)
        EXPECT_EQ(tesk::thousandSuffixes(value), QString::fromLatin1(expected)) << value;
    float infinite = std::numeric_limits<float>::infinity();
    // Infinity lies above the largest threshold, yet neither it nor NaN may end up with a suffix
    // or a decimal.
    EXPECT_EQ(tesk::thousandSuffixes(infinite), "inf");
    float notANumber = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(tesk::thousandSuffixes(notANumber), "nan");
}

TEST(SizeBytesToHumanReadableTest, Cases)
{
    // Units grow by 1024, and the one decimal is dropped when it is zero: 1536 gives 1.5 KB, 1024
    // gives 1 KB, and 1100 / 1024 = 1.07 rounds to 1.1 KB. TB is the largest unit, so 2^50 bytes
    // read 1024 TB.
    const std::pair<quint64, const char*> cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {1048576, "1 MB"},
        {1073741824ull * 3 / 2, "1.5 GB"},
        {1ull << 40, "1 TB"},
        {1ull << 50, "1024 TB"},
        {1100, "1.1 KB"},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(tesk::sizeBytesToHumanReadable(bytes), QString::fromLatin1(expected)) << bytes;
}

TEST(ToUpperFirstTest, Cases)
{
    // Blanks at the ends go and runs between words shrink to one. Letters after the first stay as
    // typed, so mIXED becomes MIXED, not Mixed.
    EXPECT_EQ(tesk::toUpperFirst("  hello   big world  "), "Hello Big World");
    EXPECT_EQ(tesk::toUpperFirst(""), "");
    EXPECT_EQ(tesk::toUpperFirst("   "), "");
    EXPECT_EQ(tesk::toUpperFirst("mIXED case"), "MIXED Case");
    EXPECT_EQ(tesk::toUpperFirst(QString::fromUtf8("über 1st")), QString::fromUtf8("Über 1st"));
}

TEST(SanitizeXssTest, OnlyLessThanIsEscaped)
{
    // The helper changes the string passed to it, hence the named variable.
    QString text = "<a href=\"x\">&'</a><";
    tesk::sanitizeXSS(text);
    EXPECT_EQ(text, "&lt;a href=\"x\">&'&lt;/a>&lt;");
}

TEST(EnumToStringTest, KeysThroughTheMetaObject)
{
    EXPECT_EQ(tesk::enumToString(Qt::staticMetaObject, Qt::Vertical, "Orientation"), "Vertical");
    // An unknown value and an unknown enum name both give empty text instead of a failure. A null
    // QString equals "" too, so either form passes.
    EXPECT_EQ(tesk::enumToString(Qt::staticMetaObject, 12345, "Orientation"), "");
    EXPECT_EQ(tesk::enumToString(Qt::staticMetaObject, Qt::Vertical, "NoSuchEnum"), "");
}

TEST(IsNumberTest, TypeNotContent)
{
    // Digits in a QString do not make it a number, whereas a QByteArray counts as one even when it
    // holds a letter.
    EXPECT_FALSE(tesk::isNumber(QVariant(QStringLiteral("12"))));
    EXPECT_FALSE(tesk::isNumber(QVariant(QStringLiteral("abc"))));
    EXPECT_FALSE(tesk::isNumber(QVariant()));
    EXPECT_TRUE(tesk::isNumber(QVariant(12)));
    EXPECT_TRUE(tesk::isNumber(QVariant(2.5)));
    EXPECT_TRUE(tesk::isNumber(QVariant(quint64(7))));
    EXPECT_TRUE(tesk::isNumber(QVariant(QByteArray("x"))));
    EXPECT_FALSE(tesk::isNumber(QVariant(QList<QVariant>{1})));
}

TEST(CreateDeleteErrorJsonTest, MessageInsertedUnchanged)
{
    EXPECT_EQ(tesk::createDeleteErrorJson(400, "Could not delete user directory"),
              "{\"error_code\": 400, \"error\": \"Could not delete user directory\"}");
    // The %1 in the message has to survive, so the message must not go through another round of
    // QString::arg once it is in place.
    EXPECT_EQ(tesk::createDeleteErrorJson(-1, "say \"%1\""), "{\"error_code\": -1, \"error\": \"say \"%1\"\"}");
    EXPECT_EQ(tesk::createDeleteErrorJson(0, ""), "{\"error_code\": 0, \"error\": \"\"}");
}

// A row of a text function's table.
struct TextCase
{
    const char* name;
    QString text;
    QString expected;
};

TEST(RedactStringTest, TextsOver255CharactersKeepTheirFirst124AndLast128)
{
    const auto run = [](QChar c, int n) { return QString(n, c); };
    const QChar euro(0x20AC);
    // A cut text is 124 + 3 + 128 = 255 units long, as long as the longest text left alone. In the
    // code-unit row the surrogate pair sits at indexes 127 and 128; the tail starts at 256 - 128 =
    // 128, so it opens with the low half, 0xDE00.
    const TextCase cases[] = {
        {"empty", QString(), QString()},
        {"255 characters unchanged", run(u'x', 255), run(u'x', 255)},
        {"256 characters", run(u'a', 124) + run(u'b', 4) + run(u'c', 128),
         run(u'a', 124) + QStringLiteral("...") + run(u'c', 128)},
        {"a long text", run(u'a', 124) + run(u'b', 1000) + run(u'c', 128),
         run(u'a', 124) + QStringLiteral("...") + run(u'c', 128)},
        // Placeholders in the text are not interpreted.
        {"placeholders kept", QStringLiteral("%1%2") + run(u'm', 300) + QStringLiteral("%1"),
         QStringLiteral("%1%2") + run(u'm', 120) + QStringLiteral("...") + run(u'm', 126) + QStringLiteral("%1")},
        // Counted in UTF-16 code units: U+1F600 counts twice, and the cut
        // keeps its second half.
        {"code units", run(euro, 127) + QString::fromUtf8("\xf0\x9f\x98\x80") + run(euro, 127),
         run(euro, 124) + QStringLiteral("...") + QChar(0xDE00) + run(euro, 127)},
    };
    for (const TextCase& c : cases) {
        // Filled beforehand so that a call that appends, or returns early on empty text, shows up.
        QString out = QStringLiteral("stale");
        tesk::redactString(c.text, out);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_LE(out.size(), 255) << c.name;
    }
}

TEST(EscapeControlCharactersTest, EveryCharacterBelowASpaceIsWrittenAsAnEscape)
{
    // Carriage return, line feed and tab get short escapes, other controls \x and two lowercase
    // hex digits. Existing backslashes are not doubled, so a typed backslash and n look the same
    // as an escaped line feed, and the result cannot be turned back into the input.
    const TextCase cases[] = {
        {"empty", QString(), QString()},
        {"plain text unchanged", QStringLiteral("report final.pdf"), QStringLiteral("report final.pdf")},
        {"a forged log line", QStringLiteral("a.pdf\r\nINFO forged"), QStringLiteral("a.pdf\\r\\nINFO forged")},
        {"tab", QStringLiteral("a\tb"), QStringLiteral("a\\tb")},
        {"escape sequence", QStringLiteral("\x1b[31mred"), QStringLiteral("\\x1b[31mred")},
        {"NUL and unit separator", QString(QChar(0)) + QChar(0x1f), QStringLiteral("\\x00\\x1f")},
        {"vertical tab and form feed", QStringLiteral("\v\f"), QStringLiteral("\\x0b\\x0c")},
        // DEL and the C1 controls a terminal acts on too; other line breaks are no controls.
        {"DEL and C1 controls", QStringLiteral(" \x7f") + QChar(0x80) + QChar(0x85) + QChar(0x9b) + QChar(0x9f),
         QStringLiteral(" \\x7f\\x80\\x85\\x9b\\x9f")},
        {"space, Latin-1 letters and the line separator kept", QStringLiteral(" ") + QChar(0xa0) + QChar(0xe9) + QChar(0x2028),
         QStringLiteral(" ") + QChar(0xa0) + QChar(0xe9) + QChar(0x2028)},
        {"backslashes kept", QStringLiteral("C:\\dir\\n.txt"), QStringLiteral("C:\\dir\\n.txt")},
        {"non-Latin text kept", QString::fromUtf8("r\xc3\xa9sum\xc3\xa9\n"), QString::fromUtf8("r\xc3\xa9sum\xc3\xa9\\n")},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(tesk::escapeControlCharacters(c.text), c.expected) << c.name;
}

TEST(ClientTextForLogTest, ATypedNameIsCutAndCannotEndItsParameterOrForgeALine)
{
    const QString longName = QString(70, u'n');
    // Unlike escapeControlCharacters, this one also puts a backslash before quotes and
    // backslashes, so a typed quote cannot close the quoted value in a log line. The limit counts
    // code points and leaves the dots out: 63 letters and two emoji make 65, so the last emoji
    // goes and three dots follow the 64 that remain.
    const TextCase cases[] = {
        {"empty", QString(), QString()},
        {"plain name unchanged", QStringLiteral("CORP/j.doe@example.com"), QStringLiteral("CORP/j.doe@example.com")},
        {"blanks kept", QStringLiteral(" alice "), QStringLiteral(" alice ")},
        {"a forged parameter", QStringLiteral("x', IP='10.0.0.1"), QStringLiteral("x\\', IP=\\'10.0.0.1")},
        {"backslash and double quote", QStringLiteral("corp\\\"ann"), QStringLiteral("corp\\\\\\\"ann")},
        {"a forged line", QStringLiteral("ann\r\nWARNING forged"), QStringLiteral("ann\\r\\nWARNING forged")},
        {"NUL, DEL and NEL", QString(QChar(0)) + QChar(0x7f) + QChar(0x85), QStringLiteral("\\x00\\x7f\\x85")},
        {"direction override and line separator", QStringLiteral("ann") + QChar(0x202e) + QChar(0x2028),
         QStringLiteral("ann\\u202e\\u2028")},
        {"a tag character beyond the BMP", QString::fromUcs4(U"a\U000E0041"), QStringLiteral("a\\U000e0041")},
        {"64 characters unchanged", longName.left(64), longName.left(64)},
        {"cut after 64", longName, longName.left(64) + QStringLiteral("...")},
        // An emoji counts once and is not split by the cut.
        {"characters, not code units", QString(63, u'a') + QString::fromUcs4(U"\U0001F600\U0001F600"),
         QString(63, u'a') + QString::fromUcs4(U"\U0001F600") + QStringLiteral("...")},
        {"non-Latin text kept", QString::fromUtf8("J\xc3\xbcrgen"), QString::fromUtf8("J\xc3\xbcrgen")},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(tesk::clientTextForLog(c.text, 64), c.expected) << c.name;
}
