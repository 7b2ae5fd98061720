/*
 * Lets windows of one kind share a single set of key actions. A window gets the set from For and
 * attaches itself; a pressed key then comes back through DoUsed, which passes the active window to
 * the handler. Whoever uses a set must hold its pointer, as the actions die with the last holder.
 */
#include "sharedkeys.h"

#include <QAction>
#include <QApplication>
#include <QWidget>

#include <map>

std::shared_ptr<TSharedKeys> TSharedKeys::For(const QList<QKeySequence> &AKeys, THandler AHandler)
{
    // One set for each kind of window, gone with the last window of it.
    static std::map<THandler, std::weak_ptr<TSharedKeys>> shared;
    // The handler alone picks the set: while one lives, AKeys of a later call is ignored.
    std::shared_ptr<TSharedKeys> keys = shared[AHandler].lock();
    if (!keys) {
        keys = std::make_shared<TSharedKeys>(AKeys, AHandler);
        shared[AHandler] = keys;
    }
    return keys;
}

TSharedKeys::TSharedKeys(const QList<QKeySequence> &AKeys, THandler AHandler) : FHandler(AHandler)
{
    for (const QKeySequence &key : AKeys) {
        auto action = std::make_unique<QAction>();
        action->setShortcut(key);
        QAction *used = action.get();
        QObject::connect(used, &QAction::triggered, used, [this, used] { DoUsed(used); });
        FActions.push_back(std::move(action));
    }
}

// Defined here, where QAction is a complete type, as the unique_ptrs need to delete it.
TSharedKeys::~TSharedKeys() = default;

void TSharedKeys::Attach(QWidget *AWindow)
{
    for (const auto &action : FActions)
        AWindow->addAction(action.get());
}

// Call this when the window gets its own actions for these keys: two actions on one key are
// ambiguous to Qt, and neither would trigger.
void TSharedKeys::Detach(QWidget *AWindow)
{
    for (const auto &action : FActions)
        AWindow->removeAction(action.get());
}

QList<QKeySequence> TSharedKeys::Keys() const
{
    QList<QKeySequence> keys;
    for (const auto &action : FActions)
        keys << action->shortcut();
    return keys;
}

void TSharedKeys::DoUsed(QAction *AKey)
{
    // A window's shortcut works only in the active window: that is where
    // the key was pressed.
    QWidget *window = QApplication::activeWindow();
    if (window && AKey->associatedObjects().contains(window))
        FHandler(window, AKey->shortcut());
}

void TSharedKeys::Trigger(QWidget *AWindow, const QKeySequence &AKey)
{
    for (QAction *action : AWindow->actions()) {
        if (action->shortcut() == AKey) {
            // A disabled match ends the search too.
            if (action->isEnabled())
                action->trigger();
            return;
        }
    }
}
