/*
 * Checks how two generators, one for file names and one for text bodies, expand placeholders of
 * the form ${name|argument}. The main table builds both from the same request facts and compares
 * their results; a row carries a second expected text where the two differ, as with the separators
 * of dates. The current time cannot stand in a table, so it is bracketed by clock readings
 * instead. Text bodies can also take a map of values, and a table of its own shows how those rank
 * against the built-in names.
 */
#include "core/scansupport/outputtemplate.h"

#include "common/foundation/logtestsupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

using tesk::core::FileNameGenerator;
using tesk::core::TextBodyGenerator;

namespace outputtemplate_test {

// Given in UTC, so the number is the same in every time zone: 1709647629000 milliseconds.
const unsigned long long FILE_TIME =
    QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC).toMSecsSinceEpoch();

// The facts of one request; each row changes what it shows.
struct Facts
{
    QString dataId = QStringLiteral("d-1");
    // Two dots tell the short and long forms apart: "report" against "report.final" for the base
    // name, "pdf" against "final.pdf" for the extension.
    QString original = QStringLiteral("report.final.pdf");
    // Differs from the extension of convertedName, so a result shows which of the two fields it
    // came from.
    QString convertedType = QStringLiteral("docx");
    QString convertedName = QStringLiteral("out.pdf");
    unsigned long long fileTime = FILE_TIME;
    QString user = QStringLiteral("alice");
    QString source = QStringLiteral("10.0.0.5");
};

// The facts with one text field changed.
Facts with(QString Facts::*field, const char* value)
{
    Facts facts;
    facts.*field = QString::fromUtf8(value);
    return facts;
}

// The time is a number and not a QString, so with() cannot set it.
Facts withTime(unsigned long long time)
{
    Facts facts;
    facts.fileTime = time;
    return facts;
}

// The strings must keep the constructor's order: two of them swapped would still compile and only
// show up as wrong texts.
FileNameGenerator fileNames(const Facts& f)
{
    return FileNameGenerator(f.dataId, f.original, f.convertedType, f.convertedName, f.fileTime, f.user, f.source);
}

TextBodyGenerator textBodies(const Facts& f)
{
    return TextBodyGenerator(f.dataId, f.original, f.convertedType, f.convertedName, f.fileTime, f.user, f.source);
}

// Since an empty textBody stands for "same as fileName", a row cannot expect an empty text body
// next to a file name that is not empty.
struct Row
{
    const char* name;
    Facts facts;
    QString text;
    QString fileName;
    // Empty: as fileName.
    QString textBody = {};
};

