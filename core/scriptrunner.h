// Runs a script on one connection: a state machine driven by the lines
// that arrive and by its own timers. It never touches a socket; it talks
// to the connection through a TScriptPeer, so that a window, a batch run
// or a session of the core can each lend it theirs.
#pragma once

#include "script.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>

class QTimer;

// What a runner needs of a connection. Calls never wait: an outcome that
// takes time (a TLS handshake) comes back through the runner's feed.
class TScriptPeer {
public:
    virtual ~TScriptPeer() = default;
    // Queues AText, followed by the connection's line end when ALine.
    // AByRule: an on rule answers. Empty when queued, else why not.
    virtual QString ScriptSend(const QByteArray &AText, bool ALine, bool AByRule) = 0;
    // Starts TLS, as the client on an outgoing connection, as the server on
    // an accepted one; Secured() or Failed() on the runner tell the outcome.
    // Empty when started (or waiting to start), else why it cannot.
    virtual QString ScriptStartTLS() = 0;
    // A clean close: queued bytes leave first.
    virtual void ScriptClose() = 0;
};

// How a run ended.
struct TScriptEnd {
    bool Ok = true;
    bool Stopped = false; // stopped by the user, not by the script
    int Line = 0;         // of the command that failed
    QString Message;      // "FILE:LINE: words" for a failure
};

class TScriptRunner : public QObject {
    Q_OBJECT
public:
    TScriptRunner(TScript AScript, TScriptPeer &APeer, QObject *AParent = nullptr);
    ~TScriptRunner() override;

    // From the first command on; lines received from now on are the
    // expects' to take.
    void Start();
    // Ends the run and its rules; Finished() tells it (Stopped).
    void Stop();

    // ---- The feed: what happens on the connection -------------------
    // A line received (its bytes without the line end), or data that
    // did not end a line in time: both are lines here.
    void Received(const QByteArray &ABytes);
    void Secured();
    // TLS could not be set up, or the connection failed; AWhy in words.
    void Failed(const QString &AWhy);
    // The peer ended its stream: nothing more will come for an expect.
    void PeerEnded(const QString &AWhy);
    // The connection is closed: nothing can be sent any more.
    void Closed(const QString &AWhy);

    bool Running() const { return FState != TState::Idle && FState != TState::Ended; }
    // Whether the script's commands are all done or it failed or stopped.
    bool Ended() const { return FState == TState::Ended; }
    // Whether on rules still answer (the script may have ended).
    bool Answering() const { return !FRules.empty(); }
    // The rules in force, as written, with their lines.
    QStringList Rules() const;
    // What the script waits for now, in words; empty when nothing.
    QString Waiting() const { return FWaiting; }
    const QString &LastReceived() const { return FLast; }
    const TScript &Script() const { return FScript; }
    // Lines answered by the rules so far.
    qint64 Answered() const { return FAnswered; }

    // Most lines kept for the expects to come; the oldest go first. A flood
    // while the script sleeps must not eat the memory.
    static constexpr std::size_t MaxPending = 100000;

signals:
    void WaitingChanged(const QString &AWhat);
    void RulesChanged(const QStringList &ARules);
    // The script's last command is done, or it failed or was stopped.
    // Rules may go on answering after an Ok end.
    void Finished(const TScriptEnd &AEnd);

private:
    enum class TState { Idle, Running, Expecting, Sleeping, Securing, Ended };
    struct TRule {
        const TScriptCommand *Command;
    };

    void DoRun();
    // One command; false when the run must wait (or has ended).
    bool DoStep(const TScriptCommand &ACommand);
    bool DoTakeMatching(const TScriptCommand &ACommand);
    void DoAnswer(const QString &AText);
    void DoWait(TState AState, const QString &AWhat);
    void DoFail(const TScriptCommand *ACommand, const QString &AWhy);
    void DoEnd(const TScriptEnd &AEnd, bool AKeepRules);
    void Timeout();
    QString Where(const TScriptCommand &ACommand) const;

    TScript FScript;
    TScriptPeer &FPeer;
    TState FState = TState::Idle;
    std::size_t FNext = 0;
    int FTimeoutMs = ScriptDefaultTimeoutMs;
    std::deque<QString> FPending;
    std::vector<TRule> FRules;
    QTimer *FTimer;
    QString FWaiting;
    QString FLast;
    bool FReceiving = true;
    bool FOpen = true;
    QString FEndedWhy;
    bool FInRun = false;
    bool FRunAgain = false;
    qint64 FAnswered = 0;
};
Q_DECLARE_METATYPE(TScriptEnd)
