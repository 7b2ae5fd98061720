#include "linebuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using TLines = std::vector<std::string>;
using TEnds = std::vector<TLineEnd>;

const TLineEnd None = TLineEnd::None;
const TLineEnd CR = TLineEnd::CR;
const TLineEnd LF = TLineEnd::LF;
const TLineEnd CRLF = TLineEnd::CRLF;
const TLineEnd LFCR = TLineEnd::LFCR;

// The ends of the lines DrainLines would take, taken the same way.
TEnds DrainEnds(TLineBuffer &Buffer, bool Convert)
{
    TEnds Ends;
    const std::size_t MaxTakes = Buffer.Size() + 1;
    for (std::size_t I = 0; I < MaxTakes; ++I) {
        TLineEnd End = LFCR;
        if (!Buffer.TakeLine(Convert, &End)) {
            EXPECT_EQ(End, None);
            break;
        }
        Ends.push_back(End);
    }
    return Ends;
}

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
    TEnds Ends;        // the line end each line was handed out with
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

TEST_P(LineEnds, TellsTheEndOfEachLine)
{
    const TLineCase &Case = GetParam();
    TLineBuffer Buffer;
    Buffer.Append(Case.Input);
    EXPECT_EQ(DrainEnds(Buffer, Case.Convert), Case.Ends);
    // One read holds every partner: none comes late.
    EXPECT_EQ(Buffer.TakePartner(), None);
}

const TLineCase LineCases[] = {
    {"ConvertCrLf", "abc\r\n", true, {"abc"}, "", {CRLF}},
    {"ConvertLfCr", "abc\n\r", true, {"abc"}, "", {LFCR}},
    {"ConvertLf", "abc\n", true, {"abc"}, "", {LF}},
    {"ConvertCr", "abc\r", true, {"abc"}, "", {CR}},
    {"ConvertNoEnd", "abc", true, {}, "abc", {}},
    {"ConvertEmptyLine", "\r\n", true, {""}, "", {CRLF}},
    {"ConvertCrCrIsTwoEnds", "a\r\rb", true, {"a", ""}, "b", {CR, CR}},
    {"ConvertLfLfIsTwoEnds", "a\n\nb", true, {"a", ""}, "b", {LF, LF}},
    {"ConvertPairsAreGreedy", "a\r\n\rb", true, {"a", ""}, "b", {CRLF, CR}},
    {"ConvertLfCrThenLfCr", "a\n\r\n\rb", true, {"a", ""}, "b", {LFCR, LFCR}},
    {"ConvertSeveralLines", "one\r\ntwo\nthree\rfour\n\r", true, {"one", "two", "three", "four"}, "", {CRLF, LF, CR, LFCR}},
    {"ConvertKeepsRest", "one\r\ntw", true, {"one"}, "tw", {CRLF}},
    {"PlainCrLf", "abc\r\n", false, {"abc"}, "", {CRLF}},
    {"PlainLf", "abc\n", false, {"abc"}, "", {LF}},
    {"PlainLoneCrIsContent", "abc\r", false, {}, "abc\r", {}},
    {"PlainLfCrLeavesCr", "abc\n\r", false, {"abc"}, "\r", {LF}},
    {"PlainInnerCrKept", "a\rb\n", false, {"a\rb"}, "", {LF}},
    {"PlainOnlyOneCrStripped", "abc\r\r\n", false, {"abc\r"}, "", {CRLF}},
    {"PlainEmptyLine", "\n", false, {""}, "", {LF}},
    {"PlainEmptyCrLfLine", "\r\n", false, {""}, "", {CRLF}},
    {"PlainSeveralLines", "one\r\ntwo\nthree", false, {"one", "two"}, "three", {CRLF, LF}},
    {"PlainBinaryContent", std::string("a\0b\n", 4), false, {std::string("a\0b", 3)}, "", {LF}},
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
    TLineEnd End = None;
    EXPECT_EQ(Buffer.TakeLine(true, &End), "abc");
    EXPECT_EQ(End, CR);
    EXPECT_EQ(Buffer.TakePartner(), None);
    Buffer.Append("\nxyz");
    EXPECT_EQ(Buffer.Size(), 3u);
    // The line's end was CR LF after all: told once.
    EXPECT_EQ(Buffer.TakePartner(), CRLF);
    EXPECT_EQ(Buffer.TakePartner(), None);
    EXPECT_EQ(Buffer.TakeAll(), "xyz");
}

