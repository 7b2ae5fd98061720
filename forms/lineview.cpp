#include "lineview.h"

#include "linesegments.h"
#include "lineviewaccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QGestureEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>
#include <QStyleOptionSlider>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace {

// The scroll bar counts this many steps per line, so that dragging it can
// also move through the pieces of a long line; fewer when the lines are so
// many that the steps would not fit an int.
constexpr int BarStepsPerLine = 64;

// Lines whose look is kept once out of view, and characters of text in
// them: enough to scroll a few screens back and forth without asking the
// source again, far less than the source holds.
constexpr std::size_t KeptLines = 256;
constexpr qsizetype KeptChars = 1 << 21;
// Laid-out pieces kept once out of view.
constexpr int KeptLayouts = 1024;

// New lines are painted at most this often: a screen shows no more frames
// than about sixty a second, and a flood arriving in hundreds of batches a
// second would otherwise lay out and paint hundreds of screens nobody sees.
constexpr int FrameMs = 16;

int Steps(int ACount)
{
    return ACount < std::numeric_limits<int>::max() / BarStepsPerLine - 1 ? BarStepsPerLine : 1;
}

qreal HeightOf(const QTextLine &ARow)
{
    return std::ceil(ARow.height());
}

int NextChar(const QString &AText, int AColumn)
{
    int next = AColumn + 1;
    if (next < AText.size() && AText.at(next).isLowSurrogate())
        ++next;
    return std::min<int>(next, static_cast<int>(AText.size()));
}

int PreviousChar(const QString &AText, int AColumn)
{
    int previous = AColumn - 1;
    if (previous > 0 && AText.at(previous).isLowSurrogate())
        --previous;
    return std::max(previous, 0);
}

} // namespace

// One line as the view shows it: its look from the source, how it is cut
// into pieces, and the layouts of the pieces that were in view.
struct TLineView::TShown {
    TLineLook Look;
    TLineShape Shape;
    struct TPiece {
        std::unique_ptr<QTextLayout> Layout;
        quint64 Used = 0;
    };
    std::vector<TPiece> Pieces;
    quint64 Used = 0;
    // Where the highlighted text occurs, for MatchesOf.
    QString MatchesOf;
    bool MatchesKnown = false;
    std::vector<int> Matches;
};

class TLineView::TCache {
public:
    std::unordered_map<qint64, std::unique_ptr<TShown>> Lines;
    quint64 Generation = 1;
    int LaidOut = 0;
    qsizetype Chars = 0;
    qreal Width = -1;

    void DropLayouts()
    {
        for (auto &entry : Lines)
            for (TShown::TPiece &piece : entry.second->Pieces)
                piece.Layout.reset();
        LaidOut = 0;
    }
    void Clear()
    {
        Lines.clear();
        LaidOut = 0;
        Chars = 0;
    }
    void Erase(std::unordered_map<qint64, std::unique_ptr<TShown>>::iterator AIt)
    {
        for (const TShown::TPiece &piece : AIt->second->Pieces)
            LaidOut -= piece.Layout ? 1 : 0;
        Chars -= AIt->second->Look.Text.size();
        Lines.erase(AIt);
    }
};

// A piece of a line in view, as DoWalk visits it.
struct TLineView::TVisible {
    qint64 Line;
    int Segment;
    TShown *Shown;
    QTextLayout *Layout;
    int FirstRow;
    int LastRow;
    // Where the piece's first row would be, above the view when rows of it
    // are scrolled away.
    qreal OriginY;
};

TLineView::TLineView(QWidget *AParent) : QFrame(AParent), FCache(std::make_unique<TCache>())
{
    InstallLineViewAccessibility();
    // Framed and sized as a scroll area is.
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setFocusPolicy(Qt::ClickFocus);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    DoColors();
}

bool TLineView::event(QEvent *AEvent)
{
    if (AEvent->type() != QEvent::Gesture)
        return QFrame::event(AEvent);
    // The pan moves the bar by its distance, as a scroll area's does.
    auto *gesture = static_cast<QGestureEvent *>(AEvent);
    auto *pan = static_cast<QPanGesture *>(gesture->gesture(Qt::PanGesture));
    if (!pan)
        return false;
    const int rows = qRound(pan->delta().y());
    if (FBar && rows != 0)
        FBar->setValue(FBar->value() - rows);
    return true;
}

QScrollBar *TLineView::verticalScrollBar() const
{
    if (!FBar) {
        DoMakeBar();
        // As it would be had it been there all along.
        if (FSyncDue)
            DoSync();
        else
            DoSetBar();
    }
    return FBar;
}

void TLineView::DoMakeBar() const
{
    auto *self = const_cast<TLineView *>(this);
    FBar = new QScrollBar(Qt::Vertical, self);
    FBar->setCursor(Qt::ArrowCursor);
    // Filled with what would show through it anyway, the bar is opaque: its
    // own repaints do not paint the view under it again.
    FBar->setAutoFillBackground(true);
    FBar->hide();
    connect(FBar, &QScrollBar::actionTriggered, self, &TLineView::DoBarAction);
    connect(FBar, &QScrollBar::valueChanged, self, &TLineView::DoBarMoved);
#ifndef Q_OS_MACOS
    // Panned by touch as a scroll area is, once there is somewhere to go.
    self->grabGesture(Qt::PanGesture);
#endif
}

void TLineView::DoBarAction(int AAction)
{
    int rows = 0;
    switch (AAction) {
    case QAbstractSlider::SliderSingleStepAdd: rows = 1; break;
    case QAbstractSlider::SliderSingleStepSub: rows = -1; break;
    case QAbstractSlider::SliderPageStepAdd: rows = DoPageRows(); break;
    case QAbstractSlider::SliderPageStepSub: rows = -DoPageRows(); break;
    default: return;
    }
    // Steps go by rows, not by the bar's units: the bar is told where
    // that led before it takes its own step.
    DoSyncIfDue();
    DoScrollRows(rows);
    FBarValue = DoBarValue(FTop);
    FBar->setSliderPosition(FBarValue);
    update(Area());
}

void TLineView::DoPlaceBar()
{
    if (!FBar)
        return;
    const QRect before = Area();
    const bool shown = FBar->minimum() < FBar->maximum();
    FBarRoom = shown ? FBar->sizeHint().width() : 0;
    if (shown) {
        const int frame = frameWidth();
        const QRect inside = rect().adjusted(frame, frame, -frame, -frame);
        const QRect right(inside.right() - FBarRoom + 1, inside.top(), FBarRoom, inside.height());
        FBar->setGeometry(QStyle::visualRect(layoutDirection(), inside, right));
    }
    FBar->setVisible(shown);
    // The rows are as wide as the room left them.
    if (Area() != before) {
        DoChanged();
        update();
    }
}

