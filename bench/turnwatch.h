// Shared by the window benchmarks: how long the event loop stays busy.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <time.h>

#include <algorithm>

// The longest time the event loop was busy between two looks: a timer that
// asks to run every millisecond runs late by as much as the turn before it
// took. Also the processor time the thread spent in that stretch: on a
// machine other programs share, a turn may last long because the thread
// waited for a processor, not because it had that much to do.
class TTurnWatch : public QObject {
public:
    TTurnWatch()
    {
        FTimer.setTimerType(Qt::PreciseTimer);
        FTimer.setInterval(1);
        connect(&FTimer, &QTimer::timeout, this, [this] {
            const qint64 now = FClock.nsecsElapsed();
            const qint64 cpu = ThreadCpuNs();
            FLongest = std::max(FLongest, now - FLast);
            FLongestCpu = std::max(FLongestCpu, cpu - FLastCpu);
            FLast = now;
            FLastCpu = cpu;
        });
        FClock.start();
        FLastCpu = ThreadCpuNs();
        FTimer.start();
    }

    // Forgets what was seen so far.
    void Restart()
    {
        FLast = FClock.nsecsElapsed();
        FLastCpu = ThreadCpuNs();
        FLongest = 0;
        FLongestCpu = 0;
    }
    double LongestMs() const { return FLongest / 1e6; }
    // The most processor time between two looks.
    double LongestCpuMs() const { return FLongestCpu / 1e6; }

private:
    static qint64 ThreadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    qint64 FLongest = 0;
    qint64 FLastCpu = 0;
    qint64 FLongestCpu = 0;
};
