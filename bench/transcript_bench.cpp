// What the transcript model and its renderings cost, next to references
// measured in the same run:
//   memory:  100,000 lines of 40 bytes in TTranscript, as heap in use and as
//            the model's own count, against the bytes themselves (the goal
//            is at most 3 times) and against one QByteArray per line in a
//            std::deque, as the model kept them before;
//   render:  one screen (50 lines) and all lines, as text and as hex, against
//            QString::fromUtf8 of the same bytes (a decode and nothing more),
//            and all lines also against joining ready-made strings as long
//            as the rendered ones (the cost of that much text on its own: a
//            dump is six times as long as its bytes, and where page faults
//            are dear, as in many virtual machines, that dominates);
//   append:  lines appended per second, against a std::deque of QByteArray.
// Rounds run every variant back to back; figures are medians over rounds.
#include "transcript.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct TSettings {
    int Lines = 100000;
    int Bytes = 40;
    int Rounds = 7;
    int Screen = 50;
};

void Usage(FILE *AOut)
{
    std::fprintf(AOut,
                 "usage: transcript_bench [--lines N] [--bytes N] [--rounds N] [--screen N]\n"
                 "  --lines N   lines in the transcript (100000)\n"
                 "  --bytes N   bytes per line, line end not counted (40)\n"
                 "  --rounds N  rounds of every timing; medians are printed (7)\n"
                 "  --screen N  lines of one screen (50)\n"
                 "Prints the model's memory against the bytes it holds, the time to render one\n"
                 "screen and all lines as text and as hex, and the append rate, each next to a\n"
                 "reference measured in the same run.\n");
}

bool ParseArgs(int argc, char **argv, TSettings &ASettings)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            std::exit(0);
        }
        int *target = arg == "--lines"  ? &ASettings.Lines
                    : arg == "--bytes"  ? &ASettings.Bytes
                    : arg == "--rounds" ? &ASettings.Rounds
                    : arg == "--screen" ? &ASettings.Screen
                                        : nullptr;
        if (!target || i + 1 >= argc)
            return false;
        char *end = nullptr;
        const long value = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || value < 1 || value > 100000000)
            return false;
        *target = static_cast<int>(value);
    }
    return true;
}

std::size_t HeapInUse()
{
    malloc_trim(0);
    // Large blocks (the 256 KiB chunks among them) are mapped apart from
    // the heap proper.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    return AValues[AValues.size() / 2];
}

