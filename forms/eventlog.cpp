/*
 * Passes messages to syslog, or to a sink that takes them instead. Without a sink, what is written
 * before Activate() is dropped. The sink is shared by the whole process, not kept per object.
 */
#include "eventlog.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <syslog.h>

// The constructor does not set this; the destructor clears it only when it points at the object
// going away.
TEventLog *GlobalEventLog = nullptr;

namespace {

TEventLog::TSink &Sink()
{
    static TEventLog::TSink sink;
    return sink;
}

int Priority(TEventType AType)
{
    switch (AType) {
    case TEventType::Info: return LOG_INFO;
    case TEventType::Error: return LOG_ERR;
    case TEventType::Debug: return LOG_DEBUG;
    case TEventType::Plain: break;
    }
    return LOG_NOTICE;
}

} // namespace

TEventLog::TEventLog(QObject *AOwner) : QObject(AOwner)
{
    setObjectName(QStringLiteral("GlobalEventLog"));
}

TEventLog::~TEventLog()
{
    if (FActive)
        closelog();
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
    // Kept in a member because openlog() stores the pointer, not a copy of the text.
    FIdentity = Identity().toLocal8Bit();
    openlog(FIdentity.constData(), LOG_PID, LOG_USER);
    FActive = true;
}

void TEventLog::Write(TEventType AType, const QString &AMessage)
{
    // A sink comes first, even when the log was never activated.
    if (const TSink &sink = Sink()) {
        sink(AType, AMessage);
        return;
    }
    if (!FActive)
        return;
    // The message is data, never a format: peers' bytes end up in here.
    syslog(Priority(AType), "%s", AMessage.toUtf8().constData());
}

TEventLog::TSink TEventLog::SetSink(TSink ASink)
{
    // Handed back so that the caller can restore it; an empty sink means syslog again.
    TSink previous = std::move(Sink());
    Sink() = std::move(ASink);
    return previous;
}
