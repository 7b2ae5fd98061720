#include "transcriptsource.h"

#include "lineview.h"

TLineLook TLogSource::Look(int ALine) const
{
    TLineLook look = RenderLook(FModel.At(ALine));
    if (look.Role != TLineRole::Error)
        look.Role = TLineRole::Plain;
    return look;
}

void AppendShown(TTranscript &AModel, TLineView &AView, const TTranscriptLine &ALine)
{
    const int size = AModel.Size();
    const qint64 dropped = AModel.DroppedLines();
    AModel.Append(ALine);
    const int gone = static_cast<int>(AModel.DroppedLines() - dropped);
    // A line too long for one entry is kept as several.
    AView.LinesAppended(AModel.Size() - size + gone);
    AView.LinesDropped(gone);
}
