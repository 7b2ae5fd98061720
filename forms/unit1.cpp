#include "unit1.h"

#include "application.h"
#include "fieldmemory.h"
#include "lineview.h"
#include "listencontrols.h"
#include "panekeys.h"
#include "placement.h"
#include "runtime.h"
#include "script.h"
#include "scriptcontrol.h"
#include "serveridentity.h"
#include "statusbar.h"
#include "statustext.h"
#include "tlsnotes.h"
#include "tlssetup.h"
#include "transcriptmenu.h"
#include "ui_unit1.h"
#include "unit2.h"
#include "windowlist.h"

#include <QAction>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QStringListModel>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

bool IsEnter(int AKey)
{
    return AKey == Qt::Key_Return || AKey == Qt::Key_Enter;
}

// What the port fields and the host field say until the user types.
const QString DesignPortText = QStringLiteral("Port");
const QString DesignHostText = QStringLiteral("IP/Host");

// A click or the focus takes away a field's design text, which is only a
// hint; what the user typed stays.
void ClearDesignText(QLineEdit *AEdit, const QString &ADesignText)
{
    if (AEdit->text() == ADesignText)
        AEdit->clear();
}
// The log's first line.
const QString LogHeading = QStringLiteral("Log");

// Where the loopback test connects to reach a listener on AAddress.
QString SelfHost(const QString &AAddress)
{
    static const QStringList Everywhere{TListener::AnyAddress, TListenControls::EveryIPv6, QStringLiteral("::")};
    return Everywhere.contains(AAddress) ? QStringLiteral("localhost") : AAddress;
}

} // namespace

TForm1::TForm1(QWidget *TheOwner) : TLoggingForm(TheOwner), FDesign(std::make_unique<Ui::Form1>())
{
    FDesign->setupUi(this);
    // Designer keeps no position for a top-level window.
    move(245, 296);

    Edit1 = FDesign->Edit1;
    Edit2 = FDesign->Edit2;
    Edit3 = FDesign->Edit3;
    Button1 = FDesign->Button1;
    Button2 = FDesign->Button2;
    Button3 = FDesign->Button3;
    Button4 = FDesign->Button4;
    Action1 = FDesign->Action1;
    Action2 = FDesign->Action2;
    Memo1 = FDesign->Memo1;
    FLog.Append({TLineKind::Note, 0, LogHeading.toUtf8()});
    Memo1->SetSource(&FLogSource);
    Memo1->setAccessibleName(QStringLiteral("Log"));
    connect(Memo1, &TLineView::customContextMenuRequested, this,
            [this](const QPoint &APos) { PopupCopyMenu(Memo1, Memo1->viewport()->mapToGlobal(APos)); });
    FWindows = new TWindowList(this);
    Registry = FWindows->Registry;
    connect(FWindows, &TWindowList::FinishedClosed, this, &TForm1::DoReportClosed);
    FListenControls = new TListenControls(this, Edit1, Button1, Edit3);
    ComboBox1 = FListenControls->ComboBox1;
    CheckBox1 = FListenControls->CheckBox1;
    ToolButton1 = FListenControls->ToolButton1;
    CheckBox2 = FListenControls->CheckBox2;
    // Tab goes as the eye reads: the connect box, the listen box, then the
    // buttons of the whole window.
    QWidget *previous = Edit2;
    for (QWidget *next : std::initializer_list<QWidget *>{Edit3, CheckBox2, ComboBox1, Edit1, Button1, CheckBox1,
                                                          ToolButton1, Button2, Button3, Button4}) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    }

    Listener = new TListener(this);
    Timer1 = Listener->Timer1;
    Timer2 = Listener->Timer2;
    connect(Listener, &TListener::Reported, this, [this](const QString &AMessage, TStatus AKind) {
        Status(AMessage, AKind);
    });
    connect(Listener, &TListener::Accepted, this, [this](TSession *, std::uint32_t AHandle, const QString &APeerIP,
                                                         int APeerPort) {
        ListenerAccepted(AHandle, APeerIP, APeerPort);
    });
    connect(Listener, &TListener::Halted, this, [this](const TError &AError) {
        Status(SocketErrorText(AError.Code, AError.Desc), TStatus::Error, ResumeHint);
    });
    connect(Listener, &TListener::Idle, this, &TForm1::ListenerIdle);

    // Connected after the design is loaded, so loading it mirrors nothing.
    connect(Edit1, &QLineEdit::textChanged, this, &TForm1::Edit1Change);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(Action1, &QAction::triggered, this, &TForm1::Action1Execute);
    connect(Action2, &QAction::triggered, this, &TForm1::Action2Execute);
    connect(FListenControls->CertificateFilesAction, &QAction::triggered, this, &TForm1::ToolButton1CertificateFiles);
    connect(FListenControls->SelfSignedAction, &QAction::triggered, this, [this] { UseCertificateFiles({}, {}); });
    for (QLineEdit *edit : {Edit1, Edit2, Edit3})
        edit->installEventFilter(this);
    FRecentHosts = new QStringListModel(this);
    // The completer and its list are a fifth of the window's making; nobody
    // types before the window shows.
    TApplication::AfterFirstPaint(this, [this] { Completer1(); });
    // The system's certificates (some 5 MiB once read) are read on a worker
    // as soon as a TLS connection is in sight (TLS ticked by hand or by the
    // command line), so that it hardly ever waits for them; a program that
    // never verifies a server never reads them. A connection or a Start TLS
    // that comes first starts the reading itself.
    connect(CheckBox2, &QCheckBox::toggled, this, [](bool AOn) {
        if (AOn)
            tlssetup::PrepareSystemClient();
    });
    // Tab passes over the log and the status bar; F6 reaches them.
    new TPaneKeys(this, Edit2, {Memo1, StatusBar1});
    // The window opens on the first field of its tab order, the host.
    Edit2->setFocus();
    DoSizePortFields();
    GrowWithFont(this);
    KeepOnScreen(this, nullptr);

    FormCreate();
}

