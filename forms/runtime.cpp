/*
 * Gives random numbers, a sleep that blocks the calling thread, and a pass over the pending
 * events.
 */
#include "runtime.h"

#include <QCoreApplication>

#include <chrono>
#include <random>
#include <thread>

int Random(int ARange)
{
    // Also keeps the modulo below from dividing by zero.
    if (ARange <= 0)
        return 0;
    static std::mt19937 generator; // default seed on purpose
    return static_cast<int>(generator() % static_cast<unsigned>(ARange));
}

void Sleep(int AMilliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

void ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
