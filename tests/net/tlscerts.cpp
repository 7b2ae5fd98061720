/*
 * Mints short-lived X.509 certificates and P-256 keys with OpenSSL and hands them out as PEM text.
 * The three public makers differ only in the arguments they pass to one builder, which parses an
 * issuer back from its PEM when there is one, so no OpenSSL handle outlives a call. Failed steps
 * throw through one check function. The rest re-encrypts a key, computes a fingerprint and keeps a
 * temporary folder whose lifetime is that of its object.
 */
#include "tlscerts.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <stdlib.h>

namespace tlscerts {

namespace {

// One deleter with an overload per OpenSSL type, so a single smart pointer template serves them
// all and objects are released even when a check throws halfway.
struct TFree {
    void operator()(BIO *P) const { BIO_free(P); }
    void operator()(X509 *P) const { X509_free(P); }
    void operator()(EVP_PKEY *P) const { EVP_PKEY_free(P); }
    void operator()(BIGNUM *P) const { BN_free(P); }
};
template <typename T> using TPtr = std::unique_ptr<T, TFree>;

// A test helper that cannot make its certificates has nothing to test with:
// the exception fails the test that asked, with the reason.
void Check(bool AOk, const char *AWhat)
{
    if (!AOk)
        throw std::runtime_error(std::string("test certificate: ") + AWhat);
}

// Gives null when the text holds no readable certificate; callers must check. The BIO reads APem's
// bytes in place without copying them, so the string has to outlive it, as it does here.
TPtr<X509> ReadCert(const std::string &APem)
{
    TPtr<BIO> Bio(BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size())));
    return TPtr<X509>(PEM_read_bio_X509(Bio.get(), nullptr, nullptr, nullptr));
}

// Null on failure, like ReadCert. Meant for unencrypted keys: with neither callback nor passphrase
// given, OpenSSL would ask for one on the terminal.
TPtr<EVP_PKEY> ReadKey(const std::string &APem)
{
    TPtr<BIO> Bio(BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size())));
    return TPtr<EVP_PKEY>(PEM_read_bio_PrivateKey(Bio.get(), nullptr, nullptr, nullptr));
}

void AddExtension(X509 *ACert, X509 *AIssuer, int ANid, const std::string &AValue)
{
    X509V3_CTX Context;
    // The context is where "hash" finds the subject's public key and "keyid:always" finds the
    // issuer's key identifier. OpenSSL takes the issuer first, then the subject.
    X509V3_set_ctx(&Context, AIssuer, ACert, nullptr, nullptr, 0);
    X509_EXTENSION *Extension = X509V3_EXT_conf_nid(nullptr, &Context, ANid, AValue.c_str());
    Check(Extension != nullptr, "extension");
    Check(X509_add_ext(ACert, Extension, -1) == 1, "add extension");
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(Extension);
}

std::string ToPem(X509 *ACert)
{
    TPtr<BIO> Bio(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_X509(Bio.get(), ACert) == 1, "write certificate");
    char *Data = nullptr;
    const long Size = BIO_get_mem_data(Bio.get(), &Data);
    // Data points into the BIO's own buffer and has no terminating zero: copy it by length, before
    // Bio is freed on return.
    return std::string(Data, static_cast<std::size_t>(Size));
}

