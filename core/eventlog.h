#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

enum class TEventType { Info, Error, Plain, Debug };

// The system log priority of an entry of a kind: facility LOG_USER and the
// kind's level (Info, Error, Notice, Debug).
int EventPriority(TEventType AType);

// What follows the priority in every entry, as syslog(3) writes it (RFC
// 3164): "Mmm dd hh:mm:ss IDENT[PID]: ". The month is always in English and
// the day padded with a space, whatever the locale: log readers parse it.
QByteArray SyslogHeader(const std::tm &ALocalTime, const QByteArray &AIdentity, qint64 APid);

// Writer to the system log. One exists per process (GlobalEventLog); it is
// owned by the window that made it, and lives on the GUI thread. Writing
// never fails visibly and never waits: an entry waits in memory and leaves
// as the log's socket takes it, in batches, from the event loop. Only past
// WaitLimit bytes waiting are entries dropped, and then counted in one
// warning. A machine without a system log simply loses the entries.
class TEventLog : public QObject {
    Q_OBJECT
public:
    // Where entries go; tests swap in their own to read what was written.
    using TSink = std::function<void(TEventType, const QString &)>;

    explicit TEventLog(QObject *AOwner);
    // Sends what waits, waiting for the log at most QuitWaitMs.
    ~TEventLog() override;

    // Starts writing under the executable's name and this process's id.
    void Activate();
    bool Active() const { return FActive; }
    void Write(TEventType AType, const QString &AMessage);
    // The same for a message in UTF-8: AHead followed by ABody. AHead is a
    // text many entries begin with ("Incomming message: "); the entries
    // waiting with it share one copy.
    void WriteUtf8(TEventType AType, QByteArrayView AHead, QByteArrayView ABody);

    // The datagram socket the entries go to: the system log's (_PATH_LOG)
    // unless a test points the writer at one of its own.
    QByteArray SocketPath() const { return FPath; }
    void SetSocketPath(const QByteArray &APath);
    // Entries lost to a log that did not take them in time (more than
    // WaitLimit bytes waited, an entry too big for the log, or still
    // waiting when the writer went) since the writer was made.
    qint64 Dropped() const { return FDropped; }
    // Entries waiting for the log's socket to take them, and the memory
    // they hold.
    qint64 Waiting() const { return FWaiting; }
    qint64 WaitingBytes() const { return FWaitingBytes; }
    // Tests make the bound small enough to reach.
    void SetWaitLimit(qint64 ABytes) { FWaitLimit = ABytes; }
    // Sends what waits, waiting up to AMilliseconds for the log to take it;
    // whatever still waits then is dropped.
    void Flush(int AMilliseconds);

    // Replaces the process-wide sink (an empty one restores the system log)
    // and returns the one it replaced.
    static TSink SetSink(TSink ASink);
    // Name the entries carry: the executable's file name without directory
    // or extension.
    static QString Identity();
    // A missing or refusing log is looked for again after this long.
    static constexpr qint64 RetryMs = 1000;
    // A long spell of dropped entries is told at most this often; a short
    // one once, when what waited has left.
    static constexpr qint64 DropReportMs = 10000;
    // What may wait for the log: some 700,000 received lines of 40 bytes.
    static constexpr qint64 WaitLimit = 32 * 1024 * 1024;
    // How long a writer that goes waits for the log to take what waits.
    static constexpr int QuitWaitMs = 2000;
    // Entries handed to the system in one call, and at most in one turn of
    // the event loop.
    static constexpr int Batch = 256;
    static constexpr int TurnBudget = 4 * Batch;
    // The fewest entries written before a round of sending is tried within
    // a turn, however few the log took the last time.
    static constexpr int MinTryAfter = 8;
    // A system out of memory for an entry is asked again after this long.
    static constexpr int StarvedRetryMs = 10;

private:
    // What a round of sending left: nothing waiting, more than the round
    // could send, entries the log has no room for yet (or no memory to take
    // now), or a log gone with them.
    enum class TSent { Empty, More, Full, Starved, Gone };
    // Waiting entries lie back to back in blocks, each a record and its
    // body; a block goes once all its entries have left.
    struct TBlock {
        std::unique_ptr<char[]> Bytes;
        qsizetype Capacity = 0;
        qsizetype Used = 0;
        qsizetype Front = 0;
    };
    // The header of one second and how many waiting entries carry it: an
    // entry tells when it was written, not when the log took it.
    struct TStamp {
        std::time_t Second = -1;
        QByteArray Header;
        qint64 Entries = 0;
    };

    bool DoReachable();
    bool DoOpen();
    void DoClose();
    const QByteArray &DoHeader();
    void DoWrite(int APriority, QByteArrayView AHead, QByteArrayView ABody);
    void DoQueue(int APriority, QByteArrayView AHead, QByteArrayView ABody);
    void DoQueueReport();
    char *DoRoomFor(qsizetype ABytes);
    void DoTake(qint64 ACount);
    void DoForgetWaiting();
    TSent DoSendWaiting(int ABudget);
    void DoSend(int ABudget);
    void DoArm(bool AArmed);
    qint64 DoNow() const;

    QByteArray FIdentity;
    QByteArray FPath;
    qint64 FPid = 0;
    bool FActive = false;
    int FSocket = -1;
    // Armed while entries wait for room in the log's socket.
    QSocketNotifier *FNotifier = nullptr;
    // Entries written since the last round of sending, and how many make
    // the next one worth a try: as many as the last round took.
    qint64 FSinceTry = 0;
    qint64 FTryAfter = Batch;
    QElapsedTimer FClock;
    // No look for the socket before then, after one that failed.
    qint64 FNextProbe = 0;
    // The header of the second FHeaderSecond; local time only changes its
    // text once a second.
    std::time_t FHeaderSecond = -1;
    QByteArray FHeader;
    // The waiting entries, oldest first.
    std::deque<TBlock> FBlocks;
    TBlock FSpare;
    std::deque<TStamp> FStamps;
    // Texts entries begin with, kept once.
    std::vector<QByteArray> FHeads;
    qint64 FWaiting = 0;
    qint64 FWaitingBytes = 0;
    qint64 FWaitLimit = WaitLimit;
    qint64 FDropped = 0;
    qint64 FUnreported = 0;
    qint64 FNextReport = 0;
};

// Created by the first window constructed, destroyed with it.
extern TEventLog *GlobalEventLog;
