// The models of the windows as line views read them: a connection window's
// transcript rendered with the window's switches, and the main window's log.
// A line is rendered only when the view asks for it (the lines in view), so
// a switch shows 100,000 lines anew at the cost of a screenful.
#pragma once

#include "linesource.h"
#include "transcript.h"

class TLineView;

class TTranscriptSource : public TLineSource {
public:
    explicit TTranscriptSource(const TTranscript &AModel) : FModel(AModel) {}

    // The view must be told (LinesReset) once the switches changed.
    void SetOptions(const TTranscriptOptions &AOptions) { FOptions = AOptions; }
    TTranscriptOptions Options() const { return FOptions; }

    int LineCount() const override { return FModel.Size(); }
    TLineLook Look(int ALine) const override { return RenderLook(FModel.At(ALine), FOptions); }

private:
    const TTranscript &FModel;
    TTranscriptOptions FOptions;
};

// A log of the window's own messages: Note lines in the normal text colour,
// Error lines in the error colour.
class TLogSource : public TLineSource {
public:
    explicit TLogSource(const TTranscript &AModel) : FModel(AModel) {}

    int LineCount() const override { return FModel.Size(); }
    TLineLook Look(int ALine) const override;

private:
    const TTranscript &FModel;
};

// Tells AView, which shows the transcript, what a change did to it.
void ShowChange(TLineView &AView, const TTranscriptChange &AChange);
// Appends ALine to AModel and tells AView, which shows AModel, what changed:
// the lines added, those the cap dropped, and the last line when it was the
// open one (ended in place, or moved down by the line that came before it).
void AppendShown(TTranscript &AModel, TLineView &AView, const TTranscriptLine &ALine);
// The same for the open line (TTranscript::SetOpen): added once, then changed
// in place as it grows.
void ShowOpen(TTranscript &AModel, TLineView &AView, qint64 ATimeMs, QByteArrayView ABytes);
