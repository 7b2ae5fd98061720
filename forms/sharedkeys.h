#pragma once

#include <QKeySequence>
#include <QList>

#include <memory>
#include <vector>

class QAction;
class QWidget;

// Keys that stand in for a window's own shortcuts until the window makes
// the actions that carry them: most windows never use a menu or a key, and
// a dozen actions each is memory every idle window would pay for. One
// action per key serves every window of a kind in the process; used in a
// window, the key asks the window to make its own actions (which take the
// keys over from then on) and triggers the window's action of that key.
class TSharedKeys {
public:
    // Makes AWindow's own actions, which carry the keys from then on.
    using TMake = void (*)(QWidget *AWindow);

    // The keys one kind of window shares, while any window holds them.
    static std::shared_ptr<TSharedKeys> For(const QList<QKeySequence> &AKeys, TMake AMake);

    TSharedKeys(const QList<QKeySequence> &AKeys, TMake AMake);
    ~TSharedKeys();
    TSharedKeys(const TSharedKeys &) = delete;
    TSharedKeys &operator=(const TSharedKeys &) = delete;

    // The keys work in AWindow wherever its focus is.
    void Attach(QWidget *AWindow);
    // AWindow's own actions carry the keys now.
    void Detach(QWidget *AWindow);

    QList<QKeySequence> Keys() const;

private:
    void DoUsed(QAction *AKey);

    std::vector<std::unique_ptr<QAction>> FActions;
    TMake FMake;
};