TEST(OutputTemplateTest, BothGeneratorsExpandEachPlaceholderByItsArgument)
{
    // Short forms are local time: the zone is fixed so the rows hold.
    testsupport::ScopedTimeZone zone("UTC0");
    // The rows pin several fallbacks. An unknown argument of a base name or extension gives the
    // word "invalid", while one of the file time gives the short date. The converted extension
    // falls back to the converted type when the name has no dot, but a dot at the end counts and
    // gives an empty extension. File names get dashes where text bodies have slashes and colons.
    // Eight hours before 14:07:09 is 06:07:09, which covers the AM half of the clock.
    const QList<Row> rows{
        {"base name up to the first dot", {}, "${original.basename}", "report"},
        {"short base name", {}, "${original.basename|short}", "report"},
        {"long base name up to the last dot", {}, "${original.basename|long}", "report.final"},
        {"base name in other letter case", {}, "${original.basename|LONG}", "invalid"},
        {"extension after the last dot", {}, "${original.extension}", "pdf"},
        {"long extension after the first dot", {}, "${original.extension|long}", "final.pdf"},
        {"unknown extension argument", {}, "${original.extension|full}", "invalid"},
        {"name without a dot", with(&Facts::original, "README"), "[${original.basename}][${original.extension}]",
         "[README][]"},
        {"name with a leading dot only", with(&Facts::original, ".profile"),
         "[${original.basename}][${original.extension}|${original.extension|long}]", "[][profile|profile]"},
        {"converted name with a dot", {}, "${converted.extension}", "pdf"},
        {"converted name with two dots", with(&Facts::convertedName, "out.tar.gz"), "${converted.extension}", "gz"},
        {"empty converted name", with(&Facts::convertedName, ""), "${converted.extension}", "docx"},
        {"converted name without a dot", with(&Facts::convertedName, "out"), "${converted.extension}", "docx"},
        {"converted name ending with a dot", with(&Facts::convertedName, "out."), "[${converted.extension}]", "[]"},
        {"file time in milliseconds", {}, "${filetime|epoch}", QString::number(FILE_TIME)},
        {"file time short", {}, "${filetime}", "03-05-2024", "03/05/2024"},
        {"file time short by name", {}, "${filetime|short}", "03-05-2024", "03/05/2024"},
        {"file time with an unknown argument", {}, "${filetime|yyyy}", "03-05-2024", "03/05/2024"},
        {"file time full in UTC", {}, "${filetime|full}", "03-05-2024 02-07-09 PM UTC",
         "03-05-2024 02:07:09 PM UTC"},
        {"file time full before noon", withTime(FILE_TIME - 8 * 3600 * 1000), "${filetime|full}",
         "03-05-2024 06-07-09 AM UTC", "03-05-2024 06:07:09 AM UTC"},
        {"file time zero", withTime(0), "${filetime}|${filetime|epoch}", "01-01-1970|0", "01/01/1970|0"},
        {"data id and user ignore arguments", {}, "${dataid|x}/${user|y}", "d-1/alice"},
        {"loopback address of IPv6", with(&Facts::source, "::1"), "${client_ip}", "127.0.0.1"},
        {"IPv4-mapped loopback", with(&Facts::source, "::ffff:127.0.0.1"), "${client_ip}", "::ffff:127.0.0.1"},
        {"other address", {}, "${client_ip}", "10.0.0.5"},
        {"empty source", with(&Facts::source, ""), "[${client_ip}]", "[]"},
        {"no placeholders", {}, "plain name.txt", "plain name.txt"},
        {"placeholder look-alikes", {}, "$ {dataid} ${ dataid} {dataid} $dataid ${dataid",
         "$ {dataid} ${ dataid} {dataid} $dataid ${dataid"},
        {"unregistered name and other case", {}, "${unknown}${DataId}${USER}${}", "${unknown}${DataId}${USER}${}"},
        {"the same placeholder twice", {}, "${dataid}-${dataid}", "d-1-d-1"},
        {"one name with two arguments", {}, "${original.basename}~${original.basename|long}", "report~report.final"},
        {"a user name holding a placeholder stays literal", with(&Facts::user, "${original.basename}"),
         "${user}-${dataid}", "${original.basename}-d-1"},
        {"a file name holding a placeholder stays literal", with(&Facts::original, "${dataid}.txt"),
         "${original.basename}.${original.extension}", "${dataid}.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fileNames(row.facts).translateTemplate(row.text), row.fileName);
        const QString textBody = row.textBody.isEmpty() ? row.fileName : row.textBody;
        EXPECT_EQ(textBodies(row.facts).translateTemplate(row.text), textBody);
        // An empty map of values must give the same text as the call without one.
        EXPECT_EQ(textBodies(row.facts).translateTemplate(row.text, {}), textBody);
    }
}

TEST(OutputTemplateTest, DatetimeGivesTheCurrentTimeOnceForIdenticalPlaceholders)
{
    FileNameGenerator generator = fileNames({});
    // The clock is read on both sides of the call, so the expanded time must lie between the two
    // readings, ends included.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString epoch = generator.translateTemplate(QStringLiteral("${datetime|epoch}"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    bool ok = false;
    const qint64 value = epoch.toLongLong(&ok);
    ASSERT_TRUE(ok) << epoch.toStdString();
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);

    // If each occurrence read the clock for itself, the halves could differ by a millisecond. Plus
    // is a fit separator because it does not occur in the digits.
    const QString twice = generator.translateTemplate(QStringLiteral("${datetime|epoch}+${datetime|epoch}"));
    const QStringList halves = twice.split(u'+');
    ASSERT_EQ(halves.size(), 2);
    EXPECT_EQ(halves.at(0), halves.at(1));

    const QString local = generator.translateTemplate(QStringLiteral("${datetime}"));
    // The default form looks like 2024_03_05-14_07, in local time and without seconds.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}_\\d\\d_\\d\\d-\\d\\d_\\d\\d$")).match(local).hasMatch())
        << local.toStdString();

    // The year is read before and after as well, since it may change between the calls. Here the
    // argument works as a date format, whereas the file time ignores "yyyy".
    const int yearBefore = QDate::currentDate().year();
    const QString year = generator.translateTemplate(QStringLiteral("${datetime|yyyy}"));
    const int yearAfter = QDate::currentDate().year();
    EXPECT_TRUE(year == QString::number(yearBefore) || year == QString::number(yearAfter)) << year.toStdString();
}

