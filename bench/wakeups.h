// Shared by the benchmarks that measure an idle program: the wake-ups the
// system sees, as voluntary context switches of each thread.
#pragma once

#include <QDir>
#include <QStringList>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

// Voluntary context switches of every thread of the process, by thread:
// each is a sleep that something ended.
inline std::map<std::string, long long> VoluntarySwitches()
{
    std::map<std::string, long long> switches;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        std::ifstream status("/proc/self/task/" + task.toStdString() + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches[task.toStdString()] = std::stoll(line.substr(std::strlen("voluntary_ctxt_switches:")));
    }
    return switches;
}

// The switches since AFrom of the threads alive now; a thread that ended
// meanwhile takes its own along.
inline long long SwitchesSince(const std::map<std::string, long long> &AFrom)
{
    long long total = 0;
    for (const auto &[task, now] : VoluntarySwitches()) {
        const auto before = AFrom.find(task);
        total += now - (before == AFrom.end() ? 0 : before->second);
    }
    return total;
}
