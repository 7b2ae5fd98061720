// The tooltip of a transcript: what the markers, the boxed escapes and the
// colours mean, shown in the colours the view draws with at that moment.
// Made when it is asked for, so that no window keeps its text.
#pragma once

#include "linecolors.h"

#include <QObject>
#include <QString>

class TLineView;

// Rich text: a sample of each kind of line in its colour on the view's
// background, beside what it means.
QString TranscriptToolTip(const TLineColors &AColors);

// Shows TranscriptToolTip over AView when the user rests the mouse there.
class TTranscriptTip : public QObject {
public:
    explicit TTranscriptTip(TLineView *AView);

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
    TLineView *FView;
};
