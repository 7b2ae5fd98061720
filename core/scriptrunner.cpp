/*
 * Steps through a script's commands, with FNext as the position and FState telling what the run
 * waits for. DoRun() goes on until DoStep() returns false; Received(), Secured() or Timeout() then
 * moves FNext past the waiting command and calls DoRun() again. Lines that come while no expect
 * waits are queued in FPending for later ones, while on rules answer matching lines as they
 * arrive, even after the script has completed. Success, failure and Stop() all end in DoEnd().
 */
#include "scriptrunner.h"

#include <QLocale>
#include <QTimer>

namespace {

// Six significant digits at most, without trailing zeros: 1500 gives "1.5 s" and 10000 gives "10
// s".
QString SecondsText(int AMs)
{
    return QString::number(AMs / 1000.0, 'g', 6) + QStringLiteral(" s");
}

// What came last, short enough for one line of a message.
QString Quoted(const QString &AText)
{
    constexpr qsizetype shown = 200;
    QString text = AText.left(shown);
    // A line break or control character would split the message, so each becomes a question mark.
    for (QChar &c : text)
        if (!c.isPrint())
            c = u'?';
    return QLatin1Char('\'') + text + (AText.size() > shown ? QStringLiteral("…'") : QStringLiteral("'"));
}

} // namespace

// APeer is kept as a reference and must outlive the runner.
TScriptRunner::TScriptRunner(TScript AScript, TScriptPeer &APeer, QObject *AParent)
    : QObject(AParent), FScript(std::move(AScript)), FPeer(APeer), FTimer(new QTimer(this))
{
    // One timer serves expect, sleep and starttls, since the run waits for one thing at a time;
    // FState tells Timeout() which it was.
    FTimer->setSingleShot(true);
    FTimer->setTimerType(Qt::PreciseTimer);
    connect(FTimer, &QTimer::timeout, this, &TScriptRunner::Timeout);
}

TScriptRunner::~TScriptRunner() = default;

void TScriptRunner::Start()
{
    if (FState != TState::Idle)
        return;
    FState = TState::Running;
    DoRun();
}

void TScriptRunner::Stop()
{
    // Finished() was told when the run ended, so only rules still in force are dropped. Stopping
    // an idle runner takes the path below, after which Start() does nothing.
    if (FState == TState::Ended) {
        if (!FRules.empty()) {
            FRules.clear();
            emit RulesChanged({});
        }
        return;
    }
    TScriptEnd end;
    end.Ok = false;
    end.Stopped = true;
    end.Message = FScript.File + QStringLiteral(": stopped");
    DoEnd(end, false);
}

QStringList TScriptRunner::Rules() const
{
    QStringList rules;
    for (const TRule &rule : FRules)
        rules << QStringLiteral("%1: %2").arg(rule.Command->Line).arg(rule.Command->Source);
    return rules;
}

QString TScriptRunner::Where(const TScriptCommand &ACommand) const
{
    return QStringLiteral("%1:%2: ").arg(FScript.File).arg(ACommand.Line);
}

void TScriptRunner::DoRun()
{
    // A peer may answer a call at once (a close that is done at once): the
    // run goes on from where it stands once the current step is over.
    if (FInRun) {
        FRunAgain = true;
        return;
    }
    FInRun = true;
    do {
        FRunAgain = false;
        while (FState == TState::Running && FNext < FScript.Commands.size()) {
            // False leaves FNext alone: either the command still waits, or a Secured() that came
            // inside ScriptStartTLS() has already moved past it and set FRunAgain.
            if (!DoStep(FScript.Commands[FNext]))
                break;
            ++FNext;
        }
    } while (FRunAgain && FState == TState::Running);
    FInRun = false;
    // A wait leaves the loop in another state, so this is reached only with every command done;
    // the rules stay in force.
    if (FState == TState::Running && FNext >= FScript.Commands.size())
        DoEnd({}, true);
}

