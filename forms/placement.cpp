#include "placement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QtMath>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace {

// Tries before giving up on a free spot: far more than any screen has
// windows, and a negligible cost next to opening one.
constexpr int MostTries = 20000;

const QScreen *ScreenFor(const QPoint &AAt, const QWidget *AReference)
{
    if (const QScreen *screen = QGuiApplication::screenAt(AAt))
        return screen;
    if (AReference && AReference->screen())
        return AReference->screen();
    return QGuiApplication::primaryScreen();
}

int StyleTitleBar(const QWidget *AWindow)
{
    return std::max(1, AWindow->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, AWindow));
}

// The frame a window manager gives windows here: the window's own once the
// manager has framed it, else AReference's; before any window was framed, a
// title bar and border as the style draws them, so that the first windows
// (a command line's, opened as the main window shows) keep their edges on
// the screen under any manager.
QMargins FrameEstimate(const QWidget *AWindow, const QWidget *AReference)
{
    const QMargins own = FrameMargins(AWindow);
    if (!own.isNull())
        return own;
    // A window shown just now has no frame until the manager has framed it,
    // which tells nothing of the frame to come.
    if (const QMargins shown = FrameMargins(AReference); !shown.isNull())
        return shown;
    const int border = AWindow->style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, AWindow);
    return QMargins(border, StyleTitleBar(AWindow), border, border);
}

int TitleStep(const QMargins &AFrame, const QWidget *AWindow)
{
    return AFrame.top() > 0 ? AFrame.top() : StyleTitleBar(AWindow);
}

// The window's size: as designed, or larger where its controls need it,
// and never larger than the area (its frame included).
QSize FittingSize(QWidget *AWindow, const QSize &AArea, const QMargins &AFrame)
{
    // What the controls need is known once the style and the fonts have
    // been applied to them, which a window not shown yet may not have had.
    // Layouts that changed while hidden (a status bar's label shown) keep
    // the sizes they had until told.
    AWindow->ensurePolished();
    for (QLayout *layout : AWindow->findChildren<QLayout *>())
        layout->invalidate();
    if (QLayout *layout = AWindow->layout())
        layout->activate();
    const QSize room(AArea.width() - AFrame.left() - AFrame.right(), AArea.height() - AFrame.top() - AFrame.bottom());
    return AWindow->size().expandedTo(AWindow->minimumSizeHint()).boundedTo(room);
}

// Where a window's frame is being kept (KeepFrameAt), while it is.
const char *const KeptSpotProperty = "linetalkKeptSpot";

// Where the frame of AOpen, a window shown, has its top-left corner. Until
// the window manager has told the frame of a window shown just now, the
// corner is either where the window was put or, once the manager has framed
// it, its client area's corner less a frame as others have (AFrame): both
// count.
void AddCorners(QList<QPoint> &ACorners, const QWidget *AOpen, const QMargins &AFrame)
{
    // A window whose frame is still being put in place will be there.
    if (const QVariant kept = AOpen->property(KeptSpotProperty); kept.isValid())
        ACorners.append(kept.toPoint());
    if (!FrameMargins(AOpen).isNull()) {
        ACorners.append(AOpen->frameGeometry().topLeft());
        return;
    }
    const QPoint inner = AOpen->geometry().topLeft();
    ACorners.append(inner);
    if (!AFrame.isNull())
        ACorners.append(inner - QPoint(AFrame.left(), AFrame.top()));
}

} // namespace

QPoint FreeSpot(const QPoint &AWanted, const QSize &AFrame, const QRect &AArea, const QList<QPoint> &ATaken,
                int AStep)
{
    // The ranges of top-left corners that keep the frame inside.
    const int width = std::max(0, AArea.width() - AFrame.width()) + 1;
    const int height = std::max(0, AArea.height() - AFrame.height()) + 1;
    const int x0 = std::clamp(AWanted.x() - AArea.left(), 0, width - 1);
    const int y0 = std::clamp(AWanted.y() - AArea.top(), 0, height - 1);
    const int step = std::max(1, AStep);
    // A spot is taken while an open window's corner is less than a step
    // from it both across and down: there the new window would hide that
    // one's title bar and left edge, which a click needs to reach it. The
    // corners are kept in cells a step wide, so that only the nine cells
    // around a spot are looked at, however many windows are open.
    const auto cell = [step](int AValue) { return static_cast<int>(std::floor(double(AValue) / step)); };
    std::map<std::pair<int, int>, std::vector<QPoint>> cells;
    for (const QPoint &corner : ATaken)
        cells[{cell(corner.x()), cell(corner.y())}].push_back(corner);
    const auto taken = [&](const QPoint &ASpot) {
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                const auto found = cells.find({cell(ASpot.x()) + dx, cell(ASpot.y()) + dy});
                if (found == cells.end())
                    continue;
                for (const QPoint &corner : found->second)
                    if (std::abs(corner.x() - ASpot.x()) < step && std::abs(corner.y() - ASpot.y()) < step)
                        return true;
            }
        }
        return false;
    };
    for (int i = 0; i < MostTries; ++i) {
        // Stepping wraps round each way on its own, so that a cascade that
        // reaches the bottom goes on at the top, still moving right.
        const QPoint spot(AArea.left() + static_cast<int>((x0 + qint64(i) * step) % width),
                          AArea.top() + static_cast<int>((y0 + qint64(i) * step) % height));
        if (!taken(spot))
            return spot;
    }
    return QPoint(AArea.left() + x0, AArea.top() + y0);
}

