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
    // Only the user may enter the folder that holds the key.
    if (!QDir().mkpath(FFolder)) {
        FError = {wsa::TlsCertificate, wsa::ErrorDesc(wsa::TlsCertificate) + ": cannot make the folder "
                                           + FFolder.toStdString()};
        return false;
    }
    QFile::setPermissions(FFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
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
    if (!OwnFiles() && !DoEnsureSelfSigned())
        return {};
    auto context = std::make_shared<tls::TTLSContext>();
    if (!context->SetupServer(CertificateFile().toStdString(), KeyFile().toStdString())) {
        FError = {context->LastError(), context->LastErrorDesc()};
        return {};
    }
    FCertificate = tls::DescribeCertificate(ReadAll(CertificateFile()));
    return context;
}
