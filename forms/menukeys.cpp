#include "menukeys.h"

#include "sharedkeys.h"

#include <QAbstractScrollArea>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QWidget>

TMenuKeys::TMenuKeys(QWidget *AWindow)
    : QObject(AWindow),
      // Some platforms turn the Menu key into a menu by themselves; the one
      // they would open then finds this one open already and goes to it.
      FKeys(TSharedKeys::For({QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)}, &TMenuKeys::KeyUsed))
{
    FKeys->Attach(AWindow);
}

TMenuKeys::~TMenuKeys() = default;

void TMenuKeys::KeyUsed(QWidget *AWindow, const QKeySequence &)
{
    if (QWidget *focus = AWindow->focusWidget())
        Popup(focus);
}

void TMenuKeys::Popup(QWidget *AWidget)
{
    if (!AWidget->isEnabled() || AWidget->contextMenuPolicy() == Qt::NoContextMenu)
        return;
    // A scrolled view gets its menu through its viewport, in the viewport's
    // coordinates, as a click there gives it.
    QWidget *target = AWidget;
    if (auto *area = qobject_cast<QAbstractScrollArea *>(AWidget))
        target = area->viewport();
    QPoint at = target->rect().center();
    const QRect caret = AWidget->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    if (!caret.isNull()) {
        const QPoint mapped = target == AWidget ? caret.center() : target->mapFrom(AWidget, caret.center());
        if (target->rect().contains(mapped))
            at = mapped;
    }
    QContextMenuEvent event(QContextMenuEvent::Keyboard, at, target->mapToGlobal(at));
    QCoreApplication::sendEvent(target, &event);
}
