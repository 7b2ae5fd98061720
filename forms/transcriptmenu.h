#pragma once

#include <QObject>

class QAction;
class QMenu;
class QPlainTextEdit;
class QPoint;
class QWidget;

// The context menu of a transcript and its actions. The actions with
// shortcuts of their own (Find, Save As and the switches) belong to the
// window, so that they work wherever its focus is; Copy and Select All work
// through the memo's own keys when it has the focus. The window decides what
// each action does.
class TTranscriptMenu : public QObject {
    Q_OBJECT
public:
    TTranscriptMenu(QWidget *AWindow, QPlainTextEdit *AMemo);

    void Popup(const QPoint &AGlobalPos);

    QMenu *Menu = nullptr;
    QAction *CopyAction = nullptr;
    QAction *SelectAllAction = nullptr;
    QAction *FindAction = nullptr;
    QAction *SaveAsAction = nullptr;
    QAction *SaveReceivedAction = nullptr;
    QAction *ClearAction = nullptr;
    // Switches, off until the user turns them on.
    QAction *ShowTimesAction = nullptr;
    QAction *ShowHexAction = nullptr;
};
