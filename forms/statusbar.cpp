#include "statusbar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QToolTip>
#include <QMouseEvent>
#include <QPainter>
#include <QSizeGrip>
#include <QStylePainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

TStatusPanel::TStatusPanel(const QString &AText, QWidget *AParent) : QLabel(AParent), FText(AText)
{
    // Peer data reaches the message panel: never let it be read as markup.
    setTextFormat(Qt::PlainText);
    setAccessibleName(FText);
}

void TStatusPanel::SetText(const QString &AText)
{
    FMake = nullptr;
    DoShow(AText, true);
}

void TStatusPanel::DoShow(const QString &AText, bool AUpdate)
{
    // The clock's text changes once a second, whatever the messages.
    if (AText == FText)
        return;
    FText = AText;
    // QLabel's own text stays empty, so assistive tools read the name.
    setAccessibleName(FText);
    if (AUpdate)
        update(contentsRect());
}

void TStatusPanel::SetTextLater(const std::function<QString()> &AMake)
{
    // Asked for once a turn: a paint and the end of the turn make the
    // latest text.
    const bool asked = static_cast<bool>(FMake);
    FMake = AMake;
    if (asked)
        return;
    update(contentsRect());
    if (!FMakePosted) {
        FMakePosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                FMakePosted = false;
                DoMake(true);
            },
            Qt::QueuedConnection);
    }
}

void TStatusPanel::DoMake(bool AUpdate)
{
    if (!FMake)
        return;
    const QString text = FMake();
    FMake = nullptr;
    DoShow(text, AUpdate);
}

QSize TStatusPanel::sizeHint() const
{
    // One line of any text: only its height is the panel's to tell; the
    // bar gives the width.
    const QMargins margins = contentsMargins() + QMargins(margin(), margin(), margin(), margin());
    return QSize(margins.left() + margins.right(), fontMetrics().height() + margins.top() + margins.bottom())
        .expandedTo(minimumSize());
}

QSize TStatusPanel::minimumSizeHint() const
{
    return sizeHint();
}

QString TStatusPanel::DoFitted(int AWidth) const
{
    // Only what can show is measured: every character but a combining mark
    // takes a pixel or more, and a message may hold thousands of them in
    // many scripts, which took milliseconds at every paint.
    qsizetype shown = std::max(0, AWidth) + 1;
    if (shown < FText.size() && FText.at(shown - 1).isHighSurrogate())
        ++shown;
    const QFontMetrics metrics = fontMetrics();
    if (shown >= FText.size() && metrics.horizontalAdvance(FText) <= AWidth)
        return FText;
    // The message comes first, a hint after it gets what room is left.
    return metrics.elidedText(FText.left(shown), Qt::ElideRight, AWidth, Qt::TextSingleLine);
}

