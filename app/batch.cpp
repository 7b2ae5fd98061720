/*
 * Runs a script over live connections without a window, as client or as server, and turns the
 * outcome into an exit code. RunBatch() loads the script, sets up the application, the event log
 * and the output, then takes one of two paths: RunConnection() drives a single session until its
 * script and its link are both over, while TBatchListener numbers the clients it accepts and keeps
 * their sessions in a map until they are gone. Both paths share the parsed script and one TOutput,
 * which live on RunBatch()'s stack while the loop runs. Signals reach the loop only through a
 * socket pair.
 */
#include "batch.h"

#include "blocksocket.h"
#include "eventlog.h"
#include "fdbudget.h"
#include "scriptedsession.h"
#include "serveridentity.h"
#include "statustext.h"
#include "tlssetup.h"
#include "wsaerrors.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {

void PrintError(const QString &AText)
{
    const QByteArray bytes = (QStringLiteral("linetalk: ") + AText + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

// The transcript on standard output, a line at a time, flushed once per
// turn of the event loop: a flood is written in large pieces, a quiet
// conversation at once.
class TOutput : public QObject {
public:
    TOutput()
    {
        // setvbuf() must come before the first write to the stream. With full buffering stdio
        // writes on its own once 64 KiB have gathered; anything less waits for FFlush or the
        // destructor.
        std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
        FFlush.setSingleShot(true);
        FFlush.setInterval(0);
        connect(&FFlush, &QTimer::timeout, this, [] { std::fflush(stdout); });
    }
    ~TOutput() override { std::fflush(stdout); }

    void Write(const QString &APrefix, const TTranscriptLine &ALine)
    {
        const QByteArray bytes = (APrefix + RenderLine(ALine)).toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fputc('\n', stdout);
        // A timer of zero interval fires when the loop comes round again, so the first line of a
        // burst arms it and the following ones only add to the buffer: 500 lines written in one
        // turn need one timer.
        if (!FFlush.isActive())
            FFlush.start();
    }

private:
    QTimer FFlush;
};

void Log(TEventType AType, const QString &AText)
{
    if (GlobalEventLog)
        GlobalEventLog->Write(AType, BoundedText(AText));
}

// SIGINT and SIGTERM, turned into an event of the loop.
int SignalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed: no Qt,
// no allocation, no stdio. The write end does not block; when its buffer is full the byte is
// dropped, and the unread ones still wake the loop.
void OnSignal(int)
{
    const char byte = 1;
    (void)!::write(SignalPipe[1], &byte, 1);
}

bool CatchSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, SignalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// One connection to HOST PORT: the exit code once the script is over and
// the connection closed.
int RunConnection(const TScript &AScript, const TStartRequest &AStart, TOutput &AOutput)
{
    int code = BatchDone;
    bool finished = false;
    TScriptedSession link(
        AScript, [&AOutput](const TTranscriptLine &ALine) { AOutput.Write({}, ALine); }, Log);
    // Leaves the loop only when the script has finished and the link is over, whichever comes
    // last: it runs one turn after Finished and again on Gone. No link object at all counts as
    // Idle, so a script that ends without one does not wait for a Gone. The captured locals stay
    // valid because exec() runs inside this function.
    const auto maybeQuit = [&] {
        const TSocketLink *socketLink = link.Session().Link();
        const TSocketLink::TState state = socketLink ? socketLink->State() : TSocketLink::TState::Idle;
        if (finished && (link.IsGone() || state == TSocketLink::TState::Failed || state == TSocketLink::TState::Idle))
            QCoreApplication::exit(code);
    };
    QObject::connect(&link, &TScriptedSession::Finished, &link, [&](const TScriptEnd &AEnd) {
        finished = true;
        if (!AEnd.Ok) {
            code = BatchFailed;
            PrintError(AEnd.Message);
        }
        // After the close has begun, or after a failure that ends the link.
        QTimer::singleShot(0, &link, maybeQuit);
    });
    QObject::connect(&link, &TScriptedSession::Gone, &link, maybeQuit);
    Log(TEventType::Plain, QStringLiteral("Script %1 runs against %2:%3").arg(AScript.File, AStart.Host, AStart.Port));
    // The run ends with its script, rules and all: a batch run must end.
    link.SetCloseAtEnd(true);
    TLinkTLS tls;
    tls.On = AStart.TLS;
    link.Connect(AStart.Host, AStart.Port, tls);
    return QCoreApplication::exec();
}

// A mock server: every client gets its own run of the script.
class TBatchListener : public QObject {
public:
    TBatchListener(const TScript &AScript, TOutput &AOutput) : FScript(AScript), FOutput(AOutput)
    {
        FRetry.setSingleShot(true);
        FRetry.setInterval(100);
        connect(&FRetry, &QTimer::timeout, this, &TBatchListener::AcceptAll);
    }

    // False, with the reason printed, when it cannot listen.
    bool Start(const QString &APort, bool ATLS)
    {
        if (ATLS) {
            TServerIdentity &identity = TServerIdentity::Shared();
            FServer = identity.Context();
            if (!FServer) {
                PrintError(QStringLiteral("no certificate for TLS: ")
                           + SocketErrorText(identity.Error().Code, identity.Error().Desc));
                return false;
            }
        }
        FListener.SetLinger(true, 1000);
        // Address reuse has to be set before Bind() to have an effect; it lets a restarted server
        // take its port while old connections are still in TIME_WAIT. Bind() and Listen() are not
        // checked one by one: Listening() afterwards answers for both.
        FListener.SetReuseAddress(true);
        FListener.Bind("0.0.0.0", APort.toStdString());
        FListener.Listen();
        if (!FListener.Listening()) {
            PrintError(QStringLiteral("cannot listen on port %1: %2")
                           .arg(APort, SocketErrorText(FListener.LastError(), FListener.LastErrorDesc())));
            return false;
        }
        FNotifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(FListener.Socket()), QSocketNotifier::Read);
        connect(FNotifier.get(), &QSocketNotifier::activated, this, &TBatchListener::AcceptAll);
        const QString note = QStringLiteral("Listening on port %1%2 with script %3")
                                 .arg(FListener.GetLocalSinPort())
                                 .arg(ATLS ? QStringLiteral(" (TLS)") : QString(), FScript.File);
        FOutput.Write({}, {TLineKind::Note, 0, note.toUtf8()});
        Log(TEventType::Info, note);
        return true;
    }

    // Stops accepting and closes every connection cleanly; the loop ends
    // once they are closed, or their linger is over.
    void Stop()
    {
        if (FStopping)
            return;
        // Set first, as the rest depends on it: AcceptAll() ends its loop, QuitWhenDone() may now
        // leave, and a second signal returns at once.
        FStopping = true;
        FNotifier.reset();
        FRetry.stop();
        FListener.CloseSocket();
        Log(TEventType::Info, QStringLiteral("Stopped: %1 connections to close").arg(FLinks.size()));
        for (auto &[number, link] : FLinks)
            link->Close();
        // The upper limit for links that do not report Gone: after the linger time plus half a
        // second the loop ends regardless. QuitWhenDone() below covers the opposite case, no links
        // at all, where no Gone would come.
        QTimer::singleShot(TSocketLink::LingerMs + 500, this, [] { QCoreApplication::exit(BatchDone); });
        QuitWhenDone();
    }

private:
    void AcceptAll()
    {
        // Every pending client at once: a mock server keeps up with the
        // client under test, not with a window's pace.
        while (!FStopping) {
            if (!TSocketLink::MayOpenSocket()) {
                Pause(wsa::TooManyFiles);
                return;
            }
            const std::uint32_t handle = FListener.Accept();
            if (handle == INVALID_SOCKET) {
                if (FListener.LastAcceptError() != wsa::WouldBlock)
                    Pause(FListener.LastAcceptError());
                return;
            }
            Serve(handle);
        }
    }

    // Accepting fails for a while (no descriptors): try again shortly,
    // rather than be woken again at once for the same pending client.
    void Pause(int ACode)
    {
        if (FNotifier)
            FNotifier->setEnabled(false);
        if (!FPaused)
            Log(TEventType::Error, QStringLiteral("Accepting paused: ") + SocketErrorText(ACode, wsa::ErrorDesc(ACode)));
        FPaused = true;
        FRetry.start();
        connect(&FRetry, &QTimer::timeout, this, [this] {
            FPaused = false;
            if (FNotifier)
                FNotifier->setEnabled(true);
        }, Qt::SingleShotConnection);
    }

    void Serve(std::uint32_t AHandle)
    {
        // Numbers start at 1 and are not reused, so a late erase by number cannot hit a newer
        // client. The third client's lines begin with "#3 ".
        const int number = ++FCount;
        const QString prefix = QStringLiteral("#%1 ").arg(number);
        auto link = std::make_unique<TScriptedSession>(
            FScript, [this, prefix](const TTranscriptLine &ALine) { FOutput.Write(prefix, ALine); },
            [prefix](TEventType AType, const QString &AText) { Log(AType, prefix + AText); });
        TScriptedSession *raw = link.get();
        connect(raw, &TScriptedSession::Finished, this, [prefix](const TScriptEnd &AEnd) {
            if (!AEnd.Ok && !AEnd.Stopped)
                PrintError(prefix + AEnd.Message);
        });
        // The erase is put off for a second reason: Stop() walks FLinks while it closes the links,
        // and removing an entry under it would invalidate its iterator.
        connect(raw, &TScriptedSession::Gone, this, [this, number] {
            // Not from inside the link's own signal.
            QTimer::singleShot(0, this, [this, number] {
                FLinks.erase(number);
                QuitWhenDone();
            });
        });
        // The session is in the map, its signals connected, before Accept() is called, so that a
        // Gone from within that call finds its entry. Moving the pointer leaves the object where
        // it is, and raw stays valid.
        FLinks.emplace(number, std::move(link));
        raw->Accept(AHandle, FListener.AcceptedIP(), FListener.AcceptedPort(), FServer);
    }

    void QuitWhenDone()
    {
        if (FStopping && FLinks.empty())
            QCoreApplication::exit(BatchDone);
    }

    const TScript &FScript;
    TOutput &FOutput;
    TTCPBlockSocket FListener;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::shared_ptr<const tls::TTLSContext> FServer;
    std::map<int, std::unique_ptr<TScriptedSession>> FLinks;
    QTimer FRetry;
    int FCount = 0;
    bool FStopping = false;
    bool FPaused = false;
};

// Tells whether the run can come to use TLS as a client. A plain connection counts too when its
// script holds a starttls anywhere; a listener does not, whatever its script, since Host is empty
// there.
bool NeedsClientTLS(const TScript &AScript, const TStartRequest &AStart)
{
    if (AStart.Host.isEmpty())
        return false;
    if (AStart.TLS)
        return true;
    for (const TScriptCommand &command : AScript.Commands)
        if (command.Kind == TScriptCommand::TKind::StartTLS)
            return true;
    return false;
}

} // namespace