std::string ToPem(EVP_PKEY *AKey)
{
    TPtr<BIO> Bio(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_PrivateKey(Bio.get(), AKey, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    char *Data = nullptr;
    const long Size = BIO_get_mem_data(Bio.get(), &Data);
    return std::string(Data, static_cast<std::size_t>(Size));
}

// In seconds, the unit X509_gmtime_adj takes.
constexpr long Day = 24L * 60 * 60;

// Issuer null: the certificate signs itself with its own key.
TIdentity Make(const std::string &ACommonName, const std::vector<std::string> &AAltNames, long ANotBeforeDays,
               long ANotAfterDays, bool ACA, const TIdentity *AIssuer)
{
    // A fresh key on each call, so two certificates with the same name still differ in key and
    // fingerprint.
    TPtr<EVP_PKEY> Key(EVP_EC_gen("P-256"));
    Check(Key != nullptr, "key");
    TPtr<X509> Cert(X509_new());
    Check(X509_set_version(Cert.get(), X509_VERSION_3) == 1, "version");
    TPtr<BIGNUM> Serial(BN_new());
    // 64 random bits with the top one set: the serial is never zero, and two certificates of one
    // issuer are very unlikely to share it.
    Check(BN_rand(Serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "serial");
    Check(BN_to_ASN1_INTEGER(Serial.get(), X509_get_serialNumber(Cert.get())) != nullptr, "serial");
    // Offsets count from now: -1 gives -86400 seconds, so the certificate became valid yesterday.
    // A negative ANotAfterDays makes one that has already expired.
    Check(X509_gmtime_adj(X509_getm_notBefore(Cert.get()), ANotBeforeDays * Day) != nullptr, "notBefore");
    Check(X509_gmtime_adj(X509_getm_notAfter(Cert.get()), ANotAfterDays * Day) != nullptr, "notAfter");
    // Name belongs to Cert and must not be freed. Entries added through it change the certificate
    // directly.
    X509_NAME *Name = X509_get_subject_name(Cert.get());
    Check(X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char *>(ACommonName.c_str()), -1, -1, 0) == 1,
          "name");
    // Has to come before the extensions, because the subject key identifier is a hash of this
    // public key.
    Check(X509_set_pubkey(Cert.get(), Key.get()) == 1, "public key");

    // Declared outside the branch because Signer and the signing step below still use them.
    TPtr<X509> IssuerCert;
    TPtr<EVP_PKEY> IssuerKey;
    if (AIssuer) {
        IssuerCert = ReadCert(AIssuer->CertificatePem);
        IssuerKey = ReadKey(AIssuer->KeyPem);
        Check(IssuerCert && IssuerKey, "issuer");
        Check(X509_set_issuer_name(Cert.get(), X509_get_subject_name(IssuerCert.get())) == 1, "issuer name");
    } else {
        Check(X509_set_issuer_name(Cert.get(), Name) == 1, "issuer name");
    }
    // When self-signed, Signer is Cert itself. The authority identifier is then copied from the
    // subject identifier added just before it, so these two extensions must keep their order.
    X509 *Signer = AIssuer ? IssuerCert.get() : Cert.get();
    AddExtension(Cert.get(), Signer, NID_subject_key_identifier, "hash");
    AddExtension(Cert.get(), Signer, NID_authority_key_identifier, "keyid:always");
    // A CA may sign certificates and revocation lists; a leaf may only make signatures of its own
    // and act as a TLS server. With CA:FALSE, a chain that uses a leaf as issuer fails
    // verification.
    if (ACA) {
        AddExtension(Cert.get(), Signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(Cert.get(), Signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(Cert.get(), Signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(Cert.get(), Signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(Cert.get(), Signer, NID_ext_key_usage, "serverAuth");
    }
    std::string AltNames;
    for (const std::string &Entry : AAltNames)
        AltNames += (AltNames.empty() ? "" : ",") + Entry;
    // An empty list leaves the extension out, so the common name alone names the host.
    if (!AltNames.empty())
        AddExtension(Cert.get(), Signer, NID_subject_alt_name, AltNames);
    // Signing comes last, since the signature covers everything set above. X509_sign returns the
    // signature's size, or 0 on failure, hence the test for more than 0.
    Check(X509_sign(Cert.get(), AIssuer ? IssuerKey.get() : Key.get(), EVP_sha256()) > 0, "sign");
    return {ToPem(Cert.get()), ToPem(Key.get())};
}

} // namespace

// Valid from yesterday for a year ahead, without alternative names.
TIdentity MakeCA(const std::string &ACommonName, const TIdentity *AIssuer)
{
    return Make(ACommonName, {}, -1, 365, true, AIssuer);
}

TIdentity MakeLeaf(const TIdentity &AIssuer, const TLeafOptions &AOptions)
{
    return Make(AOptions.CommonName, AOptions.AltNames, AOptions.NotBeforeDays, AOptions.NotAfterDays, false, &AIssuer);
}

TIdentity MakeSelfSigned(const TLeafOptions &AOptions)
{
    return Make(AOptions.CommonName, AOptions.AltNames, AOptions.NotBeforeDays, AOptions.NotAfterDays, false, nullptr);
}

// Parses the plain key and writes it out again under the passphrase; AIdentity itself keeps its
// unencrypted key. The passphrase goes in with its length, so OpenSSL has no need to prompt.
std::string EncryptedKeyPem(const TIdentity &AIdentity, const std::string &APassphrase)
{
    TPtr<EVP_PKEY> Key = ReadKey(AIdentity.KeyPem);
    Check(Key != nullptr, "read key");
    TPtr<BIO> Bio(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_PrivateKey(Bio.get(), Key.get(), EVP_aes_256_cbc(),
                                   reinterpret_cast<const unsigned char *>(APassphrase.data()),
                                   static_cast<int>(APassphrase.size()), nullptr, nullptr) == 1,
          "write encrypted key");
    char *Data = nullptr;
    const long Size = BIO_get_mem_data(Bio.get(), &Data);
    return std::string(Data, static_cast<std::size_t>(Size));
}

std::string Fingerprint(const std::string &ACertificatePem)
{
    TPtr<X509> Cert = ReadCert(ACertificatePem);
    Check(Cert != nullptr, "read certificate");
    // Starting from null makes i2d_X509 allocate the buffer, which must go back through
    // OPENSSL_free.
    unsigned char *Der = nullptr;
    const int Length = i2d_X509(Cert.get(), &Der);
    Check(Length > 0, "DER");
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int DigestLength = 0;
    // The result is kept rather than checked at once, so that Der is freed before a failure can
    // throw.
    const bool Hashed = EVP_Digest(Der, static_cast<std::size_t>(Length), Digest, &DigestLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(Der);
    Check(Hashed, "digest");
    std::string Text;
    // Room for ":AB" and the terminating zero. The first pair has no colon, so 32 digest bytes
    // give 64 digits and 31 colons, 95 characters.
    char Pair[4];
    for (unsigned int I = 0; I < DigestLength; ++I) {
        std::snprintf(Pair, sizeof(Pair), I == 0 ? "%02X" : ":%02X", Digest[I]);
        Text += Pair;
    }
    return Text;
}

TTempDir::TTempDir()
{
    std::string Pattern = (std::filesystem::temp_directory_path() / "linetalk-tls-XXXXXX").string();
    // mkdtemp replaces the X's inside Pattern with a unique suffix and creates the folder with
    // access for its owner only. Pattern therefore holds the real path afterwards.
    Check(mkdtemp(Pattern.data()) != nullptr, "temporary folder");
    FPath = Pattern;
}

TTempDir::~TTempDir()
{
    // The overload with an error code does not report failures by throwing, which a destructor
    // must not do; a folder that cannot be removed is left behind.
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
}

std::string TTempDir::Write(const std::string &AName, const std::string &AText) const
{
    const std::string File = FPath + "/" + AName;
    // A file already there under that name is replaced, and binary mode writes line endings as
    // given.
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out << AText;
    Check(Out.good(), "write file");
    return File;
}

} // namespace tlscerts