bool TStatusPanel::event(QEvent *AEvent)
{
    if (AEvent->type() == QEvent::ToolTip) {
        // The whole text, only where the panel shows less of it.
        const auto *help = static_cast<QHelpEvent *>(AEvent);
        if (Elided())
            QToolTip::showText(help->globalPos(), FText, this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(AEvent);
}

void TStatusPanel::paintEvent(QPaintEvent *)
{
    // Drawn as QLabel draws a plain text: the direction of the text picks
    // the side it starts on.
    DoMake(false);
    QPainter painter(this);
    // A clip of the painter's own: a repaint of the bar's panels and
    // buttons together comes in several pieces, and text drawn under such a
    // clip would leave the window's paint engine holding span tables as
    // high as the window (some 11 KiB) from then on. The painter's clip
    // goes with the painter.
    painter.setClipRect(rect());
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    FShown = FText.isEmpty() ? FText : DoFitted(area.width());
    // A screen reader gets the whole text where the eye gets less.
    if (const QString description = Elided() ? FText : QString(); accessibleDescription() != description)
        setAccessibleDescription(description);
    if (FText.isEmpty())
        return;
    const Qt::LayoutDirection direction = FText.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    const int flags = QStyle::visualAlignment(direction, alignment()) | Qt::TextExpandTabs
        | (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, area, flags, option.palette, isEnabled(), FShown, foregroundRole());
}

TStatusButton::TStatusButton(QWidget *AParent) : QToolButton(AParent)
{
    setAutoRaise(true);
}

QSize TStatusButton::sizeHint() const
{
    QSize hint = QToolButton::sizeHint();
    hint.setHeight(std::min(hint.height(), fontMetrics().height() + 4));
    return hint;
}

QSize TStatusButton::minimumSizeHint() const
{
    QSize hint = QToolButton::minimumSizeHint();
    hint.setHeight(std::min(hint.height(), fontMetrics().height() + 4));
    return hint;
}

void TStatusButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // Raised, pressed or checked, the style draws a button under the text,
    // and the button's own text colour reads there.
    const bool flat = !(option.state & (QStyle::State_MouseOver | QStyle::State_Sunken | QStyle::State_On));
    if (flat) {
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            option.palette.setColor(group, QPalette::ButtonText, option.palette.color(group, QPalette::WindowText));
    }
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
}

namespace {

// What a screen reader gets from the bar: its panels and buttons, without
// the size grip, a thing for the mouse only that it could only call
// "unknown" with no name.
class TStatusBarAccessible : public QAccessibleWidget {
public:
    explicit TStatusBarAccessible(QWidget *ABar) : QAccessibleWidget(ABar, QAccessible::StatusBar) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        return state;
    }
    int childCount() const override { return static_cast<int>(Children().size()); }
    QAccessibleInterface *child(int AIndex) const override
    {
        const QList<QWidget *> children = Children();
        return AIndex >= 0 && AIndex < children.size() ? QAccessible::queryAccessibleInterface(children[AIndex])
                                                       : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *AChild) const override
    {
        return AChild ? static_cast<int>(Children().indexOf(qobject_cast<QWidget *>(AChild->object()))) : -1;
    }

private:
    QList<QWidget *> Children() const
    {
        QList<QWidget *> children;
        for (QWidget *child : widget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (!child->isWindow() && !qobject_cast<QSizeGrip *>(child))
                children << child;
        return children;
    }
};

QAccessibleInterface *StatusBarFactory(const QString &AClass, QObject *AObject)
{
    if (AClass == QLatin1String("TStatusBar") && AObject && AObject->isWidgetType())
        return new TStatusBarAccessible(static_cast<QWidget *>(AObject));
    return nullptr;
}

} // namespace

TStatusBar::TStatusBar(QWidget *AParent) : QStatusBar(AParent)
{
    static const bool installed = [] {
        QAccessible::installFactory(StatusBarFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void TStatusBar::SetDesignedHeight(int AHeight)
{
    FDesignedHeight = AHeight;
    updateGeometry();
}

// The bar's own layout keeps room for a hidden progress bar and leaves a
// gap above its items, which would make it higher than designed at the
// usual font; what it shows decides instead.
int TStatusBar::NeededHeight() const
{
    int height = FDesignedHeight;
    for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (child->isVisibleTo(this) && !child->inherits("QSizeGrip"))
            height = std::max(height, child->sizeHint().height() + 5);
    }
    return height;
}

QSize TStatusBar::sizeHint() const
{
    return QSize(QStatusBar::sizeHint().width(), NeededHeight());
}

QSize TStatusBar::minimumSizeHint() const
{
    return QSize(QStatusBar::minimumSizeHint().width(), NeededHeight());
}

void TStatusBar::keyPressEvent(QKeyEvent *AEvent)
{
    switch (AEvent->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        if (AEvent->modifiers() & ~Qt::KeypadModifier)
            break;
        AEvent->accept();
        emit clicked();
        return;
    default:
        break;
    }
    QStatusBar::keyPressEvent(AEvent);
}

void TStatusBar::paintEvent(QPaintEvent *AEvent)
{
    QStatusBar::paintEvent(AEvent);
    if (!hasFocus())
        return;
    QStylePainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = rect().adjusted(1, 1, -1, -1);
    option.backgroundColor = palette().color(QPalette::Window);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
}

void TStatusBar::focusInEvent(QFocusEvent *AEvent)
{
    QStatusBar::focusInEvent(AEvent);
    update();
}

void TStatusBar::focusOutEvent(QFocusEvent *AEvent)
{
    QStatusBar::focusOutEvent(AEvent);
    update();
}

QStringList TStatusBar::Panels() const
{
    QStringList texts;
    for (const TStatusPanel *panel : FPanels)
        texts << panel->Text();
    return texts;
}

void TStatusBar::SetPanels(const QStringList &ATexts)
{
    qDeleteAll(FPanels);
    FPanels.clear();
    for (qsizetype i = 0; i < ATexts.size(); ++i) {
        auto *panel = new TStatusPanel(ATexts[i], this);
        // Not "PanelN": windows have designed panels of that name.
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        FPanels << panel;
    }
    for (qsizetype i = 0; i < FPanels.size(); ++i) {
        const bool last = i + 1 == FPanels.size();
        addWidget(FPanels[i], last ? 1 : 0);
    }
    ApplyWidths();
}

void TStatusBar::SetPanelWidth(int AWidth)
{
    FPanelWidth = AWidth;
    ApplyWidths();
}

void TStatusBar::ApplyWidths()
{
    // The designed width was chosen for a small bitmap font; a clock must
    // still fit in whatever font this desktop uses.
    const int clockWidth = fontMetrics().horizontalAdvance(QStringLiteral("88:88:88")) + 6;
    for (qsizetype i = 0; i + 1 < FPanels.size(); ++i)
        FPanels[i]->setFixedWidth(std::max(FPanelWidth, clockWidth));
    if (!FPanels.isEmpty()) {
        // The last panel may hold a long peer line: let it shrink instead of
        // widening the window.
        FPanels.last()->setMinimumWidth(FPanelWidth);
        FPanels.last()->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
}

QString TStatusBar::PanelText(int AIndex) const
{
    const TStatusPanel *panel = Panel(AIndex);
    return panel ? panel->Text() : QString();
}

void TStatusBar::SetPanelText(int AIndex, const QString &AText)
{
    if (TStatusPanel *panel = Panel(AIndex))
        panel->SetText(AText);
}

TStatusPanel *TStatusBar::Panel(int AIndex) const
{
    return AIndex >= 0 && AIndex < FPanels.size() ? FPanels[AIndex] : nullptr;
}

void TStatusBar::mousePressEvent(QMouseEvent *AEvent)
{
    if (AEvent->button() == Qt::LeftButton) {
        AEvent->accept();
        emit clicked();
        return;
    }
    QStatusBar::mousePressEvent(AEvent);
}
