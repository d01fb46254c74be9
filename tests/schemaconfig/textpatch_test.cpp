#include "schemaconfig/textpatch.h"

#include "schemaconfig/patchoracle.h"
#include "support/qtprinters.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

using tesk::schemaconfig::TextPatch;
using testsupport::PatchChain;

namespace {

struct PatchCase
{
    const char* name;
    QString from;
    QString to;
};

// Repeated text makes the context grow until the hunk is unique.
QString repeated(const QString& unit, int count)
{
    return unit.repeated(count);
}

const QList<PatchCase>& patchCases()
{
    static const QList<PatchCase> cases = {
        {"ascii edit", QStringLiteral("The quick brown fox jumps over the lazy dog."),
         QStringLiteral("That quick brown fox jumped over a lazy dog.")},
        {"reordered json document",
         QStringLiteral(R"({"config":{"a":{"items":[{"id":1,"name":"one"},{"id":2,"name":"two"}]},"b":{"values":{"x":true}}},"schema-version":3})"),
         QStringLiteral(R"({"schema-version":3,"config":{"b":{"values":{"x":false}},"a":{"items":[{"id":2,"name":"two"},{"id":1,"name":"one"}]}}})")},
        {"non-ascii inside the basic plane", QStringLiteral("Grüße aus Köln — 東京 ✓ naïve"),
         QStringLiteral("Grüße aus Kölle — 大阪 ✓ naïveté")},
        // 😀 and 😃 share their first UTF-16 unit: offsets in units would split them.
        {"characters outside the basic plane", QStringLiteral("smile 😀 here 𝄞 and there"),
         QStringLiteral("smile 😃 here 𝄞𝄞 and there 🎉")},
        {"empty to text", QString(), QStringLiteral("{\"config\":{}}")},
        {"text to empty", QStringLiteral("{\"config\":{}}"), QString()},
        {"hunk in repeated text", repeated(QStringLiteral("ab"), 40), repeated(QStringLiteral("ab"), 20) + 'X' + repeated(QStringLiteral("ab"), 20)},
        {"encoded characters", QStringLiteral("line 1\n%20 stays + @@ -1 +1 @@\ttab\n"),
         QStringLiteral("line 1\n%21 stays & @@ -2 +2 @@\ttab\r\n")},
        {"edits far apart", QStringLiteral("start ") + repeated(QStringLiteral("middle part "), 30) + QStringLiteral("end"),
         QStringLiteral("begin ") + repeated(QStringLiteral("middle part "), 30) + QStringLiteral("finish")},
    };
    return cases;
}

// The patch text of each case, made with the usual diff time limit and with
// none at all (the diff gives up at once), applied by the reference library.
TEST(TextPatchTest, ThePatchTextTurnsTheOldTextIntoTheNewWithTheReferenceLibrary)
{
    QList<PatchChain> chains;
    QStringList expected;
    for (const PatchCase& c : patchCases()) {
        for (const auto timeout : {std::chrono::milliseconds(1000), std::chrono::milliseconds(0)}) {
            const QString patch = TextPatch(timeout).makePatchText(c.from, c.to);
            EXPECT_FALSE(patch.isEmpty()) << c.name;
            chains.append({c.from, {patch}});
            expected.append(c.to);
        }
    }
    const QStringList applied = testsupport::applyWithOracle(chains);
    ASSERT_EQ(applied.size(), expected.size());
    for (qsizetype i = 0; i < applied.size(); ++i)
        EXPECT_EQ(applied.at(i), expected.at(i)) << patchCases().at(i / 2).name << "\n" << chains.at(i).patches.first().toStdString();
}

TEST(TextPatchTest, HunkHeadersCountCodePointsAndEqualTextsGiveNoPatch)
{
    const TextPatch patcher;
    EXPECT_EQ(patcher.makePatchText(QStringLiteral("same 😀"), QStringLiteral("same 😀")), QString());
    EXPECT_EQ(patcher.makePatchText(QString(), QStringLiteral("ab😀")), QStringLiteral("@@ -0,0 +1,3 @@\n+ab%F0%9F%98%80\n"));
    EXPECT_EQ(patcher.makePatchText(QStringLiteral("x"), QString()), QStringLiteral("@@ -1 +0,0 @@\n-x\n"));
    EXPECT_EQ(patcher.makePatchText(QStringLiteral("😀abcdef"), QStringLiteral("😀abcXdef")),
              QStringLiteral("@@ -1,7 +1,8 @@\n %F0%9F%98%80abc\n+X\n def\n"));
}

// One megabyte of configuration with edits spread over it.
TEST(TextPatchTest, AMegabyteDocumentIsPatchedWithinTheBound)
{
    QString before;
    QString after;
    for (int i = 0; before.size() < 1024 * 1024; ++i) {
        const QString item = QStringLiteral(R"({"id":%1,"name":"rule %1","option_values":{"scan.level":%2}},)");
        before += item.arg(i).arg(i % 7);
        after += item.arg(i).arg(i % 500 == 0 ? 99 : i % 7);
    }
    QElapsedTimer timer;
    timer.start();
    const QString patch = TextPatch().makePatchText(before, after);
    const qint64 elapsed = timer.elapsed();
    // Quadratic work over a megabyte takes hours; half a second here, and
    // this bound holds on a loaded 2-core machine under ThreadSanitizer.
    EXPECT_LT(elapsed, 60000) << "ms";
    EXPECT_EQ(testsupport::applyWithOracle({{before, {patch}}}), QStringList{after});
}

} // namespace
