// The certificate and key that a listener shows, and an accepted connection
// that starts TLS in the middle: PEM files the user picked, or else a
// self-signed pair made on first use and kept in a folder of the user's own
// (the key readable by the user only, made so if somebody opened it to
// others), made anew once it has expired.
#pragma once

#include "tls.h"

#include <QString>

#include <memory>

class TServerIdentity {
public:
    // AFolder keeps the self-signed pair.
    explicit TServerIdentity(const QString &AFolder = DefaultFolder());

    // "tls" in the program's data folder (QStandardPaths::AppDataLocation).
    static QString DefaultFolder();
    // The one the windows share.
    static TServerIdentity &Shared();

    // PEM files to use from now on (the certificate first, then its chain; a
    // key that is not encrypted); both empty: the self-signed pair again.
    void UseFiles(const QString &ACertificateFile, const QString &AKeyFile);
    bool OwnFiles() const { return !FCertificateFile.isEmpty(); }
    // The files in use: the user's, or the self-signed pair's.
    QString CertificateFile() const;
    QString KeyFile() const;
    QString Folder() const { return FFolder; }

    // A server context from the files in use, read anew on every call, the
    // self-signed pair made or renewed first when it must be; none on a
    // failure, which Error() tells (13004 with the file and OpenSSL's words,
    // or the code of a file that could not be written).
    std::shared_ptr<const tls::TTLSContext> Context();
    const tls::TError &Error() const { return FError; }

    // What the last Context() did to the self-signed pair.
    enum class TMade { Kept, Made, Renewed };
    TMade Made() const { return FMade; }
    // The certificate of the last Context() that succeeded.
    const tls::TPeerInfo &Certificate() const { return FCertificate; }
    // The last Context() found the self-signed pair's key readable by
    // others, and made it readable by the user alone: what to tell, or
    // nothing.
    QString KeyNotice() const;

    static inline const QString CertificateName = QStringLiteral("certificate.pem");
    static inline const QString KeyName = QStringLiteral("key.pem");

private:
    // Makes the self-signed pair when there is none or it has expired.
    bool DoEnsureSelfSigned();

    QString FFolder;
    QString FCertificateFile;
    QString FKeyFile;
    tls::TError FError;
    TMade FMade = TMade::Kept;
    bool FKeyMadePrivate = false;
    tls::TPeerInfo FCertificate;
};
