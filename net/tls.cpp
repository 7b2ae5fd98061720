#include "tls.h"

#include "sockaddress.h"
#include "wsaerrors.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "opensslcalls.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tls {

namespace {

struct TBioFree {
    void operator()(BIO *ABio) const { BIO_free(ABio); }
};
struct TX509Free {
    void operator()(X509 *ACert) const { X509_free(ACert); }
};
struct TKeyFree {
    void operator()(EVP_PKEY *AKey) const { EVP_PKEY_free(AKey); }
};
struct TBnFree {
    void operator()(BIGNUM *ANumber) const { BN_free(ANumber); }
};
struct TBioMethodFree {
    void operator()(BIO_METHOD *AMethod) const { BIO_meth_free(AMethod); }
};
using TBioPtr = std::unique_ptr<BIO, TBioFree>;
using TX509Ptr = std::unique_ptr<X509, TX509Free>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TBnPtr = std::unique_ptr<BIGNUM, TBnFree>;

// strerror() may share one buffer between threads; the category does not.
std::string SystemText(int AErrno)
{
    return std::generic_category().message(AErrno);
}

std::string WithDetail(int ACode, const std::string &ADetail)
{
    std::string Text = wsa::ErrorDesc(ACode);
    if (!ADetail.empty())
        Text += ": " + ADetail;
    return Text;
}

// The words of one queued OpenSSL error. ERR_reason_error_string() has
// none for system errors (their reason is the errno).
std::string ReasonText(unsigned long AError)
{
    if (ERR_SYSTEM_ERROR(AError))
        return SystemText(ERR_GET_REASON(AError));
    if (const char *Reason = ERR_reason_error_string(AError))
        return Reason;
    char Buffer[256];
    ERR_error_string_n(AError, Buffer, sizeof(Buffer));
    return Buffer;
}

// Takes this thread's OpenSSL error queue and returns the first entry: the
// cause; later entries name the calls it failed through. Leaves the queue
// empty, so that nothing of it shows up on the next socket's call.
unsigned long TakeQueue()
{
    if (!openssl::Loaded())
        return 0;
    const unsigned long First = ERR_get_error();
    ERR_clear_error();
    return First;
}

std::string TakeQueueText(const char *AOtherwise = "")
{
    const unsigned long First = TakeQueue();
    return First != 0 ? ReasonText(First) : std::string(AOtherwise);
}

// Nobody is there to type a passphrase; without this OpenSSL would ask on
// the process's terminal and wait. It refuses outright: given an empty
// passphrase instead, OpenSSL would try it, and one random salt in some 256
// lets the wrong key through the padding check to fail later, for another
// reason. AAsked, when not null, is a bool that learns a key was encrypted.
int NoPassphrase(char *, int, int, void *AAsked)
{
    if (AAsked)
        *static_cast<bool *>(AAsked) = true;
    return -1;
}

// Our words for a key refused for its passphrase, in place of OpenSSL's.
const char *const EncryptedKeyText = "the key is encrypted, and nobody is there to type its passphrase";

// ---- The socket BIO ---------------------------------------------------------
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// reset connection and blocks on a blocking descriptor. This one uses the
// same calls as the plain socket: send(MSG_NOSIGNAL | MSG_DONTWAIT) and
// recv(MSG_DONTWAIT), whatever the descriptor's mode.

TTLSLayer::TBioState *StateOf(BIO *ABio)
{
    return static_cast<TTLSLayer::TBioState *>(BIO_get_data(ABio));
}

int BioWrite(BIO *ABio, const char *AData, std::size_t ASize, std::size_t *AWritten)
{
    TTLSLayer::TBioState *State = StateOf(ABio);
    BIO_clear_retry_flags(ABio);
    *AWritten = 0;
    for (;;) {
        const ssize_t Sent = send(State->Fd, AData, ASize, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Sent >= 0) {
            *AWritten = static_cast<std::size_t>(Sent);
            return 1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(ABio);
            return 0;
        }
        State->Errno = errno;
        State->Reset = State->Reset || errno == ECONNRESET;
        return 0;
    }
}

int BioRead(BIO *ABio, char *ABuffer, std::size_t ASize, std::size_t *ARead)
{
    TTLSLayer::TBioState *State = StateOf(ABio);
    BIO_clear_retry_flags(ABio);
    *ARead = 0;
    for (;;) {
        const ssize_t Got = recv(State->Fd, ABuffer, ASize, MSG_DONTWAIT);
        if (Got > 0) {
            *ARead = static_cast<std::size_t>(Got);
            return 1;
        }
        if (Got == 0) {
            // Told to OpenSSL through BIO_CTRL_EOF: a stream that ends
            // without close_notify is then "unexpected eof", not a vague
            // system error.
            State->Eof = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(ABio);
            return 0;
        }
        State->Errno = errno;
        State->Reset = State->Reset || errno == ECONNRESET;
        return 0;
    }
}

long BioCtrl(BIO *ABio, int ACommand, long, void *)
{
    switch (ACommand) {
    case BIO_CTRL_FLUSH:
        // Nothing is buffered here: every byte went straight to send().
        return 1;
    case BIO_CTRL_EOF:
        return StateOf(ABio)->Eof ? 1 : 0;
    default:
        return 0;
    }
}

int BioCreate(BIO *ABio)
{
    BIO_set_init(ABio, 1);
    return 1;
}

int BioDestroy(BIO *)
{
    // The state belongs to the layer and the descriptor to the socket.
    return 1;
}

BIO_METHOD *SocketBioMethod()
{
    static const std::unique_ptr<BIO_METHOD, TBioMethodFree> Method([] {
        BIO_METHOD *Made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "linetalk socket");
        if (Made && BIO_meth_set_write_ex(Made, BioWrite) && BIO_meth_set_read_ex(Made, BioRead)
            && BIO_meth_set_ctrl(Made, BioCtrl) && BIO_meth_set_create(Made, BioCreate)
            && BIO_meth_set_destroy(Made, BioDestroy))
            return Made;
        BIO_meth_free(Made);
        return static_cast<BIO_METHOD *>(nullptr);
    }());
    return Method.get();
}

