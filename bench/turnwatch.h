// Shared by the window benchmarks: how long the event loop stays busy.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

// The longest time the event loop was busy between two looks: a timer that
// asks to run every millisecond runs late by as much as the turn before it
// took.
class TTurnWatch : public QObject {
public:
    TTurnWatch()
    {
        FTimer.setTimerType(Qt::PreciseTimer);
        FTimer.setInterval(1);
        connect(&FTimer, &QTimer::timeout, this, [this] {
            const qint64 now = FClock.nsecsElapsed();
            FLongest = std::max(FLongest, now - FLast);
            FLast = now;
        });
        FClock.start();
        FTimer.start();
    }

    // Forgets what was seen so far.
    void Restart()
    {
        FLast = FClock.nsecsElapsed();
        FLongest = 0;
    }
    double LongestMs() const { return FLongest / 1e6; }

private:
    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    qint64 FLongest = 0;
};
