#include "linebuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using TLines = std::vector<std::string>;

TLines DrainLines(TLineBuffer &Buffer, bool Convert)
{
    TLines Lines;
    // A buffer can never hold more lines than bytes: the bound guards the
    // test against a TakeLine that stops consuming.
    const std::size_t MaxTakes = Buffer.Size() + 1;
    for (std::size_t I = 0; I < MaxTakes; ++I) {
        std::optional<std::string> Line = Buffer.TakeLine(Convert);
        if (!Line)
            break;
        Lines.push_back(*Line);
    }
    return Lines;
}

// Feeds Pieces one after another, taking every complete line after each.
TLines FeedAndDrain(TLineBuffer &Buffer, const std::vector<std::string> &Pieces, bool Convert)
{
    TLines Lines;
    for (const std::string &Piece : Pieces) {
        Buffer.Append(Piece);
        for (std::string &Line : DrainLines(Buffer, Convert))
            Lines.push_back(std::move(Line));
    }
    return Lines;
}

struct TLineCase {
    const char *Name;
    std::string Input;
    bool Convert;
    TLines Lines;
    std::string Rest;  // what TakeAll() hands out afterwards
};

class LineEnds : public testing::TestWithParam<TLineCase> {};

TEST_P(LineEnds, SplitsAsDocumented)
{
    const TLineCase &Case = GetParam();
    TLineBuffer Buffer;
    Buffer.Append(Case.Input);
    EXPECT_EQ(Buffer.HasLine(Case.Convert), !Case.Lines.empty());
    EXPECT_EQ(DrainLines(Buffer, Case.Convert), Case.Lines);
    EXPECT_FALSE(Buffer.HasLine(Case.Convert));
    EXPECT_EQ(Buffer.Size(), Case.Rest.size());
    EXPECT_EQ(Buffer.TakeAll(), Case.Rest);
    EXPECT_TRUE(Buffer.Empty());
}

const TLineCase LineCases[] = {
    {"ConvertCrLf", "abc\r\n", true, {"abc"}, ""},
    {"ConvertLfCr", "abc\n\r", true, {"abc"}, ""},
    {"ConvertLf", "abc\n", true, {"abc"}, ""},
    {"ConvertCr", "abc\r", true, {"abc"}, ""},
    {"ConvertNoEnd", "abc", true, {}, "abc"},
    {"ConvertEmptyLine", "\r\n", true, {""}, ""},
    {"ConvertCrCrIsTwoEnds", "a\r\rb", true, {"a", ""}, "b"},
    {"ConvertLfLfIsTwoEnds", "a\n\nb", true, {"a", ""}, "b"},
    {"ConvertPairsAreGreedy", "a\r\n\rb", true, {"a", ""}, "b"},
    {"ConvertLfCrThenLfCr", "a\n\r\n\rb", true, {"a", ""}, "b"},
    {"ConvertSeveralLines", "one\r\ntwo\nthree\rfour\n\r", true, {"one", "two", "three", "four"}, ""},
    {"ConvertKeepsRest", "one\r\ntw", true, {"one"}, "tw"},
    {"PlainCrLf", "abc\r\n", false, {"abc"}, ""},
    {"PlainLf", "abc\n", false, {"abc"}, ""},
    {"PlainLoneCrIsContent", "abc\r", false, {}, "abc\r"},
    {"PlainLfCrLeavesCr", "abc\n\r", false, {"abc"}, "\r"},
    {"PlainInnerCrKept", "a\rb\n", false, {"a\rb"}, ""},
    {"PlainOnlyOneCrStripped", "abc\r\r\n", false, {"abc\r"}, ""},
    {"PlainEmptyLine", "\n", false, {""}, ""},
    {"PlainEmptyCrLfLine", "\r\n", false, {""}, ""},
    {"PlainSeveralLines", "one\r\ntwo\nthree", false, {"one", "two"}, "three"},
    {"PlainBinaryContent", std::string("a\0b\n", 4), false, {std::string("a\0b", 3)}, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, LineEnds, testing::ValuesIn(LineCases),
                         [](const testing::TestParamInfo<TLineCase> &Info) { return Info.param.Name; });

struct TStreamCase {
    const char *Name;
    std::string Stream;
    bool Convert;
    TLines Lines;
};

const TStreamCase StreamCases[] = {
    {"Convert",
     "one\r\ntwo\n\rthree\rfour\n\n\r\r\nfive\r\n",
     true,
     {"one", "two", "three", "four", "", "", "five"}},
    {"ConvertEndsWithLoneCr", "x\ry\r", true, {"x", "y"}},
    {"ConvertEndsWithLoneLf", "\nx\n", true, {"", "x"}},
    {"Plain", "one\r\ntwo\nthree\r\r\n\n", false, {"one", "two", "three\r", ""}},
};

class SplitStream : public testing::TestWithParam<TStreamCase> {};

// Reads deliver arbitrary pieces of the stream: wherever the cuts fall, the
// lines must come out as from a single read.
TEST_P(SplitStream, OneCutAtEveryByte)
{
    const TStreamCase &Case = GetParam();
    for (std::size_t Cut = 0; Cut <= Case.Stream.size(); ++Cut) {
        SCOPED_TRACE("cut at " + std::to_string(Cut));
        TLineBuffer Buffer;
        const TLines Lines = FeedAndDrain(
            Buffer, {Case.Stream.substr(0, Cut), Case.Stream.substr(Cut)}, Case.Convert);
        EXPECT_EQ(Lines, Case.Lines);
        EXPECT_TRUE(Buffer.Empty());
    }
}

TEST_P(SplitStream, TwoCutsAtEveryPairOfBytes)
{
    const TStreamCase &Case = GetParam();
    const std::string &S = Case.Stream;
    for (std::size_t First = 0; First <= S.size(); ++First) {
        for (std::size_t Second = First; Second <= S.size(); ++Second) {
            SCOPED_TRACE("cuts at " + std::to_string(First) + "," + std::to_string(Second));
            TLineBuffer Buffer;
            const TLines Lines = FeedAndDrain(
                Buffer, {S.substr(0, First), S.substr(First, Second - First), S.substr(Second)},
                Case.Convert);
            ASSERT_EQ(Lines, Case.Lines);
        }
    }
}

TEST_P(SplitStream, ByteByByte)
{
    const TStreamCase &Case = GetParam();
    std::vector<std::string> Pieces;
    for (char C : Case.Stream)
        Pieces.emplace_back(1, C);
    TLineBuffer Buffer;
    EXPECT_EQ(FeedAndDrain(Buffer, Pieces, Case.Convert), Case.Lines);
    EXPECT_TRUE(Buffer.Empty());
}

TEST_P(SplitStream, AllLinesInOneRead)
{
    const TStreamCase &Case = GetParam();
    TLineBuffer Buffer;
    EXPECT_EQ(FeedAndDrain(Buffer, {Case.Stream}, Case.Convert), Case.Lines);
}

INSTANTIATE_TEST_SUITE_P(Table, SplitStream, testing::ValuesIn(StreamCases),
                         [](const testing::TestParamInfo<TStreamCase> &Info) { return Info.param.Name; });

TEST(LineBuffer, LoneCrAtEndDropsLfOfNextData)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\r");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Append("\nxyz");
    EXPECT_EQ(Buffer.Size(), 3u);
    EXPECT_EQ(Buffer.TakeAll(), "xyz");
}

