/*
 * Builds the widgets that choose the listen address and TLS, and slots them into a window's
 * existing layouts. The address box gets its own accessibility interface from a factory that is
 * registered with Qt when the first box is constructed. TListenControls creates, names and places
 * the widgets but connects none of their signals, so acting on them is up to the code that uses
 * its public pointers.
 */
#include "listencontrols.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace {

// Puts AWidget into the box layout that holds ANeighbour, right after it
// (or right before it); a design without such a layout gets it nowhere.
void PlaceBeside(QWidget *ANeighbour, QWidget *AWidget, int AOffset)
{
    // Only the top layout of the neighbour's parent is looked at, not layouts nested in it.
    auto *box = ANeighbour->parentWidget() ? qobject_cast<QBoxLayout *>(ANeighbour->parentWidget()->layout()) : nullptr;
    if (!box) {
        // Without a place in a layout, the widget would lie over the window's other parts at its
        // default position.
        AWidget->hide();
        return;
    }
    const int at = box->indexOf(ANeighbour);
    // AOffset 0 inserts before the neighbour and 1 after it: beside index 2 that is 2 or 3. A
    // neighbour not directly in this box gives -1, and the widget goes to the end. Inserting also
    // makes the layout's widget the parent.
    box->insertWidget(at < 0 ? box->count() : at + AOffset, AWidget);
}

// Qt's own interface for a combo box gives its text as its name on Linux
// (where a label's relation should name it); the box has no label beside
// it, so it says its name itself, and its text as its value.
class TListenAddressAccessible : public QAccessibleWidget {
public:
    explicit TListenAddressAccessible(QComboBox *ABox) : QAccessibleWidget(ABox, QAccessible::ComboBox) {}

    QString text(QAccessible::Text AText) const override
    {
        if (AText == QAccessible::Value)
            return Box()->currentText();
        // The name comes from here: the base class returns the accessible name set on the box.
        return QAccessibleWidget::text(AText);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = Box()->view()->isVisible();
        state.editable = Box()->isEditable();
        return state;
    }
    // Both actions open the list; those of the base class stay on offer, and doAction hands them
    // back to it.
    QStringList actionNames() const override
    {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &AAction) override
    {
        if (AAction == showMenuAction() || AAction == pressAction())
            Box()->showPopup();
        else
            QAccessibleWidget::doAction(AAction);
    }

private:
    QComboBox *Box() const { return static_cast<QComboBox *>(widget()); }
};

// The class name matches only because TListenAddressBox has Q_OBJECT; without it the object would
// report itself as QComboBox. For other objects null leaves the choice to Qt, so ordinary combo
// boxes keep their usual interface.
QAccessibleInterface *ListenAddressFactory(const QString &AClass, QObject *AObject)
{
    if (AClass == QLatin1String("TListenAddressBox") && AObject && AObject->isWidgetType())
        return new TListenAddressAccessible(static_cast<QComboBox *>(AObject));
    return nullptr;
}

} // namespace

TListenAddressBox::TListenAddressBox(QWidget *AParent) : QComboBox(AParent)
{
    // The initialiser of a static local runs once, so later boxes register nothing more.
    static const bool installed = [] {
        QAccessible::installFactory(ListenAddressFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

TListenControls::TListenControls(QWidget *AWindow, QLineEdit *AListenPort, QPushButton *AStart,
                                 QLineEdit *AConnectPort)
    : QObject(AWindow)
{
    setObjectName(QStringLiteral("ListenControls"));
    ComboBox1 = new TListenAddressBox(AWindow);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    // Must come before lineEdit() is used, which is null while the box is not editable.
    ComboBox1->setEditable(true);
    // The field inside, where the address is typed, has the same name.
    ComboBox1->lineEdit()->setAccessibleName(tr("Listen address"));
    // The first item added to an empty box becomes the current one, so the box starts at every
    // IPv4 address.
    ComboBox1->addItems({EveryIPv4, EveryIPv6});
    // An address typed and confirmed with Enter stays in the field but does not join the list.
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    ComboBox1->setAccessibleName(tr("Listen address"));
    ComboBox1->setToolTip(tr("Where to listen: every IPv4 address (0.0.0.0), every IPv6 address with IPv4 "
                             "mapped in ([::]), or one local address"));
    PlaceBeside(AListenPort, ComboBox1, 0);

    CheckBox1 = new QCheckBox(tr("TLS"), AWindow);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    CheckBox1->setAccessibleName(tr("Listen with TLS"));
    CheckBox1->setToolTip(tr("Accept connections over TLS (also for ToSelf)"));
    PlaceBeside(AStart, CheckBox1, 1);

    ToolButton1 = new QToolButton(AWindow);
    ToolButton1->setObjectName(QStringLiteral("ToolButton1"));
    ToolButton1->setText(tr("…"));
    ToolButton1->setAccessibleName(tr("Listener certificate"));
    ToolButton1->setToolTip(tr("The certificate the listener shows"));
    // A press opens the menu at once, so the choice is made through its actions and not through a
    // click on the button.
    ToolButton1->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(ToolButton1);
    menu->setObjectName(QStringLiteral("CertificateMenu"));
    CertificateFilesAction = menu->addAction(tr("Certificate and key files (PEM)…"));
    CertificateFilesAction->setObjectName(QStringLiteral("CertificateFilesAction"));
    SelfSignedAction = menu->addAction(tr("Self-signed certificate made for this program"));
    SelfSignedAction->setObjectName(QStringLiteral("SelfSignedAction"));
    CertificateFilesAction->setCheckable(true);
    SelfSignedAction->setCheckable(true);
    // The self-signed certificate is the choice ticked at the start, as it needs no files from the
    // user.
    SelfSignedAction->setChecked(true);
    ToolButton1->setMenu(menu);
    // CheckBox1 has to be in its layout before this, as it is the neighbour here. With Start at
    // index 3, the check box lands at 4 and this button at 5.
    PlaceBeside(CheckBox1, ToolButton1, 1);

    CheckBox2 = new QCheckBox(tr("TLS"), AWindow);
    CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
    CheckBox2->setAccessibleName(tr("Connect with TLS"));
    CheckBox2->setToolTip(tr("Connect over TLS, verifying the server's certificate"));
    PlaceBeside(AConnectPort, CheckBox2, 1);
}
