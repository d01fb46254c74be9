// The stream that hands the emitter's text over in pieces: one piece per
// flush, nothing in between.

#include "core/batch/cppostreamadapter.h"

#include <gtest/gtest.h>

#include <string>

namespace cppostreamadapter_test {

namespace {

TEST(CppOStreamAdapterTest, EachFlushAppendsWhatWasWrittenSinceTheLastOneAsOnePiece)
{
    // An empty list takes each piece in turn, so its size counts flushes.
    QStringList pieces;
    tesk::core::CppOStreamAdapter stream(pieces);
    stream << "---\n" << "key: " << 42;
    EXPECT_TRUE(pieces.isEmpty());
    stream.flush();
    EXPECT_EQ(pieces, QStringList{QStringLiteral("---\nkey: 42")});
    // Nothing was written since the last flush, yet this one still appends a piece, the empty text
    // expected below.
    stream.flush();
    stream << "s\xc3\xbc\xc3\x9f\n";
    stream.flush();
    EXPECT_EQ(pieces, (QStringList{QStringLiteral("---\nkey: 42"), QString(), QStringLiteral("süß\n")}));
    EXPECT_TRUE(stream.good());
}

TEST(CppOStreamAdapterTest, APieceEndsAtItsFirstNulCharacter)
{
    QStringList pieces;
    tesk::core::CppOStreamAdapter stream(pieces);
    // The length of 12 keeps the NUL inside the string: six characters, the NUL, five more. What
    // follows the NUL is dropped and does not turn up in the next piece.
    stream << std::string("before\0after", 12);
    stream.flush();
    stream << "next";
    stream.flush();
    EXPECT_EQ(pieces, (QStringList{QStringLiteral("before"), QStringLiteral("next")}));
}

} // namespace

} // namespace cppostreamadapter_test