void GrowWithFont(QWidget *AWindow)
{
    constexpr double DesignFontHeight = 14;
    const double factor = AWindow->fontMetrics().height() / DesignFontHeight;
    if (factor > 1)
        AWindow->resize(qCeil(AWindow->width() * factor), qCeil(AWindow->height() * factor));
}

void FitMinimumToFont(QWidget *AControl)
{
    const QSize designed = AControl->minimumSize();
    const QSize needed = AControl->sizeHint();
    AControl->setMinimumSize(designed.width() > 0 ? std::max(designed.width(), needed.width()) : 0,
                             designed.height() > 0 ? std::max(designed.height(), needed.height()) : 0);
}

QMargins FrameMargins(const QWidget *AWindow)
{
    if (!AWindow || !AWindow->isVisible())
        return QMargins();
    const QRect frame = AWindow->frameGeometry();
    const QRect inner = AWindow->geometry();
    return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                    frame.bottom() - inner.bottom());
}

QPoint PlaceWindow(QWidget *AWindow, const QPoint &AWanted, const QWidget *AReference)
{
    const QRect area = ScreenFor(AWanted, AReference)->availableGeometry();
    const QMargins frame = FrameEstimate(AWindow, AReference);
    const QSize size = FittingSize(AWindow, area.size(), frame);
    AWindow->resize(size);
    QList<QPoint> taken;
    for (const QWidget *open : QApplication::topLevelWidgets())
        if (open != AWindow && open->isVisible())
            AddCorners(taken, open, frame);
    const QSize outer = size.grownBy(frame);
    const QPoint spot = FreeSpot(AWanted, outer, area, taken, TitleStep(frame, AWindow));
    PutFrameAt(AWindow, spot);
    return spot;
}

void KeepOnScreen(QWidget *AWindow, const QWidget *AReference)
{
    const QRect area = ScreenFor(AWindow->pos(), AReference ? AReference : AWindow)->availableGeometry();
    const QMargins frame = FrameEstimate(AWindow, AReference);
    const QSize size = FittingSize(AWindow, area.size(), frame);
    if (size != AWindow->size())
        AWindow->resize(size);
    const QPoint spot = FreeSpot(AWindow->pos(), size.grownBy(frame), area, {}, 1);
    if (spot != AWindow->pos())
        PutFrameAt(AWindow, spot);
}

void PutFrameAt(QWidget *AWindow, const QPoint &ASpot)
{
    // Not made yet, QWidget::move keeps the spot as the frame's; framed, it
    // reckons the client area's place from the frame it knows. In between,
    // only the QWindow can be told that the spot is the frame's.
    QWindow *handle = AWindow->windowHandle();
    if (!handle || !FrameMargins(AWindow).isNull())
        AWindow->move(ASpot);
    else
        handle->setFramePosition(ASpot);
}

namespace {

class TFrameKeeper : public QObject {
public:
    TFrameKeeper(QWidget *AWindow, const QPoint &ASpot) : QObject(AWindow), FWindow(AWindow), FSpot(ASpot)
    {
        setObjectName(QStringLiteral("FrameKeeper"));
        AWindow->setProperty(KeptSpotProperty, ASpot);
        AWindow->installEventFilter(this);
        QTimer::singleShot(GiveUpMs, this, [this] { Done(); });
        Look(false);
    }

    // Placed again meanwhile: the new spot is the one kept.
    void Keep(const QPoint &ASpot)
    {
        FSpot = ASpot;
        FPuts = 0;
        FWindow->setProperty(KeptSpotProperty, ASpot);
        Look(false);
    }

protected:
    bool eventFilter(QObject *, QEvent *AEvent) override
    {
        if (AEvent->type() == QEvent::Move || AEvent->type() == QEvent::Resize)
            Look(AEvent->type() == QEvent::Resize);
        return false;
    }

private:
    // A manager that keeps the window elsewhere (clear of a panel) is not
    // fought for long.
    static constexpr int GiveUpMs = 5000;
    static constexpr int MostPuts = 4;

    void Look(bool AResized)
    {
        if (FrameMargins(FWindow).isNull()) {
            // Unframed: a resize has just made the window's place its
            // client area's.
            if (AResized)
                Put();
            return;
        }
        // At a scale, the frame's place in the program's units may be a
        // rounding off the spot.
        if ((FWindow->frameGeometry().topLeft() - FSpot).manhattanLength() <= 2) {
            Done();
            return;
        }
        Put();
    }

    void Put()
    {
        if (++FPuts > MostPuts) {
            Done();
            return;
        }
        PutFrameAt(FWindow, FSpot);
    }

    void Done()
    {
        FWindow->removeEventFilter(this);
        FWindow->setProperty(KeptSpotProperty, QVariant());
        deleteLater();
    }

    QWidget *FWindow;
    QPoint FSpot;
    int FPuts = 0;
};

} // namespace

void KeepFrameAt(QWidget *AWindow, const QPoint &ASpot)
{
    if (auto *keeper = dynamic_cast<TFrameKeeper *>(
            AWindow->findChild<QObject *>(QStringLiteral("FrameKeeper"), Qt::FindDirectChildrenOnly)))
        keeper->Keep(ASpot);
    else
        new TFrameKeeper(AWindow, ASpot);
}