// ---- Certificate text -------------------------------------------------------

std::string NameText(const X509_NAME *AName)
{
    if (!AName)
        return {};
    TBioPtr Bio(BIO_new(BIO_s_mem()));
    if (!Bio)
        return {};
    // RFC 2253, but every character stays itself instead of becoming a \XX
    // escape, control characters too: the windows escape a name as they do
    // received bytes, with the tokens used everywhere else.
    if (X509_NAME_print_ex(Bio.get(), AName, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~ASN1_STRFLGS_ESC_CTRL) < 0)
        return {};
    char *Data = nullptr;
    const long Size = BIO_get_mem_data(Bio.get(), &Data);
    return Size > 0 ? std::string(Data, static_cast<std::size_t>(Size)) : std::string();
}

std::string TimeText(const ASN1_TIME *ATime)
{
    std::tm Parts{};
    if (!ATime || ASN1_TIME_to_tm(ATime, &Parts) != 1)
        return {};
    char Buffer[32];
    const std::size_t Length = std::strftime(Buffer, sizeof(Buffer), "%Y-%m-%dT%H:%M:%SZ", &Parts);
    return std::string(Buffer, Length);
}

std::string FingerprintText(const X509 *ACert)
{
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    if (X509_digest(ACert, EVP_sha256(), Digest, &Length) != 1)
        return {};
    static const char Hex[] = "0123456789ABCDEF";
    std::string Text;
    Text.reserve(Length * 3);
    for (unsigned int I = 0; I < Length; ++I) {
        if (I > 0)
            Text += ':';
        Text += Hex[Digest[I] >> 4];
        Text += Hex[Digest[I] & 0x0F];
    }
    return Text;
}

// What a certificate says of itself; the verdict on it is the caller's.
void FillCertificate(TPeerInfo &AInfo, const X509 *ACert)
{
    AInfo.HasCertificate = true;
    AInfo.Subject = NameText(X509_get_subject_name(ACert));
    AInfo.Issuer = NameText(X509_get_issuer_name(ACert));
    AInfo.NotBefore = TimeText(X509_get0_notBefore(ACert));
    AInfo.NotAfter = TimeText(X509_get0_notAfter(ACert));
    AInfo.Fingerprint = FingerprintText(ACert);
}

TX509Ptr ReadCertificate(const std::string &APem)
{
    TBioPtr Bio(BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size())));
    if (!Bio)
        return {};
    return TX509Ptr(PEM_read_bio_X509(Bio.get(), nullptr, NoPassphrase, nullptr));
}

} // namespace

