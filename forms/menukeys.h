#pragma once

#include <QObject>

#include <memory>

class QKeySequence;
class QWidget;
class TSharedKeys;

// Shift+F10 and the Menu key open the context menu of whatever has the
// keyboard focus in a window, at its caret, as a right click there would:
// every menu is within reach of the keyboard alone.
class TMenuKeys : public QObject {
    Q_OBJECT
public:
    explicit TMenuKeys(QWidget *AWindow);
    ~TMenuKeys() override;

    // Asks AWidget for its context menu as the keys do: at its caret where
    // it has one, else in its middle.
    static void Popup(QWidget *AWidget);

private:
    static void KeyUsed(QWidget *AWindow, const QKeySequence &AKey);

    // The keys, the same for every window.
    std::shared_ptr<TSharedKeys> FKeys;
};