TEST(LineBuffer, LoneLfAtEndDropsCrOfNextData)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\n");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Append("\rxyz\n");
    EXPECT_EQ(Buffer.TakeLine(true), "xyz");
}

TEST(LineBuffer, SameByteAgainIsANewLineEnd)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\r");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Append("\rnext\r\n");
    EXPECT_EQ(Buffer.TakeLine(true), "");
    EXPECT_EQ(Buffer.TakeLine(true), "next");
}

TEST(LineBuffer, OnlyTheFirstByteOfTheNextDataIsDropped)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\r");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Append("x");
    Buffer.Append("\n");
    EXPECT_EQ(Buffer.TakeLine(true), "x");
}

TEST(LineBuffer, NothingIsRememberedWhenMoreBytesFollowTheLoneCr)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\rx");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Append("\ny\n");
    EXPECT_EQ(Buffer.TakeLine(true), "x");
    EXPECT_EQ(Buffer.TakeLine(true), "y");
}

TEST(LineBuffer, EmptyAppendKeepsTheRememberedCr)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\r");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Append("");
    EXPECT_EQ(Buffer.TakeAll(), "");
    Buffer.Append("\nz");
    EXPECT_EQ(Buffer.TakeAll(), "z");
}

TEST(LineBuffer, DroppedPartnerAloneLeavesNothing)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\r");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Append("\n");
    EXPECT_TRUE(Buffer.Empty());
    EXPECT_FALSE(Buffer.HasLine(true));
}

TEST(LineBuffer, ClearForgetsTheRememberedCr)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\r");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Clear();
    Buffer.Append("\nq");
    EXPECT_EQ(Buffer.TakeLine(true), "");
    EXPECT_EQ(Buffer.TakeAll(), "q");
}

TEST(LineBuffer, PlainModeRemembersNothing)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\n");
    EXPECT_EQ(Buffer.TakeLine(false), "abc");
    Buffer.Append("\rx\n");
    EXPECT_EQ(Buffer.TakeLine(false), "\rx");
}

