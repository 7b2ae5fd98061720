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

// Appends ALine to AModel and tells AView, which shows AModel, what changed:
// the lines added and those the cap dropped.
void AppendShown(TTranscript &AModel, TLineView &AView, const TTranscriptLine &ALine);
