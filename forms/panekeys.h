#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

class QKeySequence;
class QWidget;
class TSharedKeys;

// F6 and Shift+F6 move the keyboard focus round a window's panes: its
// fields (back to the one last used), then each pane given, such as a
// transcript or a log that Tab passes over and a status bar that is
// otherwise only clicked. A keyboard alone so reaches every part.
class TPaneKeys : public QObject {
    Q_OBJECT
public:
    // AFirstField takes the focus back when no field had it before.
    TPaneKeys(QWidget *AWindow, QWidget *AFirstField, const QList<QWidget *> &APanes);
    ~TPaneKeys() override;

private:
    static void KeyUsed(QWidget *AWindow, const QKeySequence &AKey);
    void DoMove(int AStep);
    // 0 for the fields, else 1 + the index of the pane the focus is in.
    int DoCurrent() const;

    QWidget *FWindow;
    QPointer<QWidget> FFirstField;
    QList<QPointer<QWidget>> FPanes;
    QPointer<QWidget> FLastField;
    // The keys, the same for every window.
    std::shared_ptr<TSharedKeys> FKeys;
};