int RunBatch(int argc, char **argv, const TStartRequest &AStart)
{
    // Read before anything starts: a script that cannot run sends nothing.
    const TParsedScript parsed = LoadScript(AStart.Script);
    if (!parsed.Ok()) {
        PrintError(parsed.Error.Text());
        return BatchRefused;
    }
    fdbudget::RaiseLimit();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("LineTalk"));
    TEventLog log(&application);
    GlobalEventLog = &log;
    log.Activate();
    if (NeedsClientTLS(parsed.Script, AStart))
        tlssetup::PrepareSystemClient();
    TOutput output;
    if (!AStart.Host.isEmpty())
        return RunConnection(parsed.Script, AStart, output);

    TBatchListener listener(parsed.Script, output);
    // Only the listener catches the signals; a single connection has returned above and leaves
    // their handling as it was. They are caught before the port opens, so a signal that arrives
    // before exec() leaves its byte in the pair and stops the listener once the loop runs.
    if (!CatchSignals()) {
        PrintError(QStringLiteral("cannot catch SIGINT and SIGTERM"));
        return BatchFailed;
    }
    QSocketNotifier interrupts(SignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&interrupts, &QSocketNotifier::activated, &listener, [&listener] {
        char bytes[16];
        while (::read(SignalPipe[0], bytes, sizeof bytes) > 0) {
        }
        listener.Stop();
    });
    if (!listener.Start(AStart.ListenPort, AStart.TLS))
        return BatchFailed;
    return QCoreApplication::exec();
}
