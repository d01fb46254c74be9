#pragma once

#include <QtCore/QString>

#include <chrono>
#include <string>
#include <vector>

namespace tesk::schemaconfig {

// The producing half of diff-match-patch: a character diff of two texts, the
// patches that turn the first into the second, and their text form
// ("@@ -1,4 +1,5 @@" hunks of percent-encoded lines), which any
// diff-match-patch implementation applies. Offsets and lengths count Unicode
// code points. Nothing here applies a patch. Stateless apart from its
// settings; const calls may run on any threads at once.
class TextPatch
{
public:
    enum class Operation { Delete, Insert, Equal };

    struct Diff
    {
        Operation operation;
        std::u32string text;
        bool operator==(const Diff& other) const { return operation == other.operation && text == other.text; }
    };

    // One hunk: its diffs with their context, where it starts in the text
    // before (start1) and after (start2) and how long it is in each.
    struct Patch
    {
        std::vector<Diff> diffs;
        qsizetype start1 = 0;
        qsizetype start2 = 0;
        qsizetype length1 = 0;
        qsizetype length2 = 0;
    };

    // A diff that runs longer than diffTimeout gives up on minimality: the
    // part left is one deletion and one insertion, still a correct diff.
    explicit TextPatch(std::chrono::milliseconds diffTimeout = std::chrono::seconds(1));

    // The diff from `from` to `to`, merged: no empty parts, no two parts of
    // one operation side by side.
    std::vector<Diff> diff(const QString& from, const QString& to) const;
    // The hunks that turn `from` into `to`, each with the context that makes
    // its place unique; none when the texts are equal.
    std::vector<Patch> patchMake(const QString& from, const QString& to) const;
    static QString patchToText(const std::vector<Patch>& patches);
    // patchToText(patchMake(from, to)): empty exactly when the texts are equal.
    QString makePatchText(const QString& from, const QString& to) const;

private:
    std::chrono::milliseconds m_diffTimeout;
};

} // namespace tesk::schemaconfig
