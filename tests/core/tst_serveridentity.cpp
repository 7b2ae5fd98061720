// The listener's certificate: the self-signed pair made on first use, kept,
// renewed once expired, never replaced when it is only unreadable; the
// user's own files; the key and its folder for the user's eyes only.
#include "serveridentity.h"
#include "tlscerts.h"
#include "wsaerrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as empty, so an empty result does not tell a missing file
// from an empty one.
QByteArray Read(const QString &APath)
{
    QFile file(APath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent folders first, because tests put files into the identity's folder before any
// identity has made it. The new file gets whatever mode the process's umask leaves, so a test that
// depends on the mode sets it afterwards. QVERIFY returns from this helper alone: a failed open
// marks the test as failed, but the caller runs on.
void Write(const QString &APath, const std::string &AText)
{
    QDir().mkpath(QFileInfo(APath).absolutePath());
    QFile file(APath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(AText));
}

// The permission bits without the file type. stat follows links, so a link reports the mode of
// what it leads to. On failure all bits are set, a value the 07777 mask can never yield, so
// comparing it with a real mode fails.
mode_t Mode(const QString &APath)
{
    struct stat info{};
    return ::stat(QFile::encodeName(APath).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(~0u);
}

} // namespace

// Each test works in a temporary directory of its own. Most prepare files under Folder(), call
// Context(), and then check what Made(), Error() and the files on disk tell of that call.
class TestServerIdentity : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> FDir;
    // Two levels below the temporary directory, and neither exists when a test starts. Tests can
    // thus see whether the folder was made, or put a file or a link in its place beforehand. Needs
    // init() to have run.
    QString Folder() const { return FDir->path() + QStringLiteral("/data/tls"); }

private slots:
    // Qt Test calls this before every test function and again for every data row, so no row sees
    // the files of another.
    void init() { FDir = std::make_unique<QTemporaryDir>(); }
    // Destroying the QTemporaryDir removes the directory with all that the test left in it.
    void cleanup() { FDir.reset(); }

    void madeOnFirstUseThenKept()
    {
        TServerIdentity identity(Folder());
        // Constructing an identity touches nothing on disk; the pair is made by Context().
        QVERIFY(!QFileInfo::exists(Folder()));
        QVERIFY(identity.Context());
        QCOMPARE(identity.Made(), TServerIdentity::TMade::Made);
        QCOMPARE(identity.CertificateFile(), Folder() + QStringLiteral("/certificate.pem"));
        QCOMPARE(identity.KeyFile(), Folder() + QStringLiteral("/key.pem"));
        QCOMPARE(Mode(identity.KeyFile()), mode_t(0600));
        QCOMPARE(Mode(Folder()), mode_t(0700));
        // Read before the second Context(), so that the fingerprint compared at the end would show
        // a pair replaced in between.
        const std::string pem = Read(identity.CertificateFile()).toStdString();
        QCOMPARE(identity.Certificate().Subject, std::string("CN=localhost"));
        QCOMPARE(identity.Certificate().Fingerprint, tlscerts::Fingerprint(pem));

        // Kept: the same pair, by this object and by a new one.
        QVERIFY(identity.Context());
        // Made() tells of the latest Context() call, so the same object goes from Made to Kept.
        QCOMPARE(identity.Made(), TServerIdentity::TMade::Kept);
        // A new object remembers nothing, so Kept can only come from the files.
        TServerIdentity again(Folder());
        QVERIFY(again.Context());
        QCOMPARE(again.Made(), TServerIdentity::TMade::Kept);
        QCOMPARE(again.Certificate().Fingerprint, tlscerts::Fingerprint(pem));
    }

    void renewedOnceExpired()
    {
        tlscerts::TLeafOptions options;
        // Both ends of the validity lie in the past, from 400 days ago until yesterday: the pair
        // is sound in every way but its age.
        options.NotBeforeDays = -400;
        options.NotAfterDays = -1;
        const tlscerts::TIdentity old = tlscerts::MakeSelfSigned(options);
        // Built before the files exist, only to ask it for their paths. This works because the
        // files are looked at in Context(), not in the constructor.
        TServerIdentity identity(Folder());
        Write(identity.CertificateFile(), old.CertificatePem);
        Write(identity.KeyFile(), old.KeyPem);
        QVERIFY(identity.Context());
        QCOMPARE(identity.Made(), TServerIdentity::TMade::Renewed);
        const std::string pem = Read(identity.CertificateFile()).toStdString();
        QVERIFY(pem != old.CertificatePem);
        QVERIFY(!tls::CertificateExpired(pem));
        QCOMPARE(identity.Certificate().Fingerprint, tlscerts::Fingerprint(pem));
        // Write() did not make the old key private, so this mode comes from the renewal.
        QCOMPARE(Mode(identity.KeyFile()), mode_t(0600));
    }

    // Half a pair is no pair: both are made anew.
    void aMissingKeyMakesANewPair()
    {
        const tlscerts::TIdentity lonely = tlscerts::MakeSelfSigned();
        TServerIdentity identity(Folder());
        Write(identity.CertificateFile(), lonely.CertificatePem);
        QVERIFY(identity.Context());
        QCOMPARE(identity.Made(), TServerIdentity::TMade::Made);
        // The certificate has to change too, since a newly made key would not match the one left
        // behind.
        QVERIFY(Read(identity.CertificateFile()).toStdString() != lonely.CertificatePem);
        QVERIFY(QFileInfo::exists(identity.KeyFile()));
    }

    // Somebody's file that cannot be read stays as it is; the reason shows.
    void anUnreadableCertificateIsNotReplaced()
    {
        const tlscerts::TIdentity pair = tlscerts::MakeSelfSigned();
        TServerIdentity identity(Folder());
        Write(identity.CertificateFile(), "not a certificate\n");
        // The key is a good one, so the certificate is the only cause of the refusal.
        Write(identity.KeyFile(), pair.KeyPem);
        QVERIFY(!identity.Context());
        QCOMPARE(identity.Error().Code, wsa::TlsCertificate);
        QVERIFY2(QString::fromStdString(identity.Error().Desc)
                     .startsWith(QStringLiteral("TLS: cannot use the certificate or key: certificate file ")
                                 + identity.CertificateFile()),
                 identity.Error().Desc.c_str());
        QCOMPARE(Read(identity.CertificateFile()), QByteArray("not a certificate\n"));
    }

    // An empty error means the files must be usable; otherwise it is how the error's description
    // must begin. The text after that is left open.
    void theUsersOwnFiles_data()
    {
        QTest::addColumn<QString>("keyKind");
        QTest::addColumn<QString>("error");
        QTest::newRow("usable") << "plain" << "";
        QTest::newRow("encrypted key") << "encrypted" << "TLS: cannot use the certificate or key: key file ";
        QTest::newRow("key of another certificate") << "other" << "TLS: cannot use the certificate or key";
        // No branch of the test matches this kind, so no key file is written.
        QTest::newRow("missing key") << "missing" << "TLS: cannot use the certificate or key: key file ";
    }
    void theUsersOwnFiles()
    {
        QFETCH(QString, keyKind);
        QFETCH(QString, error);
        const tlscerts::TIdentity ca = tlscerts::MakeCA("Their CA");
        tlscerts::TLeafOptions options;
        options.CommonName = "server.example";
        const tlscerts::TIdentity leaf = tlscerts::MakeLeaf(ca, options);
        const QString certificate = FDir->path() + QStringLiteral("/mine/server.pem");
        const QString key = FDir->path() + QStringLiteral("/mine/server.key");
        // The leaf comes first and its issuer after it, the order in which a TLS chain file is
        // read.
        Write(certificate, leaf.CertificatePem + ca.CertificatePem);
        if (keyKind == QLatin1String("plain"))
            Write(key, leaf.KeyPem);
        else if (keyKind == QLatin1String("encrypted"))
            Write(key, tlscerts::EncryptedKeyPem(leaf, "secret"));
        else if (keyKind == QLatin1String("other"))
            Write(key, tlscerts::MakeSelfSigned().KeyPem);

        TServerIdentity identity(Folder());
        identity.UseFiles(certificate, key);
        QVERIFY(identity.OwnFiles());
        QCOMPARE(identity.CertificateFile(), certificate);
        const bool usable = identity.Context() != nullptr;
        QCOMPARE(usable, error.isEmpty());
        if (usable) {
            // The file holds two certificates; subject and issuer must be those of the first, the
            // leaf.
            QCOMPARE(identity.Certificate().Subject, std::string("CN=server.example"));
            QCOMPARE(identity.Certificate().Issuer, std::string("CN=Their CA"));
        } else {
            QCOMPARE(identity.Error().Code, wsa::TlsCertificate);
            QVERIFY2(QString::fromStdString(identity.Error().Desc).startsWith(error), identity.Error().Desc.c_str());
        }
        // Holds for the refused rows as well: with the user's own files nothing is ever made, even
        // when they fail.
        QCOMPARE(identity.Made(), TServerIdentity::TMade::Kept);
        // The program's own pair is not made meanwhile.
        QVERIFY(!QFileInfo::exists(Folder()));

        // Empty paths turn the user's files off, and the same object goes back to its folder. No
        // pair was made there yet, so the next Context() makes one.
        identity.UseFiles({}, {});
        QVERIFY(!identity.OwnFiles());
        QVERIFY(identity.Context());
        QCOMPARE(identity.Made(), TServerIdentity::TMade::Made);
    }

    // A key that others may read, in the folder that is ours, is made the
    // user's alone, and said to be so once.
    void aKeyOpenToOthersIsMadePrivate_data()
    {
        QTest::addColumn<int>("mode");
        // 0644 opens the key to group and others, 0640 to the group alone, 0604 to others alone:
        // either bit is enough to need the change.
        QTest::newRow("0644") << 0644;
        QTest::newRow("0640") << 0640;
        QTest::newRow("0604") << 0604;
    }
    void aKeyOpenToOthersIsMadePrivate()
    {
        QFETCH(int, mode);
        // A temporary identity makes the pair, so the one under test meets the opened key in its
        // first Context().
        QVERIFY(TServerIdentity(Folder()).Context());
        TServerIdentity identity(Folder());
        QCOMPARE(::chmod(QFile::encodeName(identity.KeyFile()).constData(), mode_t(mode)), 0);
        const QByteArray key = Read(identity.KeyFile());
        QVERIFY(identity.Context());
        QCOMPARE(identity.Made(), TServerIdentity::TMade::Kept);
        QCOMPARE(Mode(identity.KeyFile()), mode_t(0600));
        // Only the mode changes; the key's bytes stay the same.
        QCOMPARE(Read(identity.KeyFile()), key);
        QVERIFY2(identity.KeyNotice().startsWith(QStringLiteral("The TLS key ") + identity.KeyFile()
                                                 + QStringLiteral(" could be read by others; it is now readable by you alone")),
                 qPrintable(identity.KeyNotice()));
        // The key is private by now, so this call has nothing to tell and the notice is empty
        // again.
        QVERIFY(identity.Context());
        QCOMPARE(identity.KeyNotice(), QString());
    }

    // What a link leads to is not ours to change: a key there that others
    // may read is refused in words and left as it was; one that only its
    // owner may read is used.
    void aKeyLinkedFromElsewhereIsNotChanged_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("usable");
        QTest::newRow("others may read it") << 0644 << false;
        QTest::newRow("private") << 0600 << true;
    }
    void aKeyLinkedFromElsewhereIsNotChanged()
    {
        QFETCH(int, mode);
        QFETCH(bool, usable);
        QVERIFY(TServerIdentity(Folder()).Context());
        TServerIdentity identity(Folder());
        const QString elsewhere = FDir->path() + QStringLiteral("/elsewhere/key.pem");
        // A copy of the real key, so it still matches the certificate in the folder and the
        // private row can succeed.
        Write(elsewhere, Read(identity.KeyFile()).toStdString());
        QCOMPARE(::chmod(QFile::encodeName(elsewhere).constData(), mode_t(mode)), 0);
        // QFile::link does not replace an existing file, so the key has to go first.
        QVERIFY(QFile::remove(identity.KeyFile()));
        QVERIFY(QFile::link(elsewhere, identity.KeyFile()));
        QCOMPARE(identity.Context() != nullptr, usable);
        QCOMPARE(Mode(elsewhere), mode_t(mode));
        // Nothing was changed in either row, so there is no notice, not even when the key is
        // refused.
        QCOMPARE(identity.KeyNotice(), QString());
        if (!usable) {
            QCOMPARE(identity.Error().Code, wsa::TlsCertificate);
            QCOMPARE(QString::fromStdString(identity.Error().Desc),
                     QStringLiteral("TLS: cannot use the certificate or key: key file ") + identity.KeyFile()
                         + QStringLiteral(" is a link to a file others may read, which is not ours to change: make "
                                          "that file readable by you alone (chmod 600)"));
        }
    }

    // Another user's key in the folder is theirs to change, not ours.
    void anotherUsersKeyIsNotChanged()
    {
        QVERIFY(TServerIdentity(Folder()).Context());
        TServerIdentity identity(Folder());
        const QByteArray key = QFile::encodeName(identity.KeyFile());
        QCOMPARE(::chmod(key.constData(), 0644), 0);
        // Only root may give a file away.
        if (::chown(key.constData(), 65534, 65534) != 0)
            QSKIP("giving a file to another user needs root");
        // Having given the file away, this process has the rights to change its mode too. The
        // refusal therefore rests on who owns the file, not on a chmod that failed.
        QVERIFY(!identity.Context());
        QCOMPARE(identity.Error().Code, wsa::TlsCertificate);
        QCOMPARE(QString::fromStdString(identity.Error().Desc),
                 QStringLiteral("TLS: cannot use the certificate or key: key file ") + identity.KeyFile()
                     + QStringLiteral(" may be read by others, and is another user's file: make it readable by its "
                                      "owner alone"));
        QCOMPARE(Mode(identity.KeyFile()), mode_t(0644));
    }

    // A tls folder that is a link into another folder: the pair is made
    // there, its key the user's alone, and that folder keeps its mode.
    void aFolderLinkedFromElsewhereKeepsItsMode()
    {
        const QString elsewhere = FDir->path() + QStringLiteral("/shared");
        QVERIFY(QDir().mkpath(elsewhere));
        // Mode 0755, set outright so that the umask has no say. It differs from the 0700 a folder
        // made by the identity gets, so tightening it would show.
        QVERIFY(QFile::setPermissions(elsewhere, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                     | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                     | QFileDevice::ReadOther | QFileDevice::ExeOther));
        // The link needs its parent folder to exist; only the last part, tls, is the link.
        QVERIFY(QDir().mkpath(FDir->path() + QStringLiteral("/data")));
        QVERIFY(QFile::link(elsewhere, Folder()));
        TServerIdentity identity(Folder());
        QVERIFY(identity.Context());
        QCOMPARE(identity.Made(), TServerIdentity::TMade::Made);
        QCOMPARE(Mode(elsewhere), mode_t(0755));
        QCOMPARE(Mode(elsewhere + QStringLiteral("/key.pem")), mode_t(0600));
    }

    void aFolderThatCannotBeMadeSaysWhich()
    {
        // A plain file takes the name of the parent folder, so data/tls cannot be made beneath it.
        const QString blocker = FDir->path() + QStringLiteral("/data");
        Write(blocker, "a file where the folder would go\n");
        TServerIdentity identity(Folder());
        QVERIFY(!identity.Context());
        QCOMPARE(identity.Error().Code, wsa::TlsCertificate);
        // The message names the whole folder that was wanted, not the file in the way.
        QVERIFY2(QString::fromStdString(identity.Error().Desc).endsWith(QStringLiteral("cannot make the folder ") + Folder()),
                 identity.Error().Desc.c_str());
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestServerIdentity)
#include "tst_serveridentity.moc"
