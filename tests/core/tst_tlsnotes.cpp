// The words a window uses about TLS, from the peer info alone, and from
// certificates made here whose names are meant to mislead.
#include "tls.h"
#include "tlscerts.h"
#include "tlsnotes.h"
#include "transcript.h"

#include <QTest>

namespace {

// Builds the peer info by hand, with no handshake. Only the verdict and its error vary, so a
// difference between two expected texts comes from those two or from the other arguments of the
// call under test.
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

// The four lines that the certificate fields set in Peer must give, in this order. The client rows
// and the refusal append them after their own first line, so a value changed in Peer has to be
// changed here too.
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
        // The reason after the colon is not in the table: session() puts that error into the info
        // whenever the verified column is false.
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
        // The info for both server rows still holds a certificate and a verify error, yet neither
        // may show. The side alone has to suppress them.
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
        // A verified peer gets an empty error, so the info never holds both a passed check and a
        // reason for failure.
        const tls::TPeerInfo info = Peer(verified, verified ? std::string() : std::string("self-signed certificate"));
        QCOMPARE(TLSSessionNotes(info, server ? TTLSSide::Server : TTLSSide::Client, middle), lines);
    }

    // A certificate the user trusted by hand says so, with why the check
    // failed; one that passed the check is verified whatever was trusted.
    void sessionTrustedByHand_data()
    {
        QTest::addColumn<bool>("verified");
        QTest::addColumn<bool>("middle");
        QTest::addColumn<QString>("head");
        QTest::newRow("connect") << false << false
                                 << "TLS: TLSv1.3 (TLS_AES_256_GCM_SHA384), peer trusted by hand (SHA-256 fingerprint), "
                                    "not verified: self-signed certificate";
        QTest::newRow("from the middle") << false << true
                                         << "TLS from here on: TLSv1.3 (TLS_AES_256_GCM_SHA384), peer trusted by hand "
                                            "(SHA-256 fingerprint), not verified: self-signed certificate";
        // The trust flag is passed as true for this row as well, so the plain "certificate
        // verified" shows that a passed check comes before trust by hand.
        QTest::newRow("verified") << true << false << "TLS: TLSv1.3 (TLS_AES_256_GCM_SHA384), certificate verified";
    }
    void sessionTrustedByHand()
    {
        QFETCH(bool, verified);
        QFETCH(bool, middle);
        QFETCH(QString, head);
        const tls::TPeerInfo info = Peer(verified, verified ? std::string() : std::string("self-signed certificate"));
        // The last argument says that the user trusted the certificate. session() leaves it out,
        // and there the same failed check reads "peer NOT verified" instead.
        QCOMPARE(TLSSessionNotes(info, TTLSSide::Client, middle, true), QStringList{head} + Certificate);
    }

    void refusal()
    {
        // Protocol and cipher are set in this info too, but a refusal starts with the reason and
        // goes straight on to the certificate.
        QCOMPARE(TLSRefusalNotes(Peer(false, "certificate has expired")),
                 QStringList{QStringLiteral("Certificate refused: certificate has expired")} + Certificate);
        // A refusal before any certificate came says so.
        tls::TPeerInfo none;
        // HasCertificate is left as the default makes it, so one line has to stand where the four
        // certificate lines would be.
        none.VerifyError = "unable to get local issuer certificate";
        QCOMPARE(TLSRefusalNotes(none), (QStringList{QStringLiteral("Certificate refused: unable to get local issuer certificate"),
                                                     QStringLiteral("No certificate")}));
    }

    void summary()
    {
        // The summary is a single line with subject, expiry and fingerprint. The failed verdict,
        // the issuer and the start of validity stay out of it.
        QCOMPARE(CertificateSummary(Peer(false)),
                 QStringLiteral("TLS certificate CN=mail.example.org,O=Example, valid until 2026-01-31T12:00:00Z, "
                                "SHA-256 fingerprint AB:01:FF"));
    }

    // Names may hold any Unicode; what is visible comes through as it is.
    void unicodeNames()
    {
        tls::TPeerInfo info = Peer(true);
        // The literal is split because a hex escape takes every hex digit that follows: unsplit,
        // the "c" of "cher" would be read as part of \xBC.
        info.Subject = "CN=b\xC3\xBC" "cher.example";
        // Index 1 is the subject, after the session line at 0. value() gives an empty string for a
        // list that is too short, so the comparison fails without an out-of-range access.
        QCOMPARE(TLSSessionNotes(info, TTLSSide::Client, false).value(1), QStringLiteral("Subject: CN=b\u00FCcher.example"));
    }

    // A certificate's names are the peer's words: what would hide, reorder
    // or break a line shows as the token a received byte gets, in every
    // text made of them (notes, and the summary for the status and logs).
    void certificateNamesShowEscaped_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        // Shown raw, the override would turn the rest around and the name would read as
        // "localhostexe.png". The expected text has a doubled backslash: it is the written-out
        // token, not the character.
        QTest::newRow("right-to-left override") << QByteArray("localhost\u202Egnp.exe")
                                                << QStringLiteral("localhost\\u202Egnp.exe");
        QTest::newRow("line separator") << QByteArray("local\u2028host") << QStringLiteral("local\\u2028host");
        QTest::newRow("next line") << QByteArray("local\u0085host") << QStringLiteral("local\\u0085host");
        QTest::newRow("zero-width space") << QByteArray("local\u200Bhost") << QStringLiteral("local\\u200Bhost");
        QTest::newRow("line feed") << QByteArray("local\nhost") << QStringLiteral("local\\nhost");
        // Only the ESC byte becomes a token. The "[2J" after it is harmless as text and stays
        // readable.
        QTest::newRow("escape sequence") << QByteArray("local\x1B[2Jhost") << QStringLiteral("local\\x1B[2Jhost");
        // The counter-example: a visible letter outside ASCII must not be escaped.
        QTest::newRow("plain Unicode") << QByteArray("b\u00FCcher") << QStringLiteral("b\u00FCcher");
    }
    void certificateNamesShowEscaped()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        tlscerts::TLeafOptions options;
        options.CommonName = name.toStdString();
        options.AltNames = {"DNS:localhost"};
        // The name goes through a real certificate and back, so the test covers what
        // DescribeCertificate makes of it and not just a string set by hand.
        const tls::TPeerInfo info = tls::DescribeCertificate(tlscerts::MakeSelfSigned(options).CertificatePem);
        QVERIFY(info.HasCertificate);
        // Self-signed: the issuer is the same name.
        const QString subject = QStringLiteral("Subject: CN=") + shown;
        const QString issuer = QStringLiteral("Issuer: CN=") + shown;
        const QStringList session = TLSSessionNotes(info, TTLSSide::Client, true);
        // mid(1, 2) skips the session line, or the refusal line below, and takes subject and
        // issuer.
        QCOMPARE(session.mid(1, 2), (QStringList{subject, issuer}));
        const QStringList refusal = TLSRefusalNotes(info);
        QCOMPARE(refusal.mid(1, 2), (QStringList{subject, issuer}));
        const QString summary = CertificateSummary(info);
        // Only the start is compared, because the dates and the fingerprint after it belong to a
        // certificate made during this run.
        QVERIFY2(summary.startsWith(QStringLiteral("TLS certificate CN=") + shown + QStringLiteral(", valid until ")),
                 qPrintable(summary));
        // Nothing is left that the escapes would still change.
        for (const QString &line : session + refusal + QStringList{summary})
            QCOMPARE(TranscriptText(line), line);
    }
};

QTEST_GUILESS_MAIN(TestTLSNotes)
#include "tst_tlsnotes.moc"
