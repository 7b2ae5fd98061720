#include "tlsnotes.h"

#include "statustext.h"
#include "tls.h"
#include "transcript.h"

namespace {

// What OpenSSL itself says (protocol, cipher, a verification's reason).
QString Text(const std::string &AText)
{
    return QString::fromStdString(AText);
}

// What a certificate says is the peer's word, outside input like the bytes
// it sends, and shown with the same escapes: a name with a right-to-left
// override, a line separator or a zero-width space must not read as another.
QString CertificateText(const std::string &AText)
{
    return TranscriptText(AText);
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
    return {QStringLiteral("Subject: ") + CertificateText(AInfo.Subject),
            QStringLiteral("Issuer: ") + CertificateText(AInfo.Issuer),
            QStringLiteral("Valid from %1 until %2").arg(CertificateText(AInfo.NotBefore), CertificateText(AInfo.NotAfter)),
            QStringLiteral("SHA-256 fingerprint: ") + CertificateText(AInfo.Fingerprint)};
}

} // namespace

QStringList TLSSessionNotes(const tls::TPeerInfo &AInfo, TTLSSide ASide, bool AMiddle, bool AByHand)
{
    QString head = AMiddle ? QStringLiteral("TLS from here on: ") : QStringLiteral("TLS: ");
    head += Session(AInfo);
    if (ASide == TTLSSide::Server)
        return {head + QStringLiteral(", as the server")};
    if (AInfo.Verified)
        head += QStringLiteral(", certificate verified");
    else if (AByHand)
        head += QStringLiteral(", peer trusted by hand (SHA-256 fingerprint), not verified: ") + Text(AInfo.VerifyError);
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
    // A status and a log entry hold a bounded text; a subject may be long.
    return QStringLiteral("TLS certificate %1, valid until %2, SHA-256 fingerprint %3")
        .arg(StatusBytesText(AInfo.Subject), CertificateText(AInfo.NotAfter), CertificateText(AInfo.Fingerprint));
}
