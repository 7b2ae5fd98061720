#include "loggingform.h"

#include "contrast.h"
#include "eventlog.h"
#include "menukeys.h"
#include "statusbar.h"
#include "statustime.h"
#include "ui_loggingform.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>

#include <exception>
#include <optional>
#include <vector>

namespace {

// A role's bits in a palette's resolve mask, for every colour group.
QPalette::ResolveMask RoleBits(QPalette::ColorRole ARole)
{
    QPalette::ResolveMask bits = 0;
    for (int group = 0; group < QPalette::NColorGroups; ++group)
        bits |= QPalette::ResolveMask(1) << (ARole + QPalette::NColorRoles * group);
    return bits;
}

// One brush of each colour for every window: a tinted window keeps a palette
// of its own, but not its own copy of the same few colours (a brush holds a
// transform, a hundred bytes and more). The tints and the colours read on
// them are a handful; a desktop that changes its palette adds a few more.
const QBrush &SharedBrush(const QColor &AColor)
{
    static std::vector<QBrush> brushes;
    for (const QBrush &brush : brushes)
        if (brush.color() == AColor)
            return brush;
    constexpr std::size_t Most = 64;
    if (brushes.size() == Most)
        brushes.erase(brushes.begin());
    brushes.emplace_back(AColor);
    return brushes.back();
}

} // namespace

TLoggingForm::TLoggingForm(QWidget *TheOwner) : QMainWindow(TheOwner)
{
    Ui::LoggingForm design;
    design.setupUi(this);
    StatusBar1 = design.StatusBar1;
    // Every window shares one writer; the first window made owns it.
    if (!GlobalEventLog) {
        GlobalEventLog = new TEventLog(this);
        GlobalEventLog->Activate();
    }
    connect(StatusBar1, &TStatusBar::clicked, this, &TLoggingForm::StatusBar1Click);
    FShownText = [this] { return FShownLine.Text(); };
    new TMenuKeys(this);
    MakeHintsReadable(this);
}

TLoggingForm::~TLoggingForm() = default;

QColor TLoggingForm::ColorOf(TStatus AStatus)
{
    switch (AStatus) {
    case TStatus::alRight: return QColor(0, 128, 0);
    case TStatus::Error: return QColor(255, 0, 0);
    case TStatus::Action: return QColor(255, 255, 0);
    case TStatus::Debug:
    case TStatus::Reset:
    case TStatus::FullReset: break;
    }
    return QColor();
}

QColor TLoggingForm::TextOn(const QColor &ATint, const QColor &AText)
{
    return ReadableOn(AText, ATint);
}

void TLoggingForm::MakeHintsReadable(QWidget *AWindow)
{
    // The desktop's hint colour is its text colour half see-through, which
    // on a white field reads about 4:1: too faint for many eyes.
    const QPalette desktop = QApplication::palette(AWindow);
    QPalette palette = AWindow->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor field = desktop.color(group, QPalette::Base);
        const QColor hint = desktop.color(group, QPalette::PlaceholderText);
        const QColor shown = Mix(field, QColor(hint.rgb()), hint.alphaF());
        palette.setBrush(group, QPalette::PlaceholderText, SharedBrush(ReadableOn(shown, field)));
    }
    AWindow->setPalette(palette);
}

bool TLoggingForm::event(QEvent *AEvent)
{
    // The status bar comes last among the window's parts, as it lies at the
    // bottom, for a screen reader too (which lists them in this order), and
    // whatever a subclass's design adds goes before it.
    if (AEvent->type() == QEvent::ChildAdded && StatusBar1
        && static_cast<QChildEvent *>(AEvent)->child() != StatusBar1
        && static_cast<QChildEvent *>(AEvent)->child()->isWidgetType())
        StatusBar1->raise();
    const bool handled = QMainWindow::event(AEvent);
    // A new desktop palette (a dark theme switched on) brings new text and
    // field colours: the tint's text and the hints follow.
    if (AEvent->type() == QEvent::ApplicationPaletteChange) {
        MakeHintsReadable(this);
        if (palette().resolveMask() & (QPalette::ResolveMask(1) << QPalette::Window))
            DoTint(palette().color(QPalette::Window));
    }
    return handled;
}

