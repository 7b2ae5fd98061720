#pragma once

#include <QObject>

class QShortcut;
class QWidget;

// Shift+F10 and the Menu key open the context menu of whatever has the
// keyboard focus in a window, at its caret, as a right click there would:
// every menu is within reach of the keyboard alone.
class TMenuKeys : public QObject {
    Q_OBJECT
public:
    explicit TMenuKeys(QWidget *AWindow);

    QShortcut *ShiftF10Shortcut = nullptr;
    QShortcut *MenuShortcut = nullptr;

    // Asks AWidget for its context menu as the keys do: at its caret where
    // it has one, else in its middle.
    static void Popup(QWidget *AWidget);

private:
    QWidget *FWindow;
};