// ---- TTLSContext --------------------------------------------------------------

TTLSContext::TTLSContext() = default;

TTLSContext::~TTLSContext()
{
    if (FContext)
        SSL_CTX_free(FContext);
}

bool TTLSContext::DoFail(int ACode, const std::string &AWhat)
{
    std::string Detail = TakeQueueText();
    if (!AWhat.empty())
        Detail = Detail.empty() ? AWhat : AWhat + ": " + Detail;
    FError = {ACode, WithDetail(ACode, Detail)};
    if (FContext)
        SSL_CTX_free(FContext);
    FContext = nullptr;
    return false;
}

bool TTLSContext::DoMake(bool AServer)
{
    if (FContext)
        SSL_CTX_free(FContext);
    FContext = nullptr;
    FError = {};
    FServer = AServer;
    if (!openssl::Load())
        return DoFail(wsa::TlsHandshake, "cannot set up TLS: " + openssl::LoadError());
    ERR_clear_error();
    FContext = SSL_CTX_new(AServer ? TLS_server_method() : TLS_client_method());
    if (!FContext)
        return DoFail(wsa::TlsHandshake, "cannot set up TLS");
    if (SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION) != 1)
        return DoFail(wsa::TlsHandshake, "cannot set up TLS");
    // Renegotiation is a TLS 1.2 feature nobody here needs, and one more way
    // for a read to want a write in the middle of a stream.
    SSL_CTX_set_options(FContext, SSL_OP_NO_RENEGOTIATION);
    // SendAvailable() says how many bytes were taken: a write may end after
    // any whole record, and the retry of a write that wanted the socket may
    // come from wherever the caller keeps the bytes by then.
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(FContext, NoPassphrase);
    return true;
}

bool TTLSContext::SetupClient(const std::string &ACAFile)
{
    if (!DoMake(false))
        return false;
    SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
    // Honours SSL_CERT_FILE and SSL_CERT_DIR. A system without a store is no
    // failure here: its peers fail verification with a reason instead.
    SSL_CTX_set_default_verify_paths(FContext);
    ERR_clear_error();
    if (!ACAFile.empty() && SSL_CTX_load_verify_locations(FContext, ACAFile.c_str(), nullptr) != 1)
        return DoFail(wsa::TlsCertificate, "CA file " + ACAFile);
    return true;
}

bool TTLSContext::SetupClientPinned(const std::string &ACertificateFile)
{
    if (!DoMake(false))
        return false;
    SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(FContext, ACertificateFile.c_str(), nullptr) != 1)
        return DoFail(wsa::TlsCertificate, "certificate file " + ACertificateFile);
    // A server's own certificate signed by somebody's CA ends the chain
    // where it is trusted, without that CA.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(FContext), X509_V_FLAG_PARTIAL_CHAIN);
    return true;
}