void TLoggingForm::SetColor(const QColor &AColor)
{
    const bool isDefault = !(palette().resolveMask() & (QPalette::ResolveMask(1) << QPalette::Window));
    // Idle polls repeat the same tint ten times a second; a palette change
    // costs a walk over every child.
    if (AColor.isValid() ? (!isDefault && palette().color(QPalette::Window) == AColor) : isDefault)
        return;
    DoTint(AColor);
}

void TLoggingForm::DoTint(const QColor &AColor)
{
    // Only the Window role changes, and the text drawn on it: the panel,
    // group boxes and status bar paint nothing of their own and show it,
    // while edits, memos and buttons draw with Base and Button and keep
    // their colours.
    QPalette palette = this->palette();
    if (AColor.isValid()) {
        palette.setBrush(QPalette::Window, SharedBrush(AColor));
        const QPalette desktop = QApplication::palette(this);
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setBrush(group, QPalette::WindowText,
                             SharedBrush(TextOn(AColor, desktop.color(group, QPalette::WindowText))));
    } else {
        // Both come from the desktop again, in every colour group.
        palette.setResolveMask(palette.resolveMask() & ~(RoleBits(QPalette::Window) | RoleBits(QPalette::WindowText)));
    }
    setPalette(palette);
}

void TLoggingForm::ShowTimeAndText(const QString &AText)
{
    StatusBar1->SetPanelText(0, CurrentStatusTime(QLocale::system()));
    StatusBar1->SetPanelText(1, AText);
}

namespace {

// The system log entry a kind of message makes, if any.
std::optional<TEventType> EventTypeOf(TStatus AStatus)
{
    switch (AStatus) {
    case TStatus::alRight: return TEventType::Info;
    case TStatus::Error: return TEventType::Error;
    case TStatus::Action:
    case TStatus::Reset: return TEventType::Plain;
    case TStatus::Debug: return TEventType::Debug;
    case TStatus::FullReset: break;
    }
    return std::nullopt;
}

} // namespace

void TLoggingForm::Status(const QString &AMessage, TStatus AStatus, const QString &AAppend)
{
    const bool hasMessage = !AMessage.isEmpty();
    if (hasMessage) {
        ShowTimeAndText(AMessage + AAppend);
        if (FOnLog && AStatus != TStatus::Debug)
            FOnLog(AMessage, AStatus);
    }
    DoKind(AStatus);
    const std::optional<TEventType> entry = EventTypeOf(AStatus);
    if (hasMessage && entry && GlobalEventLog)
        GlobalEventLog->Write(*entry, AMessage);
}

void TLoggingForm::Status(const TLineStatus &AMessage, TStatus AStatus)
{
    FShownLine.Keep(AMessage);
    StatusBar1->SetPanelText(0, CurrentStatusTime(QLocale::system()));
    if (TStatusPanel *panel = StatusBar1->Panel(1))
        panel->SetTextLater(FShownText);
    if (FOnLog && AStatus != TStatus::Debug)
        FOnLog(StatusText(AMessage), AStatus);
    DoKind(AStatus);
    const std::optional<TEventType> entry = EventTypeOf(AStatus);
    if (entry && GlobalEventLog) {
        FLogBody.resize(0);
        AppendStatusLineUtf8(FLogBody, AMessage.Line);
        GlobalEventLog->WriteUtf8(*entry, AMessage.Head, FLogBody);
    }
}

void TLoggingForm::DoKind(TStatus AStatus)
{
    if (AStatus != TStatus::Debug)
        FLastTint = AStatus;
    switch (AStatus) {
    case TStatus::alRight:
    case TStatus::Error:
    case TStatus::Action:
        SetColor(ColorOf(AStatus));
        break;
    case TStatus::Debug:
        break;
    case TStatus::Reset:
        SetColor(QColor());
        break;
    case TStatus::FullReset:
        SetColor(QColor());
        ShowTimeAndText(QString());
        if (FOnFullReset)
            FOnFullReset();
        break;
    }
    if (AStatus == TStatus::Action)
        ActivityReported();
}

void TLoggingForm::StatusBar1Click()
{
    Status(QString(), TStatus::FullReset);
}

void TLoggingForm::Guarded(const std::function<void()> &AWork)
{
    try {
        AWork();
    } catch (const std::exception &e) {
        Status(QString::fromUtf8(e.what()), TStatus::Error);
    } catch (...) {
        Status(QStringLiteral("Unknown exception"), TStatus::Error);
    }
}
