#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstddef>
#include <ctime>
#include <functional>

enum class TEventType { Info, Error, Plain, Debug };

// The system log priority of an entry of a kind: facility LOG_USER and the
// kind's level (Info, Error, Notice, Debug).
int EventPriority(TEventType AType);

// What follows the priority in every entry, as syslog(3) writes it (RFC
// 3164): "Mmm dd hh:mm:ss IDENT[PID]: ". The month is always in English and
// the day padded with a space, whatever the locale: log readers parse it.
QByteArray SyslogHeader(const std::tm &ALocalTime, const QByteArray &AIdentity, qint64 APid);

// Writer to the system log. One exists per process (GlobalEventLog); it is
// owned by the window that made it. Writing never fails visibly and never
// waits: a machine without a system log simply loses the entries, and a log
// too busy to take an entry loses that entry.
class TEventLog : public QObject {
    Q_OBJECT
public:
    // Where entries go; tests swap in their own to read what was written.
    using TSink = std::function<void(TEventType, const QString &)>;

    explicit TEventLog(QObject *AOwner);
    ~TEventLog() override;

    // Starts writing under the executable's name and this process's id.
    void Activate();
    bool Active() const { return FActive; }
    void Write(TEventType AType, const QString &AMessage);

    // The datagram socket the entries go to: the system log's (_PATH_LOG)
    // unless a test points the writer at one of its own.
    QByteArray SocketPath() const { return FPath; }
    void SetSocketPath(const QByteArray &APath);
    // Entries the log socket did not take (its buffer was full, or an entry
    // was too big for it) since the writer was made.
    qint64 Dropped() const { return FDropped; }

    // Replaces the process-wide sink (an empty one restores the system log)
    // and returns the one it replaced.
    static TSink SetSink(TSink ASink);
    // Name the entries carry: the executable's file name without directory
    // or extension.
    static QString Identity();
    // A missing or refusing log is looked for again after this long.
    static constexpr qint64 RetryMs = 1000;
    // Dropped entries are told in the log itself at most this often.
    static constexpr qint64 DropReportMs = 10000;

private:
    enum class TSent { Taken, Dropped, Refused };

    bool DoReachable();
    bool DoOpen();
    void DoClose();
    const QByteArray &DoHeader();
    TSent DoSend(int APriority, const char *AMessage, std::size_t ASize);
    void DoReportDropped();
    qint64 DoNow() const;

    QByteArray FIdentity;
    QByteArray FPath;
    qint64 FPid = 0;
    bool FActive = false;
    int FSocket = -1;
    QElapsedTimer FClock;
    // No look for the socket before then, after one that failed.
    qint64 FNextProbe = 0;
    // The header of the second FHeaderSecond; local time only changes its
    // text once a second.
    std::time_t FHeaderSecond = -1;
    QByteArray FHeader;
    qint64 FDropped = 0;
    qint64 FUnreported = 0;
    qint64 FNextReport = 0;
};

// Created by the first window constructed, destroyed with it.
extern TEventLog *GlobalEventLog;
