#include "eventlog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <paths.h>
#include <poll.h>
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

// What precedes each waiting entry's body, packed into RecordBytes: the
// body's size, the priority and the index of the head the entry begins
// with, or NoHead.
struct TRecord {
    quint32 Body = 0;
    quint8 Priority = 0;
    quint8 Head = 0;
};
constexpr qsizetype RecordBytes = 6;

void PutRecord(char *ATo, const TRecord &ARecord)
{
    std::memcpy(ATo, &ARecord.Body, 4);
    ATo[4] = static_cast<char>(ARecord.Priority);
    ATo[5] = static_cast<char>(ARecord.Head);
}

TRecord GetRecord(const char *AFrom)
{
    TRecord record;
    std::memcpy(&record.Body, AFrom, 4);
    record.Priority = static_cast<quint8>(AFrom[4]);
    record.Head = static_cast<quint8>(AFrom[5]);
    return record;
}

constexpr quint8 NoHead = 0xFF;
// Heads kept once; more are rare, and go into the bodies.
constexpr std::size_t MaxHeads = 16;
// A block holds a few thousand entries; a larger entry has one of its own.
constexpr qsizetype BlockBytes = 256 * 1024;

// "<PRI>" into ATag (8 bytes are enough); its length.
qsizetype TagOf(int APriority, char *ATag)
{
    qsizetype length = 0;
    ATag[length++] = '<';
    const int priority = std::clamp(APriority, 0, 255);
    if (priority >= 100)
        ATag[length++] = static_cast<char>('0' + priority / 100);
    if (priority >= 10)
        ATag[length++] = static_cast<char>('0' + priority / 10 % 10);
    ATag[length++] = static_cast<char>('0' + priority % 10);
    ATag[length++] = '>';
    return length;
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
    // The program is ending: what the windows showed still goes to the log,
    // and the last word on entries lost, if the log takes them in time.
    Flush(QuitWaitMs);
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
    // What waits goes to whoever listens there now.
    if (FWaiting > 0 && !DoOpen())
        DoForgetWaiting();
    DoArm(FWaiting > 0);
}

void TEventLog::Write(TEventType AType, const QString &AMessage)
{
    if (const TSink &sink = Sink()) {
        sink(AType, AMessage);
        return;
    }
    if (FActive)
        DoWrite(EventPriority(AType), {}, AMessage.toUtf8());
}

void TEventLog::WriteUtf8(TEventType AType, QByteArrayView AHead, QByteArrayView ABody)
{
    if (const TSink &sink = Sink()) {
        sink(AType, QString::fromUtf8(AHead) + QString::fromUtf8(ABody));
        return;
    }
    if (FActive)
        DoWrite(EventPriority(AType), AHead, ABody);
}

void TEventLog::DoWrite(int APriority, QByteArrayView AHead, QByteArrayView ABody)
{
    // The message is data, never a format: peers' bytes end up in here and
    // go out as they are. It ends at a NUL, as it did when syslog(3) took
    // it as a C string.
    if (const qsizetype end = AHead.indexOf('\0'); end >= 0) {
        AHead = AHead.first(end);
        ABody = QByteArrayView();
    } else if (const qsizetype bodyEnd = ABody.indexOf('\0'); bodyEnd >= 0) {
        ABody = ABody.first(bodyEnd);
    }
    // Entries wait only for a log that is there: without one they are lost
    // at once, uncounted.
    if (FWaiting == 0 && !DoReachable())
        return;
    if (FWaitingBytes + RecordBytes + AHead.size() + ABody.size() > FWaitLimit) {
        ++FDropped;
        // A spell of drops is told when what waits has left, or after
        // DropReportMs if it lasts.
        if (FUnreported++ == 0)
            FNextReport = DoNow() + DropReportMs;
        return;
    }
    if (FUnreported > 0 && DoNow() >= FNextReport)
        DoQueueReport();
    DoQueue(APriority, AHead, ABody);
    // A window's turn may write thousands of entries: they leave during
    // the turn, as many at a time as the log took the last time, so that
    // the log reads them meanwhile instead of after the turn. A log with
    // no room costs a failed call per MinTryAfter entries at most.
    if (++FSinceTry >= FTryAfter)
        DoSend(Batch);
    else
        DoArm(true);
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
    // Non-blocking: entries leave when the log has room for them, told by
    // the notifier, and the window never waits for it.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    FSocket = fd;
    FNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    FNotifier->setEnabled(false);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { DoSend(TurnBudget); });
    return true;
}

