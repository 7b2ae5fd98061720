#pragma once

#include <QKeySequence>
#include <QList>

#include <memory>
#include <vector>

class QAction;
class QWidget;

// Window keys that every window of a kind shares: one action per key for
// the whole process, working in whichever window given them is active.
// Most windows never use a key, and an action or a shortcut for each key in
// each window is memory every idle window would pay for.
class TSharedKeys {
public:
    // What AKey does in AWindow, the active window.
    using THandler = void (*)(QWidget *AWindow, const QKeySequence &AKey);

    // The keys one kind of window shares, while any window holds them.
    static std::shared_ptr<TSharedKeys> For(const QList<QKeySequence> &AKeys, THandler AHandler);

    TSharedKeys(const QList<QKeySequence> &AKeys, THandler AHandler);
    ~TSharedKeys();
    TSharedKeys(const TSharedKeys &) = delete;
    TSharedKeys &operator=(const TSharedKeys &) = delete;

    // The keys work in AWindow wherever its focus is.
    void Attach(QWidget *AWindow);
    // AWindow's own actions carry the keys now.
    void Detach(QWidget *AWindow);

    QList<QKeySequence> Keys() const;

    // Triggers the action of AWindow that has AKey, as the key would: not
    // while it may not be used.
    static void Trigger(QWidget *AWindow, const QKeySequence &AKey);

private:
    void DoUsed(QAction *AKey);

    std::vector<std::unique_ptr<QAction>> FActions;
    THandler FHandler;
};