QRect TLineView::Area() const
{
    QRect area = contentsRect();
    if (isRightToLeft())
        area.setLeft(area.left() + FBarRoom);
    else
        area.setRight(area.right() - FBarRoom);
    return area;
}

QSize TLineView::sizeHint() const
{
    return QSize(256, 192);
}

QSize TLineView::minimumSizeHint() const
{
    // As a scroll area's: room for the frame and both bars at their least,
    // made or not, so that a window is no smaller than with one.
    QStyleOptionSlider option;
    option.initFrom(this);
    option.orientation = Qt::Horizontal;
    option.state |= QStyle::State_Horizontal;
    const int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, &option);
    const int least = style()->pixelMetric(QStyle::PM_ScrollBarSliderMin, &option);
    const QSize horizontal =
        style()->sizeFromContents(QStyle::CT_ScrollBar, &option, QSize(2 * extent + least, extent));
    option.orientation = Qt::Vertical;
    option.state &= ~QStyle::State_Horizontal;
    const QSize vertical = style()->sizeFromContents(QStyle::CT_ScrollBar, &option, QSize(extent, 2 * extent + least));
    const int frame = 2 * frameWidth();
    return QSize(horizontal.width() + vertical.width() + frame, vertical.height() + horizontal.height() + frame);
}

TLineView::~TLineView() = default;

void TLineView::SetSource(const TLineSource *ASource)
{
    FAnnounceFrom = -1;
    FSource = ASource;
    FBase = 0;
    FCount = FSource ? FSource->LineCount() : 0;
    FCache->Clear();
    FOffsets.reset();
    FTop = {};
    FAtEnd = true;
    const bool had = hasSelection();
    FAnchor = FCaret = {};
    DoSelectionChanged(had, true);
    DoChanged();
}

void TLineView::LinesAppended(int ACount)
{
    if (!FSource || ACount <= 0)
        return;
    const qint64 firstNew = EndId();
    FCount = FSource->LineCount();
    if (FOffsets)
        FOffsets->Appended();
    DoChanged();
    if (!QAccessible::isActive())
        return;
    if (FAnnounceFrom < 0)
        FAnnounceFrom = firstNew;
    if (!FAnnounceSoon) {
        FAnnounceSoon = new QTimer(this);
        FAnnounceSoon->setSingleShot(true);
        FAnnounceSoon->setInterval(AnnounceMs);
        connect(FAnnounceSoon, &QTimer::timeout, this, &TLineView::DoAnnounce);
    }
    if (!FAnnounceSoon->isActive())
        FAnnounceSoon->start();
}

void TLineView::DoAnnounce()
{
    // Lines dropped meanwhile (a cap) are not told; a window not shown
    // tells nothing.
    const qint64 from = std::max(FAnnounceFrom, FBase);
    FAnnounceFrom = -1;
    if (!FSource || from >= EndId() || !isVisible())
        return;
    NotifyLineViewAppended(this, static_cast<int>(from - FBase));
}

void TLineView::LinesDropped(int ACount)
{
    if (!FSource || ACount <= 0)
        return;
    FBase += ACount;
    FCount = FSource->LineCount();
    if (FOffsets)
        FOffsets->Dropped(ACount);
    // A selection in the lines that went loses them; a caret there goes to
    // the oldest line left, which is no news to tell at every batch of a
    // flood.
    // The lines left are as they were: a place in them needs no look at
    // its line, which at a cap would render it again for every line added.
    const auto kept = [this](TAt AAt) { return FCount == 0 || AAt.Line < FBase ? TAt{FBase, 0} : AAt; };
    const bool had = hasSelection();
    const TAt anchor = FAnchor;
    const TAt caret = FCaret;
    FAnchor = kept(FAnchor);
    FCaret = kept(FCaret);
    if (had && (anchor != FAnchor || caret != FCaret))
        DoSelectionChanged(had, caret != FCaret);
    DoChanged();
}

void TLineView::LinesChanged(int AFirst, int ACount)
{
    if (!FSource || ACount <= 0)
        return;
    FCount = FSource->LineCount();
    const qint64 first = FBase + AFirst;
    const qint64 end = first + ACount;
    for (auto it = FCache->Lines.begin(); it != FCache->Lines.end();) {
        if (it->first >= first && it->first < end)
            FCache->Erase(it++);
        else
            ++it;
    }
    if (FOffsets)
        FOffsets->Changed(AFirst);
    FAnchor = Clamped(FAnchor);
    FCaret = Clamped(FCaret);
    DoChanged();
}

void TLineView::LinesReset()
{
    // The lines are shown anew, not added.
    FAnnounceFrom = -1;
    FCount = FSource ? FSource->LineCount() : 0;
    FCache->Clear();
    FOffsets.reset();
    // The same line number, from its first row: its rows may be others now.
    FTop.Segment = 0;
    FTop.Row = 0;
    const bool had = hasSelection();
    FAnchor = FCaret = Clamped({FTop.Line, 0});
    DoSelectionChanged(had, true);
    DoChanged();
}

TLineView::TAt TLineView::ToAt(TLinePos APos) const
{
    return Clamped({FBase + APos.Line, APos.Column});
}

TLinePos TLineView::ToPos(TAt AAt) const
{
    return {static_cast<int>(AAt.Line - FBase), AAt.Column};
}

TLineView::TAt TLineView::Clamped(TAt AAt) const
{
    if (FCount == 0)
        return {FBase, 0};
    if (AAt.Line < FBase)
        return {FBase, 0};
    if (AAt.Line >= EndId())
        return {EndId() - 1, LengthOf(EndId() - 1)};
    // A line's start needs no look at the line: at a cap, every line that
    // arrives moves a caret left at the start of the oldest.
    if (AAt.Column <= 0)
        return {AAt.Line, 0};
    return {AAt.Line, std::clamp(AAt.Column, 0, LengthOf(AAt.Line))};
}

int TLineView::LengthOf(qint64 ALine) const
{
    const auto it = FCache->Lines.find(ALine);
    if (it != FCache->Lines.end())
        return static_cast<int>(it->second->Look.Text.size());
    return static_cast<int>(FSource->Look(static_cast<int>(ALine - FBase)).Text.size());
}

QString TLineView::toPlainText() const
{
    QString all;
    for (int i = 0; FSource && i < FCount; ++i) {
        if (i > 0)
            all += QLatin1Char('\n');
        all += FSource->Look(i).Text;
    }
    return all;
}