QCompleter *TForm1::Completer1()
{
    if (FCompleter)
        return FCompleter;
    FCompleter = new QCompleter(FRecentHosts, this);
    FCompleter->setCaseSensitivity(Qt::CaseInsensitive);
    Edit2->setCompleter(FCompleter);
    // A click beside the open list of recent hosts closes it and still
    // lands where it was aimed, so that a port typed next goes to the port
    // field; Qt's list keeps such a click for itself on X11, and replays it
    // on other platforms, where it would then arrive twice.
    FCompleter->popup()->setAttribute(Qt::WA_NoMouseReplay);
    FCompleter->popup()->installEventFilter(this);
    return FCompleter;
}

TForm1::~TForm1()
{
    // The view, a child widget, outlives the log it reads.
    Memo1->SetSource(nullptr);
}

void TForm1::DoSizePortFields()
{
    // Room for the widest port in this font beside the field's own frame
    // and margins (a line edit's size hint is 17 "x" wide plus those).
    for (QLineEdit *edit : {Edit1, Edit3}) {
        const QFontMetrics metrics = edit->fontMetrics();
        const int frame = edit->sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
        const int text = std::max(metrics.horizontalAdvance(QStringLiteral("65535")),
                                  metrics.horizontalAdvance(edit->text()));
        const int width = std::max(80, frame + text + metrics.averageCharWidth());
        edit->setMinimumWidth(width);
        edit->setMaximumWidth(width);
    }
    // The designed widths are a minimum: a button takes what its text
    // needs in a larger font.
    for (QWidget *control : std::initializer_list<QWidget *>{Button1, Button2, Button3, Button4, FDesign->GroupBox1,
                                                             FDesign->GroupBox2})
        FitMinimumToFont(control);
}

void TForm1::showEvent(QShowEvent *AEvent)
{
    TLoggingForm::showEvent(AEvent);
    if (FShown)
        return;
    FShown = true;
    // The window manager's frame is known once the window is up: whatever
    // it adds must stay on the screen too.
    QTimer::singleShot(0, this, [this] { KeepOnScreen(this, this); });
}

TConnectionList *TForm1::ConnectionList() const
{
    return FWindows->List();
}

void TForm1::ShowConnections()
{
    FWindows->ShowList();
}

