// Where a new window opens: wholly inside the available area of its screen
// (the desktop less panels and docks), whatever the font and the scale, and
// never on the spot of a window already open, where it would hide that
// one's title bar. Spots are those of the frames the window manager draws,
// and a window moved before it is shown tells the manager that its place
// is the program's choice (Qt marks it so), which managers keep.
#pragma once

#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// The spot for a window whose frame is AFrame big, as near AWanted (the
// frame's top-left) as the rules allow: moved in from an edge it would
// stick out of, then, while an open window's top-left (ATaken) is less than
// AStep from it both across and down, stepped AStep down and right,
// wrapping round inside AArea. A frame larger than AArea goes to the area's
// top-left corner. When every spot tried is taken (thousands of windows),
// the first is used.
QPoint FreeSpot(const QPoint &AWanted, const QSize &AFrame, const QRect &AArea, const QList<QPoint> &ATaken,
                int AStep);

// The window frame around AWindow: what the window manager adds, known
// once the window has been shown; none before that or without a manager.
QMargins FrameMargins(const QWidget *AWindow);

// Sizes AWindow (not shown yet) to its designed size or what its controls
// need, whichever is larger, but no larger than the screen allows, and
// moves it to the free spot nearest AWanted on the screen there (or
// AReference's), which it returns. AReference, a window already shown,
// tells how large the window manager's frame is; the step is that frame's
// title bar.
QPoint PlaceWindow(QWidget *AWindow, const QPoint &AWanted, const QWidget *AReference);
// A window designed for the usual font (14 pixels high: 9 points at 96
// dots per inch) grows with a larger one by as much, so that its log or
// transcript still shows as many lines as designed. Call before placing it.
void GrowWithFont(QWidget *AWindow);

// A control's designed minimum size, where it has one, raised to what it
// needs in the current font: a designed minimum overrides the control's own
// (Qt lays it out no smaller than that alone), and a larger font must not
// squeeze its text.
void FitMinimumToFont(QWidget *AControl);

// The same for a window that may be open already, without the free-spot
// rule: only kept inside the available area.
void KeepOnScreen(QWidget *AWindow, const QWidget *AReference);

// Moves AWindow so that its frame's corner is at ASpot. A window not made
// yet keeps the spot as its frame's (QWidget::move), and so does one the
// manager has framed; one made but not yet framed is told so through its
// QWindow: QWidget::move would put its client area there.
void PutFrameAt(QWidget *AWindow, const QPoint &ASpot);

// Keeps the frame of AWindow, shown just now, at ASpot until the window
// manager has framed it there. A window resized after it was made (its
// layouts catching up as it shows: the status bar's size grip, a font) is
// placed by its client area from then on, which puts its frame a title bar
// higher than meant; the frame is put back as often as that happens. Gives
// up after a few seconds, so as never to fight a user moving the window.
void KeepFrameAt(QWidget *AWindow, const QPoint &ASpot);
