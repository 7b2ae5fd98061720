#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

enum class TEventType { Info, Error, Plain, Debug };

// Writer to the system log. One exists per process (GlobalEventLog); it is
// owned by the window that made it. Writing never fails visibly: a machine
// without a system log simply loses the entries.
class TEventLog : public QObject {
    Q_OBJECT
public:
    // Where entries go; tests swap in their own to read what was written.
    using TSink = std::function<void(TEventType, const QString &)>;

    explicit TEventLog(QObject *AOwner);
    ~TEventLog() override;

    // Opens the system log under the executable's name.
    void Activate();
    bool Active() const { return FActive; }
    void Write(TEventType AType, const QString &AMessage);

    // Replaces the process-wide sink (an empty one restores the system log)
    // and returns the one it replaced.
    static TSink SetSink(TSink ASink);
    // Name the entries carry: the executable's file name without directory
    // or extension.
    static QString Identity();

private:
    bool LogReachable();

    QByteArray FIdentity; // syslog keeps a pointer to it while open
    bool FActive = false;
    QElapsedTimer FProbeClock;
    qint64 FNextProbe = 0;
    bool FReachable = false;
};

// Created by the first window constructed, destroyed with it.
extern TEventLog *GlobalEventLog;
