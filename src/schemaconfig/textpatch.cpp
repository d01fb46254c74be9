#include "schemaconfig/textpatch.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <algorithm>
#include <string_view>

namespace tesk::schemaconfig {

namespace {

using Clock = std::chrono::steady_clock;
using Text = std::u32string;
using View = std::u32string_view;
using Diffs = std::vector<TextPatch::Diff>;
using Op = TextPatch::Operation;
using Diff = TextPatch::Diff;

// Context kept on each side of a hunk, and the pattern length up to which
// the context grows until the hunk's text is unique; the same as every
// diff-match-patch implementation, so that its matcher finds the hunk.
constexpr qsizetype PatchMargin = 4;
constexpr qsizetype MatchMaxBits = 32;

Text toCodePoints(const QString& text)
{
    const QList<uint> ucs4 = text.toUcs4();
    return Text(ucs4.cbegin(), ucs4.cend());
}

size_t commonPrefix(View a, View b)
{
    const auto mismatch = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin());
    return size_t(mismatch.first - a.begin());
}

size_t commonSuffix(View a, View b)
{
    const auto mismatch = std::mismatch(a.rbegin(), a.rbegin() + std::min(a.size(), b.size()), b.rbegin());
    return size_t(mismatch.first - a.rbegin());
}

class Differ
{
public:
    explicit Differ(Clock::time_point deadline)
        : m_deadline(deadline)
    {
    }

    Diffs diff(View text1, View text2) const
    {
        if (text1 == text2)
            return text1.empty() ? Diffs{} : Diffs{{Op::Equal, Text(text1)}};
        const size_t prefix = commonPrefix(text1, text2);
        const View head = text1.substr(0, prefix);
        text1.remove_prefix(prefix);
        text2.remove_prefix(prefix);
        const size_t suffix = commonSuffix(text1, text2);
        const View tail = text1.substr(text1.size() - suffix);
        text1.remove_suffix(suffix);
        text2.remove_suffix(suffix);

        Diffs diffs = compute(text1, text2);
        if (!head.empty())
            diffs.insert(diffs.begin(), {Op::Equal, Text(head)});
        if (!tail.empty())
            diffs.push_back({Op::Equal, Text(tail)});
        return diffs;
    }

private:
    // Texts without a common prefix or suffix.
    Diffs compute(View text1, View text2) const
    {
        if (text1.empty())
            return {{Op::Insert, Text(text2)}};
        if (text2.empty())
            return {{Op::Delete, Text(text1)}};
        const bool firstLonger = text1.size() > text2.size();
        const View longText = firstLonger ? text1 : text2;
        const View shortText = firstLonger ? text2 : text1;
        const size_t at = longText.find(shortText);
        if (at != View::npos) {
            const Op op = firstLonger ? Op::Delete : Op::Insert;
            return {{op, Text(longText.substr(0, at))},
                    {Op::Equal, Text(shortText)},
                    {op, Text(longText.substr(at + shortText.size()))}};
        }
        if (shortText.size() == 1)
            return {{Op::Delete, Text(text1)}, {Op::Insert, Text(text2)}};
        return bisect(text1, text2);
    }

    // How far the paths of one direction reach on each diagonal; -1 where
    // none has been. Grows with the edit distance searched, not with the
    // texts: a megabyte with a few edits needs a few entries.
    class Frontier
    {
    public:
        qsizetype at(qsizetype diagonal) const
        {
            const qsizetype index = diagonal + m_half;
            return index < 0 || index >= qsizetype(m_reach.size()) ? -1 : m_reach[size_t(index)];
        }
        void set(qsizetype diagonal, qsizetype x)
        {
            if (std::abs(diagonal) >= m_half) {
                const qsizetype half = std::max(2 * m_half, std::abs(diagonal) + 1);
                std::vector<qsizetype> grown(size_t(2 * half), -1);
                std::copy(m_reach.cbegin(), m_reach.cend(), grown.begin() + (half - m_half));
                m_reach.swap(grown);
                m_half = half;
            }
            m_reach[size_t(diagonal + m_half)] = x;
        }

