// A read-only view of many lines (a transcript, a log) that lays out and
// paints only the rows in view. Its owner keeps the lines (a TLineSource)
// and tells the view what changed; a flood of new lines costs the view one
// paint of the rows in view a frame (16 ms) at most, however many lines
// scrolled by unseen, and a hidden view nothing until it is shown.
//
// The view stands on a line and a row of it, and scrolls by rows. Its
// scroll bar counts lines (64 steps each, which move through the pieces of
// a long line): a bar counting rows would need every line laid out to know
// how many rows there are, which is the cost this view exists to avoid.
//
// It is one widget, not a scroll area: it paints its rows inside its own
// frame and makes its scroll bar only when the lines first overflow it. An
// idle window's transcript costs no viewport, no bars and no containers for
// them.
#pragma once

#include "linecolors.h"
#include "linesource.h"

#include <QBasicTimer>
#include <QFrame>
#include <QElapsedTimer>
#include <QString>

#include <compare>
#include <memory>
#include <vector>

class QScrollBar;
class QTextLayout;
class QTimer;
class TLineViewAccessible;

// A place in the text: a line of the source and a character offset in its
// text (its '\n' row breaks counting as characters).
struct TLinePos {
    int Line = 0;
    int Column = 0;
    friend auto operator<=>(const TLinePos &, const TLinePos &) = default;
};

// The work a view has done, for tests and benchmarks to count.
struct TLineViewStats {
    qint64 Layouts = 0;      // pieces of lines laid out
    qint64 LaidOutChars = 0; // characters in them
    qint64 Paints = 0;
};

class TLineView : public QFrame {
    Q_OBJECT
public:
    explicit TLineView(QWidget *AParent = nullptr);
    ~TLineView() override;

    // The lines shown, nullptr for none. The source must outlive the view
    // or be replaced first.
    void SetSource(const TLineSource *ASource);
    const TLineSource *Source() const { return FSource; }

    // What changed in the source since the last call; each is cheap, and
    // the view catches up when it next paints.
    void LinesAppended(int ACount);
    // The oldest ACount lines went (a cap): line i is now line i - ACount.
    void LinesDropped(int ACount);
    void LinesChanged(int AFirst, int ACount);
    // Every line shown anew (a switch changed how lines render, or the
    // source was cleared): the view stays on the same line number, or at
    // the end; the selection goes.
    void LinesReset();

    // As QPlainTextEdit has them. Lines are joined by '\n' (not U+2029), and
    // a line's own '\n' row breaks are kept.
    QString toPlainText() const;
    QString selectedText() const;
    bool hasSelection() const { return FAnchor != FCaret; }

    // The caret and the selection's other end, in source lines.
    TLinePos Caret() const;
    TLinePos Anchor() const;
    // Selects from AAnchor to ACaret (equal: only moves the caret) and
    // scrolls the caret into view.
    void SetSelection(TLinePos AAnchor, TLinePos ACaret);

    // Where the view stands: at the end (new lines keep the newest in view),
    // or on a line with some of its rows scrolled above the view. TopRow
    // lays out the top line's rows above the view to count them: cheap
    // but for a line of thousands of rows.
    bool AtEnd() const;
    int TopLine() const;
    int TopRow() const;
    // Scrolls by rows (negative: up), as the wheel and the arrow keys do.
    void ScrollRows(int ARows);
    void ScrollToEnd();
    // Scrolls as little as needed to show the row holding APos.
    void EnsureVisible(TLinePos APos);

    // The character at APos on the viewport, an empty rectangle when it is
    // not in view; its height is its row's. A column at a line's end gives
    // a zero-width rectangle where the caret would be.
    QRect CharRect(TLinePos APos) const;
    // The place nearest to APoint on the viewport.
    TLinePos PosAt(const QPoint &APoint) const;

    // Finds AText, case ignored, from the end of the selection (from its
    // start with AFromSelectionStart, so that a match growing as it is
    // typed stays put) or backwards from its start, going round the end;
    // selects the match and scrolls it into view. False when there is none.
    bool FindNext(const QString &AText, bool AFromSelectionStart = false);
    bool FindPrevious(const QString &AText);
    // Matches of AText in view are highlighted (empty: none); the selected
    // match, if any, differently.
    void SetHighlight(const QString &AText);
    QString Highlight() const { return FHighlight; }
    // The highlighted matches in the rows now in view.
    QList<TLinePos> VisibleMatches() const;

    // How long new lines gather before a screen reader is told of them.
    static constexpr int AnnounceMs = 200;

