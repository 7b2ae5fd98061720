#include "transcriptsource.h"

#include "lineview.h"

TLineLook TLogSource::Look(int ALine) const
{
    TLineLook look = RenderLook(FModel.At(ALine));
    if (look.Role != TLineRole::Error)
        look.Role = TLineRole::Plain;
    return look;
}

namespace {

// Runs AChange on AModel and tells AView what it did.
template <typename F> void DoShown(TTranscript &AModel, TLineView &AView, F &&AChange)
{
    const int size = AModel.Size();
    const qint64 dropped = AModel.DroppedLines();
    const bool open = AModel.HasOpen();
    AChange();
    const int gone = static_cast<int>(AModel.DroppedLines() - dropped);
    // A line too long for one entry is kept as several.
    AView.LinesAppended(AModel.Size() - size + gone);
    AView.LinesDropped(gone);
    // Where the open line stood, another line may stand now: the open one
    // ended, or one came before it.
    if (open && size - 1 - gone >= 0)
        AView.LinesChanged(size - 1 - gone, 1);
}

} // namespace

void AppendShown(TTranscript &AModel, TLineView &AView, const TTranscriptLine &ALine)
{
    DoShown(AModel, AView, [&] { AModel.Append(ALine); });
}

void ShowOpen(TTranscript &AModel, TLineView &AView, qint64 ATimeMs, QByteArrayView ABytes)
{
    DoShown(AModel, AView, [&] { AModel.SetOpen(ATimeMs, ABytes); });
}