TEST(LineBuffer, ModeChangeRescansForCr)
{
    TLineBuffer Buffer;
    Buffer.Append("ab\rcd");
    // The plain search passes the CR; the converting one must still see it.
    EXPECT_FALSE(Buffer.HasLine(false));
    EXPECT_TRUE(Buffer.HasLine(true));
    EXPECT_EQ(Buffer.TakeLine(true), "ab");
    EXPECT_EQ(Buffer.TakeAll(), "cd");
}

TEST(LineBuffer, SearchResumesCorrectlyAsDataGrows)
{
    TLineBuffer Buffer;
    Buffer.Append("abc");
    EXPECT_FALSE(Buffer.HasLine(true));
    Buffer.Append("def");
    EXPECT_FALSE(Buffer.HasLine(false));
    Buffer.Append("\rghi\n");
    EXPECT_EQ(Buffer.TakeLine(false), "abcdef\rghi");
}

struct TBoundCase {
    const char *Name;
    std::string Input;
    bool Convert;
    bool Overlong;
    std::optional<std::string> Line;
};

class Bound : public testing::TestWithParam<TBoundCase> {};

TEST_P(Bound, LongLinesAreNeverHandedOutAsLines)
{
    const TBoundCase &Case = GetParam();
    TLineBuffer Buffer(8);
    Buffer.Append(Case.Input);
    EXPECT_EQ(Buffer.Overlong(Case.Convert), Case.Overlong);
    EXPECT_EQ(Buffer.HasLine(Case.Convert), Case.Line.has_value());
    EXPECT_EQ(Buffer.TakeLine(Case.Convert), Case.Line);
    if (!Case.Line) {
        // Nothing is lost: the unterminated path takes every byte.
        EXPECT_EQ(Buffer.TakeAll(), Case.Input);
    }
}

const TBoundCase BoundCases[] = {
    {"AtBoundWithLf", "12345678\n", false, false, "12345678"},
    {"PastBoundWithLf", "123456789\n", false, true, std::nullopt},
    {"AtBoundNoEnd", "12345678", false, false, std::nullopt},
    {"PastBoundNoEnd", "123456789", false, true, std::nullopt},
    {"AtBoundWithCr", "12345678\r", true, false, "12345678"},
    {"PastBoundWithCrLf", "123456789\r\n", true, true, std::nullopt},
    {"PlainCountsTheCrBeforeLf", "12345678\r\n", false, true, std::nullopt},
    {"PlainCrLfWithinBound", "1234567\r\n", false, false, "1234567"},
    {"ShortLineBeforeLongOne", "12\n3456789012", false, false, "12"},
};

INSTANTIATE_TEST_SUITE_P(Table, Bound, testing::ValuesIn(BoundCases),
                         [](const testing::TestParamInfo<TBoundCase> &Info) { return Info.param.Name; });

TEST(LineBuffer, UnboundedByDefault)
{
    TLineBuffer Buffer;
    const std::string Long(200000, 'x');
    Buffer.Append(Long);
    EXPECT_FALSE(Buffer.Overlong(true));
    Buffer.Append("\n");
    EXPECT_EQ(Buffer.TakeLine(true), Long);
}

TEST(LineBuffer, ReserveAndCommitAddOnlyCommittedBytes)
{
    TLineBuffer Buffer;
    char *Room = Buffer.Reserve(100);
    std::memcpy(Room, "ab\ncd-not-committed", 19);
    Buffer.Commit(5);
    EXPECT_EQ(Buffer.Size(), 5u);
    EXPECT_EQ(Buffer.TakeLine(false), "ab");
    EXPECT_EQ(Buffer.TakeAll(), "cd");
}

// --- TakeHead: how an over-long line is cut at the bound ----------------

TEST(LineBuffer, TakeHeadHandsOutFrontBytesAsTheyAre)
{
    TLineBuffer Buffer;
    Buffer.Append("ab\r\ncd");
    EXPECT_EQ(Buffer.TakeHead(0), "");
    EXPECT_EQ(Buffer.Size(), 6u);
    // Line ends are bytes like any other here.
    EXPECT_EQ(Buffer.TakeHead(4), "ab\r\n");
    EXPECT_EQ(Buffer.TakeHead(100), "cd");
    EXPECT_TRUE(Buffer.Empty());
    EXPECT_EQ(Buffer.TakeHead(5), "");
}

class CutAtBound : public testing::TestWithParam<bool> {};

