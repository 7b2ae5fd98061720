#pragma once

#include "escapes.h"

#include <QList>
#include <QObject>

class QAction;
class QActionGroup;
class QBoxLayout;
class QKeyEvent;
class QMenu;
class QToolButton;
class QWidget;

// How a window's send field is read and what follows each line it sends:
// the escapes switch (Ctrl+E) and the line end, both the window's own and
// as a window starts: escapes off, CR LF. The actions go into the field's
// context menu; two small buttons right of the field show them and switch
// them as well.
class TSendSwitches : public QObject {
    Q_OBJECT
public:
    // The buttons go at the end of ARow, the field's row.
    TSendSwitches(QWidget *AWindow, QBoxLayout *ARow);

    QAction *EscapesAction = nullptr;
    // One per line end, in SendLineEnds order, exclusive.
    QList<QAction *> LineEndActions;
    // The line end; a click offers the choice.
    QToolButton *ToolButton1 = nullptr;
    // Escapes on or off; a click switches.
    QToolButton *ToolButton2 = nullptr;

    bool Escapes() const;
    TLineEnd LineEnd() const;
    void SetLineEnd(TLineEnd AEnd);

    // The field's text as the bytes it stands for: read with escapes while
    // they are on, as UTF-8 otherwise.
    TParsedSend Read(const QString &AText) const;
    // The line ends and the escapes switch, after a separator.
    void AddTo(QMenu *AMenu) const;
    // A key one of the switches' shortcuts claims: the field must not take
    // it as its own (Ctrl+E moves to the end of the line on some desktops).
    bool Claims(const QKeyEvent *AKey) const;

private:
    void DoShowLineEnd();
    void DoShowEscapes();

    QActionGroup *FLineEnds = nullptr;
};
