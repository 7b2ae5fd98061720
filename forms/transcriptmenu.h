#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>

class QAction;
class QMenu;
class QPoint;
class QWidget;
class TLineView;

// The context menu of a transcript and its actions. The actions with
// shortcuts of their own (Find, Save As and the switches) belong to the
// window, so that they work wherever its focus is; Copy and Select All work
// through the view's own keys when it has the focus. The window decides what
// each action does. The menu itself is made when it is first shown.
class TTranscriptMenu : public QObject {
    Q_OBJECT
public:
    TTranscriptMenu(QWidget *AWindow, TLineView *AView);

    // The keys of the actions the window holds.
    static constexpr QKeySequence::StandardKey FindKey = QKeySequence::Find;
    static constexpr QKeyCombination SaveAsKey = Qt::CTRL | Qt::Key_S;
    static constexpr QKeyCombination SaveReceivedKey = Qt::CTRL | Qt::SHIFT | Qt::Key_S;
    static constexpr QKeyCombination ShowTimesKey = Qt::CTRL | Qt::Key_T;
    static constexpr QKeyCombination ShowHexKey = Qt::CTRL | Qt::SHIFT | Qt::Key_H;

    void Popup(const QPoint &AGlobalPos);
    // The menu, made now if it was not yet.
    QMenu *Menu();
    bool HasMenu() const { return FMenu != nullptr; }

    QAction *CopyAction = nullptr;
    QAction *SelectAllAction = nullptr;
    QAction *FindAction = nullptr;
    QAction *SaveAsAction = nullptr;
    QAction *SaveReceivedAction = nullptr;
    QAction *ClearAction = nullptr;
    // Switches, off until the user turns them on.
    QAction *ShowTimesAction = nullptr;
    QAction *ShowHexAction = nullptr;

    // The menu's entries in order, nullptr for a separator; an action added
    // here before the menu is first shown is in it.
    QList<QAction *> Entries;

private:
    QWidget *FWindow;
    QMenu *FMenu = nullptr;
};

// The menu of a read-only view that offers no more than Copy and Select All
// (the main window's log); made when asked, gone once closed.
void PopupCopyMenu(TLineView *AView, const QPoint &AGlobalPos);