bool TScriptRunner::DoStep(const TScriptCommand &ACommand)
{
    using TKind = TScriptCommand::TKind;
    switch (ACommand.Kind) {
    case TKind::Send:
    case TKind::Write: {
        if (!FOpen) {
            DoFail(&ACommand, QStringLiteral("cannot send, the connection is closed") + (FEndedWhy.isEmpty() ? QString() : QStringLiteral(" (") + FEndedWhy + u')'));
            return false;
        }
        // Send adds the connection's line end, Write sends the bare bytes.
        const QString refused = FPeer.ScriptSend(ACommand.Bytes, ACommand.Kind == TKind::Send, false);
        if (!refused.isEmpty()) {
            DoFail(&ACommand, QStringLiteral("cannot send: ") + refused);
            return false;
        }
        return true;
    }
    case TKind::Expect:
        // Queued lines come before the check for an ended stream: what arrived before the end can
        // still match.
        if (DoTakeMatching(ACommand))
            return true;
        if (!FReceiving) {
            DoFail(&ACommand, QStringLiteral("expect %1: the connection ended before a line matched (%2)")
                                  .arg(ACommand.Pattern.pattern(), FEndedWhy));
            return false;
        }
        DoWait(TState::Expecting, QStringLiteral("expect %1 (timeout %2)").arg(ACommand.Pattern.pattern(), SecondsText(FTimeoutMs)));
        FTimer->start(FTimeoutMs);
        return false;
    case TKind::Timeout:
        FTimeoutMs = ACommand.Ms;
        return true;
    case TKind::Sleep:
        DoWait(TState::Sleeping, QStringLiteral("sleep %1").arg(SecondsText(ACommand.Ms)));
        FTimer->start(ACommand.Ms);
        return false;
    case TKind::StartTLS: {
        if (!FOpen) {
            DoFail(&ACommand, QStringLiteral("cannot start TLS, the connection is closed"));
            return false;
        }
        // The state and the timer are set before the call, because the peer may report the outcome
        // from inside it and Secured() ignores any state but Securing.
        DoWait(TState::Securing, QStringLiteral("starttls: the TLS handshake"));
        // The link keeps its own deadline for a handshake; this one only
        // makes sure that the script ends whatever the peer does.
        FTimer->start(FTimeoutMs);
        const QString refused = FPeer.ScriptStartTLS();
        // If Failed() came during the call, the run has ended already and must not be failed
        // twice.
        if (!refused.isEmpty() && FState == TState::Securing)
            DoFail(&ACommand, QStringLiteral("cannot start TLS: ") + refused);
        return false;
    }
    case TKind::On:
        // The rule points into FScript.Commands, so that vector must not change while rules exist.
        FRules.push_back({&ACommand});
        emit RulesChanged(Rules());
        return true;
    case TKind::Close:
        // Set before the call, so that a Closed() arriving inside it keeps this reason.
        FOpen = false;
        FReceiving = false;
        FEndedWhy = QStringLiteral("closed by the script");
        FPeer.ScriptClose();
        return true;
    }
    return true;
}

bool TScriptRunner::DoTakeMatching(const TScriptCommand &ACommand)
{
    // Lines ahead of the match are used up too: with A, B, C queued, an expect for B drops A and B
    // and leaves C for the next one.
    while (!FPending.empty()) {
        const QString line = std::move(FPending.front());
        FPending.pop_front();
        if (ACommand.Pattern.match(line).hasMatch())
            return true;
    }
    return false;
}

void TScriptRunner::DoWait(TState AState, const QString &AWhat)
{
    // FNext must still index the waiting command; its line goes into the text, and the feed
    // methods and Timeout() look it up again.
    FState = AState;
    FWaiting = QStringLiteral("line %1: %2").arg(FScript.Commands[FNext].Line).arg(AWhat);
    emit WaitingChanged(FWaiting);
}

void TScriptRunner::Received(const QByteArray &ABytes)
{
    const bool expecting = FState != TState::Idle && FState != TState::Ended;
    if (!expecting && FRules.empty())
        return;
    QString text = QString::fromUtf8(ABytes);
    FLast = text;
    // Rules see the line first and do not consume it; an expect can still match the same line.
    if (!FRules.empty())
        DoAnswer(text);
    if (!expecting)
        return;
    // FPending is empty here, because DoTakeMatching() drained it before the wait began, so
    // looking at this line alone keeps the order of arrival.
    if (FState == TState::Expecting) {
        // The one line that came: matched at once, kept no longer.
        if (FScript.Commands[FNext].Pattern.match(text).hasMatch()) {
            FTimer->stop();
            ++FNext;
            FState = TState::Running;
            DoRun();
        }
        return;
    }
    if (FPending.size() >= MaxPending)
        FPending.pop_front();
    FPending.push_back(std::move(text));
}

