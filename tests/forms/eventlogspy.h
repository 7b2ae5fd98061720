/*
 * Takes over the sink of TEventLog while a spy exists, gathering type and text of each message in
 * arrival order for tests to read whole or by prefix.
 */
#pragma once

#include "eventlog.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Captures what windows write to the system log for as long as it lives.
class EventLogSpy {
public:
    using Entry = QPair<TEventType, QString>;

    EventLogSpy()
    {
        // SetSink returns the sink it replaces, kept for the destructor to put back, so nested
        // spies must end in reverse order. The lambda holds this, hence no copying.
        FPrevious = TEventLog::SetSink([this](TEventType AType, const QString &AMessage) {
            Entries.append({AType, AMessage});
        });
    }
    ~EventLogSpy() { TEventLog::SetSink(std::move(FPrevious)); }
    EventLogSpy(const EventLogSpy &) = delete;
    EventLogSpy &operator=(const EventLogSpy &) = delete;

    QStringList Messages() const
    {
        QStringList texts;
        for (const Entry &entry : Entries)
            texts << entry.second;
        return texts;
    }
    QStringList Starting(const QString &APrefix) const
    {
        QStringList texts;
        for (const Entry &entry : Entries)
            if (entry.second.startsWith(APrefix))
                texts << entry.second;
        return texts;
    }

    QList<Entry> Entries;

private:
    TEventLog::TSink FPrevious;
};