    private:
        std::vector<qsizetype> m_reach;
        qsizetype m_half = 0;
    };

    // Myers' middle snake, searched from both ends at once.
    Diffs bisect(View text1, View text2) const
    {
        const qsizetype length1 = qsizetype(text1.size());
        const qsizetype length2 = qsizetype(text2.size());
        const qsizetype maxD = (length1 + length2 + 1) / 2;
        Frontier v1;
        Frontier v2;
        v1.set(1, 0);
        v2.set(1, 0);
        const qsizetype delta = length1 - length2;
        // With an odd delta the forward path meets the reverse one.
        const bool front = delta % 2 != 0;
        qsizetype k1start = 0, k1end = 0, k2start = 0, k2end = 0;
        for (qsizetype d = 0; d < maxD; ++d) {
            if (Clock::now() > m_deadline)
                break;
            for (qsizetype k1 = -d + k1start; k1 < d + 1 - k1end; k1 += 2) {
                qsizetype x1 = (k1 == -d || (k1 != d && v1.at(k1 - 1) < v1.at(k1 + 1))) ? v1.at(k1 + 1)
                                                                                         : v1.at(k1 - 1) + 1;
                qsizetype y1 = x1 - k1;
                while (x1 < length1 && y1 < length2 && text1[size_t(x1)] == text2[size_t(y1)]) {
                    ++x1;
                    ++y1;
                }
                v1.set(k1, x1);
                if (x1 > length1) {
                    k1end += 2;
                } else if (y1 > length2) {
                    k1start += 2;
                } else if (front) {
                    const qsizetype reverseX = v2.at(delta - k1);
                    if (reverseX != -1 && x1 >= length1 - reverseX)
                        return split(text1, text2, x1, y1);
                }
            }
            for (qsizetype k2 = -d + k2start; k2 < d + 1 - k2end; k2 += 2) {
                qsizetype x2 = (k2 == -d || (k2 != d && v2.at(k2 - 1) < v2.at(k2 + 1))) ? v2.at(k2 + 1)
                                                                                         : v2.at(k2 - 1) + 1;
                qsizetype y2 = x2 - k2;
                while (x2 < length1 && y2 < length2
                       && text1[size_t(length1 - x2 - 1)] == text2[size_t(length2 - y2 - 1)]) {
                    ++x2;
                    ++y2;
                }
                v2.set(k2, x2);
                if (x2 > length1) {
                    k2end += 2;
                } else if (y2 > length2) {
                    k2start += 2;
                } else if (!front) {
                    const qsizetype x1 = v1.at(delta - k2);
                    if (x1 != -1 && x1 >= length1 - x2)
                        return split(text1, text2, x1, x1 - (delta - k2));
                }
            }
        }
        // Out of time, or no common character at all.
        return {{Op::Delete, Text(text1)}, {Op::Insert, Text(text2)}};
    }

