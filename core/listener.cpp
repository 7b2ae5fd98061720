#include "listener.h"

#include "blocksocket.h"
#include "serveridentity.h"
#include "session.h"
#include "socketlink.h"
#include "statustext.h"
#include "tls.h"
#include "tlsnotes.h"
#include "wsaerrors.h"

#include <QSocketNotifier>
#include <QTimer>

namespace {

// "0", "00", ...: decimal text for port 0, which is no port to listen on.
bool PortZero(const QString &APort)
{
    return !APort.isEmpty() && APort.count(QLatin1Char('0')) == APort.size();
}

} // namespace

TListener::TListener(QObject *AParent) : QObject(AParent), Timer1(new QTimer(this)), Timer2(new QTimer(this))
{
    qRegisterMetaType<TError>();
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TListener::Poll);
    connect(Timer2, &QTimer::timeout, this, &TListener::Timer2Timer);
}

TListener::~TListener() = default;

bool TListener::Start(const QString &AAddress, const QString &APort, bool AAnyPort, bool ATLS)
{
    // Without its certificate a TLS listener has nothing to show: the
    // start fails here, saying why, and a listener already running keeps
    // what it had.
    std::shared_ptr<const tls::TTLSContext> identity;
    if (ATLS) {
        TServerIdentity &shared = TServerIdentity::Shared();
        std::shared_ptr<const tls::TTLSContext> context = shared.Context();
        if (!context) {
            emit Reported(SocketErrorText(shared.Error().Code, shared.Error().Desc), TStatus::Error);
            return false;
        }
        if (shared.Made() != TServerIdentity::TMade::Kept)
            emit Reported((shared.Made() == TServerIdentity::TMade::Made ? tr("Made a self-signed TLS certificate in %1")
                                                                          : tr("Renewed the expired self-signed TLS certificate in %1"))
                              .arg(shared.Folder()),
                          TStatus::Action);
        if (const QString notice = shared.KeyNotice(); !notice.isEmpty())
            emit Reported(notice, TStatus::Action);
        emit Reported(CertificateSummary(shared.Certificate()), TStatus::Action);
        identity = std::move(context);
        FCertificateFile = shared.CertificateFile();
    }
    FAddress = AAddress.isEmpty() ? AnyAddress : AAddress;
    FIdentity = std::move(identity);
    FPort = APort;
    FAnyPort = AAnyPort;
    DoListen();
    return true;
}

void TListener::DoListen()
{
    // Only a loopback test can start while listening; the old listener goes
    // first so its socket does not linger on, bound and unserved.
    FNotifier.reset();
    FSocket.reset();
    FSocket = std::make_unique<TTCPBlockSocket>();
    FSocket->SetLinger(true, 1000);
    // As servers do: a restart must not wait for old connections to leave
    // TIME_WAIT. Two listeners on one port are still refused.
    FSocket->SetReuseAddress(true);
    FHalted = false;
    Timer2->stop();
    if (FAnyPort)
        FSocket->BindAnyPort(FAddress.toStdString());
    else if (PortZero(FPort))
        // No port on any address: the socket says so as it does for every
        // IPv4 address.
        FSocket->Bind(AnyAddress.toStdString(), FPort.toStdString());
    else
        FSocket->Bind(FAddress.toStdString(), FPort.toStdString());
    FSocket->ConvertLineEnd = true;
    FSocket->Listen();
    if (FSocket->Listening()) {
        // Pending connections wake the poll; with none it sleeps.
        FNotifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(FSocket->Socket()), QSocketNotifier::Read);
        FNotifier->setEnabled(false);
        connect(FNotifier.get(), &QSocketNotifier::activated, this, &TListener::Readable);
    }
    // The first poll comes a tick later, as it always did: it reports a
    // failed start, or finds the listener idle and sleeps.
    Timer1->start();
}

void TListener::Stop()
{
    Timer1->stop();
    Timer2->stop();
    FNotifier.reset();
    FHalted = false;
    if (FSocket)
        FSocket->CloseSocket();
    FSocket.reset();
    FIdentity.reset();
}

void TListener::Resume()
{
    Timer2->stop();
    if (!FSocket)
        return;
    // A listener that never got to listen is started again: the port may be
    // free by now, and if it is not, the error that says why comes back
    // (not whatever an unbound socket would answer).
    if (!FSocket->Listening()) {
        DoListen();
        return;
    }
    FSocket->ResetLastError();
    FHalted = false;
    Timer1->start();
}

