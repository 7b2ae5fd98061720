#include "eventlog.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <paths.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

TEventLog *GlobalEventLog = nullptr;

namespace {

TEventLog::TSink &Sink()
{
    static TEventLog::TSink sink;
    return sink;
}

} // namespace

int EventPriority(TEventType AType)
{
    int level = LOG_NOTICE;
    switch (AType) {
    case TEventType::Info: level = LOG_INFO; break;
    case TEventType::Error: level = LOG_ERR; break;
    case TEventType::Debug: level = LOG_DEBUG; break;
    case TEventType::Plain: break;
    }
    return LOG_USER | level;
}

QByteArray SyslogHeader(const std::tm &ALocalTime, const QByteArray &AIdentity, qint64 APid)
{
    static constexpr const char *Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char stamp[32];
    const int length = std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ",
                                     Months[std::clamp(ALocalTime.tm_mon, 0, 11)], ALocalTime.tm_mday,
                                     ALocalTime.tm_hour, ALocalTime.tm_min, ALocalTime.tm_sec);
    QByteArray header(stamp, std::clamp(length, 0, static_cast<int>(sizeof stamp) - 1));
    header += AIdentity;
    header += '[';
    header += QByteArray::number(APid);
    header += "]: ";
    return header;
}

TEventLog::TEventLog(QObject *AOwner) : QObject(AOwner), FPath(_PATH_LOG)
{
    setObjectName(QStringLiteral("GlobalEventLog"));
    FClock.start();
}

TEventLog::~TEventLog()
{
    // The last word on entries lost since the last report, if the log
    // takes it.
    if (FUnreported > 0 && FSocket >= 0) {
        FNextReport = 0;
        DoReportDropped();
    }
    DoClose();
    if (GlobalEventLog == this)
        GlobalEventLog = nullptr;
}

QString TEventLog::Identity()
{
    const QString path = QCoreApplication::applicationFilePath();
    const QString name = QFileInfo(path).completeBaseName();
    return name.isEmpty() ? QStringLiteral("linetalk") : name;
}

void TEventLog::Activate()
{
    if (FActive)
        return;
    FIdentity = Identity().toLocal8Bit();
    FPid = QCoreApplication::applicationPid();
    FHeaderSecond = -1;
    FActive = true;
}

void TEventLog::SetSocketPath(const QByteArray &APath)
{
    FPath = APath;
    DoClose();
    FNextProbe = 0;
}

void TEventLog::Write(TEventType AType, const QString &AMessage)
{
    if (const TSink &sink = Sink()) {
        sink(AType, AMessage);
        return;
    }
    if (!FActive)
        return;
    // The message is data, never a format: peers' bytes end up in here and
    // go out as they are. It ends at a NUL, as it did when syslog(3) took
    // it as a C string.
    const QByteArray message = AMessage.toUtf8();
    const std::size_t size = std::strlen(message.constData());
    // A log daemon that restarts refuses the old socket; one new look, and
    // the entry goes to whoever listens now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!DoReachable())
            return;
        switch (DoSend(EventPriority(AType), message.constData(), size)) {
        case TSent::Taken:
            if (FUnreported > 0)
                DoReportDropped();
            return;
        case TSent::Dropped:
            ++FDropped;
            ++FUnreported;
            return;
        case TSent::Refused:
            DoClose();
            break;
        }
    }
    FNextProbe = DoNow() + RetryMs;
}

bool TEventLog::DoReachable()
{
    // Without a log daemon a look for it costs a busy window more than the
    // rest of a received line; the entries are lost either way, so a look
    // that failed is not repeated for a second.
    if (FSocket >= 0)
        return true;
    if (DoNow() < FNextProbe)
        return false;
    if (DoOpen())
        return true;
    FNextProbe = DoNow() + RetryMs;
    return false;
}

bool TEventLog::DoOpen()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (FPath.isEmpty() || static_cast<std::size_t>(FPath.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, FPath.constData(), static_cast<std::size_t>(FPath.size()));
    // Non-blocking: a log that cannot keep up loses entries instead of
    // stalling the window that writes them.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    FSocket = fd;
    return true;
}

void TEventLog::DoClose()
{
    if (FSocket >= 0)
        ::close(FSocket);
    FSocket = -1;
}

const QByteArray &TEventLog::DoHeader()
{
    const std::time_t now = std::time(nullptr);
    if (now != FHeaderSecond) {
        std::tm local{};
        localtime_r(&now, &local);
        FHeader = SyslogHeader(local, FIdentity, FPid);
        FHeaderSecond = now;
    }
    return FHeader;
}

TEventLog::TSent TEventLog::DoSend(int APriority, const char *AMessage, std::size_t ASize)
{
    char tag[16];
    const int tagLength = std::snprintf(tag, sizeof tag, "<%d>", APriority);
    const QByteArray &header = DoHeader();
    // Gathered by the system: the entry is never copied together here.
    iovec parts[3] = {
        {tag, static_cast<std::size_t>(std::max(tagLength, 0))},
        {const_cast<char *>(header.constData()), static_cast<std::size_t>(header.size())},
        {const_cast<char *>(AMessage), ASize},
    };
    msghdr datagram{};
    datagram.msg_iov = parts;
    datagram.msg_iovlen = 3;
    for (;;) {
        if (::sendmsg(FSocket, &datagram, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return TSent::Taken;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EMSGSIZE)
            return TSent::Dropped;
        return TSent::Refused;
    }
}

void TEventLog::DoReportDropped()
{
    // Told after an entry the log took, and at most every DropReportMs: a
    // report the log drops as well is neither counted nor repeated at once,
    // so that writing about lost entries never feeds itself.
    const qint64 now = DoNow();
    if (now < FNextReport)
        return;
    FNextReport = now + DropReportMs;
    const QByteArray text = "Dropped " + QByteArray::number(FUnreported) + " entries the system log did not take";
    if (DoSend(LOG_USER | LOG_WARNING, text.constData(), static_cast<std::size_t>(text.size())) == TSent::Taken)
        FUnreported = 0;
}

qint64 TEventLog::DoNow() const
{
    return FClock.elapsed();
}

TEventLog::TSink TEventLog::SetSink(TSink ASink)
{
    TSink previous = std::move(Sink());
    Sink() = std::move(ASink);
    return previous;
}
