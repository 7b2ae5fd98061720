// The tooltip of a transcript: what the markers, the boxed escapes and the
// colours mean, shown in the colours the view draws with at that moment.
// Made when it is asked for, so that no window keeps its text.
#pragma once

#include "linecolors.h"

#include <QString>

class QEvent;
class TLineView;

// Rich text: a sample of each kind of line in its colour on the view's
// background, beside what it means.
QString TranscriptToolTip(const TLineColors &AColors);

// Shows TranscriptToolTip over AView when the user rests the mouse there:
// true when AEvent, sent to AView's viewport, asked for it and got it. For
// the filter of whoever watches the viewport already: no object of its own
// in every window.
bool ShowTranscriptTip(TLineView &AView, QEvent *AEvent);