QString TLineView::DoText(TAt AFrom, TAt ATo) const
{
    QString text;
    for (qint64 line = AFrom.Line; line <= ATo.Line; ++line) {
        const QString whole = FSource->Look(static_cast<int>(line - FBase)).Text;
        const int from = line == AFrom.Line ? AFrom.Column : 0;
        const int to = line == ATo.Line ? ATo.Column : static_cast<int>(whole.size());
        text += QStringView(whole).mid(from, std::max(0, to - from));
        if (line != ATo.Line)
            text += QLatin1Char('\n');
    }
    return text;
}

QString TLineView::selectedText() const
{
    if (!FSource || !hasSelection())
        return QString();
    return DoText(std::min(FAnchor, FCaret), std::max(FAnchor, FCaret));
}

TLinePos TLineView::Caret() const
{
    return ToPos(FCaret);
}

TLinePos TLineView::Anchor() const
{
    return ToPos(FAnchor);
}

void TLineView::SetSelection(TLinePos AAnchor, TLinePos ACaret)
{
    if (!FSource)
        return;
    DoSelect(ToAt(AAnchor), ToAt(ACaret));
    EnsureVisible(Caret());
}

void TLineView::selectAll()
{
    if (!FSource || FCount == 0)
        return;
    // The view stays where it is: a user selecting everything to copy it
    // is not asking to go anywhere.
    DoSelect({FBase, 0}, {EndId() - 1, LengthOf(EndId() - 1)});
}

void TLineView::copy()
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void TLineView::DoSelect(TAt AAnchor, TAt ACaret)
{
    const bool had = hasSelection();
    const bool moved = ACaret != FCaret;
    const bool changed = moved || AAnchor != FAnchor;
    FAnchor = AAnchor;
    FCaret = ACaret;
    if (changed)
        DoSelectionChanged(had, moved);
}

void TLineView::DoSelectionChanged(bool AHad, bool ACaretMoved)
{
    update(Area());
    if (AHad != hasSelection())
        emit copyAvailable(hasSelection());
    emit selectionChanged();
    if (ACaretMoved)
        emit cursorPositionChanged();
    if (QAccessible::isActive())
        NotifyLineViewSelection(this);
}

bool TLineView::AtEnd() const
{
    DoSyncIfDue();
    return FAtEnd;
}

int TLineView::TopLine() const
{
    DoSyncIfDue();
    return static_cast<int>(FTop.Line - FBase);
}

int TLineView::TopRow() const
{
    DoSyncIfDue();
    if (FCount == 0)
        return 0;
    // Rows of the pieces above, and of this piece above the view.
    TShown &shown = DoShown(FTop.Line);
    int rows = FTop.Row;
    for (int i = 0; i < FTop.Segment; ++i)
        rows += DoLayout(shown, i).lineCount();
    return rows;
}

void TLineView::ScrollRows(int ARows)
{
    DoSyncIfDue();
    DoScrollRows(ARows);
    DoSetBar();
    update(Area());
}

void TLineView::ScrollToEnd()
{
    FAtEnd = true;
    DoChanged();
    DoSyncIfDue();
}

void TLineView::DoScrollRows(int ARows)
{
    if (FCount == 0)
        return;
    for (int i = 0; i < ARows && FTop < FEnd; ++i)
        DoNext(FTop);
    for (int i = 0; i < -ARows && DoPrevious(FTop); ++i) {
    }
    FAtEnd = FTop >= FEnd;
    if (FAtEnd)
        FTop = FEnd;
}

int TLineView::DoPageRows() const
{
    // A screen less a row, so that the last row seen stays in view; rows
    // are as high as the top one, which they are but for a fallback font's.
    const qreal row = FSource && FCount > 0 ? DoRowHeight(FTop) : fontMetrics().height();
    return std::max(1, static_cast<int>(Area().height() / std::max<qreal>(1, row)) - 1);
}

void TLineView::DoChanged()
{
    FSyncDue = true;
    // A minimized window is still visible to Qt; it syncs when shown or
    // painted again.
    if (!isVisible() || window()->isMinimized())
        return;
    // After every change of this turn, and a frame after the last paint.
    if (FPaintSoon.isActive())
        return;
    const qint64 since = FSincePaint.isValid() ? FSincePaint.elapsed() : FrameMs;
    FPaintSoon.start(static_cast<int>(std::max<qint64>(0, FrameMs - since)), this);
}

void TLineView::timerEvent(QTimerEvent *AEvent)
{
    if (AEvent->timerId() == FPaintSoon.timerId()) {
        FPaintSoon.stop();
        DoRepaint();
    } else if (AEvent->timerId() == FDragTimer.timerId()) {
        DoDragScroll();
    } else {
        QFrame::timerEvent(AEvent);
    }
}

void TLineView::DoRepaint()
{
    // A hidden view does nothing until it is shown again.
    if (!isVisible())
        return;
    // The scroll bar is set before the paint: set while painting, it would
    // ask for another. The frame starts now: lines that come before the
    // paint is done are in it or wait for the next.
    DoSyncIfDue();
    FSincePaint.start();
    update(Area());
}

void TLineView::DoSyncIfDue() const
{
    if (FSyncDue)
        DoSync();
}

void TLineView::DoSync() const
{
    FSyncDue = false;
    if (FCache->Width != WrapWidth()) {
        FCache->Width = WrapWidth();
        FCache->DropLayouts();
    }
    if (!FSource || FCount == 0) {
        FTop = FEnd = {FBase, 0, 0};
        FAtEnd = true;
        DoSetBar();
        return;
    }
    // A place whose line went, or whose line has fewer pieces or rows than
    // it had, comes back to the nearest one there is.
    if (FTop.Line < FBase)
        FTop = {FBase, 0, 0};
    else if (FTop.Line >= EndId())
        FTop = {EndId() - 1, 0, 0};
    TShown &top = DoShown(FTop.Line);
    FTop.Segment = std::min(FTop.Segment, static_cast<int>(top.Shape.Segments.size()) - 1);
    FTop.Row = std::min(FTop.Row, DoLayout(top, FTop.Segment).lineCount() - 1);

    FEnd = DoEndPlace();
    if (FAtEnd || FTop >= FEnd) {
        FTop = FEnd;
        FAtEnd = true;
    }
    DoSetBar();
}

void TLineView::DoSetBar() const
{
    const int maximum = DoBarValue(FEnd);
    const int value = DoBarValue(FTop);
    FBarValue = value;
    // No bar until the lines overflow the view.
    if (!FBar) {
        if (maximum == 0)
            return;
        DoMakeBar();
    }
    QScrollBar *bar = FBar;
    FSettingBar = true;
    const int steps = Steps(FCount);
    bar->setRange(0, maximum);
    bar->setPageStep(std::max(1, DoPageRows()) * steps);
    bar->setSingleStep(steps);
    bar->setValue(value);
    FBarValue = value;
    FSettingBar = false;
    // Shown or hidden a turn later, as a scroll area's bar is: the paint
    // that set it shows the rows as they were, and the next one makes room
    // for the bar, laying them out anew once.
    if (FBar->isHidden() == (maximum > 0) && !FPlaceDue) {
        FPlaceDue = true;
        auto *self = const_cast<TLineView *>(this);
        QMetaObject::invokeMethod(
            self,
            [self] {
                self->FPlaceDue = false;
                self->DoPlaceBar();
            },
            Qt::QueuedConnection);
    }
}