TEST(LineBuffer, LoneLfAtEndDropsCrOfNextData)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\n");
    TLineEnd End = None;
    EXPECT_EQ(Buffer.TakeLine(true, &End), "abc");
    EXPECT_EQ(End, LF);
    Buffer.Append("\rxyz\n");
    EXPECT_EQ(Buffer.TakePartner(), LFCR);
    EXPECT_EQ(Buffer.TakeLine(true, &End), "xyz");
    EXPECT_EQ(End, LF);
}

TEST(LineBuffer, SameByteAgainIsANewLineEnd)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\r");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Append("\rnext\r\n");
    EXPECT_EQ(Buffer.TakePartner(), None);
    EXPECT_EQ(Buffer.TakeLine(true), "");
    EXPECT_EQ(Buffer.TakeLine(true), "next");
}

// The hot path's form tells the same ends as the optional's.
TEST(LineBuffer, TakeLineWithTakenTellsTheEnd)
{
    for (const bool Convert : {false, true}) {
        TLineBuffer Buffer;
        Buffer.Append("a\r\nb\nc");
        bool Taken = false;
        TLineEnd End = None;
        EXPECT_EQ(Buffer.TakeLine(Convert, Taken, End), "a");
        EXPECT_TRUE(Taken);
        EXPECT_EQ(End, CRLF);
        EXPECT_EQ(Buffer.TakeLine(Convert, Taken, End), "b");
        EXPECT_EQ(End, LF);
        EXPECT_EQ(Buffer.TakeLine(Convert, Taken, End), "");
        EXPECT_FALSE(Taken);
        EXPECT_EQ(End, None);
    }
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
    // Nothing to hand out, but the byte is accounted for.
    EXPECT_EQ(Buffer.TakePartner(), CRLF);
}

TEST(LineBuffer, PartnerThroughReserveAndCommit)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\n");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    char *Room = Buffer.Reserve(64);
    std::memcpy(Room, "\rz", 2);
    Buffer.Commit(2);
    EXPECT_EQ(Buffer.TakePartner(), LFCR);
    EXPECT_EQ(Buffer.TakeAll(), "z");
}

TEST(LineBuffer, ClearForgetsTheRememberedCr)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\r");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Clear();
    Buffer.Append("\nq");
    EXPECT_EQ(Buffer.TakePartner(), None);
    EXPECT_EQ(Buffer.TakeLine(true), "");
    EXPECT_EQ(Buffer.TakeAll(), "q");
}

TEST(LineBuffer, ClearForgetsAPartnerNotTakenYet)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\r");
    EXPECT_EQ(Buffer.TakeLine(true), "abc");
    Buffer.Append("\n");
    Buffer.Clear();
    EXPECT_EQ(Buffer.TakePartner(), None);
}

