#pragma once

// A session's life as a test follows it, without a window: the session with
// its row in a list of connections, everything it tells recorded in order,
// and a plain POSIX peer on 127.0.0.1 that the test drives by hand (a half
// close, a reset, a small receive buffer).

#include "connections.h"
#include "looplistener.h"
#include "session.h"
#include "statustext.h"
#include "transcript.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace life {

// The test's end of a connection: blocking sends, reads that let the event
// loop turn, and the ways a peer can end.
class TPeer {
public:
    TPeer() = default;
    ~TPeer() { Close(); }
    TPeer(const TPeer &) = delete;
    TPeer &operator=(const TPeer &) = delete;

    // To a port on 127.0.0.1; AReceiveBuffer (when not 0) keeps what the
    // kernel takes in for this end small, so that the other side's bytes
    // wait in its own queue.
    bool Connect(const std::string &APort, int AReceiveBuffer = 0)
    {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Fd < 0)
            return false;
        if (AReceiveBuffer > 0)
            ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof AReceiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(APort)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(Fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    void Take(std::uint32_t AHandle) { Fd = AHandle == INVALID_SOCKET ? -1 : static_cast<int>(AHandle); }
    bool Valid() const { return Fd >= 0; }

    bool Send(const std::string &AData)
    {
        std::size_t at = 0;
        while (Fd >= 0 && at < AData.size()) {
            const ssize_t sent = ::send(Fd, AData.data() + at, AData.size() - at, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            at += static_cast<std::size_t>(sent);
        }
        return Fd >= 0;
    }
    // Everything that has come, once ASize bytes are here, the stream has
    // ended, or AMilliseconds have passed; the event loop turns meanwhile.
    std::string Read(std::size_t ASize, int AMilliseconds = 5000)
    {
        (void)QTest::qWaitFor([&] {
            Drain();
            return Got.size() >= ASize || Ended;
        }, AMilliseconds);
        return Got;
    }
    void Drain()
    {
        char buffer[65536];
        while (Fd >= 0) {
            const ssize_t got = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                Got.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0)
                Ended = true;
            break;
        }
    }
    // Has said all it will say, and still listens.
    bool EndSending() { return ::shutdown(Fd, SHUT_WR) == 0; }
    // Gone at once, with what the other side had not yet taken.
    void Reset()
    {
        if (Fd < 0)
            return;
        const linger option{1, 0};
        ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        Close();
    }
    void Close()
    {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }

    int Fd = -1;
    std::string Got;
    bool Ended = false;
};

// A session, its row in a list, and what it told, in order: reports as
// "kind:text" (a received line's as a window would build it), the rest as
// events.
class TWatched {
public:
    explicit TWatched(TConnectionDirection ADirection)
    {
        Session.Entry.Attach(&Registry, Registry.Add(ADirection, &Session));
        QObject::connect(&Session, &TSession::Reported, &Session, [this](const QString &AText, TStatus AKind) {
            Reports << QString::number(static_cast<int>(AKind)) + QLatin1Char(':') + AText;
        });
        QObject::connect(&Session, &TSession::ReportedLine, &Session, [this](const TLineStatus &AStatus, TStatus AKind) {
            Reports << QString::number(static_cast<int>(AKind)) + QLatin1Char(':') + StatusText(AStatus);
        });
        QObject::connect(&Session, &TSession::Halted, &Session, [this](const TError &AError, qint64 AUndelivered) {
            Halts << TSession::HaltText(AError, AUndelivered);
            HaltCodes << AError.Code;
            Undelivered = AUndelivered;
            Events << QStringLiteral("halted");
        });
        QObject::connect(&Session, &TSession::LinesChanged, &Session, [this](const TTranscriptChange &AChange) {
            Added += AChange.Added;
            Dropped += AChange.Dropped;
            if (AChange.Changed >= 0)
                ChangedRows << AChange.Changed;
        });
        QObject::connect(&Session, &TSession::Connecting, &Session, [this] { Events << QStringLiteral("connecting"); });
        QObject::connect(&Session, &TSession::ConnectFinished, &Session, [this](const TError &AError) {
            Events << QStringLiteral("connect finished %1").arg(AError.Code);
        });
        QObject::connect(&Session, &TSession::TrustWanted, &Session, [this](const TError &AError) {
            Events << QStringLiteral("trust wanted");
            Trust = SocketErrorText(AError.Code, AError.Desc);
        });
        QObject::connect(&Session, &TSession::SendingEnded, &Session, [this] { Events << QStringLiteral("sending ended"); });
        QObject::connect(&Session, &TSession::PeerEnded, &Session, [this](bool AReset) {
            Events << (AReset ? QStringLiteral("peer reset") : QStringLiteral("peer ended"));
        });
        QObject::connect(&Session, &TSession::Finished, &Session, [this](qint64 AUndelivered) {
            Events << QStringLiteral("finished %1").arg(AUndelivered);
        });
        QObject::connect(&Session, &TSession::SecuredInTheMiddle, &Session,
                         [this] { Events << QStringLiteral("secured in the middle"); });
        QObject::connect(&Session, &TSession::Opened, &Session, [this] { Opened = true; });
    }

