#pragma once

#include <QLabel>
#include <QList>
#include <QStatusBar>
#include <QStringList>

// Multi-panel status bar: every panel but the last keeps PanelWidth pixels,
// the last stretches to the right edge. The panels and their first texts
// come from the design through the "panels" property.
class TStatusBar : public QStatusBar {
    Q_OBJECT
    Q_PROPERTY(QStringList panels READ Panels WRITE SetPanels)
    Q_PROPERTY(int panelWidth READ PanelWidth WRITE SetPanelWidth)
public:
    explicit TStatusBar(QWidget *AParent = nullptr);

    QStringList Panels() const;
    void SetPanels(const QStringList &ATexts);
    int PanelWidth() const { return FPanelWidth; }
    void SetPanelWidth(int AWidth);

    int PanelCount() const { return static_cast<int>(FPanels.size()); }
    QString PanelText(int AIndex) const;
    void SetPanelText(int AIndex, const QString &AText);
    QLabel *Panel(int AIndex) const;

signals:
    // A left click anywhere on the bar, whichever panel it hit.
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *AEvent) override;

private:
    void ApplyWidths();

    QList<QLabel *> FPanels;
    int FPanelWidth = 50;
};