int TLineView::DoBarValue(const TPlace &APlace) const
{
    if (FCount == 0)
        return 0;
    const int steps = Steps(FCount);
    const TShown &shown = DoShown(APlace.Line);
    const auto pieces = static_cast<qint64>(shown.Shape.Segments.size());
    return static_cast<int>((APlace.Line - FBase) * steps + steps * APlace.Segment / pieces);
}

void TLineView::DoBarMoved(int AValue)
{
    // The view is painted from its place; the bar only says where to go.
    if (FSettingBar)
        return;
    QScrollBar *bar = FBar;
    const int value = AValue;
    if (value == FBarValue)
        return;
    FBarValue = value;
    // The end of the bar as the user saw it: lines that came since it was
    // last set do not keep a drag to the end from reaching it.
    const bool toEnd = value >= bar->maximum();
    const bool syncing = FSyncDue;
    DoSyncIfDue();
    if (FCount == 0)
        return;
    if (toEnd) {
        FTop = FEnd;
        FAtEnd = true;
    } else {
        const int steps = Steps(FCount);
        const qint64 line = std::min(FBase + value / steps, EndId() - 1);
        const TShown &shown = DoShown(line);
        const int pieces = static_cast<int>(shown.Shape.Segments.size());
        FTop = {line, std::min(pieces - 1, value % steps * pieces / steps), 0};
        FAtEnd = FTop >= FEnd;
        if (FAtEnd)
            FTop = FEnd;
    }
    // The sync set the bar for the old place; it shows the new one.
    if (syncing)
        DoSetBar();
    update(Area());
}

TLineView::TShown &TLineView::DoShown(qint64 ALine) const
{
    std::unique_ptr<TShown> &slot = FCache->Lines[ALine];
    if (!slot) {
        slot = std::make_unique<TShown>();
        slot->Look = FSource->Look(static_cast<int>(ALine - FBase));
        slot->Shape = ShapeOf(slot->Look.Text);
        slot->Pieces.resize(slot->Shape.Segments.size());
        FCache->Chars += slot->Look.Text.size();
    }
    slot->Used = FCache->Generation;
    return *slot;
}

QTextLayout &TLineView::DoLayout(TShown &AShown, int ASegment) const
{
    TShown::TPiece &piece = AShown.Pieces[static_cast<std::size_t>(ASegment)];
    piece.Used = FCache->Generation;
    if (piece.Layout)
        return *piece.Layout;
    const TLineSegment &segment = AShown.Shape.Segments[static_cast<std::size_t>(ASegment)];
    piece.Layout = std::make_unique<QTextLayout>(AShown.Look.Text.mid(segment.Start, segment.Length), font(),
                                                 const_cast<TLineView *>(this));
    QTextLayout &layout = *piece.Layout;
    QTextOption option;
    option.setWrapMode(AShown.Shape.WrapAnywhere ? QTextOption::WrapAnywhere
                                                 : QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    // Tokens are part of the layout: formats given to draw() are each drawn
    // as one more pass over the whole row, which a line of random bytes,
    // tokens half of it, would pay dozens of times.
    if (!AShown.Look.Tokens.isEmpty()) {
        QTextCharFormat token;
        token.setBackground(FColors.TokenBackground);
        token.setForeground(FColors.TokenOf(AShown.Look.Role));
        QList<QTextLayout::FormatRange> tokens;
        for (const TLineSpan &span : AShown.Look.Tokens) {
            const int start = std::max(span.Start, segment.Start);
            const int end = std::min(span.Start + span.Length, segment.End());
            if (start >= end)
                continue;
            // Tokens side by side are one run of the same format: fewer
            // pieces to shape and draw.
            if (!tokens.isEmpty() && tokens.last().start + tokens.last().length == start - segment.Start)
                tokens.last().length += end - start;
            else
                tokens.append({start - segment.Start, end - start, token});
        }
        layout.setFormats(tokens);
    }
    const qreal width = WrapWidth();
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        row.setLineWidth(width);
        row.setPosition(QPointF(0, y));
        y += HeightOf(row);
    }
    layout.endLayout();
    ++FCache->LaidOut;
    ++FStats.Layouts;
    FStats.LaidOutChars += segment.Length;
    return layout;
}

qreal TLineView::WrapWidth() const
{
    return std::max<qreal>(1, Area().width() - 2 * Margin());
}

qreal TLineView::DoRowHeight(const TPlace &APlace) const
{
    return HeightOf(DoLayout(DoShown(APlace.Line), APlace.Segment).lineAt(APlace.Row));
}

bool TLineView::DoNext(TPlace &APlace) const
{
    TShown &shown = DoShown(APlace.Line);
    if (APlace.Row + 1 < DoLayout(shown, APlace.Segment).lineCount()) {
        ++APlace.Row;
        return true;
    }
    if (APlace.Segment + 1 < static_cast<int>(shown.Shape.Segments.size())) {
        ++APlace.Segment;
        APlace.Row = 0;
        return true;
    }
    if (APlace.Line + 1 < EndId()) {
        APlace = {APlace.Line + 1, 0, 0};
        return true;
    }
    return false;
}

bool TLineView::DoPrevious(TPlace &APlace) const
{
    if (APlace.Row > 0) {
        --APlace.Row;
        return true;
    }
    if (APlace.Segment > 0) {
        --APlace.Segment;
        APlace.Row = DoLayout(DoShown(APlace.Line), APlace.Segment).lineCount() - 1;
        return true;
    }
    if (APlace.Line > FBase) {
        --APlace.Line;
        TShown &shown = DoShown(APlace.Line);
        APlace.Segment = static_cast<int>(shown.Shape.Segments.size()) - 1;
        APlace.Row = DoLayout(shown, APlace.Segment).lineCount() - 1;
        return true;
    }
    return false;
}

TLineView::TPlace TLineView::DoEndPlace() const
{
    // Up from the last row until the view is full: only the rows that
    // show at the end are laid out.
    TPlace place{EndId() - 1, 0, 0};
    TShown &last = DoShown(place.Line);
    place.Segment = static_cast<int>(last.Shape.Segments.size()) - 1;
    place.Row = DoLayout(last, place.Segment).lineCount() - 1;
    qreal room = Area().height() - DoRowHeight(place);
    for (TPlace above = place; DoPrevious(above);) {
        room -= DoRowHeight(above);
        if (room < 0)
            break;
        place = above;
    }
    return place;
}

