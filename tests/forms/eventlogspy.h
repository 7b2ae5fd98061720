#pragma once

#include "eventlog.h"

#include <QList>
#include <QPair>
#include <QString>

// Captures what windows write to the system log for as long as it lives.
class EventLogSpy {
public:
    using Entry = QPair<TEventType, QString>;

    EventLogSpy()
    {
        FPrevious = TEventLog::SetSink([this](TEventType AType, const QString &AMessage) {
            Entries.append({AType, AMessage});
        });
    }
    ~EventLogSpy() { TEventLog::SetSink(std::move(FPrevious)); }
    EventLogSpy(const EventLogSpy &) = delete;
    EventLogSpy &operator=(const EventLogSpy &) = delete;

    QList<Entry> Entries;

private:
    TEventLog::TSink FPrevious;
};
