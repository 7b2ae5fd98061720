// What a window says about TLS in words: the note lines of a transcript once
// a handshake is done or a certificate was refused, and the main log's line
// about a listener's own certificate. Plain functions of the peer info, so
// that every wording is checked without sockets. Whatever a certificate
// says (its names above all) shows with the escapes received bytes get.
#pragma once

#include <QString>
#include <QStringList>

namespace tls {
struct TPeerInfo;
}

enum class TTLSSide { Client, Server };

// After a handshake: protocol and cipher and, as the client, the peer's
// certificate (subject, issuer, validity, SHA-256 fingerprint) and whether
// it was verified. AMiddle: TLS started on a connection that was plain
// until here. AByHand: the certificate failed its check and the user
// trusted it (its fingerprint) by hand.
QStringList TLSSessionNotes(const tls::TPeerInfo &AInfo, TTLSSide ASide, bool AMiddle, bool AByHand = false);
// A certificate verification refused: why, and the certificate as far as
// it is known, its fingerprint above all.
QStringList TLSRefusalNotes(const tls::TPeerInfo &AInfo);
// A certificate of one's own in one line: subject, end of validity and
// fingerprint.
QString CertificateSummary(const tls::TPeerInfo &AInfo);