TLineView::TPlace TLineView::DoPlaceOf(TAt AAt) const
{
    TShown &shown = DoShown(AAt.Line);
    const int segment = SegmentAt(shown.Shape, AAt.Column);
    const QTextLayout &layout = DoLayout(shown, segment);
    const int column = AAt.Column - shown.Shape.Segments[static_cast<std::size_t>(segment)].Start;
    const QTextLine row = layout.lineForTextPosition(column);
    return {AAt.Line, segment, row.isValid() ? row.lineNumber() : layout.lineCount() - 1};
}

template <typename F> void TLineView::DoWalk(F &&AVisit) const
{
    // Lines may have come or gone since the last frame (a click right after
    // Clear): the walk starts from a top line that is there.
    DoSyncIfDue();
    if (!FSource || FCount == 0)
        return;
    const qreal height = Area().height();
    TPlace place = FTop;
    qreal y = 0;
    while (y < height) {
        TShown &shown = DoShown(place.Line);
        QTextLayout &layout = DoLayout(shown, place.Segment);
        const qreal origin = y - layout.lineAt(place.Row).y();
        int last = place.Row;
        for (;;) {
            const QTextLine row = layout.lineAt(last);
            y = origin + row.y() + HeightOf(row);
            if (y >= height || last + 1 >= layout.lineCount())
                break;
            ++last;
        }
        AVisit(TVisible{place.Line, place.Segment, &shown, &layout, place.Row, last, origin});
        if (y >= height)
            break;
        if (place.Segment + 1 < static_cast<int>(shown.Shape.Segments.size()))
            place = {place.Line, place.Segment + 1, 0};
        else if (place.Line + 1 < EndId())
            place = {place.Line + 1, 0, 0};
        else
            break;
    }
}

const std::vector<int> &TLineView::DoMatches(TShown &AShown) const
{
    if (!AShown.MatchesKnown || AShown.MatchesOf != FHighlight) {
        AShown.Matches.clear();
        const QString &text = AShown.Look.Text;
        for (qsizetype at = text.indexOf(FHighlight, 0, Qt::CaseInsensitive); at >= 0;
             at = text.indexOf(FHighlight, at + FHighlight.size(), Qt::CaseInsensitive))
            AShown.Matches.push_back(static_cast<int>(at));
        AShown.MatchesOf = FHighlight;
        AShown.MatchesKnown = true;
    }
    return AShown.Matches;
}

void TLineView::paintEvent(QPaintEvent *AEvent)
{
    DoSyncIfDue();
    QPainter painter(this);
    // The frame, as a scroll area draws it. The bar paints itself over the
    // view: what it asks for is no paint of the rows.
    drawFrame(&painter);
    const QRect area = Area();
    const QRect dirty = AEvent->rect() & area;
    if (dirty.isEmpty())
        return;
    FSincePaint.start();
    ++FCache->Generation;
    ++FStats.Paints;
    // The rows are painted in the area's own terms, from its top left.
    painter.fillRect(dirty, FColors.Base);
    painter.setClipRect(dirty);
    painter.translate(area.topLeft());
    const QRectF clip(dirty.translated(-area.topLeft()));
    const TAt from = std::min(FAnchor, FCaret);
    const TAt to = std::max(FAnchor, FCaret);
    const bool selecting = from != to;
    const int matchLength = static_cast<int>(FHighlight.size());
    QTextCharFormat selected;
    selected.setBackground(FColors.Selection);
    selected.setForeground(FColors.SelectedText);
    QTextCharFormat match;
    match.setBackground(FColors.MatchBackground);
    match.setForeground(FColors.MatchText);
    QTextCharFormat current;
    current.setBackground(FColors.CurrentMatchBackground);
    current.setForeground(FColors.CurrentMatchText);
    const QPointF margin(Margin(), 0);

    DoWalk([&](const TVisible &AVisible) {
        const TShown &shown = *AVisible.Shown;
        const TLineSegment &segment = shown.Shape.Segments[static_cast<std::size_t>(AVisible.Segment)];
        const TLineRole role = shown.Look.Role;
        QList<QTextLayout::FormatRange> formats;
        // Ranges of the line's text, cut to this piece.
        auto add = [&](int AStart, int AEnd, const QTextCharFormat &AFormat) {
            const int start = std::max(AStart, segment.Start);
            const int end = std::min(AEnd, segment.End());
            if (start < end)
                formats.append({start - segment.Start, end - start, AFormat});
        };
        const bool inSelection = selecting && AVisible.Line >= from.Line && AVisible.Line <= to.Line;
        const int selectedFrom = AVisible.Line == from.Line ? from.Column : 0;
        const int selectedTo = AVisible.Line == to.Line ? to.Column : static_cast<int>(shown.Look.Text.size()) + 1;
        if (matchLength > 0) {
            for (const int at : DoMatches(*AVisible.Shown))
                if (!(inSelection && at == selectedFrom && at + matchLength == selectedTo))
                    add(at, at + matchLength, match);
        }
        if (inSelection)
            add(selectedFrom, selectedTo, selected);
        if (matchLength > 0 && inSelection && selectedTo - selectedFrom == matchLength
            && std::binary_search(AVisible.Shown->Matches.begin(), AVisible.Shown->Matches.end(), selectedFrom))
            add(selectedFrom, selectedTo, current);

        const QPointF origin = margin + QPointF(0, AVisible.OriginY);
        painter.setPen(FColors.Of(role));
        AVisible.Layout->draw(&painter, origin, formats, clip);

        // A frame around each token, so that it reads as one thing.
        if (!shown.Look.Tokens.isEmpty()) {
            painter.setPen(FColors.TokenFrame);
            painter.setBrush(Qt::NoBrush);
            for (const TLineSpan &span : shown.Look.Tokens) {
                const int start = std::max(span.Start, segment.Start) - segment.Start;
                const int end = std::min(span.Start + span.Length, segment.End()) - segment.Start;
                if (start >= end)
                    continue;
                for (int r = AVisible.FirstRow; r <= AVisible.LastRow; ++r) {
                    const QTextLine row = AVisible.Layout->lineAt(r);
                    const int rowStart = std::max(start, row.textStart());
                    const int rowEnd = std::min(end, row.textStart() + row.textLength());
                    if (rowStart >= rowEnd)
                        continue;
                    const qreal left = row.cursorToX(rowStart);
                    const qreal right = row.cursorToX(rowEnd);
                    const QRectF box(origin.x() + std::min(left, right), origin.y() + row.y(), std::abs(right - left),
                                     HeightOf(row));
                    painter.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
                }
            }
        }
        // A selection that goes on past the end of a row break or of the
        // line shows it, as a text editor does.
        if (inSelection && selectedTo > segment.End() && selectedFrom <= segment.End()
            && AVisible.LastRow == AVisible.Layout->lineCount() - 1) {
            const QTextLine row = AVisible.Layout->lineAt(AVisible.LastRow);
            const qreal x = origin.x() + row.cursorToX(segment.Length);
            painter.fillRect(QRectF(x, origin.y() + row.y(), fontMetrics().horizontalAdvance(QLatin1Char(' ')),
                                    HeightOf(row)),
                             FColors.Selection);
        }
        if (hasFocus() && AVisible.Line == FCaret.Line && SegmentAt(shown.Shape, FCaret.Column) == AVisible.Segment) {
            const int column = FCaret.Column - segment.Start;
            const QTextLine row = AVisible.Layout->lineForTextPosition(column);
            if (row.isValid() && row.lineNumber() >= AVisible.FirstRow && row.lineNumber() <= AVisible.LastRow) {
                painter.setPen(FColors.Of(TLineRole::Plain));
                AVisible.Layout->drawCursor(&painter, origin, column, 1);
            }
        }
    });
    painter.end();
    DoSweep();
}

