#include "modules/ekm/externalprogram.h"
#include "modules/ekm/filetypeengine.h"

#include <gtest/gtest.h>

using tesk::ekm::splitCommandLine;

namespace {

TEST(CommandLineTest, WordsAreSplitWithoutExpansion)
{
    struct Case
    {
        const char* line;
        QStringList words;
    };
    const QList<Case> cases{
        {"scan --fast /opt/x", {"scan", "--fast", "/opt/x"}},
        {"  scan \t  a  ", {"scan", "a"}},
        {"scan 'a b' \"c d\"", {"scan", "a b", "c d"}},
        {"scan 'it''s'", {"scan", "its"}},
        {"scan \"say \\\"hi\\\" \\n\"", {"scan", "say \"hi\" \\n"}},
        {"scan 'single \\ \" kept'", {"scan", "single \\ \" kept"}},
        {"scan a\\ b \\'c", {"scan", "a b", "'c"}},
        {"scan '' \"\"", {"scan", "", ""}},
        {"scan ;touch x", {"scan", ";touch", "x"}},
        {"scan $HOME `id` $(id) *", {"scan", "$HOME", "`id`", "$(id)", "*"}},
        {"scan a|b>c&&d", {"scan", "a|b>c&&d"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto words = splitCommandLine(QString::fromUtf8(c.line));
        ASSERT_TRUE(words.has_value());
        EXPECT_EQ(*words, c.words);
    }
}

TEST(CommandLineTest, AnOpenQuoteOrATrailingBackslashIsRefused)
{
    for (const char* line : {"scan 'open", "scan \"open", "scan \"a\\\"", "scan a\\"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(splitCommandLine(QString::fromUtf8(line)).has_value());
    }
}

TEST(FileTypeTableTest, EveryTypeHasOneGroupAndMimeTypesAreNotShared)
{
    const QVariantMap groups = tesk::ekm::FileTypeEngine::groupDocument();
    QStringList seenMime;
    for (const tesk::ekm::FileTypeRow& row : tesk::ekm::fileTypeTable()) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(QString::fromLatin1(row.id), QString::fromLatin1(row.id).toLower());
        EXPECT_TRUE(groups.contains(QString::fromLatin1(row.group)));
        for (const QString& mime : row.mimeTypes) {
            EXPECT_FALSE(seenMime.contains(mime)) << mime.toStdString();
            seenMime << mime;
        }
    }
    EXPECT_FALSE(seenMime.contains("application/octet-stream"));
    EXPECT_EQ(tesk::ekm::FileTypeEngine::resultFor("application/octet-stream", "data").value("typeID"),
              "Not available");
    // A row's later MIME types report the row's first one, which rules match.
    EXPECT_EQ(tesk::ekm::FileTypeEngine::resultFor("application/vnd.microsoft.portable-executable", "PE32")
                  .value("type"),
              "application/x-dosexec");
    EXPECT_EQ(tesk::ekm::FileTypeEngine::resultFor("application/x-pie-executable", "ELF").value("type"),
              "application/x-executable");
    EXPECT_TRUE(tesk::ekm::archiveTypeIds().contains("7z"));
}

} // namespace
