#include "tlsnotes.h"

#include "tls.h"

namespace {

QString Text(const std::string &AText)
{
    return QString::fromStdString(AText);
}

QString Session(const tls::TPeerInfo &AInfo)
{
    return QStringLiteral("%1 (%2)").arg(Text(AInfo.Protocol), Text(AInfo.Cipher));
}

// What identifies a certificate to a person comparing it with what its
// owner says it is.
QStringList CertificateLines(const tls::TPeerInfo &AInfo)
{
    if (!AInfo.HasCertificate)
        return {QStringLiteral("No certificate")};
    return {QStringLiteral("Subject: ") + Text(AInfo.Subject), QStringLiteral("Issuer: ") + Text(AInfo.Issuer),
            QStringLiteral("Valid from %1 until %2").arg(Text(AInfo.NotBefore), Text(AInfo.NotAfter)),
            QStringLiteral("SHA-256 fingerprint: ") + Text(AInfo.Fingerprint)};
}

} // namespace

QStringList TLSSessionNotes(const tls::TPeerInfo &AInfo, TTLSSide ASide, bool AMiddle)
{
    QString head = AMiddle ? QStringLiteral("TLS from here on: ") : QStringLiteral("TLS: ");
    head += Session(AInfo);
    if (ASide == TTLSSide::Server)
        return {head + QStringLiteral(", as the server")};
    if (AInfo.Verified)
        head += QStringLiteral(", certificate verified");
    else
        head += QStringLiteral(", peer NOT verified: ") + Text(AInfo.VerifyError);
    return QStringList{head} + CertificateLines(AInfo);
}

QStringList TLSRefusalNotes(const tls::TPeerInfo &AInfo)
{
    return QStringList{QStringLiteral("Certificate refused: ") + Text(AInfo.VerifyError)} + CertificateLines(AInfo);
}

QString CertificateSummary(const tls::TPeerInfo &AInfo)
{
    return QStringLiteral("TLS certificate %1, valid until %2, SHA-256 fingerprint %3")
        .arg(Text(AInfo.Subject), Text(AInfo.NotAfter), Text(AInfo.Fingerprint));
}