void TForm1::ActivateConnection(TConnectionId AId)
{
    FWindows->Activate(AId);
}

int TForm1::CloseFinished()
{
    const int closed = FWindows->CloseFinished();
    DoReportClosed(closed);
    return closed;
}

void TForm1::DoReportClosed(int ACount)
{
    if (ACount > 0)
        Status(QStringLiteral("Closed the windows of %1 ended connection(s)").arg(ACount), TStatus::Action);
    else
        Status(QStringLiteral("No connection has ended"), TStatus::Action);
}

void TForm1::RememberFields(std::unique_ptr<TFieldMemory> AMemory)
{
    FMemory = std::move(AMemory);
    if (!FMemory)
        return;
    // The listening port first: the connect box follows it, then gets its
    // own port back.
    if (const QString port = FMemory->ListenPort(); !port.isEmpty())
        Edit1->setText(port);
    if (const QString host = FMemory->Host(); !host.isEmpty()) {
        Edit2->setText(host);
        // Typing replaces it, as it replaced the hint.
        Edit2->selectAll();
    }
    if (const QString port = FMemory->Port(); !port.isEmpty())
        Edit3->setText(port);
    DoRecentHosts();
    DoSizePortFields();
}

void TForm1::DoRecentHosts()
{
    if (FMemory)
        FRecentHosts->setStringList(FMemory->RecentHosts());
}

void TForm1::DoRememberConnect()
{
    if (!FMemory)
        return;
    FMemory->RememberConnect(Edit2->text().trimmed(), Edit3->text().trimmed());
    DoRecentHosts();
}

void TForm1::Button4Click()
{
    ShowConnections();
}

void TForm1::Action1Execute()
{
    ShowConnections();
}

void TForm1::Action2Execute()
{
    CloseFinished();
}

void TForm1::FormCreate()
{
    FOnLog = [this](const QString &s, TStatus AStatus) { DoLog(s, AStatus); };
    FOnFullReset = [this] { DoFullReset(); };
}

void TForm1::DoLog(const QString &s, TStatus AStatus)
{
    const QByteArray text = s.toUtf8();
    AppendShown(FLog, *Memo1,
                {AStatus == TStatus::Error ? TLineKind::Error : TLineKind::Note, QDateTime::currentMSecsSinceEpoch(),
                 text});
}

void TForm1::DoFullReset()
{
    Guarded([this] { Listener->Resume(); });
}

bool TForm1::eventFilter(QObject *AWatched, QEvent *AEvent)
{
    switch (AEvent->type()) {
    case QEvent::MouseButtonPress:
        if (FCompleter && AWatched == FCompleter->popup())
            return DoClickBesideRecentHosts(static_cast<QMouseEvent *>(AEvent));
        if (static_cast<QMouseEvent *>(AEvent)->button() != Qt::LeftButton)
            break;
        if (AWatched == Edit1)
            Edit1Click();
        else if (AWatched == Edit2)
            Edit2Click();
        else if (AWatched == Edit3)
            Edit3Click();
        break;
    case QEvent::MouseButtonDblClick:
        if (AWatched == Edit2 && static_cast<QMouseEvent *>(AEvent)->button() == Qt::LeftButton)
            Edit2DblClick();
        break;
    case QEvent::FocusIn:
        if (AWatched == Edit2)
            Edit2Enter();
        break;
    case QEvent::KeyPress: {
        // The first key typed may already complete a recent host.
        if (AWatched == Edit2)
            Completer1();
        const int key = static_cast<QKeyEvent *>(AEvent)->key();
        if (AWatched == Edit1)
            return Edit1KeyPress(AWatched, key);
        if (AWatched == Edit2 || AWatched == Edit3)
            return Edit2KeyPress(AWatched, key);
        break;
    }
    default:
        break;
    }
    return TLoggingForm::eventFilter(AWatched, AEvent);
}

