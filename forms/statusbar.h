#pragma once

#include <QLabel>
#include <QList>
#include <QStatusBar>
#include <QToolButton>
#include <QStringList>

#include <functional>

// One panel of the status bar: a line of plain text over the bar's own
// background; a text too long for the panel ends in "…" there, and its
// whole is in the tooltip and the accessible description. A window may report thousands of
// messages a second, so a new text is only kept and painted with the next
// paint: the panel's size never depends on its text and no text makes the
// bar lay itself out again. It is a QLabel to whoever holds it as one (text
// format, font, geometry), but its text is Text(): QLabel's own stays empty.
class TStatusPanel : public QLabel {
    Q_OBJECT
public:
    explicit TStatusPanel(const QString &AText, QWidget *AParent = nullptr);

    QString Text() const { return FMake ? FMake() : FText; }
    void SetText(const QString &AText);
    // What the last paint showed, and whether it had to cut the text for it.
    QString Shown() const { return FShown; }
    bool Elided() const { return FShown != FText; }
    // A text made only when it is needed: at the next paint, at a read of
    // Text(), or at the end of this turn of the event loop, whichever comes
    // first; not at all when another text comes before. A window may report
    // thousands of messages a turn and show only the last.
    void SetTextLater(const std::function<QString()> &AMake);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *AEvent) override;
    void paintEvent(QPaintEvent *AEvent) override;

private:
    // What fits AWidth pixels: the text itself, or its head and "…".
    QString DoFitted(int AWidth) const;
    // Makes a text set to come later, now; AUpdate asks for a paint of it.
    void DoMake(bool AUpdate);
    void DoShow(const QString &AText, bool AUpdate);

    QString FText;
    QString FShown;
    std::function<QString()> FMake;
    bool FMakePosted = false;
};

// A small switch that lies flat on the window's tint: as high as a line of
// text needs, so that its row keeps its designed height at the usual font
// and grows with a larger one.
class TStatusButton : public QToolButton {
    Q_OBJECT
public:
    explicit TStatusButton(QWidget *AParent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    // Flat on the bar, its text lies on the window's tint: it takes the
    // colour chosen to read there.
    void paintEvent(QPaintEvent *AEvent) override;
};

// Multi-panel status bar: every panel but the last keeps PanelWidth pixels,
// the last stretches to the right edge. The panels and their first texts
// come from the design through the "panels" property.
class TStatusBar : public QStatusBar {
    Q_OBJECT
    Q_PROPERTY(QStringList panels READ Panels WRITE SetPanels)
    Q_PROPERTY(int panelWidth READ PanelWidth WRITE SetPanelWidth)
    // The bar is never lower than designed, and higher where its panels and
    // buttons need it in a larger font.
    Q_PROPERTY(int designedHeight READ DesignedHeight WRITE SetDesignedHeight)
public:
    explicit TStatusBar(QWidget *AParent = nullptr);

    QStringList Panels() const;
    void SetPanels(const QStringList &ATexts);
    int PanelWidth() const { return FPanelWidth; }
    void SetPanelWidth(int AWidth);
    int DesignedHeight() const { return FDesignedHeight; }
    void SetDesignedHeight(int AHeight);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    int PanelCount() const { return static_cast<int>(FPanels.size()); }
    QString PanelText(int AIndex) const;
    void SetPanelText(int AIndex, const QString &AText);
    TStatusPanel *Panel(int AIndex) const;

signals:
    // A left click anywhere on the bar, whichever panel it hit, or Space or
    // Enter while the bar has the keyboard focus.
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *AEvent) override;
    // The bar takes the focus only when asked (F6), never by Tab or a
    // click: then the keys that press a button click it too, and a focus
    // frame shows that they would.
    void keyPressEvent(QKeyEvent *AEvent) override;
    void paintEvent(QPaintEvent *AEvent) override;
    void focusInEvent(QFocusEvent *AEvent) override;
    void focusOutEvent(QFocusEvent *AEvent) override;

private:
    void ApplyWidths();

    QList<TStatusPanel *> FPanels;
    int FPanelWidth = 50;
    int FDesignedHeight = 0;

    int NeededHeight() const;
};