double MillisecondsOf(const std::function<void()> &AWork)
{
    QElapsedTimer clock;
    clock.start();
    AWork();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Printable ASCII, as most lines are; or a mix of UTF-8, controls and bytes
// that are not UTF-8, which takes every path of the text rendering.
std::vector<QByteArray> MakeLines(const TSettings &ASettings, bool AMixed)
{
    std::vector<QByteArray> lines;
    lines.reserve(static_cast<std::size_t>(ASettings.Lines));
    const char *mixed[] = {"a", "b", " ", "\xC3\xA9", "\x1B", "\xFF", "\t", "\xE2\x80\x8B", "z", "0"};
    unsigned seed = 12345;
    for (int i = 0; i < ASettings.Lines; ++i) {
        QByteArray line;
        line.reserve(ASettings.Bytes);
        while (line.size() < ASettings.Bytes) {
            seed = seed * 1103515245u + 12345u;
            if (AMixed)
                line += mixed[(seed >> 16) % 10];
            else
                line += static_cast<char>(0x20 + (seed >> 16) % 95);
        }
        line.truncate(ASettings.Bytes);
        lines.push_back(line);
    }
    return lines;
}

// The model as it was: one heap string per line.
struct TOldLine {
    TLineKind Kind;
    qint64 TimeMs;
    QByteArray Bytes;
};

void Memory(const TSettings &ASettings, const std::vector<QByteArray> &ALines)
{
    const double held = static_cast<double>(ASettings.Lines) * ASettings.Bytes;
    std::size_t modelHeap = 0;
    std::size_t modelOwn = 0;
    {
        const std::size_t before = HeapInUse();
        auto transcript = std::make_unique<TTranscript>(ASettings.Lines);
        for (int i = 0; i < ASettings.Lines; ++i)
            transcript->Append(TLineKind::Received, 1700000000000 + i, ALines[static_cast<std::size_t>(i)],
                               TLineEnd::CRLF);
        modelHeap = HeapInUse() - before;
        modelOwn = transcript->MemoryBytes();
    }
    std::size_t oldHeap = 0;
    {
        const std::size_t before = HeapInUse();
        auto old = std::make_unique<std::deque<TOldLine>>();
        for (int i = 0; i < ASettings.Lines; ++i) {
            const QByteArray &line = ALines[static_cast<std::size_t>(i)];
            // A copy of its own, as a line received from the socket was.
            old->push_back({TLineKind::Received, i, QByteArray(line.constData(), line.size())});
        }
        oldHeap = HeapInUse() - before;
    }
    std::printf("memory: %d lines of %d bytes (%.2f MB of bytes)\n", ASettings.Lines, ASettings.Bytes, held / 1e6);
    std::printf("  model, heap in use     %8.2f MB  %.2f x the bytes  (goal <= 3)\n", modelHeap / 1e6,
                modelHeap / held);
    std::printf("  model, its own count   %8.2f MB  %.2f x the bytes\n", modelOwn / 1e6, modelOwn / held);
    std::printf("  one QByteArray a line  %8.2f MB  %.2f x the bytes  (model: %.2f x of it)\n", oldHeap / 1e6,
                oldHeap / held, static_cast<double>(modelHeap) / static_cast<double>(oldHeap));
}

void Rendering(const TSettings &ASettings, const std::vector<QByteArray> &ALines, const char *AName)
{
    TTranscript transcript(ASettings.Lines);
    for (int i = 0; i < ASettings.Lines; ++i)
        transcript.Append(TLineKind::Received, 1700000000000 + i * 7, ALines[static_cast<std::size_t>(i)],
                          TLineEnd::CRLF);
    const int screen = std::min(ASettings.Screen, ASettings.Lines);
    const int screenFrom = ASettings.Lines - screen;
    // Enough screens in a row to be timed well.
    const int screens = std::max(1, 200000 / std::max(1, screen * ASettings.Bytes / 40));

    std::vector<double> decodeScreen, textScreen, hexScreen, decodeAll, textAll, hexAll, textFill, hexFill;
    // Strings as long as each line's renderings, made beforehand.
    const qsizetype textLength = RenderLine(transcript.At(0)).size();
    const qsizetype hexLength = RenderLine(transcript.At(0), {true, true}).size();
    const auto fill = [&transcript](qsizetype ALength) {
        const QString ready(ALength, QLatin1Char('x'));
        QString all;
        for (int i = 0; i < transcript.Size(); ++i) {
            if (i > 0)
                all += QLatin1Char('\n');
            all += ready;
        }
        return all.size();
    };
    qsizetype sink = 0;
    for (int round = 0; round < ASettings.Rounds; ++round) {
        decodeScreen.push_back(MillisecondsOf([&] {
                                   for (int s = 0; s < screens; ++s)
                                       for (int i = screenFrom; i < ASettings.Lines; ++i)
                                           sink += QString::fromUtf8(transcript.At(i).Bytes).size();
                               })
                               / screens);
        textScreen.push_back(MillisecondsOf([&] {
                                 for (int s = 0; s < screens; ++s)
                                     for (int i = screenFrom; i < ASettings.Lines; ++i)
                                         sink += RenderLook(transcript.At(i)).Text.size();
                             })
                             / screens);
        hexScreen.push_back(MillisecondsOf([&] {
                                for (int s = 0; s < screens; ++s)
                                    for (int i = screenFrom; i < ASettings.Lines; ++i)
                                        sink += RenderLook(transcript.At(i), {true, true}).Text.size();
                            })
                            / screens);
        decodeAll.push_back(MillisecondsOf([&] {
            QString all;
            for (int i = 0; i < transcript.Size(); ++i) {
                if (i > 0)
                    all += QLatin1Char('\n');
                all += QString::fromUtf8(transcript.At(i).Bytes);
            }
            sink += all.size();
        }));
        textAll.push_back(MillisecondsOf([&] { sink += transcript.Render({}).size(); }));
        hexAll.push_back(MillisecondsOf([&] { sink += transcript.Render({true, true}).size(); }));
        textFill.push_back(MillisecondsOf([&] { sink += fill(textLength); }));
        hexFill.push_back(MillisecondsOf([&] { sink += fill(hexLength); }));
    }
    const double screenRef = Median(decodeScreen);
    const double allRef = Median(decodeAll);
    std::printf("render, %s lines of %d bytes (reference: QString::fromUtf8 of the same bytes)\n", AName,
                ASettings.Bytes);
    std::printf("  one screen of %d lines: decode %.4f ms, text %.4f ms (%.2f x), hex with times %.4f ms (%.2f x)\n",
                screen, screenRef, Median(textScreen), Median(textScreen) / screenRef, Median(hexScreen),
                Median(hexScreen) / screenRef);
    std::printf("  all %d lines: decode %.1f ms, text %.1f ms (%.2f x), hex with times %.1f ms (%.2f x)\n",
                ASettings.Lines, allRef, Median(textAll), Median(textAll) / allRef, Median(hexAll),
                Median(hexAll) / allRef);
    std::printf("  all %d lines against joining strings of their length: text %.2f x (%.1f ms), "
                "hex with times %.2f x (%.1f ms, %lld characters a line)\n",
                ASettings.Lines, Median(textAll) / Median(textFill), Median(textFill),
                Median(hexAll) / Median(hexFill), Median(hexFill), static_cast<long long>(hexLength));
    if (sink == 42)
        std::printf(" ");
}

void Appending(const TSettings &ASettings, const std::vector<QByteArray> &ALines)
{
    std::vector<double> model, old;
    for (int round = 0; round < ASettings.Rounds; ++round) {
        // Twice the cap, so that half the appends also drop the oldest line.
        TTranscript transcript(ASettings.Lines / 2);
        model.push_back(MillisecondsOf([&] {
            for (int i = 0; i < ASettings.Lines; ++i)
                transcript.Append(TLineKind::Received, i, ALines[static_cast<std::size_t>(i)], TLineEnd::CRLF);
        }));
        std::deque<TOldLine> lines;
        old.push_back(MillisecondsOf([&] {
            for (int i = 0; i < ASettings.Lines; ++i) {
                const QByteArray &line = ALines[static_cast<std::size_t>(i)];
                lines.push_back({TLineKind::Received, i, QByteArray(line.constData(), line.size())});
                if (lines.size() > static_cast<std::size_t>(ASettings.Lines / 2))
                    lines.pop_front();
            }
        }));
    }
    const double lines = ASettings.Lines;
    std::printf("append: %d lines of %d bytes into a transcript capped at %d\n", ASettings.Lines, ASettings.Bytes,
                ASettings.Lines / 2);
    std::printf("  model %.2f M lines/s, one QByteArray a line %.2f M lines/s (model: %.2f x its rate)\n",
                lines / Median(model) / 1e3, lines / Median(old) / 1e3, Median(old) / Median(model));
}

} // namespace

int main(int argc, char **argv)
{
    TSettings settings;
    if (!ParseArgs(argc, argv, settings)) {
        Usage(stderr);
        return 2;
    }
    const std::vector<QByteArray> ascii = MakeLines(settings, false);
    const std::vector<QByteArray> mixed = MakeLines(settings, true);
    Memory(settings, ascii);
    Rendering(settings, ascii, "ASCII");
    Rendering(settings, mixed, "mixed (UTF-8, controls, invalid bytes)");
    Appending(settings, ascii);
    return 0;
}
