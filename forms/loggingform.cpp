#include "loggingform.h"

#include "eventlog.h"
#include "statusbar.h"
#include "statustime.h"
#include "ui_loggingform.h"

#include <QPalette>

#include <exception>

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

void TLoggingForm::SetColor(const QColor &AColor)
{
    // Only the Window role changes: the panel, group boxes and status bar
    // paint nothing of their own and show it, while edits, memos and buttons
    // draw with Base and Button and keep their colours.
    const bool isDefault = !(palette().resolveMask() & (QPalette::ResolveMask(1) << QPalette::Window));
    // Idle polls repeat the same tint ten times a second; a palette change
    // costs a walk over every child.
    if (AColor.isValid() ? (!isDefault && palette().color(QPalette::Window) == AColor) : isDefault)
        return;
    QPalette palette = this->palette();
    if (AColor.isValid()) {
        palette.setColor(QPalette::Window, AColor);
    } else {
        palette.setColor(QPalette::Window, QPalette().color(QPalette::Window));
        palette.setResolveMask(palette.resolveMask() & ~(QPalette::ResolveMask(1) << QPalette::Window));
    }
    setPalette(palette);
}

void TLoggingForm::ShowTimeAndText(const QString &AText)
{
    StatusBar1->SetPanelText(0, CurrentStatusTime(QLocale::system()));
    StatusBar1->SetPanelText(1, AText);
}

void TLoggingForm::Status(const QString &AMessage, TStatus AStatus, const QString &AAppend)
{
    const bool hasMessage = !AMessage.isEmpty();
    if (hasMessage) {
        ShowTimeAndText(AMessage + AAppend);
        if (FOnLog && AStatus != TStatus::Debug)
            FOnLog(AMessage, AStatus);
    }

    if (AStatus != TStatus::Debug)
        FLastTint = AStatus;
    auto log = [&](TEventType AType) {
        if (hasMessage && GlobalEventLog)
            GlobalEventLog->Write(AType, AMessage);
    };
    switch (AStatus) {
    case TStatus::alRight:
        SetColor(ColorOf(AStatus));
        log(TEventType::Info);
        break;
    case TStatus::Error:
        SetColor(ColorOf(AStatus));
        log(TEventType::Error);
        break;
    case TStatus::Action:
        SetColor(ColorOf(AStatus));
        log(TEventType::Plain);
        break;
    case TStatus::Debug:
        log(TEventType::Debug);
        break;
    case TStatus::Reset:
        SetColor(QColor());
        log(TEventType::Plain);
        break;
    case TStatus::FullReset:
        SetColor(QColor());
        ShowTimeAndText(QString());
        if (FOnFullReset)
            FOnFullReset();
        break;
    }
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
