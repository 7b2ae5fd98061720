#pragma once

#include "escapes.h"

#include <QKeySequence>
#include <QList>
#include <QObject>

#include <memory>

class QAction;
class QActionGroup;
class QBoxLayout;
class QKeyEvent;
class QMenu;
class QToolButton;
class QWidget;
class TLineEndMenu;

// How a window's send field is read and what follows each line it sends:
// the escapes switch (Ctrl+E) and the line end, both the window's own and
// as a window starts: escapes off, CR LF. Two small buttons right of the
// field show them and switch them; the line end's choices are one menu for
// the whole process, pointed at the window whose button opened it. The
// actions, for the field's context menu and the window's key, are made
// when first asked for: most windows never change either.
class TSendSwitches : public QObject {
    Q_OBJECT
public:
    // The buttons go at the end of ARow, the field's row.
    TSendSwitches(QWidget *AWindow, QBoxLayout *ARow);
    ~TSendSwitches() override;

    static constexpr QKeyCombination EscapesKey = Qt::CTRL | Qt::Key_E;

    // The escapes switch's action, made now if it was not yet. Its key is
    // the window's to give it.
    QAction *EscapesAction();
    // One per line end, in SendLineEnds order, exclusive; made now if they
    // were not yet.
    QList<QAction *> LineEndActions();
    // The line end; a click offers the choice.
    QToolButton *ToolButton1 = nullptr;
    // Escapes on or off; a click switches.
    QToolButton *ToolButton2 = nullptr;

    bool Escapes() const;
    TLineEnd LineEnd() const { return FLineEnd; }
    void SetLineEnd(TLineEnd AEnd);

    // The field's text as the bytes it stands for: read with escapes while
    // they are on, as UTF-8 otherwise.
    TParsedSend Read(const QString &AText) const;
    // The line ends and the escapes switch, after a separator.
    void AddTo(QMenu *AMenu);
    // A key one of the switches' shortcuts claims: the field must not take
    // it as its own (Ctrl+E moves to the end of the line on some desktops).
    bool Claims(const QKeyEvent *AKey) const;

private:
    void DoMakeActions();
    void DoShowLineEnd();

    TLineEnd FLineEnd = DefaultSendLineEnd;
    QAction *FEscapesAction = nullptr;
    QList<QAction *> FLineEndActions;
    std::shared_ptr<TLineEndMenu> FChoices;
};