bool TForm1::DoClickBesideRecentHosts(const QMouseEvent *AEvent)
{
    QWidget *popup = FCompleter->popup();
    if (popup->rect().contains(AEvent->position().toPoint()))
        return false;
    popup->hide();
    const QPointF global = AEvent->globalPosition();
    QWidget *target = QApplication::widgetAt(global.toPoint());
    if (!target || target->window() != this || !target->isEnabled())
        return true;
    // The focus goes where a click there gives it: to the first widget
    // from the one hit outwards that takes the focus by a click.
    for (QWidget *w = target; w && w != this; w = w->parentWidget()) {
        if (w->focusPolicy() & Qt::ClickFocus) {
            w->setFocus(Qt::MouseFocusReason);
            break;
        }
    }
    QMouseEvent press(QEvent::MouseButtonPress, target->mapFromGlobal(global), AEvent->scenePosition(), global,
                      AEvent->button(), AEvent->buttons(), AEvent->modifiers(), AEvent->pointingDevice());
    QCoreApplication::sendEvent(target, &press);
    return true;
}

void TForm1::Edit1Click()
{
    ClearDesignText(Edit1, DesignPortText);
}

void TForm1::Edit1Change()
{
    // The connect box follows the listening port, ready for a loopback test.
    Edit3->setText(Edit1->text());
}

bool TForm1::Edit1KeyPress(QObject *, int Key)
{
    if (!IsEnter(Key))
        return false;
    if (!Button1->isEnabled())
        StopAction();
    StartAction();
    return true;
}

void TForm1::Edit2Click()
{
    ClearDesignText(Edit2, DesignHostText);
}

void TForm1::Edit2Enter()
{
    // The hint goes before the first key can land behind it, however the
    // field got the focus; the port fields keep theirs until clicked.
    ClearDesignText(Edit2, DesignHostText);
}

void TForm1::Edit2DblClick()
{
    Edit2->clear();
}

void TForm1::Edit3Click()
{
    ClearDesignText(Edit3, DesignPortText);
}

bool TForm1::Edit2KeyPress(QObject *Sender, int Key)
{
    // Down opens the recent hosts that match what is typed (all of them
    // in an empty field).
    if (Sender == Edit2 && Key == Qt::Key_Down && FRecentHosts->rowCount() > 0) {
        Completer1()->setCompletionPrefix(Edit2->text() == DesignHostText ? QString() : Edit2->text());
        Completer1()->complete();
        return true;
    }
    if (!IsEnter(Key))
        return false;
    ConnectAction();
    DoRememberConnect();
    return true;
}

void TForm1::Button1Click()
{
    StartAction();
}

void TForm1::Button2Click()
{
    StopAction();
}

void TForm1::Button3Click()
{
    // The steps are spaced as a user clicking along would space them, so the
    // listener's first poll runs before the connect; the spacing is kept by
    // timers, and closing this window cancels whatever step is still due.
    // A port field still showing its design text leaves the choice of port
    // to the system: any free one will do for talking to oneself.
    StartAction(Edit1->text() == DesignPortText);
    if (!FToSelfSteps)
        FToSelfSteps = std::make_unique<QObject>();
    QObject *steps = FToSelfSteps.get();
    QTimer::singleShot(ToSelfStepMs, steps, [this, steps] {
        Edit2->setText(SelfHost(Listener->Address()));
        QTimer::singleShot(ToSelfStepMs, steps, [this] {
            // Talking to oneself means the port just opened, whatever the
            // connect box was changed to meanwhile: another server on the
            // typed port is somebody else.
            if (Listener->Active() && !Listener->StartError().Failed())
                Edit3->setText(QString::number(Listener->Port()));
            TLinkTLS tls;
            if (Listener->Identity()) {
                // Over TLS this side trusts exactly the certificate its
                // listener shows, and still verifies it.
                if (const TError error = Listener->SelfTLS(tls); error.Failed()) {
                    Status(SocketErrorText(error.Code, error.Desc), TStatus::Error);
                    return;
                }
            }
            TForm2 *form = ConnectAction(Listener->Identity() ? &tls : nullptr);
            Listener->HoldWhileConnecting(form ? &form->Session() : nullptr);
        });
    });
}

void TForm1::closeEvent(QCloseEvent *AEvent)
{
    // The window itself lives on after a close (the program's loop may too,
    // for a moment or in a test): a step still due would open a connection
    // window behind the back of a user who has closed the program.
    FToSelfSteps.reset();
    TLoggingForm::closeEvent(AEvent);
}

