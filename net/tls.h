// TLS (1.2 and 1.3, OpenSSL 3) over a connected socket descriptor, driven
// by readiness exactly like the plain socket: no call here ever waits; a
// step that needs the network says whether it waits to read or to write.
// Failures are recorded codes and texts (wsaerrors.h: 13001..13004, with
// OpenSSL's words behind the generic text), never exceptions.
//
// TTCPBlockSocket holds a TTLSLayer once StartTLSClient/StartTLSServer was
// called; most callers never touch the layer itself, only the contexts and
// the certificate helpers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error.h"

#include <openssl/types.h>

namespace tls {

// What a handshake step came to. WantRead / WantWrite: arm the matching
// readiness notifier and step again when it fires.
enum class TStep { Done, WantRead, WantWrite, Failed };

// What the last TLS operation on a socket waits for, whatever the caller
// called it for: a read may need the socket writable, a write readable.
enum class TWant { Nothing, Read, Write };

// A code with its full text, for the calls that have no socket to record
// their failures on.
using TError = ::TError;

// The peer as far as the handshake got: after a refused certificate the
// certificate fields and the verify result are known, the cipher may not be.
struct TPeerInfo {
    std::string Protocol;     // "TLSv1.3"
    std::string Cipher;       // "TLS_AES_256_GCM_SHA384"
    bool HasCertificate = false;
    // RFC 2253: "CN=localhost,O=Example". The certificate's own characters,
    // UTF-8, controls and line breaks included: outside input, to be shown
    // escaped as received bytes are.
    std::string Subject;
    std::string Issuer;
    std::string NotBefore;    // ISO 8601 UTC: "2025-01-31T12:00:00Z"
    std::string NotAfter;
    std::string Fingerprint;  // SHA-256 of the DER certificate, "AB:01:..."
    // Whether the certificate chain and the name checked out. A client made
    // with verification off still runs the check and records its outcome
    // here, so that a window can say why the peer would have been refused.
    bool Verified = false;
    long VerifyResult = 0;    // X509_V_OK (0) or an X509_V_ERR_* value
    std::string VerifyError;  // X509_verify_cert_error_string(), "" when verified
};

// One SSL_CTX: what a side trusts (client) or shows (server). A socket that
// started TLS keeps the OpenSSL context alive on its own, so a context may
// go away while connections made from it still run.
class TTLSContext {
public:
    TTLSContext();
    ~TTLSContext();
    TTLSContext(const TTLSContext &) = delete;
    TTLSContext &operator=(const TTLSContext &) = delete;

    // A client context trusting the system's certificate store
    // (SSL_CERT_FILE / SSL_CERT_DIR honoured, as curl and openssl do) and,
    // when ACAFile is not empty, the PEM certificates in that file too.
    bool SetupClient(const std::string &ACAFile = {});
    // A client context that trusts the certificates in ACertificateFile and
    // nothing else, not the system store: for talking to a server whose very
    // certificate is known (our own listener). Each of them counts as a trust
    // anchor even when it is neither a CA nor self-signed; names are still
    // checked.
    bool SetupClientPinned(const std::string &ACertificateFile);
    // A server context from a PEM certificate file (the server's own
    // certificate first, then its chain) and a PEM private key file.
    // An encrypted key is refused (13004): nobody is there to type a
    // passphrase, and OpenSSL would otherwise ask on the terminal.
    bool SetupServer(const std::string &ACertificateFile, const std::string &AKeyFile);
    // The same from PEM text held in memory.
    bool SetupServerPem(const std::string &ACertificatePem, const std::string &AKeyPem);

    bool Ready() const { return FContext != nullptr; }
    bool IsServer() const { return FServer; }
    int LastError() const { return FError.Code; }
    const std::string &LastErrorDesc() const { return FError.Desc; }

    SSL_CTX *Handle() const { return FContext; }

    // The client context of the system store that sockets share unless given
    // another one; made on first use, so SSL_CERT_FILE / SSL_CERT_DIR count
    // as they were then. Not Ready() only when OpenSSL could not make one.
    static const TTLSContext &SystemClient();

private:
    bool DoMake(bool AServer);
    bool DoFail(int ACode, const std::string &AWhat);

    SSL_CTX *FContext = nullptr;
    bool FServer = false;
    TError FError;
};

// TLS on one connected descriptor that somebody else owns. Reads and writes
// never wait, whatever the descriptor's mode, and never raise SIGPIPE.
class TTLSLayer {
public:
    // What a read or write came to.
    enum class TIo {
        Ok,        // bytes moved
        WantRead,  // nothing moved; wait until readable
        WantWrite, // nothing moved; wait until writable
        CleanEnd,  // the peer's close_notify: the end of its stream
        CutEnd,    // the stream ended or was reset without close_notify
        Failed,    // a TLS failure, recorded
    };

    // Client side: AHost is the name (SNI and name check) or the address
    // (address check, no SNI; "[::1]" and "::1" alike) the certificate must
    // be for. With AVerify false any certificate is accepted, but the check
    // still runs and its outcome lands in Peer().
    TTLSLayer(const TTLSContext &AContext, int AFd, const std::string &AHost, bool AVerify);
    // Server side.
    TTLSLayer(const TTLSContext &AContext, int AFd);
    ~TTLSLayer();
    TTLSLayer(const TTLSLayer &) = delete;
    TTLSLayer &operator=(const TTLSLayer &) = delete;

