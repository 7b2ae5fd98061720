// Certificates the TLS tests make for themselves: a test CA, server
// certificates it signs (with chosen names and validity), self-signed ones,
// and a private temporary folder to keep them in as files. Built straight on
// OpenSSL, apart from net/tls, so that a fault there cannot hide itself by
// being on both sides of a check.
#pragma once

#include <string>
#include <vector>

namespace tlscerts {

// A certificate and its private key, both as PEM text.
struct TIdentity {
    std::string CertificatePem;
    std::string KeyPem;
};

struct TLeafOptions {
    std::string CommonName = "localhost";
    // subjectAltName entries in OpenSSL's notation; none when empty.
    std::vector<std::string> AltNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
    // Validity relative to now, in days (negative: in the past).
    long NotBeforeDays = -1;
    long NotAfterDays = 30;
};

// A CA that may sign server certificates (and CAs): a root when AIssuer is
// null, an intermediate CA otherwise.
TIdentity MakeCA(const std::string &ACommonName, const TIdentity *AIssuer = nullptr);
// A server certificate signed by AIssuer.
TIdentity MakeLeaf(const TIdentity &AIssuer, const TLeafOptions &AOptions = {});
// A server certificate that signs itself.
TIdentity MakeSelfSigned(const TLeafOptions &AOptions = {});

// The key of AIdentity encrypted with APassphrase (AES-256-CBC).
std::string EncryptedKeyPem(const TIdentity &AIdentity, const std::string &APassphrase);

// SHA-256 of the certificate's DER form, as upper-case hex pairs joined by
// ':' (what the socket's peer info must show), computed here on its own.
std::string Fingerprint(const std::string &ACertificatePem);

// A folder only this user may enter, removed with everything in it when
// the object goes.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir &) = delete;
    TTempDir &operator=(const TTempDir &) = delete;

    const std::string &Path() const { return FPath; }
    // Writes AText to a file of that name in the folder; returns its path.
    std::string Write(const std::string &AName, const std::string &AText) const;

private:
    std::string FPath;
};

} // namespace tlscerts