void TForm1::StartAction(bool AAnyPort)
{
    Guarded([this, AAnyPort] {
        // A pasted port often comes with spaces around it.
        const QString port = Edit1->text().trimmed();
        if (FMemory && !AAnyPort)
            FMemory->RememberListenPort(port);
        if (!Listener->Start(ComboBox1->currentText().trimmed(), port, AAnyPort, CheckBox1->isChecked()))
            return;
        // The port the system picked goes where the user would have typed
        // it, and from there into the connect box.
        const bool listening = !Listener->StartError().Failed();
        if (AAnyPort && listening)
            Edit1->setText(QString::number(Listener->Port()));
        Button1->setEnabled(false);
        Button2->setEnabled(true);
        // A failed bind or listen is left on the listener for the first poll.
        // Once listening, the port in use is what counts ("0080" and "http"
        // listen on 80), not how it was typed.
        const QString shown = listening ? QString::number(Listener->Port()) : port;
        Status(QStringLiteral("Listening on ") + PeerText(Listener->Address(), 0) + QStringLiteral(":") + shown
                   + (Listener->Identity() ? tr(" with TLS") : QString()),
               TStatus::alRight);
    });
}

void TForm1::StopAction()
{
    Guarded([this] {
        Listener->Stop();
        Button1->setEnabled(true);
        Button2->setEnabled(false);
        Status(QStringLiteral("Listening closed"), TStatus::Reset);
    });
}

void TForm1::ActivityReported()
{
    Listener->Wake();
}

void TForm1::ListenerIdle()
{
    if (IdleTickRestoresGreen())
        Status(QString(), TStatus::alRight);
}

void TForm1::ListenerAccepted(std::uint32_t AHandle, const QString &APeerIP, int APeerPort)
{
    TForm2 *form = TForm2::Accept(this, Listener->TakeAccepted(), AHandle);
    form->Entry.Attach(Registry, Registry->Add(TConnectionDirection::In, form, APeerIP, APeerPort, Listener->Port()));
    // It came by itself: the keyboard stays where the user types.
    PlaceAndShow(form, 0, TShow::Quietly);
    Status(QStringLiteral("Connection#%1 accepted").arg(AHandle), TStatus::Action);
    if (FStartScript)
        form->Script1()->Run(*FStartScript);
}

TForm2 *TForm1::ConnectAction(const TLinkTLS *AToSelf)
{
    TForm2 *opened = nullptr;
    Guarded([this, &opened, AToSelf] {
        // Spaces around a pasted host or port are no part of it.
        const QString host = Edit2->text().trimmed();
        const QString port = Edit3->text().trimmed();
        TLinkTLS tls;
        tls.On = CheckBox2->isChecked();
        TForm2 *form = TForm2::Connect(this, host, port, AToSelf ? *AToSelf : tls);
        form->Entry.Attach(Registry, Registry->Add(TConnectionDirection::Out, form, host, port.toInt()));
        opened = form;
        PlaceAndShow(form, 350, TShow::Activated);
        // The outcome comes later; the window may be closed before it does.
        connect(form, &TForm2::ConnectFinished, this, [this, host, port](const TError &AError) {
            Guarded([&] { ConnectFinished(AError, host, port); });
        });
    });
    return opened;
}

void TForm1::ConnectFinished(const TError &AError, const QString &AHost, const QString &APort)
{
    if (AError.Failed()) {
        Status(QStringLiteral("Connect to %1:%2 failed: %3").arg(AHost, APort, SocketErrorText(AError.Code, AError.Desc)),
               TStatus::Error);
        return;
    }
    Status(QStringLiteral("Connected to ") + AHost + QStringLiteral(":") + APort, TStatus::Action);
}

void TForm1::ListenAtStart(const QString &APort, bool ATLS)
{
    CheckBox1->setChecked(ATLS);
    Edit1->setText(APort);
    StartAction();
}

void TForm1::ConnectAtStart(const QString &AHost, const QString &APort, bool ATLS)
{
    Edit2->setText(AHost);
    Edit3->setText(APort);
    CheckBox2->setChecked(ATLS);
    TForm2 *form = ConnectAction();
    if (form && FStartScript)
        form->Script1()->Run(*FStartScript);
}