// The search for a line end had gone past the front of the over-long line;
// after the cut it must start again at the new front, or the line end just
// behind the cut would be missed.
TEST_P(CutAtBound, LinesBehindTheCutStayLines)
{
    const bool Convert = GetParam();
    TLineBuffer Buffer(8);
    Buffer.Append("123456789a\r\nb\r\nc");
    EXPECT_TRUE(Buffer.Overlong(Convert));
    EXPECT_EQ(Buffer.TakeLine(Convert), std::nullopt);
    EXPECT_EQ(Buffer.TakeHead(8), "12345678");
    EXPECT_FALSE(Buffer.Overlong(Convert));
    EXPECT_EQ(Buffer.TakeLine(Convert), "9a");
    EXPECT_EQ(Buffer.TakeLine(Convert), "b");
    EXPECT_EQ(Buffer.TakeLine(Convert), std::nullopt);
    EXPECT_EQ(Buffer.TakeAll(), "c");
}

TEST_P(CutAtBound, UnendedDataIsCutAgainAsItGrows)
{
    const bool Convert = GetParam();
    TLineBuffer Buffer(8);
    Buffer.Append("aaaaaaaab");
    ASSERT_TRUE(Buffer.Overlong(Convert));
    EXPECT_EQ(Buffer.TakeHead(8), "aaaaaaaa");
    EXPECT_FALSE(Buffer.Overlong(Convert));
    Buffer.Append("bbbbbbbbc");
    ASSERT_TRUE(Buffer.Overlong(Convert));
    EXPECT_EQ(Buffer.TakeHead(8), "bbbbbbbb");
    Buffer.Append("\n");
    EXPECT_EQ(Buffer.TakeLine(Convert), "bc");
    EXPECT_TRUE(Buffer.Empty());
}

INSTANTIATE_TEST_SUITE_P(Mode, CutAtBound, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &Info) {
                             return std::string(Info.param ? "Convert" : "Plain");
                         });

// Lines of every length around the bound, in pieces of every size, drained
// the way a connection window drains them: lines while there are any, a cut
// at the bound while the first line is over-long. Every byte comes out once,
// in order, and nothing handed out is longer than the bound.
TEST(LineBuffer, CuttingAtTheBoundLosesAndReordersNothing)
{
    constexpr std::size_t Bound = 64;
    std::mt19937 Random(4711);
    for (const bool Convert : {false, true}) {
        SCOPED_TRACE(Convert ? "convert" : "plain");
        const std::string End = Convert ? "\r\n" : "\n";
        std::string Stream;
        for (int I = 0; I < 2000; ++I) {
            const std::size_t Length = Random() % (3 * Bound + 2);
            for (std::size_t J = 0; J < Length; ++J)
                Stream += static_cast<char>('a' + (I + J) % 26);
            Stream += End;
        }
        Stream += "unended";

        TLineBuffer Buffer(Bound);
        std::string Out;
        std::size_t Longest = 0;
        for (std::size_t At = 0; At < Stream.size();) {
            const std::size_t Length = 1 + Random() % (2 * Bound);
            Buffer.Append(std::string_view(Stream).substr(At, Length));
            At += Length;
            for (std::size_t Guard = 0; Guard <= Stream.size(); ++Guard) {
                if (std::optional<std::string> Line = Buffer.TakeLine(Convert)) {
                    Longest = std::max(Longest, Line->size());
                    Out += *Line + End;
                } else if (Buffer.Overlong(Convert)) {
                    const std::string Piece = Buffer.TakeHead(Bound);
                    ASSERT_EQ(Piece.size(), Bound);
                    Out += Piece;
                } else {
                    break;
                }
            }
        }
        Out += Buffer.TakeAll();
        EXPECT_LE(Longest, Bound);
        EXPECT_TRUE(Out == Stream) << "first difference at "
                                   << std::mismatch(Out.begin(), Out.end(), Stream.begin(), Stream.end()).first
                                          - Out.begin();
    }
}

// Many lines of varied length in pieces of varied size: makes the storage
// grow, slide down and wrap up repeatedly while lines are taken.
TEST(LineBuffer, LongStreamInRandomPiecesKeepsEveryByte)
{
    std::mt19937 Random(12345);
    TLines Expected;
    std::string Stream;
    for (int I = 0; I < 3000; ++I) {
        std::string Line(Random() % 300, static_cast<char>('a' + I % 26));
        Line += std::to_string(I);
        Expected.push_back(Line);
        Stream += Line + "\r\n";
    }
    std::vector<std::string> Pieces;
    for (std::size_t At = 0; At < Stream.size();) {
        const std::size_t Length = 1 + Random() % 7000;
        Pieces.push_back(Stream.substr(At, Length));
        At += Length;
    }
    for (bool Convert : {false, true}) {
        TLineBuffer Buffer;
        EXPECT_EQ(FeedAndDrain(Buffer, Pieces, Convert), Expected);
        EXPECT_TRUE(Buffer.Empty());
    }
}

} // namespace