void TListener::Hold(bool AHold)
{
    FHold = AHold;
    // Released: whatever waited meanwhile is taken at the usual pace.
    if (!AHold)
        Wake();
}

void TListener::HoldWhileConnecting(const TSession *ASession)
{
    FHoldFor = ASession;
}

void TListener::Wake()
{
    if (Polling() && !Timer1->isActive())
        Timer1->start();
}

bool TListener::Holding() const
{
    return FHold || (FHoldFor && FHoldFor->ConnectPending());
}

TError TListener::StartError() const
{
    if (!FSocket)
        return {};
    return {FSocket->LastError(), FSocket->LastErrorDesc()};
}

int TListener::Port() const
{
    return FSocket ? FSocket->GetLocalSinPort() : 0;
}

TError TListener::SelfTLS(TLinkTLS &ATLS) const
{
    ATLS = TLinkTLS{};
    ATLS.On = true;
    auto pinned = std::make_shared<tls::TTLSContext>();
    if (!pinned->SetupClientPinned(FCertificateFile.toStdString()))
        return {pinned->LastError(), pinned->LastErrorDesc()};
    ATLS.Context = std::move(pinned);
    return {};
}

std::unique_ptr<TSession> TListener::TakeAccepted()
{
    return std::move(FAccepted);
}

void TListener::Readable()
{
    if (FNotifier)
        FNotifier->setEnabled(false);
    Poll();
}

void TListener::Poll()
{
    if (!FSocket) {
        Timer1->stop();
        return;
    }
    if (FSocket->LastError() != 0) {
        DoHalt(StartError());
        return;
    }
    // While the loopback test's own connection is still on its way, its
    // accept waits: the log then tells the steps in the order they were
    // taken (listening, connected, accepted).
    const bool hold = Holding();
    if (!hold && FSocket->CanRead(0)) {
        switch (AcceptOne()) {
        case TAccept::Accepted:
            // One per tick: the next one, if any, a tick from now.
            if (!Timer1->isActive())
                Timer1->start();
            return;
        case TAccept::Halted:
            return;
        case TAccept::Nothing:
            break;
        }
    }
    if (hold) {
        // Looked at again a tick from now.
        if (!Timer1->isActive())
            Timer1->start();
        return;
    }
    emit Idle();
    // Nothing waits: no tick until a connection knocks.
    Timer1->stop();
    if (FNotifier)
        FNotifier->setEnabled(true);
}

void TListener::Timer2Timer()
{
    if (TSocketLink::MayOpenSocket())
        Resume();
}

void TListener::DoHalt(const TError &AError)
{
    emit Halted(AError);
    Timer1->stop();
    if (FNotifier)
        FNotifier->setEnabled(false);
    FHalted = true;
}

TListener::TAccept TListener::AcceptOne()
{
    // The sessions need descriptors of their own; a connection that would
    // take the last of them waits in the backlog until some are free again:
    // the user resumes, or accepting does by itself once one fits.
    if (!TSocketLink::MayOpenSocket()) {
        DoHalt({wsa::TooManyFiles, wsa::ErrorDesc(wsa::TooManyFiles)});
        Timer2->start();
        return TAccept::Halted;
    }
    const std::uint32_t handle = FSocket->Accept();
    if (handle == INVALID_SOCKET) {
        // Gone before it was taken (reset in the backlog, a network
        // hiccup): nothing to accept this tick, and the listener is fine.
        const int code = FSocket->LastAcceptError();
        if (code == wsa::WouldBlock)
            return TAccept::Nothing;
        // Out of descriptors the connection stays pending, and a session per
        // tick for a handle that is no socket would help nobody: halt instead.
        DoHalt({code, wsa::ErrorDesc(code)});
        return TAccept::Halted;
    }
    const QString ip = QString::fromStdString(FSocket->AcceptedIP());
    const int port = FSocket->AcceptedPort();
    FAccepted = std::make_unique<TSession>();
    FAccepted->Take(handle, ip, port, FIdentity);
    emit Accepted(FAccepted.get(), handle, ip, port);
    // Not taken: nobody shows it, and the connection is closed.
    FAccepted.reset();
    return TAccept::Accepted;
}
