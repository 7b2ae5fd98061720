/*
 * Moves the keyboard focus round a ring in which slot 0 stands for the window's fields and the
 * other slots for its panes, in the order given. The shared key handler finds the window's
 * TPaneKeys among its direct children and turns the key into a step of 1 or -1. DoMove then walks
 * on from the slot DoCurrent reports.
 */
#include "panekeys.h"

#include "sharedkeys.h"

#include <QKeySequence>
#include <QWidget>

TPaneKeys::TPaneKeys(QWidget *AWindow, QWidget *AFirstField, const QList<QWidget *> &APanes)
    : QObject(AWindow), FWindow(AWindow), FFirstField(AFirstField),
      FKeys(TSharedKeys::For({QKeySequence(Qt::Key_F6), QKeySequence(Qt::SHIFT | Qt::Key_F6)}, &TPaneKeys::KeyUsed))
{
    for (QWidget *pane : APanes)
        FPanes.append(pane);
    FKeys->Attach(AWindow);
}

TPaneKeys::~TPaneKeys() = default;

void TPaneKeys::KeyUsed(QWidget *AWindow, const QKeySequence &AKey)
{
    if (auto *keys = AWindow->findChild<TPaneKeys *>(QString(), Qt::FindDirectChildrenOnly))
        keys->DoMove(AKey == QKeySequence(Qt::Key_F6) ? 1 : -1);
}

int TPaneKeys::DoCurrent() const
{
    const QWidget *focus = FWindow->focusWidget();
    for (int i = 0; i < FPanes.size(); ++i) {
        const QWidget *pane = FPanes[i];
        if (focus && pane && (focus == pane || pane->isAncestorOf(focus)))
            return i + 1;
    }
    return 0;
}

void TPaneKeys::DoMove(int AStep)
{
    // With two panes count is 3, and a step back from the fields gives (0 - 1 + 3) % 3 = 2, the
    // last pane; without adding count the remainder would be negative.
    const int count = static_cast<int>(FPanes.size()) + 1;
    const int current = DoCurrent();
    // Noted only on leaving the fields, so that passing through several panes does not overwrite
    // it.
    if (current == 0)
        FLastField = FWindow->focusWidget();
    // Hidden panes are passed over.
    for (int next = (current + AStep + count) % count, tries = 0; tries < count; ++tries) {
        if (next == 0) {
            QWidget *field = FLastField && FLastField->isVisible() && FLastField->isEnabled() ? FLastField.data()
                                                                                              : FFirstField.data();
            if (field)
                field->setFocus(Qt::ShortcutFocusReason);
            return;
        }
        // Null once the pane has been destroyed; its slot stays and is passed over.
        QWidget *pane = FPanes[next - 1];
        if (pane && pane->isVisible()) {
            pane->setFocus(Qt::ShortcutFocusReason);
            return;
        }
        next = (next + AStep + count) % count;
    }
}