void TEventLog::DoClose()
{
    // The notifier may be the one whose signal is being handled: it goes
    // later, but watches nothing from now on.
    if (FNotifier) {
        FNotifier->setEnabled(false);
        FNotifier->deleteLater();
        FNotifier = nullptr;
    }
    if (FSocket >= 0)
        ::close(FSocket);
    FSocket = -1;
}

void TEventLog::DoArm(bool AArmed)
{
    if (FNotifier)
        FNotifier->setEnabled(AArmed);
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

void TEventLog::DoQueue(int APriority, QByteArrayView AHead, QByteArrayView ABody)
{
    auto head = std::find(FHeads.begin(), FHeads.end(), AHead);
    if (head == FHeads.end() && !AHead.isEmpty() && FHeads.size() < MaxHeads)
        head = FHeads.insert(FHeads.end(), AHead.toByteArray());
    // A head not kept goes into the body.
    const bool kept = head != FHeads.end();
    const qsizetype bodySize = (kept ? 0 : AHead.size()) + ABody.size();
    const TRecord record{static_cast<quint32>(bodySize), static_cast<quint8>(std::clamp(APriority, 0, 255)),
                         static_cast<quint8>(kept ? head - FHeads.begin() : NoHead)};
    char *at = DoRoomFor(RecordBytes + bodySize);
    PutRecord(at, record);
    at += RecordBytes;
    if (!kept && !AHead.isEmpty()) {
        std::memcpy(at, AHead.data(), static_cast<std::size_t>(AHead.size()));
        at += AHead.size();
    }
    if (!ABody.isEmpty())
        std::memcpy(at, ABody.data(), static_cast<std::size_t>(ABody.size()));

    DoHeader();
    if (FStamps.empty() || FStamps.back().Second != FHeaderSecond)
        FStamps.push_back({FHeaderSecond, FHeader, 0});
    ++FStamps.back().Entries;
    ++FWaiting;
    FWaitingBytes += RecordBytes + bodySize;
}

char *TEventLog::DoRoomFor(qsizetype ABytes)
{
    if (FBlocks.empty() || FBlocks.back().Capacity - FBlocks.back().Used < ABytes) {
        TBlock block;
        if (ABytes <= BlockBytes && FSpare.Bytes) {
            block = std::move(FSpare);
            FSpare = TBlock();
        } else {
            block.Capacity = std::max(BlockBytes, ABytes);
            block.Bytes = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(block.Capacity));
        }
        block.Used = 0;
        block.Front = 0;
        FBlocks.push_back(std::move(block));
    }
    TBlock &block = FBlocks.back();
    char *at = block.Bytes.get() + block.Used;
    block.Used += ABytes;
    return at;
}

void TEventLog::DoQueueReport()
{
    // Past the bound: it is a few bytes, and without it the loss is silent.
    const QByteArray text = "Dropped " + QByteArray::number(FUnreported) + " entries the system log did not take";
    DoQueue(LOG_USER | LOG_WARNING, {}, text);
    FUnreported = 0;
    FNextReport = DoNow() + DropReportMs;
}

void TEventLog::DoTake(qint64 ACount)
{
    for (qint64 i = 0; i < ACount && FWaiting > 0; ++i) {
        TBlock &block = FBlocks.front();
        const TRecord record = GetRecord(block.Bytes.get() + block.Front);
        block.Front += RecordBytes + record.Body;
        FWaitingBytes -= RecordBytes + record.Body;
        --FWaiting;
        if (block.Front == block.Used) {
            // One block is kept for the next entries: a steady stream of
            // them needs no memory of its own.
            if (block.Capacity == BlockBytes)
                FSpare = std::move(block);
            FBlocks.pop_front();
        }
        if (--FStamps.front().Entries == 0)
            FStamps.pop_front();
    }
}

void TEventLog::DoForgetWaiting()
{
    DoTake(FWaiting);
}