bool TForm1::UseCertificateFiles(const QString &ACertificateFile, const QString &AKeyFile)
{
    TServerIdentity &identity = TServerIdentity::Shared();
    const QString oldCertificate = identity.OwnFiles() ? identity.CertificateFile() : QString();
    const QString oldKey = identity.OwnFiles() ? identity.KeyFile() : QString();
    identity.UseFiles(ACertificateFile, AKeyFile);
    bool usable = true;
    // Files are tried at once, so that a wrong pick is told now and not at
    // the next start; the self-signed pair is made when it is first needed.
    if (identity.OwnFiles()) {
        usable = identity.Context() != nullptr;
        if (!usable) {
            Status(SocketErrorText(identity.Error().Code, identity.Error().Desc), TStatus::Error);
            identity.UseFiles(oldCertificate, oldKey);
        } else {
            Status(tr("The listener's TLS certificate from %1 (key %2): %3")
                       .arg(ACertificateFile, AKeyFile, CertificateSummary(identity.Certificate())),
                   TStatus::Action);
        }
    } else {
        Status(tr("The listener's TLS certificate: the self-signed one in %1").arg(identity.Folder()), TStatus::Action);
    }
    DoShowCertificateChoice();
    return usable;
}

void TForm1::DoShowCertificateChoice()
{
    const bool own = TServerIdentity::Shared().OwnFiles();
    FListenControls->CertificateFilesAction->setChecked(own);
    FListenControls->SelfSignedAction->setChecked(!own);
}

void TForm1::ToolButton1CertificateFiles()
{
    // Not modal for the application: the connections go on meanwhile.
    auto *dialog = new QFileDialog(this, tr("Certificate for listening with TLS (PEM)"));
    dialog->setObjectName(QStringLiteral("CertificateDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({tr("PEM files (*.pem *.crt *.cer)"), tr("All files (*)")});
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &ACertificate) {
        auto *keyDialog = new QFileDialog(this, tr("Its private key (PEM, not encrypted)"),
                                          QFileInfo(ACertificate).absolutePath());
        keyDialog->setObjectName(QStringLiteral("KeyDialog"));
        keyDialog->setAttribute(Qt::WA_DeleteOnClose);
        keyDialog->setFileMode(QFileDialog::ExistingFile);
        keyDialog->setNameFilters({tr("PEM files (*.pem *.key)"), tr("All files (*)")});
        connect(keyDialog, &QFileDialog::fileSelected, this,
                [this, ACertificate](const QString &AKey) { UseCertificateFiles(ACertificate, AKey); });
        // A cancelled pick leaves the choice as it was, and shows it so.
        connect(keyDialog, &QFileDialog::rejected, this, &TForm1::DoShowCertificateChoice);
        keyDialog->open();
    });
    connect(dialog, &QFileDialog::rejected, this, &TForm1::DoShowCertificateChoice);
    dialog->open();
}

void TForm1::PlaceAndShow(TForm2 *AForm, int AExtraLeft, TShow AShow)
{
    // Drawn in this order, left first, so the offsets repeat run to run.
    const int left = x() + frameGeometry().width() + AExtraLeft + Random(50);
    const int top = y() + Random(50);
    const QPoint spot = PlaceWindow(AForm, QPoint(left, top), this);
    KeepFrameAt(AForm, spot);
    // A window that comes by itself must not take the keys the user is
    // typing into another one; a window the user asked for takes them.
    AForm->setAttribute(Qt::WA_ShowWithoutActivating, AShow == TShow::Quietly);
    AForm->show();
    if (AShow == TShow::Activated)
        AForm->activateWindow();
    // Shown, it may grow as its layouts catch up (its status bar's size
    // grip, a large font): then it is moved back inside.
    QTimer::singleShot(0, AForm, [this, AForm, spot] {
        if (!AForm->screen()->availableGeometry().contains(QRect(spot, AForm->frameGeometry().size())))
            KeepFrameAt(AForm, PlaceWindow(AForm, spot, this));
    });
}