    // False when the layer could not even be set up (its error recorded).
    bool Usable() const { return FSsl != nullptr && FError.Code == 0; }

    // One handshake step, never more.
    TStep Handshake();
    bool HandshakeDone() const { return FHandshakeDone; }

    TIo Read(char *ABuffer, std::size_t ASize, std::size_t &AGot);
    // Partial writes are on: Ok may move fewer bytes than offered. After a
    // WantRead / WantWrite the same bytes (at least as many) must be offered
    // again: OpenSSL has already taken part of them into a record.
    TIo Write(const char *AData, std::size_t ASize, std::size_t &ASent);
    // Sends close_notify, once, when the connection is in a state to carry
    // it; never waits for the peer's. True when it was handed to the system.
    bool Shutdown();

    // Decrypted bytes held inside OpenSSL (the rest of a record) that no
    // readiness event will announce, since they already left the socket.
    bool Pending() const;
    TWant Wants() const { return FWants; }
    bool CleanEnd() const { return FEnd == TIo::CleanEnd; }
    // The system reported a reset (ECONNRESET) on a read or a write: once it
    // was said, later calls see only the end of the stream, so it is kept.
    bool PeerReset() const { return FBio.Reset; }

    const TPeerInfo &Peer() const { return FPeer; }
    const TError &Error() const { return FError; }

    // What the socket-level BIO needs; public only for its callbacks.
    struct TBioState {
        int Fd = -1;
        bool Eof = false;
        int Errno = 0;
        bool Reset = false;
    };

private:
    void DoSetup(const TTLSContext &AContext, int AFd);
    void DoFail(int ACode, const std::string &ADetail);
    // Maps a failed SSL call (its SSL_get_error value) onto a result,
    // recording a failure and taking OpenSSL's queue with it.
    TIo DoResult(int ASslError);
    void DoFillPeer();
    std::string DoQueueText();

    SSL *FSsl = nullptr;
    TBioState FBio;
    bool FClient = false;
    bool FVerify = true;
    bool FHandshakeDone = false;
    // A fatal TLS or system failure happened: OpenSSL forbids a shutdown then.
    bool FBroken = false;
    bool FShutdownSent = false;
    TIo FEnd = TIo::Ok;   // CleanEnd / CutEnd / Failed once the stream ended
    TWant FWants = TWant::Nothing;
    TPeerInfo FPeer;
    TError FError;
};

// The words a verifying handshake records for AInfo's refused certificate:
// "TLS: certificate verify failed: self-signed certificate".
std::string VerifyFailureText(const TPeerInfo &AInfo);

// ---- Certificates ---------------------------------------------------------

struct TPemPair {
    std::string CertificatePem;
    std::string KeyPem;
    TError Error;
};

// A fresh P-256 key and a self-signed X.509 v3 certificate for it:
// CN=localhost, subjectAltName DNS:localhost, IP:127.0.0.1, IP:::1, a random
// 159-bit serial, valid from now for 365 days. Nothing renews it: a caller
// that keeps one asks CertificateAge() and makes a new one when it expired.
TPemPair MakeSelfSignedCertificate();

// The certificate fields of TPeerInfo (subject, issuer, validity, SHA-256
// fingerprint) for the first certificate in APem; HasCertificate false when
// there is none to read. For showing one's own certificate.
TPeerInfo DescribeCertificate(const std::string &APem);

enum class TCertificateAge { Valid, NotYetValid, Expired, Unreadable };
// Where now stands against the first certificate in APem.
TCertificateAge CertificateAge(const std::string &APem);
// True only for a readable certificate whose notAfter has passed; one that
// cannot be read is no reason to replace a file someone put there.
bool CertificateExpired(const std::string &APem);

// Writes AData to APath readable and writable by the user only: it goes to a
// new file made 0600 next to APath (mkstemp, O_EXCL), is synced and then
// renamed over APath, so no moment exists in which anybody else could read
// it, and a reader of APath sees either the old or the whole new content.
TError WritePrivateFile(const std::string &APath, const std::string &AData);

// Sees that the key at APath is readable by its owner alone. A file of this
// user's own that others may read is made 0600 there and then, through a
// descriptor opened without following a link, so that what changes is what
// was looked at; AChanged says so. One that others may read and that is not
// ours to change (a symbolic link to a file elsewhere, another user's file)
// is refused (13004) with the reason. A file that is missing or cannot be
// opened is left to whoever reads it next, to say why.
TError KeepKeyPrivate(const std::string &APath, bool &AChanged);
// Makes the folder APath enterable by the user alone, if it is a folder of
// this user's own: one that a symbolic link stands for belongs to whoever
// made the folder it leads to, and keeps its mode.
void KeepFolderPrivate(const std::string &APath);

// Frees what OpenSSL keeps for the calling thread. A worker thread that set
// up TLS calls it when done, since a pooled thread may outlive the program.
void ReleaseThreadState();

} // namespace tls
