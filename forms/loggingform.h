#pragma once

#include "status.h"
#include "statustext.h"

#include <QByteArray>
#include <QMainWindow>
#include <QString>

#include <functional>

class TStatusBar;

// AStatus tells an error from other messages.
using TOnLog = std::function<void(const QString &AMessage, TStatus AStatus)>;
using TOnFullReset = std::function<void()>;

// Base of every window: one status channel (status bar, window tint, system
// log, optional log callback) and the user's reset by a click on the status
// bar. Subclasses load a design of their own over this one and keep its
// status bar.
class TLoggingForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TLoggingForm(QWidget *TheOwner = nullptr);
    ~TLoggingForm() override;

    void Status(const QString &AMessage, TStatus AStatus, const QString &AAppend = QString());
    // The same as Status(StatusText(AMessage), AStatus), but the text is
    // made only where it is seen or logged.
    void Status(const TLineStatus &AMessage, TStatus AStatus);

    TStatusBar *StatusBar1 = nullptr;

    // The tint a kind of message gives a window; invalid for the kinds that
    // keep or restore the default colour.
    static QColor ColorOf(TStatus AStatus);
    // The colour text takes on a tint: the desktop's text colour (AText),
    // moved just as far as it must be to read at least 4.5:1 on it.
    static QColor TextOn(const QColor &ATint, const QColor &AText);
    // Placeholder texts of AWindow's fields as readable (4.5:1) on their
    // fields as the desktop's own hints are meant to be.
    static void MakeHintsReadable(QWidget *AWindow);

protected:
    bool event(QEvent *AEvent) override;
    void StatusBar1Click();
    // Whether an idle tick should bring the window back to green: only a
    // tint of activity (or the user's reset) goes by itself. An error's red
    // stays until the user clicks it or something new is reported.
    bool IdleTickRestoresGreen() const
    {
        return FLastTint == TStatus::Action || FLastTint == TStatus::FullReset;
    }
    // An activity's tint was just set: a window whose poll may be asleep
    // wakes it for the tick that brings green back (timers may sleep, a
    // tint may not stick). Windows that poll nothing keep the tint.
    virtual void ActivityReported() {}
    // Runs a handler's work so that any exception it throws ends up as an
    // Error status instead of leaving the handler.
    void Guarded(const std::function<void()> &AWork);

    TOnLog FOnLog;
    TOnFullReset FOnFullReset;

private:
    // The tint of a kind of message, and the user's reset.
    void DoKind(TStatus AStatus);
    void SetColor(const QColor &AColor);
    // Sets the tint, and the text over it, even when the tint is the same.
    void DoTint(const QColor &AColor);

    // The kind of the last message that set the tint.
    TStatus FLastTint = TStatus::Reset;
    void ShowTimeAndText(const QString &AText);
    // The last line reported, for the status bar to tell when it shows it.
    TKeptLineStatus FShownLine;
    std::function<QString()> FShownText;
    // A line's entry for the system log, in the same memory every time.
    QByteArray FLogBody;
};

// The text shown in a halted window's status bar after the error itself.
inline const QString ResumeHint = QStringLiteral(" (click here to resume)");
