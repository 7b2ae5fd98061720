#include "statusbar.h"

#include <QMouseEvent>

#include <algorithm>

TStatusBar::TStatusBar(QWidget *AParent) : QStatusBar(AParent) {}

QStringList TStatusBar::Panels() const
{
    QStringList texts;
    for (const QLabel *panel : FPanels)
        texts << panel->text();
    return texts;
}

void TStatusBar::SetPanels(const QStringList &ATexts)
{
    qDeleteAll(FPanels);
    FPanels.clear();
    for (qsizetype i = 0; i < ATexts.size(); ++i) {
        auto *panel = new QLabel(ATexts[i], this);
        // Not "PanelN": windows have designed panels of that name.
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        // Peer data reaches the message panel: never let it be read as markup.
        panel->setTextFormat(Qt::PlainText);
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
    const QLabel *panel = Panel(AIndex);
    return panel ? panel->text() : QString();
}

void TStatusBar::SetPanelText(int AIndex, const QString &AText)
{
    if (QLabel *panel = Panel(AIndex))
        panel->setText(AText);
}

QLabel *TStatusBar::Panel(int AIndex) const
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
