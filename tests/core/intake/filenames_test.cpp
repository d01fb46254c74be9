// The names of a submitted file: what people are shown and what the name
// rules judge.

#include "core/intake/filenames.h"

#include <gtest/gtest.h>

namespace filenames_test {

namespace {

// The rows fix the order of the steps. The last element of the path is taken first, then a stream
// is cut off at the colon, and trailing dots and blanks go last: "evil.exe. :x" becomes "evil.exe.
// " and then "evil.exe". A leading drive such as "C:" is removed only at the start of the whole
// text, so "x/c:evil.exe" yields the element "c:evil.exe" and from it "c".
TEST(FileSystemNameTest, IsTheLastElementAFileSystemKeeps)
{
    const struct
    {
        const char* what;
        QString decoded;
        // Empty where nothing usable remains, as for "::$DATA" or ".."; the table expects no
        // fallback name.
        QString kept;
    } cases[] = {
        {"a plain name", QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {"a trailing blank", QStringLiteral("evil.exe "), QStringLiteral("evil.exe")},
        {"a trailing dot", QStringLiteral("evil.exe."), QStringLiteral("evil.exe")},
        {"dots and blanks mixed", QStringLiteral("evil.exe. . "), QStringLiteral("evil.exe")},
        {"inner blanks and dots kept", QStringLiteral(" my file.v2.exe"), QStringLiteral(" my file.v2.exe")},
        {"a control character at the end", QStringLiteral("evil.exe\r"), QStringLiteral("evil.exe")},
        {"control characters inside", QStringLiteral("ev\x1bil.e\txe"), QStringLiteral("evil.exe")},
        {"DEL and C1", QStringLiteral("evil.exe") + QChar(0x7f) + QChar(0x85), QStringLiteral("evil.exe")},
        {"a blank behind a control", QStringLiteral("evil.exe\x01 "), QStringLiteral("evil.exe")},
        {"a folder", QStringLiteral("x/evil.exe"), QStringLiteral("evil.exe")},
        {"a Windows path", QStringLiteral("C:\\Users\\x\\evil.exe"), QStringLiteral("evil.exe")},
        {"a trailing separator", QStringLiteral("evil.exe/"), QStringLiteral("evil.exe")},
        {"a dot element", QStringLiteral("evil.exe/."), QStringLiteral("evil.exe")},
        {"a folder named like a program", QStringLiteral("evil.exe/notes"), QStringLiteral("notes")},
        {"the default data stream", QStringLiteral("evil.exe::$DATA"), QStringLiteral("evil.exe")},
        {"the data stream in lower case", QStringLiteral("evil.exe::$data"), QStringLiteral("evil.exe")},
        {"a bare stream type", QStringLiteral("evil.exe:$DATA"), QStringLiteral("evil.exe")},
        {"a named stream", QStringLiteral("evil.exe:stream"), QStringLiteral("evil.exe")},
        {"a named stream with its type", QStringLiteral("evil.exe:x.txt:$DATA"), QStringLiteral("evil.exe")},
        {"a stream behind a trailing dot", QStringLiteral("evil.exe. :x"), QStringLiteral("evil.exe")},
        {"a stream of a file in a folder", QStringLiteral("C:\\x\\evil.exe::$DATA"), QStringLiteral("evil.exe")},
        {"a drive-relative name", QStringLiteral("C:evil.exe"), QStringLiteral("evil.exe")},
        {"a drive-relative name with a stream", QStringLiteral("c:evil.exe:x"), QStringLiteral("evil.exe")},
        {"a letter inside a path is no drive", QStringLiteral("x/c:evil.exe"), QStringLiteral("c")},
        {"letter case kept", QStringLiteral("Evil.EXE::$DATA"), QStringLiteral("Evil.EXE")},
        {"only a stream", QStringLiteral("::$DATA"), QString()},
        {"only dots", QStringLiteral(".."), QString()},
        {"nothing", QString(), QString()},
        {"non-Latin letters", QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.pdf"), QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.pdf")},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, which would otherwise show just the loop's line.
        SCOPED_TRACE(c.what);
        // Compared as std::string so that a failure prints readable text; a null and an empty
        // QString both become an empty one.
        EXPECT_EQ(tesk::core::fileSystemName(c.decoded).toStdString(), c.kept.toStdString());
    }
}

// Where fileSystemName() drops trailing dots and control characters, this one keeps them visible:
// "evil.exe%20." shows as "evil.exe .", which fileSystemName() would shorten to "evil.exe" once
// decoded.
TEST(DisplayFileNameTest, KeepsTheNameAsGivenWithItsControlCharactersEscaped)
{
    const struct
    {
        const char* what;
        // As received, so percent-encoding is undone by the function itself; the decoded field of
        // the other table starts after that step.
        QString header;
        // Controls with a short C escape get it, as \r, \t and \n; the escape character becomes
        // \x1b. Folders stay for a relative path and go for an absolute one.
        QString shown;
    } cases[] = {
        {"a plain name", QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {"percent-encoded", QStringLiteral("my%20file.pdf"), QStringLiteral("my file.pdf")},
        {"trailing blanks and dots kept", QStringLiteral("evil.exe%20."), QStringLiteral("evil.exe .")},
        {"escape and carriage return", QStringLiteral("a%1B[31m%0Db"), QStringLiteral("a\\x1b[31m\\rb")},
        {"raw controls", QStringLiteral("a\tb\n"), QStringLiteral("a\\tb\\n")},
        {"an absolute path keeps its last part", QStringLiteral("/home/x/a.txt"), QStringLiteral("a.txt")},
        {"a relative path keeps its folders", QStringLiteral("x/y/a.txt"), QStringLiteral("x/y/a.txt")},
        {"UTF-8", QStringLiteral("r%C3%A9sum%C3%A9"), QString::fromUtf8("r\xc3\xa9sum\xc3\xa9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tesk::core::displayFileName(c.header).toStdString(), c.shown.toStdString());
    }
}

} // namespace

} // namespace filenames_test
