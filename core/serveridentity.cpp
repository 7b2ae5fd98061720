#include "serveridentity.h"

#include "wsaerrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

std::string ReadAll(const QString &APath)
{
    QFile file(APath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

} // namespace

TServerIdentity::TServerIdentity(const QString &AFolder) : FFolder(AFolder) {}

QString TServerIdentity::DefaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/tls");
}

TServerIdentity &TServerIdentity::Shared()
{
    static TServerIdentity Identity;
    return Identity;
}

void TServerIdentity::UseFiles(const QString &ACertificateFile, const QString &AKeyFile)
{
    FCertificateFile = ACertificateFile;
    FKeyFile = AKeyFile;
}

QString TServerIdentity::CertificateFile() const
{
    return OwnFiles() ? FCertificateFile : FFolder + QLatin1Char('/') + CertificateName;
}

QString TServerIdentity::KeyFile() const
{
    return OwnFiles() ? FKeyFile : FFolder + QLatin1Char('/') + KeyName;
}

bool TServerIdentity::DoEnsureSelfSigned()
{
    const QString certificateFile = CertificateFile();
    const bool complete = QFileInfo::exists(certificateFile) && QFileInfo::exists(KeyFile());
    // A certificate that cannot be read is no reason to replace a file
    // someone put there: using it says what is wrong with it instead.
    if (complete && !tls::CertificateExpired(ReadAll(certificateFile)))
        return true;
    // Only the user may enter the folder that holds the key; a folder that
    // a link leads to is somebody's, and keeps its mode (the key is the
    // user's alone there all the same).
    if (!QDir().mkpath(FFolder)) {
        FError = {wsa::TlsCertificate, wsa::ErrorDesc(wsa::TlsCertificate) + ": cannot make the folder "
                                           + FFolder.toStdString()};
        return false;
    }
    tls::KeepFolderPrivate(QFile::encodeName(FFolder).toStdString());
    const tls::TPemPair pair = tls::MakeSelfSignedCertificate();
    if (pair.Error.Failed()) {
        FError = pair.Error;
        return false;
    }
    // The key first: a certificate without its key would be no pair.
    for (const auto &[path, text] : {std::pair{KeyFile(), &pair.KeyPem}, std::pair{certificateFile, &pair.CertificatePem}}) {
        if (const tls::TError error = tls::WritePrivateFile(path.toStdString(), *text); error.Failed()) {
            FError = error;
            return false;
        }
    }
    FMade = complete ? TMade::Renewed : TMade::Made;
    return true;
}

std::shared_ptr<const tls::TTLSContext> TServerIdentity::Context()
{
    FError = {};
    FMade = TMade::Kept;
    FKeyMadePrivate = false;
    if (!OwnFiles() && !DoEnsureSelfSigned())
        return {};
    // The pair kept here is said to be the user's alone: a key that others
    // may read is made private, or refused when it is not ours to change.
    if (!OwnFiles()) {
        FError = tls::KeepKeyPrivate(QFile::encodeName(KeyFile()).toStdString(), FKeyMadePrivate);
        if (FError.Failed())
            return {};
    }
    auto context = std::make_shared<tls::TTLSContext>();
    if (!context->SetupServer(CertificateFile().toStdString(), KeyFile().toStdString())) {
        FError = {context->LastError(), context->LastErrorDesc()};
        return {};
    }
    FCertificate = tls::DescribeCertificate(ReadAll(CertificateFile()));
    return context;
}

QString TServerIdentity::KeyNotice() const
{
    if (!FKeyMadePrivate)
        return {};
    return QStringLiteral("The TLS key %1 could be read by others; it is now readable by you alone (remove it and "
                          "its certificate to have a new pair made)")
        .arg(KeyFile());
}