    // The row the list of connections shows.
    const TConnectionRow &Row() const { return *Registry.Find(Session.Entry.Id()); }
    QString RowState() const { return StateText(Row().State, Row().Code); }

    // Every transcript line as a view renders it.
    QStringList Lines() const
    {
        QStringList lines;
        const TTranscript &transcript = Session.Transcript();
        for (int i = 0; i < transcript.Size(); ++i)
            lines << RenderLine(transcript.At(i));
        return lines;
    }
    QString Last() const { return Lines().value(Lines().size() - 1); }
    // The lines with a sent or received marker, in order.
    QStringList Exchanged() const
    {
        QStringList lines;
        for (const QString &line : Lines())
            if (line.startsWith(QLatin1String(" >")) || line.startsWith(QLatin1String("]>"))
                || line.startsWith(QLatin1String(" <")) || line.startsWith(QLatin1String("]<")))
                lines << line;
        return lines;
    }
    // The session's own words: every line that is no one's bytes.
    QStringList Notes() const
    {
        QStringList notes;
        const TTranscript &transcript = Session.Transcript();
        for (int i = 0; i < transcript.Size(); ++i)
            if (transcript.At(i).Kind == TLineKind::Note)
                notes << RenderLine(transcript.At(i));
        return notes;
    }
    QStringList Starting(const QString &APrefix) const { return Reports.filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(APrefix))); }
    // The received lines' reports, without their kind.
    QStringList Incoming() const
    {
        QStringList lines;
        for (const QString &report : Starting(QStringLiteral("2:Incomming message: ")))
            lines << report.mid(2);
        return lines;
    }

    TConnectionRegistry Registry;
    TSession Session;
    QStringList Reports;
    QStringList Events;
    // Ready for the application's bytes (after TLS's handshake, with TLS).
    bool Opened = false;
    QStringList Halts;
    QList<int> HaltCodes;
    qint64 Undelivered = -1;
    QString Trust;
    qint64 Added = 0;
    qint64 Dropped = 0;
    QList<int> ChangedRows;
};

// A session for a connection a listener on 127.0.0.1 accepted from APeer.
inline std::unique_ptr<TWatched> Accepted(TLoopListener &AListener, TPeer &APeer, int AReceiveBuffer = 0)
{
    if (!APeer.Connect(AListener.Port(), AReceiveBuffer))
        return nullptr;
    const std::uint32_t handle = AListener.Accept();
    if (handle == INVALID_SOCKET)
        return nullptr;
    auto watched = std::make_unique<TWatched>(TConnectionDirection::In);
    watched->Session.Adopt(handle, QStringLiteral("127.0.0.1"));
    return watched;
}

// A session for the next connection AListener accepts from one of the
// test's own sessions; with AServer, TLS from the start, this side the
// server.
inline std::unique_ptr<TWatched> Adopted(TLoopListener &AListener,
                                         std::shared_ptr<const tls::TTLSContext> AServer = {})
{
    const std::uint32_t handle = AListener.Accept();
    if (handle == INVALID_SOCKET)
        return nullptr;
    auto watched = std::make_unique<TWatched>(TConnectionDirection::In);
    watched->Session.Adopt(handle, QString(), 0, std::move(AServer));
    return watched;
}

// An outgoing session to AListener, its peer (APeer) the connection the
// listener accepted; returned once the connect is through.
inline std::unique_ptr<TWatched> Dialled(TLoopListener &AListener, TPeer &APeer, const TLinkTLS &ATLS = {},
                                         const QString &AHost = QStringLiteral("127.0.0.1"))
{
    auto watched = std::make_unique<TWatched>(TConnectionDirection::Out);
    watched->Session.Open(AHost, QString::fromStdString(AListener.Port()), ATLS);
    APeer.Take(AListener.Accept());
    if (!APeer.Valid())
        return nullptr;
    return watched;
}

// Lines "<AStem> <i>" for i from AFirst, ACount of them, each ended CR LF.
inline std::string NumberedLines(const std::string &AStem, int AFirst, int ACount)
{
    std::string lines;
    for (int i = AFirst; i < AFirst + ACount; ++i)
        lines += AStem + ' ' + std::to_string(i) + "\r\n";
    return lines;
}

} // namespace life