TEST(OutputTemplateTest, TheLoopbackSourceStaysRewritten)
{
    TextBodyGenerator generator = textBodies(with(&Facts::source, "::1"));
    EXPECT_EQ(generator.parseSource({}), QStringLiteral("127.0.0.1"));
    // Expanding after a direct parseSource() call on the same generator must still give the
    // rewritten address.
    EXPECT_EQ(generator.translateTemplate(QStringLiteral("${client_ip}")), QStringLiteral("127.0.0.1"));
}

struct ValuesRow
{
    const char* name;
    QVariantMap values;
    QString text;
    QString expected;
};

TEST(OutputTemplateTest, TextBodiesTakeValuesBeforeRegisteredNames)
{
    // The whole text between the braces, bar included, is first looked up in the values; if
    // nothing valid is there, the word before the bar is looked up among the built-in names. So
    // with "user|x" set to "v", ${user|x} gives "v" and ${user} still gives "alice". An invalid
    // variant counts as no value, but a list counts as one and turns into empty text. In
    // "${a}}${a" the first closing brace ends the placeholder, and the rest stays as it is.
    const QList<ValuesRow> rows{
        {"a name with two bars takes the first word", {}, "${original.basename|long|extra}", "report.final"},
        {"a bar with nothing after it", {}, "${original.extension|}", "pdf"},
        {"empty braces are no placeholder", {}, "a${}b", "a${}b"},
        {"an integer value", {{"count", 42}}, "n=${count}", "n=42"},
        {"a boolean value", {{"flag", true}}, "${flag}", "true"},
        {"a value overrides a registered name", {{"dataid", "meta"}}, "${dataid}", "meta"},
        {"a key holding a bar is one flat key", {{"user|x", "v"}}, "${user|x}/${user}", "v/alice"},
        {"a dotted key is not walked as a path", {{"a", QVariantMap{{"b", "deep"}}}}, "[${a.b}]", "[${a.b}]"},
        {"an invalid value falls back to the name", {{"dataid", QVariant()}}, "${dataid}", "d-1"},
        {"a list value gives empty text", {{"list", QVariantList{1, 2}}}, "[${list}]", "[]"},
        {"an unknown name without a value stays", {}, "${nothing|x}", "${nothing|x}"},
        {"the same placeholder twice", {{"v", "x"}}, "${v}${v}", "xx"},
        {"the shortest inner text", {{"a", "1"}}, "${a}}${a", "1}${a"},
        {"inserted text is not expanded again", {{"a", "${dataid}"}}, "${a} ${dataid}", "${dataid} d-1"},
    };
    for (const ValuesRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(textBodies({}).translateTemplate(row.text, row.values), row.expected);
    }
}

} // namespace outputtemplate_test