void TLineView::DoSweep() const
{
    // What was not in use in this paint or the one before goes, once more
    // than a few screens' worth is kept.
    const quint64 recent = FCache->Generation - 1;
    auto &lines = FCache->Lines;
    if (lines.size() > KeptLines || FCache->Chars > KeptChars) {
        for (auto it = lines.begin(); it != lines.end();) {
            if (it->second->Used < recent || it->first < FBase || it->first >= EndId())
                FCache->Erase(it++);
            else
                ++it;
        }
    }
    if (FCache->LaidOut > KeptLayouts) {
        for (auto &entry : lines) {
            for (TShown::TPiece &piece : entry.second->Pieces) {
                if (piece.Layout && piece.Used < recent) {
                    piece.Layout.reset();
                    --FCache->LaidOut;
                }
            }
        }
    }
}

QRect TLineView::CharRect(TLinePos APos) const
{
    DoSyncIfDue();
    if (!FSource || FCount == 0)
        return QRect();
    const TAt at = ToAt(APos);
    QRect found;
    DoWalk([&](const TVisible &AVisible) {
        if (AVisible.Line != at.Line || SegmentAt(AVisible.Shown->Shape, at.Column) != AVisible.Segment)
            return;
        const TLineSegment &segment = AVisible.Shown->Shape.Segments[static_cast<std::size_t>(AVisible.Segment)];
        const int column = at.Column - segment.Start;
        const QTextLine row = AVisible.Layout->lineForTextPosition(column);
        if (!row.isValid() || row.lineNumber() < AVisible.FirstRow || row.lineNumber() > AVisible.LastRow)
            return;
        const qreal left = row.cursorToX(column);
        const qreal right = column < segment.Length ? row.cursorToX(NextChar(AVisible.Layout->text(), column)) : left;
        found = QRectF(Margin() + std::min(left, right), AVisible.OriginY + row.y(), std::abs(right - left),
                       HeightOf(row))
                    .toAlignedRect()
                    .translated(Area().topLeft());
        if (right == left)
            found.setWidth(0);
    });
    return found;
}

TLinePos TLineView::PosAt(const QPoint &APoint) const
{
    DoSyncIfDue();
    return ToPos(DoAtPoint(APoint));
}

TLineView::TAt TLineView::DoAtPoint(const QPoint &AWidgetPoint) const
{
    if (!FSource || FCount == 0)
        return {FBase, 0};
    const QPoint APoint = AWidgetPoint - Area().topLeft();
    TAt found{-1, 0};
    TAt last{FBase, 0};
    const qreal x = APoint.x() - Margin();
    DoWalk([&](const TVisible &AVisible) {
        if (found.Line >= 0)
            return;
        const int start = AVisible.Shown->Shape.Segments[static_cast<std::size_t>(AVisible.Segment)].Start;
        for (int r = AVisible.FirstRow; r <= AVisible.LastRow; ++r) {
            const QTextLine row = AVisible.Layout->lineAt(r);
            const TAt here{AVisible.Line, start + row.xToCursor(x)};
            if (APoint.y() < AVisible.OriginY + row.y() + HeightOf(row)) {
                found = here;
                return;
            }
            last = here;
        }
    });
    return found.Line >= 0 ? found : last;
}

TLineView::TAt TLineView::DoCharStep(TAt AAt, int ADirection) const
{
    const QString &text = DoShown(AAt.Line).Look.Text;
    if (ADirection > 0) {
        if (AAt.Column < text.size())
            return {AAt.Line, NextChar(text, AAt.Column)};
        return AAt.Line + 1 < EndId() ? TAt{AAt.Line + 1, 0} : AAt;
    }
    if (AAt.Column > 0)
        return {AAt.Line, PreviousChar(text, AAt.Column)};
    return AAt.Line > FBase ? TAt{AAt.Line - 1, LengthOf(AAt.Line - 1)} : AAt;
}

TLineView::TAt TLineView::DoWordEnd(TAt AAt) const
{
    const QString &text = DoShown(AAt.Line).Look.Text;
    if (AAt.Column >= text.size())
        return DoCharStep(AAt, 1);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(AAt.Column);
    // To the end of the word the caret is in or before.
    for (qsizetype at = words.toNextBoundary(); at >= 0; at = words.toNextBoundary())
        if (words.boundaryReasons().testFlag(QTextBoundaryFinder::EndOfItem) || at == text.size())
            return {AAt.Line, static_cast<int>(at)};
    return {AAt.Line, static_cast<int>(text.size())};
}

TLineView::TAt TLineView::DoWordStart(TAt AAt) const
{
    const QString &text = DoShown(AAt.Line).Look.Text;
    if (AAt.Column == 0)
        return DoCharStep(AAt, -1);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(AAt.Column);
    for (qsizetype at = words.toPreviousBoundary(); at >= 0; at = words.toPreviousBoundary())
        if (words.boundaryReasons().testFlag(QTextBoundaryFinder::StartOfItem) || at == 0)
            return {AAt.Line, static_cast<int>(at)};
    return {AAt.Line, 0};
}