    // As a scroll area has them. The view itself is where the rows are
    // painted and the mouse is taken, inside its frame: places on the
    // "viewport" are places on the view. The bar is made when first asked
    // for, by the lines overflowing the view or here.
    QWidget *viewport() const { return const_cast<TLineView *>(this); }
    QScrollBar *verticalScrollBar() const;
    Qt::ScrollBarPolicy verticalScrollBarPolicy() const { return Qt::ScrollBarAsNeeded; }
    Qt::ScrollBarPolicy horizontalScrollBarPolicy() const { return Qt::ScrollBarAlwaysOff; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    const TLineColors &Colors() const { return FColors; }
    const TLineViewStats &Stats() const { return FStats; }

    // The caret's rectangle (Qt::ImCursorRectangle), where a menu opened
    // by the keyboard goes.
    QVariant inputMethodQuery(Qt::InputMethodQuery AQuery) const override;

public slots:
    void selectAll();
    void copy();

signals:
    void copyAvailable(bool AYes);
    void selectionChanged();
    void cursorPositionChanged();

protected:
    bool event(QEvent *AEvent) override;
    void paintEvent(QPaintEvent *AEvent) override;
    void resizeEvent(QResizeEvent *AEvent) override;
    void changeEvent(QEvent *AEvent) override;
    void showEvent(QShowEvent *AEvent) override;
    void focusInEvent(QFocusEvent *AEvent) override;
    void focusOutEvent(QFocusEvent *AEvent) override;
    void keyPressEvent(QKeyEvent *AEvent) override;
    void mousePressEvent(QMouseEvent *AEvent) override;
    void mouseMoveEvent(QMouseEvent *AEvent) override;
    void timerEvent(QTimerEvent *AEvent) override;
    void mouseReleaseEvent(QMouseEvent *AEvent) override;
    void mouseDoubleClickEvent(QMouseEvent *AEvent) override;
    void wheelEvent(QWheelEvent *AEvent) override;

private:
    struct TShown;
    struct TVisible;
    class TCache;
    friend class TLineViewAccessible;

    // Internally lines are numbered from the first line ever shown, so that
    // dropping the oldest moves no place.
    struct TAt {
        qint64 Line = 0;
        int Column = 0;
        friend auto operator<=>(const TAt &, const TAt &) = default;
    };

    // Where a row is: its line, the piece of the line, the row in the
    // piece's layout.
    struct TPlace {
        qint64 Line = 0;
        int Segment = 0;
        int Row = 0;
        friend auto operator<=>(const TPlace &, const TPlace &) = default;
    };

    int Count() const { return FCount; }
    qint64 FirstId() const { return FBase; }
    qint64 EndId() const { return FBase + FCount; }
    TAt ToAt(TLinePos APos) const;
    TLinePos ToPos(TAt AAt) const;
    TAt Clamped(TAt AAt) const;
    int LengthOf(qint64 ALine) const;

    void DoChanged();
    void DoRepaint();
    void DoAnnounce();
    void DoSyncIfDue() const;
    void DoSync() const;
    void DoSetBar() const;
    // The bar moved (a drag, a click, a key on it): the view goes there.
    void DoBarMoved(int AValue);
    void DoBarAction(int AAction);
    // The bar shown while the lines overflow the view, beside the rows.
    void DoPlaceBar();
    // Where the rows are: inside the frame, left of a shown bar. What
    // changes in them repaints them alone, not the bar over the view.
    QRect Area() const;
    void DoMakeBar() const;
    TPlace DoEndPlace() const;
    bool DoNext(TPlace &APlace) const;
    bool DoPrevious(TPlace &APlace) const;
    TPlace DoPlaceOf(TAt AAt) const;
    void DoSetTop(const TPlace &APlace);
    void DoScrollRows(int ARows);
    int DoPageRows() const;
    TShown &DoShown(qint64 ALine) const;
    QTextLayout &DoLayout(TShown &AShown, int ASegment) const;
    qreal DoRowHeight(const TPlace &APlace) const;
    template <typename F> void DoWalk(F &&AVisit) const;
    const std::vector<int> &DoMatches(TShown &AShown) const;
    int DoBarValue(const TPlace &APlace) const;
    void DoSweep() const;
    TAt DoAtPoint(const QPoint &APoint) const;
    void DoMoveCaret(TAt ACaret, bool AKeepAnchor, bool AKeepX = false);
    void DoSelect(TAt AAnchor, TAt ACaret);
    void DoSelectionChanged(bool AHad, bool ACaretMoved);
    bool DoKey(QKeyEvent *AEvent);
    TAt DoRowStep(TAt AFrom, int ARows) const;
    TAt DoWordStart(TAt AAt) const;
    TAt DoWordEnd(TAt AAt) const;
    TAt DoCharStep(TAt AAt, int ADirection) const;
    void DoDragScroll();
    void DoColors();
    void DoRelayout();
    QString DoText(TAt AFrom, TAt ATo) const;
    qreal Margin() const { return 4; }
    qreal WrapWidth() const;

    const TLineSource *FSource = nullptr;
    int FCount = 0;
    qint64 FBase = 0;
    std::unique_ptr<TCache> FCache;
    mutable TPlace FTop;
    // The top place that shows the last row at the bottom.
    mutable TPlace FEnd;
    mutable bool FAtEnd = true;
    mutable bool FSyncDue = true;
    mutable int FBarValue = 0;
    mutable bool FSettingBar = false;
    mutable QScrollBar *FBar = nullptr;
    mutable bool FPlaceDue = false;
    // The width the shown bar takes from the rows.
    int FBarRoom = 0;
    // Character offsets of the lines, for a screen reader; built when one
    // asks.
    mutable std::unique_ptr<class TLineOffsets> FOffsets;
    // New lines not yet told to a screen reader, from the first one's id
    // (-1: none); they are told together a moment after the first came.
    qint64 FAnnounceFrom = -1;
    QTimer *FAnnounceSoon = nullptr;
    // Paints of new lines are spaced a frame apart. Timers of the view's
    // own, not objects: every window has a view.
    QBasicTimer FPaintSoon;
    QElapsedTimer FSincePaint;
    TAt FAnchor;
    TAt FCaret;
    // The x a column of rows is walked along by Up and Down.
    qreal FWantedX = -1;
    QString FHighlight;
    TLineColors FColors;
    mutable TLineViewStats FStats;
    // Mouse selection.
    QBasicTimer FDragTimer;
    static constexpr int DragStepMs = 50;
    QPoint FDragPoint;
    bool FDragging = false;
    qint64 FLastDoubleClickMs = -1;
    QPoint FDoubleClickPoint;
    int FWheelRest = 0;
};