void TScriptRunner::DoAnswer(const QString &AText)
{
    // Rules may be cleared by what a reply sets off; the index stays valid.
    for (std::size_t i = 0; i < FRules.size(); ++i) {
        // Refers to the script's command, not to the FRules entry, so it outlives a clear of
        // FRules during ScriptSend().
        const TScriptCommand &rule = *FRules[i].Command;
        const QRegularExpressionMatch match = rule.Pattern.match(AText);
        if (!match.hasMatch())
            continue;
        QByteArray reply;
        // A part with a Group above 0 inserts that capture, any other its fixed bytes. Parts "OK "
        // and group 1, with "7" captured, give "OK 7".
        for (const TReplyPart &part : rule.Reply)
            reply += part.Group > 0 ? match.captured(part.Group).toUtf8() : part.Bytes;
        // A reply the connection cannot take is lost; the connection tells
        // its own failure.
        if (FPeer.ScriptSend(reply, true, true).isEmpty())
            ++FAnswered;
        if (FRules.empty())
            return;
    }
}

void TScriptRunner::Secured()
{
    if (FState != TState::Securing)
        return;
    FTimer->stop();
    ++FNext;
    FState = TState::Running;
    DoRun();
}

void TScriptRunner::Failed(const QString &AWhy)
{
    FOpen = false;
    FReceiving = false;
    FEndedWhy = AWhy;
    if (FState == TState::Idle || FState == TState::Ended) {
        if (!FRules.empty()) {
            FRules.clear();
            emit RulesChanged({});
        }
        return;
    }
    // Without a command at FNext the message names just the file, and Line is 0.
    const TScriptCommand *command = FNext < FScript.Commands.size() ? &FScript.Commands[FNext] : nullptr;
    DoFail(command, (FState == TState::Securing ? QStringLiteral("starttls failed: ") : QStringLiteral("the connection failed: ")) + AWhy);
}

void TScriptRunner::PeerEnded(const QString &AWhy)
{
    // FOpen stays true, since a peer that ended its own stream may still read; later sends are
    // tried. Outside an expect the run goes on, and queued lines can still match.
    FReceiving = false;
    FEndedWhy = AWhy;
    if (FState == TState::Expecting) {
        const TScriptCommand &command = FScript.Commands[FNext];
        DoFail(&command, QStringLiteral("expect %1: the connection ended before a line matched (%2)")
                             .arg(command.Pattern.pattern(), AWhy));
    }
}

void TScriptRunner::Closed(const QString &AWhy)
{
    // The first reason stands once FOpen is false, as after a scripted close or Failed(). After
    // PeerEnded() alone FOpen is still true, so AWhy replaces it.
    if (FEndedWhy.isEmpty() || FOpen)
        FEndedWhy = AWhy;
    FOpen = false;
    FReceiving = false;
    // A sleeping or running script goes on and fails only at a command that needs the connection;
    // the rules go now, as they can no longer reply.
    if (FState == TState::Expecting || FState == TState::Securing) {
        const TScriptCommand &command = FScript.Commands[FNext];
        DoFail(&command, QStringLiteral("the connection closed (%1) during: %2").arg(FEndedWhy, command.Source));
        return;
    }
    if (!FRules.empty()) {
        FRules.clear();
        emit RulesChanged({});
    }
}

void TScriptRunner::Timeout()
{
    const TScriptCommand &command = FScript.Commands[FNext];
    switch (FState) {
    case TState::Expecting:
        DoFail(&command, QStringLiteral("expect %1: nothing matched within %2").arg(command.Pattern.pattern(), SecondsText(FTimeoutMs)));
        return;
    case TState::Securing:
        DoFail(&command, QStringLiteral("starttls: the handshake was not done within %1").arg(SecondsText(FTimeoutMs)));
        return;
    // For a sleep the timeout is the success.
    case TState::Sleeping:
        ++FNext;
        FState = TState::Running;
        DoRun();
        return;
    default:
        return;
    }
}

void TScriptRunner::DoFail(const TScriptCommand *ACommand, const QString &AWhy)
{
    TScriptEnd end;
    end.Ok = false;
    end.Line = ACommand ? ACommand->Line : 0;
    // FLast is null until a line is taken in, which isEmpty() could not tell from an empty line.
    end.Message = (ACommand ? Where(*ACommand) : FScript.File + QStringLiteral(": ")) + AWhy
        + (FLast.isNull() ? QStringLiteral("; nothing was received") : QStringLiteral("; last received: ") + Quoted(FLast));
    DoEnd(end, false);
}

void TScriptRunner::DoEnd(const TScriptEnd &AEnd, bool AKeepRules)
{
    // Set before any signal, so that a slot calling Stop() finds the run over; Finished() comes
    // last, when waiting text and rules are settled.
    FState = TState::Ended;
    FTimer->stop();
    FPending.clear();
    if (!FWaiting.isEmpty()) {
        FWaiting.clear();
        emit WaitingChanged(FWaiting);
    }
    if (!AKeepRules && !FRules.empty()) {
        FRules.clear();
        emit RulesChanged({});
    }
    emit Finished(AEnd);
}