TLineView::TAt TLineView::DoRowStep(TAt AFrom, int ARows) const
{
    TPlace place = DoPlaceOf(AFrom);
    {
        TShown &shown = DoShown(place.Line);
        const QTextLayout &layout = DoLayout(shown, place.Segment);
        if (FWantedX < 0) {
            const int start = shown.Shape.Segments[static_cast<std::size_t>(place.Segment)].Start;
            const_cast<TLineView *>(this)->FWantedX = layout.lineAt(place.Row).cursorToX(AFrom.Column - start);
        }
    }
    bool moved = true;
    for (int i = 0; i < ARows && moved; ++i)
        moved = DoNext(place);
    for (int i = 0; i < -ARows && moved; ++i)
        moved = DoPrevious(place);
    TShown &shown = DoShown(place.Line);
    const QTextLayout &layout = DoLayout(shown, place.Segment);
    const int start = shown.Shape.Segments[static_cast<std::size_t>(place.Segment)].Start;
    // Past the first or the last row: to the very start or end, as editors go.
    if (!moved)
        return ARows < 0 ? TAt{place.Line, 0} : TAt{place.Line, static_cast<int>(shown.Look.Text.size())};
    return {place.Line, start + layout.lineAt(place.Row).xToCursor(FWantedX)};
}

void TLineView::DoMoveCaret(TAt ACaret, bool AKeepAnchor, bool AKeepX)
{
    if (!AKeepX)
        FWantedX = -1;
    DoSelect(AKeepAnchor ? FAnchor : ACaret, ACaret);
    EnsureVisible(Caret());
}

void TLineView::EnsureVisible(TLinePos APos)
{
    DoSyncIfDue();
    if (!FSource || FCount == 0)
        return;
    const TPlace place = DoPlaceOf(ToAt(APos));
    const qreal height = Area().height();
    if (place < FTop) {
        FTop = place;
    } else {
        // In view when its row ends within the view, counted from the top.
        bool shown = false;
        qreal y = 0;
        for (TPlace row = FTop; y < height;) {
            y += DoRowHeight(row);
            if (row == place) {
                shown = y <= height;
                break;
            }
            if (!DoNext(row))
                break;
        }
        if (!shown) {
            // Its row at the bottom of the view.
            TPlace top = place;
            qreal room = height - DoRowHeight(place);
            for (TPlace above = place; DoPrevious(above);) {
                room -= DoRowHeight(above);
                if (room < 0)
                    break;
                top = above;
            }
            FTop = top;
        }
    }
    FAtEnd = FTop >= FEnd;
    if (FAtEnd)
        FTop = FEnd;
    DoSetBar();
    update(Area());
}

bool TLineView::FindNext(const QString &AText, bool AFromSelectionStart)
{
    if (!FSource || FCount == 0 || AText.isEmpty())
        return false;
    const TAt from = AFromSelectionStart ? std::min(FAnchor, FCaret) : std::max(FAnchor, FCaret);
    // From there to the end, then round from the first line to there.
    for (qint64 i = 0; i <= FCount; ++i) {
        const qint64 line = FBase + (from.Line - FBase + i) % FCount;
        const QString text = FSource->Look(static_cast<int>(line - FBase)).Text;
        const qsizetype at = text.indexOf(AText, i == 0 ? from.Column : 0, Qt::CaseInsensitive);
        if (at >= 0 && (i < FCount || at < from.Column)) {
            FWantedX = -1;
            DoSelect({line, static_cast<int>(at)}, {line, static_cast<int>(at + AText.size())});
            EnsureVisible(Anchor());
            EnsureVisible(Caret());
            return true;
        }
    }
    return false;
}

bool TLineView::FindPrevious(const QString &AText)
{
    if (!FSource || FCount == 0 || AText.isEmpty())
        return false;
    const TAt from = std::min(FAnchor, FCaret);
    for (qint64 i = 0; i <= FCount; ++i) {
        const qint64 line = FBase + ((from.Line - FBase - i) % FCount + FCount) % FCount;
        const QString text = FSource->Look(static_cast<int>(line - FBase)).Text;
        qsizetype at = -1;
        if (i == 0)
            at = from.Column > 0 ? text.lastIndexOf(AText, from.Column - 1, Qt::CaseInsensitive) : -1;
        else
            at = text.lastIndexOf(AText, -1, Qt::CaseInsensitive);
        if (at >= 0 && (i < FCount || at >= from.Column)) {
            FWantedX = -1;
            DoSelect({line, static_cast<int>(at + AText.size())}, {line, static_cast<int>(at)});
            EnsureVisible(Anchor());
            EnsureVisible(Caret());
            return true;
        }
    }
    return false;
}

void TLineView::SetHighlight(const QString &AText)
{
    if (AText == FHighlight)
        return;
    FHighlight = AText;
    update(Area());
}

QList<TLinePos> TLineView::VisibleMatches() const
{
    DoSyncIfDue();
    QList<TLinePos> matches;
    if (FHighlight.isEmpty())
        return matches;
    DoWalk([&](const TVisible &AVisible) {
        const TLineSegment &segment = AVisible.Shown->Shape.Segments[static_cast<std::size_t>(AVisible.Segment)];
        const QTextLine first = AVisible.Layout->lineAt(AVisible.FirstRow);
        const QTextLine last = AVisible.Layout->lineAt(AVisible.LastRow);
        const int start = segment.Start + first.textStart();
        const int end = segment.Start + last.textStart() + last.textLength();
        for (const int at : DoMatches(*AVisible.Shown))
            if (at < end && at + FHighlight.size() > start)
                matches.append(ToPos({AVisible.Line, at}));
    });
    // A match across two pieces is seen from both.
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    return matches;
}

void TLineView::resizeEvent(QResizeEvent *AEvent)
{
    QFrame::resizeEvent(AEvent);
    DoPlaceBar();
    DoChanged();
}

void TLineView::showEvent(QShowEvent *AEvent)
{
    QFrame::showEvent(AEvent);
    DoChanged();
}

void TLineView::DoRelayout()
{
    FCache->DropLayouts();
    DoChanged();
}

void TLineView::changeEvent(QEvent *AEvent)
{
    QFrame::changeEvent(AEvent);
    switch (AEvent->type()) {
    case QEvent::FontChange:
        DoRelayout();
        break;
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
        // The tokens' colours are in the layouts.
        DoColors();
        DoPlaceBar();
        DoRelayout();
        break;
    case QEvent::LayoutDirectionChange:
        DoPlaceBar();
        DoRelayout();
        break;
    default:
        break;
    }
}

void TLineView::DoColors()
{
    FColors = LineColorsFor(palette());
}

QVariant TLineView::inputMethodQuery(Qt::InputMethodQuery AQuery) const
{
    if (AQuery != Qt::ImCursorRectangle)
        return QFrame::inputMethodQuery(AQuery);
    const QRect caret = CharRect(Caret());
    return caret.isNull() ? QRect() : caret;
}

void TLineView::focusInEvent(QFocusEvent *AEvent)
{
    QFrame::focusInEvent(AEvent);
    update(Area());
}

