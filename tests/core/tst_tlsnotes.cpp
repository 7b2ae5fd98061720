// The words a window uses about TLS, from the peer info alone.
#include "tls.h"
#include "tlsnotes.h"

#include <QTest>

namespace {

tls::TPeerInfo Peer(bool AVerified, const std::string &AError = {})
{
    tls::TPeerInfo info;
    info.Protocol = "TLSv1.3";
    info.Cipher = "TLS_AES_256_GCM_SHA384";
    info.HasCertificate = true;
    info.Subject = "CN=mail.example.org,O=Example";
    info.Issuer = "CN=Example CA";
    info.NotBefore = "2025-01-31T12:00:00Z";
    info.NotAfter = "2026-01-31T12:00:00Z";
    info.Fingerprint = "AB:01:FF";
    info.Verified = AVerified;
    info.VerifyError = AError;
    return info;
}

const QStringList Certificate{QStringLiteral("Subject: CN=mail.example.org,O=Example"),
                              QStringLiteral("Issuer: CN=Example CA"),
                              QStringLiteral("Valid from 2025-01-31T12:00:00Z until 2026-01-31T12:00:00Z"),
                              QStringLiteral("SHA-256 fingerprint: AB:01:FF")};

} // namespace

class TestTLSNotes : public QObject {
    Q_OBJECT
private slots:
    void session_data()
    {
        QTest::addColumn<bool>("verified");
        QTest::addColumn<bool>("server");
        QTest::addColumn<bool>("middle");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("verified client") << true << false << false
                                         << QStringList{QStringLiteral("TLS: TLSv1.3 (TLS_AES_256_GCM_SHA384), certificate verified")}
                                                + Certificate;
        QTest::newRow("client connected anyway")
            << false << false << false
            << QStringList{QStringLiteral("TLS: TLSv1.3 (TLS_AES_256_GCM_SHA384), peer NOT verified: self-signed certificate")}
                   + Certificate;
        QTest::newRow("client from the middle")
            << true << false << true
            << QStringList{QStringLiteral("TLS from here on: TLSv1.3 (TLS_AES_256_GCM_SHA384), certificate verified")}
                   + Certificate;
        // A server asks for no client certificate: nothing to say about one.
        QTest::newRow("server") << false << true << false
                                << QStringList{QStringLiteral("TLS: TLSv1.3 (TLS_AES_256_GCM_SHA384), as the server")};
        QTest::newRow("server from the middle")
            << false << true << true
            << QStringList{QStringLiteral("TLS from here on: TLSv1.3 (TLS_AES_256_GCM_SHA384), as the server")};
    }
    void session()
    {
        QFETCH(bool, verified);
        QFETCH(bool, server);
        QFETCH(bool, middle);
        QFETCH(QStringList, lines);
        const tls::TPeerInfo info = Peer(verified, verified ? std::string() : std::string("self-signed certificate"));
        QCOMPARE(TLSSessionNotes(info, server ? TTLSSide::Server : TTLSSide::Client, middle), lines);
    }

    void refusal()
    {
        QCOMPARE(TLSRefusalNotes(Peer(false, "certificate has expired")),
                 QStringList{QStringLiteral("Certificate refused: certificate has expired")} + Certificate);
        // A refusal before any certificate came says so.
        tls::TPeerInfo none;
        none.VerifyError = "unable to get local issuer certificate";
        QCOMPARE(TLSRefusalNotes(none), (QStringList{QStringLiteral("Certificate refused: unable to get local issuer certificate"),
                                                     QStringLiteral("No certificate")}));
    }

    void summary()
    {
        QCOMPARE(CertificateSummary(Peer(false)),
                 QStringLiteral("TLS certificate CN=mail.example.org,O=Example, valid until 2026-01-31T12:00:00Z, "
                                "SHA-256 fingerprint AB:01:FF"));
    }

    // Names may hold any Unicode; they come through as they are.
    void unicodeNames()
    {
        tls::TPeerInfo info = Peer(true);
        info.Subject = "CN=b\xC3\xBC" "cher.example";
        QCOMPARE(TLSSessionNotes(info, TTLSSide::Client, false).value(1), QStringLiteral("Subject: CN=b\u00FCcher.example"));
    }
};

QTEST_GUILESS_MAIN(TestTLSNotes)
#include "tst_tlsnotes.moc"