TEST(LineBuffer, PlainModeRemembersNothing)
{
    TLineBuffer Buffer;
    Buffer.Append("abc\n");
    EXPECT_EQ(Buffer.TakeLine(false), "abc");
    Buffer.Append("\rx\n");
    EXPECT_EQ(Buffer.TakePartner(), None);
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

// --- Every byte accounted for -------------------------------------------

// What a reader that keeps every byte sees: lines with their ends, pieces
// without, and the late partners completing the end of the line before.
struct TItem {
    std::string Bytes;
    TLineEnd End;
};

std::string Joined(const std::vector<TItem> &Items)
{
    std::string All;
    for (const TItem &Item : Items)
        All += Item.Bytes + std::string(LineEndBytes(Item.End));
    return All;
}

// Takes what the buffer holds as a connection window does: first the late
// partner, then lines while there are any, a cut at the bound while the
// first line is over-long. False (with a failed expectation) when a partner
// comes with no lone end before it to complete.
bool Drain(TLineBuffer &Buffer, bool Convert, std::vector<TItem> &Items)
{
    if (const TLineEnd Joined = Buffer.TakePartner(); Joined != None) {
        const TLineEnd Lone = Joined == CRLF ? CR : LF;
        if (Items.empty() || Items.back().End != Lone) {
            ADD_FAILURE() << "a partner without a lone line end before it";
            return false;
        }
        Items.back().End = Joined;
    }
    for (std::size_t Guard = 0; Guard <= Buffer.Size(); ++Guard) {
        TLineEnd End = None;
        if (std::optional<std::string> Line = Buffer.TakeLine(Convert, &End)) {
            // A line never holds a byte of the kind that ends one.
            const char *Enders = Convert ? "\r\n" : "\n";
            EXPECT_EQ(Line->find_first_of(Enders), std::string::npos);
            EXPECT_NE(End, None);
            Items.push_back({std::move(*Line), End});
        } else if (Buffer.Overlong(Convert)) {
            Items.push_back({Buffer.TakeHead(Buffer.MaxLine()), None});
        } else {
            break;
        }
    }
    return true;
}

struct TReconstructCase {
    const char *Name;
    bool Convert;
    std::size_t Bound;
};

class Reconstruct : public testing::TestWithParam<TReconstructCase> {};

// Streams rich in line ends, cut into reads at random places (empty reads
// and single bytes included), taken at random moments: the items with their
// ends, late partners added, give back exactly the stream.
TEST_P(Reconstruct, ItemsAndEndsGiveBackEveryByte)
{
    const TReconstructCase &Case = GetParam();
    std::mt19937 Random(20240601);
    const char Alphabet[] = {'\r', '\n', '\r', '\n', 'a', 'b', '\0', '\x1b', '\xff', ' '};
    for (int Round = 0; Round < 400; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        std::string Stream;
        const std::size_t Length = Random() % 200;
        for (std::size_t I = 0; I < Length; ++I)
            Stream += Alphabet[Random() % sizeof(Alphabet)];

        TLineBuffer Buffer(Case.Bound);
        std::vector<TItem> Items;
        for (std::size_t At = 0; At <= Stream.size();) {
            const std::size_t Cut = std::min<std::size_t>(Random() % 6, Stream.size() - At);
            Buffer.Append(std::string_view(Stream).substr(At, Cut));
            At += Cut;
            // Taking after some reads only: lines pile up, as in a busy turn.
            if (Random() % 3 != 0 && !Drain(Buffer, Case.Convert, Items))
                return;
            if (At == Stream.size())
                break;
        }
        if (!Drain(Buffer, Case.Convert, Items))
            return;
        Items.push_back({Buffer.TakeAll(), None});
        const std::string Out = Joined(Items);
        ASSERT_TRUE(Out == Stream) << "first difference at "
                                   << std::mismatch(Out.begin(), Out.end(), Stream.begin(), Stream.end()).first
                                          - Out.begin();
    }
}

const TReconstructCase ReconstructCases[] = {
    {"Convert", true, TLineBuffer::NoLimit},
    {"Plain", false, TLineBuffer::NoLimit},
    {"ConvertBound8", true, 8},
    {"PlainBound8", false, 8},
};

INSTANTIATE_TEST_SUITE_P(Mode, Reconstruct, testing::ValuesIn(ReconstructCases),
                         [](const testing::TestParamInfo<TReconstructCase> &Info) { return Info.param.Name; });

// A CR LF cut between the CR and the LF at every read boundary of a long
// stream: each line still comes out once, with the end CR LF.
TEST(LineBuffer, CrLfCutAtEveryBoundaryEndsEveryLineCrLf)
{
    std::string Stream;
    for (int I = 0; I < 50; ++I)
        Stream += "line" + std::to_string(I) + "\r\n";
    TLineBuffer Buffer;
    std::vector<TItem> Items;
    std::size_t From = 0;
    for (std::size_t Cr = Stream.find('\r'); Cr != std::string::npos; Cr = Stream.find('\r', Cr + 1)) {
        Buffer.Append(std::string_view(Stream).substr(From, Cr + 1 - From));
        From = Cr + 1;
        ASSERT_TRUE(Drain(Buffer, true, Items));
    }
    Buffer.Append(std::string_view(Stream).substr(From));
    ASSERT_TRUE(Drain(Buffer, true, Items));
    ASSERT_EQ(Items.size(), 50u);
    for (const TItem &Item : Items)
        EXPECT_EQ(Item.End, CRLF) << Item.Bytes;
    EXPECT_EQ(Joined(Items), Stream);
}

} // namespace