void TLineView::focusOutEvent(QFocusEvent *AEvent)
{
    QFrame::focusOutEvent(AEvent);
    update(Area());
}

void TLineView::keyPressEvent(QKeyEvent *AEvent)
{
    if (FSource && FCount > 0 && DoKey(AEvent)) {
        AEvent->accept();
        return;
    }
    // Tab, Enter and the window's shortcuts go on to the window.
    AEvent->ignore();
}

bool TLineView::DoKey(QKeyEvent *AEvent)
{
    if (AEvent == QKeySequence::Copy) {
        copy();
        return true;
    }
    if (AEvent == QKeySequence::SelectAll) {
        selectAll();
        return true;
    }
    struct TMove {
        QKeySequence::StandardKey Move;
        QKeySequence::StandardKey Select;
    };
    enum { Char, CharBack, Word, WordBack, Row, RowBack, Page, PageBack, RowStart, RowEnd, First, Last };
    static const TMove moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument},
    };
    int which = -1;
    bool select = false;
    for (int i = 0; i < static_cast<int>(std::size(moves)) && which < 0; ++i) {
        if (AEvent->matches(moves[i].Move))
            which = i;
        else if (AEvent->matches(moves[i].Select))
            which = i, select = true;
    }
    if (which < 0)
        return false;
    DoSyncIfDue();
    TAt caret = Clamped(FCaret);
    bool keepX = false;
    switch (which) {
    case Char: caret = DoCharStep(caret, 1); break;
    case CharBack: caret = DoCharStep(caret, -1); break;
    case Word: caret = DoWordEnd(caret); break;
    case WordBack: caret = DoWordStart(caret); break;
    case Row:
    case RowBack:
        caret = DoRowStep(caret, which == Row ? 1 : -1);
        keepX = true;
        break;
    case Page:
    case PageBack: {
        // The view moves a page, and the caret with it.
        const int rows = which == Page ? DoPageRows() : -DoPageRows();
        caret = DoRowStep(caret, rows);
        keepX = true;
        DoScrollRows(rows);
        DoSetBar();
        break;
    }
    case RowStart:
    case RowEnd: {
        const TPlace place = DoPlaceOf(caret);
        TShown &shown = DoShown(place.Line);
        const QTextLine row = DoLayout(shown, place.Segment).lineAt(place.Row);
        const int start = shown.Shape.Segments[static_cast<std::size_t>(place.Segment)].Start + row.textStart();
        caret = {place.Line, which == RowStart ? start : start + row.textLength()};
        break;
    }
    case First: caret = {FBase, 0}; break;
    case Last: caret = {EndId() - 1, LengthOf(EndId() - 1)}; break;
    default: break;
    }
    DoMoveCaret(caret, select, keepX);
    return true;
}

void TLineView::mousePressEvent(QMouseEvent *AEvent)
{
    if (AEvent->button() != Qt::LeftButton || !FSource || FCount == 0) {
        QFrame::mousePressEvent(AEvent);
        return;
    }
    const QPoint at = AEvent->position().toPoint();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A third click soon after a double click selects the whole line.
    if (FLastDoubleClickMs >= 0 && now - FLastDoubleClickMs <= QGuiApplication::styleHints()->mouseDoubleClickInterval()
        && (at - FDoubleClickPoint).manhattanLength() <= QGuiApplication::styleHints()->startDragDistance()) {
        FLastDoubleClickMs = -1;
        const TAt clicked = DoAtPoint(at);
        FWantedX = -1;
        DoSelect({clicked.Line, 0}, {clicked.Line, LengthOf(clicked.Line)});
        FDragging = false;
        return;
    }
    FWantedX = -1;
    DoSelect(AEvent->modifiers().testFlag(Qt::ShiftModifier) ? FAnchor : DoAtPoint(at), DoAtPoint(at));
    FDragging = true;
    FDragPoint = at;
}

void TLineView::mouseMoveEvent(QMouseEvent *AEvent)
{
    if (!FDragging || !(AEvent->buttons() & Qt::LeftButton)) {
        QFrame::mouseMoveEvent(AEvent);
        return;
    }
    FDragPoint = AEvent->position().toPoint();
    DoSelect(FAnchor, DoAtPoint(FDragPoint));
    // Held above or below the view, the selection scrolls on.
    const bool outside = FDragPoint.y() < Area().top() || FDragPoint.y() > Area().bottom();
    if (outside && !FDragTimer.isActive())
        FDragTimer.start(DragStepMs, this);
    else if (!outside)
        FDragTimer.stop();
}

void TLineView::DoDragScroll()
{
    if (!FDragging) {
        FDragTimer.stop();
        return;
    }
    ScrollRows(FDragPoint.y() < Area().top() ? -1 : 1);
    DoSelect(FAnchor, DoAtPoint(FDragPoint));
}

void TLineView::mouseReleaseEvent(QMouseEvent *AEvent)
{
    if (AEvent->button() != Qt::LeftButton) {
        QFrame::mouseReleaseEvent(AEvent);
        return;
    }
    FDragTimer.stop();
    if (FDragging && hasSelection() && QGuiApplication::clipboard()->supportsSelection())
        QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
    FDragging = false;
}

void TLineView::mouseDoubleClickEvent(QMouseEvent *AEvent)
{
    if (AEvent->button() != Qt::LeftButton || !FSource || FCount == 0) {
        QFrame::mouseDoubleClickEvent(AEvent);
        return;
    }
    const QPoint at = AEvent->position().toPoint();
    const TAt clicked = DoAtPoint(at);
    const QString &text = DoShown(clicked.Line).Look.Text;
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(clicked.Column);
    qsizetype start = clicked.Column;
    if (!(words.isAtBoundary() && words.boundaryReasons().testFlag(QTextBoundaryFinder::StartOfItem)))
        start = std::max<qsizetype>(0, words.toPreviousBoundary());
    words.setPosition(clicked.Column);
    qsizetype end = words.toNextBoundary();
    if (end < 0)
        end = text.size();
    FWantedX = -1;
    DoSelect({clicked.Line, static_cast<int>(start)}, {clicked.Line, static_cast<int>(end)});
    FLastDoubleClickMs = QDateTime::currentMSecsSinceEpoch();
    FDoubleClickPoint = at;
    FDragging = false;
}

void TLineView::wheelEvent(QWheelEvent *AEvent)
{
    const int delta = AEvent->angleDelta().y();
    if (delta == 0 || AEvent->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) {
        AEvent->ignore();
        return;
    }
    // Fine-grained wheels send small steps: they add up to whole rows.
    FWheelRest += delta * QApplication::wheelScrollLines();
    const int rows = FWheelRest / 120;
    FWheelRest -= rows * 120;
    ScrollRows(-rows);
    AEvent->accept();
}
