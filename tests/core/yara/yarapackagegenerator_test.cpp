// The pure parts of the YARA package generator: which names a descriptor
// can carry, and the descriptor text itself.

#include "core/yara/yarapackagegenerator.h"

#include "support/qtprinters.h"

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

namespace yarapackagegenerator_test {

using tesk::core::isListableRulePath;
using tesk::core::yaraPackageDescriptor;

// Pins down two pure functions by example, with no generator, thread or server involved. The first
// test feeds a table of relative paths to the check that decides whether a rule file may be
// listed, and the second compares the generated descriptor byte for byte, then parses one back
// with yaml-cpp. The two belong together: a name the check accepts, such as one with a colon, has
// to survive as a quoted value in the YAML.
TEST(YaraPackageGeneratorTest, OnlyPathsOfPlainPartsWithoutLineBreaksCanBeListed)
{
    // A path is judged by its parts between slashes, so "/etc/x", "a//x" and "a/" fail for an
    // empty first, middle or last part, just as "." and ".." do. U+0085 and U+2028 are here
    // because YAML 1.1 counts them as line breaks too. Non-ASCII letters and YAML punctuation stay
    // allowed.
    const struct
    {
        QString path;
        bool listable;
    } cases[] = {
        {QStringLiteral("rules.yar"), true},
        {QStringLiteral("deep/er/rules.yar"), true},
        {QStringLiteral("name: with \"quotes\" # and more.yar"), true},
        {QStringLiteral("règles/ünïcode.yar"), true},
        {QStringLiteral("../x"), false},
        {QStringLiteral("a/../x"), false},
        {QStringLiteral("./x"), false},
        {QStringLiteral("/etc/x"), false},
        {QStringLiteral("a//x"), false},
        {QStringLiteral("a/"), false},
        {QString(), false},
        {QStringLiteral("a\\b.yar"), false},
        {QStringLiteral("line\nfeed.yar"), false},
        {QStringLiteral("carriage\rreturn.yar"), false},
        {QStringLiteral("tab\t.yar"), false},
        {QStringLiteral("next") + QChar(0x85) + QStringLiteral("line.yar"), false},
        {QStringLiteral("line") + QChar(0x2028) + QStringLiteral("separator.yar"), false},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral(".yar"), false},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
    // the path that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(isListableRulePath(c.path), c.listable);
    }
}

TEST(YaraPackageGeneratorTest, TheDescriptorQuotesEveryValueAndKeepsItsLayout)
{
    // The name holds ": ", which unquoted YAML would read as a nested mapping. The number 42 must
    // come out as the string "42", and "Linux" in lower case inside the engine id.
    tesk::update::FileInfo file;
    file.name = QStringLiteral("source1/a: b.yar");
    file.hash = QString(64, u'a');
    file.size = 42;
    const QByteArray text = yaraPackageDescriptor({file}, QStringLiteral("Linux"), QStringLiteral("1766900000000"));
    EXPECT_EQ(text, QByteArray("---\n"
                               "archive:\n  hash: ~\n  name: ~\n  url: ~\n  size: \"312\"\n"
                               "content_type: \"database\"\nupdate_method: \"file\"\ndb_api: \"1\"\n"
                               "engine:\n  id: \"yara_5_linux\"\n  name: \"Yara\"\n  type: \"yara\"\n"
                               "files:\n  - size: \"42\"\n    hash: \"" + QByteArray(64, 'a') + "\"\n"
                               "    name: \"source1/a: b.yar\"\n    url: \"\"\n"
                               "package_version: \"1766900000000\"\n..."))
        << text.toStdString();
    // With no files the text must still parse. size() is 0 for a null node as well as for an empty
    // sequence, so this accepts either form.
    const YAML::Node empty = YAML::Load(yaraPackageDescriptor({}, QStringLiteral("Linux"), QStringLiteral("1")).toStdString());
    EXPECT_EQ(empty["files"].size(), 0u);
    EXPECT_EQ(empty["package_version"].as<std::string>(), "1");
}

} // namespace yarapackagegenerator_test
