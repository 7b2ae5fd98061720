/*
 * Reads and writes the remembered fields straight through the QSettings it owns, with no copy of
 * its own. Values pass IsTyped before they are stored, and the list of hosts is cleaned and cut on
 * reading as well as on writing.
 */
#include "fieldmemory.h"

#include <QSettings>

namespace {

const QString ListenPortKey = QStringLiteral("Fields/ListenPort");
const QString HostKey = QStringLiteral("Fields/Host");
const QString PortKey = QStringLiteral("Fields/Port");
const QString RecentHostsKey = QStringLiteral("Fields/RecentHosts");

// What the fields show until the user types: not worth keeping.
bool IsTyped(const QString &AText)
{
    // Both design texts are refused in either field, in this exact case only: "port" would be
    // kept.
    return !AText.isEmpty() && AText != QLatin1String("Port") && AText != QLatin1String("IP/Host");
}

} // namespace

TFieldMemory::TFieldMemory(std::unique_ptr<QSettings> ASettings) : FSettings(std::move(ASettings)) {}

// Defined here, where QSettings is a complete type, as unique_ptr needs to delete it.
TFieldMemory::~TFieldMemory() = default;

QString TFieldMemory::ListenPort() const
{
    return FSettings->value(ListenPortKey).toString();
}

QString TFieldMemory::Host() const
{
    return FSettings->value(HostKey).toString();
}

QString TFieldMemory::Port() const
{
    return FSettings->value(PortKey).toString();
}

QStringList TFieldMemory::RecentHosts() const
{
    QStringList hosts = FSettings->value(RecentHostsKey).toStringList();
    hosts.removeAll(QString());
    return hosts.mid(0, MostHosts);
}

void TFieldMemory::RememberListenPort(const QString &APort)
{
    if (IsTyped(APort))
        FSettings->setValue(ListenPortKey, APort);
}

void TFieldMemory::RememberConnect(const QString &AHost, const QString &APort)
{
    // Host and port are judged apart: a typed port is kept even when the host is not.
    if (IsTyped(APort))
        FSettings->setValue(PortKey, APort);
    if (!IsTyped(AHost))
        return;
    FSettings->setValue(HostKey, AHost);
    QStringList hosts = RecentHosts();
    // With "beta, alpha" stored, connecting to "Alpha" leaves "Alpha, beta".
    hosts.removeIf([&](const QString &AOld) { return AOld.compare(AHost, Qt::CaseInsensitive) == 0; });
    hosts.prepend(AHost);
    FSettings->setValue(RecentHostsKey, hosts.mid(0, MostHosts));
}
