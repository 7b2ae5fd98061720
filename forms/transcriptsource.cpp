/*
 * Changes the transcript first, then passes the resulting counts to the line view that shows it,
 * so the two stay in step.
 */
#include "transcriptsource.h"

#include "lineview.h"

TLineLook TLogSource::Look(int ALine) const
{
    TLineLook look = RenderLook(FModel.At(ALine));
    // Every role but Error, notes included, is drawn as Plain.
    if (look.Role != TLineRole::Error)
        look.Role = TLineRole::Plain;
    return look;
}

void ShowChange(TLineView &AView, const TTranscriptChange &AChange)
{
    if (AChange.Reset) {
        AView.LinesReset();
        return;
    }
    AView.LinesAppended(AChange.Added);
    AView.LinesDropped(AChange.Dropped);
    // A negative index means that no existing line changed.
    if (AChange.Changed >= 0)
        AView.LinesChanged(AChange.Changed, 1);
}

void AppendShown(TTranscript &AModel, TLineView &AView, const TTranscriptLine &ALine)
{
    ShowChange(AView, AppendCounted(AModel, ALine));
}

void ShowOpen(TTranscript &AModel, TLineView &AView, qint64 ATimeMs, QByteArrayView ABytes)
{
    ShowChange(AView, SetOpenCounted(AModel, ATimeMs, ABytes));
}