bool TTLSContext::SetupServer(const std::string &ACertificateFile, const std::string &AKeyFile)
{
    if (!DoMake(true))
        return false;
    if (SSL_CTX_use_certificate_chain_file(FContext, ACertificateFile.c_str()) != 1)
        return DoFail(wsa::TlsCertificate, "certificate file " + ACertificateFile);
    bool Encrypted = false;
    SSL_CTX_set_default_passwd_cb_userdata(FContext, &Encrypted);
    const bool KeyRead = SSL_CTX_use_PrivateKey_file(FContext, AKeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(FContext, nullptr);
    if (!KeyRead && Encrypted) {
        ERR_clear_error();
        return DoFail(wsa::TlsCertificate, "key file " + AKeyFile + ": " + EncryptedKeyText);
    }
    if (!KeyRead)
        return DoFail(wsa::TlsCertificate, "key file " + AKeyFile);
    if (SSL_CTX_check_private_key(FContext) != 1)
        return DoFail(wsa::TlsCertificate, "");
    // Our clients never resume sessions; tickets would only cost a
    // little of every handshake.
    SSL_CTX_set_num_tickets(FContext, 0);
    SSL_CTX_set_session_cache_mode(FContext, SSL_SESS_CACHE_OFF);
    return true;
}

bool TTLSContext::SetupServerPem(const std::string &ACertificatePem, const std::string &AKeyPem)
{
    if (!DoMake(true))
        return false;
    TBioPtr Certs(BIO_new_mem_buf(ACertificatePem.data(), static_cast<int>(ACertificatePem.size())));
    TX509Ptr Leaf(Certs ? PEM_read_bio_X509_AUX(Certs.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    if (!Leaf || SSL_CTX_use_certificate(FContext, Leaf.get()) != 1)
        return DoFail(wsa::TlsCertificate, "certificate");
    for (;;) {
        TX509Ptr Next(PEM_read_bio_X509(Certs.get(), nullptr, NoPassphrase, nullptr));
        if (!Next)
            break;
        if (SSL_CTX_add1_chain_cert(FContext, Next.get()) != 1)
            return DoFail(wsa::TlsCertificate, "certificate chain");
    }
    // The end of the PEM text is queued as "no start line": not a failure.
    ERR_clear_error();
    TBioPtr KeyBio(BIO_new_mem_buf(AKeyPem.data(), static_cast<int>(AKeyPem.size())));
    bool Encrypted = false;
    TKeyPtr Key(KeyBio ? PEM_read_bio_PrivateKey(KeyBio.get(), nullptr, NoPassphrase, &Encrypted) : nullptr);
    if (!Key && Encrypted) {
        ERR_clear_error();
        return DoFail(wsa::TlsCertificate, std::string("key: ") + EncryptedKeyText);
    }
    if (!Key || SSL_CTX_use_PrivateKey(FContext, Key.get()) != 1)
        return DoFail(wsa::TlsCertificate, "key");
    if (SSL_CTX_check_private_key(FContext) != 1)
        return DoFail(wsa::TlsCertificate, "");
    SSL_CTX_set_num_tickets(FContext, 0);
    SSL_CTX_set_session_cache_mode(FContext, SSL_SESS_CACHE_OFF);
    return true;
}

const TTLSContext &TTLSContext::SystemClient()
{
    struct TShared {
        TTLSContext Context;
        TShared() { Context.SetupClient(); }
    };
    static const TShared Shared;
    return Shared.Context;
}

// ---- TTLSLayer ----------------------------------------------------------------

TTLSLayer::TTLSLayer(const TTLSContext &AContext, int AFd, const std::string &AHost, bool AVerify)
    : FClient(true), FVerify(AVerify)
{
    DoSetup(AContext, AFd);
    if (!FSsl)
        return;
    SSL_set_connect_state(FSsl);
    SSL_set_verify(FSsl, AVerify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

    std::string Name = netaddr::Unbracketed(AHost);
    // A scope ("fe80::1%eth0") belongs to the route, not to the certificate.
    const std::string Address = Name.substr(0, Name.find('%'));
    unsigned char Bytes[sizeof(in6_addr)];
    const bool IsAddress = inet_pton(AF_INET, Address.c_str(), Bytes) == 1
                           || inet_pton(AF_INET6, Address.c_str(), Bytes) == 1;
    X509_VERIFY_PARAM *Param = SSL_get0_param(FSsl);
    ERR_clear_error();
    if (IsAddress) {
        // SNI carries names only (RFC 6066); an address is checked against
        // the certificate's IP entries.
        if (X509_VERIFY_PARAM_set1_ip_asc(Param, Address.c_str()) != 1)
            DoFail(wsa::TlsHandshake, "cannot check the certificate for " + Address);
        return;
    }
    // "example.org." is the same host; neither SNI nor the name check
    // expects the root's dot.
    if (!Name.empty() && Name.back() == '.')
        Name.pop_back();
    if (Name.empty()) {
        if (AVerify)
            DoFail(wsa::TlsVerify, "no host name to check the certificate against");
        return;
    }
    X509_VERIFY_PARAM_set_hostflags(Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(FSsl, Name.c_str()) != 1 || SSL_set1_host(FSsl, Name.c_str()) != 1)
        DoFail(wsa::TlsHandshake, "host name not usable: " + Name);
}

TTLSLayer::TTLSLayer(const TTLSContext &AContext, int AFd) : FClient(false), FVerify(false)
{
    DoSetup(AContext, AFd);
    if (FSsl)
        SSL_set_accept_state(FSsl);
}

TTLSLayer::~TTLSLayer()
{
    if (FSsl)
        SSL_free(FSsl);
}

void TTLSLayer::DoSetup(const TTLSContext &AContext, int AFd)
{
    FBio.Fd = AFd;
    if (!AContext.Ready()) {
        FError = AContext.LastError() != 0
                     ? TError{AContext.LastError(), AContext.LastErrorDesc()}
                     : TError{wsa::TlsHandshake, WithDetail(wsa::TlsHandshake, "no TLS context")};
        FBroken = true;
        return;
    }
    if (AContext.IsServer() == FClient) {
        FError = {wsa::TlsHandshake,
                  WithDetail(wsa::TlsHandshake, FClient ? "a server context for a client" : "a client context for a server")};
        FBroken = true;
        return;
    }
    ERR_clear_error();
    BIO_METHOD *Method = SocketBioMethod();
    BIO *Bio = Method ? BIO_new(Method) : nullptr;
    FSsl = SSL_new(AContext.Handle());
    if (!Bio || !FSsl) {
        BIO_free(Bio);
        DoFail(wsa::TlsHandshake, "cannot set up TLS");
        return;
    }
    BIO_set_data(Bio, &FBio);
    SSL_set_bio(FSsl, Bio, Bio);
}

void TTLSLayer::DoFail(int ACode, const std::string &ADetail)
{
    const std::string Queued = TakeQueueText();
    std::string Detail = ADetail;
    if (!Queued.empty())
        Detail = Detail.empty() ? Queued : Detail + ": " + Queued;
    FError = {ACode, WithDetail(ACode, Detail)};
    FBroken = true;
}

TStep TTLSLayer::Handshake()
{
    if (FHandshakeDone)
        return TStep::Done;
    if (!Usable() || FBroken)
        return TStep::Failed;
    ERR_clear_error();
    FBio.Errno = 0;
    const int Rc = SSL_do_handshake(FSsl);
    if (Rc == 1) {
        ERR_clear_error();
        FHandshakeDone = true;
        FWants = TWant::Nothing;
        DoFillPeer();
        return TStep::Done;
    }
    const int Error = SSL_get_error(FSsl, Rc);
    if (Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        FWants = Error == SSL_ERROR_WANT_READ ? TWant::Read : TWant::Write;
        return Error == SSL_ERROR_WANT_READ ? TStep::WantRead : TStep::WantWrite;
    }
    FWants = TWant::Nothing;
    // What is known of the peer at the point of failure, a refused
    // certificate above all, before the queue is taken.
    DoFillPeer();
    const unsigned long First = TakeQueue();
    const long Verify = SSL_get_verify_result(FSsl);
    std::string Detail;
    int Code = wsa::TlsHandshake;
    if (Error == SSL_ERROR_SSL && FClient && FVerify && Verify != X509_V_OK
        && (First == 0 || ERR_GET_REASON(First) == SSL_R_CERTIFICATE_VERIFY_FAILED)) {
        Code = wsa::TlsVerify;
        Detail = X509_verify_cert_error_string(Verify);
    } else if (First != 0) {
        Detail = ReasonText(First);
    } else if (Error == SSL_ERROR_SYSCALL && FBio.Errno != 0) {
        Detail = SystemText(FBio.Errno);
    } else if (Error == SSL_ERROR_SYSCALL || Error == SSL_ERROR_ZERO_RETURN || FBio.Eof) {
        Detail = "the peer closed the connection";
    }
    FError = {Code, WithDetail(Code, Detail)};
    FBroken = true;
    FEnd = TIo::Failed;
    return TStep::Failed;
}

TTLSLayer::TIo TTLSLayer::DoResult(int ASslError)
{
    switch (ASslError) {
    case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        FWants = TWant::Read;
        return TIo::WantRead;
    case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        FWants = TWant::Write;
        return TIo::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        FWants = TWant::Nothing;
        return TIo::CleanEnd;
    default:
        break;
    }
    FWants = TWant::Nothing;
    FBroken = true;
    const unsigned long First = TakeQueue();
    if (ASslError == SSL_ERROR_SYSCALL && First == 0) {
        const int Errno = FBio.Errno;
        // A plain end of stream or a reset, as a plain socket sees them.
        if (Errno == 0 || Errno == ECONNRESET || Errno == EPIPE)
            return TIo::CutEnd;
        const int Code = wsa::FromErrno(Errno);
        FError = {Code, wsa::ErrorDesc(Code)};
        return TIo::Failed;
    }
    if (ASslError == SSL_ERROR_SSL && ERR_GET_LIB(First) == ERR_LIB_SSL
        && ERR_GET_REASON(First) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return TIo::CutEnd;
    FError = {wsa::TlsProtocol, WithDetail(wsa::TlsProtocol, First != 0 ? ReasonText(First) : std::string())};
    return TIo::Failed;
}

TTLSLayer::TIo TTLSLayer::Read(char *ABuffer, std::size_t ASize, std::size_t &AGot)
{
    AGot = 0;
    if (FEnd != TIo::Ok)
        return FEnd;
    if (!Usable())
        return TIo::Failed;
    ERR_clear_error();
    FBio.Errno = 0;
    if (SSL_read_ex(FSsl, ABuffer, ASize, &AGot) == 1) {
        FWants = TWant::Nothing;
        return TIo::Ok;
    }
    AGot = 0;
    const TIo Result = DoResult(SSL_get_error(FSsl, 0));
    // The stream's end stays what it was: later reads report it again
    // without asking OpenSSL, which has nothing more to say.
    if (Result == TIo::CleanEnd || Result == TIo::CutEnd || Result == TIo::Failed)
        FEnd = Result;
    return Result;
}

TTLSLayer::TIo TTLSLayer::Write(const char *AData, std::size_t ASize, std::size_t &ASent)
{
    ASent = 0;
    // After the peer's close_notify our direction still works; after a
    // failure nothing does.
    if (FEnd == TIo::Failed)
        return FEnd;
    if (FBroken)
        return FError.Code != 0 ? TIo::Failed : TIo::CutEnd;
    if (!Usable())
        return TIo::Failed;
    ERR_clear_error();
    FBio.Errno = 0;
    if (SSL_write_ex(FSsl, AData, ASize, &ASent) == 1) {
        FWants = TWant::Nothing;
        return TIo::Ok;
    }
    ASent = 0;
    const int Error = SSL_get_error(FSsl, 0);
    // OpenSSL names any failed call after the peer's close_notify "zero
    // return"; for a write it means the connection broke since.
    if (Error == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        FWants = TWant::Nothing;
        FBroken = true;
        return TIo::CutEnd;
    }
    const TIo Result = DoResult(Error);
    // A TLS failure ends both directions; a broken connection is found by
    // the next read on its own, after the bytes that still wait there.
    if (Result == TIo::Failed && FEnd == TIo::Ok)
        FEnd = TIo::Failed;
    return Result;
}

bool TTLSLayer::Shutdown()
{
    // OpenSSL forbids it after a fatal failure and during a handshake, and a
    // second close_notify means nothing.
    if (!FSsl || !FHandshakeDone || FBroken || FShutdownSent)
        return false;
    FShutdownSent = true;
    ERR_clear_error();
    FBio.Errno = 0;
    const int Rc = SSL_shutdown(FSsl);
    ERR_clear_error();
    return Rc >= 0;
}

bool TTLSLayer::Pending() const
{
    // OpenSSL does not read ahead here (it never takes more than the record
    // it works on from the socket), so what it holds that no readiness will
    // announce is the decrypted rest of one record. Reading ahead was tried:
    // it saved nothing measurable on a bulk transfer (bench/tls_bench.cpp),
    // and a half-received record would then count as held too.
    return FSsl != nullptr && FEnd == TIo::Ok && SSL_pending(FSsl) > 0;
}

void TTLSLayer::DoFillPeer()
{
    FPeer = {};
    if (const SSL_CIPHER *Cipher = SSL_get_current_cipher(FSsl)) {
        FPeer.Protocol = SSL_get_version(FSsl);
        FPeer.Cipher = SSL_CIPHER_get_name(Cipher);
    }
    X509 *Cert = SSL_get0_peer_certificate(FSsl);
    if (!Cert && FClient) {
        // A refused certificate never becomes the session's peer; the chain
        // it came with is kept all the same, with it first.
        STACK_OF(X509) *Chain = SSL_get_peer_cert_chain(FSsl);
        if (Chain && sk_X509_num(Chain) > 0)
            Cert = sk_X509_value(Chain, 0);
    }
    if (!Cert)
        return;
    FillCertificate(FPeer, Cert);
    if (FClient) {
        FPeer.VerifyResult = SSL_get_verify_result(FSsl);
        FPeer.Verified = FPeer.VerifyResult == X509_V_OK;
        if (!FPeer.Verified)
            FPeer.VerifyError = X509_verify_cert_error_string(FPeer.VerifyResult);
    }
}

std::string VerifyFailureText(const TPeerInfo &AInfo)
{
    return WithDetail(wsa::TlsVerify, AInfo.VerifyError);
}

// ---- Certificates -------------------------------------------------------------

namespace {

bool AddExtension(X509 *ACert, int ANid, const char *AValue)
{
    X509V3_CTX Context;
    X509V3_set_ctx(&Context, ACert, ACert, nullptr, nullptr, 0);
    X509_EXTENSION *Extension = X509V3_EXT_conf_nid(nullptr, &Context, ANid, AValue);
    if (!Extension)
        return false;
    const bool Added = X509_add_ext(ACert, Extension, -1) == 1;
    X509_EXTENSION_free(Extension);
    return Added;
}

std::string PemText(BIO *ABio)
{
    char *Data = nullptr;
    const long Size = BIO_get_mem_data(ABio, &Data);
    return Size > 0 ? std::string(Data, static_cast<std::size_t>(Size)) : std::string();
}

} // namespace

TPemPair MakeSelfSignedCertificate()
{
    TPemPair Pair;
    auto Fail = [&Pair](const char *AWhat) {
        const std::string Queued = TakeQueueText();
        Pair.CertificatePem.clear();
        Pair.KeyPem.clear();
        Pair.Error = {wsa::TlsCertificate,
                      WithDetail(wsa::TlsCertificate, Queued.empty() ? std::string(AWhat) : AWhat + (": " + Queued))};
        return Pair;
    };
    if (!openssl::Load())
        return Fail(("cannot make a key: " + openssl::LoadError()).c_str());
    ERR_clear_error();
    TKeyPtr Key(EVP_EC_gen("P-256"));
    if (!Key)
        return Fail("cannot make a key");
    TX509Ptr Cert(X509_new());
    TBnPtr Serial(BN_new());
    // 159 random bits with the top one set: positive, never zero, and within
    // the 20 octets RFC 5280 allows.
    if (!Cert || !Serial || BN_rand(Serial.get(), 159, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1
        || !BN_to_ASN1_INTEGER(Serial.get(), X509_get_serialNumber(Cert.get())))
        return Fail("cannot make a certificate");
    X509_NAME *Name = X509_get_subject_name(Cert.get());
    // One year from now; the caller renews it once CertificateAge() says so.
    // Both ends from one reading of the clock, so that the year is exact.
    constexpr long Year = 365L * 24 * 60 * 60;
    std::time_t Now = std::time(nullptr);
    if (X509_set_version(Cert.get(), X509_VERSION_3) != 1
        || !X509_time_adj(X509_getm_notBefore(Cert.get()), 0, &Now)
        || !X509_time_adj(X509_getm_notAfter(Cert.get()), Year, &Now)
        || X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0) != 1
        || X509_set_issuer_name(Cert.get(), Name) != 1 || X509_set_pubkey(Cert.get(), Key.get()) != 1
        || !AddExtension(Cert.get(), NID_basic_constraints, "critical,CA:FALSE")
        || !AddExtension(Cert.get(), NID_key_usage, "critical,digitalSignature")
        || !AddExtension(Cert.get(), NID_ext_key_usage, "serverAuth")
        || !AddExtension(Cert.get(), NID_subject_key_identifier, "hash")
        || !AddExtension(Cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1")
        || X509_sign(Cert.get(), Key.get(), EVP_sha256()) <= 0)
        return Fail("cannot make a certificate");
    TBioPtr CertBio(BIO_new(BIO_s_mem()));
    // The key's text passes through memory that is wiped when freed.
    TBioPtr KeyBio(BIO_new(BIO_s_secmem()));
    if (!CertBio || !KeyBio || PEM_write_bio_X509(CertBio.get(), Cert.get()) != 1
        || PEM_write_bio_PrivateKey(KeyBio.get(), Key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return Fail("cannot write the certificate");
    Pair.CertificatePem = PemText(CertBio.get());
    Pair.KeyPem = PemText(KeyBio.get());
    ERR_clear_error();
    return Pair;
}

TPeerInfo DescribeCertificate(const std::string &APem)
{
    TPeerInfo Info;
    if (!openssl::Load())
        return Info;
    ERR_clear_error();
    const TX509Ptr Cert = ReadCertificate(APem);
    ERR_clear_error();
    if (!Cert)
        return Info;
    FillCertificate(Info, Cert.get());
    return Info;
}

TCertificateAge CertificateAge(const std::string &APem)
{
    if (!openssl::Load())
        return TCertificateAge::Unreadable;
    ERR_clear_error();
    const TX509Ptr Cert = ReadCertificate(APem);
    ERR_clear_error();
    if (!Cert)
        return TCertificateAge::Unreadable;
    const int Begins = X509_cmp_current_time(X509_get0_notBefore(Cert.get()));
    const int Ends = X509_cmp_current_time(X509_get0_notAfter(Cert.get()));
    if (Begins == 0 || Ends == 0)
        return TCertificateAge::Unreadable;
    if (Begins > 0)
        return TCertificateAge::NotYetValid;
    if (Ends < 0)
        return TCertificateAge::Expired;
    return TCertificateAge::Valid;
}

bool CertificateExpired(const std::string &APem)
{
    return CertificateAge(APem) == TCertificateAge::Expired;
}

TError WritePrivateFile(const std::string &APath, const std::string &AData)
{
    auto Fail = [&APath](int AErrno) {
        const int Code = wsa::FromErrno(AErrno);
        return TError{Code, "cannot write " + APath + ": " + SystemText(AErrno)};
    };
    std::vector<char> Temp(APath.begin(), APath.end());
    const std::string Suffix = ".XXXXXX";
    Temp.insert(Temp.end(), Suffix.begin(), Suffix.end());
    Temp.push_back('\0');
    // mkostemp creates the file with O_EXCL and mode 0600 (less only by the
    // umask): it is never anybody else's to read, not even for a moment.
    const int Fd = mkostemp(Temp.data(), O_CLOEXEC);
    if (Fd < 0)
        return Fail(errno);
    std::size_t Written = 0;
    int Error = 0;
    while (Written < AData.size()) {
        const ssize_t Done = write(Fd, AData.data() + Written, AData.size() - Written);
        if (Done < 0 && errno == EINTR)
            continue;
        if (Done <= 0) {
            Error = Done < 0 ? errno : EIO;
            break;
        }
        Written += static_cast<std::size_t>(Done);
    }
    // A rename after a crash must not leave an empty key behind.
    if (Error == 0 && fsync(Fd) != 0)
        Error = errno;
    if (close(Fd) != 0 && Error == 0)
        Error = errno;
    if (Error == 0 && rename(Temp.data(), APath.c_str()) != 0)
        Error = errno;
    if (Error != 0) {
        unlink(Temp.data());
        return Fail(Error);
    }
    return {};
}

TError KeepKeyPrivate(const std::string &APath, bool &AChanged)
{
    AChanged = false;
    auto Refuse = [&APath](const std::string &AWhy) {
        return TError{wsa::TlsCertificate, WithDetail(wsa::TlsCertificate, "key file " + APath + " " + AWhy)};
    };
    constexpr mode_t Others = S_IRWXG | S_IRWXO;
    // Non-blocking: a FIFO put where the key should be must not hold us.
    const int Fd = open(APath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) {
        struct stat Target{};
        if (errno == ELOOP && stat(APath.c_str(), &Target) == 0 && (Target.st_mode & Others) != 0)
            return Refuse("is a link to a file others may read, which is not ours to change: make that file "
                          "readable by you alone (chmod 600)");
        return {};
    }
    struct stat Info{};
    TError Error;
    if (fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && (Info.st_mode & Others) != 0) {
        if (Info.st_uid != geteuid())
            Error = Refuse("may be read by others, and is another user's file: make it readable by its owner alone");
        else if (fchmod(Fd, S_IRUSR | S_IWUSR) != 0)
            Error = Refuse("may be read by others, and cannot be made private: " + SystemText(errno));
        else
            AChanged = true;
    }
    close(Fd);
    return Error;
}

void KeepFolderPrivate(const std::string &APath)
{
    const int Fd = open(APath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0)
        return;
    struct stat Info{};
    if (fstat(Fd, &Info) == 0 && Info.st_uid == geteuid() && (Info.st_mode & 07777) != S_IRWXU)
        (void)fchmod(Fd, S_IRWXU);
    close(Fd);
}

void ReleaseThreadState()
{
    // A thread of a program that never spoke TLS has nothing to free.
    if (openssl::Loaded())
        OPENSSL_thread_stop();
}

} // namespace tls
