#include "eventlog.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <paths.h>
#include <syslog.h>
#include <unistd.h>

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
    FIdentity = Identity().toLocal8Bit();
    openlog(FIdentity.constData(), LOG_PID, LOG_USER);
    FActive = true;
}

void TEventLog::Write(TEventType AType, const QString &AMessage)
{
    if (const TSink &sink = Sink()) {
        sink(AType, AMessage);
        return;
    }
    if (!FActive || !LogReachable())
        return;
    // The message is data, never a format: peers' bytes end up in here.
    syslog(Priority(AType), "%s", AMessage.toUtf8().constData());
}

bool TEventLog::LogReachable()
{
    // Without a log daemon the C library tries to connect again for every
    // entry, which costs a busy window more than the rest of a received
    // line; the entries are lost either way, so look once a second instead.
    const qint64 now = FProbeClock.isValid() ? FProbeClock.elapsed() : -1;
    if (now < 0 || now >= FNextProbe) {
        if (!FProbeClock.isValid())
            FProbeClock.start();
        FReachable = access(_PATH_LOG, W_OK) == 0;
        FNextProbe = FProbeClock.elapsed() + 1000;
    }
    return FReachable;
}

TEventLog::TSink TEventLog::SetSink(TSink ASink)
{
    TSink previous = std::move(Sink());
    Sink() = std::move(ASink);
    return previous;
}