TEventLog::TSent TEventLog::DoSendWaiting(int ABudget)
{
    bool reopened = false;
    while (FWaiting > 0 || FUnreported > 0) {
        // All that waited has left: now the loss is told.
        if (FWaiting == 0)
            DoQueueReport();
        if (ABudget <= 0)
            return TSent::More;
        // Each entry gathered from its parts by the system: its priority,
        // the header of its second, its head and its body.
        const int count = static_cast<int>(std::min<qint64>({Batch, ABudget, FWaiting}));
        char tags[Batch][8];
        iovec parts[Batch][4];
        mmsghdr datagrams[Batch];
        auto block = FBlocks.cbegin();
        qsizetype at = block->Front;
        auto stamp = FStamps.cbegin();
        qint64 stampLeft = stamp->Entries;
        for (int i = 0; i < count; ++i) {
            if (at == block->Used) {
                ++block;
                at = block->Front;
            }
            if (stampLeft == 0) {
                ++stamp;
                stampLeft = stamp->Entries;
            }
            const TRecord record = GetRecord(block->Bytes.get() + at);
            std::size_t used = 0;
            iovec *part = parts[i];
            part[used++] = {tags[i], static_cast<std::size_t>(TagOf(record.Priority, tags[i]))};
            part[used++] = {const_cast<char *>(stamp->Header.constData()), static_cast<std::size_t>(stamp->Header.size())};
            if (record.Head != NoHead) {
                const QByteArray &head = FHeads[record.Head];
                part[used++] = {const_cast<char *>(head.constData()), static_cast<std::size_t>(head.size())};
            }
            part[used++] = {block->Bytes.get() + at + RecordBytes, record.Body};
            datagrams[i] = {};
            datagrams[i].msg_hdr.msg_iov = part;
            datagrams[i].msg_hdr.msg_iovlen = used;
            at += RecordBytes + record.Body;
            --stampLeft;
        }
        const int sent = ::sendmmsg(FSocket, datagrams, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            DoTake(sent);
            ABudget -= sent;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return TSent::Full;
        if (errno == ENOBUFS || errno == ENOMEM)
            return TSent::Starved;
        if (errno == EMSGSIZE) {
            // Bigger than the log takes at all: no wait makes it fit.
            ++FDropped;
            ++FUnreported;
            DoTake(1);
            continue;
        }
        // A log daemon that restarts refuses the old socket; one new look,
        // and what waits goes to whoever listens now.
        DoClose();
        if (reopened || !DoOpen()) {
            DoClose();
            DoForgetWaiting();
            FUnreported = 0;
            FNextProbe = DoNow() + RetryMs;
            return TSent::Gone;
        }
        reopened = true;
    }
    return TSent::Empty;
}

void TEventLog::DoSend(int ABudget)
{
    const qint64 before = FWaiting;
    const TSent sent = DoSendWaiting(ABudget);
    FSinceTry = 0;
    FTryAfter = std::clamp<qint64>(before - FWaiting, MinTryAfter, Batch);
    switch (sent) {
    case TSent::Empty:
        DoArm(false);
        break;
    case TSent::More:
        DoArm(true);
        break;
    case TSent::Full:
        // The notifier tells when there is room again.
        DoArm(true);
        break;
    case TSent::Starved:
        // The socket looks writable while the system has no memory for an
        // entry: ask again a little later instead of at every turn.
        DoArm(false);
        QTimer::singleShot(StarvedRetryMs, this, [this] { DoArm(FWaiting > 0); });
        break;
    case TSent::Gone:
        break;
    }
}

void TEventLog::Flush(int AMilliseconds)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const TSent sent = DoSendWaiting(std::numeric_limits<int>::max());
        const qint64 left = AMilliseconds - clock.elapsed();
        if ((sent != TSent::Full && sent != TSent::Starved) || left <= 0)
            break;
        // Until the log has room; a system out of memory is asked again
        // a little later.
        pollfd room{FSocket, POLLOUT, 0};
        if (sent == TSent::Full)
            ::poll(&room, 1, static_cast<int>(left));
        else
            ::poll(nullptr, 0, static_cast<int>(std::min<qint64>(left, StarvedRetryMs)));
    }
    if (FWaiting > 0) {
        // What the log did not take in time is lost; the count goes last,
        // if there is room for it.
        FDropped += FWaiting;
        FUnreported += FWaiting;
        DoForgetWaiting();
        DoQueueReport();
        DoSendWaiting(1);
        DoForgetWaiting();
        FUnreported = 0;
    }
    DoArm(false);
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