    Diffs split(View text1, View text2, qsizetype x, qsizetype y) const
    {
        Diffs diffs = diff(text1.substr(0, size_t(x)), text2.substr(0, size_t(y)));
        Diffs rest = diff(text1.substr(size_t(x)), text2.substr(size_t(y)));
        diffs.insert(diffs.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
        return diffs;
    }

    const Clock::time_point m_deadline;
};

bool endsWith(const Text& text, const Text& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool startsWith(const Text& text, const Text& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// Joins neighbouring parts of one operation, moves what a deletion and an
// insertion share into the equalities around them, and slides a lone edit
// to merge equalities where it can.
void cleanupMerge(Diffs& diffs)
{
    diffs.push_back({Op::Equal, Text()});
    size_t pointer = 0;
    size_t countDelete = 0, countInsert = 0;
    Text textDelete, textInsert;
    while (pointer < diffs.size()) {
        Diff& current = diffs[pointer];
        if (current.operation == Op::Insert) {
            ++countInsert;
            textInsert += current.text;
            ++pointer;
            continue;
        }
        if (current.operation == Op::Delete) {
            ++countDelete;
            textDelete += current.text;
            ++pointer;
            continue;
        }
        if (countDelete + countInsert > 1) {
            if (countDelete != 0 && countInsert != 0) {
                size_t common = commonPrefix(textInsert, textDelete);
                if (common != 0) {
                    const qsizetype before = qsizetype(pointer) - qsizetype(countDelete + countInsert) - 1;
                    if (before >= 0 && diffs[size_t(before)].operation == Op::Equal) {
                        diffs[size_t(before)].text += textInsert.substr(0, common);
                    } else {
                        diffs.insert(diffs.begin(), {Op::Equal, textInsert.substr(0, common)});
                        ++pointer;
                    }
                    textInsert.erase(0, common);
                    textDelete.erase(0, common);
                }
                common = commonSuffix(textInsert, textDelete);
                if (common != 0) {
                    diffs[pointer].text = textInsert.substr(textInsert.size() - common) + diffs[pointer].text;
                    textInsert.resize(textInsert.size() - common);
                    textDelete.resize(textDelete.size() - common);
                }
            }
            Diffs replacement;
            if (!textDelete.empty())
                replacement.push_back({Op::Delete, textDelete});
            if (!textInsert.empty())
                replacement.push_back({Op::Insert, textInsert});
            pointer -= countDelete + countInsert;
            diffs.erase(diffs.begin() + qsizetype(pointer), diffs.begin() + qsizetype(pointer + countDelete + countInsert));
            diffs.insert(diffs.begin() + qsizetype(pointer), replacement.begin(), replacement.end());
            pointer += replacement.size() + 1;
        } else if (pointer != 0 && diffs[pointer - 1].operation == Op::Equal) {
            diffs[pointer - 1].text += diffs[pointer].text;
            diffs.erase(diffs.begin() + qsizetype(pointer));
        } else {
            ++pointer;
        }
        countDelete = countInsert = 0;
        textDelete.clear();
        textInsert.clear();
    }
    if (diffs.back().text.empty())
        diffs.pop_back();

    bool changed = false;
    for (pointer = 1; pointer + 1 < diffs.size(); ++pointer) {
        Diff& previous = diffs[pointer - 1];
        Diff& edit = diffs[pointer];
        Diff& next = diffs[pointer + 1];
        if (previous.operation != Op::Equal || next.operation != Op::Equal)
            continue;
        if (endsWith(edit.text, previous.text)) {
            edit.text = previous.text + edit.text.substr(0, edit.text.size() - previous.text.size());
            next.text = previous.text + next.text;
            diffs.erase(diffs.begin() + qsizetype(pointer - 1));
            changed = true;
        } else if (startsWith(edit.text, next.text)) {
            previous.text += next.text;
            edit.text = edit.text.substr(next.text.size()) + next.text;
            diffs.erase(diffs.begin() + qsizetype(pointer + 1));
            changed = true;
        }
    }
    if (changed)
        cleanupMerge(diffs);
}

// Widens the hunk with context from `text` (the text it applies to) until
// its pattern occurs once, then by one margin more.
void addContext(TextPatch::Patch& patch, const Text& text)
{
    if (text.empty())
        return;
    const auto substring = [&text](qsizetype from, qsizetype to) {
        from = std::clamp(from, qsizetype(0), qsizetype(text.size()));
        to = std::clamp(to, from, qsizetype(text.size()));
        return View(text).substr(size_t(from), size_t(to - from));
    };
    View pattern = substring(patch.start2, patch.start2 + patch.length1);
    qsizetype padding = 0;
    while (View(text).find(pattern) != View(text).rfind(pattern)
           && qsizetype(pattern.size()) < MatchMaxBits - 2 * PatchMargin) {
        padding += PatchMargin;
        pattern = substring(patch.start2 - padding, patch.start2 + patch.length1 + padding);
    }
    padding += PatchMargin;
    const View prefix = substring(patch.start2 - padding, patch.start2);
    if (!prefix.empty())
        patch.diffs.insert(patch.diffs.begin(), {Op::Equal, Text(prefix)});
    const View suffix = substring(patch.start2 + patch.length1, patch.start2 + patch.length1 + padding);
    if (!suffix.empty())
        patch.diffs.push_back({Op::Equal, Text(suffix)});
    const qsizetype grown = qsizetype(prefix.size());
    patch.start1 -= grown;
    patch.start2 -= grown;
    patch.length1 += grown + qsizetype(suffix.size());
    patch.length2 += grown + qsizetype(suffix.size());
}

QString coordinates(qsizetype start, qsizetype length)
{
    if (length == 0)
        return QStringLiteral("%1,0").arg(start);
    if (length == 1)
        return QString::number(start + 1);
    return QStringLiteral("%1,%2").arg(start + 1).arg(length);
}

// Percent-encoding of the UTF-8 bytes, leaving what diff-match-patch's
// patch text leaves readable.
QString encode(const Text& text)
{
    static const QByteArray readable = QByteArrayLiteral("_.-~!*'();/?:@&=+$,# ");
    const QByteArray utf8 = QString::fromUcs4(text.data(), qsizetype(text.size())).toUtf8();
    return QString::fromLatin1(utf8.toPercentEncoding(readable));
}

} // namespace

TextPatch::TextPatch(std::chrono::milliseconds diffTimeout)
    : m_diffTimeout(diffTimeout)
{
}

std::vector<TextPatch::Diff> TextPatch::diff(const QString& from, const QString& to) const
{
    const Text text1 = toCodePoints(from);
    const Text text2 = toCodePoints(to);
    Diffs diffs = Differ(Clock::now() + m_diffTimeout).diff(text1, text2);
    cleanupMerge(diffs);
    return diffs;
}

std::vector<TextPatch::Patch> TextPatch::patchMake(const QString& from, const QString& to) const
{
    const Diffs diffs = diff(from, to);
    std::vector<Patch> patches;
    Patch patch;
    qsizetype count1 = 0;
    qsizetype count2 = 0;
    // The text a hunk applies to: the original with the hunks before it
    // already applied; postpatch runs ahead of it as the diffs are read.
    Text prepatch = toCodePoints(from);
    Text postpatch = prepatch;
    for (size_t index = 0; index < diffs.size(); ++index) {
        const Diff& current = diffs[index];
        const qsizetype length = qsizetype(current.text.size());
        if (patch.diffs.empty() && current.operation != Op::Equal) {
            patch.start1 = count1;
            patch.start2 = count2;
        }
        if (current.operation == Op::Insert) {
            patch.diffs.push_back(current);
            patch.length2 += length;
            postpatch.insert(size_t(count2), current.text);
        } else if (current.operation == Op::Delete) {
            patch.diffs.push_back(current);
            patch.length1 += length;
            postpatch.erase(size_t(count2), size_t(length));
        } else if (length <= 2 * PatchMargin && !patch.diffs.empty() && index + 1 != diffs.size()) {
            // A short equality inside a hunk stays in it.
            patch.diffs.push_back(current);
            patch.length1 += length;
            patch.length2 += length;
        }
        if (current.operation == Op::Equal && length >= 2 * PatchMargin && !patch.diffs.empty()) {
            addContext(patch, prepatch);
            patches.push_back(std::move(patch));
            patch = Patch();
            prepatch = postpatch;
            count1 = count2;
        }
        if (current.operation != Op::Insert)
            count1 += length;
        if (current.operation != Op::Delete)
            count2 += length;
    }
    if (!patch.diffs.empty()) {
        addContext(patch, prepatch);
        patches.push_back(std::move(patch));
    }
    return patches;
}

QString TextPatch::patchToText(const std::vector<Patch>& patches)
{
    QString text;
    for (const Patch& patch : patches) {
        text += QStringLiteral("@@ -%1 +%2 @@\n")
                    .arg(coordinates(patch.start1, patch.length1), coordinates(patch.start2, patch.length2));
        for (const Diff& part : patch.diffs) {
            const QChar sign = part.operation == Op::Insert ? QLatin1Char('+')
                : part.operation == Op::Delete              ? QLatin1Char('-')
                                                            : QLatin1Char(' ');
            text += sign + encode(part.text) + QLatin1Char('\n');
        }
    }
    return text;
}

QString TextPatch::makePatchText(const QString& from, const QString& to) const
{
    return patchToText(patchMake(from, to));
}

} // namespace tesk::schemaconfig
